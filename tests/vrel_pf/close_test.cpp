// Close, flush, truncation and exit of pf through the I/O library: the true size of a file
// written in whole sectors, scratch and removed files, truncation inside a cached page and
// beyond the end, retained pages, files that sync only at exit, files still open at exit,
// cache summaries, and a page read that comes back short.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "pf_test_util.h"
#include "vrel.h"

using namespace vrel_test;
using namespace pf_test;

namespace {

void expect_ok(const ChildResult &r) {
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err.substr(0, 4000);
}

long long size_of(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

// 5000 bytes go down as two whole 4096-byte sectors; the close cuts the file back to its
// true size, unless the well-formed size is asked for. The same holds at exit for a file
// still open, and for a file that syncs only at exit (whose close writes nothing).
TEST(VrelPfClose, TrueSizeAtCloseAndAtExit) {
  TempDir dir;
  const std::string data(5000, 'z');
  expect_ok(run_child(dir.path(), env_with("*.t[pf]*.w[pf/wfsize]*.o[pf]*.s[pf/synconexit]"), [&] {
    for (const char *name : {"a.t", "a.w", "a.o", "a.s"}) {
      int fd = VREL_open64(name, O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
      CHILD_CHECK(fd >= 0 && VREL_write(fd, data.data(), 5000) == 5000);
      if (strcmp(name, "a.o") != 0) CHILD_CHECK(VREL_close(fd) == 0);
    }
    CHILD_CHECK(size_of("a.t") == 5000 && size_of("a.w") == 8192);
    // Only what was written behind the application is below before the exit.
    CHILD_CHECK(size_of("a.s") == 4096);
    return 0;
  }));
  EXPECT_EQ(slurp(dir / "a.t"), data);
  EXPECT_EQ(size_of(dir / "a.w"), 8192);
  EXPECT_EQ(slurp(dir / "a.o"), data);
  EXPECT_EQ(slurp(dir / "a.s"), data);
}

// A scratch file is cut to length 0 at its last close and nothing is written back. A file
// removed while open is not written back either, unless another name is left for it.
TEST(VrelPfClose, ScratchAndRemovedFiles) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.x[pf/scratch]*.r[pf]"), [&] {
    spit("old.x", std::string(3000, 'o'));
    int fd = VREL_open64("old.x", O_RDWR, 0, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_write(fd, "new", 3) == 3);
    CHILD_CHECK(VREL_close(fd) == 0);
    CHILD_CHECK(size_of("old.x") == 0);
    // The last name goes: the unwritten bytes are dropped and the file cut to 0.
    int r = VREL_open64("gone.r", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(r >= 0 && VREL_write(r, "unwritten", 9) == 9);
    CHILD_CHECK(VREL_unlink("gone.r") == 0 && size_of("gone.r") == -1);
    struct stat st{};
    CHILD_CHECK(VREL_fstat(r, &st) == 0 && st.st_nlink == 0);
    CHILD_CHECK(VREL_close(r) == 0);
    // A second name keeps the data, and a file removed without being open loses nothing
    // behind its other name either.
    int k = VREL_open64("linked.r", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(k >= 0 && link("linked.r", "keep") == 0);
    CHILD_CHECK(VREL_write(k, "written", 7) == 7);
    CHILD_CHECK(VREL_unlink("linked.r") == 0 && VREL_close(k) == 0);
    CHILD_CHECK(slurp("keep") == "written");
    spit("other.r", "still here");
    CHILD_CHECK(link("other.r", "other2") == 0 && VREL_unlink("other.r") == 0);
    CHILD_CHECK(slurp("other2") == "still here");
    return 0;
  }));
}

// Truncation: the cached bytes beyond a new end inside a page read as zeros when the file
// grows again, and a truncation beyond the end makes the file that long below pf.
TEST(VrelPfClose, TruncationInsideAPageAndBeyondTheEnd) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.d[pf]"), [&] {
    int fd = VREL_open64("t.d", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    std::vector<char> full(4096, 'x');
    CHILD_CHECK(fd >= 0 && VREL_write(fd, full.data(), 4096) == 4096);
    CHILD_CHECK(VREL_fsync(fd) == 0);
    CHILD_CHECK(VREL_ftruncate64(fd, 100) == 0);
    CHILD_CHECK(VREL_pwrite64(fd, "y", 1, 200) == 1);
    char back[201];
    CHILD_CHECK(VREL_pread64(fd, back, 201, 0) == 201);
    CHILD_CHECK(back[99] == 'x' && back[100] == 0 && back[199] == 0 && back[200] == 'y');
    CHILD_CHECK(VREL_ftruncate64(fd, 20000) == 0 && size_of("t.d") == 20000);
    struct stat st{};
    CHILD_CHECK(VREL_fstat(fd, &st) == 0 && st.st_size == 20000);
    CHILD_CHECK(VREL_close(fd) == 0);
    const std::string text = slurp("t.d");
    CHILD_CHECK(text.size() == 20000 && text[150] == 0 && text[200] == 'y' && text[19999] == 0);
    return 0;
  }));
}

// A retained file keeps its pages over close for a reopen of the unchanged file, reported
// as retained; after the file changed below pf the pages are let go and its new size used.
TEST(VrelPfClose, RetainedPagesOverClose) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.k[pf/retain/stats=keep]"), [&] {
    spit("r.k", std::string(8192, 'r'));
    int fd = VREL_open64("r.k", O_RDONLY, 0, nullptr);
    char buf[8192];
    CHILD_CHECK(fd >= 0 && VREL_read(fd, buf, 8192) == 8192 && VREL_close(fd) == 0);
    fd = VREL_open64("r.k", O_RDONLY, 0, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_read(fd, buf, 8192) == 8192 && VREL_close(fd) == 0);
    sleep(1);  // a modification time the next open can tell apart
    spit("r.k", std::string(100, 'n'));
    fd = VREL_open64("r.k", O_RDONLY, 0, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_read(fd, buf, 8192) == 100 && buf[0] == 'n');
    CHILD_CHECK(VREL_close(fd) == 0);
    return 0;
  }));
  const std::string text = report(dir.path(), "keep");
  EXPECT_TRUE(contains(text, "            3 pages retained over close\n")) << text;  // 2 + 1 ahead
  // The third open's report has no such line, the cache's summary (three opens) adds them.
  EXPECT_TRUE(contains(text, "pf atexit for global cache 0")) << text;
}

// Cache summaries: written at the last close when more than one open used the cache, at
// exit instead with norelease; a dump request reports only with inter, a forced one always.
TEST(VrelPfClose, CacheSummariesAndDumps) {
  TempDir dir;
  expect_ok(run_child(dir.path(),
                      env_with("*.1[pf/stats=one/inter]*.2[pf/stats=two/global=g2/norelease]"),
                      [&] {
    for (const char *ext : {".1", ".2"}) {
      const std::string a = std::string("a") + ext, b = std::string("b") + ext;
      int fa = VREL_open64(a.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
      int fb = VREL_open64(b.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
      CHILD_CHECK(fa >= 0 && fb >= 0);
      CHILD_CHECK(VREL_write(fa, "abc", 3) == 3 && VREL_write(fb, "abc", 3) == 3);
      CHILD_CHECK(VREL_dump(fa, "stats", 0) >= 0);
      CHILD_CHECK(VREL_close(fa) == 0 && VREL_close(fb) == 0);
    }
    return 0;
  }));
  const std::string one = report(dir.path(), "one"), two = report(dir.path(), "two");
  EXPECT_TRUE(contains(one, "pf stats for file a.1 \n")) << one;
  EXPECT_TRUE(contains(one, "pf close for global cache 0 \n")) << one;
  EXPECT_FALSE(contains(two, "pf stats for file")) << two;
  EXPECT_FALSE(contains(two, "pf close for global cache")) << two;
  EXPECT_TRUE(contains(two, "pf atexit for global cache g2 \n")) << two;
  EXPECT_TRUE(contains(two, "   program -->        6/2      --> pf -->   8192/2      --> ulvan"))
      << two;
}

// A page read that comes back short (the file shrank below pf after the open) ends the
// request with an error and the report block naming the waiting place; a later request
// gets the error again, never the bytes behind the short part.
TEST(VrelPfClose, ShortPageReadIsAnError) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_with("*.s[pf]"), [&] {
    spit("s.s", std::string(8192, 's'));
    int fd = VREL_open64("s.s", O_RDONLY, 0, nullptr);
    CHILD_CHECK(fd >= 0 && truncate("s.s", 5000) == 0);
    char buf[4096];
    CHILD_CHECK(VREL_read(fd, buf, 4096) == 4096);
    errno = 0;
    CHILD_CHECK(VREL_read(fd, buf, 4096) == -1 && errno != 0);
    CHILD_CHECK(VREL_pread64(fd, buf, 4096, 4096) == -1);
    CHILD_CHECK(VREL_close(fd) == 0);
    return 0;
  });
  expect_ok(r);
  const std::string log = r.err + all_text(dir.path());
  EXPECT_TRUE(contains(log, "pf module error : pf_rw : PG_WAIT")) << log;
  EXPECT_TRUE(contains(log, "        aio_nbytes=4096\n        aio_return=904  0x388\n")) << log;
}

// A truncation the file below refuses changes nothing, and a close whose write-back fails
// (the file-size limit stops the second page) reports the failure instead of success.
TEST(VrelPfClose, FailedWriteBackFailsTheClose) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.f[pf]"), [&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{5000, 5000};
    CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
    std::vector<char> data(8192, 'f');
    int fd = VREL_open64("big.f", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_write(fd, data.data(), 8192) == 8192);
    CHILD_CHECK(VREL_ftruncate64(fd, 10000) == -1 && errno == EFBIG);
    struct stat st{};
    CHILD_CHECK(VREL_fstat(fd, &st) == 0 && st.st_size == 8192);
    errno = 0;
    CHILD_CHECK(VREL_close(fd) == -1 && errno == EFBIG);
    return 0;
  }));
}

// A write-back that fails makes flush and fsync fail with its error; the data stays cached
// and goes down once the file below takes it. fsync cuts the file to its true size before
// it syncs the file below.
TEST(VrelPfClose, FlushAndSyncReportAFailedWriteBack) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.f[pf]*.o[pf|pgev]"), [&] {
    FileSizeLimit limit(5000);
    CHILD_CHECK(limit.ok());
    const std::string data(8192, 'f');
    int fd = VREL_open64("big.f", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_write(fd, data.data(), 8192) == 8192);
    errno = 0;
    CHILD_CHECK(VREL_flush(fd) == -1 && errno == EFBIG);
    errno = 0;
    CHILD_CHECK(VREL_fsync(fd) == -1 && errno == EFBIG);
    CHILD_CHECK(limit.lift());
    CHILD_CHECK(VREL_fsync(fd) == 0 && slurp("big.f") == data);
    CHILD_CHECK(VREL_close(fd) == 0);

    int o = VREL_open64("cut.o", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(o >= 0 && VREL_write(o, data.data(), 5000) == 5000);
    const size_t before = pgev_text("pgev_log").size();
    CHILD_CHECK(VREL_fsync(o) == 0 && size_of("cut.o") == 5000);
    CHILD_CHECK(pgev_text("pgev_log").substr(before) == "TS");
    CHILD_CHECK(VREL_close(o) == 0);
    return 0;
  }));
}

// A scratch file is cut only at its last close: another open still reads what was written.
TEST(VrelPfClose, ScratchIsCutAtTheLastCloseOnly) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.x[pf/scratch]"), [&] {
    spit("two.x", std::string(3000, 'o'));
    int a = VREL_open64("two.x", O_RDWR, 0, nullptr);
    int b = VREL_open64("two.x", O_RDWR, 0, nullptr);
    CHILD_CHECK(a >= 0 && b >= 0 && VREL_write(a, "new", 3) == 3);
    CHILD_CHECK(VREL_close(a) == 0 && size_of("two.x") == 3000);
    char buf[8] = {};
    CHILD_CHECK(VREL_pread64(b, buf, 4, 0) == 4 && memcmp(buf, "newo", 4) == 0);
    CHILD_CHECK(VREL_close(b) == 0 && size_of("two.x") == 0);
    return 0;
  }));
}

// A retained file that changed below pf within the same second, keeping its size, is read
// anew: the modification time is compared to the nanosecond.
TEST(VrelPfClose, RetainedPagesOfAFileChangedWithinTheSameSecond) {
  TempDir dir;
  expect_ok(run_child(dir.path(), env_with("*.k[pf/retain]"), [&] {
    spit("r.k", std::string(8192, 'r'));
    char buf[8192];
    int fd = VREL_open64("r.k", O_RDONLY, 0, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_read(fd, buf, 8192) == 8192 && VREL_close(fd) == 0);
    struct stat st{};
    CHILD_CHECK(stat("r.k", &st) == 0);
    int w = open("r.k", O_WRONLY);
    const std::string other(8192, 'n');
    CHILD_CHECK(w >= 0 && pwrite(w, other.data(), 8192, 0) == 8192);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_nsec ^= 1;  // the same second
    CHILD_CHECK(futimens(w, times) == 0 && close(w) == 0);
    fd = VREL_open64("r.k", O_RDONLY, 0, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_read(fd, buf, 8192) == 8192);
    CHILD_CHECK(std::string(buf, 8192) == other && VREL_close(fd) == 0);
    return 0;
  }));
}
