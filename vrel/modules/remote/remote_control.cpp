// Control, status and close requests of the remote module.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "remote.h"
#include "vrel_runtime.h"

namespace {

// The remote_file that each request here works on. _remote_close frees it and clears priv, so no
// request may follow a close.
remote_file *file_of(VREL_info *info) { return static_cast<remote_file *>(info->priv); }

// The trace needs both the flag and a stream; the stream alone can be null, so every fprintf to
// stats below is guarded by this test.
bool debug(const remote_file *rf) { return rf->f_debug && rf->stats != nullptr; }

// Longest name kept from an alternative-name answer, not counting the terminating zero, for which
// the buffer adds one byte.
constexpr int kAltNameMax = 255;

// A request of header fields only, answered by the 8-byte reply.
int simple(VREL_info *info, VREL_packet *p, int code, int64_t offset = 0) {
  remote_file *rf = file_of(info);
  RemoteExchange x(rf);
  remote_header h = remote_make_header(rf, code);
  h.offset = offset;
  // Starts as a failure. If the send or the receive fails, the exchange's own error replaces it,
  // so a reply that came only in part is not reported.
  remote_reply reply{-1, EIO};
  if (!x.send(&h, sizeof h) || !x.recv(&reply, sizeof reply)) reply = x.failure();
  p->aio_return = reply.value;
  p->aio_errno = reply.error;
  if (reply.value < 0) errno = reply.error;
  return reply.value;
}

// The result of a request whose exchange failed: -1 with the exchange's error.
int lost(VREL_packet *p, const RemoteExchange &x) {
  const remote_reply f = x.failure();
  p->aio_return = f.value;
  p->aio_errno = f.error;
  errno = f.error;
  return f.value;
}

// One body serves both struct stat and struct stat64, whose members share names but can differ in
// width, hence the casts. The slot order 0 to 11 is part of the wire format and has to match what
// the server fills in.
template <typename Stat>
void fill_status(Stat *st, const remote_stat_record &r) {
  // Clears padding and the members for which the record has no slot.
  memset(st, 0, sizeof *st);
  st->st_dev = static_cast<dev_t>(r.v[0]);
  st->st_ino = static_cast<ino_t>(r.v[1]);
  st->st_mode = static_cast<uint32_t>(r.v[2]);
  st->st_nlink = static_cast<nlink_t>(r.v[3]);
  st->st_uid = static_cast<uint32_t>(r.v[4]);
  st->st_gid = static_cast<uint32_t>(r.v[5]);
  st->st_size = static_cast<off_t>(r.v[6]);
  st->st_atime = static_cast<time_t>(r.v[7]);
  st->st_mtime = static_cast<time_t>(r.v[8]);
  st->st_ctime = static_cast<time_t>(r.v[9]);
  st->st_blksize = static_cast<blksize_t>(r.v[10]);
  st->st_blocks = static_cast<blkcnt_t>(r.v[11]);
}

}  // namespace

extern "C" {

// Two commands are answered from local state and an unknown one gets -1, all without an exchange.
// Only the commands that break out of the switch reach the server.
int _remote_fcntl(VREL_info *info, VREL_packet *p) {
  remote_file *rf = file_of(info);
  switch (p->cmd) {
    case VREL_FCNTL_GETFD:
      if (p->arg != nullptr) *static_cast<int *>(p->arg) = rf->pretend_fd;
      if (debug(rf))
        fprintf(rf->stats, "_remote_fcntl(%d.%d) : VREL_FCNTL_GETFD : pretend_fd=%d\n",
                rf->pretend_fd, rf->fd, rf->pretend_fd);
      return 0;
    case VREL_FCNTL_DUMP_STATS:
      if (debug(rf))
        fprintf(rf->stats, "_remote_fcntl(%d.%d) : VREL_FCNTL_DUMP_STATS\n", rf->pretend_fd,
                rf->fd);
      return 0;
    case VREL_FCNTL_GET_VFSTYPE:
    case VREL_FCNTL_UNLINK:
    case VREL_FCNTL_GET_ALT_NAME:
    case VREL_FCNTL_MARK_AS_UNLINK:
      break;
    default:
      if (debug(rf))
        fprintf(rf->stats, "_remote_fcntl(%d.%d) : cmd=%d ret=-1\n", rf->pretend_fd, rf->fd,
                p->cmd);
      return -1;
  }
  RemoteExchange x(rf);
  remote_header h = remote_make_header(rf, VREL_CODE_FCNTL);
  h.arg = p->cmd;
  // The answer starts with a bare 4-byte integer, not the value and error pair that the other
  // requests read.
  int32_t value = -1;
  if (!x.send(&h, sizeof h) || !x.recv(&value, sizeof value)) return lost(p, x);
  if (p->cmd == VREL_FCNTL_GET_VFSTYPE && debug(rf))
    fprintf(rf->stats, "_remote_fcntl(%d.%d) : VREL_FCNTL_GET_VFSTYPE : vfstype=%d\n",
            rf->pretend_fd, rf->fd, value);
  if (p->cmd != VREL_FCNTL_GET_ALT_NAME) return value;
  auto *out = static_cast<char *>(p->arg);
  // Emptied first, so that the caller finds a terminated string even when no name follows or the
  // connection is lost.
  if (out != nullptr) *out = '\0';
  if (value <= 0) return value;
  char name[kAltNameMax + 1] = "";
  // An overlong name is cut but still read to its end, or the next request would take the rest for
  // its reply. A value of 300 keeps 255 bytes and drains 45; a value of 20 keeps 20 and drains
  // none.
  const int take = value < kAltNameMax ? value : kAltNameMax;
  if (!x.recv(name, static_cast<size_t>(take)) || !x.drain(value - take)) return lost(p, x);
  name[take] = '\0';
  char text[VREL_NAME_MAX];
  snprintf(text, sizeof text, "%s:%s", rf->server->short_hostname, name);
  // The caller's buffer size travels in length (0: a name buffer of VREL_NAME_MAX).
  const size_t room = p->length > 0 ? static_cast<size_t>(p->length) : VREL_NAME_MAX;
  if (out != nullptr) snprintf(out, room, "%s", text);
  // The size counts the terminating zero and is taken from the full text, not from what fitted.
  // Host "node1" and name "/tmp/x" give 13; with a room of 8 the caller gets "node1:/" and still
  // 13.
  const int result = static_cast<int>(strlen(text) + 1);
  if (debug(rf))
    fprintf(rf->stats, "_remote_fcntl(%d.%d) : ret=%d VREL_FCNTL_GETALT_NAME : alt_name(%d)=%s\n",
            rf->pretend_fd, rf->fd, result, take, name);
  return result;
}

// Serves both stat requests. The packet's code decides which struct stat_buf is taken to be; any
// code other than VREL_CODE_FSTAT is handled as the 64-bit form.
int _remote_fstat64(VREL_info *info, VREL_packet *p) {
  remote_file *rf = file_of(info);
  const int code = p->code == VREL_CODE_FSTAT ? VREL_CODE_FSTAT : VREL_CODE_FSTAT64;
  RemoteExchange x(rf);
  remote_header h = remote_make_header(rf, code);
  h.nbytes = sizeof(remote_stat_record);
  remote_reply reply{-1, EIO};
  remote_stat_record record{};
  // The record is awaited only after a reply of 0. Losing the connection in either part turns the
  // whole request into a failure, so a partial record never reaches the caller's buffer.
  if (!x.send(&h, sizeof h) || !x.recv(&reply, sizeof reply) ||
      (reply.value == 0 && !x.recv(&record, sizeof record))) {
    reply = x.failure();
  }
  if (reply.value == 0 && p->stat_buf != nullptr) {
    if (code == VREL_CODE_FSTAT)
      fill_status(static_cast<struct stat *>(p->stat_buf), record);
    else
      fill_status(static_cast<struct stat64 *>(p->stat_buf), record);
  }
  if (debug(rf)) {
    fprintf(rf->stats, "_remote_fstat64(%d.%d) : ret.value=%d hdr_nbytes=%d\n", rf->pretend_fd,
            rf->fd, reply.value, h.nbytes);
    fprintf(rf->stats, "_remote_fstat64(%d.%d) : uid=%d gid=%d\n", rf->pretend_fd, rf->fd,
            static_cast<int>(record.v[4]), static_cast<int>(record.v[5]));
  }
  p->aio_return = reply.value;
  p->aio_errno = reply.error;
  if (reply.value < 0) errno = reply.error;
  return reply.value;
}

int _remote_ffinfo(VREL_info *info, VREL_packet *p) {
  remote_file *rf = file_of(info);
  RemoteExchange x(rf);
  remote_header h = remote_make_header(rf, VREL_CODE_FFINFO);
  h.nbytes = p->ffinfo_len;
  h.arg = 1;
  remote_reply reply{-1, EIO};
  remote_ffinfo_record record{};
  if (!x.send(&h, sizeof h) || !x.recv(&reply, sizeof reply) ||
      (reply.value == 0 && !x.recv(&record, sizeof record))) {
    reply = x.failure();
  }
  if (reply.value == 0 && p->ffinfo_buf != nullptr) {
    // Copies only whole 4-byte words that fit, at most four. With ffinfo_len 10, words 0 and 1 are
    // stored (8 bytes) and word 2 is left out because it would end at byte 12.
    for (int i = 0; i < 4 && (i + 1) * 4 <= p->ffinfo_len; ++i) {
      // Each slot is narrowed to 32 bits; memcpy then stores it without needing an aligned buffer.
      const auto v = static_cast<int32_t>(record.v[i]);
      memcpy(static_cast<char *>(p->ffinfo_buf) + 4 * i, &v, 4);
    }
  }
  if (debug(rf))
    fprintf(rf->stats, "_remote_ffinfo(%d.%d) : ret.value=%d\n", rf->pretend_fd, rf->fd,
            reply.value);
  p->aio_return = reply.value;
  p->aio_errno = reply.error;
  if (reply.value < 0) errno = reply.error;
  return reply.value;
}

int _remote_trunc(VREL_info *info, VREL_packet *p) {
  remote_file *rf = file_of(info);
  // The new length travels in the header's offset field.
  int r = simple(info, p, VREL_CODE_TRUNC, p->acb->aio_offset);
  if (r == 0) rf->size = p->acb->aio_offset;  // a later seek from the end sees the new size
  return r;
}

int _remote_sync(VREL_info *info, VREL_packet *p) { return simple(info, p, VREL_CODE_SYNC); }

int _remote_flush(VREL_info *info, VREL_packet *p) { return simple(info, p, VREL_CODE_FLUSH); }

// Tears down the local state whatever the server answers. Even when -1 is returned, rf and info
// are gone, so the caller must neither retry nor touch info.
int _remote_close(VREL_info *info, VREL_packet *p) {
  remote_file *rf = file_of(info);
  remote_server *sv = rf->server;
  remote_reply reply{-1, EIO};
  {
    // The exchange was built on rf, so this block ends its life before rf is freed below.
    RemoteExchange x(rf);
    remote_header h = remote_make_header(rf, VREL_CODE_CLOSE);
    h.arg = p->cmd;
    if (!x.send(&h, sizeof h) || !x.recv(&reply, sizeof reply)) reply = x.failure();
    if (debug(rf))
      fprintf(rf->stats, "_remote_close(%d.%d) : ret.value =%d\n", rf->pretend_fd, rf->fd,
              reply.value);
    remote_release_connection(sv);
  }
  // The counters live in rf and have to be printed before it is freed.
  if (!(p->cmd & 0x80) && rf->f_stats && VREL_file != nullptr)
    fprintf(VREL_file, "remote_close : lock count=%d rtc=%f\n", rf->exchanges, rf->lock_wait);
  // A negative pretend_fd means there is no local descriptor to close.
  if (rf->pretend_fd >= 0) _vrel_kio()->close(rf->pretend_fd);
  free(rf);
  info->priv = nullptr;
  // The lock pointer is read from info, so the unlock comes before info is freed.
  if (info->lock != nullptr) _vrel_unlock(info->lock);
  free(info);
  // Set last, so that the cleanup calls above cannot overwrite it.
  if (reply.value < 0) errno = reply.error;
  return reply.value;
}

}  // extern "C"
