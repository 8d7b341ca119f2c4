/* The calls of the data-collection library libdyrn that the system makes: its ten entry
 * points, reached through process-wide pointers that a deliverable's loader binds at run time
 * (libzelt/dyrn_loader.h). The engine's record senders call through them; each deliverable
 * that compiles a loader in defines its own pointers. */
#ifndef KORV_DYRN_SERVICES_H
#define KORV_DYRN_SERVICES_H

#include "dyrn_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*DYRN_Init_fn)(int rank);
typedef int (*DYRN_Terminate_fn)(void);
typedef int (*DYRN_Send_fn)(int group, void *bufs, int *sizes);
typedef int (*DYRN_Header_output_fn)(int tool_id, int header_id);
typedef int (*DYRN_find_string_fn)(const char *text, descr_index *index, int world_id,
                                   int task_id, int agent_id);
typedef int (*DYRN_get_string_index_fn)(const char *text, int world_id, int task_id,
                                        int agent_id);
typedef int (*DYRN_Query_fn)(int code, void *out);
typedef down_filter_data *(*DYRN_Get_param_fn)(void);
typedef int (*DYRN_Is_send_data_fn)(int trace_type);
typedef int (*DYRN_Poll_fn)(int timeout_ms);

/* NULL until the loader has bound them. */
extern DYRN_Init_fn DYRN_Init_ptr;
extern DYRN_Terminate_fn DYRN_Terminate_ptr;
extern DYRN_Send_fn DYRN_Send_ptr;
extern DYRN_Header_output_fn DYRN_Header_output_ptr;
extern DYRN_find_string_fn DYRN_find_string_ptr;
extern DYRN_get_string_index_fn DYRN_get_string_index_ptr;
extern DYRN_Query_fn DYRN_Query_ptr;
extern DYRN_Get_param_fn DYRN_Get_param_ptr;
extern DYRN_Is_send_data_fn DYRN_Is_send_data_ptr;
extern DYRN_Poll_fn DYRN_Poll_ptr;

#ifdef __cplusplus
}
#endif

#endif
