/* Counting status record, counter items and event vectors of the counter engine.
 * One korv_stat drives every measurement; it produces an event vector, an array of
 * korv_data_item, one item per counter group (or the resource-usage item). */
#ifndef KORV_STATUS_H
#define KORV_STATUS_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
#define KORV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define KORV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Context word, bits 0-3: the counting context; bit 3 is added while multiplexing. */
#define KORV_THREAD_CONTEXT 1
#define KORV_PROCESS_CONTEXT 2
#define KORV_GROUP_CONTEXT 3
#define KORV_SYSTEM_CONTEXT 4
#define KORV_MULTIPLEX_BIT 8
#define KORV_CONTEXT_MASK 0xF
#define KORV_THREAD_MX_CONTEXT (KORV_THREAD_CONTEXT | KORV_MULTIPLEX_BIT)
#define KORV_PROCESS_MX_CONTEXT (KORV_PROCESS_CONTEXT | KORV_MULTIPLEX_BIT)
#define KORV_GROUP_MX_CONTEXT (KORV_GROUP_CONTEXT | KORV_MULTIPLEX_BIT)
#define KORV_SYSTEM_MX_CONTEXT (KORV_SYSTEM_CONTEXT | KORV_MULTIPLEX_BIT)

/* Context word, bits 10-13: the tool that owns the record. */
#define KORV_TOOL_MASK 0x3C00
#define KORV_TOOL_ZELTCOUNT 0x400
#define KORV_TOOL_ZELTSTAT 0x800
#define KORV_TOOL_LIBZELT 0xC00

/* Start values of the context word. */
#define KORV_CONTEXT_ZELTCOUNT (KORV_TOOL_ZELTCOUNT | KORV_GROUP_CONTEXT)   /* 0x403 */
#define KORV_CONTEXT_ZELTSTAT (KORV_TOOL_ZELTSTAT | KORV_SYSTEM_CONTEXT)    /* 0x804 */
#define KORV_CONTEXT_LIBZELT (KORV_TOOL_LIBZELT | KORV_PROCESS_CONTEXT)     /* 0xC02 */

/* cycle_time_method: the cycle time comes from the clock rate in /proc/cpuinfo. */
#define KORV_CYCLE_TIME_FROM_CPUINFO 2
/* Counters per group on every supported processor. */
#define KORV_EVENT_GROUP_LENGTH 4
/* group_id of a counter whose group was never given. */
#define KORV_GROUP_NOT_SET 1025

/* group_type of korv_data_item. */
#define KORV_GROUP_TYPE_COUNTERS 0
#define KORV_GROUP_TYPE_RUSAGE 4

/* Indices of korv_data_item.times. */
#define KORV_NUM_TIMES 8
#define KORV_TIME_WALL 0
#define KORV_TIME_USER 1
#define KORV_TIME_RU_USER 2
#define KORV_TIME_RU_SYSTEM 3
#define KORV_TIME_START 4
#define KORV_TIME_END 5
#define KORV_TIME_OVERHEAD 6
#define KORV_TIME_INIT 7

/* init_type bits of the event-vector routines. */
#define KORV_INIT_NEW 0
#define KORV_INIT_KEEP 1   /* work on the existing vector (reuse it from its start) */
#define KORV_INIT_APPEND 2 /* with KORV_INIT_KEEP: add after the existing items */
#define KORV_INIT_KEEP_APPEND (KORV_INIT_KEEP | KORV_INIT_APPEND)

/* Flag word, first field in the lowest bit. */
typedef struct korv_flags {
  unsigned int is_initialized : 1;   /* back end initialised */
  unsigned int socket_is_up : 1;     /* never set */
  unsigned int now_counting : 1;     /* counters enabled */
  unsigned int now_multiplex : 1;    /* two or more groups count at once */
  unsigned int korv_does_timing : 1; /* back end keeps per-group times of multiplexed groups */
  unsigned int no_stdout : 1;        /* no report on standard output */
  unsigned int print_formula : 1;    /* derived-metric formulas are printed */
  unsigned int use_mutex : 1;        /* the instrumentation library serialises */
  unsigned int exclusive_vals : 1;   /* exclusive values are kept too */
  unsigned int count_user : 1;
  unsigned int count_system : 1;
  unsigned int count_hyper : 1;
  unsigned int inherit : 1; /* counters are inherited by children */
  unsigned int reserved : 3;
} korv_flags;
KORV_STATIC_ASSERT(sizeof(korv_flags) == 4, "korv_flags is one 32-bit word");

/* One counter. The names point into the static event tables and are never freed. */
typedef struct korv_event_info {
  int event_id;  /* index of the event in the architecture's event list */
  int group_id;  /* group number; KORV_GROUP_NOT_SET when not set */
  int group_pos; /* position of the counter in its group, 0-3 */
  const char *name;
  const char *short_name;
  int64_t value;       /* accumulated count */
  int64_t start_value; /* raw reading at the last start or read */
} korv_event_info;

/* One group's counters, or the resource-usage item. The texts are not owned. */
typedef struct korv_data_item {
  int num_data;
  korv_event_info *data;
  double times[KORV_NUM_TIMES];
  int group_type;   /* KORV_GROUP_TYPE_COUNTERS or KORV_GROUP_TYPE_RUSAGE */
  int mpi_task_id;  /* -1 when not set */
  int instr_id;     /* instrumented section id; -1 when not set */
  int count;        /* activations the item covers */
  int is_exclusive; /* 1 for an item of exclusive values */
  int xml_element_id;
  const char *description;
  const char *xml_descr;
} korv_data_item;

/* Pointer to the first item of an array; its length travels beside it. The vector owns its
 * items' data arrays, not their texts or the event names. */
typedef korv_data_item *korv_event_vector;

typedef struct korv_stat korv_stat;
typedef korv_stat korv_status;
typedef korv_stat *korv_stat_ptr;

struct korv_stat {
  int context;  /* context word */
  int cur_arch; /* architecture code; 0 until the back end is initialised */
  pthread_t my_tid;
  pid_t my_pid;
  gid_t my_gid;
  pid_t child_pid; /* measured child; 0 when none */
  uint32_t data_mode;
  uint32_t world_id;
  uint32_t world_rank;
  korv_stat_ptr parent;    /* NULL for a root record */
  korv_stat_ptr *children; /* grown one slot at a time */
  int num_children;
  korv_flags flags;
  double cycle_time; /* seconds per processor cycle */
  int cycle_time_method;
  int event_group_length; /* counters per group */
  int num_event_groups;   /* groups whose descriptors are closed at shutdown */
  int ev_vector_length;
  int ev_vec_start_inx;   /* first item of the window the back end works on */
  int ev_vec_section_len; /* items in that window */
  int program_id;
  char *program_name; /* base name of the measured program */
  int **event_fd;     /* per group of the window: event_group_length descriptors, -1 = none */
};

/* Sets every field to its start value, keeping only context. */
void initialize_status(korv_stat *status);
/* Adds a child record to parent and returns it; NULL when memory runs out (parent unchanged). */
korv_stat *korv_status_child_birth(korv_stat *parent);
/* Applies KORV_COUNTING_MODE; 0 or an error code of class 94. */
int handle_korv_counting_mode(korv_stat *status);

/* Adds one item per group number of the comma-separated list init_values (NULL: one item,
 * group not set), each with grp_length counters. 0 or an error code. */
int initialize_event_vector(korv_event_vector *ev, int *current_length, int init_type,
                            int grp_length, const char *init_values);
/* Gives one item grp_length counters of the next group number of *init_values and moves
 * *init_values past the number and one separator. */
int initialize_event_info(korv_event_info **ei, int *current_length, int init_type,
                          int grp_length, const char **init_values);
/* Copies init_len items (with fresh counter arrays) into the vector. */
int clone_event_vector(korv_event_vector *ev, int *current_length, int init_type,
                       const korv_data_item *init_ev, int init_len);
/* Copies init_len counters. */
int clone_event_info(korv_event_info **ei, int *current_length, int init_type,
                     const korv_event_info *init_ei, int init_len);
/* Frees the data arrays of the first current_length items and the vector; *ev becomes NULL. */
void free_event_vector(korv_event_vector *ev, int current_length);

int is_number(const char *s);
int is_number_or_commas(const char *s);
int korv_fileExists(const char *path);
const char *get_context_name(int context);

#ifdef __cplusplus
}
#endif

#endif
