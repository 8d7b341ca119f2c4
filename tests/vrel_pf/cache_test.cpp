// The cache of pf through the I/O library: the default geometry and the report of one file,
// sharing of one file's record by device and inode, named and private caches, prefetching,
// page events down the stack, and several threads on one shared cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pf_test_util.h"
#include "vrel.h"
#include "pf.h"

using namespace vrel_test;
using namespace pf_test;

namespace {

void expect_ok(const ChildResult &r) {
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err.substr(0, 4000);
}

// A file of n pages of 4096 bytes, byte i holding i % 251.
void make_file(const char *name, int pages) {
  std::string text(static_cast<size_t>(pages) * 4096, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251);
  spit(name, text);
}

}  // namespace

// Reading an 8-page file page by page with the defaults: one page is always read ahead,
// the page past the end is a page never written (zeros without I/O), and the report of the
// close has the exact lines of the cache's geometry, counts and flow.
TEST(VrelPfCache, SequentialReadReportWithTheDefaults) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.dat[pf/stats=pfrep]"), [&] {
    make_file("v.dat", 8);
    int fd = VREL_open64("v.dat", O_RDONLY, 0, nullptr);
    CHILD_CHECK(fd >= 0);
    char buf[4096];
    for (int p = 0; p < 8; ++p) {
      CHILD_CHECK(VREL_read(fd, buf, sizeof buf) == 4096);
      CHILD_CHECK(buf[17] == static_cast<char>((p * 4096 + 17) % 251));
    }
    CHILD_CHECK(VREL_read(fd, buf, sizeof buf) == 0);
    CHILD_CHECK(VREL_close(fd) == 0);
    return 0;
  }));
  const std::string text = report(dir.path(), "pfrep");
  const std::regex expected(
      "\npf close for file v\\.dat \n"
      "   global cache 0: \\(1,1\\)   16 pages of 4096 bytes   4096 bytes per sector "
      "max_pages_used=9\n"
      "   shared lock rtc [0-9.]+  page lock rtc=[0-9.]+\n"
      "   0/0 pages not preread for write\n"
      "   1 unused prefetches out of 8 : prefetch=1\n"
      "            1 Uninitialized pages not read\n"
      "   bytes transferred / Number of requests\n"
      "   program -->        0/0      --> pf -->      0/0      --> ulvan  \n"
      "   program <--    32768/9      <-- pf <--  32768/8      <-- ulvan  \n$");
  EXPECT_TRUE(std::regex_search(text, expected)) << text;
}

// The same file opened twice shares one record: the second open sees the first one's
// unwritten bytes, hands out the first free slot above the real descriptors, and only the
// last close closes the file below.
TEST(VrelPfCache, TwoOpensOfOneFileShareItsPages) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.dat[pf]"), [&] {
    int a = VREL_open64("v.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    int b = VREL_open64("v.dat", O_RDWR, 0, nullptr);
    CHILD_CHECK(a >= 0 && b >= 0 && a != b);
    CHILD_CHECK(b >= VREL_max_real_fd);
    CHILD_CHECK(VREL_write(a, "shared bytes", 12) == 12);
    struct stat st{};
    CHILD_CHECK(stat("v.dat", &st) == 0 && st.st_size == 0);  // still only in the cache
    char buf[16] = {};
    CHILD_CHECK(VREL_read(b, buf, sizeof buf) == 12 && memcmp(buf, "shared bytes", 12) == 0);
    CHILD_CHECK(VREL_close(a) == 0);
    CHILD_CHECK(stat("v.dat", &st) == 0 && st.st_size == 12);  // written at the first close
    CHILD_CHECK(VREL_pwrite64(b, "S", 1, 0) == 1);
    CHILD_CHECK(VREL_close(b) == 0);
    CHILD_CHECK(slurp("v.dat") == "Shared bytes");
    return 0;
  }));
}

// A second open with O_TRUNC of a file that is open cuts what the first open had cached.
TEST(VrelPfCache, SecondOpenWithTruncationDropsTheCachedBytes) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.dat[pf]"), [&] {
    spit("v.dat", std::string(9000, 'o'));
    int a = VREL_open64("v.dat", O_RDWR, 0, nullptr);
    char buf[16];
    CHILD_CHECK(a >= 0 && VREL_read(a, buf, 16) == 16 && VREL_pwrite64(a, "new", 3, 100) == 3);
    int b = VREL_open64("v.dat", O_RDWR | O_TRUNC, 0, nullptr);
    CHILD_CHECK(b >= 0 && VREL_pread64(a, buf, 16, 0) == 0);
    struct stat st{};
    CHILD_CHECK(VREL_fstat(a, &st) == 0 && st.st_size == 0);
    CHILD_CHECK(VREL_write(b, "b", 1) == 1);
    CHILD_CHECK(VREL_close(a) == 0 && VREL_close(b) == 0);
    CHILD_CHECK(slurp("v.dat") == "b");
    return 0;
  }));
}

// Named caches: a file already cached in "a" and asked for in "b" stays in "a" with a
// warning; a private cache is named after the device and inode numbers and a second open
// finds it without a warning.
TEST(VrelPfCache, NamedAndPrivateCaches) {
  TempDir dir;
  ChildResult r = run_child(
      dir.path(), env_with("*.a[pf/global=a/stats=ra]*.b[pf/global=b/stats=rb]*.p[pf/private]"),
      [&] {
        int a = VREL_open64("x.a", O_CREAT | O_RDWR, 0644, nullptr);
        CHILD_CHECK(a >= 0);
        CHILD_CHECK(link("x.a", "x.b") == 0);
        int b = VREL_open64("x.b", O_RDWR, 0, nullptr);
        CHILD_CHECK(b >= 0 && VREL_write(b, "12345", 5) == 5);
        CHILD_CHECK(VREL_close(b) == 0);
        CHILD_CHECK(VREL_close(a) == 0);
        int p = VREL_open64("y.p", O_CREAT | O_RDWR, 0644, nullptr);
        int q = VREL_open64("y.p", O_RDWR, 0, nullptr);
        CHILD_CHECK(p >= 0 && q >= 0);
        struct stat st{};
        CHILD_CHECK(stat("y.p", &st) == 0);
        char want[80];
        snprintf(want, sizeof want, "private_inode.%d.%d", static_cast<int>(st.st_dev),
                 static_cast<int>(st.st_ino));
        CHILD_CHECK(GBL_gpf != nullptr && strcmp(GBL_gpf->name, want) == 0);
        CHILD_CHECK(VREL_close(q) == 0 && VREL_close(p) == 0);
        return 0;
      });
  expect_ok(r);
  const std::string log = r.err + all_text(dir.path());
  EXPECT_TRUE(contains(log, "VREL : pf : Warning : x.b requested global cache b but inode is "
                              "already in global cache a\n"))
      << log;
  // The warning is given once, whatever else the log holds (paths may have any letters).
  size_t warnings = 0;
  for (size_t at = log.find("pf : Warning"); at != std::string::npos; at = log.find("pf : Warning", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
  // The open of x.b reported into its own stream, and its counters went to cache "a".
  EXPECT_TRUE(contains(report(dir.path(), "rb"), "global cache a: (2,2)"))
      << report(dir.path(), "rb");
}

// Page events: a module below that answers 1 gets one event per page let go; ulvan does not
// understand them, and the open stops sending them without any effect on the data.
TEST(VrelPfCache, PageEventsReachTheModuleBelow) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.e[pf/persistent=0:4k:4k|pgev]*.u[pf]"), [&] {
    std::vector<char> data(5 * 4096, 'e');
    int fd = VREL_open64("v.e", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_write(fd, data.data(), data.size()) == 5 * 4096);
    CHILD_CHECK(VREL_close(fd) == 0);
    // Five pages written and the one read ahead past them.
    CHILD_CHECK(pgev("pgev_events") == 6);
    CHILD_CHECK(pgev("pgev_persistent") == 1);  // page 0
    int u = VREL_open64("v.u", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(u >= 0 && VREL_write(u, data.data(), data.size()) == 5 * 4096);
    CHILD_CHECK(VREL_close(u) == 0);
    CHILD_CHECK(slurp("v.u") == std::string(data.begin(), data.end()));
    CHILD_CHECK(pgev("pgev_events") == 6);
    return 0;
  }));
}

// Prefetch and write-behind with four application threads writing and reading back their
// own files through one shared cache far smaller than the data (pages are taken from each
// other's files): with page locking over a module below that completes transfers on its
// own thread, with page locking over ulvan, and with one lock for the whole cache.
TEST(VrelPfCache, ThreadsOnOneSharedCache) {
  for (const char *modules : {"pf/cache_size=32k/prefetch=2|pgev/async",
                              "pf/cache_size=16k/rewb/rtsl", "pf/cache_size=32k/singlelock"}) {
    TempDir dir;
    const bool threaded_below = strstr(modules, "async") != nullptr;
    ChildResult r = run_child(dir.path(), env_with(std::string("*.t[") + modules + "]"), [&] {
      constexpr int kThreads = 4, kSize = 200000;
      std::vector<int> failures(kThreads, 0);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
          const std::string name = "f" + std::to_string(t) + ".t";
          std::vector<char> data(kSize), back(kSize);
          for (int i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 7 + t * 13) % 256);
          int fd = VREL_open64(name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
          if (fd < 0) {
            ++failures[t];
            return;
          }
          for (int at = 0; at < kSize; at += 3000)
            if (VREL_write(fd, data.data() + at, std::min(3000, kSize - at)) < 0) ++failures[t];
          if (VREL_lseek64(fd, 0, SEEK_SET) != 0) ++failures[t];
          for (int at = 0; at < kSize; at += 5000)
            if (VREL_read(fd, back.data() + at, std::min(5000, kSize - at)) < 0) ++failures[t];
          if (back != data) ++failures[t];
          if (VREL_close(fd) != 0) ++failures[t];
          if (slurp(name) != std::string(data.begin(), data.end())) ++failures[t];
        });
      }
      for (auto &th : threads) th.join();
      for (int t = 0; t < kThreads; ++t) CHILD_CHECK(failures[t] == 0);
      if (threaded_below) CHILD_CHECK(pgev("pgev_async_done") > 0);
      return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << modules << "\n" << r.out << r.err.substr(0, 3000);
  }
}

// The report's options: the tag (expanded with the file's variables) ends the flow lines,
// the unit divides the byte counts, and copyrate adds the copy-rate lines.
TEST(VrelPfCache, ReportTagUnitsAndCopyRate) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.dat[pf/stats=tagged/tag={run %{FN}}/kbytes/copyrate]"), [&] {
    std::vector<char> data(20480, 'k');
    int fd = VREL_open64("t.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_write(fd, data.data(), data.size()) == 20480);
    CHILD_CHECK(VREL_close(fd) == 0);
    return 0;
  }));
  const std::string text = report(dir.path(), "tagged");
  EXPECT_TRUE(contains(text, "pf close for file t.dat run t.dat\n")) << text;
  EXPECT_TRUE(contains(text, " write_memcpy_rate =(20/")) << text;
  EXPECT_TRUE(contains(text, "   kbytes transferred / Number of requests\n")) << text;
  EXPECT_TRUE(contains(text, "   program -->       20/1      --> pf -->     20/5      --> ulvan  run t.dat\n"))
      << text;
}

// Every call into the module below is made under the child's lock, with the debug line of
// that keyword before it.
TEST(VrelPfCache, ChildLockDebugLines) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_with("*.dat[pf]", {{"VREL_DEBUG", "CHILD_LOCK"}}), [&] {
    int fd = VREL_open64("c.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_write(fd, "x", 1) == 1 && VREL_close(fd) == 0);
    return 0;
  });
  expect_ok(r);
  const std::string log = r.err + all_text(dir.path());
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n *-?[0-9]+ pf\.[0-9]+ CHILD_LOCK\(0x[0-9a-f]+\)\n)")))
      << log.substr(0, 3000);
}

// A file whose write-backs fail (the file-size limit) holds every page of the cache: reads
// of another file of the cache are served around those pages, and the failing file keeps
// its data until the file below takes it.
TEST(VrelPfCache, StuckPagesOfOneFileDoNotFailAnother) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.dat[pf/cache_size=16k]"), [&] {
    make_file("good.dat", 4);
    FileSizeLimit limit(5000);
    CHILD_CHECK(limit.ok());
    const std::string data(4 * 4096, 's');
    int bad = VREL_open64("bad.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(bad >= 0 && VREL_pwrite64(bad, data.data(), data.size(), 8192) == 4 * 4096);
    int good = VREL_open64("good.dat", O_RDONLY, 0, nullptr);
    CHILD_CHECK(good >= 0);
    std::string back(4096, '\0');
    for (int round = 0; round < 3; ++round) {
      for (int p = 0; p < 4; ++p) {
        errno = 0;
        CHILD_CHECK(VREL_pread64(good, back.data(), 4096, p * 4096) == 4096);
        CHILD_CHECK(back[9] == static_cast<char>((p * 4096 + 9) % 251));
      }
    }
    CHILD_CHECK(VREL_close(good) == 0);
    CHILD_CHECK(limit.lift());
    CHILD_CHECK(VREL_close(bad) == 0);
    CHILD_CHECK(slurp("bad.dat") == std::string(8192, '\0') + data);
    return 0;
  }));
}

// A hole inside the file's size (bytes written far beyond what the file below holds) reads
// as zeros also when no page can be had for it: here every page of the cache is persistent.
TEST(VrelPfCache, HoleReadsAsZerosWithoutAFreePage) {
  TempDir dir;
  expect_ok(run_child(dir.path(),
                      env_with("*.dat[pf/cache_size=8k/maxpersistent=100/persistent=0:100k:8k]"),
                      [&] {
    int fd = VREL_open64("h.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_pwrite64(fd, "head", 4, 0) == 4);
    CHILD_CHECK(VREL_pwrite64(fd, "tail", 4, 24 * 4096) == 4);
    const pf_file *f = static_cast<pf_file *>(_vrel_top(fd)->priv);
    CHILD_CHECK(f->cache->persistent_pages == 2);
    std::string back(100, 'x');
    CHILD_CHECK(VREL_pread64(fd, back.data(), 100, 50000) == 100);
    CHILD_CHECK(back == std::string(100, '\0'));
    CHILD_CHECK(VREL_close(fd) == 0);
    const std::string text = slurp("h.dat");
    CHILD_CHECK(text.size() == 24 * 4096 + 4 && text.substr(24 * 4096) == "tail");
    return 0;
  }));
}

// One thread writes and reads back a file while another opens it again and again, read-only
// and read-write, and closes it: the opens change the file's record under its lock, and no
// byte of the first thread is lost.
TEST(VrelPfCache, OpensOfAFileWhileAnotherThreadUsesIt) {
  for (const char *modules : {"pf/cache_size=16k", "pf/cache_size=16k/singlelock"}) {
    TempDir dir;
    ChildResult r = run_child(dir.path(), env_with(std::string("*.t[") + modules + "]"), [&] {
      make_file("f.t", 16);
      std::string want = slurp("f.t");
      int fd = VREL_open64("f.t", O_RDWR, 0, nullptr);
      CHILD_CHECK(fd >= 0);
      int failures = 0;
      std::latch start(2);
      std::thread user([&] {
        start.arrive_and_wait();
        char piece[100], back[100];
        for (int i = 0; i < 2000; ++i) {
          const off_t at = (i * 997) % 60000;
          memset(piece, 'a' + i % 26, sizeof piece);
          if (VREL_pwrite64(fd, piece, sizeof piece, at) != 100) ++failures;
          want.replace(static_cast<size_t>(at), sizeof piece, piece, sizeof piece);
          if (VREL_pread64(fd, back, sizeof back, at) != 100 || memcmp(back, piece, 100) != 0)
            ++failures;
        }
      });
      std::thread opener([&] {
        start.arrive_and_wait();
        char head[16];
        for (int i = 0; i < 200; ++i) {
          int again = VREL_open64("f.t", i % 2 ? O_RDONLY : O_RDWR, 0, nullptr);
          if (again < 0 || VREL_pread64(again, head, sizeof head, 0) != 16 ||
              VREL_close(again) != 0)
            ++failures;
        }
      });
      user.join();
      opener.join();
      CHILD_CHECK(failures == 0 && VREL_close(fd) == 0);
      CHILD_CHECK(slurp("f.t") == want);
      return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << modules << "\n" << r.out << r.err.substr(0, 3000);
  }
}
