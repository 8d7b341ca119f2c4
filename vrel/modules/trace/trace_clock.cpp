// The trace module's clock: seconds on the I/O library's timeline (rtc_vrel), read from the
// processor's time-stamp counter where the counter runs at one invariant rate and the kernel
// keeps its own time with it. Every traced request reads the clock twice, and a counter read
// costs a fraction of a system-time read. The counter's rate is measured against rtc_vrel over
// the first quarter second of use, and the two are tied together again every second (the
// rate measured anew over that second), so that the times stay within microseconds of
// rtc_vrel. Elsewhere, and until the rate is known, every reading is rtc_vrel's.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "trace_internal.h"

namespace {

enum ClockState { kUndecided, kMeasuring, kCounter, kSystem };

constexpr double kMeasureSeconds = 0.25;  // before the counter's rate is trusted
constexpr double kTieSeconds = 1.0;       // between two ties to rtc_vrel

std::atomic<int> state{kUndecided};
std::atomic_flag tying = ATOMIC_FLAG_INIT;  // one thread measures or ties at a time

// The tie between the two clocks, published under a sequence count (odd while it changes),
// on one cache line. `next` stays 0 until a tie is first published, so that every reading
// takes the long way while the clock is not the counter's.
struct alignas(64) Tie {
  std::atomic<uint32_t> seq{0};
  std::atomic<uint64_t> ticks{0}, next{0};
  std::atomic<double> seconds{0}, period{0};
} tie;

// The start of the measurement of the rate (and of each second between ties), kept by the
// thread that holds `tying`.
uint64_t from_ticks = 0;
double from_seconds = 0;

#if defined(__x86_64__)
uint64_t ticks() { return __rdtsc(); }

bool invariant_counter() {
  unsigned a, b, c, d;
  if (__get_cpuid(0x80000000, &a, &b, &c, &d) == 0 || a < 0x80000007) return false;
  __get_cpuid(0x80000007, &a, &b, &c, &d);
  return (d & (1u << 8)) != 0;
}

// The kernel keeps time with the counter only where it found the counter in step on every
// processor.
bool kernel_counts_with_it() {
  VREL_kio_table *k = _vrel_kio();
  const int fd = k->open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                         O_RDONLY);
  if (fd < 0) return false;
  char text[16] = {};
  const ssize_t n = k->read(fd, text, sizeof text - 1);
  k->close(fd);
  return n >= 3 && strncmp(text, "tsc", 3) == 0 && (text[3] == '\n' || text[3] == '\0');
}
#else
uint64_t ticks() { return 0; }
bool invariant_counter() { return false; }
bool kernel_counts_with_it() { return false; }
#endif

// The writer (holding `tying`) marks the tie as changing, stores it, marks it done. A reader
// that loads any new field (acquire) sees the mark, and its second look at the count tells.
void publish(uint64_t at_ticks, double at_seconds, double period) {
  const uint32_t seq = tie.seq.load(std::memory_order_relaxed);
  tie.seq.store(seq + 1, std::memory_order_relaxed);
  tie.ticks.store(at_ticks, std::memory_order_release);
  tie.seconds.store(at_seconds, std::memory_order_release);
  tie.period.store(period, std::memory_order_release);
  tie.next.store(at_ticks + static_cast<uint64_t>(kTieSeconds / period),
                  std::memory_order_release);
  tie.seq.store(seq + 2, std::memory_order_release);
}

// Ties the counter to rtc_vrel again: the time now, and the rate over the last second (kept
// as it was when rtc_vrel went back, the system time having been set).
void tie_again() {
  if (tying.test_and_set(std::memory_order_acquire)) return;  // another thread does it
  const double now = rtc_vrel();
  const uint64_t t = ticks();
  const double period = t > from_ticks && now > from_seconds
                            ? (now - from_seconds) / static_cast<double>(t - from_ticks)
                            : tie.period.load(std::memory_order_relaxed);
  publish(t, now, period);
  from_ticks = t;
  from_seconds = now;
  tying.clear(std::memory_order_release);
}

// Readings while the clock is not the counter's: rtc_vrel, measuring the counter's rate on
// the way.
double system_reading() {
  const double now = rtc_vrel();
  int s = state.load(std::memory_order_acquire);
  if (s == kSystem) return now;
  if (tying.test_and_set(std::memory_order_acquire)) return now;
  s = state.load(std::memory_order_relaxed);
  const uint64_t t = ticks();
  if (s == kUndecided) {
    const bool usable = invariant_counter() && kernel_counts_with_it();
    from_ticks = t;
    from_seconds = now;
    state.store(usable ? kMeasuring : kSystem, std::memory_order_release);
  } else if (s == kMeasuring && now - from_seconds >= kMeasureSeconds && t > from_ticks) {
    publish(t, now, (now - from_seconds) / static_cast<double>(t - from_ticks));
    from_ticks = t;
    from_seconds = now;
    state.store(kCounter, std::memory_order_release);
  }
  tying.clear(std::memory_order_release);
  return now;
}

// A reading that is not the counter's: the clock is not (yet) the counter's, a tie is being
// published, or one is due (`due`), which this thread makes unless another one does.
__attribute__((noinline, cold)) double long_reading(bool due) {
  if (state.load(std::memory_order_acquire) != kCounter) return system_reading();
  if (due) tie_again();
  return rtc_vrel();
}

}  // namespace

extern "C" __attribute__((hot)) double tr_clock(void) {
  const uint64_t now = ticks();
  const uint32_t seq = tie.seq.load(std::memory_order_acquire);
  const uint64_t at = tie.ticks.load(std::memory_order_acquire);
  const double at_seconds = tie.seconds.load(std::memory_order_acquire);
  const double period = tie.period.load(std::memory_order_acquire);
  const uint64_t due = tie.next.load(std::memory_order_acquire);
  const bool steady = (seq & 1) == 0 && tie.seq.load(std::memory_order_relaxed) == seq;
  if (!steady || now >= due) [[unlikely]]
    return long_reading(steady);
  return at_seconds + static_cast<double>(static_cast<int64_t>(now - at)) * period;
}
