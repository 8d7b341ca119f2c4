/* Aggregation plug-ins, usage texts of the counting tools and the linked-library probe. */
#ifndef PLUGIN_LOADER_H
#define PLUGIN_LOADER_H

#include "korv_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Default aggregation plug-in. */
#define KORV_DEFAULT_PLUGIN "mirror.so"

/* Entry points of an aggregation plug-in ("distributor" and "aggregator"). */
typedef int (*distr_function)(void);
typedef int (*aggr_function)(int n_in, korv_data_item *in, int *n_out, korv_data_item **out,
                             int *is_print_task);

/* "$ZOVZELTK_BASE/lib64/<so_file>", newly allocated; NULL when ZOVZELTK_BASE is unset. */
char *get_default_location(const char *so_file);
/* Loads so_file (as given, then under the installation) and binds both entry points;
 * 0 or an error code of class 75 or 76. The plug-in stays loaded. */
int get_plugins(void **handle, distr_function *dist_ptr, aggr_function *aggr_ptr,
                const char *so_file);

/* Prints a newline and the usage text of the tool named by the context word on stderr. */
void korv_usage(korv_stat *status, int days);

/* Full path of program on the search path (static buffer, overwritten by the next call),
 * or NULL. */
const char *get_path_name(const char *program);
/* 1 when the program loads a library whose loader line contains library_name, 0 when not,
 * -1 when the program cannot be examined. The program is never run. */
int linked_with(const char *binary_path, const char *library_name);
/* 1 when linked against "libmpich.so", or against "libmpi.so" from a "/mpich2/" path. */
int is_linked_with_mpich(const char *binary_path);

#ifdef __cplusplus
}
#endif

#endif
