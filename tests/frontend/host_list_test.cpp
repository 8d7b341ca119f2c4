// The host-list request over the launcher's socket: answers, refusals, the limits file, and
// our launcher zeltrun serving the request.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fe_status.h"
#include "host_list.h"
#include "taskinfo.h"

#include "temp_dir.h"

namespace {

// A launcher stand-in: listens on path and answers one connection with `answer`, keeping
// the request it read.
struct FakeLauncher {
  int fd = -1;
  std::thread thread;
  std::string request;

  FakeLauncher(const std::string &path, std::string answer) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    thread = std::thread([this, answer] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[64];
      ssize_t n = read(c, buf, 12);
      if (n > 0) request.assign(buf, static_cast<size_t>(n));
      if (!answer.empty()) {
        send(c, answer.data(), answer.size(), MSG_NOSIGNAL);  // the client may have gone
      }
      close(c);
    });
  }
  void join() {
    shutdown(fd, SHUT_RDWR);  // wakes an accept that is still waiting
    if (thread.joinable()) thread.join();
  }
  ~FakeLauncher() {
    join();
    close(fd);
  }
};

struct AnswerCase {
  const char *name;
  std::string answer;
  std::vector<std::string> hosts;
  bool read_error = false;
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

std::string many_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "H:node" + std::to_string(i) + "\n";
  return s + "\n";
}

class Answers : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, BecomeTheHostList) {
  const AnswerCase &c = GetParam();
  TempDir dir;
  const std::string path = dir.path + "/launcher.socket";
  FakeLauncher launcher(path, c.answer);
  testing::internal::CaptureStderr();
  dyrn::HostListAnswer a = dyrn::request_task_hosts({path, getpid(), nullptr});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 0) << err;
  EXPECT_EQ(a.hosts, c.hosts);
  EXPECT_EQ(err.find("7316-990 read failed") != std::string::npos, c.read_error) << err;
  launcher.join();
  EXPECT_EQ(launcher.request, "[TASK:%I]-1\n");
}

std::vector<std::string> numbered(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("node" + std::to_string(i));
  return v;
}

const AnswerCase kAnswers[] = {
    {"two_hosts", "0:alpha\n1:beta\n\n", {"alpha", "beta"}},
    {"empty_first_line", "\nH:late\n", {}},
    {"one_character_line_skipped", "H:a\nX\nH:b\n\n", {"a", "b"}},
    {"grows_past_its_first_size", many_lines(250), numbered(250)},
    {"closed_before_the_empty_line", "H:a\nH:b\n", {"a", "b"}, true},
    {"long_line_cut", "H:" + std::string(5000, 'x') + "\n\n", {std::string(4094, 'x')}},
};

INSTANTIATE_TEST_SUITE_P(HostList, Answers, testing::ValuesIn(kAnswers),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HostList, RefusesASocketItCannotTrust) {
  TempDir dir;
  const std::string path = dir.path + "/s";
  FakeLauncher launcher(path, "H:evil\n\n");
  testing::internal::CaptureStderr();
  // Served by this process, which is not the launcher process 1.
  dyrn::HostListAnswer peer = dyrn::request_task_hosts({path, 1, nullptr});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(peer.status, dyrn::kExitSocketConnect);
  EXPECT_TRUE(peer.hosts.empty());
  EXPECT_NE(err.find("7316-989 Dynamic task socket peer failed"), std::string::npos) << err;

  // A socket of another user (root in CI may give it away; otherwise skip that half).
  if (geteuid() != 0) GTEST_SKIP() << "changing a socket's owner needs the super-user";
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  dyrn::HostListAnswer owner = dyrn::request_task_hosts({path, getpid(), nullptr});
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(owner.status, dyrn::kExitSocketConnect);
  EXPECT_NE(err.find("7316-989 Dynamic task socket owner failed"), std::string::npos) << err;
}

TEST(HostList, PathTooLongAndGivingUp) {
  testing::internal::CaptureStderr();
  dyrn::HostListAnswer a = dyrn::request_task_hosts({"/tmp/" + std::string(120, 'p'), 0, nullptr});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, dyrn::kExitSocketCreate);
  EXPECT_NE(err.find("7316-989 Dynamic task socket path failed... exiting. errno 36"),
            std::string::npos) << err;
  EXPECT_FALSE(dyrn::launcher_socket_path(std::string(100, 'd').c_str(), "host", 1));

  // The launcher ended before its socket appeared: the wait stops.
  TempDir dir;
  static std::atomic<int> asked{0};
  dyrn::HostListAnswer g = dyrn::request_task_hosts(
      {dir.path + "/never", 0, [] { return ++asked >= 3; }});
  EXPECT_EQ(g.status, dyrn::kExitCommandEnded);
  EXPECT_EQ(asked.load(), 3);
}

TEST(Taskinfo, Tokenizer) {
  char text[] = "a==b\t\tc,,d";
  EXPECT_STREQ(zeltkstrtok(text, "="), "a");   // then skips "=" after the token
  EXPECT_STREQ(zeltkstrtok(nullptr, "\t"), "b");
  EXPECT_STREQ(zeltkstrtok(nullptr, ","), "c");
  EXPECT_STREQ(zeltkstrtok(nullptr, ","), "");  // a delimiter at the cursor: empty token
  EXPECT_STREQ(zeltkstrtok(nullptr, ","), "d");
  EXPECT_EQ(zeltkstrtok(nullptr, ","), nullptr);
}

TEST(Taskinfo, LimitsFileNamesTheSocketDirectory) {
  TempDir dir;
  const std::string limits = dir.path + "/trask.limits";
  std::ofstream(limits) << "# comment MP_DBG_TASKINFO_DIR /no\n"
                        << "!other\n\n"
                        << "MP_DBG_TASKINFO_DIR=/first\n"
                        << "  \tMP_DBG_TASKINFO_DIR = \t/var/run/tasks\n"
                        << "MP_OTHER /x\n";
  char found[80] = {};
  EXPECT_EQ(dyrn::taskinfo_dir_from(limits.c_str(), found), 1);
  EXPECT_STREQ(found, "/var/run/tasks");
  EXPECT_EQ(dyrn::launcher_socket_path(found, "node7", 4711).value(),
            "/var/run/tasks/.ostra.node7.4711.socket");

  char none[80] = {};
  EXPECT_EQ(dyrn::taskinfo_dir_from((dir.path + "/absent").c_str(), none), 0);
  EXPECT_EQ(dyrn::launcher_socket_path(nullptr, "node7", 0).value(),
            "/tmp/.ostra.node7.0.socket");
}

TEST(Taskinfo, HostFileNamesOneTaskPerHostLine) {
  TempDir dir;
  struct Case {
    const char *text;
    int tasks;
  } cases[] = {
      {"", 0},
      {"node1\n", 1},
      {"node1\nnode2", 2},                     // no newline at the end
      {"# hosts\n\n  node1  extra\n\t\r\nnode1\r\n", 2},  // comments, blank lines, CRLF
      {"   # indented comment\nnode3\n", 1},
  };
  for (const Case &c : cases) {
    std::ofstream(dir.path + "/hosts") << c.text;
    EXPECT_EQ(dyrn::host_file_tasks((dir.path + "/hosts").c_str()), c.tasks) << c.text;
  }
  EXPECT_FALSE(dyrn::host_file_tasks((dir.path + "/absent").c_str()));
}

// Our launcher: started as the front end starts it, it serves one line per task.
TEST(Zeltrun, ServesItsTaskHosts) {
  const char *zeltrun = std::getenv("ZELTRUN");
  ASSERT_NE(zeltrun, nullptr);
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(hold[1]);
    dup2(hold[0], 0);
    setenv("MP_DBG_TASKINFO", "yes", 1);
    // Each task waits for the test to close the pipe, so the launcher stays up.
    execl(zeltrun, zeltrun, "-procs", "4", "sh", "-c", "cat >/dev/null", nullptr);
    _exit(127);
  }
  close(hold[0]);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  auto path = dyrn::launcher_socket_path(host, pid);
  ASSERT_TRUE(path);
  static pid_t child;
  child = pid;
  dyrn::HostListAnswer a = dyrn::request_task_hosts({*path, pid, [] {
    return waitpid(child, nullptr, WNOHANG) == child;
  }});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.hosts, std::vector<std::string>(4, host));
  close(hold[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(access(path->c_str(), F_OK), 0) << "socket left behind";
}

// Runs zeltrun with a host file (MP_HOSTFILE) as the front end does, each task waiting on
// the test's pipe; the hosts it answers and its exit status.
struct HostFileRun {
  dyrn::HostListAnswer answer;
  int status = -1;
  std::string err;
};

HostFileRun run_with_host_file(const std::string &hosts, std::vector<std::string> args) {
  const char *zeltrun = std::getenv("ZELTRUN");
  char dir[] = "/tmp/zeltrun_hosts_XXXXXX";
  HostFileRun r;
  if (!zeltrun || !mkdtemp(dir)) return r;
  const std::string file = std::string(dir) + "/hosts", err = std::string(dir) + "/err";
  std::ofstream(file) << hosts;
  int hold[2];
  if (pipe(hold) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(hold[1]);
    dup2(hold[0], 0);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    setenv("MP_DBG_TASKINFO", "yes", 1);
    setenv("MP_HOSTFILE", file.c_str(), 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    setenv("OMPI_MCA_plm_rsh_agent", "/bin/false", 1);  // nothing leaves this host
    std::vector<char *> av{const_cast<char *>(zeltrun)};
    for (auto &a : args) av.push_back(a.data());
    for (const char *a : {"sh", "-c", "cat >/dev/null"}) av.push_back(const_cast<char *>(a));
    av.push_back(nullptr);
    execv(zeltrun, av.data());
    _exit(127);
  }
  close(hold[0]);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  static pid_t child;
  static int ended;  // the launcher's wait status once it ended before answering, else -1
  child = pid;
  ended = -1;
  if (auto path = dyrn::launcher_socket_path(host, pid))
    r.answer = dyrn::request_task_hosts({*path, pid, [] {
      int st = 0;
      if (waitpid(child, &st, WNOHANG) != child) return false;
      ended = st;
      return true;
    }});
  close(hold[1]);
  int st = ended;
  if (ended != -1 || waitpid(pid, &st, 0) == pid)
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream in(err);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove_all(dir);
  return r;
}

// One task per line of the host file: the plain launcher runs them all here and answers this
// host; a name of another host, too many tasks or a name ssh would take for an option are
// refused before anything starts.
TEST(Zeltrun, HostFileTasksAndThePlainLauncher) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string me = host;
  HostFileRun here = run_with_host_file("localhost\n" + me + "\n", {});
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_EQ(here.answer.hosts, std::vector<std::string>(2, me));

  struct Refusal { std::string hosts; std::vector<std::string> args; std::string says; };
  const Refusal refused[] = {
      {"elsewhere.invalid\n", {}, "the plain launcher starts tasks on this host only"},
      {"localhost\nlocalhost\n", {"-procs", "3"}, "3 tasks but MP_HOSTFILE names only 2 hosts"},
      {"-oProxyCommand=touch\n", {"-launcher", "mpirun"}, "unusable host name"},
      {"# nothing\n", {}, "names no host"},
  };
  for (const Refusal &c : refused) {
    SCOPED_TRACE(c.hosts);
    HostFileRun r = run_with_host_file(c.hosts, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// Through mpirun the tasks go to the hosts of the file, one a line, and the answer names them
// as the file does (the order over several hosts: tests/hosts).
TEST(Zeltrun, MpirunTakesItsHostsFromTheFile) {
  if (std::system("command -v mpirun >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mpirun";
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  HostFileRun r = run_with_host_file(std::string(host) + "\n" + host + "\n" + host + "\n",
                                     {"-launcher", "mpirun", "-procs", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.answer.hosts, std::vector<std::string>(2, host)) << r.err;
}

}  // namespace
