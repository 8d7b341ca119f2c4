// Asynchronous and list I/O entry points. The library's own asynchronous I/O is never
// enabled, so each of these calls ends the program with message 9 of set 8 before any I/O.
#include <aio.h>

#include <cstdio>
#include <cstdlib>

#include "vrel_runtime.h"

namespace {

bool debug_on() {
  return _vrel_running() && VREL_DEBUG_ON(VREL_DBG_DEBUG) && VREL_file != nullptr;
}

[[noreturn]] void stop(const char *name) {
  _VREL_check_aio_fallthru(name);
  exit(-1);  // not reached: the check never returns while aio is disabled
}

}  // namespace

extern "C" {

int _VREL_check_aio_fallthru(const char *name) {
  _vrel_kio();
  if (__atomic_load_n(&_VREL_aio_enabled, __ATOMIC_RELAXED)) return 0;
  fprintf(stderr, getmsg_zeltk_vrel(9), name);
  fflush(stderr);
  if (VREL_file != nullptr) fflush(VREL_file);
  _vrel_global_unlock("listio64");
  exit(-1);
}

int VREL_aio_read64(int fd, struct aiocb64 *) {
  if (debug_on()) fprintf(VREL_file, "VREL_aio_read64(%d)\n", fd);
  stop("VREL_aio_read64");
}

int VREL_aio_write64(int fd, struct aiocb64 *) {
  if (debug_on()) fprintf(VREL_file, "VREL_aio_write64(%d)\n", fd);
  stop("VREL_aio_write64");
}

int VREL_aio_suspend64(int n, struct aiocb64 **) {
  _vrel_global_lock("aio_suspend64");
  if (debug_on()) fprintf(VREL_file, "VREL_aio_suspend64(%d,)\n", n);
  stop("VREL_aio_suspend64");
}

int VREL_aio_nwait64(int, int, struct aiocb64 **) {
  _vrel_global_lock("aio_nwait64");
  stop("VREL_aio_nwait");
}

int VREL_lio_listio64(int mode, struct aiocb64 **, int n) {
  _vrel_global_lock("listio64");
  if (debug_on()) {
    fprintf(VREL_file, "VREL_lio_listio64(%d,,%d)\n", mode, n);
    fflush(VREL_file);
  }
  stop("VREL_lio_listio64");
}

int VREL_aio_cancel64(int fd, struct aiocb64 *cb) {
  _vrel_global_lock("aio_cancel64");
  if (debug_on())
    fprintf(VREL_file, "VREL_aio_cancel64(%d,%d)\n", fd, cb != nullptr ? cb->aio_fildes : -1);
  stop("VREL_aio_cancel64");
}

}  // extern "C"
