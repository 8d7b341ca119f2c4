/* The async module: the requests of one open file are served by a small pool of worker
 * threads. Records shared by the module's sources. */
#ifndef ZELTK_VREL_ASYNC_H
#define ZELTK_VREL_ASYNC_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include "vrel_module.h"

#define ASYNC_MAX_THREADS 16
#define ASYNC_MAX_AIO     1000
#define ASYNC_MAX_VARS    8

/* Thread functions of the module, bound once from the thread library. */
typedef struct async_pthreads {
  int (*attr_destroy)(pthread_attr_t *);
  int (*attr_init)(pthread_attr_t *);
  int (*attr_setscope)(pthread_attr_t *, int);
  int (*attr_setstacksize)(pthread_attr_t *, size_t);
  int (*cond_destroy)(pthread_cond_t *);
  int (*cond_init)(pthread_cond_t *, const pthread_condattr_t *);
  int (*cond_signal)(pthread_cond_t *);
  int (*cond_wait)(pthread_cond_t *, pthread_mutex_t *);
  int (*create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  void (*exit)(void *);
  int (*join)(pthread_t, void **);
  int (*mutex_destroy)(pthread_mutex_t *);
  int (*mutex_init)(pthread_mutex_t *, const pthread_mutexattr_t *);
  int (*mutex_lock)(pthread_mutex_t *);
  int (*mutex_unlock)(pthread_mutex_t *);
  int (*mutexattr_destroy)(pthread_mutexattr_t *);
  int (*mutexattr_init)(pthread_mutexattr_t *);
  int (*mutexattr_settype)(pthread_mutexattr_t *, int);
} async_pthreads;

/* A one-shot signal: flag 1 = open. */
typedef struct aio_gate {
  int flag;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
} aio_gate;

/* One request slot; slot 0 is the synchronous one. */
typedef struct tcb {
  VREL_packet *pck;  /* NULL = free */
  int slot;
  int age;
  int tio_status;    /* 1 queued, 2 being served, 4 finished */
  aio_gate gate;
} tcb;

typedef struct async_file async_file;

/* One worker. */
typedef struct ati {
  async_file *a;
  VREL_info *child;
  pthread_t tid;
  int count;
  VREL_stack_entry *stack;
  const char *name;
  int flags;
  int mode;
  vrel_extra *extra;
  int state;         /* 0 new, 1 running, 3 failed to start */
  VREL_packet close_packet;
  char *values[ASYNC_MAX_VARS];
  char *copy_buffer; /* page-aligned buffer of copy requests */
  size_t copy_size;
} ati;

struct async_file {
  int64_t position;
  int64_t size;
  VREL_info *main_child;
  pthread_mutex_t stack_lock;
  pthread_mutex_t caller_lock;  /* one caller at a time: slot 0, position and size */
  aio_gate stack_changed;
  aio_gate startup;
  int next_free;
  int next_serve;
  int nthread;
  int naio;
  ati workers[ASYNC_MAX_THREADS];
  FILE *stats;
  int debug, spin, private_child;
  int append;                   /* O_APPEND: writes that are not positioned go to the size */
  int age;
  int done_by_suspend, post_had_to_wait, pop_to_top, suspend_count, delist_count;
  int64_t spin_count;
  int nvars;
  char *var_names[ASYNC_MAX_VARS];
  tcb *sync_tcb;
  tcb *tcbs;
};

#ifdef __cplusplus
extern "C" {
#endif

extern async_pthreads async_pt;
/* Binds the thread functions once; all stay empty when the library cannot be opened. */
void async_load_pthreads(void);

void aio_gate_init(aio_gate *gate);
void aio_gate_set(aio_gate *gate, int *status, int value, int print, const char *text);
void aio_gate_destroy(aio_gate *gate);

/* Lock helpers over the module's own thread functions (no-ops while unbound). */
void async_lock(pthread_mutex_t *m);
void async_unlock(pthread_mutex_t *m);

tcb *async_add_to_stack(async_file *a, VREL_packet *packet, int wait);
int aio_tcb_wait(async_file *a, tcb *t);
tcb *async_find_oldest_in_stack(async_file *a);
void async_wait_all(async_file *a);
void async_delist(ati *worker, VREL_packet *packet, const char *text, int status, int clear);
void *async_aio_startup(void *worker);

extern VREL_ep async_ep;
extern VREL_module_definition async_definition;
extern VREL_module_table VREL_async_table;

#ifdef __cplusplus
}
#endif

#endif
