/* libflt_data: the agent's copy of the collection parameters, whether it writes the store
 * files, and the per-task record store with its exceptional-task selection. */
#ifndef ZELTK_FLT_DATA_H
#define ZELTK_FLT_DATA_H

#include <stdint.h>

#include "dyrn_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The records of one task (a world id and a task id), in arrival order; each stored as an
 * i32 length and its bytes. */
typedef struct task_data_store {
  int32_t task_id;
  int32_t size;         /* capacity of buf_ptr in bytes */
  double metric_value;  /* the task's exception metric (record 1023) */
  char *buf_ptr;
  char *write_ptr;      /* end of the stored bytes */
  struct task_data_store *next;
  int32_t has_metric;   /* 1 once a metric record 1023 was stored */
  int32_t world_id;
} task_data_store;

typedef struct metric_data {
  int32_t task_id;
  double metric_value;
  int32_t world_id;
} metric_data;

/* A task of the job: tasks of different worlds may share a task id. */
typedef struct flt_task_key {
  int32_t world_id;
  int32_t task_id;
} flt_task_key;

/* Set by the common plug-in when the parameter record passes the agent. */
extern down_filter_data agent_dfd;
extern int is_io_node;

/* The task's store node, created empty when the task has none; NULL when memory runs out. */
task_data_store *get_store_location(int world_id, int task_id);
/* Appends the record to the store of its task (world_id and task_id of its head); NULL
 * (record dropped, store unchanged) for a record shorter than its head or when memory runs
 * out. */
task_data_store *store_data(const void *record, int size);
/* Uploads the stored records of every task, or of the selected tasks only, with filter -1
 * and group -1. 0; -1 when nothing is stored; else the result of the failed upload. sizes is
 * the table of get_datarecord_size. */
int send_data(const int *sizes);
/* The selection over the tasks that have a metric: 2 * excount + 2 tasks (the lowest, the
 * highest, the median, then task 0 of the lowest world that has one, or {-1, -1} when that
 * task is among the others or there is none); NULL when memory runs out or there is nothing
 * to select from. The list stays valid until the next call. */
const flt_task_key *sort_metric_data(void);
/* Order of two metric_data by metric_value: -1, 0 or 1. */
int compare_metric_value(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif
