/* The scram module: one logical file striped over up to 16 partition files. The logical file
 * is cut into pages grouped into blocks; each block spreads its pages round robin over a set
 * of partitions. Records shared by the module's sources. */
#ifndef ZELTK_VREL_SCRAM_H
#define ZELTK_VREL_SCRAM_H

#include <stdint.h>
#include <stdio.h>

#include "vrel_module.h"

#ifdef __cplusplus
/* Holds a logical file's lock for one slot call. */
struct scram_caller {
  explicit scram_caller(pthread_mutex_t *m) : m_(m) { _vrel_lock(m_); }
  ~scram_caller() { _vrel_unlock(m_); }
  scram_caller(const scram_caller &) = delete;
  scram_caller &operator=(const scram_caller &) = delete;
  pthread_mutex_t *m_;
};
#endif

#define SCRAM_MAX_PARTS 16
#define SCRAM_MAX_VARS  8
#define SCRAM_NSAP      40
#define SCRAM_ALT_NAME  2048
#define SCRAM_META_NAME_MAX 511

/* Option slots: strings and integers of the stack entry. */
enum { SCRAM_S_VARIABLE = 0, SCRAM_S_MODULES = 1, SCRAM_S_PARTITION = 2, SCRAM_S_STATS = 3,
       SCRAM_S_PSIZES = 4, SCRAM_S_META = 5, SCRAM_S_NPB = 6 };
enum { SCRAM_I_PAGE_SIZE = 0, SCRAM_I_NPART = 1 };
#define SCRAM_OPT_STATS    0x1
#define SCRAM_OPT_NPART    0x4
#define SCRAM_OPT_COMPRESS 0x10

typedef struct scram_part {
  int state;           /* 0 not opened, 1 open, -1 open failed */
  VREL_info *child;
  char *altname;
  char *name;
  char *modules;       /* " " or "" stands for the module's own child stack */
  char *values[SCRAM_MAX_VARS];
  int full;
  int64_t size;
  int64_t cap;         /* -1 none, 0 never used, else the limit */
  int index;
  int isnew;
  VREL_stack_entry stack[VREL_STACK_MAX];
  vrel_extra extra;
} scram_part;

typedef struct scram_block {
  struct scram_block *prev, *next;
  int64_t base;        /* logical offset of the block's first byte */
  int64_t size;
  int n;
  scram_part *parts[SCRAM_MAX_PARTS];
  int64_t base_page[SCRAM_MAX_PARTS];  /* by partition index */
  int64_t pages[SCRAM_MAX_PARTS];      /* by partition index */
  int id;
} scram_block;

typedef struct scram_sap {
  VREL_packet pkt;
  VREL_packet *parent;  /* NULL when free */
  int status;           /* 0 idle, 1 failed, 3 issued */
  int slot;
  scram_part *part;
  int64_t page_index;
  int64_t pos;
  int64_t boff;
  int64_t poff;
  int64_t len;
  scram_block *block;
} scram_sap;

typedef struct scram_state {
  VREL_info *self;
  pthread_mutex_t lock;  /* one caller at a time per logical file */
  VREL_info *main;
  int oflags, mode;
  int unlink_remembered;
  int slot;
  int64_t page_size;
  int64_t position, size;
  int compress;
  int meta_fd;
  FILE *stats;
  int stats_owned;       /* stats came from VREL_fopen */
  VREL_stack_entry child_stack[VREL_STACK_MAX];
  int stats_on;
  scram_block *first, *current;
  int nblocks;
  int npart;
  int nvars;
  int npb_first, npb_later;
  int64_t unit;
  char unit_letter;
  scram_part *parts;
  int nparts_alloc;
  scram_sap saps[SCRAM_NSAP];
  int next_sap;
  char *var_names[SCRAM_MAX_VARS];
  char altname[SCRAM_ALT_NAME];
  char *meta_name;
  char *meta_expanded;
  char *page;
} scram_state;

#ifdef __cplusplus
extern "C" {
#endif

/* Layout, blocks and I/O. */
/* Partition and partition offset of byte e (offset within the block) of block b. */
scram_part *scram_locate(scram_state *s, scram_block *b, int64_t e, int64_t *page_index,
                         int64_t *part_offset);
int scram_find_part(int mode, scram_sap *sap, scram_state *s, int64_t pos, int64_t len);
scram_block *scram_open_block(scram_state *s);
int scram_start_new_block(scram_state *s, int64_t new_size);
int scram_extend_block(scram_state *s, scram_block *b, int64_t offset);
int scram_copy_block_page(scram_state *s, scram_block *from, int64_t a, scram_block *to, int64_t b);
void scram_update_part_npages(scram_state *s, scram_block *b);
void scram_update_last_block_size(scram_state *s);
void scram_trunc_part(scram_state *s, scram_part *p, int64_t size);
void scram_trunc_all_partitions(scram_state *s, scram_block *b);
int scram_sync_sap(scram_sap *sap);
void scram_sync_all(scram_state *s);
int64_t scram_units(scram_state *s, int64_t value);
void scram_dump(scram_state *s, const char *label);
scram_block *scram_last_block(scram_state *s);
void scram_free_blocks(scram_state *s);

/* Open, partitions and the meta file. */
int scram_open_part(scram_part *p, scram_state *s, int first);
int _scram_open_partition_child(scram_state *s, scram_part *p);
void _scram_get_part_size(scram_part *p, int unlink_switch);
void _scram_get_part_altname(scram_part *p);
int _scram_reopen_meta(scram_state *s, const char *name);
int _scram_read_meta(scram_state *s);
void _scram_write_meta(scram_state *s);

extern VREL_ep scram_ep;
extern VREL_module_definition scram_definition;
extern VREL_module_table VREL_scram_table;

#ifdef __cplusplus
}
#endif

#endif
