// Read and write path of pf: requests served from the pages, the choice and release of
// victim pages, prefetch marks and prefetching, write-behind and rewrite-behind, write
// compare, the passthru range, the bypass of the cache and the page events sent down the
// stack; also the slots that only forward or answer (seek, fstat, ffinfo, suspend, list).
//
// A piece whose page is the one the previous piece used, or is in the page map, is served
// under that page's lock alone (a hit costs the lookup, the copy and the page's reference
// mark); only a miss takes the shared lock.
//
// Kept sound beyond the plain cache policy:
// - A victim whose dirty sectors cannot be written back stays with its file (the data is
//   kept, and the file gets the error at its flush, sync or close); another victim is
//   taken, and when none can be had the piece is moved past the cache.
// - A piece for which no page can be had (every page busy, locked or persistent) is moved
//   alone past the cache: the rest of the request may meet cached pages again. What such a
//   read finds beyond the end of the file below, inside the file's size, is a hole: zeros.
// - A bypass write that moves bytes makes the known size of the file below grow with it,
//   so a later page read does not take those bytes for a hole.
// - The passthru range is read again from the file below only after the page's unwritten
//   sectors have been written, so that the re-read does not overwrite them.
// - A request that ends on an error before moving any byte returns -1 (not 0, which a
//   reader would take for the end of the file); the errno it leaves is a real errno.
// - Writes on a read-only open and reads on a write-only open fail with EBADF, as the plain
//   calls do, instead of being taken into the cache; appending writes go to the end of the
//   file as the application sees it.
#include <fcntl.h>
#include <sys/single_threaded.h>

#include <cerrno>
#include <cstring>

#include "pf.h"

namespace {

pf_file *file_of(VREL_info *info) { return static_cast<pf_file *>(info->priv); }

bool wb_test(const pf_file *f) {
  const pf_cache *c = f->cache;
  return f->wb_threshold >= 100 || pf_load(c->free_pages) * 100 / c->npages < f->wb_threshold;
}

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// Looks a page up under the shared lock and locks it; error cleared.
pf_page *find_locked(pf_file *f, int64_t pn) {
  pf_page *pg = pf_lookup(f, pn);
  if (pg != nullptr) {
    pf_page_lock(f, pg);
    pg->error = 0;
  }
  return pg;
}

// The page of the previous piece, or the page map's page, locked without the shared lock:
// the page is checked to be the one wanted once its lock is held. NULL to look further.
// In a process with a single thread nobody else can change the lists or take the page
// meanwhile: the page is looked up in full and its lock is left alone (*held tells the
// caller whether to unlock it).
pf_page *quick_page(pf_file *f, int64_t pn, bool *held, bool *looked) {
  pf_inode *ino = f->inode;
  *held = pf_multilock(f->cache) && !__libc_single_threaded;
  *looked = !*held;
  pf_page *pg;
  if (*looked) {
    // Nothing changes the lists under this thread: the whole lookup, hash included.
    pg = pf_lookup(f, pn);
  } else {
    pg = f->last_pn == pn ? f->last_page : nullptr;
    if (pg == nullptr && ino->map != nullptr && pn < ino->map_entries) pg = pf_map_get(&ino->map[pn]);
  }
  if (pg == nullptr) return nullptr;  // with *looked: nothing to find under the shared lock
  *looked = false;
  if (*held ? !pf_mutex_try(&pg->mutex) : pf_page_locked(pg)) return nullptr;
  if (pg->owner == ino && pg->pn == pn) {
    if (pg->error != 0) pg->error = 0;
    return pg;
  }
  if (*held) pf_mutex_unlock(&pg->mutex);
  return nullptr;
}

void request_error(VREL_packet *req, int e) { req->aio_errno = pf_app_errno(e); }

// A victim of another page number whose unload would only let it go: clean, nothing in
// flight, its file's stack below still open and no page event to send.
bool quiet_victim(const pf_cache *c, const pf_page *v) {
  return v->owner != nullptr && v->state == 0 &&
         (v->child != nullptr || v->owner->child != nullptr) &&
         (v->loader == nullptr || !pf_load(v->loader->page_events)) && !pf_any_dirty(c, v);
}

// Writes page pn behind the application when it has dirty sectors. Returns 1 when written.
int write_behind(pf_file *f, int64_t pn, VREL_packet *req) {
  const bool s = pf_shared_lock(f);
  pf_page *q = pn >= 0 ? pf_lookup(f, pn) : nullptr;
  if (q != nullptr && (pf_load(q->busy) || !pf_page_trylock(f, q))) q = nullptr;
  pf_shared_unlock(f, s);
  if (q == nullptr) return 0;
  int done = 0;
  if (pf_any_dirty(f->cache, q)) {
    if (pf_write_page(q, 'a') == 0) {
      q->accesses = 0;
      ++f->write_behinds;
      done = 1;
    } else if (req != nullptr) {
      request_error(req, q->packet.aio_errno != 0 ? q->packet.aio_errno : q->error);
    }
  }
  pf_page_unlock(f, q);
  return done;
}

// Presence tests only, under the shared lock the caller holds. Returns page p - stride,
// which the caller may look at again.
pf_page *decide_prefetch(pf_file *f, pf_page *pg, int64_t p) {
  const int s = f->stride;
  pf_page *behind = p - s >= 0 ? pf_find(f, p - s) : nullptr;
  if (behind != nullptr) {
    if (p + s >= 0 && pf_find(f, p + s) != nullptr) return behind;
    pg->pf_target = static_cast<int>(p + s);
    pg->pf_stride = s;
    ++f->marks_set;
    return behind;
  }
  if (p > 0 && p - s >= 0 && p + s >= 0 && pf_find(f, p + s) != nullptr) {
    pg->pf_target = static_cast<int>(p - s);
    pg->pf_stride = -s;
    ++f->marks_set;
    return behind;
  }
  if (!f->rtsl) return behind;
  const int *h = f->history;
  const int m = (h[0] - h[4]) / 4;
  if (m == 0) return behind;
  for (int i = 0; i < 4; ++i) {
    const int d = h[i] - h[i + 1];
    if (d < m - 1 || d > m + 1) return behind;
  }
  f->stride = m;
  pg->pf_target = static_cast<int>(p + m);
  pg->pf_stride = m;
  ++f->marks_set;
  return behind;
}

// Prefetching started by a request's first access to page x carrying a mark.
void prefetch(pf_file *f, pf_page *x, bool write, VREL_packet *req) {
  const int s = x->pf_stride;
  const int64_t ps = f->cache->page_size;
  ++f->marks_used;
  const int k = s == 1 ? x->pf_target - x->pn : (x->pf_target - x->pn) / s;
  const int pcount = f->prefetch;
  const int n = k >= pcount ? 1 : 2;
  int64_t t = x->pf_target;
  int kk = k;
  for (int i = 0; i < n; ++i) {
    if (!write && t * ps > f->inode->logical_size) break;
    if (t < 0) continue;
    const bool sh = pf_shared_lock(f);
    pf_page *w = find_locked(f, t);
    if (w == nullptr) w = pf_load_page(f, t, 0, write, 0, 0, ps);
    else if (!pf_load(w->referenced)) pf_store(w->referenced, 1);
    pf_shared_unlock(f, sh);
    if (w == nullptr) continue;
    if (w->error != 0) {
      request_error(req, w->error);
      pf_page_unlock(f, w);
      break;
    }
    const int64_t target = w->pn + static_cast<int64_t>(kk + 1 < pcount ? kk + 1 : pcount) * s;
    if (target < 0) {
      pf_page_unlock(f, w);
      break;
    }
    w->pf_target = static_cast<int>(target);
    w->pf_stride = s;
    ++f->marks_set;
    t += s;
    ++kk;
    pf_page_unlock(f, w);
  }
  if ((write || f->opt1) && s > 0 && wb_test(f)) write_behind(f, x->pn - s, req);
}

// Copies a write piece into the page sector by sector, skipping bytes already there.
void compare_copy(pf_file *f, pf_page *pg, int64_t off, int64_t len, const char *src) {
  const int64_t ss = f->cache->sector_size;
  int64_t at = off;
  const int64_t end = off + len;
  while (at < end) {
    const int64_t sec = at / ss;
    const int64_t part_end = min64((sec + 1) * ss, end);
    const int64_t n = part_end - at;
    const unsigned char m = static_cast<unsigned char>(1u << (sec % 8));
    const bool valid = pg->valid[sec / 8] & m;
    const bool dirty = pg->dirty[sec / 8] & m;
    const char *from = src + (at - off);
    if (valid && !dirty) {
      int64_t same = 0;
      while (same < n && pg->buf[at + same] == from[same]) ++same;
      if (same == n) {
        ++f->wrcompare_sectors;
      } else {
        memcpy(pg->buf + at + same, from + same, static_cast<size_t>(n - same));
        pg->valid[sec / 8] |= m;
        pg->dirty[sec / 8] |= m;
        f->wrcompare_bytes += same;
      }
    } else {
      memcpy(pg->buf + at, from, static_cast<size_t>(n));
      pg->valid[sec / 8] |= m;
      pg->dirty[sec / 8] |= m;
    }
    at = part_end;
  }
}

void update_rate(float rate, float *lo, float *hi) {
  if (rate < *lo) *lo = rate;
  if (rate > *hi) *hi = rate;
}

int64_t set_seek(pf_file *f, VREL_packet *p) {
  int64_t pos;
  switch (p->aio_whence) {
    case 0: pos = p->acb->aio_offset; break;
    case 1: pos = f->pos + p->acb->aio_offset; break;
    case 2: pos = f->inode->logical_size + p->acb->aio_offset; break;
    default: pos = f->pos; break;
  }
  if (pos < 0) return -1;
  f->pos = pos;
  return pos;
}

// The plain copy of a piece between the application's buffer and its page; a write marks
// its sectors (first to last) dirty and valid.
inline void plain_copy(pf_page *pg, bool write, int64_t off, int64_t piece, char *user,
                       int64_t first, int64_t last) {
  if (!write) {
    memcpy(user, pg->buf + off, static_cast<size_t>(piece));
    return;
  }
  memcpy(pg->buf + off, user, static_cast<size_t>(piece));
  pf_bits_set(pg->dirty, first, last);
  pf_bits_set(pg->valid, first, last);
}

// The copy of one piece between the application's buffer and its page (timed with
// copyrate); first and last are the sectors of the piece.
void copy_piece(pf_file *f, pf_page *pg, bool write, int64_t off, int64_t piece, char *user,
                int64_t first, int64_t last) {
  const double t0 = f->copyrate ? rtc_vrel() : 0.0;
  if (write && f->wrcompare) compare_copy(f, pg, off, piece, user);
  else plain_copy(pg, write, off, piece, user, first, last);
  if (!f->copyrate) return;
  const double dt = rtc_vrel() - t0;
  const float rate = dt > 0 ? static_cast<float>(piece / dt) : 0.0f;
  if (write) {
    f->write_copy_bytes += piece;
    f->write_copy_time += static_cast<float>(dt);
    update_rate(rate, &f->write_rate_min, &f->write_rate_max);
  } else {
    f->read_copy_bytes += piece;
    f->read_copy_time += static_cast<float>(dt);
    update_rate(rate, &f->read_rate_min, &f->read_rate_max);
  }
}

// The passthru range meets the piece at pos.
bool in_passthru(const pf_file *f, int64_t pos, int64_t piece) {
  return f->passthru_valid && pos <= f->passthru[1] && f->passthru[0] <= pos + piece;
}

// Serves one piece from its page (locked); false ends the request with aio_errno set.
[[gnu::always_inline]] inline bool serve_piece(pf_file *f, pf_page *pg, VREL_packet *p,
                                               bool write, int64_t pos, int64_t piece,
                                               char *user) {
  pf_cache *c = f->cache;
  const int64_t ps = c->page_size, ss = c->sector_size;
  const int64_t pn = pg->pn;
  const int64_t off = pos - pn * ps;
  const bool plain = write ? f->plain_writes : f->plain_reads;
  if (pg->error != 0) {
    request_error(p, pg->error);
    return false;
  }
  if (!pf_load(pg->referenced)) pf_store(pg->referenced, 1);
  if (!plain && !write && in_passthru(f, pos, piece)) [[unlikely]] {
    const int64_t s = f->passthru[0] > pos ? f->passthru[0] : pos;
    const int64_t e = min64(f->passthru[1], pos + piece);
    // Sectors written here and not yet below are written first, not read over.
    if (e > s && pf_any_dirty(c, pg)) pf_write_page(pg, 's');
    if (e > s) pf_read_page_partial_2(pg, 's', s - pn * ps, e - s);
  }
  if (pg->pf_stride != 0 || (!plain && f->rewb)) [[unlikely]] {
    pf_store(pg->busy, 1);
    if (pg->pf_stride != 0) {
      prefetch(f, pg, write, p);
      pg->pf_stride = 0;
    }
    if (f->rewb && pg->accesses == 0 && wb_test(f) && pn >= 1) {
      if (write_behind(f, pn - 1, p)) ++f->rewrite_behinds;
    }
    pf_store(pg->busy, 0);
  }
  ++pg->accesses;
  if (pg->state == 'R') {
    if (pg->partial_done) pg->partial_done = 0;
    else pf_page_wait(pg, __LINE__, "pf_rw");
    if (pg->error != 0) {
      request_error(p, pg->error);
      return false;
    }
  }
  f->last_page = pg;
  f->last_pn = pn;
  const int64_t first = pf_div(off, ss, c->sector_shift);
  const int64_t last = pf_div(off + piece - 1, ss, c->sector_shift);
  if (write) {
    if (!pg->whole_read && (off != first * ss || (last - first + 1) * ss != piece)) {
      if (pf_sync_page(pg) != 0) {
        request_error(p, pg->error);
        return false;
      }
      ++f->ill_formed_syncs;
    }
  } else if (!pf_bits_all(pg->valid, first, last)) {
    if (pf_sync_page(pg) != 0) {
      request_error(p, pg->error);
      return false;
    }
    pf_file *cf = pf_page_file(pg);
    if (cf != nullptr) pf_count(cf->read_after_all, 1);
  }
  if (plain) [[likely]] {
    plain_copy(pg, write, off, piece, user, first, last);
    return true;
  }
  copy_piece(f, pg, write, off, piece, user, first, last);
  if (write && in_passthru(f, pos, piece)) pf_write_page(pg, 's');
  return true;
}

}  // namespace

pf_page *pf_load_page(pf_file *f, int64_t pn, int decide, int write, int kind, int64_t offset,
                      int64_t length) {
  pf_cache *c = f->cache;
  pf_inode *ino = f->inode;
  const int64_t ps = c->page_size;
  if (!(ino->flags & PF_INODE_OVERFLOW) && pn * ps >= c->cache_size) return nullptr;
  pf_page *v = pf_take_page(f);
  if (v == nullptr) return nullptr;
  if (quiet_victim(c, v)) {
    // Its unload has nothing to write, wait for or report: the page goes from its file to
    // this one without passing the free list.
    v->error = 0;
    v->pf_stride = 0;
    v->loader = nullptr;
  } else {
    pf_unload_page(f, v, 1, 1);
  }
  pf_bind_page(f, v, pn);
  if (f->persistent_valid && c->persistent_pages < c->most_persistent && pn >= f->persistent[0] &&
      pn + 1 <= f->persistent[1] && (pn - f->persistent[0]) % f->persistent[2] == 0) {
    pf_store(v->persistent, 1);
    ++c->persistent_pages;
  }
  v->error = 0;
  v->accesses = 0;
  v->whole_read = 0;
  v->partial_done = 0;
  // The load time goes out with the page event; an open that sends none needs no clock.
  v->load_time = pf_load(f->page_events) ? static_cast<float>(rtc_vrel()) : 0.0f;
  if (write) {
    if (f->pffw) {
      pf_read_page(v, kind);
    } else {
      VREL_packet_prepare(&v->packet, VREL_CODE_READ);
      pf_bits_fill(v->dirty, 0, c->bitmap_bytes);
      pf_bits_fill(v->valid, 0, c->bitmap_bytes);
      ++f->not_preread;
    }
  } else if (f->ppr && kind != 0) {
    pf_read_page_partial(v, kind, offset, length);
  } else {
    pf_read_page(v, kind);
  }
  v->pf_target = -1;
  v->pf_stride = 0;
  if (v->error != 0) return v;
  if (decide) {
    const int s = f->stride;
    pf_page *behind = f->prefetch != 0 ? decide_prefetch(f, v, pn) : nullptr;
    if (pn > 0 && wb_test(f)) {
      pf_page *q = f->prefetch != 0 && s == 1 ? behind : pf_lookup(f, pn - 1);
      if (q != nullptr && !pf_load(q->busy) && pf_page_trylock(f, q)) {
        if (pf_any_dirty(c, q)) {
          ++f->write_behinds;
          pf_write_page(q, 'a');
        }
        pf_page_unlock(f, q);
      }
    }
  }
  return v;
}

int pf_unload_page(pf_file *, pf_page *pg, int detach, int write) {
  if (pg->owner == nullptr) return 0;
  // A page let go by a close while its file stays open elsewhere takes its file's child.
  if (pg->child == nullptr) pg->child = pg->owner->child;
  if (pg->child == nullptr) return 0;
  pf_cache *c = pf_page_cache(pg);
  pg->error = 0;
  bool failed = false;
  if (write && (pg->state != 0 || pf_any_dirty(c, pg))) failed = pf_write_page(pg, 's') != 0;
  pf_page_wait(pg, __LINE__, "pf_unload_page");
  pf_file *loader = pg->loader;
  if (loader != nullptr && pf_load(loader->page_events)) {
    pf_page_event ev{};
    ev.code = pg->persistent ? VREL_CODE_PERSISTENT_PAGE : VREL_CODE_PAGE_INFO;
    ev.load_time = pg->load_time;
    ev.unload_time = static_cast<float>(rtc_vrel());
    ev.offset = static_cast<int64_t>(pg->pn) * c->page_size;
    ev.size = c->page_size;
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_FCNTL);
    p.cmd = VREL_FCNTL_PAGE_INFO;
    p.arg = &ev;
    const int saved = errno;
    if (vrel_child_call(pg->child, &VREL_ep::fcntl, &p, "pf", __LINE__) != 1)
      pf_store(loader->page_events, 0);
    errno = saved;
  }
  if (detach) pf_chain_remove(pg->owner, pg);
  pg->pf_stride = 0;
  pg->loader = nullptr;
  if (write) pg->child = nullptr;
  if (detach) pf_release_page(c, pg);
  return (pg->error != 0 || failed) ? -1 : 0;
}

int pf_bypass_cache(pf_file *f, VREL_info *child, int write, int64_t count, char *buf,
                    VREL_packet *req, int64_t pos) {
  VREL_packet p;
  VREL_packet_prepare(&p, write ? VREL_CODE_WRITE : VREL_CODE_READ);
  p.acb->aio_buf = buf;
  p.acb->aio_nbytes = static_cast<size_t>(count);
  p.acb->aio_offset = pos;
  p.aio_whence = 0;
  int r = write ? vrel_child_call(child, &VREL_ep::write, &p, "pf", __LINE__)
                : vrel_child_call(child, &VREL_ep::read, &p, "pf", __LINE__);
  pf_inode *ino = f->inode;
  const int64_t ps = f->cache->page_size;
  if (write && r > 0) {
    for (int64_t pn = pos / ps; pn <= (pos + r - 1) / ps && pn < ino->map_entries; ++pn)
      pf_set_written(ino, pn);
    pf_raise_physical(ino, pos + r);
  }
  if (!write && r >= 0 && r < count && pos + r >= pf_physical(ino)) {
    // Past the end of the file below and inside the file's size (the count stops there):
    // bytes never written down, a hole.
    memset(buf + r, 0, static_cast<size_t>(count - r));
    r = static_cast<int>(count);
  }
  if (r == count) {
    if (write) {
      f->bypass_written += r;
      ++f->bypass_writes;
    } else {
      f->bypass_read += r;
      ++f->bypass_reads;
    }
  }
  if (r != count && req != nullptr) req->aio_errno = p.aio_errno;
  return r;
}

namespace {

// Counts a request that moved `total` bytes and ends at pos, the file's position unless it
// is positioned.
void finish_request(pf_file *f, VREL_packet *p, bool write, int64_t pos, int64_t total,
                    bool positioned, bool failed) {
  if (!positioned) f->pos = pos;
  if (write) {
    ++f->write_requests;
    f->app_written += total;
  } else {
    ++f->read_requests;
    f->app_read += total;
  }
  p->aio_return = (failed && total == 0) ? -1 : static_cast<int>(total);
  p->done = 1;
  if (failed && p->aio_errno == 0) p->aio_errno = EIO;
}

// A request of one piece in the page of the previous piece, found without the shared lock:
// the page is tried, and it is the one wanted when its lock is held (a page changes
// identity only under its lock). False, with nothing changed, for the whole path.
bool quick_request(pf_file *f, VREL_packet *p, bool write, int64_t pos, int64_t count,
                   char *buf, bool positioned) {
  pf_cache *c = f->cache;
  pf_inode *ino = f->inode;
  const int64_t ps = c->page_size;
  const int64_t pn = pf_div(pos, ps, c->page_shift);
  pf_page *pg = f->last_page;
  if (pn != f->last_pn || pg == nullptr || count > ps - (pos - pn * ps)) return false;
  if (!(ino->flags & PF_INODE_OVERFLOW) && pos >= c->cache_size) return false;
  const bool held = pf_page_locking(c);
  if (held ? !pf_mutex_try(&pg->mutex) : pf_page_locked(pg)) return false;
  if (pg->owner != ino || pg->pn != pn) {
    if (held) pf_mutex_unlock(&pg->mutex);
    return false;
  }
  if (pn != f->history[0]) {
    memmove(&f->history[1], &f->history[0], 4 * sizeof(int));
    f->history[0] = static_cast<int>(pn);
  }
  pg->error = 0;
  const bool ok = serve_piece(f, pg, p, write, pos, count, buf);
  if (held) pf_mutex_unlock(&pg->mutex);
  if (!ok) {
    finish_request(f, p, write, pos, 0, positioned, true);
    return true;
  }
  pos += count;
  if (pos > ino->logical_size) ino->logical_size = pos;
  finish_request(f, p, write, pos, count, positioned, false);
  return true;
}

// The request piece by piece: pages looked up, loaded or passed by.
[[gnu::noinline]] int rw_pieces(pf_file *f, VREL_packet *p, bool write, int64_t pos,
                                int64_t count, char *buf, bool positioned) {
  pf_inode *ino = f->inode;
  pf_cache *c = f->cache;
  const int64_t ps = c->page_size;
  int64_t total = 0;
  bool failed = false;
  while (count > 0) {
    const int64_t pn = pf_div(pos, ps, c->page_shift);
    const bool outside = !(ino->flags & PF_INODE_OVERFLOW) && pos >= c->cache_size;
    int64_t piece = min64(count, ps - (pos - pn * ps));
    pf_page *pg = nullptr;
    bool held = false;
    if (!outside) {
      if (pn != f->history[0]) {
        memmove(&f->history[1], &f->history[0], 4 * sizeof(int));
        f->history[0] = static_cast<int>(pn);
      }
      bool looked = false;
      pg = quick_page(f, pn, &held, &looked);
      if (pg == nullptr) {
        held = true;
        const bool s = pf_shared_lock(f);
        if (!looked) pg = find_locked(f, pn);
        if (pg == nullptr) pg = pf_load_page(f, pn, 1, write, 'a', pos - pn * ps, piece);
        pf_shared_unlock(f, s);
      }
    }
    if (pg == nullptr) {
      // Past the cache: the rest when nothing beyond is cached, else this piece alone.
      const int64_t n = outside ? count : piece;
      int r = pf_bypass_cache(f, ino->child, write, n, buf + total, p, pos);
      if (r <= 0) {
        failed = true;
        break;
      }
      piece = r;
    } else {
      const bool ok = serve_piece(f, pg, p, write, pos, piece, buf + total);
      if (held) pf_page_unlock(f, pg);
      if (!ok) {
        failed = true;
        break;
      }
    }
    pos += piece;
    if (pos > ino->logical_size) ino->logical_size = pos;
    count -= piece;
    total += piece;
  }
  finish_request(f, p, write, pos, total, positioned, failed);
  return p->aio_return;
}

int refuse(VREL_packet *p, int e) {
  p->aio_errno = e;
  p->aio_return = -1;
  return -1;
}

}  // namespace

int pf_rw(VREL_info *info, VREL_packet *p) {
  pf_file *f = file_of(info);
  pf_inode *ino = f->inode;
  const bool write = (p->code & 1) != 0;
  char *buf = static_cast<char *>(const_cast<void *>(p->acb->aio_buf));
  int64_t count = static_cast<int64_t>(p->acb->aio_nbytes);
  const bool positioned = p->cmd == 1;
  int64_t pos;
  if (write && f->append && !positioned && count > 0) {
    pos = ino->logical_size;  // the position moves there only with bytes written
  } else if (positioned) {
    pos = p->acb->aio_offset;
  } else {
    if (p->aio_whence != -1 && set_seek(f, p) < 0) return refuse(p, EINVAL);
    pos = f->pos;
  }
  if (pos < 0) return refuse(p, EINVAL);
  if ((write && f->accmode == O_RDONLY) || (!write && f->accmode == O_WRONLY))
    return refuse(p, EBADF);
  if (!write && pos + count > ino->logical_size) count = ino->logical_size - pos;
  if (count > 0 && quick_request(f, p, write, pos, count, buf, positioned)) [[likely]]
    return p->aio_return;
  return rw_pieces(f, p, write, pos, count, buf, positioned);
}

int64_t pf_seek(VREL_info *info, VREL_packet *p) {
  int64_t r = set_seek(file_of(info), p);
  if (r < 0) p->aio_errno = EINVAL;
  return r;
}

int pf_fstat64(VREL_info *info, VREL_packet *p) {
  if (p->code != VREL_CODE_FSTAT64 && p->code != VREL_CODE_FSTAT) return -1;
  pf_file *f = file_of(info);
  int r = vrel_child_call(f->inode->child, &VREL_ep::fstat64, p, "pf", __LINE__);
  if (r == 0 && p->stat_buf != nullptr) {
    if (p->code == VREL_CODE_FSTAT64)
      static_cast<struct stat64 *>(p->stat_buf)->st_size = f->inode->logical_size;
    else
      static_cast<struct stat *>(p->stat_buf)->st_size = f->inode->logical_size;
  }
  return r;
}

int pf_ffinfo(VREL_info *info, VREL_packet *p) {
  return vrel_child_call(file_of(info)->inode->child, &VREL_ep::ffinfo, p, "pf", __LINE__);
}

int pf_suspend64(VREL_info *, VREL_packet *p) {
  p->done = 1;
  return 0;
}

int pf_listio64(VREL_info *info, VREL_packet *p) {
  for (int i = 0; i < p->nent && p->list != nullptr; ++i)
    if (p->list[i] != nullptr) pf_rw(info, p->list[i]);
  return 0;
}
