/* The prefetching page cache pf: its records, option bits and the functions its sources
 * share. A file is known by device and inode number (pf_inode), each open has a pf_file, and
 * the pages of a named cache (pf_cache) are shared by every file that uses that cache.
 *
 * Locking (multilock; in single locking the cache lock that the entry points take
 * serialises everything and none of pf's own locks is taken):
 * - Every request, flush, sync, truncation and close of a file holds the file's lock (its
 *   record's `lock`, the same for every open of the file), so that the requests of one file
 *   never run at the same time; the open takes it too before it changes a file that is open.
 * - The cache's shared lock guards the pool's free list and clock hand, the inode chains,
 *   the page maps and the hash of the pages beyond them, and the pool counters.
 * - A page lock guards a page's identity (owner, page number), its buffer and bitmaps and
 *   its transfer. Another file's thread touches a page of a file only to take it as a
 *   victim, which it does with a try under the shared lock, so that a page lock is never
 *   waited for while its holder waits for the shared lock: the order is file lock, shared
 *   lock, page lock, child lock, and only a request's own pages are locked before the
 *   shared lock is taken again (prefetching, write-behind).
 * - A request finds the page of its previous piece, or a page of the page map, with a try of
 *   the page lock and no shared lock, and then checks that the page is still the one it
 *   wants: a page changes identity only under its lock.
 * - In a process with one thread neither the shared lock nor a page lock is taken: nobody
 *   else can take a page, and a request's own loads pass over the page it works on, which
 *   is busy meanwhile. */
#ifndef ZELTK_VREL_PF_H
#define ZELTK_VREL_PF_H

#include <sys/single_threaded.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "child_call.h"
#include "vrel_runtime.h"
#include "../trace/pf_page_event.h"

struct pf_cache;
struct pf_inode;
struct pf_page;
struct trace_file;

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

/* A lock of pf's own (0 free, 1 held, 2 held with a waiter); zeroed memory is a free lock. */
struct pf_mutex {
  int word;
};

/* What identifies the contents of a file below pf: a retained file's pages are kept for a
 * later open only when none of this changed. */
struct pf_file_id {
  dev_t dev;
  ino_t ino;
  int64_t size;
  struct timespec mtime, ctime;
};

/* One open of a file, or the owner and summary record of a cache. The flags are whole ints:
 * a thread that lets a page go clears the page-events flag of the open that loaded it.
 * What every request reads comes first; the counters that transfers for other threads add
 * to, the names and the tag come after it. */
struct pf_file {
  pf_cache *cache;
  pf_inode *inode;
  pf_page *last_page;  // the page that served the previous piece
  int64_t last_pn;     // page number of last_page when it served the previous piece
  int64_t pos;
  int history[5];
  int accmode;       // O_RDONLY, O_WRONLY or O_RDWR as the application opened the file
  int append;        // writes that are not positioned go to the end of the file (O_APPEND)
  int plain_reads;   // no option adds work to a read piece: no passthru range, copy rate
                     // or rewrite-behind
  int plain_writes;  // nor to a write piece: none of those, and no write compare
  int wb_threshold, stride, prefetch;
  // first flag group
  int stats, async, wait, pffw, copyrate;
  // second flag group
  int rtsl, inter, page_events, ppr, tag_on, scratch;
  // third flag group
  int sector_given, passthru_valid, persistent_valid, wrcompare, rewb, no_reports, opt1;
  int64_t passthru[2];
  int64_t persistent[3];
  int read_requests, write_requests;
  int64_t app_written, app_read;
  int64_t child_written, child_read, bypass_written, bypass_read, bypass_writes, bypass_reads;
  int ill_formed_syncs, read_after_all, not_preread;
  int64_t wrcompare_bytes, wrcompare_sectors;
  int marks_set, marks_used, write_behinds, rewrite_behinds, retained_pages;
  float read_copy_time;
  int64_t read_copy_bytes;
  float read_rate_min, read_rate_max;
  float write_copy_time;
  int64_t write_copy_bytes;
  float write_rate_min, write_rate_max;
  int child_write_requests, child_read_requests, uninit_pages;
  double shared_wait, page_wait;
  int64_t vcache_size;
  int fd;
  int64_t units;
  pf_file *prev, *next;
  FILE *stream;
  VREL_info *info;     // this open's record, whose child follows the file's child
  pf_file *next_open;  // the other opens of the same file
  char name[256];
  char tag[128];
};

/* A cache: its geometry and what requests read, then (on a line of their own, as every load
 * of every thread writes them) the shared lock and the pool's lists and counters. */
struct pf_cache {
  pf_page *pages;  // the pool: npages records, zero until a page is first handed out
  int npages;
  int flags;
  int64_t cache_size;
  int64_t page_size;
  int64_t sector_size;
  int page_shift, sector_shift;  // log2 of the page and sector sizes, -1 when not powers of 2
  int bitmap_bytes;
  int sectors_per_page;
  pf_page **hash;  // pages beyond their file's page map, by file and page number
  int hash_shift;  // 64 - log2 of the number of buckets
  alignas(64) pf_mutex shared_lock;
  int free_pages, used_pages, most_used_pages;
  // Replacement: released pages first, then pages never used, then the clock: a page used
  // since the hand last passed it gets a second chance.
  pf_page *free_list;
  int fresh;  // pages[fresh..] have never been handed out
  int hand;
  int64_t most_persistent;
  int persistent_pages;
  alignas(64) pf_file *owner;
  pf_inode *inodes;
  int open_files;
  int opens;
  pthread_mutex_t cache_lock;
  char *buffers;  // page buffers, page i at i × page size (aligned to 4096); NULL until the
                  // pool is mapped (the first page a cache of stat opens hands out)
  unsigned char *bitmaps;
  size_t pool_bytes;
};

/* One file. What requests read comes first. */
struct pf_inode {
  VREL_info *child;
  int64_t logical_size;
  int64_t physical_size;
  int64_t map_entries;
  pf_page **map;
  unsigned char *written;  // follows the map in the same zeroed block
  int flags;
  int child_direct;        // the child was opened with O_DIRECT: transfers in whole sectors
  pf_page *chain_head, *chain_tail;
  int held, most_held;
  pf_cache *cache;  // the cache of its owner record, NULL while it has none
  pf_file *owner;
  int fd;
  int open_count;
  pthread_mutex_t *mutex;
  pthread_mutex_t *lock;   // the file's lock: the lock of every open of the file
  int child_mode;          // access mode the child was opened with
  int short_id;
  ino_t ino;
  dev_t dev;
  size_t maps_bytes;
  pf_inode *prev, *next;
  pf_file *opens;          // the opens of the file
  struct pf_retired *retired;  // earlier children, closed with the last close
  pf_file_id seen_open;    // the file below at the last first open
  pf_file_id seen_close;   // and at the last close of a retained file
};

/* A child that a writable open replaced; earlier opens' records still name it. */
struct pf_retired {
  VREL_info *child;
  pf_retired *next;
};

/* A page of a pool. What a lookup, the victim choice and a request read of it comes first,
 * in one cache line; the transfer packet, which only transfers touch, comes last. */
struct pf_page {
  pf_mutex mutex;  // the page lock (multilock only); a page is locked while it is held
  int pn;
  pf_inode *owner;
  pf_page *hash_next;  // pages of one hash bucket
  int referenced;  // used since the clock hand last passed
  int in_free;     // in the cache's free list
  int busy;
  int persistent;
  int state;
  int error;
  int pf_target, pf_stride;
  int whole_read, partial_done;
  int accesses;
  int index;
  char *buf;
  unsigned char *dirty, *in_write, *valid;
  pf_file *loader;
  VREL_info *child;
  pf_page *chain_prev, *chain_next;
  pf_page **map_slot;
  pf_page **hash_pprev;  // the link that points at the page in its bucket; NULL when unhashed
  pf_page *lru_next;     // link of the free list
  char *raw;
  float load_time;
  int64_t need;  // bytes a read in flight must bring (its count may be whole sectors)
  VREL_packet packet;
};

/* Fields that a thread may change for another file's record (a victim page written back
 * for its file, page flags seen by victim selection, cache flags): relaxed atomic access,
 * the locks order everything else. */
inline int pf_load(const int &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
inline void pf_store(int &v, int x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }
inline void pf_cache_flag(pf_cache *c, int bit) { __atomic_fetch_or(&c->flags, bit, __ATOMIC_RELAXED); }
/* Counters of the file a page's transfers are counted to, which may be another thread's
 * (in a process with one thread, nobody else's). */
template <typename T, typename N>
inline void pf_count(T &field, N n) {
  if (__libc_single_threaded) field += static_cast<T>(n);
  else __atomic_fetch_add(&field, static_cast<T>(n), __ATOMIC_RELAXED);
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
/* A page-map slot, read without the shared lock by the file's own requests. */
inline pf_page *pf_map_get(pf_page *const *slot) { return __atomic_load_n(slot, __ATOMIC_RELAXED); }
inline void pf_map_set(pf_page **slot, pf_page *pg) { __atomic_store_n(slot, pg, __ATOMIC_RELAXED); }
/* Fills a sector bitmap; most pages have one sector, whose bitmap is one byte. */
inline void pf_bits_fill(unsigned char *map, int value, int bytes) {
  if (bytes == 1) map[0] = static_cast<unsigned char>(value);
  else memset(map, value, static_cast<size_t>(bytes));
}
/* Marks the sectors first to last (first <= last) in a sector bitmap; tells whether all of
 * them are marked. */
inline void pf_bits_set(unsigned char *map, int64_t first, int64_t last) {
  auto i = static_cast<uint64_t>(first);
  do map[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
  while (++i <= static_cast<uint64_t>(last));
}
inline bool pf_bits_all(const unsigned char *map, int64_t first, int64_t last) {
  auto i = static_cast<uint64_t>(first);
  do
    if (!((map[i / 8] >> (i % 8)) & 1)) return false;
  while (++i <= static_cast<uint64_t>(last));
  return true;
}
/* v / d for v >= 0, by a shift when d is a power of two (shift >= 0). */
inline int64_t pf_div(int64_t v, int64_t d, int shift) { return shift >= 0 ? v >> shift : v / d; }
/* The errno an application gets for a page error: a transfer that moved less than asked
 * without an errno is an I/O error. */
inline int pf_app_errno(int e) { return e > 0 && e < 4096 ? e : EIO; }

extern "C" {
extern pf_file *GBL_gpf;
extern VREL_ep pf_ep;
extern VREL_module_definition pf_definition;
extern VREL_module_table VREL_pf_table;
}

/* What follows up to the diagnostics is pf's own, not the library's interface: hidden, so
 * that its calls are direct and may be inlined. */
#pragma GCC visibility push(hidden)

/* ---- Locks (pf_lock.cpp) ---- */
bool pf_mutex_trylock(pf_mutex *m);
void pf_mutex_lock(pf_mutex *m);
void pf_mutex_unlock(pf_mutex *m);
inline bool pf_multilock(const pf_cache *c) {
  return c != nullptr && (pf_load(c->flags) & PF_CACHE_MULTILOCK);
}
/* Shared lock of the cache in multilock, a contended wait added to the file's record;
 * returns whether it was taken, which the unlock gets back. */
void pf_shared_lock_wait(pf_file *f);
inline bool pf_shared_lock(pf_file *f) {
  // A process with a single thread has nobody to keep out: the shared lock is left alone
  // (the caller unlocks only what it was told it took).
  if (__libc_single_threaded || !pf_multilock(f->cache)) return false;
  pf_shared_lock_wait(f);
  return true;
}
inline void pf_shared_unlock(pf_file *f, bool taken) {
  if (taken) pf_mutex_unlock(&f->cache->shared_lock);
}
/* Page locks are taken in multilock while the process has more than one thread: a process
 * with one thread has nobody to keep off a page. No module below starts a thread inside a
 * request (one that has threads starts them when it is opened, before pf's open takes any
 * lock), so every lock and unlock of one call decides alike. */
inline bool pf_page_locking(const pf_cache *c) {
  return !__libc_single_threaded && pf_multilock(c);
}
/* Page lock (a contended wait timed into the file's record). */
void pf_page_lock(pf_file *f, pf_page *pg);
inline bool pf_mutex_try(pf_mutex *m) {
  int expected = 0;
  return __atomic_compare_exchange_n(&m->word, &expected, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}
inline bool pf_page_trylock(pf_file *f, pf_page *pg) {
  return !pf_page_locking(f->cache) || pf_mutex_try(&pg->mutex);
}
inline void pf_page_unlock(pf_file *f, pf_page *pg) {
  if (pf_page_locking(f->cache)) pf_mutex_unlock(&pg->mutex);
}
inline bool pf_page_locked(const pf_page *pg) { return pf_load(pg->mutex.word) != 0; }
/* The file's lock of an inode in its cache, taken around changes the open makes to a file
 * that may be open. */
pthread_mutex_t *pf_file_lock_of(pf_inode *ino, pf_cache *c);

/* ---- Pool, page lists and lookups (pf_pages.cpp) ---- */
/* Zeroed memory that a large block gets untouched from the kernel; pf_zfree gets the size. */
void *pf_zalloc(size_t bytes);
void pf_zfree(void *p, size_t bytes);
/* Builds the pool of a new cache from its geometry (no page is touched); -1 on failure. */
int pf_pool_build(pf_cache *c);
void pf_pool_release(pf_cache *c);
/* A page beyond its file's page map, by the hash of file and page number. */
pf_page *pf_hash_find(const pf_cache *c, const pf_inode *ino, int64_t pn);
/* The page of the file's inode with number pn (>= 0) in the page map or the hash. Under the
 * shared lock, or in a process with one thread. */
inline pf_page *pf_find(const pf_file *f, int64_t pn) {
  const pf_inode *ino = f->inode;
  if (pn < ino->map_entries && ino->map != nullptr) return pf_map_get(&ino->map[pn]);
  return pf_hash_find(f->cache, ino, pn);
}
/* The file's page with number pn, or NULL: the page of the previous piece, else the page
 * map, else the hash. Under the shared lock, or in a process with one thread. */
inline pf_page *pf_lookup(pf_file *f, int64_t pn) {
  const pf_inode *ino = f->inode;
  if (ino == nullptr || pn < 0) return nullptr;
  pf_page *last = f->last_page;
  if (last != nullptr && f->last_pn == pn && last->owner == ino && last->pn == pn) return last;
  return pf_find(f, pn);
}
/* A free or victim page for a load, locked (multilock); NULL when none can be had. Dirty
 * victims are written back first; one that cannot be is left to its file. */
pf_page *pf_take_page(pf_file *f);
/* Binds a taken page to the file's inode and page number p (maps, chain, counters). */
void pf_bind_page(pf_file *f, pf_page *pg, int64_t pn);
void pf_chain_remove(pf_inode *ino, pf_page *pg);
/* Takes a page out of its page-map slot or the hash. */
void pf_unmap_page(pf_page *pg);
/* Returns a page to the free pool (page number -1, free list, maps cleared). */
void pf_release_page(pf_cache *c, pf_page *pg);
/* Waits for every transfer in flight of the inode's pages. */
void pf_wait_inode(pf_file *f, pf_inode *ino, const char *where);
inline bool pf_any_dirty(const pf_cache *c, const pf_page *pg) {
  if (c->bitmap_bytes == 1) return pg->dirty[0] != 0;
  for (int i = 0; i < c->bitmap_bytes; ++i)
    if (pg->dirty[i] != 0) return true;
  return false;
}
void pf_set_written(pf_inode *ino, int64_t pn);
void pf_set_written_below(pf_inode *ino, int64_t pages);
inline int64_t pf_page_offset(const pf_cache *c, const pf_page *pg) {
  return static_cast<int64_t>(pg->pn) * c->page_size;
}
/* The cache a page belongs to (through its owner inode), or NULL for a free page. */
inline pf_cache *pf_page_cache(const pf_page *pg) {
  return pg->owner != nullptr ? pg->owner->cache : nullptr;
}
/* The counters that apply to a page's transfers: its loader, else its cache's owner. */
inline pf_file *pf_page_file(pf_page *pg) {
  if (pg->loader != nullptr) return pg->loader;
  if (pg->owner != nullptr && pg->owner->owner != nullptr) return pg->owner->owner;
  return nullptr;
}

/* ---- Transfers (pf_transfer.cpp) ---- */
/* The page wait: a transfer in flight is waited for (pf_page_wait_flight) before the page
 * is used. */
int pf_page_wait_flight(pf_page *pg, int line, const char *where);
inline int pf_page_wait(pf_page *pg, int line, const char *where) {
  return pg->state == 0 ? 0 : pf_page_wait_flight(pg, line, where);
}
int pf_read_page(pf_page *pg, int kind);
int pf_read_page_partial(pf_page *pg, int kind, int64_t offset, int64_t length);
int pf_read_page_partial_2(pf_page *pg, int kind, int64_t offset, int64_t length);
int pf_write_page(pf_page *pg, int kind);
int pf_write_page_sectors(pf_page *pg, int first, int last, int kind);
int pf_sync_page(pf_page *pg);
int _pf_handle_error(pf_page *pg, int line, const char *where);
extern "C" [[gnu::visibility("default")]] void _vrel_dump_packet(VREL_packet *p,
                                                                 const char *label);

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
/* The file below as its status shows it. */
pf_file_id pf_id_of(const struct stat64 &st);
bool pf_same_id(const pf_file_id &a, const pf_file_id &b);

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

#pragma GCC visibility pop

/* ---- Diagnostics (pf_diagnostics.cpp), exported for debugging ---- */
extern "C" {
int pf_check_state(int verbose, int line, const char *label);
void dump_gpf(const char *label);
void _pf_dump_pages(pf_file *f, const char *label);
time_t pf_get_Mtime(pf_file *f);
void check_chain(pf_file *f, pf_inode *ino, int verbose, const char *label);
void check_all_chains(pf_file *f, int verbose, const char *label);
char *_vrel_units(long long value);
/* Compares the size and position of the file below (through child) with what the trace
 * record keeps; a difference prints what differs on standard output and ends the process. */
trace_file *check_size_pos(VREL_info *child, trace_file *record);
}

#endif
