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
extern int master_status_is_initialized;
extern pthread_mutex_t libkorv_key;
extern int korv_error_count;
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
void _korv_shutdown_counter_environment(void);
int _korv_init_counter_environment(korv_instance_pointer record);
int _korv_parent(int inst_ID, int parent_ID, int context);

#ifdef __cplusplus
}
#endif

#endif
