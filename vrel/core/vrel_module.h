/* Module-writer interface of libzeltvrel: the records every I/O module and the core share
 * (entry-point table, module and option descriptions, module table, stack entries, open-file
 * records, request packets) and the core services modules call. Every module includes this
 * header. */
#ifndef ZELTK_VREL_MODULE_H
#define ZELTK_VREL_MODULE_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <aio.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include "vrel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VREL_TABLE_SLOTS   20   /* slots of VREL_table; 0..7 built in, 8..19 user modules */
#define VREL_FIRST_USER_SLOT 8
#define VREL_STACK_MAX     20   /* entries of a stack array, terminator included */
#define VREL_MAX_INTS      20
#define VREL_MAX_STRS      20
#define VREL_INFO_MARKER   0x5a5f696fu
#define VREL_NAME_MAX      2048 /* file-name buffers, NUL included */
#define VREL_LIST_MAX      2048 /* module-list buffers, NUL included */

/* Module slots of the built-in modules. */
enum {
  VREL_SLOT_VREL = 0, VREL_SLOT_ULVAN = 1, VREL_SLOT_TRACE = 2, VREL_SLOT_PF = 3,
  VREL_SLOT_RECOV = 4, VREL_SLOT_REMOTE = 5, VREL_SLOT_SCRAM = 6, VREL_SLOT_ASYNC = 7
};

/* Request codes of VREL_packet (and event kinds of trace). */
enum {
  VREL_CODE_READ = 0, VREL_CODE_WRITE = 1, VREL_CODE_AREAD = 2, VREL_CODE_AWRITE = 3,
  VREL_CODE_SR_SUSPEND = 4, VREL_CODE_SW_SUSPEND = 5, VREL_CODE_AR_SUSPEND = 6,
  VREL_CODE_AW_SUSPEND = 7, VREL_CODE_CLOSE = 8, VREL_CODE_SEEK = 9, VREL_CODE_PREREAD = 10,
  VREL_CODE_FFINFO = 11, VREL_CODE_TRUNC = 12, VREL_CODE_FSTAT64 = 13,
  VREL_CODE_PREREAD_SUSPEND = 14, VREL_CODE_SIZE_CHANGE = 15, VREL_CODE_SYNC = 16,
  VREL_CODE_PAGE_INFO = 17, VREL_CODE_SUSPEND = 18, VREL_CODE_LISTIO = 19,
  VREL_CODE_OPEN = 20, VREL_CODE_FCNTL = 21, VREL_CODE_ASYNC_SOCK = 22,
  VREL_CODE_SERVER_CMD = 23, VREL_CODE_NWAIT = 24, VREL_CODE_PERSISTENT_PAGE = 25,
  VREL_CODE_FALLOCATE = 26, VREL_CODE_FLUSH = 27, VREL_CODE_FSTAT = 28,
  VREL_CODE_WORKER_EXIT = 999
};

/* VREL_info flags (top record only). */
#define VREL_INFO_UNLINK_AT_CLOSE 0x1
#define VREL_INFO_QUIET_CLOSE     0x4

typedef struct VREL_stack_entry VREL_stack_entry;
typedef struct VREL_info VREL_info;
typedef struct VREL_packet VREL_packet;

typedef VREL_info *(*VREL_open_fn)(VREL_stack_entry *entry, const char *name, int flags,
                                   int mode, vrel_extra *extra);
typedef int (*VREL_op_fn)(VREL_info *info, VREL_packet *packet);
typedef int64_t (*VREL_seek_fn)(VREL_info *info, VREL_packet *packet);

/* A module's entry points, in slot order 0..18. */
typedef struct VREL_ep {
  VREL_open_fn open;      /* 0 */
  VREL_op_fn read;        /* 1 */
  VREL_op_fn write;       /* 2 */
  VREL_seek_fn lseek64;   /* 3 */
  VREL_op_fn fcntl;       /* 4 */
  VREL_op_fn close;       /* 5 */
  VREL_op_fn trunc;       /* 6 */
  VREL_op_fn fstat64;     /* 7 */
  VREL_op_fn ffinfo;      /* 8 */
  VREL_op_fn sync;        /* 9 */
  VREL_op_fn aread;       /* 10 */
  VREL_op_fn awrite;      /* 11 */
  VREL_op_fn suspend;     /* 12 */
  VREL_op_fn listio;      /* 13 */
  VREL_op_fn pread;       /* 14 */
  VREL_op_fn pread64;     /* 15 */
  VREL_op_fn pwrite;      /* 16 */
  VREL_op_fn pwrite64;    /* 17 */
  VREL_op_fn flush;       /* 18 */
} VREL_ep;

/* One option of a module. */
typedef struct VREL_option {
  int type;               /* 'F' flag, 'I' integer, 'S' string */
  const char *name;       /* a leading '.' marks a hidden option */
  int64_t set;            /* bits ORed into the entry's flags */
  int64_t mask;           /* bits cleared first */
  int64_t index;          /* position in ints ('I') or strs ('S') */
  int64_t min, max;       /* shown in the definition dump only */
  const char *default_text;
  const char *help;
} VREL_option;

/* A module's description. */
typedef struct VREL_module_definition {
  char name[16];
  int is_base;
  int slot;
  const char *code_defaults;
  char *user_defaults;    /* from VREL_DEFAULTS; owned by the library */
  int noptions;
  VREL_option *options;
} VREL_module_definition;

typedef struct VREL_module_table {
  VREL_ep *ep;                          /* NULL for the vrel pseudo-module */
  VREL_module_definition *definition;
} VREL_module_table;

/* Bit of a stack entry's flags that the core keeps for itself (module options must not use
 * it): the entry's text came as data (an answer of the module-policy server, or a list
 * given with VREL_EXTRA_DATA_MODULES). Its options are expanded without commands, once,
 * and may not name an option whose value is run or read again as configuration; a copy
 * or a reload of the entry keeps the mark. */
#define VREL_ENTRY_DATA ((int64_t)1 << 62)

/* Bit of vrel_extra's flags for modules that build stacks from lists they read as data
 * (a meta file): the `modules` list is treated as VREL_ENTRY_DATA text. */
#define VREL_EXTRA_DATA_MODULES 0x10

/* One parsed module of a stack; module == -1 ends a stack. */
struct VREL_stack_entry {
  int module;
  int is_base;
  int64_t flags;
  int64_t ints[VREL_MAX_INTS];
  char *strs[VREL_MAX_STRS];
  int parent;
  int child;
  char *text;
};

/* Per-module open-file record; the records of one file chain from top to base. */
struct VREL_info {
  uint32_t marker;
  int module;
  VREL_ep *ep;
  VREL_info *child;
  VREL_info *parent;
  void *priv;
  pthread_mutex_t *lock;
  pthread_mutex_t mutex;
  int flags;
  int dump_requested;
  char name[VREL_NAME_MAX];
};

/* A request travelling down a stack. */
struct VREL_packet {
  struct aiocb64 aiocb;
  void *user_acb;
  struct aiocb64 *acb;
  int done;
  double work_start, work_finish;
  double trace_start, trace_finish;
  int code;
  void *stat_buf;
  int cmd;
  void *arg;
  int ffinfo_cmd;
  void *ffinfo_buf;
  int ffinfo_len;
  int mode;
  int nent;
  VREL_packet **list;
  char *label;
  int printed;
  int uid;
  float trace_weight;
  int aio_return;
  int aio_errno;
  int aio_whence;
  VREL_packet *self;
  int64_t length;
  void *aux_ptr;
};

/* Prepares a packet as every sender does: zeroed, self-pointing, whence -1. */
void VREL_packet_prepare(VREL_packet *packet, int code);

/* ---- Module table (VREL_table) and the vrel pseudo-module ---- */
extern VREL_module_table *VREL_table[VREL_TABLE_SLOTS];
extern VREL_module_table VREL_vrel_table;
extern VREL_module_definition vrel_definition;

/* Bits of the vrel pseudo-module's entry flags. */
#define VREL_OPT_MODE      0x1
#define VREL_OPT_DIRECT    0x2
#define VREL_OPT_NODIRECT  0x4
#define VREL_OPT_OSYNC     0x10
#define VREL_OPT_NOOSYNC   0x20
#define VREL_OPT_UNLINK    0x40
#define VREL_OPT_TRACEBACK 0x100

/* ---- Process-wide state shared by the core and the modules ---- */
#define VREL_ERROR_BUFFER_SIZE 4096
extern FILE *VREL_file;                     /* statistics stream; NULL before start-up */
extern char VREL_error_buffer_base[VREL_ERROR_BUFFER_SIZE];
extern char *VREL_error_buffer;             /* end of early text; NULL when inactive */
extern unsigned char VREL_debug[3];         /* VREL_DEBUG keyword bits */

/* Writes one formatted line into the early-message buffer while it is active, else to the
 * statistics stream, else to standard error. Text that does not fit the buffer is cut. */
void _vrel_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Library errors 10000..10004: "VREL error=%d :" and the code's text on VREL_file. */
int VREL_print_error(int code, const char *text);

/* ---- VREL_DEBUG keywords ---- */
#define VREL_DBG_HEADING     0, 0x01
#define VREL_DBG_HIDDEN      0, 0x02
#define VREL_DBG_OPEN        0, 0x04
#define VREL_DBG_MATCH       0, 0x08
#define VREL_DBG_MODULES     0, 0x10
#define VREL_DBG_DEF         0, 0x20
#define VREL_DBG_DEBUG       0, 0x40
#define VREL_DBG_TIMESTAMP   0, 0x80
#define VREL_DBG_DISABLE     1, 0x01
#define VREL_DBG_ENV         1, 0x02
#define VREL_DBG_HTML        1, 0x04
#define VREL_DBG_UNLINK      1, 0x08
#define VREL_DBG_INCLUDE     1, 0x10
#define VREL_DBG_GLOBAL_LOCK 1, 0x40
#define VREL_DBG_FD_LOCK     1, 0x80
#define VREL_DBG_CHILD_LOCK  2, 0x01
#define VREL_DBG_STAT64      2, 0x02
#define VREL_DBG_CLOSE       2, 0x04
#define VREL_DEBUG_ON_(byte, bit) ((VREL_debug[byte] & (bit)) != 0)
/* VREL_DEBUG_ON(VREL_DBG_OPEN) */
#define VREL_DEBUG_ON(kw) VREL_DEBUG_ON_(kw)

/* Sets VREL_debug from a VREL_DEBUG value (NULL clears every keyword). */
void VREL_set_debug_flags(const char *value);
/* Name of each keyword with its byte and bit, in the order the statistics file lists them. */
typedef struct VREL_debug_keyword {
  const char *name;
  int byte;
  unsigned char bit;
} VREL_debug_keyword;
extern const VREL_debug_keyword VREL_debug_keywords[18];

/* ---- Utilities ---- */
/* VREL_str_to_long that tells a bad text (0 returned, message written) from a good one. */
int _vrel_str_to_long_checked(const char *text, long *value);
int _vrel_get_taskid(void);
void _vrel_traceback(FILE *stream);
const char *getmsg_zeltk_vrel(int n);
/* Thread id for lock and debug lines: the bound pthread_self, 1 without threads. */
long _vrel_thread_id(void);

#ifdef __cplusplus
}
static_assert(sizeof(VREL_ep) == 19 * sizeof(void *), "VREL_ep has 19 slots");
static_assert(sizeof(VREL_module_table *[VREL_TABLE_SLOTS]) == 20 * sizeof(void *), "VREL_table");
#endif

#include "vrel_kio.h"
#include "vrel_config.h"
#include "vrel_stack.h"

#endif
