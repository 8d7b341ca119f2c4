// Open of pf: the stack below is opened, the file record, the record of the opened file
// (by device and inode number) and its cache are found or made, a new cache maps its page
// pool from the sector size of the file below, and the open handles direct I/O,
// pre-extension, retained pages, the tag and the statistics stream.
//
// Kept sound beyond the plain open:
// - An open of a file that is open takes the file's lock before it changes the file's
//   record, as requests of the other opens may be running.
// - A writable open of a file whose stack below was opened read-only replaces that stack
//   with its own (the old one stays open for the records that name it until the last
//   close), so that what it writes can be written back.
// - A further open of an open file that finds no free slot in the file table fails with
//   EMFILE.
// - Pre-extension writes zeros only beyond the bytes the file already has, and padding for
//   direct I/O only beyond what the file below holds once the writes in flight are done.
// - Retained pages are kept only when the file below is the same file with the same size,
//   modification time and change time, to the nanosecond.
// - When the pages a file left in the cache are let go at a first open (the file changed
//   below, or O_TRUNC), its size as pf knows it is taken from the file again.
// - A second open with O_TRUNC of a file that is open drops the cached pages and sizes, as
//   the file below has just been truncated.
// - A cache whose pool cannot be mapped releases the child and the file record it made.
// - Pages are read back for writes that do not fill them, so a write-only open asks the
//   stack below for reading too (and falls back to write-only when that is refused). The
//   stack below never gets O_APPEND, which would send every page write to the end of the
//   file: pf places appending writes itself.
// - A cache that turns to page locking does so under its cache lock, so that no request
//   that began without the page locks is still running.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output_naming.h"
#include "pf.h"

extern "C" {
pf_file *GBL_gpf = nullptr;
}

namespace {

void copy_text(char *to, size_t size, const char *from) {
  if (size == 0) return;
  if (from == nullptr) from = "";
  size_t n = strnlen(from, size - 1);  // cut to the field, always terminated
  memcpy(to, from, n);
  to[n] = '\0';
}

void expand_tag(char *tag, size_t size, const char *file_name) {
  VREL_env_var table[VREL_FILE_VARS + 1];
  vrel_per_file_table(table);
  _vrel_init_env(table, file_name);
  char work[VREL_VALUE_MAX];
  copy_text(work, sizeof work, tag);
  // The tag holds what the option parser substituted from the file name: variables only.
  _VREL_expand_text(work, sizeof work, table, VREL_EXP_NO_COMMANDS);
  copy_text(tag, size, work);
}

int child_getfd(VREL_info *child, int fallback) {
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_FCNTL);
  p.cmd = VREL_FCNTL_GETFD;
  int fd = fallback;
  p.arg = &fd;
  vrel_child_call(child, &VREL_ep::fcntl, &p, "pf", __LINE__);
  return fd;
}

// The first empty slot of the file table above the real descriptors, -1 when none.
int first_free_slot() {
  if (_G_VREL_info == nullptr) return -1;
  for (int fd = VREL_max_real_fd; fd < VREL_max_fd; ++fd)
    if (_G_VREL_info[fd] == nullptr) return fd;
  return -1;
}

void close_quiet(VREL_info *child) {
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_CLOSE);
  p.cmd = 0x80;
  vrel_child_close(child, &p, "pf", __LINE__);
}

void free_inode(pf_inode *ino) {
  if (ino == nullptr) return;
  pf_zfree(ino->map, ino->maps_bytes);
  free(ino->mutex);
  free(ino);
}

struct stat64 child_stat(VREL_info *child) {
  struct stat64 st {};
  VREL_packet sp;
  VREL_packet_prepare(&sp, VREL_CODE_FSTAT64);
  sp.stat_buf = &st;
  int r = vrel_child_call(child, &VREL_ep::fstat64, &sp, "pf", __LINE__);
  if (r != 0) {
    const int e = errno;
    if (VREL_file != nullptr)
      fprintf(VREL_file,
              "VREL pf cache error : pf_get_inode : unable to fstat64 for st_ino and st_dev "
              "r=%d errno=%d\n",
              r, e);
    fprintf(stderr, getmsg_zeltk_vrel(17), r, e);
    exit(-1);
  }
  return st;
}

// The inode record of the file with st's device and inode number in any cache, with the
// warning when it is in another cache than the one asked for.
pf_inode *find_inode(const pf_file *f, const struct stat64 &st, const char *cache_name) {
  for (pf_file *o = GBL_gpf; o != nullptr; o = o->next) {
    for (pf_inode *i = o->cache->inodes; i != nullptr; i = i->next) {
      if (i->ino != st.st_ino || i->dev != st.st_dev) continue;
      if (strcmp(o->name, cache_name) != 0 && VREL_file != nullptr)
        fprintf(VREL_file,
                "VREL : pf : Warning : %s requested global cache %s but inode is already in "
                "global cache %s\n",
                f->name, cache_name, o->name);
      return i;
    }
  }
  return nullptr;
}

pf_inode *new_inode(const struct stat64 &st, VREL_info *child, int fd) {
  auto *ino = static_cast<pf_inode *>(calloc(1, sizeof(pf_inode)));
  auto *m = static_cast<pthread_mutex_t *>(calloc(1, sizeof(pthread_mutex_t)));
  if (ino == nullptr || m == nullptr) {
    free(ino);
    free(m);
    fprintf(stderr, "%s", getmsg_zeltk_vrel(36));
    exit(-1);
  }
  _vrel_mutex_init(m);
  ino->mutex = m;
  ino->ino = st.st_ino;
  ino->dev = st.st_dev;
  ino->child = child;
  ino->fd = fd;
  return ino;
}

// An open only to stat or remove the file moves no page and makes no map: the next open
// that does makes it, before any page of the file is bound.
void make_maps(pf_file *f, pf_inode *ino, const pf_cache *c, int64_t vcache_size) {
  if (ino->map != nullptr || f->no_reports) return;
  f->vcache_size = vcache_size > c->cache_size ? vcache_size : c->cache_size;
  ino->map_entries = f->vcache_size / (c->page_size > 0 ? c->page_size : 1);
  if (ino->map_entries < 1) ino->map_entries = 1;
  // The map and the written map in one zeroed block, untouched where pages are not used.
  const size_t entries = static_cast<size_t>(ino->map_entries);
  ino->maps_bytes = entries * sizeof(pf_page *) + (entries + 7) / 8;
  ino->map = static_cast<pf_page **>(pf_zalloc(ino->maps_bytes));
  if (ino->map == nullptr) {
    fprintf(stderr, "%s", getmsg_zeltk_vrel(36));
    exit(-1);
  }
  ino->written = reinterpret_cast<unsigned char *>(ino->map + entries);
}

// The writable stack below of a new open takes the place of a read-only one: transfers in
// flight on the old one are waited for and every page moves to the new one.
void replace_child(pf_file *f, pf_inode *ino, VREL_info *child, int mode, int direct) {
  const bool s = pf_shared_lock(f);
  for (pf_page *pg = ino->chain_head; pg != nullptr; pg = pg->chain_next) {
    if (pg->state != 0) pf_page_wait(pg, __LINE__, "pf_open");
    pg->child = child;
  }
  auto *old = static_cast<pf_retired *>(calloc(1, sizeof(pf_retired)));
  if (old == nullptr) {
    fprintf(stderr, "%s", getmsg_zeltk_vrel(36));
    exit(-1);
  }
  old->child = ino->child;
  old->next = ino->retired;
  ino->retired = old;
  ino->child = child;
  ino->child_mode = mode;
  ino->child_direct = direct;
  pf_shared_unlock(f, s);
}

int log2_exact(int64_t v) {
  if (v <= 0 || (v & (v - 1)) != 0) return -1;
  return __builtin_ctzll(static_cast<unsigned long long>(v));
}

// A further open of a file pf knows: under the file's lock (left held in *held), it takes
// the file's stack below (or gives the file its own when the file has none, or when it
// writes and the file's is read-only) and its descriptor. False, with nothing changed and
// the new stack closed, when the file table has no free slot for the descriptor.
bool join_inode(pf_file *f, pf_inode *ino, VREL_info *child, int child_mode, int direct,
                pthread_mutex_t **held) {
  pf_cache *c = ino->owner->cache;
  f->cache = c;
  *held = pf_file_lock_of(ino, c);
  _vrel_lock(*held);
  if (ino->child == nullptr) {
    ino->child = child;
    ino->child_mode = child_mode;
    ino->child_direct = direct;
    return true;
  }
  const int fd = ino->open_count > 0 ? first_free_slot() : ino->fd;
  if (fd < 0) {
    _vrel_unlock(*held);
    *held = nullptr;
    close_quiet(child);
    return false;
  }
  f->fd = fd;
  if (f->accmode != O_RDONLY && ino->child_mode == O_RDONLY && child_mode != O_RDONLY)
    replace_child(f, ino, child, child_mode, direct);
  else
    close_quiet(child);
  return true;
}

int pf_get_pages(pf_file *f, pf_cache *c) {
  c->page_size = c->page_size / c->sector_size * c->sector_size;
  if (c->page_size < c->sector_size) c->page_size = c->sector_size;
  c->sectors_per_page = static_cast<int>(c->page_size / c->sector_size);
  c->bitmap_bytes = (c->sectors_per_page + 7) / 8;
  c->page_shift = log2_exact(c->page_size);
  c->sector_shift = log2_exact(c->sector_size);
  int64_t n = c->cache_size / c->page_size;
  if (n < 1) n = 1;
  if (n > INT32_MAX / 2) n = INT32_MAX / 2;
  const int asked = static_cast<int>(n);
  c->npages = asked;
  // An open only to stat or remove the file leaves the pool to the first page taken.
  if (f->no_reports) {
    c->cache_size = n * c->page_size;
    return 0;
  }
  while (pf_pool_build(c) != 0) {
    if (c->npages == 1) {
      if (VREL_file != nullptr)
        fprintf(VREL_file, "Unable to allocate %d page info block pointers\n", asked);
      return -1;
    }
    c->npages /= 2;
  }
  if (c->npages < asked) {
    if (f->stream != nullptr)
      fprintf(f->stream, "Only %d of the requested %d pages were allocated\n", c->npages, asked);
    else
      fprintf(stderr, getmsg_zeltk_vrel(22), c->npages, asked);
  }
  c->cache_size = static_cast<int64_t>(c->npages) * c->page_size;
  return 0;
}

// One positioned write or wait of a packet of pf's own through the child.
int child_wait(VREL_info *child, VREL_packet *p) {
  p->code |= PF_CODE_WAITED_BIT;
  VREL_packet *list[1] = {p};
  p->cmd = 1;
  p->list = list;
  int r = vrel_child_call(child, &VREL_ep::suspend, p, "pf", __LINE__);
  p->list = nullptr;
  return r;
}

int _pf_extend_file(pf_file *f, int64_t size) {
  constexpr int64_t kChunk = 2097152;
  pf_inode *ino = f->inode;
  // Only beyond what the file holds (a whole sector on, for direct I/O).
  int64_t offset = pf_physical(ino);
  if (ino->child_direct) {
    const int64_t ss = f->cache != nullptr ? f->cache->sector_size : 4096;
    offset = (offset + ss - 1) / ss * ss;
  }
  if (offset >= size) return 0;
  char *raw = static_cast<char *>(malloc(kChunk + 4096));
  if (raw == nullptr) return -1;
  char *buf = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(raw) + 4095) &
                                       ~static_cast<uintptr_t>(4095));
  memset(buf, 0, kChunk);
  VREL_packet packets[4];
  bool used[4] = {false, false, false, false};
  VREL_info *child = ino->child;
  for (int turn = 0; offset < size; turn = (turn + 1) % 4) {
    VREL_packet *p = &packets[turn];
    if (used[turn]) child_wait(child, p);
    VREL_packet_prepare(p, VREL_CODE_AWRITE);
    p->aio_whence = 0;
    p->cmd = 1;
    const int64_t count = kChunk - offset % kChunk;
    p->acb->aio_buf = buf;
    p->acb->aio_nbytes = static_cast<size_t>(count);
    p->acb->aio_offset = offset;
    used[turn] = true;
    int r = vrel_child_call(child, &VREL_ep::awrite, p, "pf", __LINE__);
    if (r < 0 || (r != 0 && r != count)) break;
    offset += count;
    pf_set_physical(ino, offset);
  }
  for (int i = 0; i < 4; ++i)
    if (used[i]) child_wait(child, &packets[i]);
  free(raw);
  return 0;
}

// The size of the file below is what it holds now: transfers in flight (writes behind the
// application) are waited for first, and the file below is asked.
int64_t settled_size(pf_file *f, pf_inode *ino) {
  pf_wait_inode(f, ino, "pf_open");
  struct stat64 st {};
  VREL_packet sp;
  VREL_packet_prepare(&sp, VREL_CODE_FSTAT64);
  sp.stat_buf = &st;
  if (vrel_child_call(ino->child, &VREL_ep::fstat64, &sp, "pf", __LINE__) == 0)
    pf_raise_physical(ino, st.st_size);
  return pf_physical(ino);
}

int64_t _pf_well_form_size(pf_file *f, pf_inode *ino, pf_cache *c) {
  const int64_t ss = c->sector_size;
  const int64_t size = settled_size(f, ino);
  if (size % ss == 0) return size;
  const int64_t padded = (size / ss + 1) * ss;
  if (c->buffers == nullptr && pf_pool_build(c) != 0) return size;
  // One sector of the first page's buffer beyond the end, cut off again by the truncation.
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_WRITE);
  p.cmd = 1;
  p.aio_whence = 0;
  p.acb->aio_buf = c->buffers;
  p.acb->aio_nbytes = static_cast<size_t>(ss);
  p.acb->aio_offset = padded;
  if (vrel_child_call(ino->child, &VREL_ep::pwrite64, &p, "pf", __LINE__) >= 1) {
    VREL_packet t;
    VREL_packet_prepare(&t, VREL_CODE_TRUNC);
    t.acb->aio_offset = padded;
    vrel_child_call(ino->child, &VREL_ep::trunc, &t, "pf", __LINE__);
    pf_set_physical(ino, padded);
  }
  return pf_physical(ino);
}

// Drops every page the inode holds in the pool without writing it.
void drop_inode_pages(pf_file *f, pf_inode *ino) {
  pf_cache *c = f->cache;
  while (pf_page *pg = ino->chain_head) {
    pf_page_lock(f, pg);
    if (pg->state != 0) pf_page_wait(pg, __LINE__, "pf_open");
    pf_chain_remove(ino, pg);
    pf_bits_fill(pg->dirty, 0, c->bitmap_bytes);
    pg->loader = nullptr;
    pg->pf_stride = 0;
    pf_release_page(c, pg);
    pf_page_unlock(f, pg);
  }
  f->last_page = nullptr;
}

// reset_size: the size of the file below at this open for a record that outlived its last
// close (-1 for a new one), taken as the application's size when the pages are let go.
long _pf_check_for_retained_pages(pf_file *f, int truncating, int64_t reset_size) {
  pf_inode *ino = f->inode;
  if (ino->open_count != 1) return 0;
  long kept = 0;
  if (!truncating && pf_same_id(ino->seen_open, ino->seen_close)) {
    const float now = static_cast<float>(rtc_vrel());
    for (pf_page *pg = ino->chain_head; pg != nullptr; pg = pg->chain_next) {
      pf_page_lock(f, pg);
      pg->loader = f;
      pg->child = ino->child;
      pg->load_time = now;
      ++f->retained_pages;
      ++kept;
      pf_page_unlock(f, pg);
    }
    return kept;
  }
  drop_inode_pages(f, ino);
  if (reset_size >= 0) ino->logical_size = reset_size;
  return 0;
}

// A new cache with its owner record at the head of GBL_gpf; NULL when its pool cannot be
// mapped.
pf_cache *make_cache(pf_file *f, pf_cache *nc, const VREL_stack_entry *entry,
                     const char *cache_name) {
  auto *owner = static_cast<pf_file *>(calloc(1, sizeof(pf_file)));
  if (owner == nullptr || pf_get_pages(f, nc) != 0) {
    free(owner);
    return nullptr;
  }
  pf_cache *c = nc;
  const int64_t m = entry->ints[PF_I_MAXPERSISTENT];
  if (m > 100) {
    c->most_persistent = m / c->page_size;
    if (c->most_persistent > c->npages) c->most_persistent = c->npages;
  } else if (m >= 1) {
    c->most_persistent = static_cast<int64_t>(c->npages) * m / 100;
  } else {
    c->most_persistent = 0;
  }
  c->persistent_pages = 0;
  _vrel_mutex_init(&c->cache_lock);
  owner->next = GBL_gpf;
  if (GBL_gpf != nullptr) GBL_gpf->prev = owner;
  GBL_gpf = owner;
  copy_text(owner->name, sizeof owner->name, cache_name);
  c->owner = owner;
  c->open_files = 0;
  owner->units = 1099511627776;
  owner->cache = c;
  owner->last_pn = -1;
  owner->read_rate_min = owner->write_rate_min = 1e20f;
  owner->read_rate_max = owner->write_rate_max = -1e20f;
  if (f->tag_on) {
    copy_text(owner->tag, sizeof owner->tag, f->tag);
    char label[300];
    snprintf(label, sizeof label, "global_cache %s", cache_name);
    expand_tag(owner->tag, sizeof owner->tag, label);
  }
  return c;
}

void free_open(VREL_info *info, pf_file *f, pf_cache *nc) {
  free(nc);
  free(f);
  free(info);
}

// The options of the stack entry that only this open's record needs.
void take_options(pf_file *f, const VREL_stack_entry *entry, const char *name) {
  const int64_t opt = entry->flags;
  long v[3];
  VREL_str_to_long_vector(entry->strs[PF_S_PASSTHRU], v, 2);
  f->passthru[0] = v[0];
  f->passthru[1] = v[1];
  f->passthru_valid = v[0] >= 0 && v[1] > 0;
  VREL_str_to_long_vector(entry->strs[PF_S_PERSISTENT], v, 3);
  for (int i = 0; i < 3; ++i) f->persistent[i] = v[i];
  f->persistent_valid = v[0] >= 0 && v[1] > 0;
  f->ppr = f->opt1 = (opt & PF_OPT1) ? 1 : 0;
  if (f->opt1 && VREL_file != nullptr) fprintf(VREL_file, "pf_open : option 1 turned on\n");
  f->stats = (opt & PF_STATS) != 0;
  f->async = (opt & PF_ASYNC) != 0;
  f->wait = (opt & PF_WAIT) != 0;
  f->pffw = (opt & PF_PFFW) != 0;
  f->copyrate = (opt & PF_COPYRATE) != 0;
  f->rtsl = (opt & PF_RTSL) != 0;
  f->inter = (opt & PF_INTER) != 0;
  f->tag_on = (opt & PF_TAG) != 0;
  f->scratch = (opt & PF_SCRATCH) != 0;
  f->wrcompare = (opt & PF_WRCOMPARE) != 0;
  f->rewb = (opt & PF_REWB) != 0;
  f->page_events = 1;
  f->plain_reads = !f->passthru_valid && !f->copyrate && !f->rewb;
  f->plain_writes = f->plain_reads && !f->wrcompare;
  if (f->tag_on) copy_text(f->tag, sizeof f->tag, entry->strs[PF_S_TAG]);
  switch (opt & PF_UNITS) {
    case 0x1000: f->units = 1024; break;
    case 0x2000: f->units = 1048576; break;
    case 0x4000: f->units = 1073741824; break;
    case 0x8000: f->units = 1099511627776; break;
    default: f->units = 1; break;
  }
  f->prefetch = static_cast<int>(entry->ints[PF_I_PREFETCH]);
  f->stride = static_cast<int>(entry->ints[PF_I_STRIDE]);
  if (f->stride == 0) f->stride = 1;
  int64_t wb = entry->ints[PF_I_WB];
  f->wb_threshold = static_cast<int>(wb > 100 ? 100 : (wb < 0 ? 0 : wb));
  copy_text(f->name, sizeof f->name, name);
  f->last_pn = -1;
}

int64_t sector_size_below(const VREL_stack_entry *entry, pf_file *f, VREL_info *child) {
  if (entry->flags & PF_SECTOR) {
    f->sector_given = 1;
    return entry->ints[PF_I_SECTOR] > 0 ? entry->ints[PF_I_SECTOR] : 4096;
  }
  int32_t answer[4] = {0, 0, 0, 0};
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_FFINFO);
  p.ffinfo_cmd = 0x10000;
  p.ffinfo_buf = answer;
  p.ffinfo_len = 16;
  int r = vrel_child_call(child, &VREL_ep::ffinfo, &p, "pf", __LINE__);
  const int64_t ss = r != 0 ? 0x40000 : answer[2];
  return ss > 0 ? ss : 4096;
}

}  // namespace

pf_file_id pf_id_of(const struct stat64 &st) {
  return {st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), st.st_mtim, st.st_ctim};
}

bool pf_same_id(const pf_file_id &a, const pf_file_id &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
         a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

VREL_info *pf_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                   vrel_extra *extra) {
  auto *info = static_cast<VREL_info *>(calloc(1, sizeof(VREL_info)));
  auto *f = static_cast<pf_file *>(calloc(1, sizeof(pf_file)));
  // Aligned as its shared lock's line is, zeroed.
  auto *nc = static_cast<pf_cache *>(aligned_alloc(alignof(pf_cache), sizeof(pf_cache)));
  if (nc != nullptr) memset(static_cast<void *>(nc), 0, sizeof(pf_cache));
  if (info == nullptr || f == nullptr || nc == nullptr) {
    free_open(info, f, nc);
    if (extra != nullptr) extra->error = ENOMEM;
    errno = ENOMEM;
    return nullptr;
  }
  info->ep = &pf_ep;
  info->priv = f;
  f->info = info;
  const int64_t opt = entry->flags;
  if (opt & PF_DIRECT) flags |= O_DIRECT;
  f->accmode = flags & O_ACCMODE;
  f->append = (flags & O_APPEND) != 0;
  const int below = flags & ~O_APPEND;
  VREL_info *child = nullptr;
  int child_mode = f->accmode;
  if (f->accmode == O_WRONLY) {
    child = VRELVREL_open(entry + 1, name, (below & ~O_ACCMODE) | O_RDWR, mode, extra);
    if (child == nullptr && extra != nullptr) extra->error = 0;
    if (child != nullptr) child_mode = O_RDWR;
  }
  if (child == nullptr) child = VRELVREL_open(entry + 1, name, below, mode, extra);
  if (child == nullptr) {
    free_open(info, f, nc);
    return nullptr;
  }
  const int direct = (flags & O_DIRECT) != 0;
  if (child->lock == nullptr) {
    child->lock = &child->mutex;
    _vrel_mutex_init(&child->mutex);
  }
  nc->cache_size = entry->ints[PF_I_CACHE_SIZE];
  nc->page_size = entry->ints[PF_I_PAGE_SIZE];
  f->pos = 0;
  f->no_reports = extra != nullptr && (extra->flags & VREL_EXTRA_STAT_OPEN) ? 1 : 0;
  take_options(f, entry, name);
  nc->sector_size = sector_size_below(entry, f, child);
  char cache_name[256] = "";
  if (!(opt & PF_PRIVATE)) {
    const char *g = entry->strs[PF_S_GLOBAL];
    copy_text(cache_name, sizeof cache_name, g != nullptr && g[0] != '\0' ? g : "0");
  }
  char *stats_name = nullptr;
  if (f->stats) {
    stats_name = unique_fname("zeltk", "vrel", entry->strs[PF_S_STATS], "txt", 0);
    if (stats_name != nullptr) {
      int shared = 0;
      f->stream = VREL_fopen(stats_name, "w", &shared, 0);
      if (f->stream != nullptr && !shared) _VREL_heading_print(f->stream);
    }
  }

  // The record of the opened file, and its cache when it has one.
  const struct stat64 st = child_stat(child);
  f->fd = child_getfd(child, f->fd);
  if (cache_name[0] == '\0')
    snprintf(cache_name, sizeof cache_name, "private_inode.%d.%d", static_cast<int>(st.st_dev),
             static_cast<int>(st.st_ino));
  pf_inode *ino = find_inode(f, st, cache_name);
  const bool created = ino == nullptr;
  pthread_mutex_t *held = nullptr;  // the file's lock, while this open changes a known file
  if (created) {
    ino = new_inode(st, child, f->fd);
    ino->child_mode = child_mode;
    ino->child_direct = direct;
  } else if (!join_inode(f, ino, child, child_mode, direct, &held)) {
    if (f->stream != nullptr) VREL_fclose(f->stream, 0);
    free(stats_name);
    free_open(info, f, nc);
    if (extra != nullptr) extra->error = EMFILE;
    errno = EMFILE;
    return nullptr;
  }
  pf_cache *c = f->cache;
  if (ino->open_count == 0) {
    pf_set_physical(ino, st.st_size);
    ino->seen_open = pf_id_of(st);
    if (created) ino->logical_size = st.st_size;
  }
  ++ino->open_count;
  f->inode = ino;
  ino->short_id = static_cast<int>(st.st_ino & 0xffffffff);
  const int64_t opened_size = pf_physical(ino);
  if (opt & PF_OVERFLOW) ino->flags |= PF_INODE_OVERFLOW;
  info->child = ino->child;
  if (ino->child == child) child->parent = info;

  if (c == nullptr) {
    for (pf_file *o = GBL_gpf; o != nullptr; o = o->next)
      if (strcmp(o->name, cache_name) == 0) {
        c = o->cache;
        break;
      }
  }
  if (c != nullptr) {
    free(nc);
  } else {
    c = make_cache(f, nc, entry, cache_name);
    if (c == nullptr) {
      free(nc);
      --ino->open_count;
      close_quiet(ino->child);
      free_inode(ino);
      if (f->stream != nullptr) VREL_fclose(f->stream, 0);
      free(stats_name);
      free(f);
      free(info);
      if (extra != nullptr) extra->error = ENOMEM;
      errno = ENOMEM;
      return nullptr;
    }
  }
  f->cache = c;
  make_maps(f, ino, c, entry->ints[PF_I_VCACHE_SIZE]);
  if (entry->ints[PF_I_INITIALSIZE] > 0) _pf_extend_file(f, entry->ints[PF_I_INITIALSIZE]);
  const int64_t ps = c->page_size;
  if (f->persistent_valid) {
    const int64_t amount = f->persistent[2] / ps;
    f->persistent[0] /= ps;
    f->persistent[1] /= ps;
    int64_t step = amount > 0 ? (f->persistent[1] - f->persistent[0]) / amount : 1;
    if (step < 1) step = 1;
    f->persistent[2] = step;
    fprintf(stderr, "pf->persistent[0]=%lld\n", static_cast<long long>(f->persistent[0]));
    fprintf(stderr, "pf->persistent[1]=%lld\n", static_cast<long long>(f->persistent[1]));
    fprintf(stderr, "pf->persistent[2]=%lld\n", static_cast<long long>(f->persistent[2]));
  }
  if (flags & O_DIRECT) _pf_well_form_size(f, ino, c);
  // Requests of the cache's other files may run meanwhile: in single locking they hold
  // the cache lock, which the open holds too while it links the file into the cache.
  if (held == nullptr && !pf_multilock(c)) {
    held = &c->cache_lock;
    _vrel_lock(held);
  }
  if ((opt & PF_MULTILOCK) && !pf_multilock(c)) {
    if (held == &c->cache_lock) {
      pf_cache_flag(c, PF_CACHE_MULTILOCK);
    } else {
      _vrel_lock(&c->cache_lock);
      pf_cache_flag(c, PF_CACHE_MULTILOCK);
      _vrel_unlock(&c->cache_lock);
    }
  }
  bool shared = pf_shared_lock(f);
  bool listed = false;
  for (pf_inode *i = c->inodes; i != nullptr; i = i->next) listed |= i == ino;
  if (!listed) {
    ino->prev = nullptr;
    ino->next = c->inodes;
    if (c->inodes != nullptr) c->inodes->prev = ino;
    c->inodes = ino;
  }
  ino->owner = c->owner;
  ino->cache = c;
  ++c->open_files;
  ++c->opens;
  if (f->stats && c->owner->stream == nullptr && stats_name != nullptr) {
    c->owner->stream = VREL_fopen(stats_name, "w", nullptr, 0);
    c->owner->stats = c->owner->stream != nullptr;
  }
  if (f->stats && f->units < c->owner->units) c->owner->units = f->units;
  free(stats_name);
  if (opt & PF_NORELEASE) pf_cache_flag(c, PF_CACHE_KEEP);
  if (opt & PF_RETAIN) {
    ino->flags |= PF_INODE_RETAIN;
    pf_cache_flag(c, PF_CACHE_KEEP);
  }
  if (opt & PF_SYNCONEXIT) {
    ino->flags |= PF_INODE_RETAIN | PF_INODE_SYNCONEXIT;
    pf_cache_flag(c, PF_CACHE_KEEP);
  }
  if (opt & PF_WFSIZE) ino->flags |= PF_INODE_WFSIZE;
  if (ino->open_count == 1) ino->lock = pf_multilock(c) ? ino->mutex : &c->cache_lock;
  info->lock = ino->lock;
  f->next_open = ino->opens;
  ino->opens = f;
  if (ino->open_count == 1) {
    const int64_t below = (pf_physical(ino) + ps - 1) / ps;
    if (created && ino->written != nullptr) {
      // Nothing else knows the new record yet.
      const int64_t n = below < ino->map_entries ? below : ino->map_entries;
      memset(ino->written, 0xff, static_cast<size_t>(n / 8));
      for (int64_t pn = n / 8 * 8; pn < n; ++pn) pf_set_written(ino, pn);
    } else {
      pf_set_written_below(ino, below);
    }
  }
  if (!created && ino->open_count > 1 && (flags & O_TRUNC)) {
    // The file below has just been cut by this open. A victim of another file's request
    // may have been written back behind the cut: the size below is asked again once no
    // page is left, so that the close cuts such bytes off.
    drop_inode_pages(f, ino);
    for (pf_file *o = ino->opens; o != nullptr; o = o->next_open) o->last_page = nullptr;
    ino->logical_size = 0;
    pf_set_physical(ino, 0);
    pf_shared_unlock(f, shared);
    settled_size(f, ino);
    shared = pf_shared_lock(f);
    if (ino->written != nullptr)
      memset(ino->written, 0, static_cast<size_t>((ino->map_entries + 7) / 8));
  }
  _pf_check_for_retained_pages(f, (flags & O_TRUNC) != 0, created ? -1 : opened_size);
  pf_shared_unlock(f, shared);
  if (held != nullptr) _vrel_unlock(held);
  if (f->tag_on) expand_tag(f->tag, sizeof f->tag, f->name);
  else f->tag[0] = '\0';
  if (!f->pffw && extra != nullptr && extra->bufsiz > 1 && extra->bufsiz % c->sector_size != 0) {
    f->pffw = 1;
    if (f->stream != nullptr)
      fprintf(f->stream, "   Forcing pf/pffw for %s due to extra->bufsiz=%lld sector_size=%lld\n",
              f->name, static_cast<long long>(extra->bufsiz),
              static_cast<long long>(c->sector_size));
  }
  f->read_copy_time = f->write_copy_time = 0;
  f->read_copy_bytes = f->write_copy_bytes = 0;
  f->read_rate_min = f->write_rate_min = 1e20f;
  f->read_rate_max = f->write_rate_max = -1e20f;
  return info;
}
