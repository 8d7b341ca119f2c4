/* Section registry of the instrumentation library: one korv_inst per section id that has
 * been started once, kept both in a table indexed by id and in a circular list in creation
 * order. The registry takes no lock; its callers hold the library mutex where they change it. */
#ifndef ZELT_KORV_INSTANCE_H
#define ZELT_KORV_INSTANCE_H

#include <pthread.h>
#include <sys/types.h>

#include "korv_status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct korv_inst korv_instance;
typedef struct korv_inst *korv_instance_pointer;

struct korv_inst {
  int id;             /* section id (>= 0), also its table index */
  int context;        /* 0xC00 + 1 (thread) or + 2 (process) */
  int mutex_required; /* start and stop take the library mutex */
  int exclusive_on;   /* exclusive values are kept too */
  korv_stat *status;  /* counting status whose counters the section reads (shared) */
  pthread_t my_tid;   /* creating thread */
  pid_t my_pid;       /* creating process */
  pid_t my_gid;       /* process group of my_pid */
  int active;         /* 1 between a start and its stop */
  int count;          /* number of starts */
  korv_instance_pointer next, prev; /* circular creation-order list */
  korv_instance_pointer first;      /* set only on the first record ever created, to itself */
  korv_instance_pointer parent;     /* enclosing section whose exclusive values exclude this one */
  int total_num_children;
  int active_num_children;
  int start_line;
  int stop_line; /* 0 after a start */
  char *file;    /* source file of the first start, without directories */
  char *label;   /* label of the first start */
  int num_inclusive;
  int num_exclusive;
  korv_event_vector inclusive; /* one item per counter group: the whole section */
  korv_event_vector exclusive; /* the same groups without active children; with exclusive_on */
  int retry; /* the last counter set-up found the counters busy */
};

/* Which vectors the time helpers touch (bits of which_vector). */
#define KORV_INCLUSIVE_VECTOR 1
#define KORV_EXCLUSIVE_VECTOR 2
#define KORV_BOTH_VECTORS 3

/* Search directions and kinds of _korv_search_list. */
#define KORV_SEARCH_NEWEST_FIRST 0
#define KORV_SEARCH_OLDEST_FIRST 1
#define KORV_SEARCH_BY_PID 0
#define KORV_SEARCH_BY_TID 1

extern korv_instance_pointer *korv_hash_table;
extern int korv_num_inst_points;
extern korv_instance_pointer korv_history;
extern int prealloc_num_inst_points;

/* Makes slot new_index exist (table grows to new_index + 1 slots, new slots NULL). */
int _korv_reallocate_hash_table(int new_index, int *size, korv_instance_pointer **table);
/* Creates the record of a new id and links it in as the newest. */
int _korv_add_list_element(int id, int *size, korv_instance_pointer **table,
                           korv_instance_pointer *history);
/* First record like target (same tid or pid; optionally same context, optionally active),
 * walking oldest-first (direction 1) or newest-first (0); *result NULL when none. */
int _korv_search_list(int direction, int kind, int search_context, int search_active,
                      korv_instance_pointer target, korv_instance_pointer history,
                      korv_instance_pointer *result);
/* Set, or add to, times[which_time] of the section's items in the status's window. */
int _korv_set_time(korv_instance_pointer record, int which_vector, int which_time, double value);
int _korv_update_time(korv_instance_pointer record, int which_vector, int which_time,
                      double value);
/* Removes a record without children (the library itself never removes one). */
int _korv_delete_list_element(korv_instance_pointer record, korv_instance_pointer **table,
                              korv_instance_pointer *history);

#ifdef __cplusplus
}
#endif

#endif
