// Seeded random sequences of file calls through the library with an ulvan-only stack and,
// side by side, through the plain system calls on a twin file: every result, errno and the
// final bytes must agree.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <vector>

#include "common/replay_seeds.h"
#include "../common/twin_calls.h"
#include "child.h"
#include "vrel.h"

using namespace vrel_test;

namespace {

int replay(unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int open_flags[] = {O_RDWR, O_RDWR | O_APPEND, O_RDONLY, O_WRONLY};
  TwinCalls t(70000);
  t.vfd = VREL_open64("v.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  t.pfd = open("p.dat", O_CREAT | O_RDWR | O_TRUNC, 0644);
  CHILD_CHECK(t.vfd >= 0 && t.pfd >= 0);
  std::vector<char> data(70000);
  for (auto &c : data) c = static_cast<char>(pick(0, 255));

  for (int step = 0; step < 300; ++step) {
    const int op = pick(0, 9);
    t.vr = t.pr = 0;
    t.ve = t.pe = 0;
    const int len = pick(0, 3) == 0 ? pick(0, 3) : pick(0, 66000);
    const off_t off = pick(0, 15) == 0 ? -pick(1, 100) : pick(0, 40000);
    switch (op) {
      case 0:
        t.write(data.data() + pick(0, 1000), len);
        break;
      case 1:
        CHILD_CHECK(t.read(len));
        break;
      case 2:
        CHILD_CHECK(t.pread(len, off));
        break;
      case 3:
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
        const int flags = open_flags[pick(0, 3)];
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
    if (t.differ()) {
      printf("seed %u step %d op %d: library %lld errno %d, system %lld errno %d\n", seed, step,
             op, t.vr, t.ve, t.pr, t.pe);
      return 1;
    }
  }
  VREL_close(t.vfd);
  close(t.pfd);
  CHILD_CHECK(slurp("v.dat") == slurp("p.dat"));
  return 0;
}

}  // namespace

TEST(VrelIoDifferential, RandomSequencesMatchThePlainSystemCalls) {
  for (unsigned seed : zeltk_test::replay_seeds({1u, 7u, 42u, 2026u, 90210u})) {
    TempDir dir;
    ChildResult r = run_child(dir.path(), {}, [seed] { return replay(seed); });
    EXPECT_TRUE(r.exited && r.status == 0) << "seed " << seed << "\n" << r.out << r.err;
  }
}

// A write that crosses the file-size limit: the first call writes up to the limit, the next
// one fails. The library returns the bytes written, as the plain call does, and the next
// write fails with the plain call's errno.
TEST(VrelIoDifferential, PartialWriteThenErrorReturnsTheBytesWritten) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), {}, [] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{5000, 5000};
    CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
    std::vector<char> buf(8192, 'x');
    int vfd = VREL_open64("v.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    int pfd = open("p.dat", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHILD_CHECK(VREL_write(vfd, buf.data(), buf.size()) == write(pfd, buf.data(), buf.size()));
    errno = 0;
    CHILD_CHECK(VREL_write(vfd, buf.data(), 10) == -1 && errno == EFBIG);
    CHILD_CHECK(VREL_pwrite64(vfd, buf.data(), 8192, 1000) == 4000);
    errno = 0;
    CHILD_CHECK(VREL_pwrite64(vfd, buf.data(), 10, 5000) == -1 && errno == EFBIG);
    errno = 0;
    CHILD_CHECK(VREL_write(vfd, buf.data(), 0) == 0 && errno == 0);
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}
