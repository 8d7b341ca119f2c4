// Close, flush, sync and truncation of pf, its control requests, and the process-wide work
// the core calls by name: the write-out of files that sync only at exit, the summaries of
// the shared caches and the re-pointing of their statistics streams.
//
// Kept sound beyond the plain write-out:
// - A truncation keeps the cached bytes of the page holding the new end only up to it: the
//   bytes beyond read as zeros when the file grows again.
// - A truncation beyond the end of the file below is passed down too, so that the file has
//   the length the application gave it even when nothing is written up to it.
// - A truncation that the file below refuses (or a read-only open, as the plain call says)
//   changes nothing in the cache: neither the size the application sees nor cached data.
// - A removed file is cut to length 0 at its last close only when no other name is left for
//   it; a file that another hard link still names is written back as usual.
// - A close whose write-back failed returns -1 with the write's error (the stack below is
//   closed all the same).
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pf.h"

namespace {

pf_file *file_of(VREL_info *info) { return static_cast<pf_file *>(info->priv); }

bool owns(const pf_page *pg, const pf_inode *ino) { return pg->owner == ino; }

int child_trunc(VREL_info *child, int64_t length) {
  VREL_packet t;
  VREL_packet_prepare(&t, VREL_CODE_TRUNC);
  t.acb->aio_offset = length;
  return vrel_child_call(child, &VREL_ep::trunc, &t, "pf", __LINE__);
}

// Writes every dirty page of the inode; with kind 'w' at most eight writes stay in flight
// and all are waited for at the end. Returns -1 when any page had an error.
int pf_flush_inode(pf_file *f, pf_inode *ino, int kind) {
  pf_cache *c = f->cache;
  int bad = 0;
  pf_shared_lock(f);
  for (int i = 0; i < c->npages; ++i) {
    pf_page *pg = c->pages[i];
    if (owns(pg, ino) && pf_any_dirty(c, pg) && pf_write_page(pg, 'a') != 0) bad = -1;
    if (kind == 'w' && i >= 7 && i + 1 < c->npages) {
      pf_page *old = c->pages[i - 7];
      if (owns(old, ino) && old->state != 0) pf_page_wait(old, __LINE__, "pf_flush_inode");
      if (owns(old, ino) && old->error != 0) bad = -1;
    }
  }
  if (kind == 'w') {
    for (int i = 0; i < c->npages; ++i) {
      pf_page *pg = c->pages[i];
      if (!owns(pg, ino)) continue;
      if (pg->state != 0) pf_page_wait(pg, __LINE__, "pf_flush_inode");
      if (pg->error != 0) bad = -1;
    }
  }
  pf_shared_unlock(f);
  return bad;
}

int pf_unload_inode(pf_file *f, pf_inode *ino) {
  const int detach = (ino->flags & PF_INODE_RETAIN) ? 0 : 1;
  const int write = (ino->flags & PF_INODE_SYNCONEXIT) ? 0 : 1;
  int n = 0;
  bool bad = false;
  pf_shared_lock(f);
  for (pf_page *pg = ino->chain_head; pg != nullptr;) {
    pf_page *next = pg->chain_next;
    if (pf_unload_page(f, pg, detach, write) != 0) bad = true;
    ++n;
    pg = next;
  }
  pf_shared_unlock(f);
  if (f->last_page != nullptr && detach) f->last_page = nullptr;
  return bad ? -n - 1 : n;
}

void _pf_inode_trunc_to_truesize(pf_inode *ino) {
  if (ino->child == nullptr || ino->logical_size >= pf_physical(ino) ||
      (ino->flags & PF_INODE_WFSIZE))
    return;
  VREL_packet s;
  VREL_packet_prepare(&s, VREL_CODE_SEEK);
  s.aio_whence = 0;
  s.acb->aio_offset = ino->logical_size;
  vrel_child_call(ino->child, &VREL_ep::lseek64, &s, "pf", __LINE__);
  child_trunc(ino->child, ino->logical_size);
  pf_set_physical(ino, ino->logical_size);
}

int _pf_retain(pf_file *f) {
  struct stat64 st {};
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_FSTAT64);
  p.stat_buf = &st;
  if (vrel_child_call(f->inode->child, &VREL_ep::fstat64, &p, "pf", __LINE__) != 0) {
    f->inode->mtime_close = 0;
    return -1;
  }
  f->inode->mtime_close = st.st_mtime;
  return 0;
}

// Names the file below still has (1 when that cannot be told).
nlink_t links_below(pf_inode *ino) {
  struct stat64 st {};
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_FSTAT64);
  p.stat_buf = &st;
  if (vrel_child_call(ino->child, &VREL_ep::fstat64, &p, "pf", __LINE__) != 0) return 1;
  return st.st_nlink;
}

void pf_release_cache(pf_file *owner) {
  pf_cache *c = owner->cache;
  for (int i = 0; i < c->npages; ++i) {
    pf_page *pg = c->pages[i];
    free(pg->dirty);
    free(pg->in_write);
    free(pg->valid);
    free(pg->raw);
    free(pg);
  }
  free(c->pages);
  free(c);
  free(owner);
}

void dump_request(VREL_info *child, const char *label) {
  VREL_packet d;
  VREL_packet_prepare(&d, VREL_CODE_FCNTL);
  d.cmd = VREL_FCNTL_DUMP_STATS;
  d.label = const_cast<char *>(label);
  d.printed = -1;
  vrel_child_call(child, &VREL_ep::fcntl, &d, "pf", __LINE__);
}

void raise_printed(VREL_packet *p) { p->printed = p->printed == -1 ? 1 : p->printed + 1; }

}  // namespace

int pf_fcntl(VREL_info *info, VREL_packet *p) {
  pf_file *f = file_of(info);
  pf_inode *ino = f->inode;
  switch (p->cmd) {
    case VREL_FCNTL_DUMP_STATS: {
      raise_printed(p);
      vrel_child_call(ino->child, &VREL_ep::fcntl, p, "pf", __LINE__);
      const bool forced = p->mode == 1024;
      if (f->inter || forced) {
        pf_stats_out(f, p->label != nullptr ? p->label : "stats");
        if (forced) pf_stats_copy(f);
      }
      --p->printed;
      return 1;
    }
    case VREL_FCNTL_UNLINK:
      ino->flags |= PF_INODE_UNLINKED;
      ino->ino = 0;
      ino->dev = 0;
      return vrel_child_call(ino->child, &VREL_ep::fcntl, p, "pf", __LINE__);
    case VREL_FCNTL_GETFD:
      if (p->arg != nullptr) *static_cast<int *>(p->arg) = f->fd;
      return 0;
    default:
      return vrel_child_call(ino->child, &VREL_ep::fcntl, p, "pf", __LINE__);
  }
}

int pf_flush(VREL_info *info, VREL_packet *p) {
  pf_file *f = file_of(info);
  for (pf_page *pg = f->inode->chain_head; pg != nullptr; pg = pg->chain_next)
    pf_write_page(pg, 's');
  return vrel_child_call(f->inode->child, &VREL_ep::flush, p, "pf", __LINE__);
}

int pf_fsync(VREL_info *info, VREL_packet *p) {
  pf_file *f = file_of(info);
  pf_cache *c = f->cache;
  for (int i = 0; i < c->npages; ++i)
    if (owns(c->pages[i], f->inode)) pf_write_page(c->pages[i], 's');
  int r = vrel_child_call(f->inode->child, &VREL_ep::sync, p, "pf", __LINE__);
  const int e = errno;
  pf_inode *ino = f->inode;
  if (!((ino->flags & PF_INODE_WFSIZE) && ino->logical_size < pf_physical(ino)))
    pf_truncate_file(f, ino->logical_size);
  errno = e;
  return r;
}

int pf_truncate_file(pf_file *f, int64_t length) {
  pf_cache *c = f->cache;
  pf_inode *ino = f->inode;
  const int64_t ps = c->page_size;
  const int64_t ss = c->sector_size;
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  // Transfers in flight finish first, so that none lands beyond the new end; the cache
  // changes only once the file below has taken the new length.
  pf_shared_lock(f);
  for (int i = 0; i < c->npages; ++i) {
    pf_page *pg = c->pages[i];
    if (owns(pg, ino) && !pf_load(pg->locked) && pg->state != 0) pf_page_wait(pg, __LINE__, "pf_trunc");
  }
  pf_shared_unlock(f);
  const int64_t before = pf_physical(ino);
  if (length != pf_physical(ino)) {
    const int r = child_trunc(ino->child, length);
    if (r != 0) return r;
    pf_set_physical(ino, length);
  }
  pf_shared_lock(f);
  for (int i = 0; i < c->npages; ++i) {
    pf_page *pg = c->pages[i];
    if (!owns(pg, ino) || pf_load(pg->locked)) continue;
    pf_page_lock(f, pg);
    const int64_t off = pf_page_offset(c, pg);
    if (off >= length) {
      memset(pg->dirty, 0, static_cast<size_t>(c->bitmap_bytes));
      if (f->last_page == pg) f->last_page = nullptr;
      pf_unload_page(f, pg, 1, 1);
    } else if (length < off + ps) {
      const int64_t keep = length - off;
      memset(pg->buf + keep, 0, static_cast<size_t>(ps - keep));
      for (int64_t s = (keep + ss - 1) / ss; s < c->sectors_per_page; ++s)
        pg->dirty[s / 8] &= static_cast<unsigned char>(~(1u << (s % 8)));
    }
    pf_page_unlock(f, pg);
  }
  pf_shared_unlock(f);
  if (ino->written != nullptr) {
    int64_t from = (length + ps - 1) / ps;
    int64_t to = (before + ps - 1) / ps;
    if (to > ino->map_entries) to = ino->map_entries;
    for (int64_t pn = from; pn < to; ++pn)
      __atomic_fetch_and(&ino->written[pn / 8], static_cast<unsigned char>(~(1u << (pn % 8))),
                         __ATOMIC_RELAXED);
  }
  ino->logical_size = length;
  return 0;
}

int pf_trunc(VREL_info *info, VREL_packet *p) {
  pf_file *f = file_of(info);
  if (f->accmode == O_RDONLY) {
    p->aio_errno = errno = EINVAL;
    return -1;
  }
  int r = pf_truncate_file(f, static_cast<int64_t>(p->acb->aio_offset));
  if (r != 0 && p->aio_errno == 0) p->aio_errno = errno;
  return r;
}

int pf_close(VREL_info *info, VREL_packet *p) {
  pf_file *f = file_of(info);
  pf_inode *ino = f->inode;
  pf_cache *c = f->cache;
  const bool only = ino->open_count == 1;
  int write_error = 0;
  if (f->scratch || ((ino->flags & PF_INODE_UNLINKED) && only && links_below(ino) == 0)) {
    pf_truncate_file(f, 0);
  } else if (!(ino->flags & PF_INODE_SYNCONEXIT)) {
    pf_flush_inode(f, ino, 'w');
    // Sectors still dirty after the flush could not be written.
    pf_shared_lock(f);
    for (int i = 0; i < c->npages; ++i) {
      const pf_page *pg = c->pages[i];
      if (owns(pg, ino) && pf_any_dirty(c, pg))
        write_error = pg->error != 0 && pg->error != PF_ERR_SHORT ? pg->error : EIO;
    }
    pf_shared_unlock(f);
  }
  pf_unload_inode(f, ino);
  _pf_inode_trunc_to_truesize(ino);
  if ((ino->flags & PF_INODE_UNLINKED) && only) ino->flags &= ~PF_INODE_RETAIN;
  if ((ino->flags & PF_INODE_RETAIN) && only) _pf_retain(f);
  pf_shared_lock(f);
  int result = 0;
  --ino->open_count;
  if (ino->open_count == 0 && !(ino->flags & PF_INODE_SYNCONEXIT)) {
    raise_printed(p);
    result = vrel_child_close(ino->child, p, "pf", __LINE__);
    --p->printed;
    ino->child = nullptr;
    if (!(p->cmd & 0x80) && !f->no_reports) pf_stats_out(f, "close");
    if (!(ino->flags & PF_INODE_RETAIN)) {
      if (ino->prev != nullptr) ino->prev->next = ino->next;
      else if (c->inodes == ino) c->inodes = ino->next;
      if (ino->next != nullptr) ino->next->prev = ino->prev;
      free(ino->written);
      free(ino->map);
      if (info->lock == ino->mutex) {
        _vrel_unlock(info->lock);
        info->lock = nullptr;
      }
      free(ino->mutex);
      free(ino);
    }
    f->inode = nullptr;
  } else {
    if (!f->no_reports) {
      char label[64];
      snprintf(label, sizeof label, "pf_retain inode->open_count=%d", ino->open_count);
      dump_request(ino->child, label);
      if (!(p->cmd & 0x80)) pf_stats_out(f, "close");
    }
  }
  pf_stats_copy(f);
  if (f->stream != nullptr) VREL_fclose(f->stream, 0);
  --c->open_files;
  pf_shared_unlock(f);
  if (c->open_files == 0 && !(c->flags & PF_CACHE_KEEP)) {
    pf_file *owner = c->owner;
    if (c->opens > 1) pf_stats_out(owner, "close");
    if (owner->stream != nullptr) VREL_fclose(owner->stream, 0);
    if (owner->prev != nullptr) owner->prev->next = owner->next;
    else GBL_gpf = owner->next;
    if (owner->next != nullptr) owner->next->prev = owner->prev;
    // In single locking the record's lock is the cache's own: released before it goes.
    if (info->lock == &c->cache_lock) {
      _vrel_unlock(info->lock);
      info->lock = nullptr;
    }
    pf_release_cache(owner);
  }
  pthread_mutex_t *lock = info->lock;
  free(f);
  if (lock != nullptr) _vrel_unlock(lock);
  free(info);
  if (write_error != 0 && result == 0) {
    p->aio_errno = write_error;
    errno = write_error;
    result = -1;
  }
  return result;
}

extern "C" {

void _pf_atexit_flushonexit(void) {
  for (pf_file *o = GBL_gpf; o != nullptr; o = o->next) {
    for (pf_inode *ino = o->cache->inodes; ino != nullptr; ino = ino->next) {
      const bool sync_now = (ino->flags & PF_INODE_SYNCONEXIT) && ino->open_count == 0 &&
                            ino->child != nullptr;
      if (sync_now) {
        pf_cache *c = o->cache;
        for (int i = 0; i < c->npages; ++i) {
          pf_page *pg = c->pages[i];
          if (pg->owner != ino) continue;
          if (pg->child == nullptr) pg->child = ino->child;
          pf_unload_page(o, pg, 1, 1);
        }
      }
      _pf_inode_trunc_to_truesize(ino);
      if (sync_now) {
        VREL_packet p;
        VREL_packet_prepare(&p, VREL_CODE_CLOSE);
        p.cmd = 0x200;
        vrel_child_close(ino->child, &p, "pf", __LINE__);
        ino->child = nullptr;
      }
    }
  }
}

void _pf_atexit_stats_out(void) {
  for (pf_file *o = GBL_gpf; o != nullptr; o = o->next) {
    if (o->cache->opens <= 1 || o->stream == nullptr) continue;
    pf_stats_out(o, "atexit");
    fflush(o->stream);
  }
}

void pf_reassign_stats(FILE *old_stream) {
  for (pf_file *o = GBL_gpf; o != nullptr; o = o->next)
    if (o->stream == old_stream) o->stream = VREL_file;
}

}  // extern "C"
