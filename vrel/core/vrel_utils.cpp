// Small services of the I/O library: clock, task rank, traceback stub, test-data patterns.
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vrel_module.h"

namespace {
// Fixed by the first call, whichever thread makes it.
std::atomic<double> clock_origin{-1};
}

// Seconds since the first call, which itself returns 0.
extern "C" double rtc_vrel(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  double now = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  double origin = clock_origin.load(std::memory_order_relaxed);
  // -1 marks an origin not yet set. A thread that loses the exchange gets the winner's time in
  // origin, so all threads share one origin.
  if (origin == -1 && clock_origin.compare_exchange_strong(origin, now, std::memory_order_relaxed))
    origin = now;
  return now - origin;
}

// MP_I_WORLD_RANK wins over MP_CHILD; with neither set, or with text that is no number, the result
// is 0.
extern "C" int _vrel_get_taskid(void) {
  if (const char *rank = getenv("MP_I_WORLD_RANK")) return static_cast<int>(atol(rank));
  if (const char *child = getenv("MP_CHILD")) return static_cast<int>(atol(child));
  return 0;
}

extern "C" void _vrel_traceback(FILE *stream) {
  if (stream != nullptr) fputs("Traceback not supported on xLinux\n", stream);
}

// Mode 'w' fills the buffer with 16-byte records; another mode checks them, returning 0 at the
// first mismatch.
extern "C" int VREL_encode_data(int mode, void *buffer, int b, int nbytes, int w, int f) {
  auto *records = static_cast<int32_t *>(buffer);
  // A partial record at the end is left alone: 40 bytes give 2 records and 8 untouched bytes.
  int n = nbytes / 16;
  for (int i = 0; i < n; ++i) {
    int32_t *r = records + 4 * i;
    if (mode == 'w') {
      r[0] = f;
      r[1] = i;
      r[2] = w;
      r[3] = b;
    } else if (r[0] != f || r[1] != i || r[2] != w || r[3] != b) {
      printf("ENCODE : bad data : recieved f,b,w,c  0x%4.4x %8d %8d %8d\n", r[3], r[2], r[1], r[0]);
      printf("ENCODE : should be                    0x%4.4x %8d %8d %8d\n", b, w, i, f);
      return 0;
    }
  }
  return 1;
}
