/* The prefetching page cache pf: its records, option bits and the functions its sources
 * share. A file is known by device and inode number (pf_inode), each open has a pf_file, and
 * the pages of a named cache (pf_cache) are shared by every file that uses that cache. */
#ifndef ZELTK_VREL_PF_H
#define ZELTK_VREL_PF_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "child_call.h"
#include "vrel_runtime.h"
#include "../trace/pf_page_event.h"

struct pf_cache;
struct pf_inode;
struct pf_page;

/* Option bits of the stack entry's flags. */
constexpr int64_t PF_STATS = 0x1;
constexpr int64_t PF_DIRECT = 0x2;
constexpr int64_t PF_ASYNC = 0x4;
constexpr int64_t PF_PRIVATE = 0x8;
constexpr int64_t PF_NORELEASE = 0x10;
constexpr int64_t PF_PFFW = 0x20;
constexpr int64_t PF_WAIT = 0x40;
constexpr int64_t PF_SYNCONEXIT = 0x80;
constexpr int64_t PF_COPYRATE = 0x200;
constexpr int64_t PF_RTSL = 0x800;
constexpr int64_t PF_UNITS = 0xf000;
constexpr int64_t PF_INTER = 0x10000;
constexpr int64_t PF_RETAIN = 0x20000;
constexpr int64_t PF_LISTIO = 0x200000;
constexpr int64_t PF_OPT1 = 0x400000;
constexpr int64_t PF_TAG = 0x800000;
constexpr int64_t PF_SCRATCH = 0x1000000;
constexpr int64_t PF_SECTOR = 0x2000000;
constexpr int64_t PF_WRCOMPARE = 0x4000000;
constexpr int64_t PF_REWB = 0x8000000;
constexpr int64_t PF_OVERFLOW = 0x10000000;
constexpr int64_t PF_MULTILOCK = 0x20000000;
constexpr int64_t PF_DCACHE = 0x80000000;
constexpr int64_t PF_WFSIZE = 0x100000000;

/* Integer and string slots of the stack entry. */
enum { PF_I_CACHE_SIZE = 0, PF_I_PAGE_SIZE = 1, PF_I_PREFETCH = 2, PF_I_STRIDE = 4,
       PF_I_WB = 5, PF_I_SECTOR = 6, PF_I_INITIALSIZE = 8, PF_I_VCACHE_SIZE = 9,
       PF_I_MAXPERSISTENT = 10 };
enum { PF_S_STATS = 0, PF_S_TAG = 2, PF_S_PASSTHRU = 3, PF_S_GLOBAL = 4, PF_S_PERSISTENT = 5,
       PF_S_DCACHE = 6 };

/* Inode flags. */
constexpr int PF_INODE_OVERFLOW = 0x1;
constexpr int PF_INODE_RETAIN = 0x2;
constexpr int PF_INODE_SYNCONEXIT = 0x4;
constexpr int PF_INODE_UNLINKED = 0x8;
constexpr int PF_INODE_WFSIZE = 0x10;

/* Cache flags. */
constexpr int PF_CACHE_KEEP = 0x1;
constexpr int PF_CACHE_MULTILOCK = 0x2;

/* Packet code bits of an asynchronous transfer. */
constexpr int PF_CODE_ASYNC_BIT = 2;
constexpr int PF_CODE_WAITED_BIT = 4;

constexpr int PF_ERR_SHORT = 10005;  // a transfer moved less than asked without an errno

/* One open of a file, or the owner and summary record of a cache. */
struct pf_file {
  pf_cache *cache;
  pf_inode *inode;
  // first flag group
  unsigned stats : 1, async : 1, wait : 1, pffw : 1, copyrate : 1;
  // second flag group
  unsigned rtsl : 1, inter : 1, page_events : 1, ppr : 1, tag_on : 1, scratch : 1;
  // third flag group
  unsigned sector_given : 1, passthru_valid : 1, persistent_valid : 1, wrcompare : 1, rewb : 1,
      no_reports : 1, opt1 : 1;
  int64_t vcache_size;
  int fd;
  int64_t units;
  char name[256];
  int64_t pos;
  pf_file *prev, *next;
  FILE *stream;
  int wb_threshold, stride, prefetch;
  pf_page *last_page;
  int64_t app_written, app_read, child_written, child_read, bypass_written, bypass_read,
      bypass_writes, bypass_reads;
  int ill_formed_syncs, read_after_all, not_preread, read_requests, write_requests;
  int64_t wrcompare_bytes, wrcompare_sectors;
  int marks_set, marks_used, write_behinds, rewrite_behinds, retained_pages;
  float read_copy_time;
  int64_t read_copy_bytes;
  float read_rate_min, read_rate_max;
  float write_copy_time;
  int64_t write_copy_bytes;
  float write_rate_min, write_rate_max;
  int child_write_requests, child_read_requests, uninit_pages;
  char tag[128];
  int64_t passthru[2];
  int64_t persistent[3];
  int history[5];
  double shared_wait, page_wait;
  int append;   // writes that are not positioned go to the end of the file (O_APPEND)
  int accmode;  // O_RDONLY, O_WRONLY or O_RDWR as the application opened the file
};

struct pf_cache {
  pf_file *owner;
  pf_inode *inodes;
  int open_files;
  int opens;
  int npages;
  pf_page **pages;
  int free_pages, used_pages, most_used_pages;
  int64_t cache_size;
  int64_t page_size;
  int bitmap_bytes;
  pthread_mutex_t shared_lock;
  pthread_mutex_t cache_lock;
  int64_t sector_size;
  int sectors_per_page;
  int64_t most_persistent;
  int persistent_pages;
  pf_page *lru_head, *lru_tail;
  int flags;
};

struct pf_inode {
  VREL_info *child;
  int fd;
  pthread_mutex_t *mutex;
  pf_file *owner;
  int open_count;
  ino_t ino;
  dev_t dev;
  time_t mtime_open;
  time_t mtime_close;
  int short_id;
  int64_t logical_size;
  int64_t physical_size;
  int64_t map_entries;
  pf_page **map;
  unsigned char *written;
  int flags;
  pf_page *chain_head, *chain_tail;
  int held, most_held;
  pf_inode *prev, *next;
};

struct pf_page {
  pthread_mutex_t mutex;
  int locked;
  int index;
  int error;
  char *raw;
  char *buf;
  unsigned char *dirty, *in_write, *valid;
  int busy;
  int persistent;
  pf_inode *owner;
  int pn;
  float load_time;
  int state;
  pf_file *loader;
  VREL_info *child;
  VREL_packet packet;
  int pf_target, pf_stride;
  int whole_read, partial_done;
  int accesses;
  pf_page *lru_prev, *lru_next, *chain_prev, *chain_next;
  pf_page **map_slot;
};

/* Fields that a thread may change for another file's record (a victim page written back
 * for its file, page flags seen by victim selection, cache flags): relaxed atomic access,
 * the mutexes order everything else. */
inline int pf_load(const int &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
inline void pf_store(int &v, int x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }
inline void pf_cache_flag(pf_cache *c, int bit) { __atomic_fetch_or(&c->flags, bit, __ATOMIC_RELAXED); }
/* Counters of the file a page's transfers are counted to, which may be another thread's. */
template <typename T, typename N>
inline void pf_count(T &field, N n) {
  __atomic_fetch_add(&field, static_cast<T>(n), __ATOMIC_RELAXED);
}
inline int64_t pf_physical(const pf_inode *ino) {
  return __atomic_load_n(&ino->physical_size, __ATOMIC_RELAXED);
}
inline void pf_set_physical(pf_inode *ino, int64_t v) {
  __atomic_store_n(&ino->physical_size, v, __ATOMIC_RELAXED);
}
/* Raises the known size of the file below to at least end. */
inline void pf_raise_physical(pf_inode *ino, int64_t end) {
  int64_t cur = pf_physical(ino);
  while (end > cur &&
         !__atomic_compare_exchange_n(&ino->physical_size, &cur, end, true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
}

extern "C" {
extern pf_file *GBL_gpf;
extern VREL_ep pf_ep;
extern VREL_module_definition pf_definition;
extern VREL_module_table VREL_pf_table;
}

extern "C" {

/* ---- Locks (pf_lock.cpp) ---- */
bool pf_multilock(const pf_cache *c);
/* Shared lock of the cache in multilock, the wait added to the file's record. */
void pf_shared_lock(pf_file *f);
void pf_shared_unlock(pf_file *f);
/* Page lock in multilock (timed into the file's record); sets the locked flag. */
void pf_page_lock(pf_file *f, pf_page *pg);
void pf_page_unlock(pf_file *f, pf_page *pg);

/* ---- Page lists and lookups (pf_pages.cpp) ---- */
pf_page *pf_lookup(pf_file *f, int64_t pn);
void pf_lru_remove(pf_cache *c, pf_page *pg);
void pf_lru_push_head(pf_cache *c, pf_page *pg);
void pf_lru_push_tail(pf_cache *c, pf_page *pg);
void pf_chain_remove(pf_inode *ino, pf_page *pg);
void pf_chain_push_head(pf_inode *ino, pf_page *pg);
/* Moves a page to the heads of the LRU list (unless out of it) and of its inode's chain. */
void pf_touch(pf_cache *c, pf_page *pg);
/* Returns a page to the free pool (page number -1, LRU tail, map slot cleared). */
void pf_release_page(pf_cache *c, pf_page *pg);
bool pf_any_dirty(const pf_cache *c, const pf_page *pg);
void pf_set_written(pf_inode *ino, int64_t pn);
int64_t pf_page_offset(const pf_cache *c, const pf_page *pg);
/* The cache a page belongs to (through its owner inode), or NULL for a free page. */
pf_cache *pf_page_cache(const pf_page *pg);
/* The counters that apply to a page's transfers: its loader, else its cache's owner. */
pf_file *pf_page_file(pf_page *pg);
/* Packet for a request of pf's own. */
void pf_packet(VREL_packet *p, int code);

/* ---- Transfers (pf_transfer.cpp) ---- */
int pf_page_wait(pf_page *pg, int line, const char *where);
int pf_read_page(pf_page *pg, int kind);
int pf_read_page_partial(pf_page *pg, int kind, int64_t offset, int64_t length);
int pf_read_page_partial_2(pf_page *pg, int kind, int64_t offset, int64_t length);
int pf_write_page(pf_page *pg, int kind);
int pf_write_page_sectors(pf_page *pg, int first, int last, int kind);
int pf_sync_page(pf_page *pg);
int _pf_handle_error(pf_page *pg, int line, const char *where);
void _vrel_dump_packet(VREL_packet *p, const char *label);

/* ---- Read and write path (pf_rw.cpp) ---- */
pf_page *pf_load_page(pf_file *f, int64_t pn, int decide, int write, int kind,
                      int64_t offset, int64_t length);
int pf_unload_page(pf_file *f, pf_page *pg, int detach, int write);
int pf_bypass_cache(pf_file *f, VREL_info *child, int write, int64_t count, char *buf,
                    VREL_packet *req, int64_t pos);
int pf_rw(VREL_info *info, VREL_packet *p);
int64_t pf_seek(VREL_info *info, VREL_packet *p);
int pf_fstat64(VREL_info *info, VREL_packet *p);
int pf_ffinfo(VREL_info *info, VREL_packet *p);
int pf_suspend64(VREL_info *info, VREL_packet *p);
int pf_listio64(VREL_info *info, VREL_packet *p);

/* ---- Open (pf_open.cpp) ---- */
VREL_info *pf_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                   vrel_extra *extra);

/* ---- Close, flush, truncation, exit (pf_close.cpp) ---- */
int pf_fcntl(VREL_info *info, VREL_packet *p);
int pf_close(VREL_info *info, VREL_packet *p);
int pf_trunc(VREL_info *info, VREL_packet *p);
int pf_fsync(VREL_info *info, VREL_packet *p);
int pf_flush(VREL_info *info, VREL_packet *p);
int pf_truncate_file(pf_file *f, int64_t length);

/* ---- Report (pf_report.cpp) ---- */
void pf_stats_out(pf_file *f, const char *label);
void pf_stats_copy(pf_file *f);
int64_t pf_units(const pf_file *f, int64_t bytes);
float pf_float_units(const pf_file *f, float value);

/* ---- Diagnostics (pf_diagnostics.cpp) ---- */
int pf_check_state(int verbose, int line, const char *label);
void dump_gpf(const char *label);
void _pf_dump_pages(pf_file *f, const char *label);
time_t pf_get_Mtime(pf_file *f);
void check_chain(pf_file *f, pf_inode *ino, int verbose, const char *label);
void check_all_chains(pf_file *f, int verbose, const char *label);
char *_vrel_units(long long value);

}  // extern "C"

#endif
