/* Loader of the data-collection library libdyrn: binds its ten entry points by name into
 * process-wide pointers through which every sender calls it. Compiled into libzelt and into
 * libzeltvrel; each copy fills its own deliverable's pointers. */
#ifndef ZELTK_DYRN_LOADER_H
#define ZELTK_DYRN_LOADER_H

#include "../engine/dyrn_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Path of the library below ZOVZELTK_BASE. */
extern const char dyrn_library_name[];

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

/* NULL until dyrn_load_and_init has bound them. */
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

/* Outside a parallel job (none of MP_I_WORLD_ID, MP_I_WORLD_RANK, MP_CHILD set) the process
 * ends with status -1. Otherwise 0 when all ten entry points are bound, -1 when the library
 * cannot be opened or lacks one of them. */
int dyrn_load_and_init(const char *library_name);

#ifdef __cplusplus
}
#endif

#endif
