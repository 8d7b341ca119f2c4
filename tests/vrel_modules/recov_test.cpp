// The retry module recov over a module that makes transfers fail and refuses opens: re-issues,
// the user commands run between them (with the values they paste quoted for the shell), the
// position after a repaired transfer, and positioned calls, which it serves like the others.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/replay_seeds.h"
#include "child.h"
#include "twin_replay.h"
#include "vrel.h"

using namespace vrel_test;

namespace {

// A file name that runs commands when it reaches a shell unquoted.
const std::string kName = "we'ird name;touch canary;$(touch canary2).dat";

// Appends each argument on a line of its own, then a separator line.
const char kLogScript[] =
    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> cmd.log\necho --- >> cmd.log\n";

Env env_for(const std::string &list) {
  return {{"VREL_USER_MODULES", std::string(VREL_FAULT_MODULE) + ":fault_table"},
          {"VREL_FILES", "*.dat[" + list + "]"}};
}

void prepare(const TempDir &dir) {
  spit(dir / "log.sh", kLogScript);
  chmod((dir / "log.sh").c_str(), 0755);
}

int counter(const char *name) {
  void *lib = dlopen(VREL_FAULT_MODULE, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return -1;
  auto *c = static_cast<std::atomic<int> *>(dlsym(lib, name));
  return c != nullptr ? c->load() : -1;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char &c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// The lines of one command of cmd.log.
std::string command_lines(const std::string &name, int err, int tries) {
  return "file=" + name + "\nerrno=" + std::to_string(err) + "\ntry=" + std::to_string(tries) +
         "\n---\n";
}

void expect_no_canary(const TempDir &dir) {
  EXPECT_FALSE(std::filesystem::exists(dir / "canary"));
  EXPECT_FALSE(std::filesystem::exists(dir / "canary2"));
}

}  // namespace

// A write (or read) of 1000 bytes that the module below cuts short, then a 100-byte transfer
// at the current position: what recov returns, how often the transfer reached the module
// below, which commands ran, and where the next transfer landed.
TEST(VrelModulesRecov, ShortTransfersAreRetriedAsConfigured) {
  struct Case {
    const char *recov;
    const char *fault;
    bool read;
    int ret;
    int calls;
    int commands;  // commands run (all with try=1..n in turn)
    int err;
  };
  const Case cases[] = {
      // fullwrite (default), retry 1: two re-issues with the command between, then the first
      // short result.
      {"recov/retry=1", "fault/wshort=3", false, 500, 3, 1, EIO},
      {"recov/retry=1", "fault/wshort=1", false, 1000, 2, 0, EIO},
      {"recov/retry=2", "fault/wshort=2", false, 1000, 3, 1, EIO},
      // retry 0: one re-issue and no command.
      {"recov/retry=0", "fault/wshort=3", false, 500, 2, 0, EIO},
      // partialwrite: only ENOSPC is retried.
      {"recov/partialwrite/retry=1", "fault/wshort=1", false, 500, 1, 0, EIO},
      {"recov/partialwrite/retry=1", "fault/wshort=1/err=28", false, 1000, 2, 0, ENOSPC},
      // Reads: only ENOSPC is retried.
      {"recov/retry=1", "fault/rshort=1", true, 500, 1, 0, EIO},
      {"recov/retry=1", "fault/rshort=1/err=28", true, 1000, 2, 0, ENOSPC},
  };
  const std::string data = pattern(1000, 1), tail = pattern(100, 2), file = pattern(2000, 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.recov) + " " + c.fault);
    TempDir dir;
    prepare(dir);
    if (c.read) spit(dir / kName, file);
    const std::string list =
        std::string(c.recov) + "/command={./log.sh}|" + c.fault + "|ulvan";
    ChildResult r = run_child(dir.path(), env_for(list), [&] {
      int fd = VREL_open64(kName.c_str(), O_CREAT | O_RDWR, 0644, nullptr);
      if (fd < 0) return 2;
      std::string buf(1000, '\0');
      int ret = c.read ? static_cast<int>(VREL_read(fd, buf.data(), 1000))
                       : static_cast<int>(VREL_write(fd, data.data(), 1000));
      const int calls = counter(c.read ? "fault_reads" : "fault_writes");
      std::string next(100, '\0');
      if (c.read) {
        if (VREL_read(fd, next.data(), 100) != 100) return 3;
        spit("next", next);
      } else if (VREL_write(fd, tail.data(), 100) != 100) {
        return 3;
      }
      VREL_close(fd);
      printf("ret=%d calls=%d\n", ret, calls);
      return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.status << r.out << r.err;
    EXPECT_EQ(r.out, "ret=" + std::to_string(c.ret) + " calls=" + std::to_string(c.calls) + "\n");
    std::string expected_log;
    for (int i = 1; i <= c.commands; ++i) expected_log += command_lines(kName, c.err, i);
    EXPECT_EQ(slurp(dir / "cmd.log"), expected_log);
    if (c.read)
      EXPECT_EQ(slurp(dir / "next"), file.substr(c.ret, 100));
    else
      EXPECT_EQ(slurp(dir / kName), data.substr(0, c.ret) + tail);
    expect_no_canary(dir);
    const std::string stats = slurp(dir / "zeltk.vrel.txt");
    EXPECT_EQ(stats.find(" recov : command=./log.sh file='we'\\''ird name;touch canary;"
                         "$(touch canary2).dat' errno=") != std::string::npos,
              c.commands > 0)
        << stats;
  }
}

// Refused opens: the open command runs before every further attempt, numbered from 0, with
// the stack below as one word; the last refusal fails the open.
TEST(VrelModulesRecov, RefusedOpensRunTheOpenCommand) {
  struct Case {
    int refuse, retry;
    bool opens;
    int commands;
  };
  const Case cases[] = {{2, 1, false, 1}, {1, 1, true, 1}, {3, 2, false, 2}, {1, 0, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "refuse=" << c.refuse << " retry=" << c.retry);
    TempDir dir;
    prepare(dir);
    const std::string list = "recov/retry=" + std::to_string(c.retry) +
                             "/open_command={./log.sh}|fault/refuse=" +
                             std::to_string(c.refuse) + "|ulvan";
    ChildResult r = run_child(dir.path(), env_for(list), [&] {
      errno = 0;
      int fd = VREL_open64(kName.c_str(), O_CREAT | O_RDWR, 0644, nullptr);
      printf("fd=%s errno=%d\n", fd >= 0 ? "ok" : "-1", fd >= 0 ? 0 : errno);
      if (fd >= 0) VREL_close(fd);
      return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.opens ? "fd=ok errno=0\n" : "fd=-1 errno=" + std::to_string(ECONNREFUSED) + "\n");
    const std::string log = slurp(dir / "cmd.log");
    std::string expected;
    size_t at = 0;
    for (int i = 0; i < c.commands; ++i) {
      const std::string head = "file=" + kName + "\nerrno=" + std::to_string(ECONNREFUSED) +
                               "\ntry=" + std::to_string(i) + "\nmodules=   fault/";
      ASSERT_EQ(log.compare(at, head.size(), head), 0) << log;
      size_t end = log.find("\n---\n", at);
      ASSERT_NE(end, std::string::npos);
      const std::string modules = log.substr(at, end - at);
      EXPECT_NE(modules.find("refuse=" + std::to_string(c.refuse)), std::string::npos);
      EXPECT_NE(modules.find(" | "), std::string::npos) << modules;
      EXPECT_NE(modules.find("ulvan"), std::string::npos);
      at = end + 5;
    }
    EXPECT_EQ(at, log.size()) << log;
    expect_no_canary(dir);
  }
}

// fstat, flush and truncation pass through; positioned calls are served as POSIX has them
// (the position stays), and a positioned write cut short is issued again like any other.
TEST(VrelModulesRecov, StatusFlushAndPositionedCallsPassThrough) {
  TempDir dir;
  prepare(dir);
  spit(dir / "f.dat", std::string(1234, 'x'));
  ChildResult r = run_child(dir.path(), env_for("recov/command={./log.sh}|fault/wshort=1|ulvan"), [] {
    int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
    struct stat st {};
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(VREL_fstat(fd, &st) == 0 && st.st_size == 1234);
    CHILD_CHECK(VREL_flush(fd) == 0);
    CHILD_CHECK(VREL_pwrite(fd, "abc", 3, 100) == 3);
    CHILD_CHECK(counter("fault_writes") == 2);
    char buf[4] = "";
    CHILD_CHECK(VREL_pread(fd, buf, 3, 100) == 3 && memcmp(buf, "abc", 3) == 0);
    CHILD_CHECK(VREL_pwrite64(fd, "end", 3, 1234) == 3);
    CHILD_CHECK(VREL_lseek(fd, 0, SEEK_CUR) == 0);
    CHILD_CHECK(VREL_write(fd, "Z", 1) == 1);
    CHILD_CHECK(VREL_lseek(fd, 0, SEEK_END) == 1237);
    spit("before", slurp("f.dat"));
    CHILD_CHECK(VREL_ftruncate(fd, 10) == 0);
    CHILD_CHECK(VREL_lseek(fd, 0, SEEK_END) == 10);
    return VREL_close(fd) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.status << r.out << r.err;
  EXPECT_EQ(slurp(dir / "before"), "Z" + std::string(99, 'x') + "abc" + std::string(1131, 'x') + "end");
  EXPECT_EQ(slurp(dir / "f.dat"), "Z" + std::string(9, 'x'));
  EXPECT_EQ(slurp(dir / "cmd.log"), "");  // the re-issue succeeded: no command ran
}

// Random sequences through recov (positioned calls among them) over a module that cuts
// every third write short with ENOSPC, beside the plain calls on a twin file: results and
// final bytes agree.
TEST(VrelModulesRecov, RepairedWritesKeepTheFileAsPlainCallsWould) {
  for (unsigned seed : zeltk_test::replay_seeds({11u, 12u, 13u})) {
    TempDir dir;
    prepare(dir);
    const Env env = env_for("recov/partialwrite/nostats|fault/every=3/err=28|ulvan");
    ChildResult r = run_child(dir.path(), env, [seed] {
      ReplayCounts counts;
      if (twin_replay(seed, 300, true, &counts) != 0) return 1;
      CHILD_CHECK(counter("fault_writes") > counts.writes);  // some writes were repaired
      return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_EQ(slurp(dir / "v.dat"), slurp(dir / "twin"));
  }
}
