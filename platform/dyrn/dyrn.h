/* libdyrn: the task-side data-collection library. A task hands its records to it; it
 * carries them to the task's back end of the communication tree (see README.md).
 * The toolkit does not link it: the loader binds these ten entry points by name. */
#ifndef ZELTK_DYRN_H
#define ZELTK_DYRN_H

#include "dyrn_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Query code of DYRN_Query: the task's agent id (its back-end id, equal to its rank). */
#define DYRN_QUERY_AGENT_ID 2

/* Connects to the back end of `rank`. Counted: only the first call of a process connects. */
int DYRN_Init(int rank);
/* Counted like DYRN_Init; the last call ends the stream with the end-of-data marker. */
int DYRN_Terminate(void);
/* `bufs` is a one-element array holding the record's address, `sizes` its size. */
int DYRN_Send(int group, void *bufs, int *sizes);
int DYRN_Header_output(int tool_id, int header_id);
int DYRN_find_string(const char *text, descr_index *index, int world_id, int task_id,
                     int agent_id);
int DYRN_get_string_index(const char *text, int world_id, int task_id, int agent_id);
int DYRN_Query(int code, void *out);
down_filter_data *DYRN_Get_param(void);
int DYRN_Is_send_data(int trace_type);
/* Waits up to `timeout_ms` (-1: until every awaited order has come) for send and discard
 * orders, and carries them out. */
int DYRN_Poll(int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
