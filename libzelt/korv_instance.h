/* Section registry of the instrumentation library: one korv_inst per section id that has
 * been started once, kept both in a table indexed by id and in a circular list in creation
 * order. The registry takes no lock; its callers hold the library mutex where they change it.
 * The table never moves a slot once made, so a record may be looked up without the mutex
 * while another thread adds one. */
#ifndef ZELT_KORV_INSTANCE_H
#define ZELT_KORV_INSTANCE_H

#include <pthread.h>
#include <stdint.h>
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
  uint64_t my_thread; /* mark of the creating thread (korv_thread_mark), never reused */
  int ready;          /* 1 once the first start's set-up is made; stored with release */
};

/* Section table: slots for every id from 0 to INT_MAX, made in fixed blocks of 2048 slots
 * when first needed and never moved or freed while the table lives. Slots and block pointers
 * are stored with release and loaded with acquire. */
#define KORV_TABLE_SLOT_BITS 11
#define KORV_TABLE_BLOCK_BITS 11
#define KORV_TABLE_DIRS 512 /* 512 x 2048 x 2048 = 2^31 ids */
typedef struct korv_section_block {
  korv_instance_pointer slot[1 << KORV_TABLE_SLOT_BITS];
} korv_section_block;
typedef struct korv_section_dir {
  korv_section_block *block[1 << KORV_TABLE_BLOCK_BITS];
} korv_section_dir;
typedef struct korv_section_table {
  korv_section_dir *dir[KORV_TABLE_DIRS];
} korv_section_table;

/* Which vectors the time helpers touch (bits of which_vector). */
#define KORV_INCLUSIVE_VECTOR 1
#define KORV_EXCLUSIVE_VECTOR 2
#define KORV_BOTH_VECTORS 3

/* Search directions and kinds of _korv_search_list. */
#define KORV_SEARCH_NEWEST_FIRST 0
#define KORV_SEARCH_OLDEST_FIRST 1
#define KORV_SEARCH_BY_PID 0
#define KORV_SEARCH_BY_TID 1

extern korv_section_table korv_hash_table;
extern int korv_num_inst_points; /* slots the table counts as made: ids below it */
extern korv_instance_pointer korv_history;
extern int prealloc_num_inst_points;

/* Mark of the calling thread: a number given to no other thread of the process, also after
 * the thread has ended (pthread_t values are reused after a join). */
uint64_t korv_thread_mark(void);

/* The record of id, NULL when there is none (also for a negative id). Safe without the mutex. */
korv_instance_pointer _korv_section(const korv_section_table *table, int id);
/* Makes slot new_index exist (the table counts new_index + 1 slots, new slots NULL); class
 * 53 for an index whose slot count would not fit an int, 52 when a block cannot be made. */
int _korv_reallocate_hash_table(int new_index, int *size, korv_section_table *table);
/* Creates the record of a new id and links it in as the newest. */
int _korv_add_list_element(int id, int *size, korv_section_table *table,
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
int _korv_delete_list_element(korv_instance_pointer record, korv_section_table *table,
                              korv_instance_pointer *history);
/* Frees the table's blocks (not the records); the table is empty afterwards. */
void _korv_free_section_table(korv_section_table *table);

#ifdef __cplusplus
}

/* Calls f(record) for every record of the table in id order. */
template <typename F>
void korv_for_each_section(const korv_section_table *table, F f) {
  for (korv_section_dir *d : table->dir) {
    if (d == nullptr) continue;
    for (korv_section_block *b : d->block) {
      if (b == nullptr) continue;
      for (korv_instance_pointer r : b->slot)
        if (r != nullptr) f(r);
    }
  }
}
#endif

#endif
