/* Error codes of the counter engine and the message set korv (set 7 of "zeltk.cat").
 * A code is 0 for success, else class * 2048 + 512 + detail; the detail is an errno value,
 * an exit status, a signal number, a group limit or 0. */
#ifndef KORV_ERRORS_H
#define KORV_ERRORS_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORV_ERROR_CLASS_SIZE 2048
#define KORV_ERROR_DETAIL_BASE 512
#define KORV_MAX_ERROR_CLASS 97
/* The report that ends the process with exit status 1. */
#define KORV_MAX_ERROR_REPORTS 30

#define KORV_ERROR_CODE(cls, detail) \
  ((cls) * KORV_ERROR_CLASS_SIZE + KORV_ERROR_DETAIL_BASE + (detail))
#define KORV_ERROR_CLASS_OF(code) ((code) / KORV_ERROR_CLASS_SIZE)
#define KORV_ERROR_DETAIL_OF(code) \
  (((code) & (KORV_ERROR_CLASS_SIZE - 1)) - KORV_ERROR_DETAIL_BASE)

/* Error classes raised in this system. */
enum korv_error_class {
  KORV_ERR_INVALID = 0,           /* not a valid error code */
  KORV_ERR_EXECVP = 1,            /* measured command cannot be started; errno */
  KORV_ERR_APP_FAILED = 2,        /* measured command: non-zero exit status */
  KORV_ERR_APP_SIGNAL = 3,        /* measured command: ended by a signal */
  KORV_ERR_GROUP_NOT_SET = 47,    /* a group is still "not set" when counters are opened */
  KORV_ERR_FILE_NAME = 48,        /* no report file name could be made */
  KORV_ERR_INGREDIENTS = 49,      /* memory for a derived-metric ingredient list */
  KORV_ERR_PROGRAM_NAME = 50,     /* memory for the program name */
  KORV_ERR_SECTION_TABLE = 52,    /* section table cannot grow */
  KORV_ERR_SECTION_ID = 53,       /* illegal section id or parent id */
  KORV_ERR_SECTION_IN_USE = 54,   /* section id already in use */
  KORV_ERR_SECTION_ALLOC = 55,    /* memory for a section record */
  KORV_ERR_SECTION_CHILDREN = 57, /* section removed while it has children */
  KORV_ERR_SECTION_SEARCH = 58,   /* section search without target or list */
  KORV_ERR_SECTION_TIME = 59,     /* section time update without record, status or vector */
  KORV_ERR_STATUS_ALLOC = 60,     /* memory for a child status record */
  KORV_ERR_VECTOR_ALLOC = 61,     /* memory for an event vector or its counters */
  KORV_ERR_CPUINFO_OPEN = 63,
  KORV_ERR_CPUINFO_READ = 64,
  KORV_ERR_CLOCK_RATE = 65,
  KORV_ERR_GROUP_TOO_SMALL = 66,  /* detail: the minimum */
  KORV_ERR_GROUP_TOO_BIG = 67,    /* detail: the maximum */
  KORV_ERR_OPTION_ALLOC = 68,     /* memory for option texts, descriptor tables, raw codes */
  KORV_ERR_GROUP_SCAN = 69,       /* a group number cannot be converted */
  KORV_ERR_CPU_TYPE = 70,         /* processor not supported */
  KORV_ERR_MUTEX_LOCK = 71,
  KORV_ERR_MUTEX_UNLOCK = 72,
  KORV_ERR_SECTION_REUSED = 73,   /* section id used in another counting context */
  KORV_ERR_SECTION_THREAD = 74,   /* thread-context section used on another thread */
  KORV_ERR_DLOPEN = 75,           /* aggregation plug-in cannot be loaded */
  KORV_ERR_DLSYM = 76,            /* plug-in lacks an entry point */
  KORV_ERR_DLCLOSE = 77,
  KORV_ERR_DISTRIBUTOR = 78,      /* detail: its result, or 0 */
  KORV_ERR_AGGREGATOR = 79,       /* detail: its result, or 0 */
  KORV_ERR_SETENV = 81,           /* an environment variable cannot be set */
  KORV_ERR_TOO_MANY = 82,         /* too many groups or events; detail: the number */
  KORV_ERR_GETRUSAGE = 83,
  KORV_ERR_PRINT_CTRL = 84,       /* memory for the XML numbering table */
  KORV_ERR_EVENT_SET = 86,        /* KORV_EVENT_SET is not a list of group numbers */
  KORV_ERR_DISABLE = 88,
  KORV_ERR_ENABLE = 89,
  KORV_ERR_PERF_OPEN = 92,        /* perf_event_open failed; errno */
  KORV_ERR_READ_COUNT = 93,       /* a counter read did not return 8 bytes */
  KORV_ERR_COUNTING_MODE = 94,    /* KORV_COUNTING_MODE is malformed */
  KORV_ERR_NEED_ROOT = 95,
  KORV_ERR_NEGATIVE_SECTION = 96  /* negative section id */
};

/* Number of messages of set korv. */
#define KORV_MSG_SET 7
#define KORV_NUM_MESSAGES 165

/* Reports code on standard error (class message and detail line); the 30th report ends the
 * process with exit status 1. */
void korv_error(int code);

/* Text of message n of set 7: the catalog's text or the built-in default. For n outside
 * 1..165 a "Bad msg index" text in a static buffer that the next such call overwrites. */
const char *getmsg_zeltk_korv(int n);

/* Built-in default text of message n (1..165), NULL outside. */
const char *korv_default_message(int n);

#ifdef __cplusplus
}
#endif

#endif
