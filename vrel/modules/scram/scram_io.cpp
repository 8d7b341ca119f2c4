// scram reads and writes, seeks, truncation, suspends, sync and flush, and the slots that pass
// requests to the partitions.
//
// Decisions of this module:
// - Positioned reads and writes (pread, pwrite) leave the logical file position alone, as the
//   calls they stand for do.
// - An open with O_APPEND places every write that is not positioned at the logical size and
//   leaves the position after it (a write of no bytes leaves it alone, as on a plain file);
//   a positioned write goes where it is asked to go (the partitions below never get
//   O_APPEND).
// - A read of bytes inside the logical size that a partition does not hold (a partition file
//   shorter than its share, after a truncation that grew the file) gives zeros; a read that
//   fails in a partition fails the request with that error.
// - A write that fails in a block other than the last one fails the request with its error
//   (a new block only takes over the end of the file).
// - A seek to a negative position, or with another whence, fails with EINVAL. A write through
//   an open that is not for writing fails with EBADF, a read through a write-only one too,
//   and a truncation through a read-only one with EINVAL, before anything moves (the
//   children of a write-only open can read, for page moves).
// - Callers are served one at a time per logical file (the layout's lock), so that
//   application threads and the several opens of one file do not change slots, blocks and
//   sizes at once.
// - fsync syncs every partition that holds data and the meta file, and fails with the first
//   failure; flush flushes this open's partitions and writes the meta file, and fails with
//   the first failure.
#include <fcntl.h>
#include <sys/stat.h>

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

scram_state *priv_of(VREL_info *info) { return static_cast<scram_state *>(info->priv); }

FILE *out(scram_state *s) { return scram_out(s->lay); }

int64_t seek_to(scram_state *s, int whence, int64_t offset) {
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = s->position; break;
    case 2: base = s->lay->size; break;
    default: return -1;
  }
  if (base + offset < 0) return -1;
  s->position = base + offset;
  return s->position;
}

int fail(VREL_packet *p, int err) {
  p->aio_errno = err;
  p->aio_return = -1;
  errno = err;
  return -1;
}

void prepare_piece(scram_sap *sap, const VREL_packet *p, char *buf) {
  VREL_packet_prepare(&sap->pkt, p->code);
  sap->pkt.aio_whence = 0;
  sap->pkt.acb->aio_buf = buf;
  sap->pkt.acb->aio_nbytes = static_cast<size_t>(sap->len);
  sap->pkt.acb->aio_offset = sap->poff;
}

// Issues one piece in its slot; 1 when the piece is done, 0 to map it again, -1 when the
// request fails (errno in the packet).
int issue_piece(scram_state *s, VREL_packet *p, scram_sap *sap, char *buf) {
  const bool is_write = (p->code & 1) != 0, is_async = (p->code & 2) != 0;
  prepare_piece(sap, p, buf);
  VREL_info *child = scram_part_child(s, sap->part);
  sap->child = child;
  if (!is_write) {
    if (child == nullptr) return fail(p, EIO);
    if (is_async) {
      sap->parent = p;
      vrel_child_call(child, &VREL_ep::aread, &sap->pkt, kStem, __LINE__);
      sap->status = 3;
      return 1;
    }
    const int r = vrel_child_call(child, &VREL_ep::read, &sap->pkt, kStem, __LINE__);
    if (r < 0) return fail(p, sap->pkt.aio_errno != 0 ? sap->pkt.aio_errno : EIO);
    if (r < sap->len) memset(buf + r, 0, static_cast<size_t>(sap->len - r));
    return 1;
  }
  scram_layout *L = s->lay;
  scram_block *b = sap->block;
  if (sap->boff > b->size) {
    const int r = scram_extend_block(s, b, sap->boff);
    if (r == 1) return 0;
    if (r < 0) return fail(p, ENOSPC);
  }
  if (sap->poff > sap->part->size)
    fprintf(out(s), "write will create a hole in block.partition %d.%d %lld to %lld\n", b->id,
            sap->part->index, static_cast<long long>(sap->part->size),
            static_cast<long long>(sap->poff));
  bool failed;
  if (child == nullptr) {
    sap->pkt.aio_errno = EIO;
    failed = true;
  } else if (is_async) {
    sap->parent = p;
    failed = vrel_child_call(child, &VREL_ep::awrite, &sap->pkt, kStem, __LINE__) < 0;
    sap->status = 3;
  } else {
    failed = vrel_child_call(child, &VREL_ep::write, &sap->pkt, kStem, __LINE__) != sap->len;
  }
  if (failed) {
    const int err = sap->pkt.aio_errno != 0 ? sap->pkt.aio_errno : EIO;
    sap->part->full = 1;
    if (VREL_DEBUG_ON(VREL_DBG_TIMESTAMP)) VREL_timestamp(out(s));
    if (b != scram_last_block(L)) {
      sap->parent = nullptr;
      sap->status = 0;
      return fail(p, err);
    }
    if (scram_start_new_block(s, sap->boff) != 0) {
      sap->parent = nullptr;
      sap->status = 0;
      return fail(p, p->aio_errno != 0 ? p->aio_errno : err);
    }
    const bool rewritten = is_async && sap->parent == nullptr;
    sap->parent = nullptr;
    sap->status = 0;
    return rewritten ? 1 : 0;
  }
  const int64_t end = sap->poff + sap->len;
  if (end > sap->part->size) sap->part->size = end;
  if (b->size < sap->boff + sap->len) b->size = sap->boff + sap->len;
  if (!is_async) sap->parent = nullptr;
  return 1;
}

int scram_rw(VREL_info *info, VREL_packet *p) {
  scram_state *s = priv_of(info);
  scram_layout *L = s->lay;
  scram_caller one(s);
  const bool is_write = (p->code & 1) != 0, is_async = (p->code & 2) != 0;
  const bool positioned = p->cmd == 1 && p->aio_whence == 0;
  const int64_t saved_position = s->position;
  const int access = s->oflags & O_ACCMODE;
  if (is_write ? access == O_RDONLY : access == O_WRONLY) return fail(p, EBADF);
  if (p->aio_whence != -1 && seek_to(s, p->aio_whence, p->acb->aio_offset) < 0)
    return fail(p, EINVAL);
  if (is_write && s->append && p->cmd != 1 && p->acb->aio_nbytes > 0) s->position = L->size;
  int64_t count = static_cast<int64_t>(p->acb->aio_nbytes);
  if (!is_write) {
    const int64_t rest = L->size - s->position;
    if (count > rest) count = rest > 0 ? rest : 0;
  }
  int64_t done = 0;
  int result = 0;
  while (done < count) {
    scram_sap *sap = &L->saps[L->next_sap];
    if (is_async) L->next_sap = (L->next_sap + 1) % SCRAM_NSAP;
    if (sap->parent != nullptr) {
      if (scram_sync_sap(sap) == 0) {
        sap->part->full = 1;
        scram_start_new_block(s, sap->boff);
      }
      sap->status = 0;
      sap->parent = nullptr;
    }
    int issued = 0;
    for (int attempt = 0; issued == 0; ++attempt) {
      if (attempt > L->npart + 2 ||
          scram_find_part(is_write ? -1 : 0, sap, s, s->position, count - done) != 0) {
        issued = fail(p, ENOSPC);
        break;
      }
      issued = issue_piece(s, p, sap, static_cast<char *>(const_cast<void *>(p->acb->aio_buf)) + done);
    }
    if (issued < 0) {
      result = -1;
      break;
    }
    s->position += sap->len;
    done += sap->len;
    if (is_write && s->position > L->size) {
      L->size = s->position;
      scram_update_last_block_size(s);
    }
  }
  if (positioned) s->position = saved_position;
  if (result < 0) return -1;
  if (!is_async) p->aio_return = static_cast<int>(done);
  return static_cast<int>(done);
}

int64_t scram_lseek64(VREL_info *info, VREL_packet *p) {
  scram_state *s = priv_of(info);
  scram_caller one(s);
  const int64_t r = seek_to(s, p->aio_whence, p->acb->aio_offset);
  if (r < 0) fail(p, EINVAL);
  return r;
}

int scram_trunc(VREL_info *info, VREL_packet *p) {
  scram_state *s = priv_of(info);
  scram_caller one(s);
  if (p->acb->aio_offset < 0 || (s->oflags & O_ACCMODE) == O_RDONLY) return fail(p, EINVAL);
  const int err = scram_truncate_to(s, p->acb->aio_offset);
  return err != 0 ? fail(p, err) : 0;
}

int scram_suspend(VREL_info *info, VREL_packet *p) {
  scram_state *s = priv_of(info);
  scram_caller one(s);
  for (int n = 0; n < p->cmd && p->list != nullptr; ++n) {
    VREL_packet *pk = p->list[n];
    for (scram_sap &sap : s->lay->saps) {
      if (sap.parent != pk || pk == nullptr) continue;
      if (scram_sync_sap(&sap) != 0) continue;
      if (VREL_DEBUG_ON(VREL_DBG_TIMESTAMP)) VREL_timestamp(out(s));
      fprintf(out(s), "scram_suspend : error : sap=%d partition %d.%d : %d=%s(,,%d) errno=%d file=%s\n",
              sap.slot, sap.block->id, sap.part->index, sap.pkt.aio_return,
              (sap.pkt.code & 1) ? "aio_write" : "aio_read", static_cast<int>(sap.len),
              sap.pkt.aio_errno, "Unknown");
      sap.part->full = 1;
      if (scram_start_new_block(s, sap.boff) != 0)
        fprintf(out(s), "scram_suspend : scram_start_new_block error\n");
    }
  }
  return 0;
}

int scram_fstat64(VREL_info *info, VREL_packet *p) {
  scram_state *s = priv_of(info);
  scram_caller one(s);
  if (p->code != VREL_CODE_FSTAT64 && p->code != VREL_CODE_FSTAT) return -1;
  const int r = vrel_child_call(s->main, &VREL_ep::fstat64, p, kStem, __LINE__);
  if (p->code == VREL_CODE_FSTAT64)
    static_cast<struct stat64 *>(p->stat_buf)->st_size = s->lay->size;
  else
    static_cast<struct stat *>(p->stat_buf)->st_size = s->lay->size;
  return r;
}

// Slots 8 and 13: the request goes to partition 0 only.
int scram_r32(VREL_info *info, VREL_packet *p) {
  scram_state *s = priv_of(info);
  scram_caller one(s);
  VREL_op_fn VREL_ep::*slot = nullptr;
  switch (p->code) {
    case VREL_CODE_FFINFO: slot = &VREL_ep::ffinfo; break;
    case VREL_CODE_TRUNC: slot = &VREL_ep::trunc; break;
    case VREL_CODE_FSTAT64: slot = &VREL_ep::fstat64; break;
    case VREL_CODE_SYNC: slot = &VREL_ep::sync; break;
    case VREL_CODE_SUSPEND: slot = &VREL_ep::suspend; break;
    case VREL_CODE_LISTIO: slot = &VREL_ep::listio; break;
    case VREL_CODE_FCNTL: slot = &VREL_ep::fcntl; break;
    default:
      fprintf(out(s), "scram module : need to handle code =%d\n", p->code);
      return -1;
  }
  return vrel_child_call(s->main, slot, p, kStem, __LINE__);
}

// Calls `slot` of every child the partitions need: each partition that holds data (opened
// for this when it is not yet) with `all`, else the partitions this open has opened. Then the
// meta file is written. 0, or -1 with the first failure's errno.
int to_every_partition(scram_state *s, VREL_packet *p, VREL_op_fn VREL_ep::*slot, bool all) {
  scram_layout *L = s->lay;
  scram_sync_all(s);
  int err = 0;
  for (int i = 0; i < L->npart; ++i) {
    scram_part *part = &L->parts[i];
    VREL_info *child = s->kids[i];
    if (child == nullptr && all && part->state == 1 && part->size > 0) {
      child = scram_part_child(s, part);
      if (child == nullptr && err == 0) err = EIO;
    }
    if (child == nullptr) continue;
    VREL_packet pk;
    VREL_packet_prepare(&pk, p->code);
    errno = 0;
    if (vrel_child_call(child, slot, &pk, kStem, __LINE__) < 0 && err == 0)
      err = pk.aio_errno != 0 ? pk.aio_errno : (errno != 0 ? errno : EIO);
  }
  const int meta = _scram_write_meta(s, all ? 1 : 0);
  if (err == 0) err = meta;
  if (err == 0) {
    p->aio_return = 0;
    return 0;
  }
  return fail(p, err);
}

int scram_sync(VREL_info *info, VREL_packet *p) {
  if (p->code != VREL_CODE_SYNC) return scram_r32(info, p);
  scram_state *s = priv_of(info);
  scram_caller one(s);
  return to_every_partition(s, p, &VREL_ep::sync, true);
}

int scram_flush(VREL_info *info, VREL_packet *p) {
  scram_state *s = priv_of(info);
  scram_caller one(s);
  if (p->code != VREL_CODE_FLUSH) return 0;
  return to_every_partition(s, p, &VREL_ep::flush, false);
}

}  // namespace

extern "C" VREL_info *scram_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                                 vrel_extra *extra);
extern "C" int scram_close(VREL_info *info, VREL_packet *p);
extern "C" int scram_fcntl(VREL_info *info, VREL_packet *p);

extern "C" {
VREL_ep scram_ep = {
    scram_open, scram_rw,      scram_rw, scram_lseek64, scram_fcntl, scram_close, scram_trunc,
    scram_fstat64, scram_r32,  scram_sync, scram_rw,    scram_rw,    scram_suspend, scram_r32,
    scram_rw,   scram_rw,      scram_rw, scram_rw,      scram_flush,
};
}
