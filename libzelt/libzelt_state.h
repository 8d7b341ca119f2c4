/* Process-wide state and internal operations of the instrumentation library, shared by its
 * start-up, section start and stop, and end of run. */
#ifndef ZELT_LIBZELT_STATE_H
#define ZELT_LIBZELT_STATE_H

#include <pthread.h>
#include <sys/time.h>

#include "korv_instance.h"
#include "korv_status.h"
#include "plugin_loader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Context words of sections: the library's tool bits plus the counting context. */
#define KORV_LIB_THREAD_CONTEXT (KORV_TOOL_LIBZELT | KORV_THREAD_CONTEXT)
#define KORV_LIB_PROCESS_CONTEXT (KORV_TOOL_LIBZELT | KORV_PROCESS_CONTEXT)

/* Parent arguments of a start. */
#define KORV_NO_PARENT (-1)
#define KORV_INNERMOST_PARENT (-2)
#define KORV_INNERMOST_PARENT_EXCLUSIVE (-3)

extern korv_stat master_status;
/* Set (with release) by the first start-up; read without the mutex (korv_library_started). */
extern int master_status_is_initialized;
extern pthread_mutex_t libkorv_key;
/* Only grows; changed under the mutex, read without it. */
extern int korv_error_count;
/* Set (with release) by the end of run; read without the mutex (korv_run_ended). */
extern int _korv_terminate_called;
extern void *korv_plugin_handle;
extern distr_function korv_distributor;
extern aggr_function korv_aggregator;
extern int agent_id;
extern struct timeval tm;
/* 1 once the data-collection library has been loaded and initialised in this process. */
extern int korv_dyrn_started;

int _korv_mutex_lock(int *mutex_locked);
int _korv_mutex_unlock(int *mutex_locked);
/* Reports code (0: nothing), shuts the counters down; the mutex is released afterwards,
 * whether or not the caller held it. */
void _korv_error_exit(int mutex_locked, int code);
/* The error exit's report and shutdown for a caller that holds the mutex and keeps it. */
void _korv_report_error(int code);
void _korv_shutdown_counter_environment(void);
int _korv_init_counter_environment(korv_instance_pointer record);
/* First-start set-up of a section record; the caller holds the mutex. */
int _korv_parent(int inst_ID, int parent_ID, int context);

#ifdef __cplusplus
}

#include <atomic>

inline bool korv_library_started() {
  return std::atomic_ref(master_status_is_initialized).load(std::memory_order_acquire) != 0;
}
inline bool korv_run_ended() {
  return std::atomic_ref(_korv_terminate_called).load(std::memory_order_acquire) != 0;
}
/* 1 while the calling thread holds the library mutex. */
bool korv_mutex_held_here();
#endif

#endif
