// Seeded random file calls through the I/O library on "v.dat" and, side by side, the plain
// calls on the twin file "twin" (both in the working directory): every result and errno must
// agree. Runs inside a test's child process; 0 when all agreed, else 1 with the first
// difference on standard output.
#ifndef ZELTK_TESTS_VREL_MODULES_TWIN_REPLAY_H
#define ZELTK_TESTS_VREL_MODULES_TWIN_REPLAY_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "vrel.h"

namespace vrel_test {

struct ReplayCounts {
  int writes = 0;  // write calls made
};

// `positioned` adds pread and pwrite to the calls.
inline int twin_replay(unsigned seed, int steps, bool positioned, ReplayCounts *counts = nullptr) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int vfd = VREL_open64("v.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  int pfd = open("twin", O_CREAT | O_RDWR | O_TRUNC, 0644);
  if (vfd < 0 || pfd < 0) {
    printf("open: %d %d\n", vfd, pfd);
    return 1;
  }
  std::vector<char> data(60000), vb(60000), pb(60000);
  for (char &c : data) c = static_cast<char>(pick(1, 255));
  auto same_bytes = [&](long long n) { return n <= 0 || memcmp(vb.data(), pb.data(), n) == 0; };
  for (int step = 0; step < steps; ++step) {
    const int len = pick(0, 3) == 0 ? pick(0, 10) : pick(0, 20000);
    const off_t off = pick(0, 50000);
    int op = pick(0, 8);
    if (!positioned && (op == 3 || op == 4)) op = 0;
    long long vr, pr;
    int ve = 0, pe = 0;
    bool bytes_ok = true;
    errno = 0;
    switch (op) {
      case 0:
      case 1: {
        const int src = pick(0, 30000);
        if (counts != nullptr) ++counts->writes;
        vr = VREL_write(vfd, data.data() + src, len);
        pr = write(pfd, data.data() + src, len);
        break;
      }
      case 2:
        vr = VREL_read(vfd, vb.data(), len);
        pr = read(pfd, pb.data(), len);
        bytes_ok = vr != pr || same_bytes(vr);
        break;
      case 3:
        vr = VREL_pread64(vfd, vb.data(), len, off);
        pr = pread(pfd, pb.data(), len, off);
        bytes_ok = vr != pr || same_bytes(vr);
        break;
      case 4:
        vr = VREL_pwrite64(vfd, data.data() + off % 1000, len, off);
        pr = pwrite(pfd, data.data() + off % 1000, len, off);
        break;
      case 5: {
        const int whence = pick(0, 2);
        const off_t where = whence == 0 ? off : pick(-60000, 20000);
        vr = VREL_lseek(vfd, where, whence);
        ve = errno;
        errno = 0;
        pr = lseek(pfd, where, whence);
        pe = errno;
        break;
      }
      case 6: {
        const off_t to = pick(0, 3) == 0 ? 0 : off;
        vr = VREL_ftruncate(vfd, to);
        pr = ftruncate(pfd, to);
        break;
      }
      case 7: {
        struct stat vs {}, ps {};
        vr = VREL_fstat(vfd, &vs) == 0 ? vs.st_size : -1;
        pr = fstat(pfd, &ps) == 0 ? ps.st_size : -1;
        break;
      }
      default:
        vr = VREL_fsync(vfd);
        pr = fsync(pfd);
        break;
    }
    if (vr != pr || ve != pe || !bytes_ok) {
      printf("step %d op %d: %lld/%d != %lld/%d%s\n", step, op, vr, ve, pr, pe,
             bytes_ok ? "" : " (bytes differ)");
      return 1;
    }
  }
  if (VREL_close(vfd) != 0) return 1;
  close(pfd);
  return 0;
}

}  // namespace vrel_test

#endif
