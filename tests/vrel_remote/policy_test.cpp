// The module-policy client against our policy server and against scripted servers on
// loopback: answers choose the stack and rename the file, answers are never run and may not
// name options that run programs, an unreachable, early-closing, cut or silent server leaves
// the open to the usual list, a silent server holds up only its own open, and answers longer
// than their buffers keep the stream in step.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "policy_server.h"
#include "vrel.h"

using namespace vrel_test;

namespace {

const char kVersion[] = "libzeltvrel.a 3.2.0.052  xLinux  64 bit addressing";

std::string stats_text(const std::string &dir) {
  std::string all;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("zeltk", 0) == 0) all += slurp(e.path().string());
  return all;
}

void expect_ok(const ChildResult &r) {
  EXPECT_TRUE(r.exited) << "signal " << r.status << "\n" << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(PolicyClient, AnswersChooseTheStackAndTheName) {
  TempDir dir;
  spit(dir / "rules",
       "*.pol\tulvan/debug\t\tfrom policy\n"
       "*.ren\tulvan\t" + dir / "renamed.dat" + "\tmoved\n"
       "*.name\t\t" + dir / "newname.dat" + "\t\n");
  PolicyServerProcess server(dir / "rules", {"-n", "4"});
  ASSERT_GT(server.port(), 0);
  auto r = run_child(dir.path(),
                     {{"VVREL_SERVER", "127.0.0.1:" + std::to_string(server.port())},
                      {"VREL_FILES", "*.other[ulvan/debug]"}},
                     [] {
    for (const char *name : {"a.pol", "b.ren", "c.name", "d.other"}) {
      int fd = VREL_open64(name, O_CREAT | O_RDWR, 0644, nullptr);
      CHILD_CHECK(fd >= 0);
      CHILD_CHECK(VREL_close(fd) == 0);
    }
    return 0;
  });
  expect_ok(r);
  const std::string stats = stats_text(dir.path());
  EXPECT_NE(stats.find("vvrel_server message=from policy"), std::string::npos) << stats;
  EXPECT_NE(stats.find("open64(\"a.pol\""), std::string::npos) << stats;  // ulvan/debug
  EXPECT_NE(stats.find("open64(\"d.other\""), std::string::npos) << stats;  // VREL_FILES
  EXPECT_TRUE(std::filesystem::exists(dir / "renamed.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b.ren"));
  // An empty module list still renames; the list then comes from VREL_FILES.
  EXPECT_TRUE(std::filesystem::exists(dir / "newname.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir / "c.name"));
}

TEST(PolicyClient, BackQuotesInAnswersRunNothing) {
  TempDir dir;
  const std::string m1 = dir / "ran_from_list", m2 = dir / "ran_from_name";
  spit(dir / "rules",
       "*.x\tulvan/debug/sector_size=`touch " + m1 + "`\t\t`touch " + m1 + "`\n"
       "*.y\t\t`touch ran_from_name`y.dat\t\n"
       "*.z\tulvan/debug/notrunc%{HOME}\t\t\n");
  PolicyServerProcess server(dir / "rules", {"-n", "3"});
  ASSERT_GT(server.port(), 0);
  auto r = run_child(dir.path(),
                     {{"VVREL_SERVER", "127.0.0.1:" + std::to_string(server.port())}}, [] {
    for (const char *name : {"a.x", "b.y", "c.z"}) {
      int fd = VREL_open64(name, O_CREAT | O_RDWR, 0644, nullptr);
      if (fd >= 0) VREL_close(fd);
    }
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_FALSE(std::filesystem::exists(m1));
  EXPECT_FALSE(std::filesystem::exists(m2));
  // The name is taken literally.
  EXPECT_TRUE(std::filesystem::exists(dir / "`touch ran_from_name`y.dat"));
}

TEST(PolicyClient, UnreachableServerLeavesTheOpenToTheUsualList) {
  TempDir dir;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(s);  // nothing listens there now
  auto r = run_child(dir.path(),
                     {{"VVREL_SERVER", "127.0.0.1:" + std::to_string(port)},
                      {"VREL_FILES", "*[ulvan/debug]"}},
                     [] {
    int fd = VREL_open64("u.dat", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    return VREL_close(fd);
  });
  expect_ok(r);
  const std::string text = stats_text(dir.path()) + r.err;
  EXPECT_NE(text.find("7316-875 contact_vvrel_server : connect error :host=127.0.0.1 port=" +
                      std::to_string(port) + " errno=111"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("open64(\"u.dat\""), std::string::npos) << text;
  // A host that does not resolve: message 33.
  r = run_child(dir.path(),
                {{"VVREL_SERVER", "no-such-host.invalid"}, {"VREL_FILES", "*[ulvan/debug]"}}, [] {
    int fd = VREL_open64("v.dat", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    return VREL_close(fd);
  });
  expect_ok(r);
  EXPECT_NE((stats_text(dir.path()) + r.err)
                .find("7316-876 contact_vvrel_server : unknown host no-such-host.invalid errno="),
            std::string::npos)
      << stats_text(dir.path()) << r.err;
}

// Reads one request of the wire format from s into `request`; false when it is cut.
bool read_request(int s, std::string &request) {
  auto take = [&](size_t n) {
    std::string got(n, '\0');
    size_t at = 0;
    while (at < n) {
      pollfd pfd{s, POLLIN, 0};
      if (poll(&pfd, 1, 10000) <= 0) return false;
      ssize_t r = recv(s, got.data() + at, n - at, 0);
      if (r <= 0) return false;
      at += static_cast<size_t>(r);
    }
    request += got;
    return true;
  };
  bool ok = take(2);
  for (int i = 0; ok && i < 5; ++i) {  // the version item and four strings
    ok = take(4);
    uint32_t len;
    memcpy(&len, request.data() + request.size() - 4, 4);
    ok = ok && len < 10000 && take(len);
  }
  return ok;
}

// A loopback listener on a kernel-chosen port (or the one asked for).
int listen_on(int wanted_port, int *port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(wanted_port));
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
    close(listener);
    return -1;
  }
  getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return listener;
}

int accept_within(int listener, int ms) {
  pollfd pfd{listener, POLLIN, 0};
  return poll(&pfd, 1, ms) > 0 ? accept(listener, nullptr, nullptr) : -1;
}

// A scripted server: takes one connection, records the request, sends `answer` raw, and
// then closes (or, with `hold`, keeps the connection open until the client goes or 20 s
// pass). It is a process of its own, so that the client is forked from a parent without
// threads: a fork while another thread holds a lock of the allocator leaves the child
// waiting for it for ever (the address sanitizer's leak check at the child's exit did).
struct ScriptedServer {
  int listener = -1;
  int port = 0;
  std::string request;  // what the server read, once join() returned
  explicit ScriptedServer(int wanted_port = 0) { listener = listen_on(wanted_port, &port); }
  void serve(const std::string &answer, bool hold = false) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      int s = accept_within(listener, 10000);
      if (s >= 0) {
        std::string got;
        read_request(s, got);
        send(s, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (hold) {
          pollfd pfd{s, POLLIN, 0};
          poll(&pfd, 1, 20000);  // the client's close makes it readable
        }
        close(s);
        for (size_t at = 0; at < got.size();) {
          const ssize_t n = write(p[1], got.data() + at, got.size() - at);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
      }
      _exit(0);
    }
    close(p[1]);
    result_ = p[0];
  }
  // Waits for the server to end and takes the request it read.
  void join() {
    if (pid_ <= 0) return;
    char buf[4096];
    for (ssize_t n; (n = read(result_, buf, sizeof buf)) > 0;) request.append(buf, n);
    close(result_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~ScriptedServer() {
    join();
    if (listener >= 0) close(listener);
  }

 private:
  pid_t pid_ = -1;
  int result_ = -1;
};

std::string wire_string(const std::string &text) {
  const auto len = static_cast<uint32_t>(text.size() + 1);
  std::string out(reinterpret_cast<const char *>(&len), 4);
  return out + text + '\0';
}

// A string whose length announces more than follows.
std::string cut_string(const std::string &text, uint32_t announced) {
  return std::string(reinterpret_cast<const char *>(&announced), 4) + text;
}

ChildResult open_with_server(const std::string &dir, int port, const Env &more = {}) {
  Env env = {{"VVREL_SERVER", "127.0.0.1:" + std::to_string(port)},
             {"VREL_FILES", "*[ulvan/nodebug]"}};
  env.insert(env.end(), more.begin(), more.end());
  return run_child(dir, env, [] {
    int fd = VREL_open64("own.dat", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    return VREL_close(fd);
  });
}

TEST(PolicyClient, RequestLayoutAndALongAnswerKeepTheStreamInStep) {
  TempDir dir;
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  server.serve(wire_string("ulvan/debug") + wire_string(std::string(5000, 'n')) +
               wire_string("after the long one"));
  auto r = run_child(dir.path(), {{"VVREL_SERVER", "127.0.0.1:" + std::to_string(server.port)}},
                     [] {
    int fd = VREL_open64("r.dat", O_CREAT | O_RDWR, 0644, nullptr);
    if (fd >= 0) VREL_close(fd);
    return 0;
  });
  server.join();
  EXPECT_TRUE(r.exited);
  const std::string &q = server.request;
  ASSERT_GT(q.size(), 2u + 4 + 51);
  EXPECT_EQ(q[0], 1);
  EXPECT_EQ(q[1], 1);
  uint32_t vlen;
  memcpy(&vlen, q.data() + 2, 4);
  EXPECT_EQ(vlen, 51u);
  EXPECT_EQ(q.substr(6, 51), std::string(kVersion, 51));
  EXPECT_NE(q.find(wire_string("r.dat")), std::string::npos);
  const std::string stats = stats_text(dir.path());
  EXPECT_NE(stats.find("vvrel_server message=after the long one"), std::string::npos) << stats;
}

TEST(PolicyClient, TheDefaultPortAndAWholeAnswer) {
  TempDir dir;
  ScriptedServer server(7250);
  if (server.listener < 0) GTEST_SKIP() << "port 7250 is in use";
  server.serve(wire_string("ulvan/debug") + wire_string("") + wire_string("m"));
  auto r = run_child(dir.path(), {{"VVREL_SERVER", "127.0.0.1"}}, [] {
    int fd = VREL_open64("e.dat", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    return VREL_close(fd);
  });
  server.join();
  expect_ok(r);
  EXPECT_FALSE(server.request.empty());  // the bare host name went to port 7250
  EXPECT_NE(stats_text(dir.path()).find("open64(\"e.dat\""), std::string::npos);
}

// An answer that does not arrive whole is not used at all: not its module list, not its
// replacement name (which would send the application's data to a file named by a cut text).
TEST(PolicyClient, AnAnswerIsUsedWholeOrNotAtAll) {
  const std::string list = wire_string("ulvan/debug");
  struct Case {
    const char *what;
    std::string answer;
    bool hold;  // keep the connection open: the client's time-out ends the wait
  } cases[] = {
      {"list then the end", list, false},
      {"cut list", cut_string("ulvan/debug", 100), false},
      {"cut name", list + cut_string("cut", 50), false},
      {"cut message", list + wire_string("renamed.dat") + cut_string("mess", 9), false},
      {"silence after the list", list + wire_string("renamed.dat"), true},
      {"silence", "", true},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ScriptedServer server;
    ASSERT_GT(server.port, 0);
    server.serve(c.answer, c.hold);
    auto r = open_with_server(dir.path(), server.port, {{"VVREL_TIMEOUT", "1"}});
    server.join();
    expect_ok(r);
    const std::string stats = stats_text(dir.path());
    EXPECT_TRUE(std::filesystem::exists(dir / "own.dat")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "renamed.dat")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "cut")) << c.what;
    EXPECT_EQ(stats.find("open64(\"own.dat\""), std::string::npos) << c.what << "\n" << stats;
    EXPECT_EQ(stats.find("   vvrel_server "), std::string::npos) << c.what << "\n" << stats;
    const std::string expected = "contact_vvrel_server : no complete answer :host=127.0.0.1 port=" +
                                 std::to_string(server.port) + " errno=" +
                                 std::to_string(c.hold ? ETIMEDOUT : 0);
    EXPECT_NE(stats.find(expected), std::string::npos) << c.what << "\n" << stats;
  }
}

// Option values of an answer are data: an option whose value is run (or read again as
// configuration) is refused and the open fails with the reason; back-quotes in any other
// value stay characters, also in the name of a report file.
TEST(PolicyClient, AnswersMayNotRunPrograms) {
  struct Case {
    std::string list;
    bool opens;
    const char *message;
  } cases[] = {
      {"recov/command={touch canary}|ulvan", false,
       "option /command/ of module recov is refused in a module list that came as data"},
      {"recov/open={touch canary}|ulvan", false, "option /open_command/ of module recov"},
      {"scram/modules={recov/command={touch canary}}|ulvan", false,
       "option /modules/ of module scram"},
      {"trace/stats={`touch canary`}|ulvan", true, nullptr},
      {"ulvan/debug/sector_size=`touch canary`", false, "bad integer value `touchcanary`"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ScriptedServer server;
    ASSERT_GT(server.port, 0);
    server.serve(wire_string(c.list) + wire_string("") + wire_string(""));
    auto r = run_child(dir.path(), {{"VVREL_SERVER", "127.0.0.1:" + std::to_string(server.port)}},
                       [] {
      int fd = VREL_open64("own.dat", O_CREAT | O_RDWR, 0644, nullptr);
      if (fd < 0) return errno == EINVAL ? 3 : 1;
      VREL_close(fd);
      return 0;
    });
    server.join();
    EXPECT_TRUE(r.exited) << c.list;
    EXPECT_EQ(r.status, c.opens ? 0 : 3) << c.list << "\n" << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "canary")) << c.list;
    const std::string stats = stats_text(dir.path());
    if (c.message != nullptr) {
      EXPECT_NE(stats.find(c.message), std::string::npos) << stats;
    }
  }
  // The report named by the answer got exactly that name.
  TempDir dir;
  ScriptedServer server;
  server.serve(wire_string("trace/stats={`touch canary`}|ulvan") + wire_string("") +
               wire_string(""));
  open_with_server(dir.path(), server.port);
  server.join();
  EXPECT_TRUE(std::filesystem::exists(dir / "zeltk.vrel.`touch canary`.txt"));
}

// The server is asked with the global lock released: while one open waits for a silent
// server, another thread's open asks, gets its answer and completes. (The server is a
// process of its own, so that the client forks from a parent without threads.)
TEST(PolicyClient, ASilentServerHoldsUpOnlyItsOwnOpen) {
  TempDir dir;
  int port = 0;
  const int listener = listen_on(0, &port);
  ASSERT_GE(listener, 0);
  const pid_t server = fork();
  if (server == 0) {
    int first = accept_within(listener, 10000);
    if (first < 0) _exit(2);
    std::string request;
    read_request(first, request);
    spit(dir / "first_is_waiting", "");
    // The second open's connection, while the first one still waits for its answer.
    bool second_while_first_waited = false;
    int second = accept_within(listener, 20000);
    if (second >= 0) {
      pollfd pfd{first, POLLIN, 0};
      second_while_first_waited = poll(&pfd, 1, 0) == 0;  // the first client has not gone
      request.clear();
      read_request(second, request);
      const std::string answer = wire_string("ulvan/debug") + wire_string("") + wire_string("");
      send(second, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(second);
    }
    close(listener);
    const std::string answer = wire_string("") + wire_string("") + wire_string("");
    send(first, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(first);
    _exit(second_while_first_waited ? 0 : 1);
  }
  close(listener);
  auto r = run_child(dir.path(),
                     {{"VVREL_SERVER", "127.0.0.1:" + std::to_string(port)},
                      {"VVREL_TIMEOUT", "60"}},
                     [] {
    std::thread first([] {
      int fd = VREL_open64("first.dat", O_CREAT | O_RDWR, 0644, nullptr);
      if (fd >= 0) VREL_close(fd);
    });
    for (int i = 0; i < 2000 && access("first_is_waiting", F_OK) != 0; ++i) usleep(10000);
    int fd = VREL_open64("second.dat", O_CREAT | O_RDWR, 0644, nullptr);
    first.join();
    CHILD_CHECK(fd >= 0);
    return VREL_close(fd);
  });
  int st = 0;
  waitpid(server, &st, 0);
  expect_ok(r);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the second open asked only after the first";
}

}  // namespace
