// The file table of the I/O library (top record of every descriptor the library opened),
// the separator line of reports, and the global and per-file locks that the entry points
// take, with their debug lines.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vrel_runtime.h"

extern "C" {

VREL_info **_G_VREL_info = nullptr;
int VREL_max_fd = 0;
int VREL_max_real_fd = 0;
int VREL_global_is_locked = 0;

int _vrel_file_table_size(int dtablesize, const char *max_fd_text, int *real_limit) {
  int limit = (dtablesize < 256 || dtablesize > 2048) ? 2048 : dtablesize;
  if (real_limit != nullptr) *real_limit = limit;
  long entries = max_fd_text != nullptr ? atoi(max_fd_text) : 0;
  if (entries < 2L * limit) entries = 2L * limit;
  return static_cast<int>(entries);
}

VREL_info *_vrel_registered(int fd) { return _vrel_top(fd); }

void _vrel_print_separator(FILE *stream) {
  if (stream == nullptr) return;
  fputs("============================================================================\n",
        stream);
}

}  // extern "C"

namespace {

int thread_id() { return static_cast<int>(_vrel_thread_id()); }

void lock_line(const char *format, const char *name) {
  if (!VREL_DEBUG_ON(VREL_DBG_GLOBAL_LOCK) || VREL_file == nullptr) return;
  fprintf(VREL_file, format, thread_id(), static_cast<void *>(&_VREL_global_lock), name);
  fflush(VREL_file);
}

}  // namespace

extern "C" {

// The global lock exists once the start-up has initialised it; before that nothing is
// registered that it would protect.
void _vrel_global_lock(const char *name) {
  if (!_vrel_running() || !VREL_do_global_locking) return;
  lock_line("%4d before Global LOCK(%p)   %s\n", name);
  _vrel_lock(&_VREL_global_lock);
  VREL_global_is_locked = 1;
  lock_line("%4d after  Global LOCK(%p)   %s\n", name);
}

void _vrel_global_unlock(const char *name) {
  if (!VREL_global_is_locked) return;
  VREL_global_is_locked = 0;
  lock_line("%4d before Global UNLOCK(%p) %s\n", name);
  _vrel_unlock(&_VREL_global_lock);
  lock_line("%4d after  Global UNLOCK(%p) %s\n", name);
}

int _vrel_fd_lock(VREL_info *top, const char *op, int fd) {
  if (!VREL_do_global_locking || top->lock == nullptr) return 0;
  const bool lines = VREL_DEBUG_ON(VREL_DBG_FD_LOCK) && VREL_file != nullptr;
  if (lines) {
    fprintf(VREL_file, "%4d before FD_LOCK : %s(%d) lock=0x%p\n", thread_id(), op, fd,
            static_cast<void *>(top->lock));
    fflush(VREL_file);
  }
  int r = _vrel_lock(top->lock);
  if (lines) {
    fprintf(VREL_file, "%4d after  FD_LOCK : %s(%d) %d=pthread_mutex_lock()\n", thread_id(), op,
            fd, r);
    fflush(VREL_file);
  }
  return 1;
}

void _vrel_fd_unlock(VREL_info *top, int taken) {
  if (!taken) return;
  const bool lines = VREL_DEBUG_ON(VREL_DBG_FD_LOCK) && VREL_file != nullptr;
  if (lines) {
    fprintf(VREL_file, "%4d before FD_UNLOCK : lock=0x%p\n", thread_id(),
            static_cast<void *>(top->lock));
    fflush(VREL_file);
  }
  _vrel_unlock(top->lock);
  if (lines) {
    fprintf(VREL_file, "%4d after  FD_UNLOCK\n", thread_id());
    fflush(VREL_file);
  }
}

}  // extern "C"
