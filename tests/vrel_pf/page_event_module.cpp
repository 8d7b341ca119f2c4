// A user module for the pf tests, loaded through VREL_USER_MODULES and placed below pf: it
// answers the page events of the module above with 1 and counts them, and with its option
// "async" serves asynchronous reads and writes on a worker thread of its own, completed at
// the suspend request, so that pf's prefetch and write-behind meet real asynchronous
// transfers; with "noffinfo" it refuses the file-system information request. It keeps the
// order of the truncation and sync requests it passes on.
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "vrel_runtime.h"
#include "../../vrel/modules/trace/pf_page_event.h"

extern "C" {
int pgev_events = 0;          // page events answered
int pgev_persistent = 0;      // of them, persistent pages
long long pgev_last_offset = -1;
int pgev_async_done = 0;      // transfers completed by the worker thread
char pgev_log[256] = "";      // 'T' for each truncation, 'S' for each sync, in order
extern VREL_ep pgev_ep;
}

namespace {

constexpr int64_t kAsync = 0x1;
constexpr int64_t kNoFfinfo = 0x2;
std::mutex counters;

struct pgev_file {
  bool async = false;
  bool no_ffinfo = false;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<VREL_packet *, VREL_packet>> queue;  // packet, its copy when queued
  bool stop = false;
  std::thread worker;
};

pgev_file *priv(VREL_info *info) { return static_cast<pgev_file *>(info->priv); }

void work(VREL_info *info) {
  pgev_file *g = priv(info);
  for (;;) {
    VREL_packet *p;
    // The transfer runs on the copy taken when it was queued: the module above may mark its
    // packet while it waits.
    VREL_packet work_copy;
    {
      std::unique_lock<std::mutex> l(g->m);
      g->cv.wait(l, [&] { return g->stop || !g->queue.empty(); });
      if (g->queue.empty()) return;
      p = g->queue.front().first;
      work_copy = g->queue.front().second;
    }
    work_copy.acb = &work_copy.aiocb;
    work_copy.self = &work_copy;
    VREL_info *child = info->child;
    if (work_copy.code & 1) child->ep->write(child, &work_copy);
    else child->ep->read(child, &work_copy);
    std::lock_guard<std::mutex> l(g->m);
    g->queue.pop_front();
    p->aio_return = work_copy.aio_return;
    p->aio_errno = work_copy.aio_errno;
    p->done = 1;
    {
      std::lock_guard<std::mutex> c(counters);
      ++pgev_async_done;
    }
    g->cv.notify_all();
  }
}

VREL_info *pgev_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                     vrel_extra *extra) {
  VREL_info *child = VRELVREL_open(entry + 1, name, flags, mode, extra);
  if (child == nullptr) return nullptr;
  auto *info = static_cast<VREL_info *>(calloc(1, sizeof(VREL_info)));
  auto *g = new pgev_file;
  info->priv = g;
  info->child = child;
  child->parent = info;
  info->ep = &pgev_ep;
  g->async = (entry->flags & kAsync) != 0;
  g->no_ffinfo = (entry->flags & kNoFfinfo) != 0;
  if (g->async) g->worker = std::thread(work, info);
  return info;
}

int pass(VREL_info *info, VREL_packet *p, VREL_op_fn VREL_ep::*slot) {
  return (info->child->ep->*slot)(info->child, p);
}

int pgev_rw(VREL_info *info, VREL_packet *p) {
  return pass(info, p, (p->code & 1) ? &VREL_ep::write : &VREL_ep::read);
}

int pgev_async(VREL_info *info, VREL_packet *p) {
  pgev_file *g = priv(info);
  if (!g->async) return pgev_rw(info, p);
  std::lock_guard<std::mutex> l(g->m);
  p->done = 0;
  g->queue.push_back({p, *p});
  g->cv.notify_all();
  return 0;
}

int pgev_suspend(VREL_info *info, VREL_packet *p) {
  pgev_file *g = priv(info);
  if (g->async) {
    std::unique_lock<std::mutex> l(g->m);
    for (int i = 0; i < p->cmd && p->list != nullptr; ++i) {
      VREL_packet *q = p->list[i];
      g->cv.wait(l, [&] {
        for (const auto &x : g->queue)
          if (x.first == q) return false;
        return true;
      });
    }
  }
  p->done = 1;
  return 0;
}

int pgev_fcntl(VREL_info *info, VREL_packet *p) {
  if (p->cmd == VREL_FCNTL_PAGE_INFO) {
    const auto *ev = static_cast<const pf_page_event *>(p->arg);
    std::lock_guard<std::mutex> c(counters);
    ++pgev_events;
    if (ev->code == VREL_CODE_PERSISTENT_PAGE) ++pgev_persistent;
    pgev_last_offset = ev->offset;
    return 1;
  }
  return pass(info, p, &VREL_ep::fcntl);
}

int pgev_close(VREL_info *info, VREL_packet *p) {
  pgev_file *g = priv(info);
  if (g->async) {
    {
      std::lock_guard<std::mutex> l(g->m);
      g->stop = true;
      g->cv.notify_all();
    }
    g->worker.join();
  }
  pthread_mutex_t *lock = info->lock;
  int r = info->child->ep->close(info->child, p);
  delete g;
  if (lock != nullptr) _vrel_unlock(lock);
  free(info);
  return r;
}

int pgev_ffinfo(VREL_info *info, VREL_packet *p) {
  if (priv(info)->no_ffinfo) return -1;
  return pass(info, p, &VREL_ep::ffinfo);
}

int64_t pgev_seek(VREL_info *info, VREL_packet *p) {
  return info->child->ep->lseek64(info->child, p);
}

void note(char what) {
  std::lock_guard<std::mutex> c(counters);
  const size_t n = strlen(pgev_log);
  if (n + 1 < sizeof pgev_log) pgev_log[n] = what;
}

int pgev_trunc(VREL_info *info, VREL_packet *p) {
  note('T');
  return pass(info, p, &VREL_ep::trunc);
}

int pgev_sync(VREL_info *info, VREL_packet *p) {
  note('S');
  return pass(info, p, &VREL_ep::sync);
}

#define PASS_FN(fn, slot) \
  int fn(VREL_info *info, VREL_packet *p) { return pass(info, p, &VREL_ep::slot); }
PASS_FN(pgev_fstat, fstat64)
PASS_FN(pgev_listio, listio)
PASS_FN(pgev_flush, flush)

VREL_option pgev_options[] = {
    {'F', "async", kAsync, kAsync, 0, 0, 0, nullptr, "Asynchronous transfers on a thread"},
    {'F', "noffinfo", kNoFfinfo, kNoFfinfo, 0, 0, 0, nullptr, "Refuse ffinfo"},
};

}  // namespace

extern "C" {
VREL_ep pgev_ep = {pgev_open,  pgev_rw,    pgev_rw,     pgev_seek,    pgev_fcntl,
                   pgev_close, pgev_trunc, pgev_fstat,  pgev_ffinfo,  pgev_sync,
                   pgev_async, pgev_async, pgev_suspend, pgev_listio, pgev_rw,
                   pgev_rw,    pgev_rw,    pgev_rw,     pgev_flush};
VREL_module_definition pgev_definition = {"pgev", 0, 0, "", nullptr, 2, pgev_options};
VREL_module_table pgev_table = {&pgev_ep, &pgev_definition};
}
