// Open of pf through the I/O library: the geometry a new cache takes from its options and
// the sector size below, the bound of persistent pages, the write-behind threshold, the
// read-before-write forced by the caller's buffer size, and direct I/O padding.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pf.h"
#include "pf_test_util.h"
#include "vrel.h"

using namespace vrel_test;
using namespace pf_test;

namespace {

struct Geometry {
  const char *modules;
  long long page_size, sector_size;
  int pages;
  long long most_persistent;
  int wb;
};

}  // namespace

TEST(VrelPfOpen, CacheGeometryFromOptionsAndTheModuleBelow) {
  const Geometry cases[] = {
      {"pf", 4096, 4096, 16, 14, 100},
      {"pf/noffinfo", 262144, 262144, 1, 0, 100},  // refused ffinfo: 256 KiB sectors
      {"pf/page_size=5000", 4096, 4096, 16, 14, 100},
      {"pf/cache_size=1k", 4096, 4096, 1, 0, 100},
      {"pf/maxpersistent=200", 4096, 4096, 16, 0, 100},
      {"pf/maxpersistent=1000000", 4096, 4096, 16, 16, 100},
      {"pf/maxpersistent=0/wb=150", 4096, 4096, 16, 0, 100},
      {"pf/sector=512/page_size=1k/cache_size=8k/wb=-5", 1024, 512, 8, 7, 0},
  };
  for (const Geometry &g : cases) {
    TempDir dir;
    std::string list = g.modules;
    // The refusing module sits below pf.
    if (list == "pf/noffinfo") list = "pf|pgev/noffinfo";
    ChildResult r = run_child(dir.path(), env_with("*[" + list + "]"), [&] {
      int fd = VREL_open64("g.dat", O_CREAT | O_RDWR, 0644, nullptr);
      CHILD_CHECK(fd >= 0 && GBL_gpf != nullptr);
      const pf_cache *c = GBL_gpf->cache;
      const pf_file *f = static_cast<pf_file *>(_vrel_top(fd)->priv);
      printf("%lld %lld %d %lld %d multilock=%d\n", static_cast<long long>(c->page_size),
             static_cast<long long>(c->sector_size), c->npages,
             static_cast<long long>(c->most_persistent), f->wb_threshold,
             (c->flags & 2) != 0);
      CHILD_CHECK(c->page_size == g.page_size && c->sector_size == g.sector_size);
      CHILD_CHECK(c->npages == g.pages && c->most_persistent == g.most_persistent);
      CHILD_CHECK(f->wb_threshold == g.wb && (c->flags & 2) && f->prefetch == 1);
      CHILD_CHECK(strcmp(GBL_gpf->name, "0") == 0 && f->async && f->stride == 1);
      CHILD_CHECK(VREL_close(fd) == 0);
      return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << g.modules << "\n" << r.out << r.err.substr(0, 2000);
  }
}

// The persistent range in pages, written to standard error at the open.
TEST(VrelPfOpen, PersistentRangeInPages) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_with("*[pf/persistent=0:1m:64k]"), [&] {
    int fd = VREL_open64("p.dat", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_close(fd) == 0);
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "pf->persistent[0]=0\npf->persistent[1]=256\npf->persistent[2]=16\n"))
      << r.err;
}

// A caller's buffer size that is not a multiple of the sector size makes pages loaded for a
// write be read first; 1 (no size given) and whole sectors do not.
TEST(VrelPfOpen, BufferSizeForcesReadBeforeWrite) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_with("*[pf/stats=force/norelease]"), [&] {
    for (long long bufsiz : {1000LL, 1LL, 8192LL}) {
      vrel_extra ex{};
      ex.marker = VREL_EXTRA_MARKER;
      ex.bufsiz = bufsiz;
      int fd = VREL_open64("b.dat", O_CREAT | O_RDWR, 0644, &ex);
      CHILD_CHECK(fd >= 0);
      const pf_file *f = static_cast<pf_file *>(_vrel_top(fd)->priv);
      CHILD_CHECK(f->pffw == (bufsiz == 1000 ? 1 : 0));
      CHILD_CHECK(VREL_close(fd) == 0);
    }
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  const std::string text = report(dir.path(), "force");
  EXPECT_TRUE(contains(text, "   Forcing pf/pffw for b.dat due to extra->bufsiz=1000 "
                             "sector_size=4096\n"))
      << text;
  EXPECT_EQ(text.find("Forcing"), text.rfind("Forcing")) << text;
}

// Direct I/O pads the file below to a whole sector before any request.
TEST(VrelPfOpen, DirectOpenPadsToASector) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_with("*[pf/direct]"), [&] {
    spit("d.dat", std::string(5000, 'd'));
    int fd = VREL_open64("d.dat", O_RDWR, 0, nullptr);
    if (fd < 0) return 2;  // no direct I/O on this file system
    struct stat st{};
    CHILD_CHECK(stat("d.dat", &st) == 0 && st.st_size == 8192);
    return 0;
  });
  if (r.exited && r.status == 2) GTEST_SKIP() << "no O_DIRECT here";
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

// Pre-extension writes the file out to the size asked before any request, beyond the bytes
// the file already has (which stay as they are); the close cuts it back to what the
// application wrote.
TEST(VrelPfOpen, InitialSizePreExtendsTheFile) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_with("*[pf/initialsize=4m]"), [&] {
    int fd = VREL_open64("i.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    struct stat st{};
    CHILD_CHECK(fd >= 0 && stat("i.dat", &st) == 0 && st.st_size == 4 << 20);
    CHILD_CHECK(st.st_blocks * 512 >= 4 << 20);  // written, not a hole
    CHILD_CHECK(VREL_write(fd, "abc", 3) == 3 && VREL_close(fd) == 0);
    CHILD_CHECK(slurp("i.dat") == "abc");
    const std::string old(10000, 'e');
    spit("e.dat", old);
    fd = VREL_open64("e.dat", O_RDWR, 0, nullptr);
    CHILD_CHECK(fd >= 0 && stat("e.dat", &st) == 0 && st.st_size == 4 << 20);
    std::vector<char> back(12000);
    CHILD_CHECK(VREL_pread64(fd, back.data(), 12000, 0) == 10000);
    CHILD_CHECK(std::string(back.data(), 10000) == old && VREL_close(fd) == 0);
    CHILD_CHECK(slurp("e.dat") == old);
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

// A writable open of a file that a read-only open holds gets a file below it can write to:
// nothing it writes is lost. A write through the read-only open fails at once.
TEST(VrelPfOpen, WritableOpenAfterAReadOnlyOne) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_with("*[pf]"), [&] {
    spit("m.dat", "0123456789");
    int ro = VREL_open64("m.dat", O_RDONLY, 0, nullptr);
    char buf[16] = {};
    CHILD_CHECK(ro >= 0 && VREL_read(ro, buf, 4) == 4);
    int rw = VREL_open64("m.dat", O_RDWR, 0, nullptr);
    CHILD_CHECK(rw >= 0 && VREL_pwrite64(rw, "AB", 2, 0) == 2);
    errno = 0;
    CHILD_CHECK(VREL_write(ro, "x", 1) == -1 && errno == EBADF);
    CHILD_CHECK(VREL_close(rw) == 0 && slurp("m.dat") == "AB23456789");
    CHILD_CHECK(VREL_pread64(ro, buf, 10, 0) == 10 && memcmp(buf, "AB23456789", 10) == 0);
    CHILD_CHECK(VREL_close(ro) == 0 && slurp("m.dat") == "AB23456789");
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

// Further opens of an open file take the free slots of the file table above the real
// descriptors; when none is left the open fails with EMFILE instead of handing out a
// number that is in use or was just closed.
TEST(VrelPfOpen, FullFileTableFailsTheOpen) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_with("*[pf]"), [&] {
    struct rlimit lim{};
    CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max >= 256);
    lim.rlim_cur = 256;
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
    int first = VREL_open64("t.dat", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(first >= 0);
    std::set<int> fds{first};
    int fd = -1;
    for (int i = 0; i < 1000; ++i) {
      fd = VREL_open64("t.dat", O_RDWR, 0, nullptr);
      if (fd < 0) break;
      CHILD_CHECK(fds.insert(fd).second);
    }
    CHILD_CHECK(fd == -1 && errno == EMFILE);
    CHILD_CHECK(static_cast<int>(fds.size()) == 1 + VREL_max_fd - VREL_max_real_fd);
    for (int d : fds) CHILD_CHECK(VREL_close(d) == 0);
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

namespace {

// Peak resident memory of this process in KiB.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

// A large cache is built as it is used: a stat through its stack builds no page pool, and
// an open that reads one page touches little more than that page.
TEST(VrelPfOpen, LargeCacheIsBuiltAsItIsUsed) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_with("*[pf/cache_size=256m]"), [&] {
    spit("l.dat", std::string(100000, 'l'));
    struct stat st{};
    const long before = peak_kib();
    CHILD_CHECK(VREL_stat("l.dat", &st) == 0 && st.st_size == 100000);
    int fd = VREL_open64("l.dat", O_RDONLY, 0, nullptr);
    char buf[100];
    CHILD_CHECK(fd >= 0 && VREL_read(fd, buf, sizeof buf) == 100 && VREL_close(fd) == 0);
    const long grown = peak_kib() - before;
    printf("peak resident memory grew by %ld KiB\n", grown);
    CHILD_CHECK(before > 0 && grown < 16 * 1024);
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}
