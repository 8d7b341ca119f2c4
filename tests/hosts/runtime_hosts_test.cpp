// The runtime over test hosts: the test front end runs on node1, the back ends and agents are
// started on the hosts of the host list through ssh, and the tasks run on their hosts and
// reach their back ends there. A host that dies or drops off the network during the run is
// reported by its parent, which ends the streams it owed; the other hosts' data arrives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <memory>
#include <sys/stat.h>

#include "test_hosts.h"

using namespace hosts_test;

namespace {

class RuntimeAcrossHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    hosts_ = std::make_unique<TestHosts>(4);
    ASSERT_TRUE(hosts_->ok()) << "the test hosts could not be made";
    dir_ = hosts_->work();
    fs::create_directories(dir_ / "base/lib64");
    fs::create_directories(dir_ / "flt");
    fs::create_symlink(DYRN_LIB, dir_ / "base/lib64/libdyrn.so");
    key_ = "hosts" + std::to_string(getpid());
  }

  // Node i of the job's back ends, one host name per back end.
  std::string host_list(const std::vector<int> &host_of) const {
    std::string s;
    for (int h : host_of) s += (s.empty() ? "" : ",") + hosts_->name(h);
    return s;
  }
  Proc start_fe(const std::vector<int> &host_of, int fanout, int records) {
    Env env = {{"TRELL_JOB_KEY", key_}, {"TRELL_FANOUT", std::to_string(fanout)},
               {"TRELL_SSH", hosts_->ssh()}, {"TRELL_LINK_TIMEOUT", "3"},
               {"TRELL_TASK_TIMEOUT", "120"}, {"TEST_FLT_DIR", (dir_ / "flt").string()},
               {"TMPDIR", ""}};
    const std::string n = std::to_string(host_of.size());
    return start(hosts_->on(1, {TEST_FE, "--backends", n, "--records", std::to_string(records),
                                "--hosts", host_list(host_of), "--filter",
                                std::string("43=") + TEST_FLT, "--filter",
                                std::string("1042=") + TEST_FLT}),
                 env, dir_, "fe");
  }
  Proc start_task(int rank, int host, int records, int hold_ms = 0) {
    Env env = {{"MP_CHILD", std::to_string(rank)}, {"TRELL_JOB_KEY", key_},
               {"ZOVZELTK_BASE", (dir_ / "base").string()}, {"DYRN_CONNECT_TIMEOUT", "60"},
               {"TMPDIR", ""}};
    std::vector<std::string> cmd = {TEST_TASK, "--records", std::to_string(records)};
    if (hold_ms > 0) cmd.insert(cmd.end(), {"--hold-ms", std::to_string(hold_ms)});
    return start(hosts_->on(host, cmd), env, dir_, "task" + std::to_string(rank));
  }
  // The job's run directory on host i, seen from here.
  fs::path job_dir_on(int host) const {
    return hosts_->tmp_of(host) / ("trell-" + std::to_string(geteuid())) / ("job-" + key_);
  }
  bool listens(int host, int rank) const {
    return fs::exists(job_dir_on(host) / ("be-" + std::to_string(rank) + ".sock"));
  }
  bool all_listen(const std::vector<int> &host_of) const {
    for (size_t r = 0; r < host_of.size(); ++r)
      if (!listens(host_of[r], static_cast<int>(r))) return false;
    return true;
  }
  // agent id -> host, from the reports of the test plug-in.
  std::map<int, std::string> agent_hosts() const {
    std::map<int, std::string> out;
    for (auto &e : fs::directory_iterator(dir_ / "flt")) {
      int id = std::atoi(e.path().filename().string().c_str() + 6);  // "agent-<id>-<pid>"
      std::istringstream in(slurp(e.path()));
      int seen = 0;
      std::string host;
      in >> seen >> host;
      out[id] = host;
    }
    return out;
  }
  static std::string line(const std::string &out, const std::string &prefix) {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(prefix, 0) == 0) return l;
    return {};
  }

  std::unique_ptr<TestHosts> hosts_;
  fs::path dir_;
  std::string key_;
};

// Anything of the job's processes that names the cookie: their command lines and environments.
std::vector<std::string> processes_showing(const std::string &cookie) {
  std::vector<std::string> found;
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    for (const char *what : {"cmdline", "environ"}) {
      std::string text = slurp(fs::path("/proc") / e->d_name / what);
      if (text.find(cookie) != std::string::npos) found.push_back(std::string(e->d_name) + "/" + what);
    }
  }
  if (d) closedir(d);
  return found;
}

TEST_F(RuntimeAcrossHosts, EveryNodeRunsOnItsHostAndTheCookieShowsNowhere) {
  // Back ends dealt out round-robin; agents of a tree of depth 3 spread over the hosts.
  const std::vector<int> host_of = {1, 2, 3, 4, 1, 2, 3, 4};
  const int records = 40;
  Proc fe = start_fe(host_of, 2, records);
  ASSERT_TRUE(wait_until([&] { return all_listen(host_of); }, 60)) << slurp(fe.err);
  for (size_t r = 0; r < host_of.size(); ++r)
    for (int h = 1; h <= 4; ++h)
      EXPECT_EQ(listens(h, static_cast<int>(r)), h == host_of[r]) << "back end " << r << " on node" << h;

  const std::string cookie = slurp(job_dir_on(1) / "cookie");
  ASSERT_EQ(cookie.size(), 64u);
  for (int h = 2; h <= 4; ++h) {
    SCOPED_TRACE("node" + std::to_string(h));
    EXPECT_EQ(slurp(job_dir_on(h) / "cookie"), cookie);
    struct stat st {};
    ASSERT_EQ(stat((job_dir_on(h) / "cookie").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(job_dir_on(h).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(processes_showing(cookie), std::vector<std::string>{});

  std::vector<Proc> tasks;
  for (size_t r = 0; r < host_of.size(); ++r)
    tasks.push_back(start_task(static_cast<int>(r), host_of[r], records));
  for (auto &t : tasks) EXPECT_EQ(finish(t, 60), 0) << slurp(t.err);
  const int status = finish(fe, 60);
  const std::string out = slurp(fe.out);
  ASSERT_EQ(status, 0) << out << slurp(fe.err);
  EXPECT_EQ(line(out, "RESULT"), "RESULT ok");
  EXPECT_EQ(line(out, "terminate"), "terminate 0");

  // Top 8 over 9 (back ends 0-3) and 10 (4-7), over 11 to 14 (two back ends each): each on
  // the host most of its back ends share, ties going to the host with the fewest agents.
  const std::map<int, std::string> want = {{8, "node1"},  {9, "node2"},  {10, "node3"},
                                           {11, "node1"}, {12, "node4"}, {13, "node2"},
                                           {14, "node3"}};
  EXPECT_EQ(agent_hosts(), want);
  // The last node of the job on a host removes the host's run directory.
  for (int h = 1; h <= 4; ++h) EXPECT_FALSE(fs::exists(job_dir_on(h))) << "node" << h;
}

// How the host goes away.
enum class Loss { Killed, Cut };

class LostHost : public RuntimeAcrossHosts, public ::testing::WithParamInterface<Loss> {};

TEST_P(LostHost, ItsParentEndsTheStreamsItOwedAndTheOtherHostsDataArrives) {
  // Four tasks per host and four successors per agent: every host has an agent of its own.
  std::vector<int> host_of;
  for (int h = 1; h <= 4; ++h)
    for (int k = 0; k < 4; ++k) host_of.push_back(h);
  const int records = 30, victim = 3;
  Proc fe = start_fe(host_of, 4, records);
  ASSERT_TRUE(wait_until([&] { return all_listen(host_of); }, 60)) << slurp(fe.err);
  std::vector<Proc> tasks;
  for (size_t r = 0; r < host_of.size(); ++r)
    tasks.push_back(start_task(static_cast<int>(r), host_of[r], records,
                               host_of[r] == victim ? 60000 : 0));
  for (size_t r = 0; r < host_of.size(); ++r) {
    if (host_of[r] != victim) {
      EXPECT_EQ(finish(tasks[r], 60), 0) << r << slurp(tasks[r].err);
    }
  }

  ASSERT_TRUE(GetParam() == Loss::Killed ? hosts_->kill_host(victim) : hosts_->cut_host(victim));
  const int status = finish(fe, 60);
  const std::string out = slurp(fe.out), err = slurp(fe.err);
  ASSERT_NE(status, -1) << "the front end did not end\n" << out << err;
  EXPECT_EQ(line(out, "terminate"), "terminate 1") << out << err;
  // The victim's tasks sent nothing; one end of data for the whole tree.
  EXPECT_EQ(line(out, "backends").rfind("backends 16 tasks 12 markers 1 after_marker 0 ", 0), 0u)
      << out;
  for (size_t r = 0; r < host_of.size(); ++r) {
    if (host_of[r] != victim) {
      EXPECT_EQ(line(out, "task " + std::to_string(r) + " "),
                "task " + std::to_string(r) + " seq 30 in_order 1 texts 1 ok");
    }
  }
  // The top agent on node1 names the agent it lost: node3's, id 16 + 3.
  EXPECT_NE(err.find("trell_agent 16: agent 19 ended unexpectedly"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(KilledOrCut, LostHost, ::testing::Values(Loss::Killed, Loss::Cut),
                         [](const auto &info) {
                           return info.param == Loss::Killed ? "ProcessesKilled" : "LinkCut";
                         });

}  // namespace
