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

#include "child.h"
#include "vrel.h"

using namespace vrel_test;

namespace {

int replay(unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int open_flags[] = {O_RDWR, O_RDWR | O_APPEND, O_RDONLY, O_WRONLY};
  int vfd = VREL_open64("v.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  int pfd = open("p.dat", O_CREAT | O_RDWR | O_TRUNC, 0644);
  CHILD_CHECK(vfd >= 0 && pfd >= 0);
  std::vector<char> data(70000), vbuf(70000), pbuf(70000);
  for (auto &c : data) c = static_cast<char>(pick(0, 255));

  for (int step = 0; step < 300; ++step) {
    const int op = pick(0, 9);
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
    const int len = pick(0, 3) == 0 ? pick(0, 3) : pick(0, 66000);
    const off_t off = pick(0, 15) == 0 ? -pick(1, 100) : pick(0, 40000);
    switch (op) {
      case 0:
      {
        const int src = pick(0, 1000);
        both([&] { return VREL_write(vfd, data.data() + src, len); },
             [&] { return write(pfd, data.data() + src, len); });
      }
        break;
      case 1:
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
        both([&] { return VREL_pwrite64(vfd, data.data(), len, off); },
             [&] { return pwrite(pfd, data.data(), len, off); });
        break;
      case 4: {
        const int whence = pick(0, 2);
        const off_t where = whence == 0 ? off : pick(-20000, 20000);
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
        const int flags = open_flags[pick(0, 3)];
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
    if (vr != pr || (vr < 0 && ve != pe)) {
      printf("seed %u step %d op %d: library %lld errno %d, system %lld errno %d\n", seed, step,
             op, vr, ve, pr, pe);
      return 1;
    }
  }
  VREL_close(vfd);
  close(pfd);
  CHILD_CHECK(slurp("v.dat") == slurp("p.dat"));
  return 0;
}

}  // namespace

TEST(VrelIoDifferential, RandomSequencesMatchThePlainSystemCalls) {
  for (unsigned seed : {1u, 7u, 42u, 2026u, 90210u}) {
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
