// The library's entry points on the real kernel: descriptors the library did not open, the
// DISABLE keyword, removal at close (also after chdir), removal and status by name, name
// bounds, the single expansion of a name, errors of the open, and the close's lock.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <atomic>
#include <regex>
#include <thread>
#include <vector>
#include <string>

#include "child.h"
#include "vrel_runtime.h"

using namespace vrel_test;

namespace {

const Env kProbe = {{"VREL_USER_MODULES", std::string(VREL_IO_PROBE) + ":probe_table"}};

Env with(Env env, const Env &more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

int count_fds() {
  int n = 0;
  for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A counter of the probe module, once the library has loaded it.
void *probe_symbol(const char *name) {
  void *handle = dlopen(VREL_IO_PROBE, RTLD_NOW | RTLD_NOLOAD);
  return handle != nullptr ? dlsym(handle, name) : nullptr;
}

void expect_ok(const ChildResult &r) { EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err; }

}  // namespace

TEST(VrelIoEntryPoints, UnopenedDescriptorsFallThroughWithError10003) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {}, [] {
    int p[2];
    CHILD_CHECK(pipe(p) == 0);
    CHILD_CHECK(VREL_write(p[1], "abc", 3) == 3 && VREL_error == VREL_ERR_UNOPENED_FD);
    VREL_error = 0;
    char b[4] = {0};
    CHILD_CHECK(VREL_read(p[0], b, 3) == 3 && VREL_error == VREL_ERR_UNOPENED_FD);
    CHILD_CHECK(std::string(b) == "abc");
    errno = 0;
    CHILD_CHECK(VREL_lseek64(p[0], 0, SEEK_SET) == -1 && errno == ESPIPE);
    // Calls with no real counterpart fail with EBADF.
    CHILD_CHECK(VREL_ffinfo(p[0], 0, b, 4) == -1 && errno == EBADF);
    CHILD_CHECK(VREL_flush(p[0]) == -1 && errno == EBADF);
    CHILD_CHECK(VREL_close(p[0]) == 0 && VREL_close(p[1]) == 0);
    CHILD_CHECK(VREL_close(p[0]) == -1 && errno == EBADF);
    return 0;
  }));
}

TEST(VrelIoEntryPoints, DisableOpensWithoutStacks) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {{"VREL_DEBUG", "DISABLE"}}, [] {
    int fd = VREL_open64("d.dat", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0 && _vrel_registered(fd) == nullptr);
    VREL_error = 0;
    CHILD_CHECK(VREL_write(fd, "xy", 2) == 2 && VREL_error == VREL_ERR_UNOPENED_FD);
    CHILD_CHECK(VREL_unlink("d.dat") == 0 && access("d.dat", F_OK) != 0);
    return 0;
  }));
}

// Remove at close, by the vrel option or by the fcntl mark: the file that was opened goes,
// also when the working directory changed meanwhile; another file of that name stays.
TEST(VrelIoEntryPoints, RemoveAtCloseRemovesTheOpenedFileAfterChdir) {
  TempDir dir;
  std::filesystem::create_directory(dir / "elsewhere");
  expect_ok(run_child(dir.path(), {{"VREL_FILES", "*.tmp[vrel/unlink|ulvan]"}}, [] {
    int a = VREL_open64("a.tmp", O_CREAT | O_RDWR, 0644, nullptr);
    int b = VREL_open64("b.dat", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(a >= 0 && b >= 0);
    CHILD_CHECK(VREL_fcntl(b, VREL_FCNTL_MARK_AS_UNLINK, nullptr) == 0);
    CHILD_CHECK(chdir("elsewhere") == 0);
    spit("a.tmp", "keep");
    spit("b.dat", "keep");
    CHILD_CHECK(VREL_close(a) == 0 && VREL_close(b) == 0);
    CHILD_CHECK(access("../a.tmp", F_OK) != 0 && access("../b.dat", F_OK) != 0);
    CHILD_CHECK(slurp("a.tmp") == "keep" && slurp("b.dat") == "keep");
    return 0;
  }));
}

TEST(VrelIoEntryPoints, UnlinkAndStatByName) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  spit(dir / "f.dat", "12345");
  ASSERT_EQ(chmod((dir / "f.dat").c_str(), 0), 0);
  expect_ok(run_child(dir.path(), {}, [] {
    struct stat mine{}, real{};
    // A FIFO does not block, an unreadable file still gives its status.
    CHILD_CHECK(VREL_stat("fifo", &mine) == 0 && S_ISFIFO(mine.st_mode));
    CHILD_CHECK(VREL_stat("f.dat", &mine) == 0 && stat("f.dat", &real) == 0);
    CHILD_CHECK(mine.st_size == 5 && mine.st_ino == real.st_ino && mine.st_mode == real.st_mode);
    struct stat64 m64{};
    CHILD_CHECK(VREL_stat64("f.dat", &m64) == 0 && m64.st_size == 5);
    errno = 0;
    CHILD_CHECK(VREL_stat("missing", &mine) == -1 && errno == ENOENT);
    // A directory cannot be opened read-write: not removed.
    CHILD_CHECK(VREL_unlink("sub") == -1 && errno == EISDIR && access("sub", F_OK) == 0);
    CHILD_CHECK(VREL_unlink("missing") == -1 && errno == ENOENT);
    CHILD_CHECK(VREL_unlink("f.dat") == 0 && access("f.dat", F_OK) != 0);
    return 0;
  }));
}

TEST(VrelIoEntryPoints, NamesAreExpandedOnceAndNeverCut) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {{"OUTER", "p%{INNER}"}, {"INNER", "q"}}, [] {
    spit("p%{INNER}", "literal");
    spit("pq", "other");
    CHILD_CHECK(VREL_unlink("%{OUTER}") == 0);
    CHILD_CHECK(access("p%{INNER}", F_OK) != 0 && access("pq", F_OK) == 0);
    struct stat st{};
    spit("p%{INNER}", "literal");
    CHILD_CHECK(VREL_stat("%{OUTER}", &st) == 0 && st.st_size == 7);

    // A name longer than the library's buffer: refused, and no file of a cut name appears.
    std::string longname(VREL_NAME_MAX + 10, 'n');
    errno = 0;
    CHILD_CHECK(VREL_open64(longname.c_str(), O_CREAT | O_RDWR, 0644, nullptr) == -1);
    CHILD_CHECK(errno == ENAMETOOLONG);
    CHILD_CHECK(VREL_unlink(longname.c_str()) == -1 && errno == ENAMETOOLONG);
    CHILD_CHECK(VREL_stat(longname.c_str(), &st) == -1 && errno == ENAMETOOLONG);
    // Expansion that grows past the buffer is refused the same way.
    setenv("HUGE", std::string(VREL_NAME_MAX, 'h').c_str(), 1);
    CHILD_CHECK(VREL_open64("x%{HUGE}", O_CREAT | O_RDWR, 0644, nullptr) == -1);
    CHILD_CHECK(errno == ENAMETOOLONG);
    int entries = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(".")) ++entries;
    CHILD_CHECK(entries == 5);  // p%{INNER}, pq, the statistics file, two capture files
    return 0;
  }));
}

TEST(VrelIoEntryPoints, OpenFailuresSetErrno) {
  TempDir dir;
  expect_ok(run_child(dir.path(), with(kProbe, {{"VREL_FILES", "*.bad[probe/badfd]"}}), [] {
    errno = 0;
    CHILD_CHECK(VREL_open64("missing/x", O_RDWR, 0, nullptr) == -1 && errno == ENOENT);
    vrel_extra ex{};
    ex.marker = VREL_EXTRA_MARKER;
    ex.modules = const_cast<char *>("nosuchmodule");
    errno = 0;
    CHILD_CHECK(VREL_open64("x.dat", O_CREAT | O_RDWR, 0644, &ex) == -1 && errno == EINVAL);
    // A stack that hands out no descriptor is closed again, leaking nothing.
    VREL_close(VREL_open64("warm.dat", O_CREAT | O_RDWR, 0644, nullptr));
    int before = count_fds();
    auto *closes = static_cast<int *>(probe_symbol("probe_closes"));
    CHILD_CHECK(closes != nullptr);
    errno = 0;
    CHILD_CHECK(VREL_open64("y.bad", O_CREAT | O_RDWR, 0644, nullptr) == -1 && errno == EBADF);
    CHILD_CHECK(*closes == 1 && count_fds() == before);
    return 0;
  }));
}

// Failed reads and writes, on the short way and (DEBUG) the whole way, over ulvan alone and
// through a module that clears errno on the way back: errno is the failure's, which the
// packet's aio_errno carries up.
TEST(VrelIoEntryPoints, FailedTransfersLeaveTheFailuresErrno) {
  for (const char *debug : {"", "DEBUG"}) {
    TempDir dir;
    Env env = with(kProbe, {{"VREL_FILES", "*.p[probe/clobber]"}, {"VREL_DEBUG", debug}});
    ChildResult r = run_child(dir.path(), env, [] {
      char buf[16] = {};
      for (const char *name : {"u.dat", "c.p"}) {
        const int wo = VREL_open64(name, O_CREAT | O_WRONLY, 0644, nullptr);
        const int ro = VREL_open64(name, O_RDONLY, 0, nullptr);
        CHILD_CHECK(wo >= 0 && ro >= 0);
        const std::function<long()> calls[] = {
            [&] { return VREL_read(wo, buf, 16); },
            [&] { return VREL_pread(wo, buf, 16, 0); },
            [&] { return VREL_pread64(wo, buf, 16, 4); },
            [&] { return VREL_write(ro, buf, 16); },
            [&] { return VREL_pwrite(ro, buf, 16, 0); },
            [&] { return VREL_pwrite64(ro, buf, 16, 4); },
        };
        for (const auto &call : calls) {
          errno = 0;
          const long result = call();
          if (result != -1 || errno != EBADF) {
            printf("%s: %ld errno %d\n", name, result, errno);
            return 1;
          }
        }
        VREL_close(wo);
        VREL_close(ro);
      }
      return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << "VREL_DEBUG=" << debug << "\n" << r.out << r.err;
  }
}

// A descriptor beyond the file table: the stack is closed, 10002 and EMFILE.
TEST(VrelIoEntryPoints, DescriptorBeyondTheTableIsRefused) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {}, [] {
    struct rlimit lim{8192, 8192};
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);  // table: 2 x 2048 entries
    VREL_close(VREL_open64("warm.dat", O_CREAT | O_RDWR, 0644, nullptr));
    CHILD_CHECK(VREL_max_fd == 4096);
    int null = open("/dev/null", O_RDONLY);
    for (int fd = 0; fd < 4096; ++fd)
      if (fcntl(fd, F_GETFD) == -1) dup2(null, fd);
    int before = count_fds();
    errno = 0;
    CHILD_CHECK(VREL_open64("big.dat", O_CREAT | O_RDWR, 0644, nullptr) == -1);
    CHILD_CHECK(errno == EMFILE && VREL_error == VREL_ERR_MAX_FILES && count_fds() == before);
    return 0;
  }));
}

// The close releases the top record's lock only after taking it, also without global
// locking: the probe module's error-checking lock counts every release it did not hold.
TEST(VrelIoEntryPoints, CloseReleasesOnlyATakenLock) {
  for (bool global : {true, false}) {
    TempDir dir;
    Env env = with(kProbe, {{"VREL_FILES", "*[probe/lock]"}});
    if (!global) env.push_back({"VREL_NO_GLOBAL_LOCK", "1"});
    expect_ok(run_child(dir.path(), env, [] {
      int fd = VREL_open64("l.dat", O_CREAT | O_RDWR, 0644, nullptr);
      CHILD_CHECK(fd >= 0 && _vrel_registered(fd)->lock != nullptr);
      CHILD_CHECK(VREL_write(fd, "ab", 2) == 2);
      CHILD_CHECK(VREL_close(fd) == 0);
      auto *errors = static_cast<int *>(probe_symbol("probe_unlock_errors"));
      CHILD_CHECK(errors != nullptr && *errors == 0);
      return 0;
    }));
  }
}

TEST(VrelIoEntryPoints, DebugLinesAndVersionWarnings) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), {{"VREL_DEBUG", "DEBUG UNLINK"}}, [] {
    int fd = VREL_open64("t.dat", O_CREAT | O_RDWR, 0644, nullptr);
    VREL_write(fd, "abc", 3);
    VREL_lseek64(fd, 0, SEEK_END);
    struct stat st;
    VREL_xstat(3, "t.dat", &st);
    VREL_xstat(3, "t.dat", &st);
    VREL_fxstat(1, fd, &st);
    VREL_close(fd);
    return 0;
  });
  expect_ok(r);
  EXPECT_EQ(r.err, "7316-864 VREL_xstat : possible problem due to version mismatch in "
                   "VREL_xstat: ver=3 _STAT_VER=1\n");
  std::string stats = slurp(dir / "zeltk.vrel.txt");
  for (const char *line :
       {"VREL_open64(\"t.dat\",0x42,0644)\nVREL_open64(\"t.dat\",0x42,0644)=4\n",
        "VREL_write(4,,3)\nVREL_write(4,,3)=3\n", "VREL_lseek64(4,0,2)\nVREL_lseek64(4,0,2)=3\n",
        "VREL_xstat : potential trouble : ver=3 _STAT_VER=1\nVREL_stat(\"t.dat\",)\n",
        "VREL_close(4)\nVREL_close(4)=0\n"})
    EXPECT_NE(stats.find(line), std::string::npos) << line << "\n---\n" << stats;
  EXPECT_EQ(stats.find("potential trouble"), stats.rfind("potential trouble"));
}

// Lock lines of the global lock (open, close) and of the file's lock (every call on a file
// whose top module has a lock), and the time line before module debug lines.
TEST(VrelIoEntryPoints, LockAndTimeLines) {
  TempDir dir;
  Env env = with(kProbe, {{"VREL_FILES", "*.l[probe/lock]*[ulvan/debug]"},
                          {"VREL_DEBUG", "GLOBAL_LOCK FD_LOCK TIMESTAMP"}});
  ChildResult r = run_child(dir.path(), env, [] {
    int fd = VREL_open64("f.l", O_CREAT | O_RDWR, 0644, nullptr);
    VREL_write(fd, "x", 1);
    VREL_close(fd);
    VREL_close(VREL_open64("g.dat", O_CREAT | O_RDWR, 0644, nullptr));
    return 0;
  });
  expect_ok(r);
  std::string s = slurp(dir / "zeltk.vrel.txt");
  s = std::regex_replace(s, std::regex("(0x)+[0-9a-f]+"), "<p>");
  s = std::regex_replace(s, std::regex("\n *-?[0-9]+ "), "\n<tid> ");
  for (const char *want : {
           "<tid> before Global LOCK(<p>)   open64\n<tid> after  Global LOCK(<p>)   open64\n",
           "<tid> before Global UNLOCK(<p>) open64\n<tid> after  Global UNLOCK(<p>) open64\n",
           "<tid> before FD_LOCK : write(4) lock=<p>\n<tid> after  FD_LOCK : write(4) "
           "0=pthread_mutex_lock()\n<tid> before FD_UNLOCK : lock=<p>\n<tid> after  FD_UNLOCK\n",
           "<tid> before Global LOCK(<p>)   close\n",
       })
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n---\n" << s;
  EXPECT_TRUE(std::regex_search(
      s, std::regex("\n[0-2][0-9]:[0-5][0-9]:[0-5][0-9] [0-9]+\\.[0-9]{3}\nulvan debug : 4=open64")))
      << s;
}

// Threads whose first calls race: the start-up runs once and the others wait for it; opens
// and closes then serialise on the global lock while the transfers run side by side.
TEST(VrelIoEntryPoints, ConcurrentFirstOpensFromThreads) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {}, [] {
    constexpr int kThreads = 8, kRounds = 50;
    std::atomic<int> go{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &go, &failures] {
        while (go.load() == 0) {
        }
        const std::string name = "t" + std::to_string(t) + ".dat";
        const std::string text(100 + t, static_cast<char>('a' + t));
        for (int r = 0; r < kRounds; ++r) {
          int fd = VREL_open64(name.c_str(), O_CREAT | O_RDWR | O_APPEND, 0644, nullptr);
          if (fd < 0 || _vrel_top(fd) == nullptr ||
              VREL_write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
              VREL_close(fd) != 0)
            ++failures;
        }
      });
    }
    go = 1;
    for (auto &th : threads) th.join();
    CHILD_CHECK(failures == 0 && _VREL_initialized == 1);
    for (int t = 0; t < kThreads; ++t)
      CHILD_CHECK(slurp("t" + std::to_string(t) + ".dat") ==
                  std::string(static_cast<size_t>((100 + t) * kRounds), static_cast<char>('a' + t)));
    return 0;
  }));
}

// First calls of every kind race the start-up: opens, removals and status calls by name
// start the library while other threads' calls on descriptors it did not open fall through,
// with debug lines on, so that those calls look at the debug keywords, the statistics stream
// and the file table while the start-up sets them up. Every call gives the plain result, and
// every call after the start-up has its debug lines.
TEST(VrelIoEntryPoints, FirstCallsOfEveryKindRaceTheStartUp) {
  TempDir dir;
  spit(dir / "s.dat", "12345");
  expect_ok(run_child(dir.path(), {{"VREL_DEBUG", "DEBUG"}}, [] {
    constexpr int kThreads = 8, kRounds = 20;
    std::atomic<int> go{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &go, &failures] {
        const std::string name = "o" + std::to_string(t) + ".dat";
        int p[2];
        if (pipe(p) != 0) ++failures;
        while (go.load() == 0) {
        }
        for (int r = 0; r < kRounds; ++r) {
          bool ok = true;
          switch (t % 4) {
            case 0: {
              int fd = VREL_open64(name.c_str(), O_CREAT | O_RDWR | O_APPEND, 0644, nullptr);
              ok = fd >= 0 && VREL_write(fd, "ab", 2) == 2 && VREL_close(fd) == 0;
              break;
            }
            case 1: {
              struct stat st;
              struct stat64 st64;
              ok = VREL_stat("s.dat", &st) == 0 && st.st_size == 5 &&
                   VREL_stat64("s.dat", &st64) == 0 && st64.st_size == 5;
              break;
            }
            case 2: {
              int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
              ok = fd >= 0 && close(fd) == 0 && VREL_unlink(name.c_str()) == 0 &&
                   access(name.c_str(), F_OK) != 0;
              break;
            }
            default: {
              // Descriptors the library did not open. The pipe closed here is made without
              // the C library, as the library's own closes bypass it: a race detector that
              // watches descriptors then sees neither.
              char c = 0;
              struct stat st;
              int q[2];
              errno = 0;
              ok = VREL_write(p[1], "x", 1) == 1 && VREL_read(p[0], &c, 1) == 1 && c == 'x' &&
                   VREL_fstat(p[0], &st) == 0 && S_ISFIFO(st.st_mode) &&
                   VREL_lseek64(p[0], 0, SEEK_SET) == -1 && errno == ESPIPE &&
                   VREL_pwrite64(p[1], "y", 1, 0) == -1 && VREL_fsync(p[1]) == -1 &&
                   VREL_fcntl(p[0], F_GETFD, nullptr) >= 0 && syscall(SYS_pipe2, q, 0) == 0 &&
                   VREL_close(q[0]) == 0 && VREL_close(q[1]) == 0;
              break;
            }
          }
          if (!ok) ++failures;
        }
        close(p[0]);
        close(p[1]);
      });
    }
    go = 1;
    for (auto &th : threads) th.join();
    CHILD_CHECK(failures == 0 && _VREL_initialized == 1);
    std::string written;
    for (int r = 0; r < kRounds; ++r) written += "ab";
    for (int t = 0; t < kThreads; t += 4) CHILD_CHECK(slurp("o" + std::to_string(t) + ".dat") == written);
    // Opens and closes come after the start-up: each has its call and result lines.
    const std::string stats = slurp("zeltk.vrel.txt");
    auto count = [&stats](const std::string &what) {
      size_t n = 0;
      for (size_t at = stats.find(what); at != std::string::npos; at = stats.find(what, at + 1))
        ++n;
      return n;
    };
    CHILD_CHECK(count("VREL_open64(\"o0.dat\",") == 2 * kRounds);
    CHILD_CHECK(count("VREL_stat(\"s.dat\",)\n") == kRounds * 2);
    return 0;
  }));
}

// As a user who may not read the file, its status still comes back as stat gives it.
TEST(VrelIoEntryPoints, StatOfAnUnreadableFileAsAnotherUser) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  spit(dir / "secret", "1234567");
  ASSERT_EQ(chmod((dir / "secret").c_str(), 0), 0);
  ChildResult r = run_child(dir.path(), {}, [] {
    if (getuid() == 0 && setuid(65534) != 0) return 2;
    CHILD_CHECK(open("secret", O_RDONLY) == -1 && errno == EACCES);
    struct stat mine{}, real{};
    CHILD_CHECK(stat("secret", &real) == 0);
    CHILD_CHECK(VREL_stat("secret", &mine) == 0);
    CHILD_CHECK(mine.st_size == 7 && mine.st_ino == real.st_ino);
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}
