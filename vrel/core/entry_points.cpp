// Per-descriptor entry points of the I/O library: each finds the top record of its descriptor,
// takes the file's lock, sends one request packet to the matching slot of the top module and
// returns its result. A descriptor the library did not open goes to the real call.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "ulvan.h"
#include "vrel_packet.h"
#include "vrel_runtime.h"

namespace {

// DEBUG is off in a measured run: the check costs a load and one predicted branch. The
// keywords are the start-up's: not looked at before it has completed.
inline bool debug_on() {
  if (_vrel_running() && VREL_DEBUG_ON(VREL_DBG_DEBUG)) [[unlikely]]
    return VREL_file != nullptr;
  return false;
}

// Holds the file's lock for the duration of one call.
class FdCall {
 public:
  FdCall(VREL_info *top, const char *op, int fd)
      : top_(top), taken_(top->lock != nullptr ? _vrel_fd_lock(top, op, fd) : 0) {}
  ~FdCall() {
    if (taken_) [[unlikely]]
      _vrel_fd_unlock(top_, taken_);
  }
  FdCall(const FdCall &) = delete;
  FdCall &operator=(const FdCall &) = delete;

 private:
  VREL_info *top_;
  int taken_;
};

VREL_info *unopened(void) {
  _vrel_set_error(VREL_ERR_UNOPENED_FD);
  return nullptr;
}

// The top record of fd when a call may take the short way: the start-up has completed,
// DEBUG is off (no call and result lines) and the record has no lock for the entry point to
// take. NULL sends the call the whole way, which also serves the thread running the start-up
// and descriptors the library did not open.
inline __attribute__((always_inline)) VREL_info *quiet_top(int fd) {
  if (__atomic_load_n(&_VREL_initialized, __ATOMIC_ACQUIRE) == 0 ||
      VREL_DEBUG_ON(VREL_DBG_DEBUG)) [[unlikely]]
    return nullptr;
  VREL_info *top = _vrel_table_top(fd);
  return top != nullptr && top->lock == nullptr ? top : nullptr;
}

// A read or write request through a packet with buffer, count and (positioned) offset to the
// top module's slot `fn`; a non-zero aio_errno goes to errno. The result is the slot's, in
// the entry point's type R.
template <typename R, int kCode, bool kPositioned>
__attribute__((noinline, hot)) R send_transfer(VREL_info *top, VREL_op_fn fn, void *buf, size_t n,
                                          off_t offset) {
  VREL_packet p;
  vrel_packet::prepare(&p, kCode);
  p.acb->aio_buf = buf;
  p.acb->aio_nbytes = n;
  if (kPositioned) {
    p.cmd = 1;
    p.aio_whence = 0;
    p.acb->aio_offset = offset;
  }
  const int r = fn(top, &p);
  if (p.aio_errno != 0) [[unlikely]]
    errno = p.aio_errno;
  return r;
}

// A read or write request to `slot` of the top module. When the slot is the base module's,
// its work is done here without a packet, which would have no other reader; errno is then
// already what the packet's aio_errno would have been.
template <typename R, int kCode, bool kPositioned>
inline __attribute__((always_inline)) R transfer(VREL_info *top, VREL_op_fn VREL_ep::*slot,
                                                 void *buf, size_t n, off_t offset) {
  const VREL_op_fn fn = top->ep->*slot;
  if (fn == _vrel_ulvan_rw) [[likely]]
    return (kCode & 1) != 0 ? ulvan::write_direct<R, kPositioned>(top, buf, n, offset)
                            : ulvan::read_direct(top, kPositioned, buf, n, offset);
  return send_transfer<R, kCode, kPositioned>(top, fn, buf, n, offset);
}

// The whole way of read and write: the call line, the lookup, the file's lock, the request
// and the result line; the real call for a descriptor the library did not open.
template <int kCode>
__attribute__((noinline)) ssize_t sequential(int fd, void *buf, size_t n) {
  constexpr bool kWrite = (kCode & 1) != 0;
  const char *call_line = kWrite ? "VREL_write(%d,,%zd)\n" : "VREL_read(%d,,%zd)\n";
  if (debug_on()) fprintf(VREL_file, call_line, fd, static_cast<ssize_t>(n));
  VREL_info *top = _vrel_top(fd);
  if (top == nullptr) [[unlikely]] {
    unopened();
    return kWrite ? _vrel_kio()->write(fd, buf, n) : _vrel_kio()->read(fd, buf, n);
  }
  FdCall lock(top, kWrite ? "write" : "read", fd);
  const ssize_t r = transfer<ssize_t, kCode, false>(
      top, kWrite ? &VREL_ep::write : &VREL_ep::read, buf, n, 0);
  const char *result_line = kWrite ? "VREL_write(%d,,%d)=%zd\n" : "VREL_read(%d,,%d)=%zd\n";
  if (debug_on()) fprintf(VREL_file, result_line, fd, static_cast<int>(n), r);
  return r;
}

// pread, pread64, pwrite, pwrite64 share everything but their names and slots.
struct Positioned {
  const char *name;
  const char *call_line;
  const char *result_line;
  VREL_op_fn VREL_ep::*slot;
  bool narrow;  // the offset printed as an int
  ssize_t (*real)(int, void *, size_t, off_t);
};

// The whole way of the positioned calls, as of read and write.
template <int kCode>
__attribute__((noinline)) int positioned(const Positioned &c, int fd, void *buf, int n,
                                         off_t offset) {
  if (debug_on()) {
    if (c.narrow)
      fprintf(VREL_file, c.call_line, fd, n, static_cast<int>(offset));
    else
      fprintf(VREL_file, c.call_line, fd, n, static_cast<long long>(offset));
  }
  VREL_info *top = _vrel_top(fd);
  if (top == nullptr) [[unlikely]] {
    unopened();
    return static_cast<int>(c.real(fd, buf, static_cast<size_t>(n), offset));
  }
  FdCall lock(top, c.name, fd);
  const int r = transfer<int, kCode, true>(top, c.slot, buf, static_cast<size_t>(n), offset);
  if (debug_on()) {
    if (c.narrow)
      fprintf(VREL_file, c.result_line, fd, n, static_cast<int>(offset), r);
    else
      fprintf(VREL_file, c.result_line, fd, n, static_cast<long long>(offset), r);
  }
  return r;
}

// A positioned call: the short way when quiet_top allows it, else the whole way.
template <int kCode>
inline __attribute__((always_inline)) int positioned_call(const Positioned &c, int fd,
                                                          void *buf, int n, off_t offset) {
  if (VREL_info *top = quiet_top(fd)) [[likely]]
    return transfer<int, kCode, true>(top, c.slot, buf, static_cast<size_t>(n), offset);
  return positioned<kCode>(c, fd, buf, n, offset);
}

ssize_t real_pread(int fd, void *buf, size_t n, off_t off) { return _vrel_kio()->pread(fd, buf, n, off); }
ssize_t real_pread64(int fd, void *buf, size_t n, off_t off) {
  return _vrel_kio()->pread64(fd, buf, n, off);
}
ssize_t real_pwrite(int fd, void *buf, size_t n, off_t off) {
  return _vrel_kio()->pwrite(fd, buf, n, off);
}
ssize_t real_pwrite64(int fd, void *buf, size_t n, off_t off) {
  return _vrel_kio()->pwrite64(fd, buf, n, off);
}

const Positioned kPread{"pread", "VREL_pread(%d,,%d,%d)\n", "VREL_pread(%d,,%d,%d)=%d\n",
                        &VREL_ep::pread, true, real_pread};
const Positioned kPread64{"pread64", "VREL_pread64(%d,,%d,%lld)\n",
                          "VREL_pread64(%d,,%d,%lld)=%d\n", &VREL_ep::pread64, false,
                          real_pread64};
const Positioned kPwrite{"pwrite", "VREL_pwrite(%d,,%d,%d)\n", "VREL_pwrite(%d,,%d,%d)=%d\n",
                         &VREL_ep::pwrite, true, real_pwrite};
const Positioned kPwrite64{"pwrite64", "VREL_pwrite64(%d,,%d,%lld)\n",
                           "VREL_pwrite64(%d,,%d,%lld)=%d\n", &VREL_ep::pwrite64, false,
                           real_pwrite64};

// A call that sends one packet of `code` to `slot` and leaves errno as the modules left it.
template <typename Fill>
int simple(VREL_info *top, int code, VREL_op_fn VREL_ep::*slot, Fill fill) {
  VREL_packet p;
  vrel_packet::prepare(&p, code);
  fill(p);
  return (top->ep->*slot)(top, &p);
}

// VREL_fstat64 and VREL_fstat: the same request with their own code and buffer type.
template <typename Buf>
int status_call(int fd, Buf *buf, const char *name, int code, int (*real)(int, Buf *)) {
  if (debug_on()) fprintf(VREL_file, "VREL_%s(%d)\n", name, fd);
  VREL_info *top = _vrel_top(fd);
  if (top == nullptr) [[unlikely]] {
    unopened();
    return real(fd, buf);
  }
  FdCall lock(top, name, fd);
  int r = simple(top, code, &VREL_ep::fstat64, [&](VREL_packet &p) { p.stat_buf = buf; });
  if (debug_on()) fprintf(VREL_file, "VREL_%s(%d)=%d\n", name, fd, r);
  return r;
}

}  // namespace

extern "C" {

__attribute__((hot)) ssize_t VREL_read(int fd, void *buf, size_t n) {
  if (VREL_info *top = quiet_top(fd)) [[likely]]
    return transfer<ssize_t, VREL_CODE_READ, false>(top, &VREL_ep::read, buf, n, 0);
  return sequential<VREL_CODE_READ>(fd, buf, n);
}

__attribute__((hot)) ssize_t VREL_write(int fd, const void *buf, size_t n) {
  if (VREL_info *top = quiet_top(fd)) [[likely]]
    return transfer<ssize_t, VREL_CODE_WRITE, false>(top, &VREL_ep::write,
                                                     const_cast<void *>(buf), n, 0);
  return sequential<VREL_CODE_WRITE>(fd, const_cast<void *>(buf), n);
}

__attribute__((hot)) int VREL_pread(int fd, void *buf, int n, off_t offset) {
  return positioned_call<VREL_CODE_READ>(kPread, fd, buf, n, offset);
}

__attribute__((hot)) int VREL_pread64(int fd, void *buf, int n, off_t offset) {
  return positioned_call<VREL_CODE_READ>(kPread64, fd, buf, n, offset);
}

__attribute__((hot)) int VREL_pwrite(int fd, const void *buf, int n, off_t offset) {
  return positioned_call<VREL_CODE_WRITE>(kPwrite, fd, const_cast<void *>(buf), n, offset);
}

__attribute__((hot)) int VREL_pwrite64(int fd, const void *buf, int n, off_t offset) {
  return positioned_call<VREL_CODE_WRITE>(kPwrite64, fd, const_cast<void *>(buf), n, offset);
}

off_t VREL_lseek64(int fd, off_t offset, int whence) {
  if (debug_on())
    fprintf(VREL_file, "VREL_lseek64(%d,%lld,%d)\n", fd, static_cast<long long>(offset), whence);
  VREL_info *top = _vrel_top(fd);
  if (top == nullptr) [[unlikely]] {
    unopened();
    return _vrel_kio()->lseek64(fd, offset, whence);
  }
  FdCall lock(top, "lseek64", fd);
  VREL_packet p;
  vrel_packet::prepare(&p, VREL_CODE_SEEK);
  p.acb->aio_offset = offset;
  p.aio_whence = whence;
  int64_t r = top->ep->lseek64(top, &p);
  if (r < 0) errno = p.aio_errno != 0 ? p.aio_errno : (errno != 0 ? errno : EINVAL);
  if (debug_on())
    fprintf(VREL_file, "VREL_lseek64(%d,%lld,%d)=%lld\n", fd, static_cast<long long>(offset),
            whence, static_cast<long long>(r));
  return r;
}

off_t VREL_lseek(int fd, off_t offset, int whence) { return VREL_lseek64(fd, offset, whence); }

int VREL_fcntl(int fd, int cmd, void *arg) {
  if (debug_on()) fprintf(VREL_file, "VREL_fcntl(%d,%d,)\n", fd, cmd);
  VREL_info *top = _vrel_top(fd);
  if (top == nullptr) [[unlikely]] {
    unopened();
    return _vrel_kio()->fcntl(fd, cmd, arg);
  }
  FdCall lock(top, "fcntl", fd);
  const bool unlink_lines = VREL_DEBUG_ON(VREL_DBG_UNLINK) && VREL_file != nullptr;
  int r;
  if (cmd == VREL_FCNTL_MARK_AS_UNLINK) {
    if (unlink_lines) fprintf(VREL_file, "VREL_fcntl(VREL_FCNTL_MARK_AS_UNLINK,%s)\n", top->name);
    top->flags |= VREL_INFO_UNLINK_AT_CLOSE;
    r = 0;
  } else {
    if (cmd == VREL_FCNTL_UNLINK) {
      if (unlink_lines) fprintf(VREL_file, "VREL_fcntl(VREL_FCNTL_UNLINK,%s)\n", top->name);
      arg = top->name;
    }
    r = simple(top, VREL_CODE_FCNTL, &VREL_ep::fcntl, [&](VREL_packet &p) {
      p.cmd = cmd;
      p.arg = arg;
    });
  }
  if (debug_on()) fprintf(VREL_file, "VREL_fcntl(%d,%d,)=%d\n", fd, cmd, r);
  return r;
}

int VREL_ftruncate64(int fd, off_t length) {
  if (debug_on())
    fprintf(VREL_file, "VREL_ftruncate64(%d,%lld)\n", fd, static_cast<long long>(length));
  VREL_info *top = _vrel_top(fd);
  if (top == nullptr) [[unlikely]] {
    unopened();
    return _vrel_kio()->ftruncate64(fd, length);
  }
  FdCall lock(top, "ftruncate", fd);
  int r = simple(top, VREL_CODE_TRUNC, &VREL_ep::trunc,
                 [&](VREL_packet &p) { p.acb->aio_offset = length; });
  if (debug_on())
    fprintf(VREL_file, "VREL_ftruncate64(%d,%lld)=%d\n", fd, static_cast<long long>(length), r);
  return r;
}

int VREL_ftruncate(int fd, off_t length) { return VREL_ftruncate64(fd, length); }

int VREL_fstat64(int fd, struct stat64 *buf) {
  return status_call(fd, buf, "fstat64", VREL_CODE_FSTAT64, _vrel_real_fstat64);
}

int VREL_fstat(int fd, struct stat *buf) {
  return status_call(fd, buf, "fstat", VREL_CODE_FSTAT, _vrel_real_fstat);
}

int VREL_ffinfo(int fd, int cmd, void *buf, int length) {
  if (debug_on()) fprintf(VREL_file, "VREL_ffinfo(%d)\n", fd);
  VREL_info *top = _vrel_top(fd);
  if (top == nullptr) [[unlikely]] {
    unopened();
    errno = EBADF;
    return -1;
  }
  FdCall lock(top, "ffinfo", fd);
  int r = simple(top, VREL_CODE_FFINFO, &VREL_ep::ffinfo, [&](VREL_packet &p) {
    p.ffinfo_cmd = cmd;
    p.ffinfo_buf = buf;
    p.ffinfo_len = length;
  });
  if (debug_on()) fprintf(VREL_file, "VREL_ffinfo(%d)=%d\n", fd, r);
  return r;
}

int VREL_fsync(int fd) {
  if (debug_on()) fprintf(VREL_file, "VREL_fsync(%d)\n", fd);
  VREL_info *top = _vrel_top(fd);
  if (top == nullptr) [[unlikely]] {
    unopened();
    return _vrel_kio()->fsync(fd);
  }
  FdCall lock(top, "fsync", fd);
  int r = simple(top, VREL_CODE_SYNC, &VREL_ep::sync, [](VREL_packet &) {});
  if (debug_on()) fprintf(VREL_file, "VREL_fsync(%d)=%d\n", fd, r);
  return r;
}

// There is nothing to flush for a descriptor the library did not open: -1 with EBADF.
int VREL_flush(int fd) {
  if (debug_on()) fprintf(VREL_file, "VREL_flush(%d)\n", fd);
  VREL_info *top = _vrel_top(fd);
  if (top == nullptr) [[unlikely]] {
    unopened();
    errno = EBADF;
    return -1;
  }
  FdCall lock(top, "flush", fd);
  int r = simple(top, VREL_CODE_FLUSH, &VREL_ep::flush, [](VREL_packet &) {});
  if (debug_on()) fprintf(VREL_file, "VREL_flush(%d)=%d\n", fd, r);
  return r;
}

void _vrel_stat_version_check(const char *function, int ver, bool *warned) {
  if (ver == 1) return;
  std::atomic_ref<bool> once(*warned);
  if (once.load(std::memory_order_relaxed) || once.exchange(true, std::memory_order_relaxed))
    return;
  fprintf(stderr, getmsg_zeltk_vrel(21), function, ver, 1);
  if (VREL_file != nullptr)
    fprintf(VREL_file, "%s : potential trouble : ver=%d _STAT_VER=%d\n", function, ver, 1);
}

int VREL_fxstat64(int ver, int fd, struct stat64 *buf) {
  static bool warned = false;
  _vrel_stat_version_check("VREL_fxstat64", ver, &warned);
  return VREL_fstat64(fd, buf);
}

int VREL_fxstat(int ver, int fd, struct stat *buf) {
  static bool warned = false;
  _vrel_stat_version_check("VREL_fxstat", ver, &warned);
  return VREL_fstat(fd, buf);
}

int VREL_fstatfs(int fd, struct statfs *buf) { return _vrel_kio()->fstatfs(fd, buf); }

}  // extern "C"
