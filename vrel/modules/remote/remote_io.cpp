// Data requests of the remote module: reads and writes (with the locally kept position when
// seeks are packed), asynchronous reads and writes, suspend, list I/O and seek.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "remote.h"

namespace {

// The position and size kept in this object are what packed reads, writes and seeks share; without
// packed seeks the requests leave both alone.
remote_file *file_of(VREL_info *info) { return static_cast<remote_file *>(info->priv); }

constexpr size_t kMaxTransfer = 0x7ffff000;  // largest count one request carries (an int)

// Caps the count so that it fits the header's int. A request for 3221225472 bytes is sent as
// 2147479552, and the caller sees a short transfer.
int request_count(const VREL_packet *p) {
  const size_t n = p->acb->aio_nbytes;
  return static_cast<int>(n < kMaxTransfer ? n : kMaxTransfer);
}

bool debug(const remote_file *rf) { return rf->f_debug && rf->stats != nullptr; }

// The position a packed seek resolves to; false for a position before the file's start.
bool resolve(const remote_file *rf, int whence, int64_t offset, int64_t *out) {
  int64_t pos;
  switch (whence) {
    case 0: pos = offset; break;
    case 1: pos = rf->position + offset; break;
    case 2: pos = rf->size + offset; break;
    // Any other whence means the current position, with the offset ignored. _remote_lseek64
    // rejects such values before it calls this.
    default: pos = rf->position; break;
  }
  // The output is written only on success. At position 100, whence 1 with offset -150 gives -50
  // and is refused.
  if (pos < 0) return false;
  *out = pos;
  return true;
}

// Completes a packet: stores the result and marks it done, which makes a later suspend on it
// return at once. errno changes only for a failure that carries an error number.
int finish(VREL_packet *p, const remote_reply &reply) {
  p->aio_return = reply.value;
  p->aio_errno = reply.error;
  p->done = 1;
  if (reply.value < 0 && reply.error != 0) errno = reply.error;
  return reply.value;
}

// Reads a reply's data of `value` bytes into a buffer of `room` bytes; a longer answer is
// read to its end and refused. False when the connection was lost on the way (the reply is
// then the exchange's failure).
bool read_data(RemoteExchange &x, void *buffer, int64_t room, remote_reply *reply) {
  // An error or an end of file has no data behind it, so nothing may be read here.
  if (reply->value <= 0) return true;
  bool ok;
  // The excess is drained to keep the connection in step with the next reply. With room 4096 and a
  // value of 5000, 4096 bytes are stored, 904 are dropped and the result becomes -1 with EPROTO.
  if (reply->value > room) {
    ok = x.recv(buffer, static_cast<size_t>(room)) && x.drain(reply->value - room);
    *reply = {-1, EPROTO};
  } else {
    ok = x.recv(buffer, static_cast<size_t>(reply->value));
  }
  if (!ok) *reply = x.failure();
  return ok;
}

// The request code as the server knows it: a cache's read ahead (a preread, the read-ahead
// bit 8 on an asynchronous read) is a read like any other there.
int wire_code(int code) { return code & ~8; }

// Synchronous read and write in one body: fix the offset, send the header (with the data for a
// write), take the reply, then move the local position and size by what was really transferred.
int transfer(VREL_info *info, VREL_packet *p) {
  remote_file *rf = file_of(info);
  // Bit 0 of the code marks a write; the asynchronous and list requests below rely on the same
  // bit.
  const bool is_write = (p->code & 1) != 0;
  const int count = request_count(p);
  char *buf = static_cast<char *>(const_cast<void *>(p->acb->aio_buf));
  RemoteExchange x(rf);
  if (!x.ok()) return finish(p, x.failure());
  // Of the low four bits only the write bit is left: a code ending in binary 1011 goes out ending
  // in 0001.
  remote_header h = remote_make_header(rf, wire_code(p->code) & ~6);
  p->uid = h.uid = remote_next_uid(rf);
  h.nbytes = count;
  // A positioned request (whence 0) leaves the file position where it is.
  const bool positioned = p->aio_whence == 0;
  int64_t pos = 0;
  // With packed seeks the server has not been told of earlier seeks, so the offset is made
  // absolute here and sent with whence 0.
  if (rf->pkseek) {
    if (is_write && rf->append && !positioned) {
      // An append starts at the locally known size, whatever the current position is.
      pos = rf->size;
    } else if (!resolve(rf, p->aio_whence, p->acb->aio_offset, &pos)) {
      // Refused before anything is sent, so no reply is left pending on the connection.
      return finish(p, {-1, EINVAL});
    }
    h.offset = pos;
    h.whence = 0;
  } else if (is_write && rf->append && !positioned) {
    // Without packed seeks the server is asked to find the end itself: whence 2 with offset 0.
    h.offset = 0;
    h.whence = 2;
  } else {
    h.offset = p->acb->aio_offset;
    h.whence = p->aio_whence;
  }
  remote_reply reply{-1, EIO};
  if (!x.send(&h, sizeof h, is_write ? buf : nullptr, is_write ? static_cast<size_t>(count) : 0) ||
      !x.recv(&reply, sizeof reply)) {
    reply = x.failure();
  } else if (!is_write) {
    // The result can be ignored because read_data has already put any failure into reply.
    read_data(x, buf, count, &reply);
  }
  if (rf->pkseek && reply.value > 0) {
    // Advances by the bytes moved, not the bytes asked for. Appending 200 bytes at size 1000 gives
    // end 1200, which becomes both position and size; a positioned write changes only the size,
    // and only if it ends beyond it.
    const int64_t end = pos + reply.value;
    if (!positioned) rf->position = end;
    if (is_write && end > rf->size) rf->size = end;
  }
  if (debug(rf)) {
    if (is_write)
      fprintf(rf->stats, "_remote_write : ret.value=%d/%d uid=%x\n", reply.value, count, h.uid);
    else
      fprintf(rf->stats, "_remote_read : ret.value=%d/%d  uid=%x\n", reply.value, count, h.uid);
  }
  return finish(p, reply);
}

}  // namespace

extern "C" {

int _remote_read(VREL_info *info, VREL_packet *p) { return transfer(info, p); }
int _remote_write(VREL_info *info, VREL_packet *p) { return transfer(info, p); }

// The acceptance of an asynchronous request; a refused one (or a lost connection) finishes
// the packet at once with its error, so that waiting for it does not ask the server.
int _remote_aread_awrite(VREL_info *info, VREL_packet *p) {
  remote_file *rf = file_of(info);
  const int count = request_count(p);
  RemoteExchange x(rf);
  if (!x.ok()) return finish(p, x.failure());
  // Unlike transfer, this keeps bits 2 and 4 of the code, so the server receives the asynchronous
  // form of the request.
  remote_header h = remote_make_header(rf, wire_code(p->code));
  p->uid = h.uid = remote_next_uid(rf);
  h.offset = p->acb->aio_offset;
  h.whence = p->aio_whence;
  h.nbytes = count;
  const bool is_write = (p->code & 1) != 0;
  remote_reply reply{-1, EIO};
  if (!x.send(&h, sizeof h, is_write ? const_cast<void *>(p->acb->aio_buf) : nullptr,
              is_write ? static_cast<size_t>(count) : 0)) {
    return finish(p, x.failure());
  }
  if (is_write && debug(rf)) fprintf(rf->stats, "remote awrite sent %d data bytes\n", count);
  if (!x.recv(&reply, sizeof reply)) reply = x.failure();
  if (debug(rf))
    fprintf(rf->stats, "_remote_aread_awrite  : ret.value=%d uid=%x\n", reply.value, h.uid);
  // An accepted request returns 0 with its packet not marked done here. The uid stored in the
  // packet is how _remote_suspend64 later asks for its outcome.
  if (reply.value < 0) return finish(p, reply);
  return 0;
}

// Waits for one request of p->list, with p->cmd giving the number of entries, and returns its
// index. That request's result goes into its own packet; p receives a result only when no request
// is named.
int _remote_suspend64(VREL_info *info, VREL_packet *p) {
  if (p->done) return 0;
  remote_file *rf = file_of(info);
  // The count is clamped to the range 0 to REMOTE_LIST_MAX; entries beyond the limit are not
  // waited for.
  const int k = p->cmd < 0 ? 0 : (p->cmd > REMOTE_LIST_MAX ? REMOTE_LIST_MAX : p->cmd);
  if (k == 0 || p->list == nullptr) {
    p->done = 1;
    p->aio_return = -1;
    p->aio_errno = EINVAL;
    errno = EINVAL;
    return -1;
  }
  std::vector<int32_t> uids(static_cast<size_t>(k));
  for (int i = 0; i < k; ++i) uids[static_cast<size_t>(i)] = p->list[i]->uid;
  RemoteExchange x(rf);
  remote_header h = remote_make_header(rf, VREL_CODE_SUSPEND);
  h.arg = k;
  h.uid = uids[0];
  remote_suspend_reply reply{-1, 0, -1, EIO};
  // The uid array follows the header only for several requests: three send 12 more bytes, while a
  // single one is already named by h.uid.
  if (!x.send(&h, sizeof h, uids.data(), k > 1 ? 4 * static_cast<size_t>(k) : 0) ||
      !x.recv(&reply, sizeof reply)) {
    const remote_reply f = x.failure();
    reply = {-1, 0, f.value, f.error};
  }
  int index = reply.index;
  if (index >= k) {
    index = -1;  // names no request of the list
    reply.result = -1;
    reply.error = EPROTO;
  }
  if (index >= 0) {
    VREL_packet *done = p->list[index];
    remote_reply r{reply.result, reply.error};
    // Only a finished read is followed by data, which goes straight into the buffer given when
    // that read was issued.
    const int code = wire_code(done->code);
    if (code == VREL_CODE_AREAD || code == VREL_CODE_AR_SUSPEND)
      read_data(x, const_cast<void *>(done->acb->aio_buf),
                static_cast<int64_t>(done->acb->aio_nbytes), &r);
    done->aio_return = r.value;
    done->aio_errno = r.error;
    done->done = 1;
  } else {
    p->aio_return = reply.result;
    p->aio_errno = reply.error;
  }
  // If the connection fails while the data arrives, the index is still returned; the failure shows
  // in that packet and in errno.
  if (!x.ok()) errno = x.failure().error;
  p->done = 1;
  if (debug(rf))
    fprintf(rf->stats, "_remote_suspend64 : ret=%d nacb=%d uid=%x aio_return=%d aio_errno=%d\n",
            index, k, h.uid, reply.result, reply.error);
  return index;
}

// Sends a whole list as one request: the header, one sub-header per entry, then the data of the
// writes. With mode 0 it also collects every result and the data of the reads; with other modes it
// takes only the overall reply.
int _remote_listio(VREL_info *info, VREL_packet *p) {
  remote_file *rf = file_of(info);
  const int m = p->nent;
  if (m < 0 || m > REMOTE_LIST_MAX || (m > 0 && p->list == nullptr)) {
    p->aio_return = -1;
    p->aio_errno = EINVAL;
    errno = EINVAL;
    return -1;
  }
  int64_t write_total = 0, read_total = 0;
  for (int i = 0; i < m; ++i) {
    const auto n = static_cast<int64_t>(p->list[i]->acb->aio_nbytes);
    ((p->list[i]->code & 1) ? write_total : read_total) += n;
  }
  // Gathering and scattering are chosen separately, each by its own byte total, so a list may use
  // one block for its writes and separate pieces for its reads.
  const bool gather = rf->f_gs && write_total <= REMOTE_GATHER_MAX;
  const bool scatter = rf->f_gs && read_total <= REMOTE_GATHER_MAX;
  RemoteExchange x(rf);
  remote_header h = remote_make_header(rf, VREL_CODE_LISTIO);
  h.whence = m;
  // Tells the server how write data arrives: -1 when gathering is off for this file, the block's
  // size when it is used, 0 when there is no block.
  h.nbytes = !rf->f_gs ? -1 : (gather ? static_cast<int32_t>(write_total) : 0);
  h.arg = p->mode;
  std::vector<remote_header> subs(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    VREL_packet *q = p->list[i];
    remote_header &s = subs[static_cast<size_t>(i)];
    s.code = q->code;
    s.fd = rf->fd;
    s.offset = q->acb->aio_offset;
    s.whence = q->aio_whence;
    s.nbytes = static_cast<int32_t>(q->acb->aio_nbytes);
    // The same uid goes into the packet and the sub-header, so that a later suspend can name this
    // entry.
    q->uid = s.uid = remote_next_uid(rf);
  }
  bool ok = x.send(&h, sizeof h, subs.data(), sizeof(remote_header) * static_cast<size_t>(m));
  if (gather && write_total > 0) {
    // Write data is packed in list order without gaps. For a write of 100, a read of 50 and a
    // write of 200, the block has 300 bytes and the second write starts at 100.
    std::vector<char> block(static_cast<size_t>(write_total));
    size_t at = 0;
    for (int i = 0; i < m; ++i) {
      VREL_packet *q = p->list[i];
      if (!(q->code & 1)) continue;
      memcpy(block.data() + at, const_cast<void *>(q->acb->aio_buf), q->acb->aio_nbytes);
      at += q->acb->aio_nbytes;
    }
    ok = ok && x.send(block.data(), block.size());
  } else {
    // Otherwise each write's data goes out separately, in list order; empty ones are skipped, and
    // after a failed send the loop stops.
    for (int i = 0; ok && i < m; ++i) {
      VREL_packet *q = p->list[i];
      if ((q->code & 1) && q->acb->aio_nbytes > 0)
        ok = x.send(const_cast<void *>(q->acb->aio_buf), q->acb->aio_nbytes);
    }
  }
  remote_reply reply{-1, EIO};
  ok = ok && x.recv(&reply, sizeof reply);
  // Only here are the entries completed. In other modes an accepted list leaves its packets open,
  // to be waited for by uid.
  if (ok && p->mode == 0) {
    std::vector<remote_reply> results(static_cast<size_t>(m), remote_reply{-1, EIO});
    ok = x.recv(results.data(), sizeof(remote_reply) * static_cast<size_t>(m));
    for (int i = 0; ok && i < m; ++i) {
      VREL_packet *q = p->list[i];
      remote_reply &r = results[static_cast<size_t>(i)];
      if (!(q->code & 1) && r.value > static_cast<int64_t>(q->acb->aio_nbytes)) {
        r.value = -1;  // more than asked: refused (a scattered block keeps its layout)
        r.error = EPROTO;
      }
      q->aio_return = r.value;
      q->aio_errno = r.error;
      q->done = 1;
    }
    if (ok && scatter && read_total > 0) {
      std::vector<char> block(static_cast<size_t>(read_total));
      // The block has the size of all reads together, even if some returned less, so its length is
      // known before any result is looked at.
      ok = x.recv(block.data(), block.size());
      size_t at = 0;
      for (int i = 0; ok && i < m; ++i) {
        VREL_packet *q = p->list[i];
        if ((q->code & 1) || q->aio_return <= 0) continue;
        memcpy(const_cast<void *>(q->acb->aio_buf), block.data() + at,
               static_cast<size_t>(q->aio_return));
        at += q->acb->aio_nbytes;
      }
    } else if (ok && !scatter) {
      for (int i = 0; ok && i < m; ++i) {
        VREL_packet *q = p->list[i];
        if ((q->code & 1) || q->aio_return <= 0) continue;
        // Without a block, each read contributes exactly the bytes its result reports, received
        // directly into the caller's buffer.
        ok = x.recv(const_cast<void *>(q->acb->aio_buf), static_cast<size_t>(q->aio_return));
      }
    }
  }
  if (!ok) {
    // A list cut short by a lost connection: none of its requests counts as done.
    reply = x.failure();
    for (int i = 0; i < m; ++i) {
      VREL_packet *q = p->list[i];
      q->aio_return = reply.value;
      q->aio_errno = reply.error;
      q->done = 1;
    }
    errno = reply.error;
  }
  p->aio_return = reply.value;
  p->aio_errno = reply.error;
  p->done = 1;
  return reply.value;
}

int64_t _remote_lseek64(VREL_info *info, VREL_packet *p) {
  remote_file *rf = file_of(info);
  // A packed seek is purely local: it changes rf->position, and the next read or write sends the
  // absolute offset.
  if (rf->pkseek) {
    int64_t pos;
    // The whence check comes first because resolve would accept an unknown value as the current
    // position. With size 1000, whence 2 and offset -100 give 900, while offset -1200 gives EINVAL
    // and leaves the position unchanged.
    if ((p->aio_whence < 0 || p->aio_whence > 2) ||
        !resolve(rf, p->aio_whence, p->acb->aio_offset, &pos)) {
      p->aio_return = -1;
      p->aio_errno = EINVAL;
      errno = EINVAL;
      return -1;
    }
    rf->position = pos;
    return pos;
  }
  RemoteExchange x(rf);
  remote_header h = remote_make_header(rf, VREL_CODE_SEEK);
  h.offset = p->acb->aio_offset;
  h.whence = p->aio_whence;
  remote_seek_reply reply{-1, EIO, 0};
  // A lost connection is reported like a refused seek, as -1 with the exchange's error.
  if (!x.send(&h, sizeof h) || !x.recv(&reply, sizeof reply)) reply = {-1, x.failure().error, 0};
  if (reply.value < 0) {
    p->aio_return = -1;
    p->aio_errno = reply.error;
    errno = reply.error;
  }
  if (debug(rf)) {
    if (reply.value < 0)
      fprintf(rf->stats, "_remote_lseek64 : ret64.value =%lld  aio_offset=%lld,%d  errno=%d\n",
              static_cast<long long>(reply.value), static_cast<long long>(h.offset), h.whence,
              reply.error);
    else
      fprintf(rf->stats, "_remote_lseek64 : ret64.value =%lld  aio_offset=%lld,%d\n",
              static_cast<long long>(reply.value), static_cast<long long>(h.offset), h.whence);
  }
  return reply.value;
}

}  // extern "C"
