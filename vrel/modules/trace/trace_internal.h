/* The trace module: per-open and per-group statistics records, the operation-kind table and
 * the functions its three parts (module slots, event file and event records, reports and
 * summary records) share. */
#ifndef ZELTK_TRACE_INTERNAL_H
#define ZELTK_TRACE_INTERNAL_H

#include <stdint.h>
#include <stdio.h>

#include "vrel_runtime.h"

#ifdef __cplusplus
#include <initializer_list>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TR_KINDS 29
#define TR_GROUPS 256
#define TR_NAME_LEN 256
#define TR_MODNAME_LEN 16
#define TR_MIN_START 0x1000000000000000LL  /* starting minimum request size: 2^60 */

/* Module flags of an open. */
#define TR_XML      0x01
#define TR_STATS    0x02
#define TR_EVENTS   0x04
#define TR_GLOBAL   0x08
#define TR_INTER    0x10
#define TR_DIRECT   0x20
#define TR_SIZEEV   0x40
#define TR_NOREPORT 0x80

/* Option flag bits of the stack entry. */
#define TR_OPT_STATS   0x1
#define TR_OPT_EVENTS  0x2
#define TR_OPT_SIZEEV  0x4
#define TR_OPT_INTER   0x8
#define TR_OPT_GLOBAL  0x10
#define TR_OPT_UNITS   0x1f000
#define TR_OPT_XML     0x20000

/* String slots of the options. */
enum { TR_STR_STATS = 0, TR_STR_EVENTS = 1, TR_STR_GLOBAL = 2, TR_STR_WINDOW = 3, TR_STR_XML = 4 };

/* Byte statistics groups. */
enum { TR_B_READ = 0, TR_B_WRITE = 1, TR_B_AREAD = 2, TR_B_AWRITE = 3, TR_B_PREREAD = 4 };

typedef struct tr_kind {
  int32_t count;
  float time;       /* seconds */
  int64_t code;
  const char *name;
} tr_kind;

/* The 29 operation kinds, indexed by request code or event type. */
extern const tr_kind tr_st_gl[TR_KINDS];

typedef struct tr_bytes {
  int64_t min_request;
  int64_t max_request;
  int64_t delivered;
  int64_t requested;
} tr_bytes;

typedef struct trace_group trace_group;

typedef struct trace_file {
  /* What every request looks at comes first. The open places the record on whole cache
   * lines: a read or a write of a single-threaded process touches the first line (up to the
   * last size-change time), the second (the read and write byte statistics) and the fourth
   * (the read and write kinds). */
  uint8_t flags;
  uint8_t events_out;  /* events go somewhere: the event file, or records (data collection) */
  int32_t ef_number;
  int32_t mod_pos;
  int64_t window_lo, window_hi;  /* the event window: low inclusive, high exclusive */
  int64_t position;
  int64_t current_size;
  int64_t max_size;
  double last_size_time;
  tr_bytes bytes[5];
  tr_kind kinds[TR_KINDS];
  vrel_tracked_stream *ef;    /* event file (file mode with events) */
  void *ef_buffer;            /* where its event entries wait (NULL: straight to the stream) */
  pthread_mutex_t mutex;      /* guards the statistics of this open */
  int64_t fwd_distance, fwd_count, back_distance, back_count;
  int64_t sector_size;
  int32_t ill_formed;
  int32_t misaligned;
  /* The rest is for the open, the close and the reports. */
  int64_t divisor;
  char file_name[TR_NAME_LEN];
  char alt_name[TR_NAME_LEN];
  char upper_name[TR_MODNAME_LEN];
  char lower_name[TR_MODNAME_LEN];
  int32_t open_flags;
  int32_t creation_mode;
  int64_t open_size;
  FILE *report;               /* text report stream (file mode) */
  FILE *xml;                  /* XML summary stream (file mode with xml) */
  int64_t buffer_size;
  int64_t inode;
  trace_group *group;
  int32_t ef_format;
  int32_t open_info_pos;
  int32_t summary_pos;
  float open_stamp;
  float report_stamp;
  int32_t fs_type;
  int32_t list_members[4];
} trace_file;

struct trace_group {
  pthread_mutex_t mutex;
  trace_file body;
};

extern trace_group *_GBL_trace[TR_GROUPS];

/* Module slots and the module record. */
extern VREL_ep trace_ep;
extern VREL_module_definition trace_definition;
extern VREL_module_table VREL_trace_table;

/* The module's clock: rtc_vrel seconds, read from the time-stamp counter where it can be.
 * Called on every request, within the library only: a direct call. */
__attribute__((visibility("hidden"))) double tr_clock(void);

int64_t trace_units(const trace_file *record, int64_t n);
void trace_size(trace_file *record, int64_t old_size, int64_t new_size, double start,
                double finish);
void trace_stats_copy(trace_file *record);
/* Joins the open to the group of that name (no group when all 256 slots hold others). */
void tr_join_group(trace_file *record, const char *name);

/* Events of the slots: types 0, 1, 17, 25 (trc1), 2, 3, 10 (trc2); size events are
 * written by trace_size (trc3). Each goes to the event file or out as a record; an open
 * with neither (events_out 0) has nothing to do for them. Within the library only: direct
 * calls. */
#define TR_HIDDEN __attribute__((visibility("hidden")))
TR_HIDDEN void tr_event_trc1(trace_file *record, int type, int64_t offset, int64_t nbytes,
                             float queue, float queue_delta);
TR_HIDDEN void tr_event_trc2(trace_file *record, int type, int64_t offset, int64_t nbytes,
                             float queue, float queue_delta, float suspend_start,
                             float suspend_delta, float async_start, float async_delta);
TR_HIDDEN void tr_event_trc3(trace_file *record, int64_t old_size, int64_t new_size,
                             float last_size_time, float start, float finish);

/* Event file (file mode). An open first gets the buffer of its event-file stream, a new one
 * when the stream is not shared (tr_ef_buffer); tr_ef_drain_all writes what waits in the
 * buffers into their streams (at exit, before the streams are released). */
void tr_ef_buffer(trace_file *record, int shared);
void tr_ef_drain_all(void);
void tr_ef_init(trace_file *record);
void _tr_ef_open_info(trace_file *record);
void _tr_ef_update(trace_file *record);
/* Texts of an open's event-file entries: "upper <-> lower", and the file name with the local
 * time of the open information (cut to 255 bytes, the most its length byte can count). */
void tr_module_pair(const trace_file *record, char *buffer, size_t size);
void tr_open_info_text(const trace_file *record, char *buffer, size_t size);
/* Event-file description records (data-collection mode). */
void dyrn_tr_ef_init(trace_file *record);
void _dyrn_tr_ef_open_info(trace_file *record);
void _dyrn_tr_ef_update(trace_file *record);

/* Reports. */
void trace_stats_out(trace_file *record, const char *label);
void trace_stats_out_data(trace_file *record, int64_t total_bytes, FILE *stream);
void trace_xml_heading_print(trace_file *record);
void trace_xml_out(trace_file *record, const char *label);
void xml_trace_stats_out_data(trace_file *record, int64_t total_bytes, FILE *stream);
void trace_dyrn_viz_out(trace_file *record);
void _trace_global_stats_out(const char *label);
void trace_xml_trailer_print(FILE *stream);
void trace_reassign_stats(FILE *old_stream);

/* Name of the unit of a divisor ("bytes", "kbytes", ...) and its record letter. */
const char *tr_unit_name(int64_t divisor);
char tr_unit_letter(int64_t divisor);
/* The minimum request sizes of the five byte groups start at 2^60, above any request. */
void tr_init_minimums(trace_file *record);
/* Total time and total bytes of a record, as the reports compute them. */
float tr_total_time(const trace_file *record);
int64_t tr_total_bytes(const trace_file *record);

/* Data-collection names, made once per process at the first traced open. */
extern char *vrel_viz_filename;
extern char *vrel_trace_filename;

/* One record out through the data-collection library, announcing its header id first when
 * this process has not announced it yet; call with _dyrn_send_lock held. */
void tr_dyrn_send(void *record, int size, int header_id);
/* Fills the 16-byte head of a record. */
void tr_dyrn_head(void *record, int32_t data_id);
/* String index of a text. */
int32_t tr_dyrn_string(const char *text);

#ifdef __cplusplus
}

/* The transfer kinds in report order, with their byte group and the wait kind of their
 * suspend line (-1: none). */
struct tr_transfer {
  const char *name;
  int kind, group, wait_kind;
};
extern const tr_transfer tr_transfers[5];
/* The kinds reported with count and time after the transfers in the XML summary and the
 * summary records, in order (close always). */
extern const int tr_summary_kinds[7];
/* The counter-only kinds of the XML summary and the summary records, with their labels. */
struct tr_counter {
  const char *label;
  int kind;
};
extern const tr_counter tr_counters[3];
#endif

#endif
