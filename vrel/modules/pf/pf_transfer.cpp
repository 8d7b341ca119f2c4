// Page transfers of pf: the wait for a page's asynchronous transfer, reading a page (whole,
// zero-filled without I/O, partial, or a range of sectors), writing its dirty sectors in
// runs, the page sync of ill-formed writes and the handling of a short transfer.
//
// Kept sound beyond the plain transfers:
// - A read that comes back short, synchronous or asynchronous, gives the page an error and
//   leaves none of its sectors current, so that no stale bytes behind the short part are
//   ever handed out: the next use of the page reads it again.
// - A file below opened with O_DIRECT is read in whole sectors: the end of the file limits
//   what comes back, and only what lies below that end is used.
// - A file that is not asynchronous reads its pages with the plain read request, so that a
//   module below that serves requests on a thread of its own is never left with a request
//   nobody waits for.
// - A module below whose asynchronous requests complete before they return (the base
//   module) is not asked to wait for them.
#include <cerrno>
#include <cstring>

#include "pf.h"

namespace {

struct page_ctx {
  pf_cache *c;
  pf_inode *ino;
  pf_file *f;
  VREL_info *child;
};

page_ctx ctx_of(pf_page *pg) {
  page_ctx x{pf_page_cache(pg), pg->owner, pf_page_file(pg), pg->child};
  if (x.child == nullptr && x.ino != nullptr) {
    x.child = x.ino->child;
    pg->child = x.child;
  }
  return x;
}

bool async_file(const page_ctx &x) { return x.f != nullptr && x.f->async; }

bool bit(const unsigned char *map, int i) { return (map[i / 8] >> (i % 8)) & 1; }

bool written_known_zero(const pf_inode *ino, int pn) {
  return ino->written != nullptr && pn >= 0 && pn < ino->map_entries &&
         !((__atomic_load_n(&ino->written[pn / 8], __ATOMIC_RELAXED) >> (pn % 8)) & 1);
}

// The base module completes every request before it returns: waiting asks it nothing.
bool completes_at_once(const VREL_info *child) { return child->ep->aread == _vrel_ulvan_rw; }

// The one place where the packet of a page read is made and sent: `need` bytes into the
// page at byte `boff` (under O_DIRECT the count is rounded up to whole sectors), through the
// asynchronous read slot when `async` (the transfer then stays in flight, state 'R'), else
// through the read slot. `kind` is the caller's ('a', 's', or 0 for a prefetch load). A
// prefetch load that goes asynchronously is queued as a preread, code 8 + 2: an
// asynchronous read that only the read-ahead bit tells from the others, so that a tracer
// below counts the pages read ahead apart from those a request waits for.
// Returns the child's result.
int send_page_read(pf_page *pg, const page_ctx &x, int kind, int64_t boff, int64_t need,
                   bool async) {
  VREL_packet *p = &pg->packet;
  VREL_packet_prepare(p, !async ? VREL_CODE_READ : kind == 0 ? VREL_CODE_PREREAD : VREL_CODE_AREAD);
  int64_t count = need;
  if (x.ino->child_direct) {
    const int64_t ss = x.c->sector_size;
    count = (need + ss - 1) / ss * ss;
  }
  p->acb->aio_buf = pg->buf + boff;
  p->acb->aio_nbytes = static_cast<size_t>(count);
  p->acb->aio_offset = pf_page_offset(x.c, pg) + boff;
  p->aio_whence = 0;
  pg->need = need;
  if (async) {
    pg->state = 'R';
    return vrel_child_call(x.child, &VREL_ep::aread, p, "pf", __LINE__);
  }
  return vrel_child_call(x.child, &VREL_ep::read, p, "pf", __LINE__);
}

// A read of the page that may stay in flight; a synchronous one that brings less than
// asked is a transfer failure at once.
void read_transfer(pf_page *pg, const page_ctx &x, int kind, int64_t boff, int64_t need,
                   bool async, const char *where) {
  const int r = send_page_read(pg, x, kind, boff, need, async);
  if (x.f != nullptr) pf_count(x.f->child_read_requests, 1);
  if (async) {
    if (x.f == nullptr || x.f->wait) pf_page_wait(pg, __LINE__, where);
  } else if (r < need) {
    VREL_packet *p = &pg->packet;
    if (p->aio_return == 0 && r != 0) p->aio_return = r;
    pg->state = 'R';
    _pf_handle_error(pg, __LINE__, where);
    pg->state = 0;
  }
  if (x.f != nullptr) pf_count(x.f->child_read, need);
}

}  // namespace

int pf_page_wait_flight(pf_page *pg, int line, const char *where) {
  VREL_packet *p = &pg->packet;
  if (!(p->code & PF_CODE_ASYNC_BIT) || (p->code & PF_CODE_WAITED_BIT))
    return 0;
  p->code |= PF_CODE_WAITED_BIT;
  pg->error = 0;
  if (pg->child == nullptr && pg->owner != nullptr) pg->child = pg->owner->child;
  if (pg->child != nullptr && !completes_at_once(pg->child)) {
    VREL_packet *list[1] = {p};
    p->cmd = 1;
    p->list = list;
    vrel_child_call(pg->child, &VREL_ep::suspend, p, "pf", __LINE__);
    p->list = nullptr;
  }
  if (pg->state == 'W' && p->aio_return >= 1 && pg->owner != nullptr)
    pf_raise_physical(pg->owner, static_cast<int64_t>(p->acb->aio_offset) + p->aio_return);
  const auto count = static_cast<int64_t>(p->acb->aio_nbytes);
  const int64_t want = pg->state == 'R' ? pg->need : count;
  if (p->aio_return < want || p->aio_return > count) _pf_handle_error(pg, line, where);
  pg->state = 0;
  return 0;
}

int pf_read_page(pf_page *pg, int kind) {
  page_ctx x = ctx_of(pg);
  const int64_t ps = x.c->page_size;
  if (written_known_zero(x.ino, pg->pn)) {
    memset(pg->buf, 0, static_cast<size_t>(ps));
    pf_bits_fill(pg->valid, 0xff, x.c->bitmap_bytes);
    pg->whole_read = 1;
    if (x.f != nullptr) pf_count(x.f->uninit_pages, 1);
    return 0;
  }
  pf_page_wait(pg, __LINE__, "pf_read_page");
  if (pg->error != 0) return -1;
  pf_bits_fill(pg->dirty, 0, x.c->bitmap_bytes);
  pf_bits_fill(pg->valid, 0, x.c->bitmap_bytes);
  int64_t n = pf_physical(x.ino) - pf_page_offset(x.c, pg);
  if (n > ps) n = ps;
  if (n < 0) n = 0;
  if (n > 0) {
    read_transfer(pg, x, kind, 0, n, kind != 's' && async_file(x), "pf_read_page/sync");
    if (pg->error != 0) return -1;
  }
  if (n < ps) memset(pg->buf + n, 0, static_cast<size_t>(ps - n));
  const int64_t nsec = pf_div(n + x.c->sector_size - 1, x.c->sector_size, x.c->sector_shift);
  if (nsec > 0) pf_bits_set(pg->valid, 0, static_cast<int>(nsec - 1));
  pg->whole_read = 1;
  return 0;
}

int pf_read_page_partial(pf_page *pg, int kind, int64_t offset, int64_t length) {
  page_ctx x = ctx_of(pg);
  const int64_t ps = x.c->page_size;
  pf_page_wait(pg, __LINE__, "pf_read_page_partial");
  if (pg->error != 0) return -1;
  pf_bits_fill(pg->dirty, 0, x.c->bitmap_bytes);
  pf_bits_fill(pg->valid, 0, x.c->bitmap_bytes);
  int64_t avail = pf_physical(x.ino) - pf_page_offset(x.c, pg);
  if (avail > ps) avail = ps;
  if (avail < 0) avail = 0;
  int64_t from = 0;
  int64_t count = avail;
  if (avail >= 1) {
    if (offset == 0 && length < avail) {
      // The request's own bytes first, at once; the rest of the page behind them.
      int r = pf_read_page_partial_2(pg, kind, 0, length);
      if (r != 0) return r;
      pg->partial_done = 1;
      kind = 'a';
      const int64_t ss = x.c->sector_size;
      from = (length + ss - 1) / ss * ss;
      count = avail > from ? avail - from : 0;
    }
    if (count > 0) {
      read_transfer(pg, x, kind, from, count, kind != 's' && async_file(x), "pf_read_page/sync");
      if (pg->error != 0) return -1;
    }
    // Nothing was left in flight to be waited for by the request.
    if (pg->state == 0) pg->partial_done = 0;
  }
  const int64_t end = from + count > avail ? from + count : avail;
  memset(pg->buf + end, 0, static_cast<size_t>(ps - end));
  const int64_t nsec = pf_div(end + x.c->sector_size - 1, x.c->sector_size, x.c->sector_shift);
  if (nsec > 0) pf_bits_set(pg->valid, 0, static_cast<int>(nsec - 1));
  pg->whole_read = 1;
  return 0;
}

int pf_read_page_partial_2(pf_page *pg, int kind, int64_t offset, int64_t length) {
  page_ctx x = ctx_of(pg);
  pf_page_wait(pg, __LINE__, "pf_read_page_partial_2");
  if (pg->error != 0) return -1;
  const int64_t rest = pf_physical(x.ino) - pf_page_offset(x.c, pg);
  if (rest <= 0 || x.c->page_size <= 0 || length <= 0) return 0;
  const int64_t ss = x.c->sector_size;
  const int first = static_cast<int>(offset / ss);
  int last = static_cast<int>((offset + length - 1) / ss);
  if (last >= x.c->sectors_per_page) last = x.c->sectors_per_page - 1;
  // Below the end of the file only: the sectors past it hold nothing to read.
  int64_t need = (last - first + 1) * ss;
  if (first * ss + need > rest) need = rest - first * ss;
  if (need <= 0) return 0;
  const int r = send_page_read(pg, x, kind, first * ss, need, false);
  VREL_packet *p = &pg->packet;
  if (r < need) {
    if (VREL_file != nullptr) {
      fprintf(VREL_file, "pf_read_page_partial_2 : error req=%d ret=%d errno=%d\n",
              static_cast<int>(need), r, p->aio_errno);
      fprintf(VREL_file, "pf_read_page_partial_2 : Child_size=%lld\n",
              static_cast<long long>(pf_physical(x.ino)));
      fprintf(VREL_file, "pf_read_page_partial_2 : pg->pn=%d\n", pg->pn);
    }
    _vrel_dump_packet(p, "pf_read_page_partial_2");
    return -1;
  }
  pf_bits_set(pg->valid, first, last);
  if (x.f != nullptr) {
    pf_count(x.f->child_read, need);
    pf_count(x.f->child_read_requests, 1);
  }
  pg->partial_done = 1;
  return 0;
}

extern "C" void _vrel_dump_packet(VREL_packet *p, const char *label) {
  if (VREL_file == nullptr) return;
  fprintf(VREL_file, "%s VREL_DUMP_PACKET : pck=%d\n", label,
          static_cast<int>(reinterpret_cast<intptr_t>(p)));
  fprintf(VREL_file, "   code=%d\n", p->code);
  fprintf(VREL_file, "   whence=%d\n", p->aio_whence);
  fprintf(VREL_file, "   aio_offset=%lld\n", static_cast<long long>(p->acb->aio_offset));
  fprintf(VREL_file, "   aio_nbytes=%d\n", static_cast<int>(p->acb->aio_nbytes));
  fprintf(VREL_file, "   fildes    =%d\n", p->acb->aio_fildes);
  fprintf(VREL_file, "\n");
}

int pf_write_page(pf_page *pg, int kind) {
  page_ctx x = ctx_of(pg);
  if (x.c == nullptr) return 0;
  pf_page_wait(pg, __LINE__, "pf_write_page ");
  if (pg->error != 0) return -1;
  int runs = 0;
  const int n = x.c->sectors_per_page;
  for (int i = 0; i < n;) {
    if (!bit(pg->dirty, i)) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < n && bit(pg->dirty, j + 1)) ++j;
    ++runs;
    pf_write_page_sectors(pg, i, j, kind);
    if (pg->error != 0) {
      if (x.f != nullptr) pf_count(x.f->child_write_requests, runs);
      return -1;
    }
    i = j + 1;
  }
  if (x.f != nullptr) pf_count(x.f->child_write_requests, runs);
  memcpy(pg->in_write, pg->dirty, static_cast<size_t>(x.c->bitmap_bytes));
  pf_bits_fill(pg->dirty, 0, x.c->bitmap_bytes);
  return 0;
}

int pf_write_page_sectors(pf_page *pg, int first, int last, int kind) {
  page_ctx x = ctx_of(pg);
  pf_set_written(x.ino, pg->pn);
  pf_page_wait(pg, __LINE__, "pf_write_page_sectors/entry");
  if (pg->error != 0) {
    if (VREL_file != nullptr) _vrel_traceback(VREL_file);
    return -1;
  }
  const int64_t ss = x.c->sector_size;
  const int64_t count = (last - first + 1) * ss;
  VREL_packet *p = &pg->packet;
  const bool async = kind != 's' && async_file(x);
  VREL_packet_prepare(p, async ? VREL_CODE_AWRITE : VREL_CODE_WRITE);
  p->acb->aio_buf = pg->buf + first * ss;
  p->acb->aio_nbytes = static_cast<size_t>(count);
  p->acb->aio_offset = pf_page_offset(x.c, pg) + first * ss;
  p->aio_whence = 0;
  pg->need = count;
  if (async) {
    pg->state = 'W';
    vrel_child_call(x.child, &VREL_ep::awrite, p, "pf", __LINE__);
    if (x.f->wait) pf_page_wait(pg, __LINE__, "pf_write_page_sectors/sync");
  } else {
    int r = vrel_child_call(x.child, &VREL_ep::write, p, "pf", __LINE__);
    if (r != count) {
      pg->state = 0;
      pg->error = p->aio_errno != 0 ? p->aio_errno : PF_ERR_SHORT;
      return -1;
    }
    pf_raise_physical(x.ino, static_cast<int64_t>(p->acb->aio_offset) + count);
  }
  if (x.f != nullptr) pf_count(x.f->child_written, count);
  return 0;
}

int pf_sync_page(pf_page *pg) {
  if (pf_write_page(pg, 's') != 0) return -1;
  if (pf_read_page(pg, 's') != 0) return -1;
  pg->whole_read = 1;
  return 0;
}

int _pf_handle_error(pf_page *pg, int line, const char *where) {
  VREL_packet *p = &pg->packet;
  pf_file *f = pf_page_file(pg);
  if (VREL_file != nullptr) {
    static const char carets[] = "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n";
    fputs(carets, VREL_file);
    fprintf(VREL_file,
            "%d pf module error : %s : PG_WAIT : inode=0x%p f=%d p=%d mode=%c pck->code=%d\n"
            "        name=%s\n        aio_nbytes=%d\n        aio_return=%d  0x%x\n"
            "        aio_errno =%d\n        aio_buf   =0x%8.8x\n        aio_offset=%lld\n"
            "        aio_whence=%d\n        start= %f\n        finish=%f\n",
            line, where, static_cast<void *>(pg->owner),
            pg->owner != nullptr ? pg->owner->short_id : 0, pg->pn,
            pg->state != 0 ? pg->state : ' ', p->code, f != nullptr ? f->name : "",
            static_cast<int>(p->acb->aio_nbytes), p->aio_return,
            static_cast<unsigned>(p->aio_return), p->aio_errno,
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(p->acb->aio_buf)),
            static_cast<long long>(p->acb->aio_offset), p->aio_whence,
            static_cast<double>(pg->load_time), rtc_vrel());
    fputs(carets, VREL_file);
    fflush(VREL_file);
  }
  pg->error = p->aio_errno != 0 ? p->aio_errno : PF_ERR_SHORT;
  VREL_info *child = pg->child != nullptr ? pg->child
                                          : (pg->owner != nullptr ? pg->owner->child : nullptr);
  if (child != nullptr) {
    VREL_packet d;
    VREL_packet_prepare(&d, VREL_CODE_FCNTL);
    d.cmd = VREL_FCNTL_DUMP_STATS;
    d.label = const_cast<char *>("pf module error");
    d.printed = -1;
    vrel_child_call(child, &VREL_ep::fcntl, &d, "pf", __LINE__);
  }
  pf_cache *c = pf_page_cache(pg);
  if (pg->state == 'R' && c != nullptr) {
    // Nothing of a short read is taken for current: the next use reads the page again.
    const int got = p->aio_return > 0 ? p->aio_return : 0;
    const auto want = static_cast<int>(p->acb->aio_nbytes);
    if (got < want)
      memset(static_cast<char *>(const_cast<void *>(p->acb->aio_buf)) + got, 0,
             static_cast<size_t>(want - got));
    pf_bits_fill(pg->valid, 0, c->bitmap_bytes);
    pg->whole_read = 0;
  }
  if (pg->state == 'W' && c != nullptr) {
    for (int i = 0; i < c->bitmap_bytes; ++i) pg->dirty[i] |= pg->in_write[i];
  }
  return 0;
}
