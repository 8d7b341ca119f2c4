// Seeded random file calls through the I/O library on "v.dat" and, side by side, the plain
// calls on the twin file "twin" (both in the working directory): every result and errno must
// agree. Runs inside a test's child process; 0 when all agreed, else 1 with the first
// difference on standard output.
//
// A shape adds to the plain sequence: positioned calls, open flags (O_APPEND), a second open
// of the same file beside the first (each call goes to one of them), closing and opening
// again with other flags, stat by name, and an end without close (the file is left open:
// the caller syncs or exits).
#ifndef ZELTK_TESTS_VREL_MODULES_TWIN_REPLAY_H
#define ZELTK_TESTS_VREL_MODULES_TWIN_REPLAY_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "../common/twin_calls.h"
#include "vrel.h"

namespace vrel_test {

struct ReplayCounts {
  int writes = 0;  // write calls made
};

struct ReplayShape {
  bool positioned = false;   // pread and pwrite among the calls
  int flags = 0;             // added to the flags of every open (O_APPEND)
  bool second_open = false;  // a second descriptor of the file, opened without O_TRUNC
  bool reopen = false;       // now and then both are closed and opened again
  bool stat_by_name = false; // stat of the file by its name while it is open
  bool leave_open = false;   // the sequence ends without closing (descriptors in `left`)
};

// The descriptors a sequence that ends without closing left open.
struct ReplayLeft {
  int vfd = -1, pfd = -1;
};

inline int twin_replay(unsigned seed, int steps, const ReplayShape &shape,
                       ReplayCounts *counts = nullptr, ReplayLeft *left = nullptr) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  TwinCalls one(60000), two(60000);
  TwinCalls *twins[2] = {&one, &two};
  const int nopen = shape.second_open ? 2 : 1;
  auto open_both = [&](TwinCalls &t, int flags) {
    t.vfd = VREL_open64("v.dat", flags | shape.flags, 0644, nullptr);
    t.pfd = open("twin", flags | shape.flags, 0644);
    return t.vfd >= 0 && t.pfd >= 0;
  };
  if (!open_both(one, O_CREAT | O_RDWR | O_TRUNC) || (nopen == 2 && !open_both(two, O_RDWR))) {
    printf("open: %d %d %d %d\n", one.vfd, one.pfd, two.vfd, two.pfd);
    return 1;
  }
  std::vector<char> data(60000);
  for (char &c : data) c = static_cast<char>(pick(1, 255));
  const int reopen_flags[] = {O_RDWR, O_RDWR, O_WRONLY, O_RDONLY};
  for (int step = 0; step < steps; ++step) {
    TwinCalls &t = *twins[pick(0, nopen - 1)];
    const int len = pick(0, 3) == 0 ? pick(0, 10) : pick(0, 20000);
    const off_t off = pick(0, 50000);
    int op = pick(0, 10);
    if (!shape.positioned && (op == 3 || op == 4)) op = 0;
    // Linux appends positioned writes on an O_APPEND descriptor; the library places them.
    if (op == 4 && (shape.flags & O_APPEND)) op = 1;
    if ((op == 9 && !shape.reopen) || (op == 10 && !shape.stat_by_name)) op = 2;
    t.vr = t.pr = 0;
    t.ve = t.pe = 0;
    bool bytes_ok = true;
    switch (op) {
      case 0:
      case 1:
        if (counts != nullptr) ++counts->writes;
        t.write(data.data() + pick(0, 30000), len);
        break;
      case 2:
        bytes_ok = t.read(len);
        break;
      case 3:
        bytes_ok = t.pread(len, off);
        break;
      case 4:
        if (counts != nullptr) ++counts->writes;
        t.pwrite(data.data() + off % 1000, len, off);
        break;
      case 5: {
        const int whence = pick(0, 2);
        t.lseek(whence == 0 ? off : pick(-60000, 20000), whence);
        break;
      }
      case 6:
        t.ftruncate(pick(0, 3) == 0 ? 0 : off);
        break;
      case 7: {
        struct stat vs {}, ps {};
        t.fstat(vs, ps);
        if (t.vr == 0 && vs.st_size != ps.st_size) t.vr = vs.st_size, t.pr = ps.st_size;
        break;
      }
      case 8:
        t.fsync();
        break;
      case 9: {
        const int flags = reopen_flags[pick(0, 3)];
        for (int i = 0; i < nopen; ++i) {
          twins[i]->close();
          if (twins[i]->differ()) break;
          if (!open_both(*twins[i], i == 0 ? flags : reopen_flags[pick(0, 3)])) {
            printf("step %d: reopen failed: %d %d errno %d\n", step, twins[i]->vfd, twins[i]->pfd, errno);
            return 1;
          }
        }
        break;
      }
      default: {
        struct stat vs {}, ps {};
        t.both([&] { return VREL_stat("v.dat", &vs); }, [&] { return stat("twin", &ps); });
        if (t.vr == 0 && vs.st_size != ps.st_size) t.vr = vs.st_size, t.pr = ps.st_size;
        break;
      }
    }
    if (getenv("TWIN_REPLAY_TRACE") != nullptr)
      printf("step %d op %d len %d off %lld: %lld/%d %lld/%d\n", step, op, len,
             static_cast<long long>(off), t.vr, t.ve, t.pr, t.pe);
    if (t.differ() || !bytes_ok) {
      printf("step %d op %d len %d off %lld: %lld/%d != %lld/%d%s\n", step, op, len,
             static_cast<long long>(off), t.vr, t.ve, t.pr, t.pe, bytes_ok ? "" : " (bytes differ)");
      return 1;
    }
  }
  if (shape.leave_open) {
    if (nopen == 2) {
      two.close();
      if (two.differ()) return 1;
    }
    if (left != nullptr) *left = {one.vfd, one.pfd};
    return 0;
  }
  for (int i = 0; i < nopen; ++i) {
    twins[i]->close();
    if (twins[i]->vr != 0) {
      printf("close: %lld errno %d\n", twins[i]->vr, twins[i]->ve);
      return 1;
    }
  }
  return 0;
}

// The plain sequence, with or without positioned calls.
inline int twin_replay(unsigned seed, int steps, bool positioned, ReplayCounts *counts = nullptr) {
  ReplayShape shape;
  shape.positioned = positioned;
  return twin_replay(seed, steps, shape, counts);
}

}  // namespace vrel_test

#endif
