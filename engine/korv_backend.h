/* Counter back end over the Linux performance-event interface: opens the counter groups of
 * the status record's window of an event vector, enables, disables and reads them, and
 * closes them. */
#ifndef KORV_BACKEND_H
#define KORV_BACKEND_H

#include <sys/types.h>

#include "korv_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* System-wide counting, one process-wide record: per CPU number whether it is counted and
 * its counter descriptors (-1 where none is open). */
typedef struct cpu_status_type {
  int *cpu_ok;        /* num_cpus entries: 1 counted, 0 skipped (offline or ENODEV) */
  int num_cpus;       /* highest online CPU number + 1 */
  int **cpu_event_fd; /* num_cpus arrays of 4 descriptors */
} cpu_status_type;

extern cpu_status_type cpu_status;

/* Opens the counters of the window, disabled. 0 or an error code. */
int korv_counter_set_events(korv_stat *status, korv_data_item *ev);
/* Opens the 4 counters of one group with raw codes counters[0..3] into event_fd[group_index]. */
int define_group(korv_stat *status, int group_index, const int *counters, pid_t pid, int cpu);
/* Enables the counters and records their start values. */
int korv_counter_start(korv_stat *status, korv_data_item *ev);
/* Disables the counters and accumulates their counts. */
int korv_counter_stop_and_get_values(korv_stat *status, korv_data_item *ev);
/* Accumulates the counts without disabling. */
int korv_counter_get_values(korv_stat *status, korv_data_item *ev);
/* 1 when the record's counters were opened and have been closed since (thread, process and
 * group contexts), else 0. */
int korv_counter_is_closed(const korv_stat *status);
/* Closes every counter descriptor of the record once. A child record that still shares its
 * parent's descriptor table leaves the parent's counters open. */
void korv_counter_shutdown(korv_stat *status);

/* Number of CPUs listed in /proc/cpuinfo, -1 when it cannot be opened. */
int get_cpu_count(void);
/* Seconds since the epoch with microseconds; 0 when the clock cannot be read. */
double get_wclock_time(void);
/* Detail line of the error classes without one of their own. */
void korv_counter_error(int detail);
/* The counters count as free on this platform: always 0. */
int korv_counter_in_use(void);
int korv_fork_and_stop(void);
int korv_restart_forked(void);

#ifdef __cplusplus
}

#include <span>
#include <vector>

namespace korv {
/* How one reading of the counters is taken into an event vector: as the start values of its
 * items, or as counts added since their start values. */
enum class Reading { StartValues, Counts };
struct ReadingUse {
  korv_data_item *ev;
  Reading as;
};
/* Reads every counter of the status's window once (enabling them first when enable is set,
 * as korv_counter_start does) and takes each reading into every vector of uses, in order:
 * vectors that follow the same counters share one read instead of one each. 0 or the error
 * code of the first failing call. */
int counter_read(korv_stat *status, bool enable, std::span<const ReadingUse> uses);

/* Online CPU numbers listed in a file laid out like /proc/cpuinfo, in file order. Empty when
 * the file cannot be read (errno tells why). */
std::vector<int> online_cpus(const char *path);
}  // namespace korv
#endif

#endif
