// Our remote I/O server against hostile clients that speak its protocol by hand: floods of
// asynchronous reads, FIFOs and devices to open, a client that stops reading its replies or
// stops in the middle of a request; each time a well-behaved client on another connection is
// served meanwhile.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "common/sanitizer.h"
#include "remote_wire.h"

using namespace vrel_test;

namespace {

std::string login_name() {
  passwd *pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "UnknownUser";
}

// One connection to a server that our launcher starts, with the given server settings.
class Client {
 public:
  explicit Client(const std::vector<std::pair<std::string, std::string>> &settings = {}) {
    using launch_fn = int (*)(const char *, const char *, const char *, int, const char *,
                              const char *, int, char **, int, int);
    void *lib = dlopen(REAL_LAUNCHER, RTLD_NOW);
    auto launch = lib != nullptr ? reinterpret_cast<launch_fn>(dlsym(lib, "remote_ssh")) : nullptr;
    if (launch == nullptr) return;
    if (getuid() == 0) setenv("VRELSERV_ALLOW_ROOT", "1", 1);
    for (const auto &[k, v] : settings) setenv(k.c_str(), v.c_str(), 1);
    sock_ = launch(login_name().c_str(), nullptr, "localhost", REMOTE_DEFAULT_PORT, "vrelserv.so",
                   "HandleChild", 0, nullptr, 1, 0);
    for (const auto &[k, v] : settings) unsetenv(k.c_str());
    // A server that blocks shows as a failed receive, not as a test that hangs.
    timeval tv{20, 0};
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (sock_ >= 0) close(sock_);
  }
  int sock() const { return sock_; }

  bool send(const void *p, size_t n) {
    return ::send(sock_, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  bool recv(void *p, size_t n) {
    return n == 0 || ::recv(sock_, p, n, MSG_WAITALL) == static_cast<ssize_t>(n);
  }
  bool send_text(const std::string &text) {
    const auto len = static_cast<int32_t>(text.size() + 1);
    return send(&len, 4) && send(text.c_str(), text.size() + 1);
  }

  // The handshake of a new connection; the server's status.
  int32_t handshake() {
    const unsigned char one = 1, zero = 0;
    int32_t port = 0, host_len = 0, status = -99;
    std::string user = " ";
    user[0] = static_cast<char>(' ' ^ ((2 + REMOTE_SCRAMBLE) & 0xff));
    if (!send(&one, 1) || !recv(&port, 4) || port != REMOTE_STAY_ON_SOCKET || !send(&zero, 1) ||
        !send_text(REMOTE_VERSION_TEXT) || !send_text(login_name()) || !send_text(user) ||
        !send_text("") || !recv(&host_len, 4) || host_len < 0 || host_len > 4096)
      return -99;
    std::vector<char> host(static_cast<size_t>(host_len));
    if (!recv(host.data(), host.size()) || !recv(&status, 4)) return -99;
    return status;
  }

  // A request header (and data); false when the server did not take it.
  bool request(int code, int fd, int64_t offset, int whence, int32_t nbytes, int32_t arg = 0,
               int32_t uid = 0, const void *data = nullptr, size_t n = 0) {
    remote_header h{code, fd, offset, whence, nbytes, arg, uid};
    return send(&h, sizeof h) && (n == 0 || send(data, n));
  }
  remote_reply reply() {
    remote_reply r{-99, -99};
    recv(&r, sizeof r);
    return r;
  }

  // The server's answer to an open of path: descriptor or -1, and the error.
  remote_reply open(const std::string &path, int wire_flags) {
    remote_open_record rec{};
    rec.flags = wire_flags;
    rec.mode = 0644;
    snprintf(rec.path, sizeof rec.path, "%s", path.c_str());
    snprintf(rec.modules, sizeof rec.modules, "ulvan");
    snprintf(rec.directory, sizeof rec.directory, "/");
    if (!request(20, 0, 0, 0, 0, 0, 0, &rec, sizeof rec)) return {-99, -99};
    return reply();
  }

  // A whole positioned read; the bytes, or "<error>" when the read failed.
  std::string read(int fd, int64_t offset, int32_t n) {
    if (!request(0, fd, offset, 0, n)) return "<error>";
    remote_reply r = reply();
    if (r.value < 0) return "<error>";
    std::string data(static_cast<size_t>(r.value), '\0');
    return recv(data.data(), data.size()) ? data : "<error>";
  }

 private:
  int sock_ = -1;
};

// The process at the other end of a loopback connection: the socket's inode from the
// kernel's table, then the process that holds it.
pid_t peer_pid(int sock) {
  sockaddr_in me{}, peer{};
  socklen_t ml = sizeof me, pl = sizeof peer;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&me), &ml) != 0 ||
      getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &pl) != 0)
    return -1;
  char local[32], remote[32];
  snprintf(local, sizeof local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  snprintf(remote, sizeof remote, "%08X:%04X", me.sin_addr.s_addr, ntohs(me.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  while (std::getline(table, line)) {
    char l[64], r[64], ino[32];
    if (sscanf(line.c_str(), " %*d: %63s %63s %*x %*s %*s %*s %*d %*d %31s", l, r, ino) == 3 &&
        strcmp(l, local) == 0 && strcmp(r, remote) == 0)
      inode = ino;
  }
  if (inode.empty()) return -1;
  const std::string want = "socket:[" + inode + "]";
  for (const auto &p : std::filesystem::directory_iterator("/proc")) {
    const std::string name = p.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator(p.path() / "fd", ec)) {
      std::error_code e2;
      if (std::filesystem::read_symlink(fd.path(), e2).string() == want) return std::stoi(name);
    }
  }
  return -1;
}

// A line of /proc/<pid>/status ("VmHWM", "State"), without its name.
std::string status_of(pid_t pid, const std::string &key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// Waits, at most a minute, for a process to end (a zombie counts as ended).
bool ends(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    const std::string state = status_of(pid, "State");
    if (state.empty() || state.find('Z') != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

constexpr int kReadOnly = 0, kReadWrite = REMOTE_O_RDWR, kWriteOnly = REMOTE_O_WRONLY;

struct Files {
  TempDir dir;
  std::string small = dir / "small", big = dir / "big";
  Files() {
    spit(small, "0123456789");
    spit(big, "");
    std::filesystem::resize_file(big, 64 << 20);  // sparse: no disk needed
  }
};

// A second, well-behaved client is served while the first misbehaves.
void expect_served(const Files &f) {
  Client good;
  ASSERT_EQ(good.handshake(), 0);
  const remote_reply o = good.open(f.small, kReadOnly);
  ASSERT_GE(o.value, 0);
  EXPECT_EQ(good.read(o.value, 2, 5), "23456");
}

// A program that closed its standard input and output (a daemon) still gets a working
// server: the launcher's server end then lands on descriptor 3 itself, where the server
// must find it after the exec.
TEST(RemoteServer, ALauncherCalledWithoutStandardInputAndOutputStillServes) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(0);
    close(1);
    Client c;
    _exit(c.sock() < 0 ? 2 : c.handshake() == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(RemoteServer, WaitingAsynchronousResultsAreBoundedAndRefusedBeyond) {
  Files f;
  Client c;
  ASSERT_EQ(c.handshake(), 0);
  const int small = c.open(f.small, kReadOnly).value, big = c.open(f.big, kReadOnly).value;
  ASSERT_GE(small, 0);
  ASSERT_GE(big, 0);
  // Requests beyond the number kept are refused; none kept is dropped for them.
  int accepted = 0, refused = 0;
  for (int uid = 1; uid <= 1100; ++uid) {
    ASSERT_TRUE(c.request(2, small, uid % 10, 0, 1, 0, uid));
    const remote_reply r = c.reply();
    if (r.value == 0) ++accepted;
    if (r.value == -1 && r.error == EAGAIN) ++refused;
  }
  EXPECT_EQ(accepted, 1024);
  EXPECT_EQ(refused, 76);
  ASSERT_TRUE(c.request(18, small, 0, 0, 0, 1, 1));
  remote_suspend_reply s{};
  ASSERT_TRUE(c.recv(&s, sizeof s));
  EXPECT_EQ(s.index, 0);  // the first request's result is still there
  ASSERT_EQ(s.result, 1);
  char byte = 0;
  ASSERT_TRUE(c.recv(&byte, 1));
  EXPECT_EQ(byte, '1');
  for (int uid = 2; uid <= 1024; ++uid) {  // the other kept ones, one suspend each
    ASSERT_TRUE(c.request(18, small, 0, 0, 0, 1, uid));
    ASSERT_TRUE(c.recv(&s, sizeof s) && s.index == 0 && s.result == 1 && c.recv(&byte, 1));
  }

  // Sixteen reads of 64 MiB: the data of one are kept, the others are refused, and the
  // server stays small; a well-behaved client is served meanwhile.
  const pid_t server = peer_pid(c.sock());
  ASSERT_GT(server, 0);
  accepted = refused = 0;
  for (int uid = 2000; uid < 2016; ++uid) {
    ASSERT_TRUE(c.request(2, big, 0, 0, 64 << 20, 0, uid));
    const remote_reply r = c.reply();
    if (r.value == 0) ++accepted;
    if (r.value == -1 && r.error == EAGAIN) ++refused;
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 15);
  // The thread sanitizer's shadow memory alone is several times the data the server touches.
  if (zeltk_test::kThreadSanitizer)
    std::printf("the server's peak size is not checked under the thread sanitizer\n");
  else
    EXPECT_LT(std::stol(status_of(server, "VmHWM")), 300L << 10) << "kB";
  expect_served(f);
  // Once its result is taken, the next request is accepted again.
  ASSERT_TRUE(c.request(18, big, 0, 0, 0, 1, 2000));
  ASSERT_TRUE(c.recv(&s, sizeof s));
  ASSERT_EQ(s.result, 64 << 20);
  std::vector<char> data(64 << 20);
  ASSERT_TRUE(c.recv(data.data(), data.size()));
  ASSERT_TRUE(c.request(2, big, 0, 0, 64 << 20, 0, 3000));
  EXPECT_EQ(c.reply().value, 0);
}

// A transfer of no bytes succeeds with 0, as the system's call does: as the first request of
// a connection (no transfer buffer made yet) and after a large transfer gave its buffer back.
TEST(RemoteServer, TransfersOfNoBytesSucceedWithOrWithoutATransferBuffer) {
  Files f;
  Client c;
  ASSERT_EQ(c.handshake(), 0);
  const int small = c.open(f.small, kReadWrite).value;
  ASSERT_GE(small, 0);
  const std::vector<char> large(8 << 20, 'x');  // beyond the buffer the server keeps
  for (const char *when : {"first", "after a large write"}) {
    SCOPED_TRACE(when);
    struct {
      int code, whence;
    } const cases[] = {{1, 0}, {1, -1}, {0, 0}, {0, -1}};  // write, read; positioned or not
    for (const auto &k : cases) {
      SCOPED_TRACE("code " + std::to_string(k.code) + " whence " + std::to_string(k.whence));
      ASSERT_TRUE(c.request(k.code, small, 3, k.whence, 0));
      const remote_reply r = c.reply();
      EXPECT_EQ(r.value, 0);
      EXPECT_EQ(r.error, 0);
    }
    // An asynchronous read of no bytes: accepted, and its result is 0.
    ASSERT_TRUE(c.request(2, small, 0, 0, 0, 0, 7));
    EXPECT_EQ(c.reply().value, 0);
    ASSERT_TRUE(c.request(18, small, 0, 0, 0, 1, 7));
    remote_suspend_reply s{};
    ASSERT_TRUE(c.recv(&s, sizeof s));
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.error, 0);
    // A write that makes the server take a buffer larger than it keeps.
    const int big = c.open(f.big, kWriteOnly).value;
    ASSERT_GE(big, 0);
    ASSERT_TRUE(c.request(1, big, 0, 0, static_cast<int32_t>(large.size()), 0, 0, large.data(),
                          large.size()));
    ASSERT_EQ(c.reply().value, static_cast<int32_t>(large.size()));
  }
  EXPECT_EQ(slurp(f.small), "0123456789");
}

TEST(RemoteServer, OpensOnlyRegularFilesAndDirectoriesAndNeverWaits) {
  Files f;
  const std::string fifo = f.dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int flags;
    bool opens;
  };
  const Case cases[] = {
      {f.small, kReadWrite, true}, {f.dir.path(), kReadOnly, true},
      {"/dev/null", kReadWrite, false}, {fifo, kReadWrite, false},
      {fifo, kWriteOnly, false},  // no reader: a blocking open would wait for one
      {fifo, kReadOnly, false},   // no writer: likewise
  };
  Client c;
  ASSERT_EQ(c.handshake(), 0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.path + " flags " + std::to_string(k.flags));
    const remote_reply r = c.open(k.path, k.flags);
    if (k.opens) {
      EXPECT_GE(r.value, 0);
    } else {
      EXPECT_EQ(r.value, -1);
      EXPECT_TRUE(r.error == EPERM || r.error == ENXIO) << r.error;
    }
  }
  // The connection goes on serving.
  const remote_reply o = c.open(f.small, kReadOnly);
  ASSERT_GE(o.value, 0);
  EXPECT_EQ(c.read(o.value, 0, 4), "0123");
  // The opened file is not left non-blocking when it was not asked to be.
  const pid_t server = peer_pid(c.sock());
  ASSERT_GT(server, 0);
  std::ifstream info("/proc/" + std::to_string(server) + "/fdinfo/" + std::to_string(o.value));
  std::string key, flags;
  while (info >> key >> flags && key != "flags:") {
  }
  EXPECT_EQ(std::stol(flags, nullptr, 8) & O_NONBLOCK, 0);
}

TEST(RemoteServer, AStalledClientIsDroppedWhileOthersAreServed) {
  Files f;
  // No bound between requests: only a stalled request or reply is dropped.
  const std::vector<std::pair<std::string, std::string>> settings = {{"VRELSERV_STALL", "1"},
                                                                    {"VRELSERV_IDLE", "0"}};
  for (const char *shape : {"reader", "writer"}) {
    SCOPED_TRACE(shape);
    Client c(settings);
    ASSERT_EQ(c.handshake(), 0);
    const int big = c.open(f.big, kReadWrite).value;
    ASSERT_GE(big, 0);
    const pid_t server = peer_pid(c.sock());
    ASSERT_GT(server, 0);
    if (strcmp(shape, "reader") == 0) {
      // Asks for 64 MiB and never reads them.
      ASSERT_TRUE(c.request(0, big, 0, 0, 64 << 20));
    } else {
      // Sends half a request header and nothing more.
      remote_header h{1, big, 0, 0, 100, 0, 0};
      ASSERT_TRUE(c.send(&h, sizeof h / 2));
    }
    expect_served(f);
    EXPECT_TRUE(ends(server));
  }
}

}  // namespace
