// Close, flush, sync and truncation of pf, its control requests, and the process-wide work
// the core calls by name: the write-out of files that sync only at exit, the summaries of
// the shared caches and the re-pointing of their statistics streams.
//
// Flush, sync, truncation and close hold the file's lock (the entry point took it) and walk
// the file's pages under the shared lock and the page locks, as every other path does: the
// pages of a file are taken as victims by the requests of other files meanwhile.
//
// Kept sound beyond the plain write-out:
// - Flush, sync and close return -1 with the error of a write-back that failed (the stack
//   below is flushed, synced or closed all the same); the sectors stay dirty, and a later
//   flush or sync tries them again.
// - Sync cuts the file below to its true size before it syncs it.
// - A truncation keeps the cached bytes of the page holding the new end only up to it: the
//   bytes beyond read as zeros when the file grows again.
// - A truncation beyond the end of the file below is passed down too, so that the file has
//   the length the application gave it even when nothing is written up to it.
// - A truncation that the file below refuses (or a read-only open, as the plain call says)
//   changes nothing in the cache: neither the size the application sees nor cached data.
// - A scratch file is cut to length 0 at its last close only; an earlier close of a scratch
//   open writes nothing and leaves the pages to the other opens.
// - A removed file is cut to length 0 at its last close only when no other name is left for
//   it; a file that another hard link still names is written back as usual.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pf.h"

namespace {

pf_file *file_of(VREL_info *info) { return static_cast<pf_file *>(info->priv); }

int child_trunc(VREL_info *child, int64_t length) {
  VREL_packet t;
  VREL_packet_prepare(&t, VREL_CODE_TRUNC);
  t.acb->aio_offset = length;
  return vrel_child_call(child, &VREL_ep::trunc, &t, "pf", __LINE__);
}

// Walks the chain of an inode page by page: the page in hand is locked and the shared lock
// is not held while it is worked on, so that its transfers do not hold up other files. A
// locked page is never taken as a victim and so stays in the chain, and no page joins it
// while the walker holds the file's lock.
class ChainWalk {
 public:
  ChainWalk(pf_file *f, pf_inode *ino) : f_(f) {
    const bool s = pf_shared_lock(f_);
    page_ = ino->chain_head;
    if (page_ != nullptr) pf_page_lock(f_, page_);
    pf_shared_unlock(f_, s);
  }
  pf_page *page() const { return page_; }
  // Moves to the next page; with keep the page left stays locked for the caller.
  void next(bool keep = false) {
    const bool s = pf_shared_lock(f_);
    pf_page *n = page_->chain_next;
    if (n != nullptr) pf_page_lock(f_, n);
    pf_shared_unlock(f_, s);
    if (!keep) pf_page_unlock(f_, page_);
    page_ = n;
  }

 private:
  pf_file *f_;
  pf_page *page_;
};

// The errno of a page whose sectors could not be written back, 0 when it has none left.
int write_error_of(const pf_cache *c, const pf_page *pg) {
  if (!pf_any_dirty(c, pg)) return 0;
  return pf_app_errno(pg->error != 0 ? pg->error : EIO);
}

// Writes every dirty page of the inode at once (kind 's'), waiting first for the transfers
// in flight and trying again sectors whose earlier write failed. Returns the errno of a
// page that could not be written, or 0.
int write_out(pf_file *f, pf_inode *ino) {
  pf_cache *c = f->cache;
  int err = 0;
  for (ChainWalk w(f, ino); w.page() != nullptr; w.next()) {
    pf_page *pg = w.page();
    if (pg->state != 0) pf_page_wait(pg, __LINE__, "pf_flush");
    if (!pf_any_dirty(c, pg)) continue;
    pg->error = 0;
    pf_write_page(pg, 's');
    if (int e = write_error_of(c, pg)) err = e;
  }
  return err;
}

// The close's write-out: every dirty page queued (asynchronously when the file is), at most
// eight in flight, all waited for. Returns the errno of a page that could not be written.
int pf_flush_inode(pf_file *f, pf_inode *ino) {
  pf_cache *c = f->cache;
  int err = 0;
  pf_page *ring[8];
  int held = 0;
  auto settle = [&](pf_page *pg) {
    if (pg->state != 0) pf_page_wait(pg, __LINE__, "pf_flush_inode");
    if (int e = write_error_of(c, pg)) err = e;
    pf_page_unlock(f, pg);
  };
  for (ChainWalk w(f, ino); w.page() != nullptr; w.next(true)) {
    pf_page *pg = w.page();
    if (pf_any_dirty(c, pg)) {
      if (pg->state != 0) pf_page_wait(pg, __LINE__, "pf_flush_inode");
      pg->error = 0;
      pf_write_page(pg, 'a');
    }
    if (held == 8) {
      settle(ring[0]);
      memmove(ring, ring + 1, 7 * sizeof ring[0]);
      --held;
    }
    ring[held++] = pg;
  }
  for (int i = 0; i < held; ++i) settle(ring[i]);
  return err;
}

int pf_unload_inode(pf_file *f, pf_inode *ino) {
  const int detach = (ino->flags & PF_INODE_RETAIN) ? 0 : 1;
  const int write = (ino->flags & PF_INODE_SYNCONEXIT) ? 0 : 1;
  int n = 0;
  bool bad = false;
  const bool s = pf_shared_lock(f);
  for (pf_page *pg = ino->chain_head; pg != nullptr;) {
    pf_page *next = pg->chain_next;
    pf_page_lock(f, pg);
    if (pf_unload_page(f, pg, detach, write) != 0) bad = true;
    pf_page_unlock(f, pg);
    ++n;
    pg = next;
  }
  pf_shared_unlock(f, s);
  for (pf_file *o = ino->opens; o != nullptr; o = o->next_open)
    if (detach) o->last_page = nullptr;
  if (detach) f->last_page = nullptr;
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

bool child_stat(VREL_info *child, struct stat64 *st) {
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_FSTAT64);
  p.stat_buf = st;
  return vrel_child_call(child, &VREL_ep::fstat64, &p, "pf", __LINE__) == 0;
}

int _pf_retain(pf_file *f) {
  struct stat64 st {};
  if (!child_stat(f->inode->child, &st)) {
    f->inode->seen_close = pf_file_id{};
    return -1;
  }
  f->inode->seen_close = pf_id_of(st);
  return 0;
}

// Names the file below still has (1 when that cannot be told).
nlink_t links_below(pf_inode *ino) {
  struct stat64 st {};
  return child_stat(ino->child, &st) ? st.st_nlink : 1;
}

void close_quiet(VREL_info *child, int flags) {
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_CLOSE);
  p.cmd = flags;
  vrel_child_close(child, &p, "pf", __LINE__);
}

// The stacks below that writable opens replaced, closed with the file's last close.
void close_retired(pf_inode *ino) {
  while (pf_retired *r = ino->retired) {
    ino->retired = r->next;
    close_quiet(r->child, 0x80);
    free(r);
  }
}

void pf_release_cache(pf_file *owner) {
  pf_cache *c = owner->cache;
  pf_pool_release(c);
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

void leave_opens(pf_inode *ino, pf_file *f) {
  for (pf_file **at = &ino->opens; *at != nullptr; at = &(*at)->next_open) {
    if (*at == f) {
      *at = f->next_open;
      return;
    }
  }
}

// Fails a call whose write-back failed, unless it failed already.
int with_write_error(int result, int err, VREL_packet *p) {
  if (err == 0 || result != 0) return result;
  p->aio_errno = err;
  errno = err;
  return -1;
}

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
  const int err = write_out(f, f->inode);
  const int r = vrel_child_call(f->inode->child, &VREL_ep::flush, p, "pf", __LINE__);
  return with_write_error(r, err, p);
}

int pf_fsync(VREL_info *info, VREL_packet *p) {
  pf_file *f = file_of(info);
  pf_inode *ino = f->inode;
  const int err = write_out(f, ino);
  if (!((ino->flags & PF_INODE_WFSIZE) && ino->logical_size < pf_physical(ino)))
    pf_truncate_file(f, ino->logical_size);
  const int r = vrel_child_call(ino->child, &VREL_ep::sync, p, "pf", __LINE__);
  return with_write_error(r, err, p);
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
  // Transfers in flight finish first, so that none lands beyond the new end, and the pages
  // from the one holding the new end on are kept busy, so that no other file's request
  // writes one of them back as a victim behind the cut. The cache changes only once the
  // file below has taken the new length.
  auto mark = [&](int busy) {
    const bool s = pf_shared_lock(f);
    for (pf_page *pg = ino->chain_head; pg != nullptr; pg = pg->chain_next) {
      if (pf_page_offset(c, pg) + ps <= length) continue;
      pf_page_lock(f, pg);
      pf_store(pg->busy, busy);
      pf_page_unlock(f, pg);
    }
    pf_shared_unlock(f, s);
  };
  pf_wait_inode(f, ino, "pf_trunc");
  mark(1);
  const int64_t before = pf_physical(ino);
  if (length != before) {
    const int r = child_trunc(ino->child, length);
    if (r != 0) {
      mark(0);
      return r;
    }
    pf_set_physical(ino, length);
  }
  const bool s = pf_shared_lock(f);
  for (pf_page *pg = ino->chain_head; pg != nullptr;) {
    pf_page *next = pg->chain_next;
    const int64_t off = pf_page_offset(c, pg);
    if (off + ps <= length) {
      pg = next;
      continue;
    }
    pf_page_lock(f, pg);
    pf_store(pg->busy, 0);
    if (off >= length) {
      pf_bits_fill(pg->dirty, 0, c->bitmap_bytes);
      for (pf_file *o = ino->opens; o != nullptr; o = o->next_open)
        if (o->last_page == pg) o->last_page = nullptr;
      pf_unload_page(f, pg, 1, 1);
    } else {
      const int64_t keep = length - off;
      memset(pg->buf + keep, 0, static_cast<size_t>(ps - keep));
      for (int64_t sec = (keep + ss - 1) / ss; sec < c->sectors_per_page; ++sec)
        pg->dirty[sec / 8] &= static_cast<unsigned char>(~(1u << (sec % 8)));
    }
    pf_page_unlock(f, pg);
    pg = next;
  }
  pf_shared_unlock(f, s);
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
  bool let_go = true;
  if ((f->scratch && only) ||
      ((ino->flags & PF_INODE_UNLINKED) && only && links_below(ino) == 0)) {
    pf_truncate_file(f, 0);
  } else if (f->scratch) {
    // The other opens keep using the pages; none is written back for this one.
    let_go = false;
    const bool s = pf_shared_lock(f);
    for (pf_page *pg = ino->chain_head; pg != nullptr; pg = pg->chain_next)
      if (pg->loader == f) pg->loader = nullptr;
    pf_shared_unlock(f, s);
  } else if (!(ino->flags & PF_INODE_SYNCONEXIT)) {
    write_error = pf_flush_inode(f, ino);
  }
  if (let_go) pf_unload_inode(f, ino);
  _pf_inode_trunc_to_truesize(ino);
  if ((ino->flags & PF_INODE_UNLINKED) && only) ino->flags &= ~PF_INODE_RETAIN;
  if ((ino->flags & PF_INODE_RETAIN) && only) _pf_retain(f);
  const bool s = pf_shared_lock(f);
  int result = 0;
  --ino->open_count;
  leave_opens(ino, f);
  if (ino->open_count == 0 && !(ino->flags & PF_INODE_SYNCONEXIT)) {
    raise_printed(p);
    result = vrel_child_close(ino->child, p, "pf", __LINE__);
    --p->printed;
    ino->child = nullptr;
    close_retired(ino);
    if (!(p->cmd & 0x80) && !f->no_reports) pf_stats_out(f, "close");
    if (!(ino->flags & PF_INODE_RETAIN)) {
      if (ino->prev != nullptr) ino->prev->next = ino->next;
      else if (c->inodes == ino) c->inodes = ino->next;
      if (ino->next != nullptr) ino->next->prev = ino->prev;
      pf_zfree(ino->map, ino->maps_bytes);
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
  pf_shared_unlock(f, s);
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
  return with_write_error(result, write_error, p);
}

extern "C" {

void _pf_atexit_flushonexit(void) {
  for (pf_file *o = GBL_gpf; o != nullptr; o = o->next) {
    for (pf_inode *ino = o->cache->inodes; ino != nullptr; ino = ino->next) {
      const bool sync_now = (ino->flags & PF_INODE_SYNCONEXIT) && ino->open_count == 0 &&
                            ino->child != nullptr;
      if (sync_now) {
        while (pf_page *pg = ino->chain_head) {
          if (pg->child == nullptr) pg->child = ino->child;
          pf_unload_page(o, pg, 1, 1);
          if (ino->chain_head == pg) pf_chain_remove(ino, pg);
        }
      }
      _pf_inode_trunc_to_truesize(ino);
      if (sync_now) {
        close_quiet(ino->child, 0x200);
        ino->child = nullptr;
        close_retired(ino);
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
