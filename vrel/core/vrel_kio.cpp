// The system-call table, bound by name at run time, its asynchronous fallbacks, and the
// thread functions looked up in the running program.
//
// Threads that make their first calls at the same time may all bind: the bindings take turns
// on a spin lock of their own (no thread function is known yet), and what they publish is
// read with acquire loads: a table's marker is stored last, once every field is in place, and
// each thread function is stored whole, so a reader finds either nothing or a callable one.
#include <dlfcn.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "vrel_module.h"

extern "C" {
VREL_kio_table _VREL_kio_ptr;
int _VREL_kio_avail = -1;
int _VREL_aio_enabled = 0;
int _first_aio_error = 0;
int app_is_threaded = -1;

int (*pthread_once_ptr)(pthread_once_t *, void (*)(void));
pthread_t (*pthread_self_ptr)(void);
int (*pthread_mutex_init_ptr)(pthread_mutex_t *, const pthread_mutexattr_t *);
int (*pthread_mutex_lock_ptr)(pthread_mutex_t *);
int (*pthread_mutex_unlock_ptr)(pthread_mutex_t *);
}

namespace {

void *program_handle = nullptr;  // only under binding_lock

// Serialises the bindings by name. Held for a few lookups, once per thread at most.
std::atomic_flag binding_lock = ATOMIC_FLAG_INIT;

class BindingTurn {
 public:
  BindingTurn() {
    while (binding_lock.test_and_set(std::memory_order_acquire)) sched_yield();
  }
  ~BindingTurn() { binding_lock.clear(std::memory_order_release); }
  BindingTurn(const BindingTurn &) = delete;
  BindingTurn &operator=(const BindingTurn &) = delete;
};

template <typename F>
void bind(F &field, void *handle, const char *name) {
  field = reinterpret_cast<F>(dlsym(handle, name));
}

// A thread function other threads may be calling through already: stored atomically.
template <typename F>
F bind_published(F &field, void *handle, const char *name) {
  F f = reinterpret_cast<F>(dlsym(handle, name));
  std::atomic_ref<F>(field).store(f, std::memory_order_release);
  return f;
}

template <typename F>
F published(F &field) {
  return std::atomic_ref<F>(field).load(std::memory_order_acquire);
}

int fallback(const char *name, bool sets_errno) {
  int saved = errno;  // the message's catalog lookup may change it
  if (std::atomic_ref<int>(_first_aio_error).fetch_add(1, std::memory_order_relaxed) == 0)
    fprintf(stderr, getmsg_zeltk_vrel(31), name);
  errno = sets_errno ? ENODEV : saved;
  return -1;
}

}  // namespace

// The fallbacks of the asynchronous group; the name is that of the call each replaces.
#define VREL_FALLBACK(ret, name, sets_errno, ...) \
  extern "C" ret name##_unavailable(__VA_ARGS__) { return fallback(#name, sets_errno); }
VREL_FALLBACK(int, aio_read, true, struct aiocb *)
VREL_FALLBACK(int, aio_read64, true, struct aiocb64 *)
VREL_FALLBACK(int, aio_write, true, struct aiocb *)
VREL_FALLBACK(int, aio_write64, true, struct aiocb64 *)
VREL_FALLBACK(int, aio_suspend, true, const struct aiocb *const[], int, const struct timespec *)
VREL_FALLBACK(int, aio_suspend64, false, const struct aiocb64 *const[], int,
              const struct timespec *)
VREL_FALLBACK(ssize_t, aio_return, true, struct aiocb *)
VREL_FALLBACK(ssize_t, aio_return64, false, struct aiocb64 *)
VREL_FALLBACK(int, aio_error, true, const struct aiocb *)
VREL_FALLBACK(int, aio_error64, false, const struct aiocb64 *)
VREL_FALLBACK(int, aio_cancel, true, int, struct aiocb *)
VREL_FALLBACK(int, aio_cancel64, true, int, struct aiocb64 *)
VREL_FALLBACK(int, aio_fsync, true, int, struct aiocb *)
VREL_FALLBACK(int, aio_fsync64, true, int, struct aiocb64 *)
VREL_FALLBACK(int, lio_listio, true, int, struct aiocb *const[], int, struct sigevent *)
VREL_FALLBACK(int, lio_listio64, true, int, struct aiocb64 *const[], int, struct sigevent *)
VREL_FALLBACK(int, aio_nwait, true, int, int, struct aiocb64 **)
VREL_FALLBACK(int, aio_init, true, const struct aioinit *)
#undef VREL_FALLBACK

extern "C" VREL_kio_table *_get_kio_ptrs(int use_next, VREL_kio_table *t) {
  if (void *dl = dlopen("libdl.so.2", RTLD_NOW)) {
    bind(t->dlopen, dl, "dlopen");
    bind(t->dlsym, dl, "dlsym");
  }
  void *libc = use_next ? RTLD_NEXT : dlopen("libc.so.6", RTLD_NOW);
  bind(t->open, libc, "open");
  bind(t->open64, libc, "open64");
  bind(t->ftruncate, libc, "ftruncate");
  bind(t->ftruncate64, libc, "ftruncate64");
  bind(t->lseek, libc, "lseek");
  bind(t->lseek64, libc, "lseek64");
  bind(t->read, libc, "read");
  bind(t->write, libc, "write");
  bind(t->close, libc, "close");
  bind(t->fsync, libc, "fsync");
  bind(t->fcntl, libc, "fcntl");
  bind(t->ffinfo, libc, "ffinfo");
  bind(t->xstat, libc, "__xstat");
  bind(t->xstat64, libc, "__xstat64");
  bind(t->fxstat, libc, "__fxstat");
  bind(t->fxstat64, libc, "__fxstat64");
  bind(t->fstatfs, libc, "fstatfs");
  bind(t->getenv, libc, "getenv");
  bind(t->unlink, libc, "unlink");
  bind(t->pread, libc, "pread");
  bind(t->pread64, libc, "pread64");
  bind(t->pwrite, libc, "pwrite");
  bind(t->pwrite64, libc, "pwrite64");
  bind(t->fstat, libc, "fstat");
  bind(t->fstat64, libc, "fstat64");
  bind(t->stat, libc, "stat");
  bind(t->stat64, libc, "stat64");
  // Marked as filled only now: a reader that sees the marker finds every field in place.
  std::atomic_ref<uint32_t>(t->marker).store(VREL_KIO_MARKER, std::memory_order_release);
  return t;
}

extern "C" VREL_kio_table *_get_aio_ptrs(int use_next, VREL_kio_table *t) {
  t->aio_found = 0;
  t->aio_read = aio_read_unavailable;
  t->aio_read64 = aio_read64_unavailable;
  t->aio_write = aio_write_unavailable;
  t->aio_write64 = aio_write64_unavailable;
  t->aio_suspend = aio_suspend_unavailable;
  t->aio_suspend64 = aio_suspend64_unavailable;
  t->aio_return = aio_return_unavailable;
  t->aio_return64 = aio_return64_unavailable;
  t->aio_error = aio_error_unavailable;
  t->aio_error64 = aio_error64_unavailable;
  t->aio_cancel = aio_cancel_unavailable;
  t->aio_cancel64 = aio_cancel64_unavailable;
  t->aio_fsync = aio_fsync_unavailable;
  t->aio_fsync64 = aio_fsync64_unavailable;
  t->lio_listio = lio_listio_unavailable;
  t->lio_listio64 = lio_listio64_unavailable;
  t->aio_nwait = aio_nwait_unavailable;
  t->aio_init = aio_init_unavailable;
  void *rt = use_next ? RTLD_NEXT : dlopen("librt.so.1", RTLD_NOW);
  if (rt == nullptr) return t;
  bind(t->aio_read, rt, "aio_read");
  if (t->aio_read == nullptr) return t;
  t->aio_found = 1;
  bind(t->aio_read64, rt, "aio_read64");
  bind(t->aio_write, rt, "aio_write");
  bind(t->aio_write64, rt, "aio_write64");
  bind(t->aio_suspend, rt, "aio_suspend");
  bind(t->aio_suspend64, rt, "aio_suspend64");
  bind(t->aio_return, rt, "aio_return");
  bind(t->aio_return64, rt, "aio_return64");
  bind(t->aio_error, rt, "aio_error");
  bind(t->aio_error64, rt, "aio_error64");
  bind(t->aio_cancel, rt, "aio_cancel");
  bind(t->aio_cancel64, rt, "aio_cancel64");
  bind(t->lio_listio, rt, "lio_listio");
  bind(t->lio_listio64, rt, "lio_listio64");
  bind(t->aio_init, rt, "aio_init");
  return t;
}

extern "C" VREL_kio_table *VREL_get_kio_ptrs(VREL_kio_table *table) {
  std::atomic_ref<uint32_t> marker(table->marker);
  if (marker.load(std::memory_order_acquire) == 0) {
    BindingTurn turn;
    if (marker.load(std::memory_order_relaxed) == 0) {
      // The asynchronous group first: the libc group sets the marker when it is done.
      _get_aio_ptrs(0, table);
      _get_kio_ptrs(0, table);
    }
  }
  std::atomic_ref<int>(_VREL_aio_enabled).store(0, std::memory_order_relaxed);
  std::atomic_ref<int>(_VREL_kio_avail).store(1, std::memory_order_relaxed);
  return table;
}

extern "C" VREL_kio_table *VREL_get_kio_ptrs_0(void) { return VREL_get_kio_ptrs(&_VREL_kio_ptr); }

extern "C" VREL_kio_table *_vrel_kio(void) {
  // The marker, not _VREL_kio_avail, tells whether this instance is bound: binding a
  // module's own table sets _VREL_kio_avail too.
  if (std::atomic_ref<uint32_t>(_VREL_kio_ptr.marker).load(std::memory_order_acquire) == 0)
    [[unlikely]] VREL_get_kio_ptrs(&_VREL_kio_ptr);
  return &_VREL_kio_ptr;
}

extern "C" int VREL_fallocate(void) { return -1; }

extern "C" long _vrel_check_pthreads(int try_thread_library) {
  BindingTurn turn;
  for (;;) {
    if (program_handle == nullptr) program_handle = dlopen(nullptr, RTLD_NOW);
    if (program_handle == nullptr) return 0;
    auto once = bind_published(pthread_once_ptr, program_handle, "pthread_once");
    std::atomic_ref<int> threaded(app_is_threaded);
    if (threaded.load(std::memory_order_relaxed) == -1)
      threaded.store(once != nullptr ? 1 : 0, std::memory_order_relaxed);
    if (once != nullptr) {
      bind_published(pthread_self_ptr, program_handle, "pthread_self");
      bind_published(pthread_mutex_init_ptr, program_handle, "pthread_mutex_init");
      bind_published(pthread_mutex_lock_ptr, program_handle, "pthread_mutex_lock");
      bind_published(pthread_mutex_unlock_ptr, program_handle, "pthread_mutex_unlock");
      return 0;
    }
    if (try_thread_library == 0) return 0;
    // No thread functions in the program: try the thread library once.
    dlclose(program_handle);
    program_handle = dlopen("libpthread.so.0", RTLD_NOW);
    if (program_handle == nullptr) return 0;
    try_thread_library = 0;
  }
}

extern "C" __attribute__((hot)) int _vrel_lock(pthread_mutex_t *lock) {
  auto fn = published(pthread_mutex_lock_ptr);
  if (lock == nullptr || fn == nullptr) return 0;
  return fn(lock);
}

extern "C" __attribute__((hot)) int _vrel_unlock(pthread_mutex_t *lock) {
  auto fn = published(pthread_mutex_unlock_ptr);
  if (lock == nullptr || fn == nullptr) return 0;
  return fn(lock);
}

extern "C" int _vrel_mutex_init(pthread_mutex_t *lock) {
  auto fn = published(pthread_mutex_init_ptr);
  if (lock == nullptr || fn == nullptr) return 0;
  return fn(lock, nullptr);
}

extern "C" long _vrel_thread_id(void) {
  auto fn = published(pthread_self_ptr);
  if (fn == nullptr) return 1;
  return static_cast<long>(fn());
}
