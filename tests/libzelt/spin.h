// Burns processor time for the measured sections of the libzelt tests.
#pragma once

#include <time.h>

namespace zelt_test {

// Spins until the clock (the calling thread's or the process's processor time) has advanced
// by about ms milliseconds.
inline void spin_ms(int ms, clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec start{}, now{};
  clock_gettime(clock, &start);
  volatile unsigned long x = 0;
  do {
    for (int i = 0; i < 10000; ++i) x = x + static_cast<unsigned long>(i);
    clock_gettime(clock, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < ms);
}

}  // namespace zelt_test
