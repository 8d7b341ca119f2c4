// Open of pf: the stack below is opened, the file record, the record of the opened file
// (by device and inode number) and its cache are found or made, a new cache builds its page
// pool from the sector size of the file below, and the open handles direct I/O,
// pre-extension, retained pages, the tag and the statistics stream.
//
// Kept sound beyond the plain open:
// - When the pages a file left in the cache are let go at a first open (the file changed
//   below, or O_TRUNC), its size as pf knows it is taken from the file again.
// - A second open with O_TRUNC of a file that is open drops the cached pages and sizes, as
//   the file below has just been truncated.
// - A cache whose pool cannot be built releases the child and the file record it made.
// - In single locking the open holds the cache lock while it links the file into the cache
//   and sorts out retained pages, as requests of the cache's other files may be running.
// - Pages are read back for writes that do not fill them, so a write-only open asks the
//   stack below for reading too (and falls back to write-only when that is refused). The
//   stack below never gets O_APPEND, which would send every page write to the end of the
//   file: pf places appending writes itself.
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

int first_free_slot(int fallback) {
  if (_G_VREL_info == nullptr) return fallback;
  for (int fd = VREL_max_real_fd; fd < VREL_max_fd; ++fd)
    if (_G_VREL_info[fd] == nullptr) return fd;
  return fallback;
}

void close_quiet(VREL_info *child) {
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_CLOSE);
  p.cmd = 0x80;
  vrel_child_close(child, &p, "pf", __LINE__);
}

void free_inode(pf_inode *ino) {
  if (ino == nullptr) return;
  free(ino->map);
  free(ino->written);
  free(ino->mutex);
  free(ino);
}

pf_inode *pf_get_inode(pf_file *f, pf_cache *nc, VREL_info *child, int64_t vcache_size,
                       char *cache_name, bool *created) {
  *created = false;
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
  f->fd = child_getfd(child, f->fd);
  if (cache_name[0] == '\0')
    snprintf(cache_name, 256, "private_inode.%d.%d", static_cast<int>(st.st_dev),
             static_cast<int>(st.st_ino));
  pf_inode *ino = nullptr;
  for (pf_file *o = GBL_gpf; o != nullptr && ino == nullptr; o = o->next) {
    for (pf_inode *i = o->cache->inodes; i != nullptr; i = i->next) {
      if (i->ino == st.st_ino && i->dev == st.st_dev) {
        ino = i;
        break;
      }
    }
    if (ino != nullptr && strcmp(o->name, cache_name) != 0 && VREL_file != nullptr)
      fprintf(VREL_file,
              "VREL : pf : Warning : %s requested global cache %s but inode is already in "
              "global cache %s\n",
              f->name, cache_name, o->name);
  }
  if (ino != nullptr) {
    if (ino->child != nullptr) {
      close_quiet(child);
      f->fd = ino->open_count > 0 ? first_free_slot(f->fd) : ino->fd;
    } else {
      ino->child = child;
    }
  } else {
    ino = static_cast<pf_inode *>(calloc(1, sizeof(pf_inode)));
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
    ino->fd = f->fd;
    *created = true;
  }
  if (ino->open_count == 0) {
    pf_set_physical(ino, st.st_size);
    ino->mtime_open = st.st_mtime;
    if (*created) ino->logical_size = st.st_size;
  }
  ++ino->open_count;
  f->inode = ino;
  ino->short_id = static_cast<int>(st.st_ino & 0xffffffff);
  if (ino->map == nullptr) {
    f->vcache_size = vcache_size > nc->cache_size ? vcache_size : nc->cache_size;
    ino->map_entries = f->vcache_size / (nc->page_size > 0 ? nc->page_size : 1);
    if (ino->map_entries < 1) ino->map_entries = 1;
    ino->map = static_cast<pf_page **>(calloc(static_cast<size_t>(ino->map_entries),
                                              sizeof(pf_page *)));
    if (ino->map == nullptr) {
      fprintf(stderr, "%s", getmsg_zeltk_vrel(36));
      exit(-1);
    }
    ino->written =
        static_cast<unsigned char *>(calloc(static_cast<size_t>((ino->map_entries + 7) / 8), 1));
  }
  return ino;
}

int pf_get_pages(pf_file *f, pf_cache *c) {
  c->page_size = c->page_size / c->sector_size * c->sector_size;
  if (c->page_size < c->sector_size) c->page_size = c->sector_size;
  c->sectors_per_page = static_cast<int>(c->page_size / c->sector_size);
  c->bitmap_bytes = (c->sectors_per_page + 7) / 8;
  int64_t n = c->cache_size / c->page_size;
  if (n < 1) n = 1;
  c->npages = static_cast<int>(n);
  c->cache_size = n * c->page_size;
  c->pages = static_cast<pf_page **>(calloc(static_cast<size_t>(n), sizeof(pf_page *)));
  if (c->pages == nullptr) {
    if (VREL_file != nullptr)
      fprintf(VREL_file, "Unable to allocate %d page info block pointers\n", c->npages);
    return -1;
  }
  int had = 0;
  for (; had < c->npages; ++had) {
    auto *pg = static_cast<pf_page *>(calloc(1, sizeof(pf_page)));
    if (pg == nullptr) break;
    pg->raw = static_cast<char *>(malloc(static_cast<size_t>(c->page_size) + 4096));
    pg->dirty = static_cast<unsigned char *>(calloc(static_cast<size_t>(c->bitmap_bytes), 1));
    pg->in_write = static_cast<unsigned char *>(calloc(static_cast<size_t>(c->bitmap_bytes), 1));
    pg->valid = static_cast<unsigned char *>(calloc(static_cast<size_t>(c->bitmap_bytes), 1));
    if (pg->raw == nullptr || pg->dirty == nullptr || pg->in_write == nullptr ||
        pg->valid == nullptr) {
      free(pg->raw);
      free(pg->dirty);
      free(pg->in_write);
      free(pg->valid);
      free(pg);
      break;
    }
    pg->buf = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(pg->raw) + 4095) &
                                       ~static_cast<uintptr_t>(4095));
    pg->index = had;
    _vrel_mutex_init(&pg->mutex);
    pg->pn = -1;
    pg->pf_target = -1;
    VREL_packet_prepare(&pg->packet, VREL_CODE_READ);
    c->pages[had] = pg;
  }
  if (had < c->npages) {
    if (f->stream != nullptr)
      fprintf(f->stream, "Only %d of the requested %d pages were allocated\n", had, c->npages);
    else
      fprintf(stderr, getmsg_zeltk_vrel(22), had, c->npages);
    if (had == 0) {
      free(c->pages);
      c->pages = nullptr;
      return -1;
    }
    c->npages = had;
    c->cache_size = had * c->page_size;
  }
  for (int i = 0; i < c->npages; ++i) pf_lru_push_tail(c, c->pages[i]);
  c->free_pages = c->npages;
  c->used_pages = c->most_used_pages = 0;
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
  char *raw = static_cast<char *>(malloc(kChunk + 4096));
  if (raw == nullptr) return -1;
  char *buf = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(raw) + 4095) &
                                       ~static_cast<uintptr_t>(4095));
  memset(buf, 0, kChunk);
  VREL_packet packets[4];
  bool used[4] = {false, false, false, false};
  VREL_info *child = f->inode->child;
  int64_t offset = 0;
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
    pf_set_physical(f->inode, offset);
  }
  for (int i = 0; i < 4; ++i)
    if (used[i]) child_wait(child, &packets[i]);
  free(raw);
  return 0;
}

int64_t _pf_well_form_size(pf_inode *ino, pf_cache *c) {
  const int64_t ss = c->sector_size;
  if (pf_physical(ino) % ss == 0) return pf_physical(ino);
  const int64_t padded = (pf_physical(ino) / ss + 1) * ss;
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_WRITE);
  p.cmd = 1;
  p.aio_whence = 0;
  p.acb->aio_buf = c->pages[0]->buf;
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
  for (int i = 0; i < c->npages; ++i) {
    pf_page *pg = c->pages[i];
    if (pg->owner != ino) continue;
    pf_page_lock(f, pg);
    pf_chain_remove(ino, pg);
    memset(pg->dirty, 0, static_cast<size_t>(c->bitmap_bytes));
    pg->loader = nullptr;
    pg->pf_stride = 0;
    pf_release_page(c, pg);
    pf_page_unlock(f, pg);
  }
  if (f->last_page != nullptr && f->last_page->owner != ino) f->last_page = nullptr;
}

// reset_size: the size of the file below at this open for a record that outlived its last
// close (-1 for a new one), taken as the application's size when the pages are let go.
long _pf_check_for_retained_pages(pf_file *f, int truncating, int64_t reset_size) {
  pf_inode *ino = f->inode;
  pf_cache *c = f->cache;
  if (ino->open_count != 1) return 0;
  long kept = 0;
  if (!truncating && ino->mtime_open == ino->mtime_close) {
    const float now = static_cast<float>(rtc_vrel());
    for (int i = 0; i < c->npages; ++i) {
      pf_page *pg = c->pages[i];
      if (pg->owner != ino) continue;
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

void free_open(VREL_info *info, pf_file *f, pf_cache *nc) {
  free(nc);
  free(f);
  free(info);
}

}  // namespace

VREL_info *pf_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                   vrel_extra *extra) {
  auto *info = static_cast<VREL_info *>(calloc(1, sizeof(VREL_info)));
  auto *f = static_cast<pf_file *>(calloc(1, sizeof(pf_file)));
  auto *nc = static_cast<pf_cache *>(calloc(1, sizeof(pf_cache)));
  if (info == nullptr || f == nullptr || nc == nullptr) {
    free_open(info, f, nc);
    if (extra != nullptr) extra->error = ENOMEM;
    errno = ENOMEM;
    return nullptr;
  }
  info->ep = &pf_ep;
  info->priv = f;
  const int64_t opt = entry->flags;
  if (opt & PF_DIRECT) flags |= O_DIRECT;
  f->accmode = flags & O_ACCMODE;
  f->append = (flags & O_APPEND) != 0;
  const int below = flags & ~O_APPEND;
  VREL_info *child = nullptr;
  if (f->accmode == O_WRONLY) {
    child = VRELVREL_open(entry + 1, name, (below & ~O_ACCMODE) | O_RDWR, mode, extra);
    if (child == nullptr && extra != nullptr) extra->error = 0;
  }
  if (child == nullptr) child = VRELVREL_open(entry + 1, name, below, mode, extra);
  if (child == nullptr) {
    free_open(info, f, nc);
    return nullptr;
  }
  if (child->lock == nullptr) {
    child->lock = &child->mutex;
    _vrel_mutex_init(&child->mutex);
  }
  nc->cache_size = entry->ints[PF_I_CACHE_SIZE];
  nc->page_size = entry->ints[PF_I_PAGE_SIZE];
  f->pos = 0;
  f->no_reports = extra != nullptr && (extra->flags & VREL_EXTRA_STAT_OPEN) ? 1 : 0;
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
  if (opt & PF_SECTOR) {
    nc->sector_size = entry->ints[PF_I_SECTOR] > 0 ? entry->ints[PF_I_SECTOR] : 4096;
    f->sector_given = 1;
  } else {
    int32_t answer[4] = {0, 0, 0, 0};
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_FFINFO);
    p.ffinfo_cmd = 0x10000;
    p.ffinfo_buf = answer;
    p.ffinfo_len = 16;
    int r = vrel_child_call(child, &VREL_ep::ffinfo, &p, "pf", __LINE__);
    nc->sector_size = r != 0 ? 0x40000 : answer[2];
    if (nc->sector_size <= 0) nc->sector_size = 4096;
  }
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
  if (f->tag_on) copy_text(f->tag, sizeof f->tag, entry->strs[PF_S_TAG]);
  char cache_name[256] = "";
  if (!(opt & PF_PRIVATE)) {
    const char *g = entry->strs[PF_S_GLOBAL];
    copy_text(cache_name, sizeof cache_name, g != nullptr && g[0] != '\0' ? g : "0");
  }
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
  char *stats_name = nullptr;
  if (f->stats) {
    stats_name = unique_fname("zeltk", "vrel", entry->strs[PF_S_STATS], "txt", 0);
    if (stats_name != nullptr) {
      int shared = 0;
      f->stream = VREL_fopen(stats_name, "w", &shared, 0);
      if (f->stream != nullptr && !shared) _VREL_heading_print(f->stream);
    }
  }
  bool created = false;
  pf_inode *ino = pf_get_inode(f, nc, child, entry->ints[PF_I_VCACHE_SIZE], cache_name, &created);
  const int64_t opened_size = pf_physical(ino);
  if (opt & PF_OVERFLOW) ino->flags |= PF_INODE_OVERFLOW;
  info->child = ino->child;
  if (ino->child == child) child->parent = info;
  if (entry->ints[PF_I_INITIALSIZE] > 0) _pf_extend_file(f, entry->ints[PF_I_INITIALSIZE]);

  pf_cache *c = nullptr;
  if (ino->owner != nullptr) {
    c = ino->owner->cache;
  } else {
    for (pf_file *o = GBL_gpf; o != nullptr; o = o->next)
      if (strcmp(o->name, cache_name) == 0) {
        c = o->cache;
        break;
      }
  }
  if (c != nullptr) {
    free(nc);
  } else {
    auto *owner = static_cast<pf_file *>(calloc(1, sizeof(pf_file)));
    if (owner == nullptr || pf_get_pages(f, nc) != 0) {
      free(owner);
      free(nc);
      if (--ino->open_count == 0 && created) {
        close_quiet(ino->child);
        free_inode(ino);
      }
      if (f->stream != nullptr) VREL_fclose(f->stream, 0);
      free(stats_name);
      free(f);
      free(info);
      if (extra != nullptr) extra->error = ENOMEM;
      errno = ENOMEM;
      return nullptr;
    }
    c = nc;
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
    _vrel_mutex_init(&c->shared_lock);
    _vrel_mutex_init(&c->cache_lock);
    owner->next = GBL_gpf;
    if (GBL_gpf != nullptr) GBL_gpf->prev = owner;
    GBL_gpf = owner;
    copy_text(owner->name, sizeof owner->name, cache_name);
    c->owner = owner;
    c->open_files = 0;
    owner->units = 1099511627776;
    owner->cache = c;
    owner->read_rate_min = owner->write_rate_min = 1e20f;
    owner->read_rate_max = owner->write_rate_max = -1e20f;
    if (f->tag_on) {
      copy_text(owner->tag, sizeof owner->tag, f->tag);
      char label[300];
      snprintf(label, sizeof label, "global_cache %s", cache_name);
      expand_tag(owner->tag, sizeof owner->tag, label);
    }
  }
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
  f->cache = c;
  if (flags & O_DIRECT) _pf_well_form_size(ino, c);
  if (opt & PF_MULTILOCK) pf_cache_flag(c, PF_CACHE_MULTILOCK);
  // Requests of other files may run meanwhile: in single locking they hold the cache lock.
  const bool single = !pf_multilock(c);
  if (single) _vrel_lock(&c->cache_lock);
  pf_shared_lock(f);
  bool listed = false;
  for (pf_inode *i = c->inodes; i != nullptr; i = i->next) listed |= i == ino;
  if (!listed) {
    ino->prev = nullptr;
    ino->next = c->inodes;
    if (c->inodes != nullptr) c->inodes->prev = ino;
    c->inodes = ino;
  }
  ino->owner = c->owner;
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
  info->lock = pf_multilock(c) ? ino->mutex : &c->cache_lock;
  if (ino->written != nullptr) {
    int64_t n = (pf_physical(ino) + ps - 1) / ps;
    if (n > ino->map_entries) n = ino->map_entries;
    for (int64_t pn = 0; pn < n; ++pn) pf_set_written(ino, pn);
  }
  if (!created && ino->open_count > 1 && (flags & O_TRUNC)) {
    // The file below has just been cut by this open.
    drop_inode_pages(f, ino);
    ino->logical_size = 0;
    pf_set_physical(ino, 0);
    if (ino->written != nullptr) memset(ino->written, 0, static_cast<size_t>((ino->map_entries + 7) / 8));
  }
  _pf_check_for_retained_pages(f, (flags & O_TRUNC) != 0, created ? -1 : opened_size);
  pf_shared_unlock(f);
  if (single) _vrel_unlock(&c->cache_lock);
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
