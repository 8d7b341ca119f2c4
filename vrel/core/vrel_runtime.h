/* Run-time state of libzeltvrel: start-up, the file table and its locks, the tracked output
 * streams, statistics dumps, the dump signal, exit processing, and the base module ulvan.
 * Declarations shared by the core's entry points and the modules. */
#ifndef ZELTK_VREL_RUNTIME_H
#define ZELTK_VREL_RUNTIME_H

#include "vrel_module.h"

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Start-up ---- */
extern int _VREL_initialized;
extern pthread_once_t vrel_once_block;
extern int VREL_do_global_locking;
extern pthread_mutex_t _VREL_global_lock;
extern int VREL_global_is_locked;
extern int _VREL_signal_number;
extern pthread_mutex_t _VREL_signal_lock;
extern int mp_i_world_id, mp_i_world_rank;
/* This library's own: an instrumented program that links libzelt as well has copies of its
 * own under the same names. */
__attribute__((visibility("hidden"))) extern int agent_id;
__attribute__((visibility("hidden"))) extern struct timeval tm;
extern pthread_mutex_t _dyrn_send_lock;

int _VREL_file_init(void);
int _VREL_file_thread_init(void);
void VREL_stats_init(void);
int _VREL_heading_print(FILE *stream);
void VREL_timestamp(FILE *stream);
/* Starts the library when it has not been started. */
void _vrel_ensure_started(void);
/* Non-zero in the thread that is running the start-up. */
int _vrel_starting(void);
/* Non-zero once the start-up has completed, and in the thread running it. What the start-up
 * sets up (file table, global lock, debug keywords, statistics stream) is looked at only when
 * this holds: the acquire load makes all of it visible, and a call that finds the library not
 * yet started falls through to the real call without touching it. */
static inline int _vrel_running(void) {
  return __atomic_load_n(&_VREL_initialized, __ATOMIC_ACQUIRE) != 0 || _vrel_starting();
}
/* VREL_error is written by calls in any thread. */
static inline void _vrel_set_error(int code) {
  __atomic_store_n(&VREL_error, code, __ATOMIC_RELAXED);
}

/* ---- File table ---- */
extern VREL_info **_G_VREL_info;
extern int VREL_max_fd;
extern int VREL_max_real_fd;
/* Sizes the table from the descriptor limit and VREL_MAX_FD (NULL: unset). */
int _vrel_file_table_size(int dtablesize, const char *max_fd_text, int *real_limit);
/* The registered top record of fd, or NULL. */
VREL_info *_vrel_registered(int fd);
/* The same, inline for the per-call paths; _vrel_table_top for callers that have seen the
 * library running. */
static inline VREL_info *_vrel_table_top(int fd) {
  if (fd < 0 || fd >= VREL_max_fd || _G_VREL_info == NULL) return NULL;
  VREL_info *top = _G_VREL_info[fd];
  return (top != NULL && top->marker == VREL_INFO_MARKER) ? top : NULL;
}
static inline VREL_info *_vrel_top(int fd) {
  return _vrel_running() ? _vrel_table_top(fd) : NULL;
}

/* The real status calls of a descriptor: the versioned forms with version 1 where the C
 * library has them, else the plain ones. */
static inline int _vrel_real_fstat64(int fd, struct stat64 *buf) {
  VREL_kio_table *k = _vrel_kio();
  return k->fxstat64 != NULL ? k->fxstat64(1, fd, buf) : k->fstat64(fd, buf);
}
static inline int _vrel_real_fstat(int fd, struct stat *buf) {
  VREL_kio_table *k = _vrel_kio();
  return k->fxstat != NULL ? k->fxstat(1, fd, buf) : k->fstat(fd, buf);
}

/* Global-lock and per-file-lock helpers with their debug lines. */
void _vrel_global_lock(const char *name);
void _vrel_global_unlock(const char *name);
/* Takes the top record's lock when global locking is on and the record has one; returns 1
 * when it was taken. */
int _vrel_fd_lock(VREL_info *top, const char *op, int fd);
void _vrel_fd_unlock(VREL_info *top, int taken);

/* Separator line that ends a report (76 '=' characters). */
void _vrel_print_separator(FILE *stream);

/* The versioned status calls: the first call of each with another version than 1 warns. */
#ifdef __cplusplus
void _vrel_stat_version_check(const char *function, int ver, bool *warned);
#endif

/* ---- Tracked output streams ---- */
#define VREL_TRACKED_STREAMS 20
#define VREL_TRACKED_PATH_MAX 264
typedef struct vrel_tracked_stream {
  FILE *file;
  pthread_mutex_t lock;
  char *path;
  int use_count;
  int keep;
} vrel_tracked_stream;
extern vrel_tracked_stream VREL_F_track[VREL_TRACKED_STREAMS];

vrel_tracked_stream *VREL_fopen_locked(const char *path, const char *mode, int *shared,
                                       int keep);
FILE *VREL_fopen(const char *path, const char *mode, int *shared, int keep);
int VREL_fclose(FILE *stream, int force);
/* As VREL_fopen_locked, but a file that cannot be created gives NULL instead of ending
 * the process. */
vrel_tracked_stream *_vrel_fopen_soft(const char *path, const char *mode, int *shared,
                                      int keep);

/* ---- Dumps and the dump signal ---- */
int VREL_dump_by_info(VREL_info *top, const char *label, int forced);
void VREL_dump_master(VREL_info *top);
int _VREL_signal_setup(int signal_number);
void VREL_signal_dump(int signal_number);

/* ---- Exit ---- */
void _VREL_cleanup(void);
void atexit_handler(void);

/* ---- Process-wide work of pf and trace, called by name ---- */
void _pf_atexit_flushonexit(void);
void _pf_atexit_stats_out(void);
void _trace_global_stats_out(const char *label);
void trace_xml_trailer_print(FILE *stream);
void pf_reassign_stats(FILE *old_stream);
void trace_reassign_stats(FILE *old_stream);

/* ---- Base module ---- */
/* Its read and write slot (1, 2, 10, 11, 14 to 17). */
__attribute__((visibility("hidden"))) int _vrel_ulvan_rw(VREL_info *info, VREL_packet *p);
/* The real calls behind that slot, for callers that have no packet, are in ulvan.h. */
extern VREL_ep ulvan_ep;
extern VREL_module_definition ulvan_definition;
extern VREL_module_table VREL_ulvan_table;

/* ---- Asynchronous and list I/O (the entry points are in vrel.h) ---- */
int _VREL_check_aio_fallthru(const char *name);

#ifdef __cplusplus
}

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

/* Holds a lock for a short critical section of a per-call path. While the process has a
 * single thread there is nobody to exclude and the lock is not taken: a thread that could
 * enter the section can only be started by this one, after the section (what the section
 * calls starts none that would). The choice made at the start holds for the release. */
class vrel_section_lock {
 public:
  explicit vrel_section_lock(pthread_mutex_t *lock) : lock_(contended(lock)) {
    if (lock_ != nullptr) _vrel_lock(lock_);
  }
  ~vrel_section_lock() {
    if (lock_ != nullptr) _vrel_unlock(lock_);
  }
  vrel_section_lock(const vrel_section_lock &) = delete;
  vrel_section_lock &operator=(const vrel_section_lock &) = delete;

 private:
  static pthread_mutex_t *contended(pthread_mutex_t *lock) {
#if __has_include(<sys/single_threaded.h>)
    if (__libc_single_threaded) return nullptr;
#endif
    return lock;
  }
  pthread_mutex_t *lock_;
};
#endif

#endif
