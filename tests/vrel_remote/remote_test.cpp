// The remote module through the I/O library against our server plug-in, started by our
// launcher over loopback: every request kind compared with the same calls on a local twin
// file, connection sharing, the handshake bytes, refusals, ports and descriptor numbers, and
// scripted servers that cut the connection mid-data, never answer, or answer more than they
// were asked.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/replay_seeds.h"
#include "../common/twin_calls.h"
#include "child.h"
#include "remote.h"
#include "vrel.h"
#include "vrel_runtime.h"

using namespace vrel_test;

namespace {

// Options for every remote stack of a test, applied to files named *.r.
Env remote_env(const std::string &options, Env more = {}) {
  Env env = {{"VREL_FILES", "*.r[remote" + options + "]"}};
  if (getuid() == 0) env.emplace_back("VRELSERV_ALLOW_ROOT", "1");
  for (auto &e : more) env.push_back(e);
  return env;
}

void expect_ok(const ChildResult &r) {
  EXPECT_TRUE(r.exited) << "signal " << r.status << "\n" << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Everything the library wrote to its statistics files in dir.
std::string stats_text(const std::string &dir) {
  std::string all;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("zeltk", 0) == 0) all += slurp(e.path().string());
  return all;
}

int live_connections() {
  int n = 0;
  for (remote_server *s = &_VREL_servers; s != nullptr; s = s->next)
    if (s->use_count > 0) ++n;
  return n;
}

// Seeded file calls on a remote file and a local twin: results, errno, data and the final
// bytes must agree.
int replay(unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  TwinCalls t(70000);
  t.vfd = VREL_open64("twin.r", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  t.pfd = open("twin.local", O_CREAT | O_RDWR | O_TRUNC, 0644);
  CHILD_CHECK(t.vfd >= 0 && t.pfd >= 0);
  std::vector<char> data(70000);
  for (auto &c : data) c = static_cast<char>(pick(0, 255));
  for (int step = 0; step < 150; ++step) {
    t.vr = t.pr = 0;
    t.ve = t.pe = 0;
    const int len = pick(0, 3) == 0 ? pick(0, 3) : pick(0, 66000);
    const off_t off = pick(0, 15) == 0 ? -pick(1, 100) : pick(0, 40000);
    const int op = pick(0, 7);
    switch (op) {
      case 0:
        t.write(data.data() + 7, len);
        break;
      case 1:
        CHILD_CHECK(t.read(len));
        break;
      case 2:
        if (off < 0) break;
        CHILD_CHECK(t.pread(len, off));
        break;
      case 3:
        if (off < 0) break;
        t.pwrite(data.data(), len, off);
        break;
      case 4: {
        const int whence = pick(0, 2);
        t.lseek(whence == 0 ? off : pick(-20000, 20000), whence);
        break;
      }
      case 5:
        t.ftruncate(off);
        break;
      case 6: {
        struct stat vs, ps;
        t.fstat(vs, ps);
        if (t.vr == 0) CHILD_CHECK(vs.st_size == ps.st_size && vs.st_mode == ps.st_mode);
        break;
      }
      default:
        t.fsync();
        break;
    }
    if (t.differ()) {
      printf("step %d op %d: remote %lld errno %d, local %lld errno %d\n", step, op, t.vr, t.ve,
             t.pr, t.pe);
      return 1;
    }
  }
  CHILD_CHECK(VREL_close(t.vfd) == 0);
  close(t.pfd);
  CHILD_CHECK(slurp("twin.r") == slurp("twin.local"));
  return 0;
}

TEST(RemoteModule, MatchesALocalTwinFileWithAndWithoutPackedSeeks) {
  for (const char *options : {"", "/nopkseek", "/nopkseek/sync", "/buffsize=65536/timeout=0"}) {
    TempDir dir;
    for (unsigned seed : zeltk_test::replay_seeds({1u, 2u}))
      expect_ok(run_child(dir.path(), remote_env(options), [seed] { return replay(seed); }));
    SCOPED_TRACE(options);
  }
}

TEST(RemoteModule, AppendWritesGoToTheEnd) {
  for (const char *options : {"", "/nopkseek"}) {
    TempDir dir;
    spit(dir / "log.r", "head;");
    expect_ok(run_child(dir.path(), remote_env(options), [] {
      int fd = VREL_open64("log.r", O_WRONLY | O_APPEND, 0, nullptr);
      CHILD_CHECK(fd >= 0);
      CHILD_CHECK(VREL_write(fd, "one;", 4) == 4);
      CHILD_CHECK(VREL_write(fd, "two;", 4) == 4);
      CHILD_CHECK(VREL_close(fd) == 0);
      return 0;
    }));
    EXPECT_EQ(slurp(dir / "log.r"), "head;one;two;") << options;
  }
}

TEST(RemoteModule, TransfersLargerThanTheServersPiece) {
  TempDir dir;
  expect_ok(run_child(dir.path(), remote_env(""), [] {
    const size_t n = (70u << 20) + 123;  // beyond the server's 64 MiB piece
    std::vector<char> out(n), in(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 13 + (i >> 20));
    int fd = VREL_open64("big.r", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(VREL_write(fd, out.data(), n) == static_cast<ssize_t>(n));
    // A read may come back short; the rest follows with the next read.
    size_t got = 0;
    CHILD_CHECK(VREL_lseek64(fd, 0, SEEK_SET) == 0);
    while (got < n) {
      ssize_t r = VREL_read(fd, in.data() + got, n - got);
      CHILD_CHECK(r > 0);
      got += static_cast<size_t>(r);
    }
    CHILD_CHECK(in == out);
    return VREL_close(fd);
  }));
  EXPECT_EQ(std::filesystem::file_size(dir / "big.r"), (70u << 20) + 123);
}

// Reads around the sizes where the server changes how it moves the data (its pipe of 1 MiB,
// its 64 MiB piece), at unaligned places and across the end of the file.
TEST(RemoteModule, ReadsOfEveryShapeArriveWhole) {
  TempDir dir;
  const size_t size = (5u << 20) + 333;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + (i >> 12));
  spit(dir / "shape.r", content);
  for (const char *options : {"", "/nopkseek"}) {
    SCOPED_TRACE(options);
    expect_ok(run_child(dir.path(), remote_env(options), [&content, size] {
      int fd = VREL_open64("shape.r", O_RDONLY, 0, nullptr);
      CHILD_CHECK(fd >= 0);
      const struct {
        size_t offset, count;
      } cases[] = {
          {0, 1 << 20},        {1, 1 << 20},           {4095, (1 << 20) + 4097},
          {12345, 3 << 20},    {size - 100, 1 << 20},  {size, 4096},
          {0, 5 << 20},        {7, 1},                 {size - (1 << 20) - 1, 1 << 20},
      };
      std::vector<char> buf(6 << 20);
      for (const auto &c : cases) {
        const size_t want = c.offset >= size ? 0 : std::min(c.count, size - c.offset);
        // Positioned, then through the file position.
        CHILD_CHECK(VREL_pread64(fd, buf.data(), static_cast<int>(c.count),
                                 static_cast<off_t>(c.offset)) == static_cast<int>(want));
        CHILD_CHECK(memcmp(buf.data(), content.data() + c.offset, want) == 0);
        CHILD_CHECK(VREL_lseek64(fd, static_cast<off_t>(c.offset), SEEK_SET) ==
                    static_cast<off_t>(c.offset));
        CHILD_CHECK(VREL_read(fd, buf.data(), c.count) == static_cast<ssize_t>(want));
        CHILD_CHECK(memcmp(buf.data(), content.data() + c.offset, want) == 0);
        CHILD_CHECK(VREL_lseek64(fd, 0, SEEK_CUR) == static_cast<off_t>(c.offset + want));
      }
      return VREL_close(fd);
    }));
  }
}

TEST(RemoteModule, ControlRequests) {
  TempDir dir;
  expect_ok(run_child(dir.path(), remote_env("/debug"), [] {
    int fd = VREL_open64("ctl.r", O_CREAT | O_RDWR, 0600, nullptr);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(VREL_fcntl(fd, VREL_FCNTL_DUMP_STATS, nullptr) == 0);
    CHILD_CHECK(VREL_fcntl(fd, F_GETFL, nullptr) == -1);  // never reaches the server
    CHILD_CHECK(VREL_fcntl(fd, VREL_FCNTL_GET_VFSTYPE, nullptr) != -1);
    char alt[VREL_NAME_MAX] = "junk";
    const int n = VREL_fcntl(fd, VREL_FCNTL_GET_ALT_NAME, alt);
    CHILD_CHECK(n == static_cast<int>(strlen(alt)) + 1);
    CHILD_CHECK(strstr(alt, ":") != nullptr && strstr(alt, "/ctl.r") != nullptr);
    int info[4] = {0, 0, 0, 0};
    CHILD_CHECK(VREL_ffinfo(fd, 0, info, sizeof info) == 0 && info[1] == 4096);
    CHILD_CHECK(VREL_flush(fd) == 0);
    struct stat st;
    CHILD_CHECK(VREL_fstat(fd, &st) == 0 && (st.st_mode & 0777) == 0600);
    CHILD_CHECK(st.st_uid == getuid());
    CHILD_CHECK(VREL_fcntl(fd, VREL_FCNTL_UNLINK, nullptr) == 0);
    CHILD_CHECK(access("ctl.r", F_OK) != 0);
    CHILD_CHECK(VREL_close(fd) == 0);
    // The server's refusal of an open comes back as the open's errno.
    errno = 0;
    CHILD_CHECK(VREL_open64("missing.r", O_RDONLY, 0, nullptr) == -1 && errno == ENOENT);
    return 0;
  }));
}

// Asynchronous reads and writes, suspend and list I/O, through the module's slots.
int async_and_lists() {
  int fd = VREL_open64("a.r", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  CHILD_CHECK(fd >= 0);
  VREL_info *top = _vrel_top(fd);
  CHILD_CHECK(top != nullptr && top->ep == &remote_ep);
  auto packet = [](VREL_packet &p, int code, void *buf, size_t n, off_t off) {
    VREL_packet_prepare(&p, code);
    p.acb->aio_buf = buf;
    p.acb->aio_nbytes = n;
    p.acb->aio_offset = off;
    p.aio_whence = 0;
  };
  char w1[] = "0123456789", r1[16] = "";
  VREL_packet aw, ar, sus;
  packet(aw, VREL_CODE_AWRITE, w1, 10, 0);
  CHILD_CHECK(top->ep->awrite(top, &aw) == 0);
  packet(ar, VREL_CODE_AREAD, r1, 16, 2);
  CHILD_CHECK(top->ep->aread(top, &ar) == 0);
  VREL_packet *both[] = {&ar, &aw};
  VREL_packet_prepare(&sus, VREL_CODE_SUSPEND);
  sus.cmd = 2;
  sus.list = both;
  CHILD_CHECK(top->ep->suspend(top, &sus) == 0);  // the read is named first
  CHILD_CHECK(ar.aio_return == 8 && memcmp(r1, "23456789", 8) == 0);
  VREL_packet_prepare(&sus, VREL_CODE_SUSPEND);
  sus.cmd = 2;
  sus.list = both;
  CHILD_CHECK(top->ep->suspend(top, &sus) == 1 && aw.aio_return == 10);
  VREL_packet_prepare(&sus, VREL_CODE_SUSPEND);
  sus.cmd = 1;
  sus.list = both;
  CHILD_CHECK(top->ep->suspend(top, &sus) == -1);  // nothing left to wait for

  char lw[] = "ABCDE", lr1[8] = "", lr2[8] = "";
  VREL_packet lwp, lrp1, lrp2, list;
  packet(lwp, VREL_CODE_WRITE, lw, 5, 20);
  packet(lrp1, VREL_CODE_READ, lr1, 4, 0);
  packet(lrp2, VREL_CODE_READ, lr2, 8, 21);
  VREL_packet *items[] = {&lwp, &lrp1, &lrp2};
  VREL_packet_prepare(&list, VREL_CODE_LISTIO);
  list.nent = 3;
  list.list = items;
  list.mode = 0;
  CHILD_CHECK(top->ep->listio(top, &list) == 0);
  CHILD_CHECK(lwp.aio_return == 5 && lrp1.aio_return == 4 && lrp2.aio_return == 4);
  CHILD_CHECK(memcmp(lr1, "0123", 4) == 0 && memcmp(lr2, "BCDE", 4) == 0);
  CHILD_CHECK(VREL_close(fd) == 0);
  return 0;
}

TEST(RemoteModule, AsynchronousAndListRequests) {
  for (const char *options : {"", "/gs"}) {
    TempDir dir;
    expect_ok(run_child(dir.path(), remote_env(options), async_and_lists));
    std::string content = slurp(dir / "a.r");
    EXPECT_EQ(content.substr(0, 10), "0123456789") << options;
    EXPECT_EQ(content.substr(20), "ABCDE") << options;
  }
}

// A page cache above the remote file: its page reads, demand loads and the pages it reads
// ahead (prereads) alike, reach the server as plain reads and bring the file's bytes, with the
// asynchronous socket and without.
TEST(RemoteModule, PagesOfACacheAboveIt) {
  for (const char *options : {"", "/sync"}) {
    SCOPED_TRACE(options);
    TempDir dir;
    std::string data(65536 + 100, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
    spit(dir / "paged.r", data);
    Env env = remote_env("");
    env[0].second = std::string("*.r[pf/cache_size=16k/page_size=4k|remote") + options + "]";
    expect_ok(run_child(dir.path(), env, [&data] {
      int fd = VREL_open64("paged.r", O_RDONLY, 0, nullptr);
      CHILD_CHECK(fd >= 0);
      std::string got(data.size(), '\0');
      for (size_t at = 0; at < got.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, got.size() - at);
        CHILD_CHECK(VREL_read(fd, got.data() + at, static_cast<int>(n)) == static_cast<int>(n));
      }
      CHILD_CHECK(got == data);
      return VREL_close(fd);
    }));
  }
}

TEST(RemoteModule, ConnectionsAreSharedUpToTheLimit) {
  TempDir dir;
  expect_ok(run_child(dir.path(), remote_env(""), [] {
    int a = VREL_open64("s1.r", O_CREAT | O_RDWR, 0644, nullptr);
    int b = VREL_open64("s2.r", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(a >= 0 && b >= 0 && live_connections() == 1);
    CHILD_CHECK(_VREL_servers.use_count == 2);
    CHILD_CHECK(VREL_write(a, "aa", 2) == 2 && VREL_write(b, "b", 1) == 1);
    CHILD_CHECK(VREL_close(a) == 0 && VREL_close(b) == 0 && live_connections() == 0);
    // The freed entry is used again.
    int c = VREL_open64("s3.r", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(c >= 0 && _VREL_servers.use_count == 1 && _VREL_servers.next == nullptr);
    CHILD_CHECK(VREL_close(c) == 0);
    return 0;
  }));
  expect_ok(run_child(dir.path(), remote_env("", {{"VREL_MAX_PARA", "2"}}), [] {
    int a = VREL_open64("s1.r", O_RDWR, 0, nullptr);
    int b = VREL_open64("s2.r", O_RDWR, 0, nullptr);
    CHILD_CHECK(live_connections() == 2);
    int c = VREL_open64("s3.r", O_RDWR, 0, nullptr);
    CHILD_CHECK(live_connections() == 2 && _VREL_servers.use_count == 2);
    char buf[4] = "";
    CHILD_CHECK(VREL_pread(c, buf, 4, 0) == 0 && VREL_pread(a, buf, 4, 0) == 2);
    CHILD_CHECK(memcmp(buf, "aa", 2) == 0);
    CHILD_CHECK(VREL_close(a) == 0 && VREL_close(b) == 0 && VREL_close(c) == 0);
    return 0;
  }));
  expect_ok(run_child(dir.path(), {{"VREL_FILES", "*.p[remote/private]*.r[remote]"},
                                   {"VRELSERV_ALLOW_ROOT", "1"}},
                      [] {
    int a = VREL_open64("s1.r", O_RDWR, 0, nullptr);
    int b = VREL_open64("x.p", O_CREAT | O_RDWR, 0644, nullptr);
    int c = VREL_open64("s2.r", O_RDWR, 0, nullptr);
    CHILD_CHECK(a >= 0 && b >= 0 && c >= 0 && live_connections() == 2);
    CHILD_CHECK(VREL_close(a) == 0 && VREL_close(b) == 0 && VREL_close(c) == 0);
    return 0;
  }));
}

// Threads released together on files that share one connection: every exchange keeps its
// reply; when the connection is cut under them, every thread's requests fail and none waits.
int threads_on_one_connection(bool cut) {
  constexpr int kThreads = 4, kRounds = 150;
  int fds[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    fds[t] = VREL_open64(("th" + std::to_string(t) + ".r").c_str(), O_CREAT | O_RDWR, 0644,
                         nullptr);
    CHILD_CHECK(fds[t] >= 0);
  }
  CHILD_CHECK(live_connections() == 1);
  std::barrier start(kThreads);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char> out(4096 + 97 * t), in(out.size());
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i + round * 31 + t);
        errno = 0;
        if (cut) {
          if (VREL_pread64(fds[t], in.data(), static_cast<int>(in.size()), 0) != -1 ||
              errno != EIO)
            ++wrong;
          continue;
        }
        const off_t at = round * 1000;
        if (VREL_pwrite64(fds[t], out.data(), static_cast<int>(out.size()), at) !=
                static_cast<int>(out.size()) ||
            VREL_pread64(fds[t], in.data(), static_cast<int>(in.size()), at) !=
                static_cast<int>(in.size()))
          ++failed;
        else if (in != out)
          ++wrong;
      }
    });
  }
  for (auto &th : threads) th.join();
  CHILD_CHECK(wrong == 0 && failed == 0);
  for (int fd : fds) VREL_close(fd);
  return 0;
}

TEST(RemoteModule, ThreadsShareAConnectionAndItsLoss) {
  TempDir dir;
  expect_ok(run_child(dir.path(), remote_env("/nopkseek"), [] {
    return threads_on_one_connection(false);
  }));
  TempDir cut;
  expect_ok(run_child(cut.path(),
                      {{"VREL_FILES", "*.r[remote/nopkseek]"},
                       {"TROSH_PLUGIN_DIR", FAKE_SERVER_DIR}, {"FAKE_MODE", "cut"},
                       {"VREL_REMOTE_TIMEOUT", "5"}},
                      [] { return threads_on_one_connection(true); }));
}

TEST(RemoteModule, ServerItemsAreTakenInTurnAndAFailedOneIsSkipped) {
  const std::string me = getusername();
  TempDir dir;
  // Private connections, so that every open starts a server of its own.
  auto r = run_child(
      dir.path(),
      remote_env("/private/server={localhost;" + me + "@127.0.0.1:7200;127.0.0.2}"), [] {
        for (const char *name : {"t1.r", "t2.r", "t3.r", "t4.r"}) {
          int fd = VREL_open64(name, O_CREAT | O_RDWR, 0644, nullptr);
          CHILD_CHECK(fd >= 0);
        }
        return 0;
      });
  expect_ok(r);
  // A port written in an item holds for that item; the next open starts from the option.
  const std::string hosts[] = {"@localhost:7130)", "@127.0.0.1:7200)", "@127.0.0.2:7130)",
                               "@localhost:7130)"};
  size_t at = 0;
  for (const std::string &h : hosts) {
    at = r.err.find("after  remote_ssh(", at);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.compare(r.err.find('@', at), h.size(), h), 0) << r.err.substr(at, 60);
    ++at;
  }
  // An item that cannot be started is skipped for the next one (192.0.2.1 is not this
  // machine: the launcher refuses it without sending anything).
  TempDir dir2;
  auto failover = run_child(dir2.path(), remote_env("/server={192.0.2.1;localhost}"), [] {
    int fd = VREL_open64("f.r", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    return VREL_close(fd);
  });
  expect_ok(failover);
  EXPECT_NE(failover.err.find("@192.0.2.1:7130)=-1"), std::string::npos) << failover.err;
  EXPECT_TRUE(std::filesystem::exists(dir2 / "f.r"));
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(RemoteModule, ServerMovesTheConnectionToANewPortAndNoSocketIsLeft) {
  TempDir dir;
  auto r = run_child(dir.path(), remote_env("", {{"VRELSERV_NEW_PORT", "1"}}), [] {
    VREL_close(VREL_open64("warm.dat", O_CREAT | O_RDWR, 0644, nullptr));  // the library's own
    const int before = open_descriptors();
    for (int round = 0; round < 2; ++round) {
      int fd = VREL_open64("m.r", O_CREAT | O_RDWR, 0644, nullptr);
      CHILD_CHECK(fd >= 0 && VREL_write(fd, "moved", 5) == 5);
      CHILD_CHECK(_VREL_servers.actual_port != _VREL_servers.port);
      CHILD_CHECK(VREL_close(fd) == 0);
    }
    // Neither the launcher's socket nor the moved one outlives the connection.
    CHILD_CHECK(open_descriptors() == before);
    return 0;
  });
  expect_ok(r);
  EXPECT_EQ(slurp(dir / "m.r"), "moved");
}

TEST(RemoteModule, PortsOutsideTheirRangeAreRefusedWithAMessage) {
  struct Case {
    std::string options;
    bool opens;  // through a later item
    const char *message;
  };
  const Case cases[] = {
      {"/server={localhost:70000;localhost}", true, "port 70000 for server localhost"},
      {"/server={localhost:0;localhost:7131}", true, "port 0 for server localhost"},
      {"/port=65536", false, "port 65536 for server"},
      {"/port=65500/pmod=100", false, "port 655"},  // spread beyond the last port
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    TempDir dir;
    auto r = run_child(dir.path(), remote_env(c.options), [&c] {
      int fd = VREL_open64("p.r", O_CREAT | O_RDWR, 0644, nullptr);
      CHILD_CHECK((fd >= 0) == c.opens);
      if (fd >= 0) VREL_close(fd);
      return 0;
    });
    expect_ok(r);
    const std::string report = stats_text(dir.path()) + r.err;
    EXPECT_NE(report.find(c.message), std::string::npos) << report;
    EXPECT_NE(report.find("is outside 1-65535"), std::string::npos) << report;
  }
}

TEST(RemoteModule, AConnectionOnDescriptorZeroIsUsedAndClosed) {
  TempDir dir;
  auto r = run_child(dir.path(), remote_env(""), [] {
    // The launcher below hands the connection back on descriptor 0, free once standard
    // input is closed.
    CHILD_CHECK(dlopen(FAKE_LAUNCHER, RTLD_NOW) != nullptr);
    VREL_close(VREL_open64("warm.dat", O_CREAT | O_RDWR, 0644, nullptr));  // the library's own
    close(0);
    int fd = VREL_open64("z.r", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0 && _VREL_servers.sock == 0);
    CHILD_CHECK(VREL_write(fd, "zero", 4) == 4);
    CHILD_CHECK(VREL_close(fd) == 0);
    CHILD_CHECK(fcntl(0, F_GETFD) == -1 && errno == EBADF);  // closed with the connection
    return 0;
  });
  expect_ok(r);
  EXPECT_EQ(slurp(dir / "z.r"), "zero");
}

TEST(RemoteModule, RequestNumbersKeepTheCounterBelowTheDescriptorBits) {
  TempDir dir;
  expect_ok(run_child(dir.path(), remote_env(""), [] {
    int fd = VREL_open64("u.r", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    VREL_info *top = _vrel_top(fd);
    const int server_fd = static_cast<remote_file *>(top->priv)->fd;
    char buf[4];
    VREL_packet p;
    _VREL_servers.counter = 0xfffffe;
    for (int expected : {0xffffff, 1, 2}) {
      VREL_packet_prepare(&p, VREL_CODE_READ);
      p.acb->aio_buf = buf;
      p.acb->aio_nbytes = sizeof buf;
      p.aio_whence = 0;
      CHILD_CHECK(top->ep->read(top, &p) == 0);
      CHILD_CHECK((p.uid & 0xffffff) == expected && (p.uid >> 24) == server_fd);
    }
    return VREL_close(fd);
  }));
}

TEST(RemoteModule, PortSpreadingByTheFileName) {
  TempDir dir;
  auto r = run_child(dir.path(), remote_env("/pmod=100"), [] {
    int fd = VREL_open64("/no/such/dir/b.r", O_RDONLY, 0, nullptr);
    return fd == -1 ? 0 : 1;
  });
  expect_ok(r);
  // '/' + 'b' + '.' + 'r' = 47 + 98 + 46 + 114 = 305; 305 mod 100 = 5
  EXPECT_NE(stats_text(dir.path()).find("remote_open : changing port from 7130 to 7135"),
            std::string::npos)
      << stats_text(dir.path());
}

TEST(RemoteModule, RefusedHandshakesFailTheOpen) {
  struct Case {
    Env env;
    const char *message;
  };
  const std::vector<Case> cases = {
      {remote_env("/user={nosuchuser}"), "access denied as the user of the user option"},
      {{{"VREL_FILES", "*.r[remote]"}, {"TROSH_PLUGIN_DIR", FAKE_SERVER_DIR},
        {"FAKE_STATUS", "-3"}},
       "client/server version mismatch"},
      {{{"VREL_FILES", "*.r[remote]"}, {"TROSH_PLUGIN_DIR", FAKE_SERVER_DIR},
        {"FAKE_STATUS", "-2"}},
       "vrelservd running as root"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    auto r = run_child(dir.path(), c.env, [] {
      int fd = VREL_open64("h.r", O_CREAT | O_RDWR, 0644, nullptr);
      CHILD_CHECK(fd == -1 && live_connections() == 0);
      return 0;
    });
    expect_ok(r);
    std::string text = stats_text(dir.path()) + r.err + r.out;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    // (The library's report repeats the user's own VREL_FILES text.)
    if (auto at = text.find("VREL_FILES"); at != std::string::npos)
      text.erase(at, text.find('\n', at) - at);
    // The user text only looks hidden on the wire: it is never printed.
    EXPECT_EQ(text.find("nosuchuser"), std::string::npos) << text;
  }
}

TEST(RemoteModule, NoServerToStartFailsWithConnectionRefused) {
  TempDir dir;
  TempDir empty;
  auto r = run_child(dir.path(), remote_env("", {{"TROSH_PLUGIN_DIR", empty.path()}}),
                     [] {
    vrel_extra ex{};
    ex.marker = VREL_EXTRA_MARKER;
    errno = 0;
    CHILD_CHECK(VREL_open64("n.r", O_CREAT | O_RDWR, 0644, &ex) == -1);
    CHILD_CHECK(errno == ECONNREFUSED && ex.error == ECONNREFUSED);
    return 0;
  });
  expect_ok(r);
  EXPECT_FALSE(std::filesystem::exists(dir / "n.r"));
}

TEST(RemoteModule, HandshakeBytes) {
  TempDir dir;
  const std::string record = dir / "handshake.bin";
  auto r = run_child(dir.path(),
                     {{"VREL_FILES", "*.r[remote/environment={A_VAR;B=2;;  C_UNSET}]"},
                      {"TROSH_PLUGIN_DIR", FAKE_SERVER_DIR}, {"FAKE_RECORD", record},
                      {"A_VAR", "x y"}},
                     [] {
    int fd = VREL_open64("h.r", O_RDONLY, 0, nullptr);
    CHILD_CHECK(fd >= 0);
    VREL_close(fd);
    return 0;
  });
  expect_ok(r);
  const std::string got = slurp(record);
  auto int_at = [&](size_t at) {
    int32_t v;
    memcpy(&v, got.data() + at, 4);
    return v;
  };
  ASSERT_GT(got.size(), 60u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(int_at(2), 51);
  EXPECT_EQ(got.substr(6, 51), std::string(REMOTE_VERSION_TEXT, 51));
  size_t at = 57;
  const int32_t login_len = int_at(at);
  at += 4 + static_cast<size_t>(login_len);
  // The default user text, one blank: length 2, one scrambled byte, an unscrambled NUL.
  ASSERT_EQ(int_at(at), 2);
  EXPECT_EQ(static_cast<unsigned char>(got[at + 4]), ' ' ^ ((2 + REMOTE_SCRAMBLE) & 0xff));
  EXPECT_EQ(got[at + 5], '\0');
  at += 6;
  EXPECT_EQ(int_at(at), 1);
  EXPECT_EQ(got[at + 4], '\0');
  at += 5;
  std::vector<std::string> items;
  remote_header h{};
  while (at + 32 <= got.size()) {
    memcpy(&h, got.data() + at, sizeof h);
    at += 32;
    if (h.code == VREL_CODE_OPEN) break;
    EXPECT_EQ(h.code, 23);
    EXPECT_EQ(h.arg, 1);
    items.emplace_back(got.data() + at, static_cast<size_t>(h.nbytes) - 1);
    at += static_cast<size_t>(h.nbytes);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"A_VAR=x y", "B=2", "C_UNSET"}));
  // The open request of a read-only file: wire flags 0, the name, the server's stack and the
  // client's working directory.
  ASSERT_EQ(h.code, VREL_CODE_OPEN);
  ASSERT_EQ(got.size() - at, sizeof(remote_open_record));
  remote_open_record rec;
  memcpy(&rec, got.data() + at, sizeof rec);
  EXPECT_EQ(rec.flags, 0);
  EXPECT_STREQ(rec.path, "h.r");
  EXPECT_STREQ(rec.modules, "ulvan");
  EXPECT_EQ(std::filesystem::canonical(rec.directory), std::filesystem::canonical(dir.path()));
}

TEST(RemoteModule, WireOpenFlags) {
  const struct {
    int local, wire;
  } cases[] = {
      {O_RDONLY, 0},
      {O_WRONLY | O_CREAT | O_TRUNC, 0x2 | 0x10 | 0x20},
      {O_RDWR | O_EXCL | O_NOCTTY, 0x4 | 0x40 | 0x80},
      {O_NONBLOCK, 0x8 | 0x200},  // the same bit as O_NDELAY
      {O_SYNC, 0x100},
      {O_DIRECT, 0x400},
      {O_APPEND | O_CLOEXEC, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(remote_wire_flags(c.local), c.wire) << c.local;
}

// Scripted servers that cut the connection or fall silent: the request fails (EIO for a cut,
// ETIMEDOUT for silence), every later request on the connection fails with EIO without
// waiting, and the library's report says the connection was lost.
struct CutCase {
  const char *mode, *options;
  int open_errno;  // 0: the open succeeds
  int first_errno;  // of the first request after the open
};

int cut_request(const CutCase &c) {
  errno = 0;
  int fd = VREL_open64("c.r", O_RDWR, 0, nullptr);
  if (c.open_errno != 0) {
    CHILD_CHECK(fd == -1 && errno == c.open_errno);
    return 0;
  }
  CHILD_CHECK(fd >= 0);
  std::vector<char> buf(1000, '\0');
  errno = 0;
  if (strstr(c.options, "async") != nullptr) {
    // The asynchronous read is accepted; its data come short with the suspend.
    VREL_info *top = _vrel_top(fd);
    VREL_packet ar, sus;
    VREL_packet_prepare(&ar, VREL_CODE_AREAD);
    ar.acb->aio_buf = buf.data();
    ar.acb->aio_nbytes = buf.size();
    ar.aio_whence = 0;
    CHILD_CHECK(top->ep->aread(top, &ar) == 0);
    VREL_packet *list[] = {&ar};
    VREL_packet_prepare(&sus, VREL_CODE_SUSPEND);
    sus.cmd = 1;
    sus.list = list;
    top->ep->suspend(top, &sus);
    CHILD_CHECK(ar.done == 1 && ar.aio_return == -1 && ar.aio_errno == c.first_errno);
  } else {
    CHILD_CHECK(VREL_read(fd, buf.data(), buf.size()) == -1 && errno == c.first_errno);
  }
  // Nothing more is asked of the connection: every request fails at once.
  errno = 0;
  CHILD_CHECK(VREL_write(fd, "x", 1) == -1 && errno == EIO);
  struct stat st;
  errno = 0;
  CHILD_CHECK(VREL_fstat(fd, &st) == -1 && errno == EIO);
  errno = 0;
  CHILD_CHECK(VREL_pread64(fd, buf.data(), 10, 0) == -1 && errno == EIO);
  errno = 0;
  CHILD_CHECK(VREL_close(fd) == -1 && errno == EIO);
  CHILD_CHECK(live_connections() == 0);
  return 0;
}

TEST(RemoteModule, ACutOrSilentConnectionFailsEveryRequestFromThenOn) {
  const CutCase cases[] = {
      {"cut", "/nopkseek", 0, EIO},        // a read's data stop half way
      {"cut", "", 0, EIO},                 // the same with packed seeks
      {"cut", "/async", 0, EIO},           // a suspended read's data stop half way
      {"close", "/nopkseek", 0, EIO},      // the connection ends after the open
      {"close", "", EIO, 0},               // ... before the open's status request
      {"silent", "/nopkseek", 0, ETIMEDOUT},  // no answer to a read
      {"mute", "", ETIMEDOUT, 0},          // no answer to the handshake
  };
  for (const CutCase &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + c.options);
    TempDir dir;
    auto r = run_child(dir.path(),
                       {{"VREL_FILES", std::string("*.r[remote") + c.options + "]"},
                        {"TROSH_PLUGIN_DIR", FAKE_SERVER_DIR}, {"FAKE_MODE", c.mode},
                        {"VREL_REMOTE_TIMEOUT", "1"}},
                       [&c] { return cut_request(c); });
    expect_ok(r);  // and no broken-pipe signal ended the program
    const std::string report = stats_text(dir.path()) + r.err;
    if (c.open_errno == 0 || strcmp(c.mode, "close") == 0) {
      EXPECT_NE(report.find("lost"), std::string::npos) << report;
    }
  }
}

TEST(RemoteModule, ReadAnswerLongerThanAskedIsRefusedAndTheStreamStaysInStep) {
  TempDir dir;
  auto r = run_child(dir.path(),
                     {{"VREL_FILES", "*.r[remote/nopkseek]"}, {"TROSH_PLUGIN_DIR", FAKE_SERVER_DIR},
                      {"FAKE_MODE", "bigread"}},
                     [] {
    int fd = VREL_open64("b.r", O_RDWR, 0, nullptr);
    CHILD_CHECK(fd >= 0);
    char buf[32];
    memset(buf, 0, sizeof buf);
    errno = 0;
    CHILD_CHECK(VREL_read(fd, buf, 10) == -1 && errno == EPROTO);
    CHILD_CHECK(buf[10] == 0);  // nothing beyond the asked count was written
    CHILD_CHECK(VREL_write(fd, "ok", 2) == 0);  // the fake's plain answer, read in step
    struct stat st;
    CHILD_CHECK(VREL_fstat(fd, &st) == 0);
    VREL_close(fd);
    return 0;
  });
  expect_ok(r);
}

TEST(RemoteServer, ServedRootKeepsPathsInside) {
  TempDir dir;
  TempDir root;
  spit(root / "inside.txt", "in");
  spit(dir / "outside.txt", "secret");
  auto r = run_child(dir.path(), remote_env("/chdir={/}", {{"VRELSERV_ROOT", root.path()}}),
                     [] {
    int fd = VREL_open64("inside.txt.r", O_RDONLY, 0, nullptr);
    CHILD_CHECK(fd == -1);
    vrel_extra ex{};
    ex.marker = VREL_EXTRA_MARKER;
    ex.modules = const_cast<char *>("remote/chdir={/}/name={inside.txt}");
    ex.flags = VREL_EXTRA_IGNORE_FILES;
    fd = VREL_open64("any", O_RDONLY, 0, &ex);
    CHILD_CHECK(fd >= 0);
    char buf[8] = "";
    CHILD_CHECK(VREL_read(fd, buf, sizeof buf) == 2 && memcmp(buf, "in", 2) == 0);
    VREL_close(fd);
    // Climbing out of the root, or naming the client's own directory, finds nothing.
    const std::string cwd = std::filesystem::current_path().string();
    for (std::string escape : {"../.." + cwd + "/outside.txt", cwd + "/outside.txt"}) {
      std::string modules = "remote/name={" + escape + "}";
      ex.modules = modules.data();
      CHILD_CHECK(VREL_open64("any", O_RDONLY, 0, &ex) == -1);
    }
    return 0;
  });
  expect_ok(r);
}

}  // namespace
