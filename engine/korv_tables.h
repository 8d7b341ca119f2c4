/* Per-architecture counter tables: event lists, group tables with raw event codes, and the
 * basic-event table that maps architecture-independent event identifiers to the short names
 * each architecture uses. All of it is read-only data. */
#ifndef KORV_TABLES_H
#define KORV_TABLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Architecture codes: (row + 1) * 1024 of the architecture table. */
#define KORV_ARCH_NEHALEM 5120
#define KORV_ARCH_WESTMERE 6144
#define KORV_ARCH_SANDYBRIDGE 7168
#define KORV_ARCH_IVYBRIDGE 8192
#define KORV_ARCH_ALL 9216

#define KORV_ARCH_ROW(code) (((code) - 1024) / 1024)

#define KORV_MAX_COUNTERS 4       /* counters per group on every supported processor */
#define KORV_NUM_ARCH_ROWS 8      /* rows of the basic-event table */
#define KORV_NUM_BASIC_EVENTS 1131
#define KORV_NOT_AVAILABLE "NOT_AVAILABLE"

/* One architecture's counters.
 *   korv_short_name_list, korv_long_name_list: max_counters * max_events names,
 *       indexed [counter * max_events + event].
 *   korv_group_list, korv_MMCR_map: (max_group + 1) * max_counters entries, indexed
 *       [group * max_counters + counter]: the event index and the raw event code of each
 *       counter of each group; the row after the last group is all zero. */
typedef struct event_name_list {
  int32_t arch_id;
  int32_t max_counters;
  int32_t max_events;
  int32_t max_group; /* number of groups */
  const char *const *korv_short_name_list;
  const char *const *korv_long_name_list;
  const int64_t *korv_group_list;
  const int64_t *korv_MMCR_map;
} event_name_list;

extern const event_name_list korv_nehalem_events;
extern const event_name_list korv_westmere_events;
extern const event_name_list korv_sandybridge_events;
extern const event_name_list korv_ivybridge_events;

/* Basic-event table: korv_basic_events[architecture row][identifier] is the short name of
 * that basic event on that architecture, or "NOT_AVAILABLE". */
extern const char *const (*const korv_basic_events)[KORV_NUM_BASIC_EVENTS];

/* The event list of an architecture code; NULL for a code that has no tables. */
const event_name_list *korv_event_list_of_arch(int32_t arch_code);

/* Bounded lookup in the basic-event table: "NOT_AVAILABLE" when the architecture code has no
 * row (e.g. 0 for an undetected processor) or the identifier is out of range. */
const char *korv_basic_event_name(int32_t arch_code, int32_t id);

#ifdef __cplusplus
}
#endif

#endif
