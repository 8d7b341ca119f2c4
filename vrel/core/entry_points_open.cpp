// Entry points that build or tear down a module stack: open, close, and the removal and
// status calls by name, which open the file through a stack of their own.
//
// - A name that does not fit the library's name buffer (before or after expansion) fails
//   with ENAMETOOLONG instead of being cut to another path.
// - A name is expanded once: the removal and status calls expand it and open the result
//   without expanding it again.
// - The status calls open the file as a path only (O_PATH), so that a FIFO does not block
//   and an unreadable file gives its status as stat does.
// - Every failure sets errno: EINVAL for a module list that cannot be built, EMFILE for a
//   descriptor beyond the file table, EBADF for a stack that hands out no descriptor.
// - The close slot of a top module is always called with the file's lock held when the
//   record has one (the module's close releases it), also without global locking and when
//   an open is undone.
// - The module-policy server is asked with the global lock released: a slow or silent
//   server delays only the open that asks it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vrel_policy.h"
#include "vrel_runtime.h"

namespace {

bool debug_on() {
  return _vrel_running() && VREL_DEBUG_ON(VREL_DBG_DEBUG) && VREL_file != nullptr;
}

// Work buffer of an expansion: larger than a name, so that an overlong result is seen.
constexpr size_t kExpandRoom = 2 * VREL_NAME_MAX;

// Copies and expands an application's file name; false (errno set) when it does not fit.
bool expand_name(const char *name, char *out, const char *caller) {
  if (strlen(name) >= VREL_NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  strcpy(out, name);
  _vrel_init_env(_VREL_mod_env, nullptr);
  _VREL_expand_name(out, kExpandRoom, _VREL_mod_env);
  if (strlen(out) >= VREL_NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (strcmp(out, name) != 0 && VREL_file != nullptr)
    fprintf(VREL_file, "%s : name has been expanded\n%s\n%s\n", caller, name, out);
  return true;
}

// Sends a close to the top module with the file's lock held, as its close expects.
int close_top(VREL_info *top) {
  if (top->lock != nullptr) _vrel_lock(top->lock);
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_CLOSE);
  p.printed = -1;
  return top->ep->close(top, &p);
}

int send_fcntl(VREL_info *top, int cmd, void *arg) {
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_FCNTL);
  p.cmd = cmd;
  p.arg = arg;
  return top->ep->fcntl(top, &p);
}

void open_result_line(const char *name, int flags, int mode, int result) {
  if (!debug_on()) return;
  fprintf(VREL_file, "VREL_open64(\"%s\",0x%x,0%o)=%d\n", name, static_cast<unsigned>(flags),
          static_cast<unsigned>(mode), result);
  fflush(VREL_file);
}

// The open proper, on a full extension record; `expand` is false for a name already expanded.
int open_stack(const char *name, int flags, int mode, vrel_extra *ex, bool expand) {
  if (name == nullptr) {
    errno = EFAULT;
    return -1;
  }
  _vrel_global_lock("open64");
  if (VREL_DEBUG_ON(VREL_DBG_DISABLE) || VREL_max_fd == 0) {
    // Without stacks (DISABLE, or no file table): the real open.
    _vrel_global_unlock("open64");
    return _vrel_kio()->open(name, flags, mode);
  }
  if (debug_on()) {
    fprintf(VREL_file, "VREL_open64(\"%s\",0x%x,0%o)\n", name, static_cast<unsigned>(flags),
            static_cast<unsigned>(mode));
    fflush(VREL_file);
  }

  char expanded[kExpandRoom];
  if (expand) {
    if (!expand_name(name, expanded, "VREL_open64")) {
      int e = errno;
      _vrel_global_unlock("open64");
      open_result_line(name, flags, mode, -1);
      errno = e;
      return -1;
    }
  } else {
    if (strlen(name) >= VREL_NAME_MAX) {
      _vrel_global_unlock("open64");
      open_result_line(name, flags, mode, -1);
      errno = ENAMETOOLONG;
      return -1;
    }
    strcpy(expanded, name);
  }

  vrel_policy_target policy;
  if (_vrel_policy_target(&policy)) {
    _vrel_global_unlock("open64");
    _vrel_policy_prefetch(&policy, expanded);
    _vrel_global_lock("open64");
  }
  VREL_stack_entry stack[VREL_STACK_MAX];
  char *updated = nullptr;
  int n = _VREL_get_stack(expanded, stack, ex, &updated, 0);
  _vrel_policy_forget();
  if (n < 1) {
    _VREL_clear_stack(stack, VREL_STACK_MAX);
    _vrel_global_unlock("open64");
    open_result_line(name, flags, mode, -1);
    errno = EINVAL;
    return -1;
  }
  if (updated != nullptr && updated[0] != '\0') {
    if (strlen(updated) >= VREL_NAME_MAX) {
      _VREL_clear_stack(stack, VREL_STACK_MAX);
      _vrel_global_unlock("open64");
      open_result_line(name, flags, mode, -1);
      errno = ENAMETOOLONG;
      return -1;
    }
    strcpy(expanded, updated);
  }
  const bool unlink_request =
      stack[0].module == VREL_SLOT_VREL && (stack[0].flags & VREL_OPT_UNLINK) != 0;

  ex->error = 0;
  VREL_info *top = VRELVREL_open(&stack[0], expanded, flags, mode, ex);
  int result;
  if (top == nullptr) {
    result = -1;
    errno = ex->error != 0 ? ex->error : EIO;
  } else {
    strcpy(top->name, expanded);
    if (unlink_request) {
      if (VREL_DEBUG_ON(VREL_DBG_UNLINK) && VREL_file != nullptr) {
        fprintf(VREL_file, "VREL_open64 calling fcntl(VREL_FCNTL_MARK_AS_UNLINK,\"%s\")\n",
                top->name);
        fflush(VREL_file);
      }
      send_fcntl(top, VREL_FCNTL_MARK_AS_UNLINK, nullptr);
      top->flags |= VREL_INFO_UNLINK_AT_CLOSE;
    }
    if (ex->flags & VREL_EXTRA_QUIET_CLOSE) top->flags |= VREL_INFO_QUIET_CLOSE;
    int fd = -1;
    send_fcntl(top, VREL_FCNTL_GETFD, &fd);
    if (fd >= 0 && fd < VREL_max_fd) {
      top->marker = VREL_INFO_MARKER;
      _G_VREL_info[fd] = top;
      result = fd;
    } else {
      // Nothing to hand out: the stack is closed again.
      close_top(top);
      if (fd >= VREL_max_fd) {
        _vrel_set_error(VREL_ERR_MAX_FILES);
        errno = EMFILE;
      } else {
        errno = EBADF;
      }
      result = -1;
    }
  }
  int e = errno;
  if (VREL_file != nullptr) fflush(VREL_file);
  _VREL_clear_stack(stack, VREL_STACK_MAX);
  _vrel_global_unlock("open64");
  open_result_line(name, flags, mode, result);
  errno = e;
  return result;
}

}  // namespace

extern "C" {

int VREL_open64(const char *name, int flags, int mode, vrel_extra *extra) {
  vrel_extra local{};
  vrel_extra *ex = &local;
  local.marker = VREL_EXTRA_MARKER;
  local.bufsiz = 1;
  if (extra != nullptr && extra->marker == VREL_EXTRA_MARKER) {
    ex = extra;
  } else if (extra != nullptr) {
    const auto *s = reinterpret_cast<const vrel_extra_short *>(extra);
    local.reserved = s->reserved;
    local.bufsiz = s->bufsiz;
    local.modules = s->modules;
    local.logical_name = s->logical_name;
  }
  _vrel_ensure_started();
  return open_stack(name, flags, mode, ex, true);
}

int VREL_open(const char *name, int flags, int mode, vrel_extra *extra) {
  return VREL_open64(name, flags, mode, extra);
}

int VREL_close(int fd) {
  if (!_vrel_running()) {
    // Before the start-up nothing is registered: the real close, without looking at the
    // file table, the lock or the keywords the start-up is setting up.
    _vrel_set_error(VREL_ERR_UNOPENED_FD);
    return _vrel_kio()->close(fd);
  }
  const bool debug = debug_on();
  if ((debug || VREL_DEBUG_ON(VREL_DBG_CLOSE)) && VREL_file != nullptr)
    fprintf(VREL_file, "VREL_close(%d)\n", fd);
  _vrel_global_lock("close");
  VREL_info *top = _vrel_registered(fd);
  if (top == nullptr) {
    _vrel_set_error(VREL_ERR_UNOPENED_FD);
    _vrel_global_unlock("close");
    int r = _vrel_kio()->close(fd);
    if (debug_on()) fprintf(VREL_file, "VREL_close(%d)=%d\n", fd, r);
    return r;
  }
  // The lock goes with the record: the top module's close releases it.
  if (!_vrel_fd_lock(top, "close", fd) && top->lock != nullptr) _vrel_lock(top->lock);
  if (VREL_DEBUG_ON(VREL_DBG_CLOSE) && VREL_file != nullptr) {
    fprintf(VREL_file, "VREL_close(%d) info=%p name=\"%s\"\n", fd, static_cast<void *>(top),
            top->name);
    fflush(VREL_file);
  }
  const int flags = top->flags;
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_CLOSE);
  p.printed = -1;
  if (flags & VREL_INFO_UNLINK_AT_CLOSE) {
    if (VREL_DEBUG_ON(VREL_DBG_UNLINK) && VREL_file != nullptr)
      fprintf(VREL_file, "VREL_close : calling NCHILD(fcntl,VREL_FCNTL_UNLINK,%s)\n", top->name);
    send_fcntl(top, VREL_FCNTL_UNLINK, top->name);
  }
  _G_VREL_info[fd] = nullptr;
  int r = top->ep->close(top, &p);
  int e = errno;
  if (debug_on()) {
    fprintf(VREL_file, "VREL_close(%d)=%d\n", fd, r);
    fflush(VREL_file);
  }
  if (!(flags & VREL_INFO_QUIET_CLOSE) && p.printed != -1) _vrel_print_separator(VREL_file);
  _vrel_global_unlock("close");
  errno = e;
  return r;
}

int VREL_unlink(const char *name) {
  _vrel_ensure_started();
  if (name == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const bool lines = (debug_on() || VREL_DEBUG_ON(VREL_DBG_UNLINK)) && VREL_file != nullptr;
  if (lines) fprintf(VREL_file, "VREL_unlink(\"%s\")\n", name);
  char expanded[kExpandRoom];
  _vrel_global_lock("unlink");
  bool fits = expand_name(name, expanded, "VREL_unlink");
  int e = errno;
  _vrel_global_unlock("unlink");
  if (!fits) {
    if (lines) fprintf(VREL_file, "%d=VREL_unlink(\"%s\")\n", -1, name);
    errno = e;
    return -1;
  }
  vrel_extra ex{};
  ex.marker = VREL_EXTRA_MARKER;
  ex.bufsiz = 1;
  ex.flags = VREL_EXTRA_STAT_OPEN | VREL_EXTRA_QUIET_CLOSE;
  int r = -1;
  int fd = open_stack(expanded, O_RDWR, 0640, &ex, false);
  if (fd >= 0) {
    if (_vrel_registered(fd) != nullptr) {
      r = VREL_fcntl(fd, VREL_FCNTL_UNLINK, nullptr);
      e = errno;
      VREL_close(fd);
    } else {
      // Opened without a stack (DISABLE): the real removal.
      r = _vrel_kio()->unlink(expanded);
      e = errno;
      _vrel_kio()->close(fd);
    }
    errno = e;
  }
  e = errno;
  if (lines) fprintf(VREL_file, "%d=VREL_unlink(\"%s\")\n", r, expanded);
  errno = e;
  return r;
}

}  // extern "C"

namespace {

template <typename Buf>
int stat_by_name(const char *call, const char *name, Buf *buf, int (*fstat_fn)(int, Buf *)) {
  _vrel_ensure_started();
  if (name == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const bool lines = (debug_on() || VREL_DEBUG_ON(VREL_DBG_STAT64)) && VREL_file != nullptr;
  if (lines) fprintf(VREL_file, "%s(\"%s\",)\n", call, name);
  char expanded[kExpandRoom];
  _vrel_global_lock("stat64");
  bool fits = expand_name(name, expanded, call);
  int e = errno;
  _vrel_global_unlock("stat64");
  int r = -1;
  if (fits) {
    vrel_extra ex{};
    ex.marker = VREL_EXTRA_MARKER;
    ex.bufsiz = 1;
    ex.flags = VREL_EXTRA_STAT_OPEN;
    int fd = open_stack(expanded, O_PATH, 0640, &ex, false);
    if (fd >= 0) {
      r = fstat_fn(fd, buf);
      e = errno;
      VREL_close(fd);
    }
    if (r != 0 && fd < 0) e = errno;
  }
  if (lines) fprintf(VREL_file, "%d=%s(\"%s\")\n", r, call, fits ? expanded : name);
  errno = e;
  return r;
}

}  // namespace

extern "C" {

int VREL_stat64(const char *name, struct stat64 *buf) {
  return stat_by_name("VREL_stat64", name, buf, VREL_fstat64);
}

int VREL_stat(const char *name, struct stat *buf) {
  return stat_by_name("VREL_stat", name, buf, VREL_fstat);
}

int VREL_xstat64(int ver, const char *name, struct stat64 *buf) {
  static bool warned = false;
  _vrel_stat_version_check("VREL_xstat64", ver, &warned);
  return VREL_stat64(name, buf);
}

int VREL_xstat(int ver, const char *name, struct stat *buf) {
  static bool warned = false;
  _vrel_stat_version_check("VREL_xstat", ver, &warned);
  return VREL_stat(name, buf);
}

}  // extern "C"
