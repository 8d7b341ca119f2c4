// A job across hosts end to end: dyrn_trell_fe on node1 runs our launcher over Open MPI,
// which places 16 ranks of a program measured with libzelt and doing its I/O through
// libzeltvrel on four hosts; the runtime's nodes run on the tasks' hosts. The output must be
// the output of the same job on one host but for times and host names, with the real host of
// every task in its I/O summary; a host killed during the run ends the job with the runtime's
// status and leaves the output of what had been sent as it is.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>

#include "test_hosts.h"

using namespace hosts_test;

namespace {

constexpr int kHosts = 4, kTasksPerHost = 4, kTasks = kHosts * kTasksPerHost;

std::string env_or_empty(const char *n) {
  const char *v = std::getenv(n);
  return v ? v : "";
}

// The output of a run without what differs between runs: host names, thread ids, the
// measured values of the counter files, the times of the I/O summaries.
std::string comparable(std::string xml) {
  xml = std::regex_replace(xml, std::regex("node[0-9]+"), "HOST");
  xml = std::regex_replace(xml, std::regex("thread=\"[^\"]*\""), "thread=\"\"");
  if (xml.rfind("<korvdata", 0) == 0)
    return std::regex_replace(xml, std::regex(" v=\"[^\"]*\""), " v=\"\"");
  return std::regex_replace(xml, std::regex("<d id=\"1\" v=\"[^\"]*\""), "<d id=\"1\" v=\"\"");
}

// file name -> contents of the XML files a run left.
std::map<std::string, std::string> xml_files(const fs::path &dir) {
  std::map<std::string, std::string> out;
  for (auto &e : fs::directory_iterator(dir))
    if (e.path().extension() == ".viz") out[e.path().filename().string()] = slurp(e.path());
  return out;
}

bool well_formed(const fs::path &p) {
  std::string cmd = "xmllint --noout '" + p.string() + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

int rank_of(const std::string &file) {  // zeltk_0_<rank>.<kind>...
  return std::atoi(file.c_str() + sizeof "zeltk_0_" - 1);
}

struct Job {
  std::string name;
  bool across = true;     // the ranks on all hosts, else all on node1
  bool host_file = false; // the front end gets MP_HOSTFILE, else it asks our launcher
  std::string store = "memory";
  int victim = 0;         // a host killed once the other hosts' ranks are done
};

struct JobRun {
  int status = -1;
  fs::path dir;
  std::string err;
};

class JobAcrossHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
    hosts_ = std::make_unique<TestHosts>(kHosts);
    ASSERT_TRUE(hosts_->ok()) << "the test hosts could not be made";
    base_ = hosts_->work() / "base";
    fs::create_directories(base_ / "lib64");
    fs::create_symlink(DYRN_LIB, base_ / "lib64/libdyrn.so");
    fs::create_symlink(MIRROR_SO, base_ / "lib64/mirror.so");
    std::ofstream hf(hosts_->work() / "hostfile");
    for (int h = 1; h <= kHosts; ++h)
      for (int k = 0; k < kTasksPerHost; ++k) hf << hosts_->name(h) << "\n";
  }

  JobRun run(const Job &job) {
    JobRun r;
    r.dir = hosts_->work() / job.name;
    fs::create_directories(r.dir);
    const std::string hostfile = (hosts_->work() / "hostfile").string();
    Env env = {{"ZOVZELTK_BASE", base_.string()},
               {"KORV_TEST_FAMILY", "6"},
               {"KORV_TEST_MODEL", "26"},
               {"LD_PRELOAD", ZELT_SHIM},
               {"VREL_FILES", "data.*[trace/xml]"},
               {"TRELL_FILTER_PATH", env_or_empty("FILTER_PATH")},
               {"NLSPATH", env_or_empty("ZELTK_BUILD_DIR") + "/nls/%N"},
               {"TRELL_SSH", hosts_->ssh()},
               {"TRELL_LINK_TIMEOUT", "3"},
               {"OMPI_MCA_plm_rsh_agent", hosts_->ssh()},
               {"OMPI_ALLOW_RUN_AS_ROOT", "1"},
               {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"},
               {"OMPI_MCA_btl", "self,vader,tcp"},
               {"DYRN_CONNECT_TIMEOUT", "60"},
               {"HOSTS_TASK_HOLD", job.victim ? hosts_->name(job.victim) : ""},
               {"MP_HOSTFILE", job.host_file ? hostfile : ""},
               {"TMPDIR", ""}};
    std::vector<std::string> fe = {DYRN_TRELL_FE, "--excount", "3", "--tracestore", job.store};
    if (!job.across) fe.insert(fe.end(), {ZELTRUN, "-launcher", "mpirun", "-procs", "16"});
    else if (job.host_file) fe.insert(fe.end(), {ZELTRUN, "-launcher", "mpirun"});
    else fe.insert(fe.end(), {"env", "MP_HOSTFILE=" + hostfile, ZELTRUN, "-launcher", "mpirun"});
    fe.push_back(JOB_TASK);
    Proc p = start(hosts_->on(1, fe), env, r.dir, "fe");
    if (job.victim) {
      auto others_done = [&] {
        for (int rank = 0; rank < kTasks; ++rank)
          if (rank / kTasksPerHost + 1 != job.victim &&
              !fs::exists(r.dir / ("done." + std::to_string(rank))))
            return false;
        return true;
      };
      EXPECT_TRUE(wait_until(others_done, 120)) << slurp(p.err);
      EXPECT_TRUE(hosts_->kill_host(job.victim));
    }
    r.status = finish(p, 180);
    r.err = slurp(p.err);
    return r;
  }

  std::unique_ptr<TestHosts> hosts_;
  fs::path base_;
};

TEST_F(JobAcrossHosts, OutputIsTheOneHostOutputWithTheTasksRealHosts) {
  JobRun one = run({"one", false});
  ASSERT_EQ(one.status, 0) << one.err;
  JobRun across = run({"across", true});
  ASSERT_EQ(across.status, 0) << across.err;

  const auto want = xml_files(one.dir), got = xml_files(across.dir);
  // The three exception tasks either way of 16 (their elapsed times are in rank order), the
  // median and task 0, each with a counter file and an I/O summary.
  std::set<int> ranks;
  for (auto &[file, text] : want) ranks.insert(rank_of(file));
  EXPECT_EQ(ranks, (std::set<int>{0, 1, 2, 8, 13, 14, 15}));
  EXPECT_EQ(want.size(), 14u);
  ASSERT_EQ(got.size(), want.size());
  for (auto &[file, text] : got) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(want.count(file)) << "not in the one-host run";
    EXPECT_TRUE(well_formed(across.dir / file));
    EXPECT_EQ(comparable(text), comparable(want.at(file)));
    if (text.rfind("<vreldata", 0) == 0) {
      const int rank = rank_of(file);
      const std::string host = hosts_->name(rank / kTasksPerHost + 1);
      EXPECT_NE(text.find("parent=\"data." + host + "." + std::to_string(rank) + "\""),
                std::string::npos) << text;
      EXPECT_NE(want.at(file).find("parent=\"data.node1." + std::to_string(rank) + "\""),
                std::string::npos);
    }
  }
}

TEST_F(JobAcrossHosts, AKilledHostEndsTheJobWithTheRuntimesStatus) {
  JobRun one = run({"one", false});
  ASSERT_EQ(one.status, 0) << one.err;
  const int victim = 3;
  JobRun lost = run({"lost", true, true, "realtime", victim});
  // An agent died: the runtime's status 1, after every file was closed.
  EXPECT_EQ(lost.status, 1) << lost.err;
  // The lost host's tasks had sent their records (the I/O summary goes at the file's close);
  // what they still owed was the end of their streams, which their parent made up. So every
  // file is there, closed, and as in the one-host run.
  const auto want = xml_files(one.dir), got = xml_files(lost.dir);
  ASSERT_EQ(got.size(), want.size());
  for (auto &[file, text] : want) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(got.count(file));
    EXPECT_TRUE(well_formed(lost.dir / file));
    EXPECT_EQ(comparable(got.at(file)), comparable(text));
  }
  // The top agent, parent of every back end in a tree of depth 1, names the lost ones.
  for (int rank = 8; rank < 12; ++rank)
    EXPECT_NE(lost.err.find("back end " + std::to_string(rank) + " ended unexpectedly"),
              std::string::npos) << lost.err;
}

}  // namespace
