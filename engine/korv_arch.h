/* Architectures, processor detection, clock rate, group check, counter naming and the
 * listings of counters and groups. */
#ifndef KORV_ARCH_H
#define KORV_ARCH_H

#include "korv_status.h"
#include "korv_tables.h"

#ifdef __cplusplus
#include <istream>
extern "C" {
#endif

#define KORV_NUM_ARCH_NAMES 9 /* rows of korv_arch_descr, "ALL" included */
#define KORV_NUM_ARCH_DEFAULTS 8

/* Names of the architecture rows; row 8 is "ALL". */
extern const char *const korv_arch_descr[KORV_NUM_ARCH_NAMES];
/* Per row: minimum, default and maximum group number. */
extern const int korv_arch_group_defaults[KORV_NUM_ARCH_DEFAULTS][3];

/* Event list of the detected architecture; NULL until korv_counter_init succeeds. */
extern const event_name_list *korv_current_list;

/* Detects the processor and prepares the back end: 0 or class 70. */
int korv_counter_init(korv_stat *status);
/* Architecture code of the running processor, 0 when not supported. */
int get_cpu_id(void);
/* Sets status->cycle_time from the clock rate: 0 or class 63, 64 or 65. */
int korv_get_current_clock_speed(korv_stat *status);
/* "Group not set" becomes the default group; a group out of range ends the process with
 * exit status -1 after its two messages. Returns 0. */
int korv_check_group_number(korv_stat *status, int *group);
/* Fills event_id, short_name and name of every counter of the window's items. */
int korv_counter_get_names(korv_stat *status, korv_data_item *ev);
/* Listings on standard output (-l, -L, -c). */
int korv_counter_list_groups(korv_stat *status, int is_verbose);
int korv_counter_list_events(korv_stat *status);

#ifdef __cplusplus
}

namespace korv {

/* Detection over any text laid out like "/proc/cpuinfo". */
int detect_arch(std::istream &cpuinfo);
/* Cycle time from a file laid out like "/proc/cpuinfo": 0 or class 63, 64, 65. */
int cycle_time_from(const char *path, double *cycle_time);
/* Name of the architecture row of a code, or NULL. */
const char *arch_name(int arch_code);

}  // namespace korv
#endif

#endif
