// dyrn_trell_fe end to end: real launcher, real runtime, real tasks on this machine.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "temp_dir.h"

namespace {

std::string need_env(const char *n) {
  const char *v = std::getenv(n);
  return v ? v : "";
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

struct FeRun {
  int status = -1;  // exit status 0..255, or -1 when it had to be killed
  std::string out, err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs the front end in `cwd` with the extra environment (and a descriptor limit, when
// given); kills its process group after the time limit.
FeRun run_fe(const std::vector<std::string> &args, const Env &env, const std::string &cwd,
           int limit_seconds = 60, const rlimit *nofile = nullptr) {
  const std::string fe = need_env("DYRN_TRELL_FE");
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (nofile && setrlimit(RLIMIT_NOFILE, nofile) != 0) _exit(122);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    for (const auto &[n, v] : env) setenv(n.c_str(), v.c_str(), 1);
    int o = open("fe.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open("fe.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> argv{const_cast<char *>(fe.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(fe.c_str(), argv.data());
    _exit(121);
  }
  FeRun r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
      st = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-pid, SIGKILL);  // nothing of the job may outlive the test
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = slurp(cwd + "/fe.out");
  r.err = slurp(cwd + "/fe.err");
  return r;
}

std::map<std::string, std::string> task_report(const std::string &dir, int rank) {
  std::map<std::string, std::string> kv;
  std::ifstream f(dir + "/task_" + std::to_string(rank) + ".txt");
  for (std::string line; std::getline(f, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

size_t occurrences(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::string this_host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

Env base_env(const TempDir &dir) {
  return {{"FE_TEST_OUT", dir.path},
          {"NLSPATH", need_env("ZELTK_BUILD_DIR") + "/nls/%N"},
          {"TRELL_WRITE_ENABLE", "1"}};
}

// A host file naming this host `n` times; its path.
std::string host_file(const TempDir &dir, int n) {
  std::ofstream f(dir.path + "/hosts");
  for (int i = 0; i < n; ++i) f << this_host() << "\n";
  return dir.path + "/hosts";
}

// Every one of `ranks` tasks' records once in the raw dump.
void expect_each_rank_dumped(const TempDir &dir, int ranks) {
  const std::string dump = slurp(dir.path + "/zeltk.mpi.mpt");
  for (int rank = 0; rank < ranks; ++rank)
    EXPECT_EQ(occurrences(dump, "fe-task-" + std::to_string(rank) + '\0'), 1u) << rank;
}

// The job: four tasks; the parameters every task read; every task's record in the raw dump.
void expect_job(const TempDir &dir, const FeRun &r, int exmetric, int excount, int store,
                bool mpi) {
  ASSERT_EQ(r.status, 0) << r.err;
  std::string job_key;
  for (int rank = 0; rank < 4; ++rank) {
    auto t = task_report(dir.path, rank);
    ASSERT_FALSE(t.empty()) << "task " << rank << " wrote nothing\n" << r.err;
    EXPECT_EQ(t["exmetric"], std::to_string(exmetric));
    EXPECT_EQ(t["excount"], std::to_string(excount));
    EXPECT_EQ(t["total_num_be"], "4");
    EXPECT_EQ(t["trace_store"], std::to_string(store));
    EXPECT_EQ(t["ZELT_DATA_MODE"], "DYRN");
    EXPECT_EQ(t["TRELL_USE_EXTLAUNCHER"], "yes");
    EXPECT_EQ(t["OUTPUT_ALL_RANKS"], "yes");
    EXPECT_EQ(t["MP_DBG_TASKINFO"], "yes");
    EXPECT_EQ(t["MP_PROCS"], "4");
    EXPECT_EQ(t["OMPI_COMM_WORLD_RANK"], mpi ? std::to_string(rank) : "-");
    if (rank == 0) job_key = t["TRELL_JOB_KEY"];
    EXPECT_EQ(t["TRELL_JOB_KEY"], job_key);
  }
  EXPECT_GT(std::atoi(job_key.c_str()), 0);
  const std::string dump = slurp(dir.path + "/zeltk.mpi.mpt");
  for (int rank = 0; rank < 4; ++rank)
    EXPECT_EQ(occurrences(dump, "fe-task-" + std::to_string(rank) + '\0'), 1u) << rank;
}

TEST(FrontEndRun, PlainTasksThroughZeltrun) {
  TempDir dir;
  // A back-end program in the working directory must not be what runs on the hosts.
  const std::string planted = dir.path + "/be_mpi";
  std::ofstream(planted) << "#!/bin/sh\ntouch " << dir.path << "/planted-ran\n";
  chmod(planted.c_str(), 0755);
  FeRun r = run_fe({"--exmetric", "CPU_TIME", need_env("ZELTRUN"), "-procs", "4",
                  need_env("FE_TASK"), "--excount", "3"},
                 base_env(dir), dir.path);
  expect_job(dir, r, 5002, 3, 2, false);
  EXPECT_FALSE(exists(dir.path + "/planted-ran"));
}

TEST(FrontEndRun, OpenMpiRanksWithStoreFiles) {
  if (std::system("command -v mpirun >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mpirun";
  TempDir dir;
  Env env = base_env(dir);
  env.insert(env.end(), {{"ZELTRUN_LAUNCHER", "mpirun"},
                         {"OMPI_ALLOW_RUN_AS_ROOT", "1"},
                         {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"},
                         {"OMPI_MCA_btl", "self,vader"},
                         {"ZELT_TRACE_STORE", "stores/m.st,stores/v.st"}});
  FeRun r =
      run_fe({need_env("ZELTRUN"), "-procs", "4", need_env("FE_MPI_TASK")}, env, dir.path, 90);
  expect_job(dir, r, 5001, 10, 3, true);
  for (int rank = 0; rank < 4; ++rank) {
    auto t = task_report(dir.path, rank);
    EXPECT_EQ(t["mpi_fname"], "stores/m.st");
    EXPECT_EQ(t["mpi_size"], "4000004");  // one region per back end and the end mark
    EXPECT_EQ(t["vrel_size"], "4000004");
  }
  EXPECT_FALSE(exists(dir.path + "/stores/m.st"));
  EXPECT_FALSE(exists(dir.path + "/stores/v.st"));
}

// The command ends long before its tasks send their end of data (here it leaves the launcher
// in the background): the front end waits for the markers and loses nothing.
TEST(FrontEndRun, CommandEndingBeforeTheEndOfData) {
  TempDir dir;
  Env env = base_env(dir);
  env.insert(env.end(), {{"MP_HOSTFILE", host_file(dir, 2)},
                         {"MP_PROCS", "2"},
                         {"FE_TASK_DELAY_MS", "400"}});
  const std::string job = "(" + need_env("ZELTRUN") + " " + need_env("FE_TASK") + " &)";
  FeRun r = run_fe({"/bin/sh", "-c", job}, env, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_each_rank_dumped(dir, 2);
}

// A host file and no task count: one task per host line (blank and comment lines aside),
// for the front end and for the launcher alike.
TEST(FrontEndRun, TaskCountFromTheHostFile) {
  TempDir dir;
  const std::string host = this_host();
  std::ofstream(dir.path + "/hosts") << "# the job's hosts\n" << host << "\n\n  " << host << "\n";
  Env env = base_env(dir);
  env.push_back({"MP_HOSTFILE", dir.path + "/hosts"});
  FeRun r = run_fe({need_env("ZELTRUN"), need_env("FE_TASK")}, env, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  for (int rank = 0; rank < 2; ++rank) {
    auto t = task_report(dir.path, rank);
    ASSERT_FALSE(t.empty()) << rank << "\n" << r.err;
    EXPECT_EQ(t["total_num_be"], "2");
  }
  EXPECT_TRUE(task_report(dir.path, 2).empty());
}

// The end of data ends the wait at once: here the command goes on until the runtime has
// ended (its run directory is gone), which happens only once the front end stopped waiting.
// The front end then waits for the command before it exits. With the common plug-in one
// marker stands for the tree, and without it the runtime's agents do the same.
TEST(FrontEndRun, EndsAtTheMarkerAndWaitsForItsCommand) {
  for (const std::string &filters : {need_env("FILTER_PATH"), std::string("/nonexistent")}) {
    SCOPED_TRACE("plug-ins from " + filters);
    TempDir dir;
    Env env = base_env(dir);
    env.insert(env.end(), {{"MP_HOSTFILE", host_file(dir, 2)},  // the launcher is not the command
                           {"MP_PROCS", "2"},
                           {"TRELL_FILTER_PATH", filters}});
    const std::string job =
        "'" + need_env("ZELTRUN") + "' '" + need_env("FE_TASK") +
        "' && d=\"${TMPDIR:-/tmp}/trell-$(id -u)/job-$TRELL_JOB_KEY\" && i=0 && "
        "while [ -e \"$d\" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done && "
        "[ ! -e \"$d\" ] && sleep 0.2 && touch command-ended";
    FeRun r = run_fe({"/bin/sh", "-c", job}, env, dir.path, 90);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(dir.path + "/command-ended")) << r.err;
    expect_each_rank_dumped(dir, 2);
  }
}

// Started with a low soft descriptor limit, the front end takes what the hard limit allows;
// the command it starts keeps the limit it was given.
TEST(FrontEndRun, DescriptorLimitRaisedForTheFrontEndOnly) {
  TempDir dir;
  Env env = base_env(dir);
  env.insert(env.end(), {{"MP_HOSTFILE", host_file(dir, 1)}, {"MP_PROCS", "1"}});
  const std::string job = "ulimit -Sn > command.limit && grep 'Max open files' /proc/$PPID/limits "
                          "> fe.limits && exec '" + need_env("ZELTRUN") + "' '" +
                          need_env("FE_TASK") + "'";
  const rlimit low{64, 2048};
  FeRun r = run_fe({"/bin/sh", "-c", job}, env, dir.path, 60, &low);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir.path + "/command.limit"), "64\n");
  std::istringstream limits(slurp(dir.path + "/fe.limits"));
  std::string max, open, files, soft, hard;
  limits >> max >> open >> files >> soft >> hard;
  EXPECT_EQ(soft, "2048") << limits.str();
  EXPECT_EQ(hard, "2048");
}

// No command of its own: the front end runs the runtime for a job started beside it.
TEST(FrontEndRun, NoForkRunsOnlyTheRuntime) {
  TempDir dir;
  const std::string hosts = host_file(dir, 1);
  const std::string key = std::to_string(getpid()) + "77";
  Env env = base_env(dir);
  env.insert(env.end(), {{"NO_FORK", "1"},
                         {"MP_HOSTFILE", hosts},
                         {"MP_PROCS", "1"},
                         {"TRELL_JOB_KEY", key}});
  std::thread job([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string cmd = "FE_TEST_OUT='" + dir.path + "' TRELL_JOB_KEY=" + key +
                            " ZELT_DATA_MODE=DYRN '" + need_env("ZELTRUN") + "' '" +
                            need_env("FE_TASK") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  });
  FeRun r = run_fe({"--excount", "4"}, env, dir.path);
  job.join();
  ASSERT_EQ(r.status, 0) << r.err;
  auto t = task_report(dir.path, 0);
  EXPECT_EQ(t["excount"], "4");
  EXPECT_EQ(t["total_num_be"], "1");
  EXPECT_EQ(t["TRELL_JOB_KEY"], key);
}

TEST(FrontEndRun, CommandEndingAtOnce) {
  TempDir dir;
  auto t0 = std::chrono::steady_clock::now();
  FeRun r = run_fe({"/bin/false"}, base_env(dir), dir.path, 20);
  EXPECT_EQ(r.status, 256 - 5) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  FeRun missing = run_fe({dir.path + "/no-such-program"}, base_env(dir), dir.path, 20);
  EXPECT_EQ(missing.status, 256 - 5);
  EXPECT_NE(missing.err.find("7316-990 execv failed. errno 2."), std::string::npos)
      << missing.err;
}

TEST(FrontEndRun, HelpAndUsage) {
  TempDir dir;
  FeRun help = run_fe({"--help"}, {}, dir.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: "), std::string::npos);
  EXPECT_NE(help.out.find("Equivalent environment variable: ZELT_TRACE_STORE"),
            std::string::npos);
  EXPECT_TRUE(help.err.empty()) << help.err;

  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {"--tracestore", "nocomma", "prog"}, {"prog", "-procs"}}) {
    FeRun u = run_fe(args, {}, dir.path);
    EXPECT_EQ(u.status, 255);
    EXPECT_EQ(u.err.rfind("\nUsage: ", 0), 0u) << u.err;
    EXPECT_TRUE(u.out.empty());
  }
}

}  // namespace
