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

#include "../vrel_io/child.h"
#include "vrel.h"

using namespace vrel_test;

namespace {

int replay(unsigned seed, int max_len) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int reopen_flags[] = {O_RDWR, O_RDWR | O_APPEND, O_RDONLY, O_WRONLY, O_RDWR};
  int flags = O_RDWR;
  int vfd = VREL_open64("v.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  int pfd = open("p.dat", O_CREAT | O_RDWR | O_TRUNC, 0644);
  CHILD_CHECK(vfd >= 0 && pfd >= 0);
  std::vector<char> data(max_len + 2000), vbuf(max_len + 10), pbuf(max_len + 10);
  for (auto &c : data) c = static_cast<char>(pick(0, 255));

  for (int step = 0; step < 400; ++step) {
    int op = pick(0, 11);
    // Linux appends positioned writes on an O_APPEND descriptor; pf places them.
    if (op == 3 && (flags & O_APPEND)) op = 0;
    long long vr = 0, pr = 0;
    int ve = 0, pe = 0;
    auto both = [&](auto vcall, auto pcall) {
      errno = 0;
      vr = vcall();
      ve = errno;
      errno = 0;
      pr = pcall();
      pe = errno;
    };
    const int len = pick(0, 4) == 0 ? pick(0, 7) : pick(0, max_len);
    const off_t off = pick(0, 20) == 0 ? -pick(1, 100) : pick(0, 3 * max_len);
    switch (op) {
      case 0:
      case 10: {
        const int src = pick(0, 1000);
        both([&] { return VREL_write(vfd, data.data() + src, len); },
             [&] { return write(pfd, data.data() + src, len); });
        break;
      }
      case 1:
      case 11:
        both([&] { return VREL_read(vfd, vbuf.data(), len); },
             [&] { return read(pfd, pbuf.data(), len); });
        if (vr > 0) CHILD_CHECK(memcmp(vbuf.data(), pbuf.data(), vr) == 0);
        break;
      case 2:
        both([&] { return VREL_pread64(vfd, vbuf.data(), len, off); },
             [&] { return pread(pfd, pbuf.data(), len, off); });
        if (vr > 0) CHILD_CHECK(memcmp(vbuf.data(), pbuf.data(), vr) == 0);
        break;
      case 3:
        both([&] { return VREL_pwrite64(vfd, data.data() + 7, len, off); },
             [&] { return pwrite(pfd, data.data() + 7, len, off); });
        break;
      case 4: {
        const int whence = pick(0, 2);
        const off_t where = whence == 0 ? off : pick(-3 * max_len, 3 * max_len);
        both([&] { return VREL_lseek64(vfd, where, whence); },
             [&] { return lseek(pfd, where, whence); });
        break;
      }
      case 5:
        both([&] { return VREL_ftruncate64(vfd, off); }, [&] { return ftruncate(pfd, off); });
        break;
      case 6: {
        struct stat vs{}, ps{};
        both([&] { return VREL_fstat(vfd, &vs); }, [&] { return fstat(pfd, &ps); });
        CHILD_CHECK(vs.st_size == ps.st_size);
        break;
      }
      case 7:
        both([&] { return VREL_fsync(vfd); }, [&] { return fsync(pfd); });
        break;
      case 8: {
        both([&] { return VREL_close(vfd); }, [&] { return close(pfd); });
        CHILD_CHECK(slurp("v.dat") == slurp("p.dat"));
        flags = reopen_flags[pick(0, 4)];
        vfd = VREL_open64("v.dat", flags, 0, nullptr);
        pfd = open("p.dat", flags);
        CHILD_CHECK(vfd >= 0 && pfd >= 0);
        break;
      }
      case 9: {
        struct stat vs{}, ps{};
        both([&] { return VREL_stat("v.dat", &vs); }, [&] { return stat("p.dat", &ps); });
        CHILD_CHECK(vs.st_size == ps.st_size);
        break;
      }
    }
    if (getenv("PF_DIFF_TRACE") != nullptr)
      printf("step %d op %d len %d off %lld flags %o -> %lld %lld\n", step, op, len,
             static_cast<long long>(off), flags, vr, pr);
    if (vr != pr || (vr < 0 && ve != pe)) {
      printf("seed %u step %d op %d len %d off %lld flags %o: library %lld errno %d, system "
             "%lld errno %d\n",
             seed, step, op, len, static_cast<long long>(off), flags, vr, ve, pr, pe);
      return 1;
    }
  }
  CHILD_CHECK(VREL_close(vfd) == 0);
  close(pfd);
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
    for (unsigned seed : {3u, 11u, 2027u}) {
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
