/* The scram module: one logical file striped over up to 16 partition files. The logical file
 * is cut into pages grouped into blocks; each block spreads its pages round robin over a set
 * of partitions. Records shared by the module's sources.
 *
 * Every open of a logical file in a process shares one layout record (scram_layout, found by
 * the device and inode number of the main file): partitions, blocks, sizes, the meta file
 * and the sub-request slots. Each open has its own private state (scram_state): its position,
 * its open flags and its own children, one per partition it has opened, so that opens with
 * different modes never write through each other's descriptors. */
#ifndef ZELTK_VREL_SCRAM_H
#define ZELTK_VREL_SCRAM_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "vrel_module.h"

#ifdef __cplusplus
#include <string>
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
#define SCRAM_OPT_VARIABLE 0x8
#define SCRAM_OPT_COMPRESS 0x10

typedef struct scram_part {
  int state;           /* 0 never created, 1 created, -1 its creation failed */
  char *altname;
  char *name;
  char *modules;       /* " " or "" stands for the module's own child stack */
  int modules_read;    /* the list was read from a meta file: it is data, not configuration */
  char *values[SCRAM_MAX_VARS];
  int full;
  int64_t size;
  int64_t cap;         /* -1 none, 0 never used, else the limit */
  int index;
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
  VREL_info *child;     /* the child the piece was issued to */
  int64_t page_index;
  int64_t pos;
  int64_t boff;
  int64_t poff;
  int64_t len;
  scram_block *block;
} scram_sap;

typedef struct scram_state scram_state;

/* The layout of one logical file, shared by its opens in the process. */
typedef struct scram_layout {
  struct scram_layout *next_layout;  /* the process's layouts */
  pthread_mutex_t lock;  /* one caller at a time per logical file */
  dev_t dev;
  ino_t ino;
  int keyed;             /* found by dev and ino (the main file could be looked at) */
  int users;
  scram_state *opens;
  int slot;
  int64_t page_size;
  int64_t size;          /* the logical file size */
  int compress;
  int meta_fd;           /* the meta file as last read or written; -1 none */
  int meta_mode;         /* permission bits the meta file keeps; -1 from create_mode */
  int create_mode;       /* permission bits of files the layout creates */
  int unlinked;          /* the logical file was removed: the meta file is not written again */
  int fresh;             /* laid out from the options in this process: partitions it creates
                            are emptied (O_TRUNC); one a meta file records as never created
                            is only created */
  char *meta_name;
  char *meta_expanded;
  char *meta_bytes;      /* what the meta file holds, as last read or written */
  size_t meta_len;
  FILE *stats;
  int stats_owned;       /* stats came from VREL_fopen */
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
  int unlink_remembered;
  char *var_names[SCRAM_MAX_VARS];
  char altname[SCRAM_ALT_NAME];
  char *page;
} scram_layout;

/* The private state of one open. */
struct scram_state {
  VREL_info *self;
  scram_layout *lay;
  scram_state *next;     /* the next open of the same layout */
  VREL_info *main;       /* partition 0 for this open */
  int oflags, mode;      /* as the application opened the file */
  int append;            /* O_APPEND: writes that are not positioned go to the logical size */
  int stat_only;         /* opened to stat or remove the file: nothing is created */
  int64_t position;
  VREL_stack_entry child_stack[VREL_STACK_MAX];
  VREL_info *kids[SCRAM_MAX_PARTS];  /* this open's children, by partition index */
  int kid_failed[SCRAM_MAX_PARTS];
};

#ifdef __cplusplus
extern "C" {
#endif

/* Layout, blocks and I/O. */
/* Partition and partition offset of byte e (offset within the block) of block b. */
scram_part *scram_locate(scram_layout *L, scram_block *b, int64_t e, int64_t *page_index,
                         int64_t *part_offset);
int scram_find_part(int mode, scram_sap *sap, scram_state *s, int64_t pos, int64_t len);
scram_block *scram_open_block(scram_state *s);
int scram_start_new_block(scram_state *s, int64_t new_size);
int scram_extend_block(scram_state *s, scram_block *b, int64_t offset);
int scram_copy_block_page(scram_state *s, scram_block *from, int64_t a, scram_block *to, int64_t b);
void scram_update_part_npages(scram_state *s, scram_block *b);
void scram_update_last_block_size(scram_state *s);
/* Cuts partition p to size through this open's child; 0, or an errno value. */
int scram_trunc_part(scram_state *s, scram_part *p, int64_t size);
void scram_trunc_all_partitions(scram_state *s, scram_block *b);
/* Cuts the logical file to length L (the truncation slot's work); 0, or an errno value. */
int scram_truncate_to(scram_state *s, int64_t L);
int scram_sync_sap(scram_sap *sap);
void scram_sync_all(scram_state *s);
int64_t scram_units(scram_state *s, int64_t value);
void scram_dump(scram_state *s, const char *label);
scram_block *scram_last_block(scram_layout *L);
void scram_free_blocks(scram_layout *L);
/* Writes zero pages at the end of partition `index` until it is `size` bytes long; 0, or -1
 * with errno. */
int scram_extend_part(scram_state *s, int index, int64_t size);
/* Print the 16-byte record (four 32-bit fields f, b, w, c) at `offset` of the file `name`,
 * or the one at `record`, with a text; 0, or -1 when the record cannot be read. */
int scram_check(const char *name, long long offset);
int scram_enc(const void *record, const char *text);

/* Open, partitions and the meta file. */
/* This open's child for partition p, opened (and the partition created) when needed; NULL
 * when it cannot be had. */
VREL_info *scram_part_child(scram_state *s, scram_part *p);
int scram_open_part(scram_part *p, scram_state *s, int first);
int _scram_open_partition_child(scram_state *s, scram_part *p);
void _scram_get_part_size(scram_state *s, scram_part *p, int unlink_switch);
void _scram_get_part_altname(scram_state *s, scram_part *p);
/* Opens and reads the meta file: 0 read, -1 a new one was created (or an empty one found),
 * -2 it cannot be opened or created, -3 it is not one to use, -5 there is none and none is to
 * be made (an open to stat or remove the file); errno tells why. */
int _scram_reopen_meta(scram_state *s, const char *name);
int _scram_read_meta(scram_state *s);
/* Replaces the meta file with the layout as it is now, when that differs from what the file
 * holds (a temporary file beside it, written, synced and renamed over it); 0, or an errno
 * value. With `durable` the directory is synced too. */
int _scram_write_meta(scram_state *s, int durable);

extern VREL_ep scram_ep;
extern VREL_module_definition scram_definition;
extern VREL_module_table VREL_scram_table;

#ifdef __cplusplus
}

/* Holds a logical file's lock for one slot call. */
struct scram_caller {
  explicit scram_caller(scram_state *s) : m_(&s->lay->lock) { _vrel_lock(m_); }
  ~scram_caller() { _vrel_unlock(m_); }
  scram_caller(const scram_caller &) = delete;
  scram_caller &operator=(const scram_caller &) = delete;
  pthread_mutex_t *m_;
};

/* Expands a name made from the file name `file` (per-file variables, no commands) in place;
 * false when it grew beyond a name's room. */
bool scram_expand_name(char *buf, size_t size, const char *file);
/* The meta file's name: the meta option's text expanded for the file `file`. */
std::string scram_meta_path(const char *meta_text, const char *file);

/* The statistics stream of the module's messages. */
inline FILE *scram_out(const scram_layout *L) {
  return L->stats != nullptr ? L->stats : (VREL_file != nullptr ? VREL_file : stderr);
}
#endif

#endif
