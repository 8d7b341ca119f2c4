// Seeded random sequences of file calls through stacks with pf in many shapes (page sizes,
// page counts, sector sizes, locking, synchronous or asynchronous transfers, partial page
// reads, write compare, uncached ranges) and, side by side, through the plain system calls
// on a twin file: every result and errno and the final bytes must agree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/replay_seeds.h"
#include "../common/twin_calls.h"
#include "../vrel_io/child.h"
#include "vrel.h"

using namespace vrel_test;

namespace {

int replay(unsigned seed, int max_len) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int reopen_flags[] = {O_RDWR, O_RDWR | O_APPEND, O_RDONLY, O_WRONLY, O_RDWR};
  int flags = O_RDWR;
  TwinCalls t(max_len + 10);
  t.vfd = VREL_open64("v.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  t.pfd = open("p.dat", O_CREAT | O_RDWR | O_TRUNC, 0644);
  CHILD_CHECK(t.vfd >= 0 && t.pfd >= 0);
  std::vector<char> data(max_len + 2000);
  for (auto &c : data) c = static_cast<char>(pick(0, 255));

  for (int step = 0; step < 400; ++step) {
    int op = pick(0, 11);
    // Linux appends positioned writes on an O_APPEND descriptor; pf places them.
    if (op == 3 && (flags & O_APPEND)) op = 0;
    t.vr = t.pr = 0;
    t.ve = t.pe = 0;
    const int len = pick(0, 4) == 0 ? pick(0, 7) : pick(0, max_len);
    const off_t off = pick(0, 20) == 0 ? -pick(1, 100) : pick(0, 3 * max_len);
    switch (op) {
      case 0:
      case 10:
        t.write(data.data() + pick(0, 1000), len);
        break;
      case 1:
      case 11:
        CHILD_CHECK(t.read(len));
        break;
      case 2:
        CHILD_CHECK(t.pread(len, off));
        break;
      case 3:
        t.pwrite(data.data() + 7, len, off);
        break;
      case 4: {
        const int whence = pick(0, 2);
        t.lseek(whence == 0 ? off : pick(-3 * max_len, 3 * max_len), whence);
        break;
      }
      case 5:
        t.ftruncate(off);
        break;
      case 6: {
        struct stat vs{}, ps{};
        t.fstat(vs, ps);
        CHILD_CHECK(vs.st_size == ps.st_size);
        break;
      }
      case 7:
        t.fsync();
        break;
      case 8: {
        t.close();
        CHILD_CHECK(slurp("v.dat") == slurp("p.dat"));
        flags = reopen_flags[pick(0, 4)];
        t.vfd = VREL_open64("v.dat", flags, 0, nullptr);
        t.pfd = open("p.dat", flags);
        CHILD_CHECK(t.vfd >= 0 && t.pfd >= 0);
        break;
      }
      case 9: {
        struct stat vs{}, ps{};
        t.both([&] { return VREL_stat("v.dat", &vs); }, [&] { return stat("p.dat", &ps); });
        CHILD_CHECK(vs.st_size == ps.st_size);
        break;
      }
    }
    if (getenv("PF_DIFF_TRACE") != nullptr)
      printf("step %d op %d len %d off %lld flags %o -> %lld %lld\n", step, op, len,
             static_cast<long long>(off), flags, t.vr, t.pr);
    if (t.differ()) {
      printf("seed %u step %d op %d len %d off %lld flags %o: library %lld errno %d, system "
             "%lld errno %d\n",
             seed, step, op, len, static_cast<long long>(off), flags, t.vr, t.ve, t.pr, t.pe);
      return 1;
    }
  }
  CHILD_CHECK(VREL_close(t.vfd) == 0);
  close(t.pfd);
  CHILD_CHECK(slurp("v.dat") == slurp("p.dat"));
  return 0;
}

struct Shape {
  const char *modules;
  int max_len;
};

}  // namespace

TEST(VrelPfDifferential, RandomSequencesMatchThePlainSystemCalls) {
  const Shape shapes[] = {
      {"pf", 20000},
      {"pf/page_size=4k/cache_size=16k", 30000},
      {"pf/page_size=8k/cache_size=64k/prefetch=3", 40000},
      {"pf/sector=512/page_size=1k/cache_size=16k/rtsl", 5000},
      {"pf/sector=512/page_size=2k/cache_size=16k/ppr/wait", 9000},
      {"pf/nooverflow/cache_size=16k", 30000},
      {"pf/synchronous/singlelock/pffw/wrcompare/rewb/wb=50", 20000},
      {"pf/private/retain/copyrate/prefetch=4/stride=2", 20000},
      {"pf/cache_size=16k/passthru=3000:9000/persistent=0:64k:16k", 20000},
      {"pf/page_size=4k/cache_size=16k|pgev/async", 30000},
  };
  for (const Shape &s : shapes) {
    for (unsigned seed : zeltk_test::replay_seeds({3u, 11u, 2027u})) {
      TempDir dir;
      std::string files = std::string("*[") + s.modules + "]";
      ChildResult r = run_child(dir.path(),
                                {{"VREL_FILES", files},
                                 {"VREL_USER_MODULES", std::string(VREL_PF_PGEV) + ":pgev_table"}},
                                [&] { return replay(seed, s.max_len); });
      EXPECT_TRUE(r.exited && r.status == 0)
          << s.modules << " seed " << seed << "\n" << r.out << r.err.substr(0, 3000);
    }
  }
}
