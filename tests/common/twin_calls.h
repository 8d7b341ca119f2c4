// A file opened through the I/O library and its twin opened with the plain system calls: each
// call is made on both, keeping both results and errnos, so that a replay can compare them.
#ifndef ZELTK_TESTS_COMMON_TWIN_CALLS_H
#define ZELTK_TESTS_COMMON_TWIN_CALLS_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "vrel.h"

namespace vrel_test {

struct TwinCalls {
  int vfd = -1, pfd = -1;        // the library's descriptor, the twin's
  std::vector<char> vbuf, pbuf;  // what reads bring back, one buffer each
  long long vr = 0, pr = 0;      // results of the last call
  int ve = 0, pe = 0;            // errno after the last call

  explicit TwinCalls(size_t buffer) : vbuf(buffer), pbuf(buffer) {}

  template <typename V, typename P>
  void both(V vcall, P pcall) {
    errno = 0;
    vr = vcall();
    ve = errno;
    errno = 0;
    pr = pcall();
    pe = errno;
  }
  // The results differ, or both calls failed with different errnos.
  bool differ() const { return vr != pr || (vr < 0 && ve != pe); }
  // The bytes the last read brought back agree, as far as the library's read went.
  bool same_bytes() const { return vr <= 0 || memcmp(vbuf.data(), pbuf.data(), vr) == 0; }

  void write(const char *src, int len) {
    both([&] { return VREL_write(vfd, src, len); }, [&] { return ::write(pfd, src, len); });
  }
  bool read(int len) {
    both([&] { return VREL_read(vfd, vbuf.data(), len); },
         [&] { return ::read(pfd, pbuf.data(), len); });
    return same_bytes();
  }
  bool pread(int len, off_t off) {
    both([&] { return VREL_pread64(vfd, vbuf.data(), len, off); },
         [&] { return ::pread(pfd, pbuf.data(), len, off); });
    return same_bytes();
  }
  void pwrite(const char *src, int len, off_t off) {
    both([&] { return VREL_pwrite64(vfd, src, len, off); },
         [&] { return ::pwrite(pfd, src, len, off); });
  }
  void lseek(off_t where, int whence) {
    both([&] { return VREL_lseek64(vfd, where, whence); },
         [&] { return ::lseek(pfd, where, whence); });
  }
  void ftruncate(off_t to) {
    both([&] { return VREL_ftruncate64(vfd, to); }, [&] { return ::ftruncate(pfd, to); });
  }
  void fstat(struct stat &vs, struct stat &ps) {
    both([&] { return VREL_fstat(vfd, &vs); }, [&] { return ::fstat(pfd, &ps); });
  }
  void fsync() {
    both([&] { return VREL_fsync(vfd); }, [&] { return ::fsync(pfd); });
  }
  void close() {
    both([&] { return VREL_close(vfd); }, [&] { return ::close(pfd); });
  }
};

}  // namespace vrel_test

#endif
