/* Application interface of libzeltvrel: the VREL_* file calls used in place of the POSIX
 * ones, the open-time extension record, the library's control numbers and error codes, and
 * the utilities the library offers to applications. */
#ifndef ZELTK_VREL_H
#define ZELTK_VREL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#ifdef __cplusplus
extern "C" {
#endif

struct stat64; /* complete only with large-file interfaces; the calls take a pointer */

/* Open-time extension record, full form (first word is the marker). */
#define VREL_EXTRA_MARKER 0x7a78746cu

#define VREL_EXTRA_IGNORE_FILES    0x02 /* do not consult VREL_FILES */
#define VREL_EXTRA_NO_DEFAULTS     0x04 /* do not apply VREL_DEFAULTS options */
#define VREL_EXTRA_STAT_OPEN       0x08 /* open only to stat or remove the file */
#define VREL_EXTRA_QUIET_CLOSE     0x80 /* no separator line after the close reports */

typedef struct vrel_extra {
  uint32_t marker;          /* VREL_EXTRA_MARKER */
  int reserved;             /* carried over from the short form, not interpreted */
  int64_t bufsiz;           /* caller's buffer size; 1 when no record was passed */
  char *modules;            /* module list used when VREL_FILES gives none */
  char *logical_name;       /* second name matched against the VREL_FILES patterns */
  int flags;                /* VREL_EXTRA_* bits */
  int error;                /* errno of a failed module open */
} vrel_extra;

/* Short form: no marker, no flags, no error cell. */
typedef struct vrel_extra_short {
  int ignored;
  int reserved;
  int64_t bufsiz;
  char *modules;
  char *logical_name;
} vrel_extra_short;

/* Private fcntl commands understood by the module stacks. */
#define VREL_FCNTL_GETFD          4097
#define VREL_FCNTL_DUMP_STATS     4100
#define VREL_FCNTL_GET_VFSTYPE    4101
#define VREL_FCNTL_UNLINK         4102
#define VREL_FCNTL_GET_ALT_NAME   4103
#define VREL_FCNTL_PAGE_INFO      4106
#define VREL_FCNTL_MARK_AS_UNLINK 4107
#define VREL_FCNTL_ALLOCATE       4108

/* Library error codes kept in VREL_error. */
#define VREL_ERR_BASE          10000
#define VREL_ERR_MALLOC        10001
#define VREL_ERR_MAX_FILES     10002
#define VREL_ERR_UNOPENED_FD   10003
#define VREL_ERR_PARSE         10004

extern int VREL_error;
extern int data_mode;

/* File calls. */
int VREL_open64(const char *name, int flags, int mode, vrel_extra *extra);
int VREL_open(const char *name, int flags, int mode, vrel_extra *extra);
int VREL_close(int fd);
ssize_t VREL_read(int fd, void *buf, size_t n);
ssize_t VREL_write(int fd, const void *buf, size_t n);
int VREL_pread(int fd, void *buf, int n, off_t offset);
int VREL_pread64(int fd, void *buf, int n, off_t offset);
int VREL_pwrite(int fd, const void *buf, int n, off_t offset);
int VREL_pwrite64(int fd, const void *buf, int n, off_t offset);
off_t VREL_lseek64(int fd, off_t offset, int whence);
off_t VREL_lseek(int fd, off_t offset, int whence);
int VREL_fcntl(int fd, int cmd, void *arg);
int VREL_ftruncate64(int fd, off_t length);
int VREL_ftruncate(int fd, off_t length);
int VREL_fstat64(int fd, struct stat64 *buf);
int VREL_fstat(int fd, struct stat *buf);
int VREL_fxstat64(int ver, int fd, struct stat64 *buf);
int VREL_fxstat(int ver, int fd, struct stat *buf);
int VREL_ffinfo(int fd, int cmd, void *buf, int length);
int VREL_fsync(int fd);
int VREL_flush(int fd);
int VREL_unlink(const char *name);
int VREL_stat64(const char *name, struct stat64 *buf);
int VREL_stat(const char *name, struct stat *buf);
int VREL_xstat64(int ver, const char *name, struct stat64 *buf);
int VREL_xstat(int ver, const char *name, struct stat *buf);
int VREL_fstatfs(int fd, struct statfs *buf);

/* Asynchronous and list I/O: the library's own asynchronous I/O is not available, so each of
 * these ends the program (message 9 of set 8, exit status 255) before any I/O. */
struct aiocb64;
int VREL_aio_read64(int fd, struct aiocb64 *cb);
int VREL_aio_write64(int fd, struct aiocb64 *cb);
int VREL_aio_suspend64(int n, struct aiocb64 **list);
int VREL_aio_nwait64(int n, int nwait, struct aiocb64 **list);
int VREL_lio_listio64(int mode, struct aiocb64 **list, int n);
int VREL_aio_cancel64(int fd, struct aiocb64 *cb);

/* Statistics dumps. */
int VREL_dump(int fd, const char *label, int forced);
int VREL_dump_all(const char *label, int ignored, int forced);
void VREL_reopen_stats(void);

/* Utilities offered to applications. */
long VREL_str_to_long(const char *text);
int VREL_str_to_long_vector(const char *text, long *values, int n);
double rtc_vrel(void);
void *vrel_malloc(int length);
void *vrel_calloc(int n, int size);
int vrel_free(void *p, const char *file, int line);
void vrel_malloc_check(const char *label, int verbose);
void vrel_malloc_check_ptr(const char *label, void *p, const char *file, int line);
int VREL_encode_data(int mode, void *buffer, int b, int nbytes, int w, int f);

#ifdef __cplusplus
}
static_assert(sizeof(vrel_extra) == 40, "vrel_extra layout");
static_assert(sizeof(vrel_extra_short) == 32, "vrel_extra short form layout");
#endif

#endif
