// Test-only preload library. It interposes libc's syscall() for perf_event_open and opens a
// real kernel software event in place of every raw event (all other attributes pass
// through), so counters count, are inherited, enabled, disabled and read as on a machine
// with a counter unit. Never installed.
//
// Environment:
//   KORV_SHIM_LOG=path         append one line per open with the attributes asked for
//   KORV_SHIM_ENODEV_CPU=n     opens on CPU n fail with ENODEV
//   KORV_SHIM_FAIL_OPEN=n      the n-th open of this process fails (KORV_SHIM_FAIL_ERRNO,
//                              default EINVAL)
//   KORV_SHIM_SHORT_READ=n     the n-th read of a shim descriptor returns 4 bytes
//   KORV_SHIM_OFF=1            pass everything through unchanged
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim_events.h"

namespace {

using syscall_fn = long (*)(long, ...);
using read_fn = ssize_t (*)(int, void *, size_t);
using close_fn = int (*)(int);

constexpr int kMaxFd = 1 << 16;
std::atomic<bool> ours[kMaxFd];
std::atomic<int> opens{0};
std::atomic<int> reads{0};

syscall_fn real_syscall() {
  static syscall_fn f = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
  return f;
}
read_fn real_read() {
  static read_fn f = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
  return f;
}
close_fn real_close() {
  static close_fn f = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
  return f;
}

int env_int(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void log_open(const perf_event_attr &a, long pid, long cpu, long group, unsigned long flags,
              long result, int err) {
  const char *path = std::getenv("KORV_SHIM_LOG");
  if (path == nullptr) return;
  char line[512];
  const int n = std::snprintf(
      line, sizeof line,
      "caller=%d type=%u size=%u config=0x%llx read_format=%llu disabled=%u inherit=%u "
      "pinned=%u exclusive=%u exclude_user=%u exclude_kernel=%u exclude_hv=%u exclude_idle=%u "
      "sample_period=%llu pid=%ld cpu=%ld group_fd=%ld flags=%lu result=%ld errno=%d\n",
      static_cast<int>(getpid()), a.type, a.size, static_cast<unsigned long long>(a.config),
      static_cast<unsigned long long>(a.read_format), a.disabled, a.inherit, a.pinned,
      a.exclusive, a.exclude_user, a.exclude_kernel, a.exclude_hv, a.exclude_idle,
      static_cast<unsigned long long>(a.sample_period), pid, cpu, group, flags, result, err);
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, static_cast<size_t>(n)) != n) {
  }
  real_close()(fd);
}

long shim_perf_event_open(const perf_event_attr *attr, long pid, long cpu, long group,
                          unsigned long flags) {
  perf_event_attr asked;
  std::memset(&asked, 0, sizeof asked);
  const size_t size = attr->size ? attr->size : PERF_ATTR_SIZE_VER0;
  std::memcpy(&asked, attr, size < sizeof asked ? size : sizeof asked);

  const int nth = ++opens;
  long result = -1;
  int err = 0;
  if (nth == env_int("KORV_SHIM_FAIL_OPEN", 0)) {
    err = env_int("KORV_SHIM_FAIL_ERRNO", EINVAL);
  } else if (cpu >= 0 && cpu == env_int("KORV_SHIM_ENODEV_CPU", -2)) {
    err = ENODEV;
  } else {
    perf_event_attr real = asked;
    if (real.type == PERF_TYPE_RAW) {
      real.type = PERF_TYPE_SOFTWARE;
      real.config = korv_shim::software_event_for(asked.config);
    }
    result = real_syscall()(SYS_perf_event_open, &real, pid, cpu, group, flags);
    err = result < 0 ? errno : 0;
  }
  log_open(asked, pid, cpu, group, flags, result, err);
  if (result >= 0 && result < kMaxFd) ours[result] = true;
  errno = err;
  return result;
}

}  // namespace

extern "C" {

// Marker a test can look up to know that the shim is loaded.
int korv_shim_loaded = 1;

// Restarts the open and read numbering of the failure injections.
void korv_shim_reset(void) {
  opens = 0;
  reads = 0;
}

long syscall(long number, ...) noexcept {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_perf_event_open && env_int("KORV_SHIM_OFF", 0) == 0) {
    // pid, cpu and group descriptor are ints in the kernel's interface.
    return shim_perf_event_open(reinterpret_cast<const perf_event_attr *>(a[0]),
                                static_cast<int>(a[1]), static_cast<int>(a[2]),
                                static_cast<int>(a[3]), static_cast<unsigned long>(a[4]));
  }
  return real_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

ssize_t read(int fd, void *buf, size_t count) {
  if (fd >= 0 && fd < kMaxFd && ours[fd].load(std::memory_order_relaxed)) {
    const int nth = ++reads;
    if (nth == env_int("KORV_SHIM_SHORT_READ", 0)) {
      const ssize_t got = real_read()(fd, buf, count);
      return got > 4 ? 4 : got;
    }
  }
  return real_read()(fd, buf, count);
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxFd) ours[fd] = false;
  return real_close()(fd);
}

}  // extern "C"
