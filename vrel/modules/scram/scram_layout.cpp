// scram layout: where a logical position lies (block, partition, partition offset), new
// blocks, block extension with zeros, the move of pages into a new block after a failure,
// the cutting of partitions to a block's layout, completion of sub-requests, and the dump.
//
// Partition offsets: with compress the pages of a partition lie densely, page j of the
// partition's share of a block at (j + base page) x P; with nocompress every byte lies at its
// logical offset. Every place that turns a page into a partition offset uses scram_locate,
// so page copies and extensions follow the same rule in both modes. Cutting partitions to a
// block's layout applies to dense partitions only: a sparse partition keeps its pages where
// they are (pages that moved into a later block are never read there again).
//
// Decisions of this module:
// - A new block is written into the meta file as soon as it holds what it took over (pages
//   moved, failed pieces written again), before the old partitions are cut: a program that
//   ends at any point leaves a meta file that finds every byte it had.
// - A page that cannot be read from its old partition when it is moved fails the block
//   change (the request fails with EIO) instead of moving zeros in its place; a failed piece
//   that cannot be written again fails its request with its error.
// - A piece ends at the end of its block when that block is not the last one, besides the
//   page end and the cap.
// - The partitions are cut to a new block's layout as far as the block holds data (what it
//   took over or had written again), not to the logical size: the part of a file that a
//   truncation grew stays a hole, which would otherwise be laid into pages past the caps.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child_call.h"
#include "scram.h"
#include "vrel_runtime.h"

namespace {

constexpr const char *kStem = "scram";

FILE *out(scram_state *s) { return scram_out(s->lay); }

int64_t ceil_div(int64_t a, int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

// A positioned transfer of n bytes at offset through the child; the result of the slot, -1
// (EIO) when there is no child.
int child_transfer(VREL_info *child, bool write, void *buf, int64_t n, int64_t offset,
                   VREL_packet *pk) {
  VREL_packet_prepare(pk, write ? VREL_CODE_WRITE : VREL_CODE_READ);
  pk->acb->aio_buf = buf;
  pk->acb->aio_nbytes = static_cast<size_t>(n);
  pk->acb->aio_offset = offset;
  pk->aio_whence = 0;
  if (child == nullptr) {
    pk->aio_return = -1;
    pk->aio_errno = EIO;
    return -1;
  }
  return write ? vrel_child_call(child, &VREL_ep::write, pk, kStem, __LINE__)
               : vrel_child_call(child, &VREL_ep::read, pk, kStem, __LINE__);
}

// Frees a slot whose piece is given up: its request fails with err.
void fail_sap(scram_sap &sap, int err) {
  if (sap.parent != nullptr) {
    sap.parent->aio_errno = err;
    sap.parent->aio_return = -1;
  }
  sap.parent = nullptr;
  sap.status = 0;
}

}  // namespace

extern "C" {

scram_block *scram_last_block(scram_layout *L) {
  scram_block *b = L->first;
  while (b != nullptr && b->next != nullptr) b = b->next;
  return b;
}

void scram_free_blocks(scram_layout *L) {
  for (scram_block *b = L->first; b != nullptr;) {
    scram_block *next = b->next;
    free(b);
    b = next;
  }
  L->first = L->current = nullptr;
  L->nblocks = 0;
}

scram_part *scram_locate(scram_layout *L, scram_block *b, int64_t e, int64_t *page_index,
                         int64_t *part_offset) {
  const int64_t P = L->page_size;
  const int64_t k = e / P;
  scram_part *p = b->parts[k % b->n];
  const int64_t j = k / b->n;
  if (page_index != nullptr) *page_index = j;
  if (part_offset != nullptr)
    *part_offset = L->compress ? (j + b->base_page[p->index]) * P + e % P : b->base + e;
  return p;
}

int64_t scram_units(scram_state *s, int64_t value) {
  const int64_t unit = s->lay->unit;
  return value == -1 || unit <= 0 ? value : value / unit;
}

void scram_update_part_npages(scram_state *s, scram_block *b) {
  const int64_t pages = ceil_div(b->size, s->lay->page_size);
  for (int i = 0; i < b->n; ++i)
    b->pages[b->parts[i]->index] = pages / b->n + (i < pages % b->n ? 1 : 0);
}

scram_block *scram_open_block(scram_state *s) {
  scram_layout *L = s->lay;
  scram_block *last = scram_last_block(L);
  if (last != nullptr) scram_update_part_npages(s, last);
  auto *nb = static_cast<scram_block *>(calloc(1, sizeof(scram_block)));
  if (nb == nullptr) return nullptr;
  const int want = last != nullptr ? L->npb_later : L->npb_first;
  for (int i = 0; i < L->npart && nb->n < want && nb->n < SCRAM_MAX_PARTS; ++i) {
    scram_part *p = &L->parts[i];
    // A partition with cap 0 never takes data, so it is not even created.
    if (p->full || p->cap == 0) continue;
    if (scram_part_child(s, p) == nullptr) continue;
    nb->parts[nb->n++] = p;
  }
  if (nb->n == 0) {
    free(nb);
    scram_dump(s, "scram_open_block failure no available partitions remaining");
    if (VREL_file != nullptr) fflush(VREL_file);
    return nullptr;
  }
  nb->id = L->nblocks++;
  if (last != nullptr) {
    nb->prev = last;
    last->next = nb;
    nb->base = last->base + last->size;
    for (int i = 0; i < SCRAM_MAX_PARTS; ++i) nb->base_page[i] = last->base_page[i] + last->pages[i];
  } else {
    L->first = nb;
  }
  L->current = nb;
  scram_dump(s, "scram_open_block");
  return nb;
}

int scram_find_part(int mode, scram_sap *sap, scram_state *s, int64_t pos, int64_t len) {
  scram_layout *L = s->lay;
  scram_block *b = L->first;
  while (b != nullptr && !(pos >= b->base && pos < b->base + b->size) && b->next != nullptr)
    b = b->next;
  if (b == nullptr) return -1;
  L->current = b;
  const int64_t P = L->page_size;
  // Caps bound where data goes: a read (mode 0) maps where the data is without them.
  const bool capped = mode != 0;
  for (int guard = 0;; ++guard) {
    const int64_t e = pos - b->base;
    if (e < 0 || guard > SCRAM_MAX_PARTS + 1) {
      fprintf(out(s), "scram_find_part : Out of blocks\n");
      return -1;
    }
    int64_t j, poff;
    scram_part *p = scram_locate(L, b, e, &j, &poff);
    int64_t plen = len;
    if (len >= 0 && plen > P - e % P) plen = P - e % P;
    // A block that is not the last ends where the next one begins, which need not be a page
    // boundary (a block opened because a cap was reached starts at the old one's size): the
    // bytes beyond belong to the next block.
    if (len >= 0 && b->next != nullptr && plen > b->size - e) plen = b->size - e;
    if (capped && p->cap > 0 && poff >= p->cap) {
      p->full = 1;
      scram_block *nb = scram_open_block(s);
      if (nb == nullptr) {
        fprintf(out(s), "scram_find_part : Out of blocks\n");
        return -1;
      }
      _scram_write_meta(s, 0);
      b = nb;
      continue;
    }
    if (capped && p->cap > 0 && len >= 0 && poff + plen > p->cap) {
      plen = p->cap - poff;
      p->full = 1;
    }
    sap->block = b;
    sap->boff = e;
    sap->page_index = j;
    sap->pos = pos;
    sap->len = plen;
    sap->part = p;
    sap->poff = poff;
    return 0;
  }
}

int scram_trunc_part(scram_state *s, scram_part *p, int64_t size) {
  fprintf(out(s), "scram_trunc_part : part %d  from %lld to %lld\n", p->index,
          static_cast<long long>(p->size), static_cast<long long>(size));
  if (p->state != 1) return 0;
  VREL_info *child = scram_part_child(s, p);
  if (child == nullptr) return EIO;
  VREL_packet pk;
  VREL_packet_prepare(&pk, VREL_CODE_TRUNC);
  pk.acb->aio_offset = size;
  errno = 0;
  if (vrel_child_call(child, &VREL_ep::trunc, &pk, kStem, __LINE__) != 0) {
    const int err = pk.aio_errno != 0 ? pk.aio_errno : (errno != 0 ? errno : EIO);
    fprintf(out(s), "scram_trunc_part : part %d errno=%d\n", p->index, err);
    return err;
  }
  p->size = size;
  return 0;
}

void scram_trunc_all_partitions(scram_state *s, scram_block *b) {
  scram_layout *L = s->lay;
  // The block holds what was moved or written into it; the logical size may reach further
  // when a truncation grew the file, and those bytes stay a hole (read as zeros, filled by
  // the write that reaches them), not pages that would pass the partitions' caps.
  int64_t d = L->size - b->base;
  if (d > b->size) d = b->size;
  if (d < 0) d = 0;
  if (L->compress) {
    const int64_t P = L->page_size;
    for (int i = 0; i < L->npart; ++i) {
      scram_part *p = &L->parts[i];
      bool member = false;
      for (int k = 0; k < b->n; ++k) member = member || b->parts[k] == p;
      if (!member && p->state == 1) scram_trunc_part(s, p, b->base_page[i] * P);
    }
    const int64_t q = d / (P * b->n), r = (d / P) % b->n, t = d % P;
    for (int i = 0; i < b->n; ++i) {
      scram_part *p = b->parts[i];
      const int64_t bp = b->base_page[p->index] * P;
      const int64_t cut = i < r ? bp + (q + 1) * P : i == r ? bp + q * P + t : bp + q * P;
      scram_trunc_part(s, p, cut);
    }
  }
  b->size = d;
}

int scram_truncate_to(scram_state *s, int64_t L_) {
  scram_layout *L = s->lay;
  scram_sync_all(s);
  scram_block *b = L->first;
  while (b != nullptr && !(L_ >= b->base && L_ < b->base + b->size) && b->next != nullptr)
    b = b->next;
  if (b == nullptr) return EIO;
  const int64_t P = L->page_size;
  const int64_t e = L_ - b->base;
  const int64_t k = e / P, m = k % b->n, j = k / b->n;
  int err = 0;
  for (int i = 0; i < b->n; ++i) {
    scram_part *q = b->parts[i];
    int64_t target = L_;
    if (L->compress) {
      const int64_t row = (b->base_page[q->index] + j) * P;
      target = i < m ? row + P : i == m ? row + e % P : row;
    }
    if (q->size > target && err == 0) err = scram_trunc_part(s, q, target);
    q->full = 0;
  }
  if (err != 0) return err;
  // A file that grows keeps its blocks: the bytes beyond the data read as zeros, and a write
  // there fills the gap first.
  if (e < b->size) b->size = e;
  scram_update_part_npages(s, b);
  for (scram_block *lb = b->next; lb != nullptr;) {
    for (int i = 0; i < lb->n; ++i) {
      scram_part *q = lb->parts[i];
      const int64_t cut = L->compress ? lb->base_page[q->index] * P : L_;
      if (q->size > cut && err == 0) err = scram_trunc_part(s, q, cut);
      q->full = 0;
    }
    scram_block *next = lb->next;
    free(lb);
    lb = next;
  }
  b->next = nullptr;
  L->nblocks = b->id + 1;
  L->size = L_;
  L->current = b;
  return err;
}

int scram_sync_sap(scram_sap *sap) {
  VREL_packet *pk = &sap->pkt;
  pk->code |= 4;
  VREL_packet sp;
  VREL_packet_prepare(&sp, VREL_CODE_SUSPEND);
  VREL_packet *list[1] = {pk};
  sp.cmd = 1;
  sp.list = list;
  if (vrel_child_call(sap->child, &VREL_ep::suspend, &sp, kStem, __LINE__) != 0) return -1;
  const bool is_write = (pk->code & 1) != 0;
  VREL_packet *parent = sap->parent;
  if (!is_write && pk->aio_errno == 0 && pk->aio_return >= 0) {
    // Bytes of the logical file that its partition does not hold yet read as zeros.
    if (pk->aio_return < sap->len)
      memset(static_cast<char *>(const_cast<void *>(pk->acb->aio_buf)) + pk->aio_return, 0,
             static_cast<size_t>(sap->len - pk->aio_return));
    if (parent != nullptr) parent->aio_return += static_cast<int>(sap->len);
    sap->parent = nullptr;
    sap->status = 0;
    return 1;
  }
  if (is_write && pk->aio_errno == 0 && pk->aio_return > 0) {
    if (parent != nullptr) parent->aio_return += pk->aio_return;
    sap->parent = nullptr;
    sap->status = 0;
    return 1;
  }
  if (parent != nullptr) parent->aio_errno = pk->aio_errno != 0 ? pk->aio_errno : EIO;
  if (!is_write) {
    // A failed read piece moves no data: its request carries the error, the slot is free.
    sap->parent = nullptr;
    sap->status = 0;
    return 1;
  }
  sap->status = 1;
  return 0;
}

void scram_sync_all(scram_state *s) {
  for (scram_sap &sap : s->lay->saps)
    if (sap.parent != nullptr && sap.status == 3) scram_sync_sap(&sap);
}

// P bytes, or -1 when the destination failed (it is marked full), -2 when the source page
// could not be read.
int scram_copy_block_page(scram_state *s, scram_block *from, int64_t a, scram_block *to,
                          int64_t b) {
  scram_layout *L = s->lay;
  const int64_t P = L->page_size;
  int64_t soff, doff;
  scram_part *src = scram_locate(L, from, a * P, nullptr, &soff);
  scram_part *dst = scram_locate(L, to, b * P, nullptr, &doff);
  memset(L->page, 0, static_cast<size_t>(P));
  VREL_packet rp, wp;
  const int rr = child_transfer(scram_part_child(s, src), false, L->page, P, soff, &rp);
  int wr = -1;
  int result;
  if (rr < 0) {
    fprintf(out(s), "scram_copy_block_page : partition %d.%d read error aio_errno=%d\n", from->id,
            src->index, rp.aio_errno);
    result = -2;
  } else {
    wr = child_transfer(scram_part_child(s, dst), true, L->page, P, doff, &wp);
    if (wr == P) {
      if (dst->size < doff + P) dst->size = doff + P;
      if (to->size < (b + 1) * P) to->size = (b + 1) * P;
      result = static_cast<int>(P);
    } else {
      dst->full = 1;
      fprintf(out(s), "scram_copy_block_page : partition %d.%d write error aio_errno=%d\n", to->id,
              dst->index, wp.aio_errno);
      result = -1;
    }
  }
  fprintf(out(s), "scram_copy_block_page( %d.%d.%lld(%lld)/%d to %d.%d.%lld(%lld)/%d )\n",
          from->id, src->index, static_cast<long long>(soff), static_cast<long long>(a), rr, to->id,
          dst->index, static_cast<long long>(doff), static_cast<long long>(b), wr);
  return result;
}

int scram_extend_block(scram_state *s, scram_block *b, int64_t target) {
  scram_layout *L = s->lay;
  const int64_t P = L->page_size;
  while (b->size < target) {
    const int64_t at = b->size;
    int64_t poff;
    scram_part *p = scram_locate(L, b, at, nullptr, &poff);
    if (L->compress && poff != p->size)
      fprintf(out(s), "scram_extend_block : Trouble : part %d.%d cur_size=%lld  part_offset=%lld\n",
              b->id, p->index, static_cast<long long>(p->size), static_cast<long long>(poff));
    int64_t n = P - at % P;
    if (n > target - at) n = target - at;
    bool failed = false;
    if (p->cap > 0 && poff + n > p->cap) {
      // The zeros would pass the partition's cap: what is left goes into a new block.
      n = p->cap - poff;
      failed = n <= 0;
    }
    if (n > 0) memset(L->page, 0, static_cast<size_t>(n));
    VREL_packet pk;
    if (failed || child_transfer(scram_part_child(s, p), true, L->page, n, poff, &pk) != n) {
      if (!failed) fprintf(out(s), "Error extending part %d.%d\n", b->id, p->index);
      p->full = 1;
      if (scram_start_new_block(s, b->size) != 0) {
        fprintf(out(s), "scram_extend_block : error starting new block\n");
        return -1;
      }
      fprintf(out(s), "scram_extend_block : success from scram_start_new_block\n");
      return 1;
    }
    if (p->size < poff + n) p->size = poff + n;
    b->size += n;
  }
  scram_update_part_npages(s, b);
  return 0;
}

int scram_start_new_block(scram_state *s, int64_t new_size) {
  scram_layout *L = s->lay;
  scram_sync_all(s);
  scram_block *last = scram_last_block(L);
  for (scram_sap &sap : L->saps) {
    if (sap.parent == nullptr) continue;
    if (sap.status == 1) {
      if (sap.block == last && sap.boff < new_size) {
        fprintf(out(s),
                "scram_start_new_block : another fail request reduces new_block_size from %lld "
                "to %lld\n",
                static_cast<long long>(new_size), static_cast<long long>(sap.boff));
        new_size = sap.boff;
      } else if (sap.block != last) {
        fprintf(out(s), "scram_start_new_block : sap=%d partition %d.%d failed but not in last block\n",
                sap.slot, sap.block->id, sap.part->index);
      }
    } else {
      sap.status = 0;
    }
  }
  fprintf(out(s), "scram_start_new_block : after checking requests : new_block_size=%lld\n",
          static_cast<long long>(new_size));
  const int64_t P = L->page_size;
  const int64_t old_size = last->size;
  const int64_t cut = (new_size / P) * P;
  const int64_t moved = old_size > cut ? ceil_div(old_size - cut, P) : 0;
  const int64_t first_moved = cut / P;
  last->size = cut < old_size ? cut : old_size;

  // Gives the block change up: the old block keeps its pages, the failed pieces fail.
  auto give_up = [&](int err) {
    last->size = old_size;
    for (scram_sap &sap : L->saps)
      if (sap.parent != nullptr && sap.status == 1) fail_sap(sap, err);
    return -1;
  };
  scram_block *nb = nullptr;
  for (;;) {
    nb = scram_open_block(s);
    if (nb == nullptr) return give_up(ENOSPC);
    int copied = 0;
    for (int64_t i = moved - 1; i >= 0 && copied >= 0; --i)
      copied = scram_copy_block_page(s, last, first_moved + i, nb, i);
    if (copied >= 0) break;
    last->next = nullptr;
    L->nblocks -= 1;
    L->current = last;
    free(nb);
    if (copied == -2) return give_up(EIO);
  }
  fprintf(out(s), "scram_start_new_block : after getting dst_block %d\n", nb->id);

  int result = 0;
  for (scram_sap &sap : L->saps) {
    if (sap.parent == nullptr || sap.status != 1) continue;
    volatile void *buf = sap.pkt.acb->aio_buf;
    const int64_t len = sap.len;
    if (scram_find_part(-1, &sap, s, sap.pos, len) != 0) {
      fail_sap(sap, ENOSPC);
      result = -1;
      continue;
    }
    VREL_packet pk;
    const int r = child_transfer(scram_part_child(s, sap.part), true, const_cast<void *>(buf),
                                 sap.len, sap.poff, &pk);
    if (r != sap.len || sap.len != len) {
      fprintf(out(s), "rewrite failure : partition %d ret=%d aio_return=%d aio_nbytes=%d aio_errno=%d\n",
              sap.part->index, r, pk.aio_return, static_cast<int>(len), pk.aio_errno);
      fail_sap(sap, pk.aio_errno != 0 ? pk.aio_errno : EIO);
      result = -1;
      continue;
    }
    sap.parent->aio_return += r;
    sap.parent->aio_errno = 0;  // the piece is repaired
    if (sap.part->size < sap.poff + r) sap.part->size = sap.poff + r;
    if (sap.block->size < sap.boff + r) sap.block->size = sap.boff + r;
    sap.parent = nullptr;
    sap.status = 0;
    fprintf(out(s), "scram_start_new_block : sap=%d rewrite of %d bytes now partition %d.%d offset=%lld\n",
            sap.slot, r, sap.block->id, sap.part->index, static_cast<long long>(sap.poff));
  }
  scram_update_part_npages(s, nb);
  // The new layout is on disk before the old partitions lose the pages that moved.
  _scram_write_meta(s, 0);
  scram_trunc_all_partitions(s, nb);
  scram_dump(s, "scram_start_new_block returning");
  return result;
}

void scram_update_last_block_size(scram_state *s) {
  static int calls = 0;
  ++calls;
  scram_layout *L = s->lay;
  scram_block *last = scram_last_block(L);
  if (last == nullptr) return;
  last->size = L->size - last->base;
  if (!L->compress) return;
  const int64_t P = L->page_size;
  int64_t in_block = 0, all = 0;
  for (int i = 0; i < last->n; ++i) in_block += last->parts[i]->size - P * last->base_page[last->parts[i]->index];
  for (int i = 0; i < L->npart; ++i) all += L->parts[i].size;
  if (in_block != last->size)
    fprintf(out(s), "scram_update_last_block_size : %5d   block(%d)->blk_size=%lld part_total(%d)=%lld\n",
            calls, last->id, static_cast<long long>(last->size), last->n,
            static_cast<long long>(in_block));
  if (all != L->size)
    fprintf(out(s), "XXXX scram_update_last_block_size : %5d      scram->cur_size=%lld part_total(%d)=%lld\n",
            calls, static_cast<long long>(L->size), L->npart, static_cast<long long>(all));
}

int scram_extend_part(scram_state *s, int index, int64_t size) {
  scram_layout *L = s->lay;
  if (index < 0 || index >= L->npart) {
    errno = EINVAL;
    return -1;
  }
  scram_part *p = &L->parts[index];
  VREL_info *child = scram_part_child(s, p);
  if (child == nullptr) {
    errno = EIO;
    return -1;
  }
  const int64_t P = L->page_size;
  memset(L->page, 0, static_cast<size_t>(P));
  while (p->size < size) {
    const int64_t n = size - p->size < P - p->size % P ? size - p->size : P - p->size % P;
    VREL_packet pk;
    if (child_transfer(child, true, L->page, n, p->size, &pk) != n) {
      errno = pk.aio_errno != 0 ? pk.aio_errno : EIO;
      return -1;
    }
    p->size += n;
  }
  return 0;
}

void scram_dump(scram_state *s, const char *label) {
  scram_layout *L = s->lay;
  if (L->stats == nullptr || !L->stats_on) return;
  FILE *f = L->stats;
  if (VREL_DEBUG_ON(VREL_DBG_TIMESTAMP)) VREL_timestamp(f);
  fprintf(f, "scram_dump :\n");
  fprintf(f, "scram_dump : %s\n", label);
  fprintf(f, "scram_dump : file=%s\n", L->altname);
  fprintf(f, "scram_dump : scram/npart=%d/npb=%d/page_size=%lld/%cbytes  cur_size =%lld\n", L->npart,
          L->npb_first, static_cast<long long>(L->page_size), L->unit_letter,
          static_cast<long long>(scram_units(s, L->size)));
  int64_t total = 0;
  for (int i = 0; i < L->npart; ++i) {
    const scram_part &p = L->parts[i];
    total += p.size;
    const char *name = p.altname != nullptr && *p.altname ? p.altname : (p.name ? p.name : "");
    fprintf(f, "scram_dump : partition %d o=%c f=%c size=%10lld/%-10lld name=%s\n", p.index,
            p.state != 0 ? 'T' : 'F', p.full ? 'T' : 'F',
            static_cast<long long>(scram_units(s, p.size)), static_cast<long long>(scram_units(s, p.cap)),
            name);
  }
  fprintf(f, "scram_dump : partition total =%lld\n", static_cast<long long>(scram_units(s, total)));
  fprintf(f, "scram_dump : scram->nblock=%d\n", L->nblocks);
  for (scram_block *b = L->first; b != nullptr; b = b->next) {
    fprintf(f, "scram_dump : alloc block %d npart=%d base_pos=%lld current size %lld\n", b->id, b->n,
            static_cast<long long>(scram_units(s, b->base)), static_cast<long long>(scram_units(s, b->size)));
    fprintf(f, "scram_dump : partitions");
    for (int i = 0; i < b->n; ++i) {
      const int k = b->parts[i]->index;
      fprintf(f, " %3d(%lld+%lld)", k, static_cast<long long>(b->base_page[k]),
              static_cast<long long>(b->pages[k]));
    }
    fputc('\n', f);
  }
  fflush(f);
}

// The 16-byte records of a test pattern: four 32-bit fields (f, b, w, c) in the machine's
// byte order.
int scram_enc(const void *record, const char *text) {
  int32_t v[4] = {0, 0, 0, 0};
  if (record != nullptr) memcpy(v, record, sizeof v);
  FILE *f = VREL_file != nullptr ? VREL_file : stderr;
  fprintf(f, "   scram_enc : f.b.w.c =%d.%d.%d.%d %s\n", v[0], v[1], v[2], v[3],
          text != nullptr ? text : "");
  return record != nullptr ? 0 : -1;
}

int scram_check(const char *name, long long offset) {
  int32_t v[4] = {0, 0, 0, 0};
  const char *what = "ok";
  int result = -1;
  VREL_kio_table *k = _vrel_kio();
  const int fd = name != nullptr && offset >= 0 ? k->open(name, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    what = strerror(name == nullptr || offset < 0 ? EINVAL : errno);
  } else {
    int32_t got[4];
    const ssize_t n = k->pread64(fd, got, sizeof got, offset);
    if (n == static_cast<ssize_t>(sizeof got)) {
      memcpy(v, got, sizeof v);
      result = 0;
    } else {
      what = n < 0 ? strerror(errno) : "short record";
    }
    k->close(fd);
  }
  FILE *f = VREL_file != nullptr ? VREL_file : stderr;
  fprintf(f, "scram_check(%s,%lld) %d.%d.%d.%d %s\n", name != nullptr ? name : "", offset, v[0],
          v[1], v[2], v[3], what);
  return result;
}

}  // extern "C"
