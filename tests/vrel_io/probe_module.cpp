// A user module for the tests, loaded through VREL_USER_MODULES: passes every request to the
// module below, prints a one-line report for every statistics dump, and on request holds a
// per-file lock (error-checking, so that a release without a take is counted), answers
// the descriptor request with -1, or clears errno after every read and write of the module
// below, as bookkeeping on the way back may.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vrel_runtime.h"

extern "C" {
int probe_unlock_errors = 0;  // releases of a lock this file did not hold
int probe_closes = 0;
extern VREL_ep probe_ep;
}

namespace {

constexpr int64_t kLock = 0x1;
constexpr int64_t kBadFd = 0x2;
constexpr int64_t kClobber = 0x4;

struct probe_file {
  int64_t flags;
  int fd_seen;
};

probe_file *priv(VREL_info *info) { return static_cast<probe_file *>(info->priv); }

int pass(VREL_info *info, VREL_packet *p, VREL_op_fn VREL_ep::*slot) {
  VREL_info *child = info->child;
  return (child->ep->*slot)(child, p);
}

VREL_info *probe_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                      vrel_extra *extra) {
  auto *info = static_cast<VREL_info *>(calloc(1, sizeof(VREL_info)));
  auto *pf = static_cast<probe_file *>(calloc(1, sizeof(probe_file)));
  info->priv = pf;
  pf->flags = entry->flags;
  VREL_info *child = VRELVREL_open(entry + 1, name, flags, mode, extra);
  if (child == nullptr) {
    free(pf);
    free(info);
    return nullptr;
  }
  info->child = child;
  child->parent = info;
  info->ep = &probe_ep;
  if (pf->flags & kLock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&info->mutex, &attr);
    info->lock = &info->mutex;
  }
  return info;
}

// A read or write request: passed down, errno cleared afterwards with "clobber".
int transfer(VREL_info *info, VREL_packet *p, VREL_op_fn VREL_ep::*slot) {
  const int r = pass(info, p, slot);
  if (priv(info)->flags & kClobber) errno = 0;
  return r;
}

int probe_rw(VREL_info *info, VREL_packet *p) { return transfer(info, p, &VREL_ep::read); }
int64_t probe_seek(VREL_info *info, VREL_packet *p) { return info->child->ep->lseek64(info->child, p); }

int probe_fcntl(VREL_info *info, VREL_packet *p) {
  if (p->cmd == VREL_FCNTL_GETFD && (priv(info)->flags & kBadFd)) {
    pass(info, p, &VREL_ep::fcntl);
    *static_cast<int *>(p->arg) = -1;
    return 1;
  }
  if (p->cmd == VREL_FCNTL_DUMP_STATS) {
    p->printed = p->printed == -1 ? 1 : p->printed + 1;
    int r = pass(info, p, &VREL_ep::fcntl);
    if (VREL_file != nullptr)
      fprintf(VREL_file, "probe report label=%s forced=%d\n", p->label, p->mode == 1024);
    --p->printed;
    return r;
  }
  return pass(info, p, &VREL_ep::fcntl);
}

int probe_close(VREL_info *info, VREL_packet *p) {
  int r = pass(info, p, &VREL_ep::close);
  ++probe_closes;
  free(info->priv);
  if (info->lock != nullptr && pthread_mutex_unlock(info->lock) != 0) ++probe_unlock_errors;
  free(info);
  return r;
}

#define PASS_FN(fn, slot) \
  int fn(VREL_info *info, VREL_packet *p) { return pass(info, p, &VREL_ep::slot); }
#define TRANSFER_FN(fn, slot) \
  int fn(VREL_info *info, VREL_packet *p) { return transfer(info, p, &VREL_ep::slot); }
TRANSFER_FN(probe_write, write)
PASS_FN(probe_trunc, trunc)
PASS_FN(probe_fstat, fstat64)
PASS_FN(probe_ffinfo, ffinfo)
PASS_FN(probe_sync, sync)
PASS_FN(probe_aread, aread)
PASS_FN(probe_awrite, awrite)
PASS_FN(probe_suspend, suspend)
PASS_FN(probe_listio, listio)
TRANSFER_FN(probe_pread, pread)
TRANSFER_FN(probe_pread64, pread64)
TRANSFER_FN(probe_pwrite, pwrite)
TRANSFER_FN(probe_pwrite64, pwrite64)
PASS_FN(probe_flush, flush)

VREL_option probe_options[] = {
    {'F', "lock", kLock, kLock, 0, 0, 0, nullptr, "Hold a per-file lock"},
    {'F', "badfd", kBadFd, kBadFd, 0, 0, 0, nullptr, "Hand out no descriptor"},
    {'F', "clobber", kClobber, kClobber, 0, 0, 0, nullptr, "Clear errno after transfers"},
};

}  // namespace

extern "C" {
VREL_ep probe_ep = {probe_open,   probe_rw,      probe_write,  probe_seek,    probe_fcntl,
                    probe_close,  probe_trunc,   probe_fstat,  probe_ffinfo,  probe_sync,
                    probe_aread,  probe_awrite,  probe_suspend, probe_listio, probe_pread,
                    probe_pread64, probe_pwrite, probe_pwrite64, probe_flush};
VREL_module_definition probe_definition = {"probe", 0, 0, "", nullptr, 3, probe_options};
VREL_module_table probe_table = {&probe_ep, &probe_definition};
}
