// The read and write path of pf, looked at inside the cache: prefetch marks for forward,
// backward and detected strides, the counts of writes that skip or force a page read,
// dirty sectors written in runs, write compare, the uncached range, and page events.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pf.h"
#include "pf_test_util.h"
#include "vrel.h"
#include "../../vrel/modules/trace/trace_internal.h"

using namespace vrel_test;
using namespace pf_test;

namespace {

pf_file *file_of(int fd) { return static_cast<pf_file *>(_vrel_top(fd)->priv); }

const pf_page *page(int fd, int pn) {
  const pf_file *f = file_of(fd);
  for (int i = 0; i < f->cache->fresh; ++i) {
    const pf_page *pg = &f->cache->pages[i];
    if (pg->owner == f->inode && pg->pn == pn) return pg;
  }
  return nullptr;
}

int touch(int fd, int pn) {
  char c;
  return VREL_pread64(fd, &c, 1, static_cast<off_t>(pn) * 4096);
}

int open_pages(int pages) {
  spit("f.dat", std::string(static_cast<size_t>(pages) * 4096, 'p'));
  return VREL_open64("f.dat", O_RDWR, 0, nullptr);
}

ChildResult run(const std::string &modules, const std::function<int()> &body) {
  TempDir dir;
  return run_child(dir.path(), env_with("*.dat[" + modules + "]"), body);
}

void expect_ok(const ChildResult &r) {
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err.substr(0, 3000);
}

}  // namespace

TEST(VrelPfReadWrite, PrefetchMarks) {
  // Forward with prefetch 4: the mark on page 1 loads pages 2 and 3, marked 4 and 6.
  expect_ok(run("pf/prefetch=4", [] {
    int fd = open_pages(12);
    CHILD_CHECK(fd >= 0 && touch(fd, 0) == 1 && touch(fd, 1) == 1);
    CHILD_CHECK(page(fd, 2) && page(fd, 2)->pf_target == 4 && page(fd, 2)->pf_stride == 1);
    CHILD_CHECK(page(fd, 3) && page(fd, 3)->pf_target == 6 && !page(fd, 4));
    return 0;
  }));
  // Backwards: a page whose successor is cached is marked with its predecessor.
  expect_ok(run("pf", [] {
    int fd = open_pages(8);
    CHILD_CHECK(fd >= 0 && touch(fd, 7) == 1 && touch(fd, 6) == 1 && touch(fd, 5) == 1);
    CHILD_CHECK(page(fd, 4) && page(fd, 4)->pf_stride == -1 && page(fd, 4)->pf_target == 3);
    CHILD_CHECK(!page(fd, 3));
    return 0;
  }));
  // Runtime stride detection over pages 0, 3, 6, 9, 12: only the last sets a mark.
  expect_ok(run("pf/rtsl", [] {
    int fd = open_pages(20);
    for (int pn : {0, 3, 6, 9}) CHILD_CHECK(touch(fd, pn) == 1);
    CHILD_CHECK(file_of(fd)->marks_set == 0 && file_of(fd)->stride == 1);
    CHILD_CHECK(touch(fd, 12) == 1);
    CHILD_CHECK(file_of(fd)->stride == 3 && page(fd, 15) != nullptr);
    CHILD_CHECK(page(fd, 15)->pf_target == 18 && file_of(fd)->marks_set == 2);
    return 0;
  }));
}

TEST(VrelPfReadWrite, WritesThatSkipOrForceAPageRead) {
  expect_ok(run("pf/sector=1024/prefetch=0", [] {
    int fd = VREL_open64("f.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    std::vector<char> data(4096, 'w');
    CHILD_CHECK(fd >= 0 && VREL_write(fd, data.data(), 4096) == 4096);
    pf_file *f = file_of(fd);
    CHILD_CHECK(f->not_preread == 1 && f->child_read_requests == 0 && f->ill_formed_syncs == 0);
    CHILD_CHECK(VREL_pwrite64(fd, data.data(), 100, 4096 + 10) == 100);
    CHILD_CHECK(f->ill_formed_syncs == 1);
    CHILD_CHECK(VREL_fsync(fd) == 0);
    // Sectors 0, 1 and 3 of page 2 go down in two runs.
    const int before = f->child_write_requests;
    CHILD_CHECK(VREL_pwrite64(fd, data.data(), 2048, 8192) == 2048);
    CHILD_CHECK(VREL_pwrite64(fd, data.data(), 1024, 8192 + 3072) == 1024);
    CHILD_CHECK(VREL_fsync(fd) == 0);
    CHILD_CHECK(f->child_write_requests - before == 2);
    return 0;
  }));
}

TEST(VrelPfReadWrite, WriteCompareKeepsEqualSectorsClean) {
  expect_ok(run("pf/wrcompare", [] {
    int fd = open_pages(2);
    std::vector<char> same(4096, 'p');
    char c;
    CHILD_CHECK(fd >= 0 && VREL_read(fd, &c, 1) == 1);
    CHILD_CHECK(VREL_pwrite64(fd, same.data(), 4096, 0) == 4096);
    pf_file *f = file_of(fd);
    CHILD_CHECK(f->wrcompare_sectors == 1 && page(fd, 0)->dirty[0] == 0);
    CHILD_CHECK(VREL_pwrite64(fd, "pq", 2, 100) == 2);  // one equal byte, then a change
    CHILD_CHECK(f->wrcompare_bytes == 1 && page(fd, 0)->dirty[0] == 1);
    CHILD_CHECK(VREL_close(fd) == 0 && slurp("f.dat")[101] == 'q');
    return 0;
  }));
}

TEST(VrelPfReadWrite, UncachedRangeGoesStraightBelow) {
  expect_ok(run("pf/nooverflow", [] {
    int fd = VREL_open64("f.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    std::vector<char> data(10000, 'u'), back(10000);
    CHILD_CHECK(fd >= 0 && VREL_pwrite64(fd, data.data(), 10000, 1 << 20) == 10000);
    CHILD_CHECK(VREL_pread64(fd, back.data(), 10000, 1 << 20) == 10000 && back == data);
    pf_file *f = file_of(fd);
    CHILD_CHECK(f->bypass_writes == 1 && f->bypass_reads == 1 && f->cache->used_pages == 0);
    CHILD_CHECK(VREL_lseek64(fd, 0, SEEK_CUR) == 0);
    CHILD_CHECK(VREL_close(fd) == 0);
    return 0;
  }));
}

// Page events: ulvan does not answer them and the open stops sending; a module that
// answers 1 keeps getting them.
TEST(VrelPfReadWrite, PageEventsStopUnderTheBaseModule) {
  for (const char *modules : {"pf/cache_size=16k", "pf/cache_size=16k|pgev"}) {
    expect_ok(run(modules, [modules] {
      int fd = open_pages(8);
      char buf[4096];
      for (int i = 0; i < 8; ++i) CHILD_CHECK(VREL_read(fd, buf, sizeof buf) == 4096);
      const bool answered = strstr(modules, "pgev") != nullptr;
      CHILD_CHECK(file_of(fd)->page_events == (answered ? 1 : 0));
      if (answered) CHILD_CHECK(pgev("pgev_events") >= 4);
      return 0;
    }));
  }
}

// The consistency check finds the chains of a busy cache in order, and the unit text takes
// the largest unit that divides the value.
TEST(VrelPfReadWrite, DiagnosticsOfTheCache) {
  expect_ok(run("pf/cache_size=16k", [] {
    int fd = open_pages(10);
    char buf[3000];
    for (int i = 0; i < 12; ++i) CHILD_CHECK(VREL_read(fd, buf, sizeof buf) >= 0);
    CHILD_CHECK(pf_check_state(0, __LINE__, "busy") == 0);
    CHILD_CHECK(VREL_close(fd) == 0);
    const struct { long long v; const char *text; } cases[] = {
        {0, "0"}, {1024, "1K"}, {3LL << 20, "3M"}, {-(2LL << 30), "-2G"}, {1LL << 40, "1T"},
        {1536, "1536"}, {5000, "5000"}};
    for (const auto &c : cases) CHILD_CHECK(strcmp(_vrel_units(c.v), c.text) == 0);
    return 0;
  }));
}

// The size and position that the trace module keeps for a file agree with the file below
// it; a file grown or moved behind the trace module's back ends the process with the
// message of what differs.
TEST(VrelPfReadWrite, SizeAndPositionCheckAgainstTheTraceRecord) {
  const struct {
    int change;  // 0 none, 1 the size, 2 the position
    const char *message;
  } cases[] = {
      {0, ""},
      {1, "7316-867 Unexpected file size: local->size=10 st_size=101\n"},
      {2, "7316-866 Invalid file seek position: local->pos=10 seek_ret=3\n"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    ChildResult r = run_child(dir.path(), env_with("*.dat[trace/nostats]"), [&] {
      int fd = VREL_open64("c.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
      CHILD_CHECK(fd >= 0 && VREL_write(fd, "0123456789", 10) == 10);
      VREL_info *top = _vrel_top(fd);
      auto *t = static_cast<trace_file *>(top->priv);
      if (c.change == 1) {
        int other = open("c.dat", O_WRONLY);
        CHILD_CHECK(other >= 0 && pwrite(other, "x", 1, 100) == 1 && close(other) == 0);
      }
      if (c.change == 2) CHILD_CHECK(lseek(fd, 3, SEEK_SET) == 3);
      CHILD_CHECK(check_size_pos(top->child, t) == t);
      fflush(stdout);
      return 0;
    });
    if (c.change == 0) {
      EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    } else {
      EXPECT_TRUE(r.exited && r.status == 255) << r.out << r.err;
      EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    }
  }
}
