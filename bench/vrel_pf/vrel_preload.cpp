// A preload library for benchmarks: a program that uses the plain file calls (fio, say)
// has its opens of the files whose names end in $VREL_PRELOAD_SUFFIX made through the I/O
// library, and its reads, writes and closes of those descriptors sent there. Everything
// else goes to the C library. Benchmark use only.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "vrel.h"

namespace {

// Bound of the table below. is_routed tests a descriptor against it before indexing, so negative
// and larger numbers count as not routed.
constexpr int kMaxFd = 65536;
// One flag per descriptor number, all false at start because static storage is zeroed. Relaxed
// order is enough since a flag publishes no other data.
std::atomic<bool> routed[kMaxFd];

// Compares the tail of the path: "/d/a.pf" with suffix ".pf" has n = 7 and m = 3, so the
// comparison starts at index 4. An empty suffix would match every path, so it selects none, as an
// unset one does.
bool chosen(const char *path) {
  const char *suffix = getenv("VREL_PRELOAD_SUFFIX");
  if (path == nullptr || suffix == nullptr || suffix[0] == '\0') return false;
  const size_t n = strlen(path), m = strlen(suffix);
  // The length test must come first, or path + n - m could point before the string.
  return n >= m && strcmp(path + n - m, suffix) == 0;
}

bool is_routed(int fd) { return fd >= 0 && fd < kMaxFd && routed[fd].load(std::memory_order_relaxed); }

// RTLD_NEXT searches the libraries after this one, so a wrapper gets the real function and not
// itself. Callers keep the result in a static, so each looks it up once.
template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int open_routed(const char *path, int flags, mode_t mode) {
  int fd = VREL_open64(path, flags, static_cast<int>(mode), nullptr);
  if (fd >= 0 && fd < kMaxFd) routed[fd].store(true, std::memory_order_relaxed);
  return fd;
}

mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (chosen(path)) return open_routed(path, flags, mode);
  static auto real = next<int (*)(const char *, int, ...)>("open64");
  return real(path, flags, mode);
}

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (chosen(path)) return open_routed(path, flags, mode);
  static auto real = next<int (*)(const char *, int, ...)>("open");
  return real(path, flags, mode);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t off) {
  if (is_routed(fd)) return VREL_pread64(fd, buf, static_cast<int>(n), off);
  static auto real = next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
  return real(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off) {
  if (is_routed(fd)) return VREL_pwrite64(fd, buf, static_cast<int>(n), off);
  static auto real = next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
  return real(fd, buf, n, off);
}

ssize_t read(int fd, void *buf, size_t n) {
  if (is_routed(fd)) return VREL_read(fd, buf, n);
  static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
  return real(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n) {
  if (is_routed(fd)) return VREL_write(fd, buf, n);
  static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
  return real(fd, buf, n);
}

int close(int fd) {
  if (is_routed(fd)) {
    // Cleared before the close, because afterwards another thread's open may get the same number,
    // and a late store would wipe its new mark.
    routed[fd].store(false, std::memory_order_relaxed);
    return VREL_close(fd);
  }
  static auto real = next<int (*)(int)>("close");
  return real(fd);
}

}  // extern "C"
