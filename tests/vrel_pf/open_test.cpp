// Open of pf through the I/O library: the geometry a new cache takes from its options and
// the sector size below, the bound of persistent pages, the write-behind threshold, the
// read-before-write forced by the caller's buffer size, and direct I/O padding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
      CHILD_CHECK(f->pffw == (bufsiz == 1000 ? 1u : 0u));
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

// Pre-extension writes the file out to the size asked before any request; the close cuts it
// back to what the application wrote.
TEST(VrelPfOpen, InitialSizePreExtendsTheFile) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_with("*[pf/initialsize=4m]"), [&] {
    int fd = VREL_open64("i.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    struct stat st{};
    CHILD_CHECK(fd >= 0 && stat("i.dat", &st) == 0 && st.st_size == 4 << 20);
    CHILD_CHECK(st.st_blocks * 512 >= 4 << 20);  // written, not a hole
    CHILD_CHECK(VREL_write(fd, "abc", 3) == 3 && VREL_close(fd) == 0);
    CHILD_CHECK(slurp("i.dat") == "abc");
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}
