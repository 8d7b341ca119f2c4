// The base module ulvan: the bottom of every module stack. It opens the real file and issues
// every real system call through the system-call table, answers the library's private
// control requests about the real file, and prints its debug lines to the statistics stream.
//
// Bounds kept by this module (those of the read and write slot are in ulvan.h):
// - VREL_FCNTL_GET_ALT_NAME copies into a buffer of `length` bytes (0: VREL_NAME_MAX) and
//   returns the full name length + 1, so that a caller sees when its buffer was too small.
// - The ffinfo answer fills at most `ffinfo_len` bytes.
// - A relative name is remembered with the working directory of the open, so that removing
//   the file later (remove at close, VREL_unlink) removes that file also after a chdir.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ulvan.h"
#include "vrel_runtime.h"

namespace {

using ulvan::bound_kio;
using ulvan::record_of;

int max_fd_returned = -1;

ulvan_file *priv_of(VREL_info *info) { return static_cast<ulvan_file *>(info->priv); }

bool debug_stream(const ulvan_file *u) { return u->debug && VREL_file != nullptr; }

// A module debug line: a time line first with TIMESTAMP, then the text.
__attribute__((format(printf, 2, 3))) void debug_line(bool stamp, const char *format, ...) {
  if (stamp && VREL_DEBUG_ON(VREL_DBG_TIMESTAMP)) VREL_timestamp(VREL_file);
  va_list ap;
  va_start(ap, format);
  vfprintf(VREL_file, format, ap);
  va_end(ap);
}

char *absolute_name(const char *name) {
  if (name[0] == '/') return nullptr;
  std::string cwd(4096, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return nullptr;
  cwd.resize(strlen(cwd.c_str()));
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  cwd += name;
  return strdup(cwd.c_str());
}

void free_priv(ulvan_file *u) {
  if (u == nullptr) return;
  free(u->name);
  free(u->abs_name);
  free(u);
}

VREL_info *ulvan_open64(VREL_stack_entry *entry, const char *name, int flags, int mode,
                        vrel_extra *extra) {
  auto *info = static_cast<VREL_info *>(calloc(1, sizeof(VREL_info)));
  auto *u = static_cast<ulvan_file *>(calloc(1, sizeof(ulvan_file)));
  if (info == nullptr || u == nullptr) {
    free(info);
    free(u);
    if (extra != nullptr) extra->error = ENOMEM;
    errno = ENOMEM;
    return nullptr;
  }
  info->ep = &ulvan_ep;
  info->priv = u;

  int fd = _vrel_kio()->open(name, flags, mode);
  int open_errno = errno;  // before any debug output can change it

  u->debug = (entry->flags & 0x1) != 0;
  u->notrunc = (entry->flags & 0x2) != 0;
  if (debug_stream(u)) {
    debug_line(true, "ulvan debug : %d=open64(\"%s\",0%o,0%o)", fd, name,
               static_cast<unsigned>(flags), static_cast<unsigned>(mode));
    if (fd == -1)
      fprintf(VREL_file, "   errno=%d\n", open_errno);
    else
      fputc('\n', VREL_file);
  }
  if (fd < 0) {
    if (extra != nullptr) extra->error = open_errno;
    free(u);
    free(info);
    errno = open_errno;
    return nullptr;
  }

  u->fd = fd;
  struct statfs fs;
  u->fs_type = _vrel_kio()->fstatfs(fd, &fs) == 0 ? static_cast<int>(fs.f_type) : -1;
  u->sector_size = entry->ints[1] == 0 ? 4096 : static_cast<int>(entry->ints[1]);
  u->einprogress = static_cast<float>(entry->ints[2]);
  u->file_size = entry->ints[3];
  u->name = strdup(name);
  u->abs_name = absolute_name(name);
  if (u->name == nullptr) {
    _vrel_kio()->close(fd);
    free_priv(u);
    free(info);
    if (extra != nullptr) extra->error = ENOMEM;
    errno = ENOMEM;
    return nullptr;
  }
  if (debug_stream(u) && fd > max_fd_returned) {
    max_fd_returned = fd;
    fprintf(VREL_file, "ulvan_open64 : max_fd=%d\n", fd);
  }
  if (extra != nullptr && (extra->flags & VREL_EXTRA_QUIET_CLOSE)) u->flags |= 0x1;
  errno = open_errno;
  return info;
}

constexpr int64_t kMaxTransfer = 0x7ffff000;  // largest count one read or write call moves
constexpr ssize_t kNotCalled = INT64_MIN;

// The message of a read or write request with another origin than the current position or
// the start of the file.
__attribute__((noinline, cold)) int refuse_origin() {
  fprintf(stderr, getmsg_zeltk_vrel(10), "ulvan", 170);
  return -1;
}

// The loop of real writes until all is written (see the bounds in ulvan.h): errno becomes
// the errno of the failure, 0 when all was written, and `*err` gets it when the result
// differs from the count. `first` is the result of a first call already made for the whole
// count, kNotCalled when none was made.
__attribute__((noinline)) int64_t write_loop(const ulvan_file *u, bool at_offset,
                                             const void *data, size_t n, off64_t offset,
                                             int *err, ssize_t first) {
  VREL_kio_table *k = bound_kio();
  const auto count = static_cast<int64_t>(n);
  const int64_t want = count < kMaxTransfer ? count : kMaxTransfer;
  const auto *buf = static_cast<const char *>(data);
  int64_t total = 0;
  bool failed = false;
  int call_errno = 0;
  if (want == 0) {
    // One real call, so that a zero count gets the kernel's answer (EBADF and the like).
    ssize_t r = at_offset ? k->pwrite64(u->fd, buf, 0, offset) : k->write(u->fd, buf, 0);
    if (r < 0) {
      call_errno = errno;
      failed = true;
    }
  }
  while (total < want) {
    const auto rest = static_cast<size_t>(want - total);
    ssize_t r = first != kNotCalled ? first
                : at_offset         ? k->pwrite64(u->fd, buf + total, rest, offset + total)
                                    : k->write(u->fd, buf + total, rest);
    first = kNotCalled;
    if (r <= 0) {
      call_errno = r < 0 ? errno : (errno != 0 ? errno : EIO);
      failed = true;
      break;
    }
    total += r;
  }
  // A call that wrote nothing after bytes were written still reports those bytes.
  const int64_t result = (failed && total == 0) ? -1 : total;
  if (result < 0 && call_errno == 0) call_errno = EIO;
  if (result != count) *err = call_errno;
  errno = call_errno;
  return result;
}

// Whether one real call can move the whole count (1 to kMaxTransfer bytes).
inline bool one_call(size_t n) { return n - 1 < static_cast<size_t>(kMaxTransfer); }

// One real write of the whole count: mostly all that a write request needs.
inline __attribute__((always_inline)) ssize_t whole_write(const ulvan_file *u, bool at_offset,
                                                          const void *data, size_t n,
                                                          off64_t offset) {
  VREL_kio_table *k = bound_kio();
  return at_offset ? k->pwrite64(u->fd, data, n, offset) : k->write(u->fd, data, n);
}

// The read and the write of the slot, apart: the read keeps little across its real call, and
// the write takes buffer, count and offset from the packet again when its first call did not
// write everything.
__attribute__((noinline, hot)) int slot_read(const ulvan_file *u, VREL_packet *p,
                                             bool at_offset) {
  const struct aiocb64 *acb = p->acb;
  const size_t n = acb->aio_nbytes;
  const int64_t result =
      ulvan::read_call(u, at_offset, const_cast<void *>(acb->aio_buf), n, acb->aio_offset);
  if (result != static_cast<int64_t>(n)) [[unlikely]]
    p->aio_errno = errno;
  p->aio_return = static_cast<int>(result);
  p->done = 1;
  return static_cast<int>(result);
}

__attribute__((noinline, hot)) int slot_write(const ulvan_file *u, VREL_packet *p,
                                              bool at_offset) {
  ssize_t first = kNotCalled;
  if (one_call(p->acb->aio_nbytes)) [[likely]] {
    first = whole_write(u, at_offset, const_cast<const void *>(p->acb->aio_buf),
                        p->acb->aio_nbytes, p->acb->aio_offset);
    if (first == static_cast<ssize_t>(p->acb->aio_nbytes)) [[likely]] {
      errno = 0;
      p->aio_return = static_cast<int>(first);
      p->done = 1;
      return static_cast<int>(first);
    }
  }
  const struct aiocb64 *acb = p->acb;
  const int64_t result =
      write_loop(u, p->aio_whence == 0, const_cast<const void *>(acb->aio_buf),
                 acb->aio_nbytes, acb->aio_offset, &p->aio_errno, first);
  p->aio_return = static_cast<int>(result);
  p->done = 1;
  return static_cast<int>(result);
}

}  // namespace

template <typename R, bool kAtOffset>
R ulvan::write_direct(const VREL_info *info, const void *buf, size_t n, off64_t offset) {
  const ulvan_file *u = record_of(info);
  ssize_t first = kNotCalled;
  if (one_call(n)) [[likely]] {
    first = whole_write(u, kAtOffset, buf, n, offset);
    if (first == static_cast<ssize_t>(n)) [[likely]] {
      errno = 0;
      return static_cast<int>(first);
    }
  }
  int unused;
  return static_cast<int>(write_loop(u, kAtOffset, buf, n, offset, &unused, first));
}

template __attribute__((hot)) ssize_t ulvan::write_direct<ssize_t, false>(const VREL_info *,
                                                                          const void *, size_t,
                                                                          off64_t);
template __attribute__((hot)) int ulvan::write_direct<int, true>(const VREL_info *, const void *,
                                                                 size_t, off64_t);

extern "C" __attribute__((hot)) int _vrel_ulvan_rw(VREL_info *info, VREL_packet *p) {
  const int whence = p->aio_whence;
  if (whence != -1 && whence != 0) [[unlikely]]
    return refuse_origin();
  const ulvan_file *u = priv_of(info);
  return (p->code & 1) != 0 ? slot_write(u, p, whence == 0) : slot_read(u, p, whence == 0);
}

namespace {

int64_t ulvan_lseek64(VREL_info *info, VREL_packet *p) {
  ulvan_file *u = priv_of(info);
  int64_t r = _vrel_kio()->lseek64(u->fd, p->acb->aio_offset, p->aio_whence);
  if (r < 0) {
    int e = errno;
    p->aio_return = static_cast<int>(r);
    p->aio_errno = e;
    if (debug_stream(u)) {
      debug_line(true, "ulvan_lseek64 : %lld=lseek64(%d,%lld,%d)  errno=%d\n",
                 static_cast<long long>(r), u->fd,
                 static_cast<long long>(p->acb->aio_offset), p->aio_whence, e);
      fflush(VREL_file);
    }
    errno = e;
  }
  return r;
}

int ulvan_fcntl(VREL_info *info, VREL_packet *p) {
  ulvan_file *u = priv_of(info);
  switch (p->cmd) {
    case VREL_FCNTL_GETFD:
      *static_cast<int *>(p->arg) = u->fd;
      return 1;
    case VREL_FCNTL_DUMP_STATS:
      if (p->printed != -1) _vrel_print_separator(VREL_file);
      return -1;
    case VREL_FCNTL_GET_VFSTYPE:
      return u->fs_type;
    case VREL_FCNTL_UNLINK: {
      const char *target = static_cast<const char *>(p->arg);
      if (target == nullptr) target = u->name;
      // The file this module opened keeps its directory even after a chdir.
      const char *path = (strcmp(target, u->name) == 0 && u->abs_name != nullptr)
                             ? u->abs_name : target;
      int r = _vrel_kio()->unlink(path);
      int e = errno;
      if (r != 0) p->aio_errno = e;
      if (debug_stream(u)) {
        if (r == 0)
          debug_line(true, "ulvan fcntl %d=unlink(\"%s\")\n", 0, target);
        else
          debug_line(true, "ulvan fcntl %d=unlink(\"%s\") errno=%d\n", r, target, e);
      }
      errno = e;
      return r;
    }
    case VREL_FCNTL_GET_ALT_NAME: {
      auto *buffer = static_cast<char *>(p->arg);
      const size_t size = p->length > 0 ? static_cast<size_t>(p->length) : VREL_NAME_MAX;
      const size_t len = strlen(u->name);
      if (buffer != nullptr && size > 0) {
        const size_t n = len < size - 1 ? len : size - 1;
        memcpy(buffer, u->name, n);
        buffer[n] = '\0';
      }
      return static_cast<int>(len + 1);
    }
    case VREL_FCNTL_MARK_AS_UNLINK:
      return 0;
    case VREL_FCNTL_ALLOCATE:
      return -1;
    default:
      return _vrel_kio()->fcntl(u->fd, p->cmd, p->arg);
  }
}

int ulvan_close(VREL_info *info, VREL_packet *p) {
  ulvan_file *u = priv_of(info);
  const int fd = u->fd;
  const bool debug = debug_stream(u);
  int r = _vrel_kio()->close(fd);
  int e = errno;
  if (!(u->flags & 0x1) && p->printed != -1) _vrel_print_separator(VREL_file);
  free_priv(u);
  info->priv = nullptr;
  // The caller took this record's lock for the call; release it before the record goes.
  if (info->lock != nullptr) _vrel_unlock(info->lock);
  free(info);
  if (debug && VREL_file != nullptr) {
    debug_line(true, "ulvan debug : %d=close(%d)\n", r, fd);
    fflush(VREL_file);
  }
  errno = e;
  return r;
}

int ulvan_trunc(VREL_info *info, VREL_packet *p) {
  ulvan_file *u = priv_of(info);
  int r = 0;
  if (!u->notrunc) r = _vrel_kio()->ftruncate64(u->fd, p->acb->aio_offset);
  int e = errno;
  if (debug_stream(u))
    debug_line(true, "ulvan debug : %d=ftruncate64(%d,%lld) errno=%d\n", r, u->fd,
               static_cast<long long>(p->acb->aio_offset), e);
  errno = e;
  return r;
}

int ulvan_fstat64(VREL_info *info, VREL_packet *p) {
  ulvan_file *u = priv_of(info);
  int r;
  const char *call;
  long long old_size = 0;
  long long *size_field = nullptr;
  if (p->code == VREL_CODE_FSTAT64) {
    auto *buf = static_cast<struct stat64 *>(p->stat_buf);
    r = _vrel_real_fstat64(u->fd, buf);
    call = "fstat64";
    size_field = reinterpret_cast<long long *>(&buf->st_size);
  } else if (p->code == VREL_CODE_FSTAT) {
    auto *buf = static_cast<struct stat *>(p->stat_buf);
    r = _vrel_real_fstat(u->fd, buf);
    call = "fstat";
    size_field = reinterpret_cast<long long *>(&buf->st_size);
  } else {
    if (VREL_file != nullptr) fprintf(VREL_file, "ulvan_fstat64 : invalid code =%d\n", p->code);
    return 0;
  }
  int e = errno;
  static_assert(sizeof(((struct stat *)nullptr)->st_size) == sizeof(long long), "st_size");
  static_assert(sizeof(((struct stat64 *)nullptr)->st_size) == sizeof(long long), "st_size");
  if (debug_stream(u)) {
    if (r == -1) {
      debug_line(true, "ulvan debug : %d=%s(%d,) errno=%d\n", r, call, u->fd, e);
    } else {
      auto *st = static_cast<struct stat *>(p->stat_buf);  // same head in both forms
      debug_line(true, "ulvan debug : %d=%s(%d,)uid=%d gid=%d dev=%d ino=%d\n", r, call, u->fd,
                 static_cast<int>(st->st_uid), static_cast<int>(st->st_gid),
                 static_cast<int>(st->st_dev), static_cast<int>(st->st_ino));
    }
  }
  if (u->file_size >= 0) {
    old_size = *size_field;
    if (debug_stream(u))
      debug_line(true, "ulvan debug : fstat st_size changed from %lld to %lld\n", old_size,
                 static_cast<long long>(u->file_size));
    *size_field = u->file_size;
  }
  errno = e;
  return r;
}

int ulvan_ffinfo(VREL_info *info, VREL_packet *p) {
  ulvan_file *u = priv_of(info);
  if (p->ffinfo_buf == nullptr || p->ffinfo_len <= 0) return 0;
  const auto len = static_cast<size_t>(p->ffinfo_len);
  memset(p->ffinfo_buf, 1, len);
  const int32_t values[4] = {u->sector_size, 4096, u->sector_size, 2097152};
  for (size_t i = 0; i < 4 && (i + 1) * sizeof(int32_t) <= len; ++i)
    memcpy(static_cast<char *>(p->ffinfo_buf) + i * sizeof(int32_t), &values[i],
           sizeof(int32_t));
  return 0;
}

int ulvan_fsync(VREL_info *info, VREL_packet *) {
  ulvan_file *u = priv_of(info);
  int r = _vrel_kio()->fsync(u->fd);
  int e = errno;
  if (debug_stream(u)) fprintf(VREL_file, "ulvan : %d=fsync(%d) errno=%d\n", r, u->fd, e);
  errno = e;
  return r;
}

// Every request reaching the base module has completed synchronously.
int ulvan_suspend64_noaio(VREL_info *, VREL_packet *p) {
  p->done = 1;
  return 0;
}

// No list request reaches a module (the application's list call ends the program first):
// a list that arrives anyway is refused.
int ulvan_listio64(VREL_info *, VREL_packet *p) {
  p->done = 1;
  p->aio_return = -1;
  p->aio_errno = ENOSYS;
  errno = ENOSYS;
  return -1;
}

int ulvan_flush(VREL_info *info, VREL_packet *) {
  ulvan_file *u = priv_of(info);
  if (debug_stream(u)) fprintf(VREL_file, "ulvan : %d=flush(%d) NO-OP\n", 0, u->fd);
  return 0;
}

VREL_option ulvan_options[] = {
    {'F', "debug", 0x1, 0x1, 0, 0, 0, nullptr, "Print debug statments for open and close"},
    {'F', "nodebug", 0, 0x1, 0, 0, 0, nullptr,
     "Do not print debug statments for open and close"},
    {'F', "notrunc", 0x2, 0x2, 0, 0, 0, nullptr,
     "Do not issue trunc system calls\n(for file systems that do not support ftruncate)"},
    {'F', "trunc", 0, 0x2, 0, 0, 0, nullptr, "Issue trunc system calls"},
    {'I', "sector_size", 0, 0, 1, 0, INT32_MAX, "0", nullptr},
    {'I', "einprogress", 0, 0, 2, 0, INT32_MAX, "0", nullptr},
    {'I', "file_size", 0, 0, 3, -1, INT64_MAX, "0", nullptr},
};

}  // namespace

extern "C" {

VREL_ep ulvan_ep = {
    ulvan_open64,   _vrel_ulvan_rw, _vrel_ulvan_rw, ulvan_lseek64,         ulvan_fcntl,
    ulvan_close,    ulvan_trunc,    ulvan_fstat64,  ulvan_ffinfo,          ulvan_fsync,
    _vrel_ulvan_rw, _vrel_ulvan_rw, ulvan_suspend64_noaio, ulvan_listio64, _vrel_ulvan_rw,
    _vrel_ulvan_rw, _vrel_ulvan_rw, _vrel_ulvan_rw, ulvan_flush,
};

VREL_module_definition ulvan_definition = {
    "ulvan", 1, VREL_SLOT_ULVAN, "/nodebug/einprogress=60/file_size=-1", nullptr,
    static_cast<int>(sizeof(ulvan_options) / sizeof(ulvan_options[0])), ulvan_options,
};

VREL_module_table VREL_ulvan_table = {&ulvan_ep, &ulvan_definition};

}  // extern "C"
