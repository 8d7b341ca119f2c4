/* The I/O library's system-call table and its run-time thread functions. Every real file
 * call of the library and its modules goes through _VREL_kio_ptr; every lock is skipped
 * while its thread function is not bound. */
#ifndef ZELTK_VREL_KIO_H
#define ZELTK_VREL_KIO_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <aio.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VREL_KIO_MARKER 3013u

typedef struct VREL_kio_table {
  uint32_t marker;
  int (*open)(const char *, int, ...);
  int (*open64)(const char *, int, ...);
  ssize_t (*read)(int, void *, size_t);
  ssize_t (*write)(int, const void *, size_t);
  int (*close)(int);
  int (*fsync)(int);
  int (*fcntl)(int, int, ...);
  int (*ffinfo)(int, int, void *, int);
  int (*fxstat)(int, int, struct stat *);
  int (*fxstat64)(int, int, struct stat64 *);
  int (*fstatfs)(int, struct statfs *);
  off_t (*lseek)(int, off_t, int);
  off64_t (*lseek64)(int, off64_t, int);
  int (*ftruncate)(int, off_t);
  int (*ftruncate64)(int, off64_t);
  void *ext[6];                         /* asynchronous-extension slots, never bound */
  char *(*getenv)(const char *);
  int (*unlink)(const char *);
  int (*xstat64)(int, const char *, struct stat64 *);
  ssize_t (*pread)(int, void *, size_t, off_t);
  ssize_t (*pread64)(int, void *, size_t, off64_t);
  ssize_t (*pwrite)(int, const void *, size_t, off_t);
  ssize_t (*pwrite64)(int, const void *, size_t, off64_t);
  int (*xstat)(int, const char *, struct stat *);
  /* Unversioned status calls: the versioned __xstat family is absent from newer C
   * libraries, where these are the real entry points. */
  int (*fstat)(int, struct stat *);
  int (*fstat64)(int, struct stat64 *);
  int (*stat)(const char *, struct stat *);
  int (*stat64)(const char *, struct stat64 *);
  int (*aio_read)(struct aiocb *);
  int (*aio_read64)(struct aiocb64 *);
  int (*aio_write)(struct aiocb *);
  int (*aio_write64)(struct aiocb64 *);
  int (*aio_suspend)(const struct aiocb *const[], int, const struct timespec *);
  int (*aio_suspend64)(const struct aiocb64 *const[], int, const struct timespec *);
  ssize_t (*aio_return)(struct aiocb *);
  ssize_t (*aio_return64)(struct aiocb64 *);
  int (*aio_error)(const struct aiocb *);
  int (*aio_error64)(const struct aiocb64 *);
  int (*aio_cancel)(int, struct aiocb *);
  int (*aio_cancel64)(int, struct aiocb64 *);
  int (*aio_fsync)(int, struct aiocb *);
  int (*aio_fsync64)(int, struct aiocb64 *);
  int (*lio_listio)(int, struct aiocb *const[], int, struct sigevent *);
  int (*lio_listio64)(int, struct aiocb64 *const[], int, struct sigevent *);
  int (*aio_nwait)(int, int, struct aiocb64 **);
  int (*aio_init)(const struct aioinit *);
  int aio_found;
  int *popen_owner;
  void *(*dlopen)(const char *, int);
  void *(*dlsym)(void *, const char *);
} VREL_kio_table;

extern VREL_kio_table _VREL_kio_ptr;
extern int _VREL_kio_avail;
extern int _VREL_aio_enabled;
extern int _first_aio_error;
extern int app_is_threaded;

extern int (*pthread_once_ptr)(pthread_once_t *, void (*)(void));
extern pthread_t (*pthread_self_ptr)(void);
extern int (*pthread_mutex_init_ptr)(pthread_mutex_t *, const pthread_mutexattr_t *);
extern int (*pthread_mutex_lock_ptr)(pthread_mutex_t *);
extern int (*pthread_mutex_unlock_ptr)(pthread_mutex_t *);

VREL_kio_table *VREL_get_kio_ptrs(VREL_kio_table *table);
VREL_kio_table *VREL_get_kio_ptrs_0(void);
VREL_kio_table *_get_kio_ptrs(int use_next, VREL_kio_table *table);
VREL_kio_table *_get_aio_ptrs(int use_next, VREL_kio_table *table);
int VREL_fallocate(void);
long _vrel_check_pthreads(int try_thread_library);
/* The bound table, bound first when needed. */
VREL_kio_table *_vrel_kio(void);

/* Lock helpers: no-ops while the thread functions are absent or the lock is NULL. */
int _vrel_lock(pthread_mutex_t *lock);
int _vrel_unlock(pthread_mutex_t *lock);
int _vrel_mutex_init(pthread_mutex_t *lock);

/* Fallbacks of the asynchronous group: one message per process, then -1. */
int aio_read_unavailable(struct aiocb *);
int aio_read64_unavailable(struct aiocb64 *);
int aio_write_unavailable(struct aiocb *);
int aio_write64_unavailable(struct aiocb64 *);
int aio_suspend_unavailable(const struct aiocb *const[], int, const struct timespec *);
int aio_suspend64_unavailable(const struct aiocb64 *const[], int, const struct timespec *);
ssize_t aio_return_unavailable(struct aiocb *);
ssize_t aio_return64_unavailable(struct aiocb64 *);
int aio_error_unavailable(const struct aiocb *);
int aio_error64_unavailable(const struct aiocb64 *);
int aio_cancel_unavailable(int, struct aiocb *);
int aio_cancel64_unavailable(int, struct aiocb64 *);
int aio_fsync_unavailable(int, struct aiocb *);
int aio_fsync64_unavailable(int, struct aiocb64 *);
int lio_listio_unavailable(int, struct aiocb *const[], int, struct sigevent *);
int lio_listio64_unavailable(int, struct aiocb64 *const[], int, struct sigevent *);
int aio_nwait_unavailable(int, int, struct aiocb64 **);
int aio_init_unavailable(const struct aioinit *);

#ifdef __cplusplus
}
#endif

#endif
