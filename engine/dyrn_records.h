/* Data-collection records: the one definition of every record and enumeration that the
 * tasks, the agents of the communication tree and the front end exchange.
 *
 * Every record is a packed little-endian structure with no padding, sent and stored as
 * raw bytes; each carries a compile-time size check. Texts never travel inside data
 * records: a record carries a string index (i32, -1 = no text) and the text travels once
 * in a string record 1007.
 */
#ifndef ZELTK_DYRN_RECORDS_H
#define ZELTK_DYRN_RECORDS_H

#include <stdint.h>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "data-collection records are little-endian; this target is not"
#endif

#ifdef __cplusplus
/* Stops the build when a field is added, dropped or resized. It does not notice two fields of
   equal size changing places, so the order has to be kept by hand. */
#define DYRN_SIZE_CHECK(type, bytes) static_assert(sizeof(type) == (bytes), #type " size")
extern "C" {
#else
/* C spells the keyword differently; both branches take the same arguments, so the checks below
   compile in either language. */
#define DYRN_SIZE_CHECK(type, bytes) _Static_assert(sizeof(type) == (bytes), #type " size")
#endif

/* Without this attribute the compiler would pad before 8-byte fields. The price is that such
   fields may sit at unaligned offsets, so they should be accessed through the record or with
   memcpy, not through a plain pointer to the field. */
#define DYRN_PACKED __attribute__((packed))

/* ---- Record identifiers -------------------------------------------------------------- */

/* Header ids: a header record describes one field of the data record 1000 + id. */
typedef enum dyrn_header_rec_id {
    DYRN_TRACE_HEADER = 1,
    DYRN_OMP_HEADER = 2,
    DYRN_OMP_FUNCLOOP_HEADER = 3,
    DYRN_VREL_HEADER = 4,
    DYRN_SKELP_CALL_HEADER = 5,
    DYRN_SKELP_TICK_HEADER = 6,
    DYRN_STRING_HEADER = 7,
    DYRN_MPI_CALLSITE_HEADER = 8,
    DYRN_MPI_SUMMARY_HEADER = 9,
    DYRN_MPI_LOST_RECORD_HEADER = 10,
    DYRN_KORV_GETRUSAGE_HEADER = 11,
    DYRN_KORV_COUNTER_HEADER = 12,
    DYRN_KORV_GROUP_MAP_HEADER = 13,
    DYRN_VREL_VIZ_HEADER = 14,
    DYRN_VREL_VIZ1_HEADER = 15,
    DYRN_VREL_VIZ2_HEADER = 16,
    DYRN_VREL_VIZ3_HEADER = 17,
    DYRN_VREL_VIZ4_HEADER = 18,
    DYRN_VREL_VIZ5_HEADER = 19,
    DYRN_VREL_TRC1_HEADER = 20,
    DYRN_VREL_TRC2_HEADER = 21,
    DYRN_VREL_TRC3_HEADER = 22,
    DYRN_METRIC_HEADER = 23,
    DYRN_MPI_TRACE_METRIC_HEADER = 24,
    DYRN_VREL_TRACE_METRIC_HEADER = 25,
    DYRN_MPI_CALLER_TSTART_HEADER = 26,
    DYRN_MPI_CALLER_COUNT_HEADER = 27,
    DYRN_MPI_CALLER_INFO_HEADER = 28,
    DYRN_VREL_TR_FILE_HEADER4 = 29,
    DYRN_VREL_TR_TABLE_HEADER = 30,
    DYRN_VREL_TR_TABLE_DESC_HEADER = 31,
    DYRN_VREL_TR_TABLE_COLUMN_DESC_HEADER = 32,
    DYRN_VREL_TR_FORMULA_HEADER = 33,
    DYRN_VREL_TR_RGB_HEADER = 34,
    DYRN_VREL_TR_OPEN_HEADER = 35,
    DYRN_VREL_TR_UPDATE_HEADER = 36,
    DYRN_VREL_TR_STUFF_HEADER = 37,
    DYRN_GMON_SBUF_HEADER = 38,
    DYRN_GMON_HBUF_HEADER = 39,
    DYRN_GMON_FUN_COUNTER_HEADER = 40,
    DYRN_GMON_METRIC_HEADER = 41,
    DYRN_FILENAME_HEADER = 42,
    /* Adding 1000 does not work here: 1043 is DYRN_MPI_TRACE_METRIC_END, which is unrelated to
       this filter id. */
    DYRN_COMMON_FILTER = 43 /* filter id of the common plug-in; no header has this id */
} dyrn_header_rec_id;

typedef enum dyrn_data_rec_id {
    /* These numbers travel in the first four bytes of a record, where a receiver finds out which
       layout follows. Changing one breaks every program or stored file that uses the old value. */
    DYRN_TRACE_DATA = 1001,
    DYRN_OMP_DATA = 1002,
    DYRN_OMP_FUNCLOOP_DATA = 1003,
    DYRN_VREL_DATA = 1004,
    DYRN_SKELP_CALL_DATA = 1005,
    DYRN_SKELP_TICK_DATA = 1006,
    DYRN_STRING_DATA = 1007,
    DYRN_MPI_CALLSITE_DATA = 1008,
    DYRN_MPI_SUMMARY_DATA = 1009,
    DYRN_MPI_LOST_RECORDS = 1010,
    DYRN_KORV_GETRUSAGE_DATA = 1011,
    DYRN_KORV_COUNTER_DATA = 1012,
    DYRN_KORV_GROUP_MAP = 1013,
    DYRN_VREL_VIZ_DATA = 1014,
    DYRN_VREL_VIZ1_DATA = 1015,
    DYRN_VREL_VIZ2_DATA = 1016,
    DYRN_VREL_VIZ3_DATA = 1017,
    DYRN_VREL_VIZ4_DATA = 1018,
    DYRN_VREL_VIZ5_DATA = 1019,
    DYRN_VREL_TRC1_DATA = 1020,
    DYRN_VREL_TRC2_DATA = 1021,
    DYRN_VREL_TRC3_DATA = 1022,
    DYRN_METRIC_DATA = 1023,
    DYRN_MPI_TRACE_METRIC_DATA = 1024,
    DYRN_VREL_TRACE_METRIC_DATA = 1025,
    DYRN_MPI_CALLER_TSTART_DATA = 1026,
    DYRN_MPI_CALLER_COUNT_DATA = 1027,
    DYRN_MPI_CALLER_INFO_DATA = 1028,
    DYRN_VREL_TR_FILE_DATA4 = 1029,
    DYRN_VREL_TR_TABLE_DATA = 1030,
    DYRN_VREL_TR_TABLE_DESC_DATA = 1031,
    DYRN_VREL_TR_TABLE_COLUMN_DESC_DATA = 1032,
    DYRN_VREL_TR_FORMULA_DATA = 1033,
    DYRN_VREL_TR_RGB_DATA = 1034,
    DYRN_VREL_TR_OPEN_DATA = 1035,
    DYRN_VREL_TR_UPDATE_DATA = 1036,
    DYRN_VREL_TR_STUFF_DATA = 1037,
    DYRN_GMON_SBUF_DATA = 1038,
    DYRN_GMON_HBUF_DATA = 1039,
    DYRN_GMON_FUN_COUNTER_DATA = 1040,
    DYRN_GMON_METRIC_DATA = 1041,
    DYRN_FILENAME_DATA = 1042,
    /* The three end ids close the number range of the records that carry the full 16-byte head. */
    DYRN_MPI_TRACE_METRIC_END = 1043,
    DYRN_VREL_TRACE_METRIC_END = 1044,
    DYRN_GMON_METRIC_END = 1045,
    /* From here to 1049 the ids belong to orders, which use the 8-byte trace_bcast and have no
       world, task or agent fields. */
    DYRN_SEND_TRACE_DATA = 1046,
    DYRN_DISCARD_TRACE_DATA = 1047,
    DYRN_SEND_GMON_DATA = 1048,
    DYRN_DISCARD_GMON_DATA = 1049,
    DYRN_MPI_VIRTUAL_EOF = 1050,
    /* Ids 1051 to 1053 use the 12-byte dyrn_short_record, so no agent_id may be read from them. */
    DYRN_VREL_VIRTUAL_EOF = 1051,
    DYRN_MPI_TRUNC_TRACE = 1052,
    DYRN_VREL_TRUNC_TRACE = 1053
} dyrn_data_rec_id;

/* KORV_RUSAGE_THREAD is also 2001. The two do not clash because this one is a data_id and the
   other a metric id. */
typedef enum downfilter_data_id { COMMAND_PARAM_DATA_ID = 2001 } downfilter_data_id;

/* ---- Enumerations used inside records ------------------------------------------------ */

typedef enum dyrn_tool_id {
    /* -1 lies outside this list on purpose of the header record, where it tells receivers not to
       keep the entry. */
    DYRN_TOOL_KORV = 1,
    DYRN_TOOL_MPI = 2,
    DYRN_TOOL_VREL = 3,
    DYRN_TOOL_OMP = 4,
    DYRN_TOOL_SKELP = 5,
    DYRN_TOOL_ALL = 6
} dyrn_tool_id;

typedef enum dyrn_file_type {
    DYRN_MPI_CALLSITE_SUMMARY_FILE = 1,
    DYRN_MPI_TRACE_FILE = 2,
    DYRN_KORV_RUSAGE_COUNTER_FILE = 3,
    DYRN_OMP_PROFILE_FILE = 4,
    DYRN_VREL_SUMMARY_FILE = 5,
    DYRN_VREL_TRACE_FILE = 6,
    DYRN_GMON_FILE = 7
} dyrn_file_type;

typedef enum dyrn_data_type {
    DYRN_SHORT = 1,
    DYRN_INT = 2,
    DYRN_LONG = 3,
    DYRN_FLOAT = 4,
    DYRN_DOUBLE = 5,
    DYRN_STRING = 6,
    /* Kept apart from DYRN_INT although an index is a 32-bit integer as well: the number stands
       for a text sent in record 1007, and -1 stands for none. */
    DYRN_STRING_INDEX = 7,
    /* This and the next value cover the two array fields of record 1012, which a scalar type could
       not describe. */
    DYRN_COUNTER_ARRAY = 8,
    DYRN_DERIVED_METRICS = 9,
    DYRN_BYTE = 10,
    DYRN_VARIABLE = 11
} dyrn_data_type;

/* Numbering starts at 1, which leaves 0 free for the call-graph orders in trace_bcast. */
typedef enum dyrn_trace_type { MPI_TRACE = 1, VREL_TRACE = 2 } dyrn_trace_type;

typedef enum trace_store_id { REALTIME_STORE = 1, MEMORY_STORE = 2, FILE_STORE = 3 } trace_store_id;

typedef enum exception_metric_id { ELAPSED_TIME = 5001, CPU_TIME = 5002 } exception_metric_id;

typedef enum mpi_metric_id {
    /* Only the first value is written out and the rest count up from it, so MPI_TBEG is 2 and
       MPI_TEND is 3. A new name in the middle would shift all later ids; add new ones at the end.
       The metric enumerations use separate ranges (1 to 29 here, then blocks starting at 1001,
       2001 and so on), so an id also tells which block it belongs to. */
    MPI_EVENT = 1, MPI_TBEG, MPI_TEND, MPI_PARENT, MPI_GRANDPARENT, MPI_BYTES, MPI_SOURCE,
    MPI_DEST, MPI_CALLER, MPI_CALL_COUNT, MPI_CALL_TIME, MPI_CALL_BYTES, MPI_START_LINE,
    MPI_END_LINE, MPI_CALL_THREAD, MPI_CALL_LABEL, MPI_CALL_FILE, MPI_CALL_SRCDIR,
    MPI_CALL_PARENT, MPI_FUNC_COUNT, MPI_FUNC_BYTES, MPI_FUNC_TIME, MPI_FUNC_THREAD,
    MPI_FUNC_LABEL, MPI_FUNC_PARENT, MPI_CALLER_TSTART, MPI_CALLER_COUNT, MPI_CALLER_FILENAME,
    MPI_CALLER_LINE_NUMER /* 29 */
} mpi_metric_id;

typedef enum omp_metric_id {
    /* The ids run in the order of the fields that follow the head in dyrn_omp_funcloop_dataRecord,
       from count (1001) to file_index (1017). Keep both lists in step. The values overlap with the
       data record ids, which are a separate number space. */
    OMP_COUNT = 1001, OMP_EXCLUSIVE_TIME, OMP_INCLUSIVE_TIME, OMP_OVERHEAD, OMP_MASTER_TIME,
    OMP_THREAD_TIME, OMP_COMPUTE_TIME, OMP_IMBALANCE_PCT, OMP_AVG_THREAD_TIME, OMP_TO_TIME,
    OMP_TO_BARRIER_TIME, OMP_TO_RTL_TIME, OMP_REGION_START, OMP_REGION_END, OMP_THREAD_ID,
    OMP_LABEL, OMP_FILE /* 1017 */
} omp_metric_id;

typedef enum korv_metric_id {
    /* The first 18 ids, up to KORV_RUSAGE_INFO (2018), follow the fields of record 1011 after its
       head. The other 12 follow record 1012 from counter_group on. That record's num_counter and
       num_derived_metrics have no id of their own. */
    KORV_RUSAGE_THREAD = 2001, KORV_USER_TIME, KORV_SYSTEM_TIME, KORV_RU_MAXRSS, KORV_RU_IXRSS,
    KORV_RU_IDRSS, KORV_RU_MINFLT, KORV_RU_MAJFLT, KORV_RU_NSWAP, KORV_RU_INBLOCK,
    KORV_RU_OUBLOCK, KORV_RU_MSGSND, KORV_RU_MSGRCV, KORV_RU_NSIGNALS, KORV_RU_NVCSW,
    KORV_RU_NIVCSW, KORV_RUSAGE_LABEL, KORV_RUSAGE_INFO, KORV_COUNTER_GROUP, KORV_EXEC_TIME,
    KORV_INIT_TIME, KORV_OVERHEAD_TIME, KORV_REGION_START, KORV_REGION_END, KORV_THREAD_ID,
    KORV_LABEL, KORV_FILE, KORV_COUNTER_INFO, KORV_COUNTER, KORV_DERIVED_METRICS /* 2030 */
} korv_metric_id;

typedef enum vrel_metric_id {
    /* Numbered by position like the other lists, so an insertion moves every later id up to 3076.
       Several summary records contain the same kind of field, such as a count, a file and a label,
       yet there is one id for each in this first group. */
    VREL_COUNT = 3001, VREL_TIME, VREL_FILE, VREL_LABEL, VREL_TOTAL_REQUESTED,
    VREL_TOTAL_DELIVERED, VREL_MIN_REQUEST, VREL_MAX_REQUEST, VREL_UNITS, VREL_SUSPEND_COUNT,
    VREL_SUSPEND_TIME, VREL_RATE, VREL_FWD_SEEK_AVG, VREL_BACK_SEEK_AVG, VREL_EV_CODE,
    VREL_EV_FILE, VREL_EV_MOD_POS, VREL_EV_TYPE, VREL_EV_POSITION, VREL_EV_BYTES, VREL_EV_QUEUE,
    VREL_EV_QUEUE_DELTA, VREL_EV_OLD_SIZE, VREL_EV_NEW_SIZE, VREL_EV_SIZE_TIME,
    VREL_EV_SIZE_START, VREL_EV_SIZE_END, VREL_EV_SUSPEND_START, VREL_EV_SUSPEND_DELTA,
    VREL_EV_ASYNC_START, VREL_EV_ASYNC_DELTA, VREL_HDR4_CODE, VREL_HDR4_VERSION,
    VREL_HDR4_BIGENDIAN, VREL_HDR4_GROUP_LEVEL, VREL_HDR4_OPEN_COUNT, VREL_HDR4_FIRST_OPEN_POS,
    VREL_HDR4_LAST_OPEN_POS, VREL_HDR4_FIRST_MEMBER_POS, VREL_HDR4_LAST_MEMBER_POS,
    VREL_TABLE_CODE, VREL_TABLE_LEVEL, VREL_TABLE_IVAL_MIN, VREL_TABLE_IVAL_MAX,
    VREL_TABLE_LEN_NAME, VREL_TABLE_IVAL, VREL_TABLE_NUM_ENTRY, VREL_TABLE_NEXT,
    VREL_TABLE_NUM_FORMULA, VREL_TABLE_NUM_COLOR, VREL_COL_LEN_NAME, VREL_COL_TYPE,
    VREL_COL_COMPUTE_EX0, VREL_COL_COMPUTE_EX1, VREL_COL_COMPUTE_EX2, VREL_FORMULA_NAME,
    VREL_FORMULA_DATA, VREL_COLOR_RED, VREL_COLOR_GREEN, VREL_COLOR_BLUE, VREL_OPEN_CODE,
    VREL_OPEN_FILE, VREL_OPEN_MOD_POS, VREL_OPEN_TYPE, VREL_START_RTC, VREL_FINISH_RTC,
    VREL_NEXT_OPEN_POS, VREL_DS_LEN, VREL_DATE_STAMP_INDEX, VREL_UPDATE_SKIPS,
    VREL_UPDATE_NTYPES, VREL_TR_STUFF_COUNT, VREL_TR_STUFF_TIME, VREL_TR_STUFF_CODE,
    VREL_TR_STUFF_NAME_LEN, VREL_TR_STUFF_NAME_INDEX /* 3076 */
} vrel_metric_id;

typedef enum zelt_metric_metric {
    /* The three ids 4001 to 4003 parallel the last three fields of dyrn_metric_dataRecord:
       tool_id, metric_id and metric_value. */
    DYRN_TOOL_ID = 4001, DYRN_METRIC, DYRN_METRIC_VALUE
} zelt_metric_metric;

typedef enum filename_metric_id {
    DYRN_FILE_TYPE = 6001, DYRN_FILENAME, DYRN_TRACE_FILENAME
} filename_metric_id;

/* ---- Common pieces ------------------------------------------------------------------- */

/* Head of every data record 1001-1045 and of the store-file records 1050-1053 (16 bytes). */
typedef struct DYRN_PACKED dyrn_record_head {
    /* The full records below repeat these four fields instead of embedding this structure. They
       must therefore stay first and in this order, so that a receiver can read the head before it
       knows which record it has. */
    int32_t data_id;
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
} dyrn_record_head;
DYRN_SIZE_CHECK(dyrn_record_head, 16);

/* One field of a data record kind (68 bytes). */
#define DYRN_LABEL_LEN 40
/* Seven 32-bit fields and the label give 28 + 40 = 68 bytes, the same length as dyrn_end_of_data
   and eventRecord. Length alone therefore cannot tell them apart; the first field can, being a
   small header id here, -1 at the end of a stream and 1001 in an event. */
typedef struct DYRN_PACKED dyrn_header {
    int32_t header_id;
    int32_t data_id;
    int32_t data_type;
    int32_t data_offset;
    int32_t data_length;
    int32_t tool_id; /* -1: receivers do not keep this header */
    int32_t metrics_id;
    char data_label[DYRN_LABEL_LEN];
} dyrn_header;
DYRN_SIZE_CHECK(dyrn_header, 68);

/* End of a task's stream: 68 bytes, -1, 0, -1 in the first three fields. */
typedef struct DYRN_PACKED dyrn_end_of_data {
    /* Takes the place of header_id or data_id in other messages. Since no id in the enumerations
       above is negative, -1 cannot be mistaken for one. */
    int32_t marker;   /* -1 */
    int32_t zero;     /* 0 */
    int32_t marker2;  /* -1 */
    /* Fills the message up to the size of a header record: 12 + 56 = 68. */
    char unused[56];
} dyrn_end_of_data;
DYRN_SIZE_CHECK(dyrn_end_of_data, 68);
/* Must be kept equal to the size checked in the line above; nothing ties the two numbers together. */
#define DYRN_END_OF_DATA_SIZE 68

/* String record 1007 (532 bytes): the text behind a string index. */
#define DYRN_STRING_LEN 512
/* The head and the index take 20 bytes and the text buffer 512, which makes 532. */
typedef struct DYRN_PACKED dyrn_string_dataRecord {
    int32_t data_id;
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    /* The number that other records carry in their index fields; the text can be matched to them
       only through it. */
    int32_t string_table_index;
    char string[DYRN_STRING_LEN];
} dyrn_string_dataRecord;
DYRN_SIZE_CHECK(dyrn_string_dataRecord, 532);

/* Parameter record 2001, broadcast by the front end (8212 bytes). */
#define DYRN_STORE_NAME_LEN 4096
/* Has no world, task or agent fields after data_id, so it must not be read through
   dyrn_record_head. The size is 20 + 2 * 4096 = 8212 bytes. */
typedef struct DYRN_PACKED down_filter_data {
    int32_t data_id;
    int32_t exmetric;
    int32_t excount;
    int32_t total_num_be;
    int32_t trace_store;
    char mpi_fname[DYRN_STORE_NAME_LEN];
    char vrel_fname[DYRN_STORE_NAME_LEN];
} down_filter_data;
DYRN_SIZE_CHECK(down_filter_data, 8212);

/* Send and discard orders 1046-1049 (8 bytes). */
typedef struct DYRN_PACKED trace_bcast {
    /* Only this field lines up with the common head. Reading a whole head from an order would run
       past its 8 bytes. */
    int32_t data_id;
    int32_t trace_type; /* dyrn_trace_type; 0 in the call-graph orders */
} trace_bcast;
DYRN_SIZE_CHECK(trace_bcast, 8);

/* Records 1051-1053 (12 bytes): data_id, world_id, task_id. */
typedef struct DYRN_PACKED dyrn_short_record {
    /* The three fields match the start of dyrn_record_head, so they sit at the same offsets; the
       record simply ends before agent_id. */
    int32_t data_id;
    int32_t world_id;
    int32_t task_id;
} dyrn_short_record;
DYRN_SIZE_CHECK(dyrn_short_record, 12);
/* Two names for one layout: only data_id tells a virtual end of file (1051) from a truncation
   notice (1052 or 1053). */
typedef dyrn_short_record dyrn_vrel_virtual_eof;
typedef dyrn_short_record dyrn_trunc_trace;

/* Indices filled from an XML attribute text by DYRN_find_string. */
typedef struct descr_index {
    /* A plain in-memory structure, not a record: it is neither packed nor size-checked. The
       senders of records 1011 and 1012 set all five fields to -1 before the lookup, then copy the
       ones they need. */
    int label_index;
    int file_index;
    int start;
    int end;
    int extra_info_index;
} descr_index;

/* ---- Counter engine records ---------------------------------------------------------- */

typedef struct DYRN_PACKED dyrn_korv_getrusage_dataRecord {
    int32_t data_id; /* 1011 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    /* This fifth 32-bit field moves the doubles to offset 20 and the counts to offset 36, so none
       of the 8-byte fields is naturally aligned relative to the record's start. */
    int32_t thread_id;
    double ru_utime;
    double ru_stime;
    /* First of 13 counts that send_rusage_values_dyrn writes with a single copy of 104 bytes. They
       must stay adjacent, 8 bytes wide and in the order of the item's entries; a field put between
       them would receive a count. */
    int64_t ru_maxrss;
    int64_t ru_ixrss;
    int64_t ru_idrss;
    int64_t ru_minflt;
    int64_t ru_majflt;
    int64_t ru_nswap;
    int64_t ru_inblock;
    int64_t ru_oublock;
    int64_t ru_msgsnd;
    int64_t ru_msgrcv;
    int64_t ru_nsignals;
    int64_t ru_nvcsw;
    int64_t ru_nivcsw;
    /* Follows the block of counts at offset 140; both indices are -1 when the item has no
       descriptive text. */
    int32_t label_index;
    int32_t info_index;
} dyrn_korv_getrusage_dataRecord;
DYRN_SIZE_CHECK(dyrn_korv_getrusage_dataRecord, 148);

#define DYRN_KORV_NUM_COUNTERS 4
/* Sizes the arrays for the largest case. The number of metrics a sender writes must not exceed it,
   and raising it changes the checked sizes of records 1012 and 1013. */
#define DYRN_KORV_MAX_DERIVED 137
typedef struct DYRN_PACKED dyrn_korv_counter_dataRecord {
    int32_t data_id; /* 1012 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t num_counter;
    /* Says how many elements of derived_metrics are really there. Elements beyond this count are
       not sent, so a reader must stop at it. */
    int32_t num_derived_metrics;
    int32_t counter_group;
    double exec_time;
    double init_time;
    double overhead_time;
    int32_t region_start;
    int32_t region_end;
    int32_t thread_id;
    int32_t label_index;
    int32_t file_index;
    int32_t counter_info_index;
    /* Offset 76, always four elements on the wire. A count that the item did not have is 0, so it
       looks the same as a measured zero. */
    int64_t counter[DYRN_KORV_NUM_COUNTERS];
    /* Has to remain the last field, because the record is cut off after the used elements. */
    double derived_metrics[DYRN_KORV_MAX_DERIVED];
} dyrn_korv_counter_dataRecord;
DYRN_SIZE_CHECK(dyrn_korv_counter_dataRecord, 1204);
/* 108 is the offset of derived_metrics: 28 bytes of integers, 24 of times, 24 of indices and 32 of
   counters. For n = 2 the result is 124 and for n = 137 it is the full 1204. A new field ahead of
   the array must be added to the 108 as well. */
#define DYRN_KORV_COUNTER_SENT_SIZE(n) (108 + 8 * (n))

typedef struct DYRN_PACKED counter_info {
    /* Position in korv_event_short_name, or -1 for an event that is not in that table. In that
       case the label index beside it is what still names the counter. */
    int32_t counter_enum;
    int32_t counter_label_index;
} counter_info;
DYRN_SIZE_CHECK(counter_info, 8);

typedef struct DYRN_PACKED metrics_info {
    /* The metric's number in the toolkit's metric tables, not its position in this record; the two
       differ as soon as one metric could not be computed. */
    int32_t metrics_enum;
    int32_t metrics_label_index;
} metrics_info;
DYRN_SIZE_CHECK(metrics_info, 8);

typedef struct DYRN_PACKED dyrn_korv_group_map {
    int32_t data_id; /* 1013 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    /* Stands directly after the head here, at offset 16, while record 1012 has its thread_id at
       offset 60. The two records share no layout beyond the head. */
    int32_t thread_id;
    int32_t counter_group;
    int32_t num_counter;
    int32_t num_derived_metrics;
    /* Element k describes counter[k] of the counter records that belong to the same slot. */
    counter_info cinfo[DYRN_KORV_NUM_COUNTERS];
    /* Element i names the metric whose value is in derived_metrics[i]. It is last for the same
       reason as that array: unused elements are left out when sending. */
    metrics_info minfo[DYRN_KORV_MAX_DERIVED];
} dyrn_korv_group_map;
DYRN_SIZE_CHECK(dyrn_korv_group_map, 1160);
/* 32 bytes of integers and four counter_info of 8 bytes come before minfo, hence 64. With n = 2
   that is 80 bytes, and n = 137 gives 1160. */
#define DYRN_KORV_GROUP_MAP_SENT_SIZE(n) (64 + 8 * (n))

/* ---- Instrumentation library records (also sent by the I/O library) ----------------- */

/* Exception metric 1023; the same layout carries 1024, 1025 and the end records 1043, 1044. */
typedef struct DYRN_PACKED dyrn_metric_dataRecord {
    /* As several record kinds share this layout, this field is the only thing that separates a
       metric value from an end record. */
    int32_t data_id;
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t tool_id;
    int32_t metric_id;
    double metric_value;
} dyrn_metric_dataRecord;
DYRN_SIZE_CHECK(dyrn_metric_dataRecord, 32);

typedef struct DYRN_PACKED dyrn_filename_dataRecord {
    int32_t data_id; /* 1042 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    /* Takes a dyrn_file_type value; the name itself travels separately and is found through
       filename_index. */
    int32_t file_type;
    int32_t filename_index;
} dyrn_filename_dataRecord;
DYRN_SIZE_CHECK(dyrn_filename_dataRecord, 24);

/* ---- I/O summary records ------------------------------------------------------------- */

typedef struct DYRN_PACKED dyrn_vrel_viz1_dataRecord {
    /* Shortest of the summary records that hold a time: one count, one float and two indices after
       the head. */
    int32_t data_id; /* 1015 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t event_count;
    float cum_time;
    int32_t file_index;
    int32_t label_index;
} dyrn_vrel_viz1_dataRecord;
DYRN_SIZE_CHECK(dyrn_vrel_viz1_dataRecord, 32);

/* The 64-bit totals start at offset 20, right after event_count, and are therefore unaligned. */
typedef struct DYRN_PACKED dyrn_vrel_viz2_dataRecord {
    int32_t data_id; /* 1016 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t event_count;
    int64_t cum_requested;
    int64_t cum_delivered;
    int64_t min_request;
    int64_t max_request;
    float cum_time;
    int32_t file_index;
    int32_t label_index;
    /* A single trailing byte makes the size odd (65). Records stored back to back thus start at
       arbitrary addresses, and each has to be copied out before a plain pointer to its fields is
       used. */
    char units;
} dyrn_vrel_viz2_dataRecord;
DYRN_SIZE_CHECK(dyrn_vrel_viz2_dataRecord, 65);

/* Matches dyrn_vrel_viz2_dataRecord up to cum_time. Three 4-byte fields are then inserted, which
   moves file_index from offset 56 to 68 and the size from 65 to 77. Code for one layout cannot
   read the end of the other. */
typedef struct DYRN_PACKED dyrn_vrel_viz3_dataRecord {
    int32_t data_id; /* 1017 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t event_count;
    int64_t cum_requested;
    int64_t cum_delivered;
    int64_t min_request;
    int64_t max_request;
    float cum_time;
    int32_t suspend_count;
    float suspend_time;
    float rate;
    int32_t file_index;
    int32_t label_index;
    char units;
} dyrn_vrel_viz3_dataRecord;
DYRN_SIZE_CHECK(dyrn_vrel_viz3_dataRecord, 77);

/* Adds two seek averages between cum_time and the indices; unlike the two records before it, it
   has no byte totals and no units. */
typedef struct DYRN_PACKED dyrn_vrel_viz4_dataRecord {
    int32_t data_id; /* 1018 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t event_count;
    float cum_time;
    float fwd_seek_avg;
    float back_seek_avg;
    int32_t file_index;
    int32_t label_index;
} dyrn_vrel_viz4_dataRecord;
DYRN_SIZE_CHECK(dyrn_vrel_viz4_dataRecord, 40);

/* Carries a count without a time, so file_index directly follows event_count. */
typedef struct DYRN_PACKED dyrn_vrel_viz5_dataRecord {
    int32_t data_id; /* 1019 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t event_count;
    int32_t file_index;
    int32_t label_index;
} dyrn_vrel_viz5_dataRecord;
DYRN_SIZE_CHECK(dyrn_vrel_viz5_dataRecord, 28);

/* ---- I/O trace events and trace-file records ----------------------------------------- */

typedef struct DYRN_PACKED dyrn_vrel_trc1_dataRecord {
    int32_t data_id; /* 1020 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    /* Four single bytes fill one 32-bit slot, which puts the first 64-bit field at offset 20. Each
       of them is limited to 255. */
    uint8_t code;
    uint8_t file;
    uint8_t mod_pos;
    uint8_t type;
    int64_t offset;
    int64_t nbytes;
    float queue;
    float queue_delta;
} dyrn_vrel_trc1_dataRecord;
DYRN_SIZE_CHECK(dyrn_vrel_trc1_dataRecord, 44);

/* The first 44 bytes are identical to dyrn_vrel_trc1_dataRecord; four floats for the suspend and
   async times extend it to 60. Keep the common part the same in both. */
typedef struct DYRN_PACKED dyrn_vrel_trc2_dataRecord {
    int32_t data_id; /* 1021 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    uint8_t code;
    uint8_t file;
    uint8_t mod_pos;
    uint8_t type;
    int64_t offset;
    int64_t nbytes;
    float queue;
    float queue_delta;
    float suspend_start;
    float suspend_delta;
    float async_start;
    float async_delta;
} dyrn_vrel_trc2_dataRecord;
DYRN_SIZE_CHECK(dyrn_vrel_trc2_dataRecord, 60);

typedef struct DYRN_PACKED dyrn_vrel_trc3_dataRecord {
    int32_t data_id; /* 1022 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    uint8_t code;
    uint8_t file;
    uint8_t mod_pos;
    uint8_t type;
    /* Sits at offset 20, where the two trace records before this one have offset. Check data_id
       before interpreting these bytes. */
    int64_t old_size;
    int64_t new_size;
    float last_size_time;
    float start;
    float finish;
} dyrn_vrel_trc3_dataRecord;
DYRN_SIZE_CHECK(dyrn_vrel_trc3_dataRecord, 48);

typedef struct DYRN_PACKED dyrn_vrel_trace_header4 {
    int32_t data_id; /* 1029 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    /* These four byte-sized fields need no byte swapping, in contrast to the 32-bit positions
       after them. */
    uint8_t code;
    uint8_t version;
    uint8_t bigendian;
    uint8_t group_levels;
    int32_t open_count;
    int32_t first_open_pos;
    int32_t last_open_pos;
    int32_t first_member_pos;
    int32_t last_member_pos;
} dyrn_vrel_trace_header4;
DYRN_SIZE_CHECK(dyrn_vrel_trace_header4, 40);

/* Levels and interval bounds are single bytes and the name is only an index, which keeps the
   record at a fixed 24 bytes however long the name is. */
typedef struct DYRN_PACKED dyrn_vrel_trace_table {
    int32_t data_id; /* 1030 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    uint8_t code;
    uint8_t level;
    uint8_t ival_min;
    uint8_t ival_max;
    int32_t name_index;
} dyrn_vrel_trace_table;
DYRN_SIZE_CHECK(dyrn_vrel_trace_table, 24);

/* The two trailing counts are bytes, so the size is 30 and not a multiple of 4, and neither count
   can exceed 255. */
typedef struct DYRN_PACKED dyrn_vrel_trace_table_desc {
    int32_t data_id; /* 1031 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    uint8_t code;
    uint8_t level;
    uint8_t ival;
    uint8_t num_entry;
    int32_t next;
    int32_t name_index;
    uint8_t num_formula;
    uint8_t num_color;
} dyrn_vrel_trace_table_desc;
DYRN_SIZE_CHECK(dyrn_vrel_trace_table_desc, 30);

/* Here name_index comes before the four bytes; in dyrn_vrel_trace_table it comes after them. Both
   records have 24 bytes, so the size check would not reveal a mix-up. */
typedef struct DYRN_PACKED dyrn_vrel_trace_column_desc {
    int32_t data_id; /* 1032 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t name_index;
    uint8_t type;
    uint8_t compute_ex0;
    uint8_t compute_ex1;
    uint8_t compute_ex2;
} dyrn_vrel_trace_column_desc;
DYRN_SIZE_CHECK(dyrn_vrel_trace_column_desc, 24);

#define DYRN_FORMULA_DATA_LEN 64
typedef struct DYRN_PACKED dyrn_vrel_trace_formula {
    int32_t data_id; /* 1033 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t name_index;
    /* Could hold up to 255, but data has room for 64 bytes, so a valid length lies between 0 and
       DYRN_FORMULA_DATA_LEN. */
    uint8_t data_len;
    uint8_t data[DYRN_FORMULA_DATA_LEN];
} dyrn_vrel_trace_formula;
DYRN_SIZE_CHECK(dyrn_vrel_trace_formula, 85);

/* Each colour part takes a full 32-bit field, unlike the byte-sized fields of the other table
   records. */
typedef struct DYRN_PACKED dyrn_vrel_trace_color {
    int32_t data_id; /* 1034 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t red;
    int32_t green;
    int32_t blue;
} dyrn_vrel_trace_color;
DYRN_SIZE_CHECK(dyrn_vrel_trace_color, 28);

typedef struct DYRN_PACKED dyrn_vrel_open {
    int32_t data_id; /* 1035 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    /* Pushes the code, file, mod_pos and type bytes to offset 20; in the trace event records 1020
       to 1022 they are at 16. */
    int32_t offset_index;
    uint8_t code;
    uint8_t file;
    uint8_t mod_pos;
    uint8_t type;
    float start;
    float finish;
    int32_t next_open_pos;
    int32_t date_stamp_index;
} dyrn_vrel_open;
DYRN_SIZE_CHECK(dyrn_vrel_open, 40);

typedef struct DYRN_PACKED dyrn_vrel_tr_update {
    int32_t data_id; /* 1036 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t offset_index;
    /* 64 bits wide at offset 20, followed by a 32-bit count, for 32 bytes in total. */
    int64_t nskip;
    int32_t ntypes;
} dyrn_vrel_tr_update;
DYRN_SIZE_CHECK(dyrn_vrel_tr_update, 32);

typedef struct DYRN_PACKED dyrn_vrel_tr_stuff {
    int32_t data_id; /* 1037 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t offset_index;
    int32_t array_offset;
    int32_t count;
    float time;
    /* One byte in front of a 32-bit index: name_index lands at offset 33, and the size becomes 37. */
    uint8_t code;
    int32_t name_index;
} dyrn_vrel_tr_stuff;
DYRN_SIZE_CHECK(dyrn_vrel_tr_stuff, 37);

/* ---- Records of producers outside the toolkit, as far as it reads them --------------- */

typedef struct DYRN_PACKED eventRecord {
    int32_t data_id; /* 1001 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    /* As a fifth 32-bit field, it puts tbeg at offset 20 and both times off their natural
       alignment. */
    int32_t event;
    double tbeg;
    double tend;
    int64_t parent;
    int64_t gparent;
    int32_t bytes;
    int32_t src;
    int32_t dest;
    int32_t caller;
} eventRecord;
DYRN_SIZE_CHECK(eventRecord, 68);

/* After the 20 bytes up to count come eleven doubles (88 bytes) and five 32-bit fields, which adds
   up to 128. The field order is also the order of the ids in omp_metric_id. */
typedef struct DYRN_PACKED dyrn_omp_funcloop_dataRecord {
    int32_t data_id; /* 1003 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t count;
    double exclusive_time;
    double inclusive_time;
    double percent_overhead;
    double master_time;
    double thread_time;
    double computation_time;
    double load_imbalance;
    double avg_thread_time;
    double to_time;
    double to_barrier;
    double to_rtl;
    int32_t region_start;
    int32_t region_end;
    int32_t thread_id;
    int32_t label_index;
    int32_t file_index;
} dyrn_omp_funcloop_dataRecord;
DYRN_SIZE_CHECK(dyrn_omp_funcloop_dataRecord, 128);

/* Begins like dyrn_mpi_summary_dataRecord, with a count and two doubles, but has line numbers at
   offset 36 where that record has thread_index. */
typedef struct DYRN_PACKED dyrn_mpi_callsite_dataRecord {
    int32_t data_id; /* 1008 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t call_count;
    double call_time;
    double call_bytes;
    int32_t start_line;
    int32_t end_line;
    int32_t thread_index;
    int32_t label_index;
    int32_t file_index;
    int32_t srcdir_index;
    int32_t parent_index;
} dyrn_mpi_callsite_dataRecord;
DYRN_SIZE_CHECK(dyrn_mpi_callsite_dataRecord, 64);

/* No line, file or source directory index, so an entry can be identified only by thread, label and
   parent. */
typedef struct DYRN_PACKED dyrn_mpi_summary_dataRecord {
    int32_t data_id; /* 1009 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t func_count;
    double func_time;
    double func_bytes;
    int32_t thread_index;
    int32_t label_index;
    int32_t parent_index;
} dyrn_mpi_summary_dataRecord;
DYRN_SIZE_CHECK(dyrn_mpi_summary_dataRecord, 48);

/* The start time follows the 16-byte head directly and is naturally aligned relative to the
   record's start. */
typedef struct DYRN_PACKED dyrn_mpi_caller_start {
    int32_t data_id; /* 1026 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    double tstart;
} dyrn_mpi_caller_start;
DYRN_SIZE_CHECK(dyrn_mpi_caller_start, 24);

typedef struct DYRN_PACKED dyrn_mpi_caller_count {
    int32_t data_id; /* 1027 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t caller_count;
} dyrn_mpi_caller_count;
DYRN_SIZE_CHECK(dyrn_mpi_caller_count, 20);

/* Same size as dyrn_mpi_caller_start, but two integers take the place of the double; only data_id
   distinguishes them. */
typedef struct DYRN_PACKED dyrn_mpi_caller_info {
    int32_t data_id; /* 1028 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    int32_t file_index;
    int32_t line_num;
} dyrn_mpi_caller_info;
DYRN_SIZE_CHECK(dyrn_mpi_caller_info, 24);

/* 1038 starts with the head and a flag byte; the profile bytes follow to the record's end. */
typedef struct DYRN_PACKED dyrn_gmon_sbuf {
    int32_t data_id;
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    /* The profile bytes begin right behind this flag, so their number is the received length minus
       17. sizeof covers just the fixed part. */
    uint8_t gmon_header;
} dyrn_gmon_sbuf;
DYRN_SIZE_CHECK(dyrn_gmon_sbuf, 17);

typedef struct DYRN_PACKED dyrn_gmon_fun_counter {
    int32_t data_id; /* 1040 */
    int32_t world_id;
    int32_t task_id;
    int32_t agent_id;
    /* Unsigned 64-bit values, so that code addresses with the top bit set do not turn negative. */
    uint64_t from_pc;
    uint64_t to_pc;
    uint64_t arc_count;
} dyrn_gmon_fun_counter;
DYRN_SIZE_CHECK(dyrn_gmon_fun_counter, 40);

#ifdef __cplusplus
}
#endif

#endif /* ZELTK_DYRN_RECORDS_H */
