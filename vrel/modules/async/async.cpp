// The async module: open, close and the slots of one file whose requests are served by
// worker threads (the queue and the workers are in async_queue.cpp).
//
// Decisions of this module:
// - An open whose workers cannot run (nthread 0, no thread library, a thread that cannot be
//   created for every worker) fails with EAGAIN instead of leaving requests waiting for ever.
// - Positioned reads and writes (pread, pwrite) leave the module's file position alone, as
//   the calls they stand for do; they raise the size when they write past it.
// - A truncation sets the size and keeps the position, as ftruncate does.
// - A seek to a negative position, or with another whence, fails with EINVAL; so does a
//   transfer whose whence would place it there.
// - An open with O_APPEND places every write that is not a positioned call at the end of the
//   file and leaves the position after it (an append of no bytes leaves it where it was, as
//   write(2) does; the children never get O_APPEND, which would send positioned writes to the
//   end as well); a positioned write goes where it is asked.
//   The end of the file for an append or a seek from the end is asked from the file (after
//   the queued requests), since other opens of the file may have written; after a read the
//   position is where the read ended, and the size is raised to it when the read saw more.
// - Every transfer reaches a child at an explicit place (whence 0). An asynchronous one moves
//   the position and raises the size by its count when it is queued, so that the requests
//   after it, a seek to the end or a stat see the file as it will be once it has completed.
// - Callers are served one at a time per file (a lock of the module's own around every slot
//   that uses the synchronous slot, the position or the size), so that threads of the
//   application sharing a descriptor do not overwrite each other's request.
// - The close first waits for the queued requests, so that no worker still uses a child
//   being closed; children whose worker never ran are closed by the close itself.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "async.h"
#include "child_call.h"
#include "output_naming.h"
#include "vrel_runtime.h"

namespace {

constexpr const char *kStem = "async";

// Bits of the stack entry's flags.
constexpr int64_t kOptStats = 0x1;
constexpr int64_t kOptModules = 0x2;
constexpr int64_t kOptSystemScope = 0x4;
constexpr int64_t kOptDebug = 0x8;
constexpr int64_t kOptSpin = 0x10;
constexpr int64_t kOptPrivate = 0x20;
constexpr int64_t kOptVariables = 0x40;

async_file *priv_of(VREL_info *info) { return static_cast<async_file *>(info->priv); }

bool debug_on(const async_file *a) { return a->debug && a->stats != nullptr; }

void put_vars(async_file *a, char *const *values) {
  for (int k = 0; k < a->nvars; ++k)
    _vrel_putenv(a->var_names[k], values[k] != nullptr ? values[k] : "");
}

void unput_vars(async_file *a) {
  for (int k = 0; k < a->nvars; ++k) _vrel_unputenv(a->var_names[k]);
}

// Splits the variables text into names and per-worker values.
void parse_variables(async_file *a, const char *text) {
  if (a->stats != nullptr) fprintf(a->stats, "var_list=%s\n", text);
  char **items = VREL_get_strings(ASYNC_MAX_VARS, text, nullptr, ';');
  if (items == nullptr) return;
  for (int i = 0; i < ASYNC_MAX_VARS; ++i) {
    char *item = items[i];
    char *eq = item != nullptr ? strchr(item, '=') : nullptr;
    if (eq == nullptr) continue;
    *eq = '\0';
    const int k = a->nvars++;
    a->var_names[k] = strdup(item);
    char **values = VREL_get_strings(a->nthread, eq + 1, "", ':');
    for (int w = 0; w < a->nthread && values != nullptr; ++w) {
      a->workers[w].values[k] = values[w];
      values[w] = nullptr;
    }
    VREL_free_strings(values, a->nthread);
  }
  VREL_free_strings(items, ASYNC_MAX_VARS);
}

void free_file(async_file *a) {
  for (char *&n : a->var_names) free(n);
  for (ati &w : a->workers)
    for (char *&v : w.values) free(v);
  free(a->tcbs);
  free(a);
}

void destroy_sync(async_file *a) {
  for (int i = 0; i < a->naio; ++i) aio_gate_destroy(&a->tcbs[i].gate);
  aio_gate_destroy(&a->stack_changed);
  aio_gate_destroy(&a->startup);
  if (async_pt.mutex_destroy != nullptr) {
    async_pt.mutex_destroy(&a->stack_lock);
    async_pt.mutex_destroy(&a->caller_lock);
  }
}

// Opens a private child for a worker from a copy of the module's child stack.
VREL_info *open_private_child(async_file *a, ati &w, VREL_stack_entry *below) {
  auto *stack = static_cast<VREL_stack_entry *>(calloc(VREL_STACK_MAX, sizeof(VREL_stack_entry)));
  if (stack == nullptr) return nullptr;
  _VREL_copy_stack(stack, below, VREL_STACK_MAX);
  put_vars(a, w.values);
  VREL_info *child = VRELVREL_open(stack, w.name, w.flags, w.mode, w.extra);
  unput_vars(a);
  _VREL_clear_stack(stack, VREL_STACK_MAX);
  free(stack);
  return child;
}

// Starts worker w; false when it cannot run.
bool start_worker(async_file *a, ati &w, pthread_attr_t *attr, bool have_attr) {
  if (w.child == nullptr || async_pt.create == nullptr) return false;
  if (async_pt.create(&w.tid, have_attr ? attr : nullptr, async_aio_startup, &w) != 0)
    return false;
  async_lock(&a->startup.mutex);
  while (w.state != 1 && async_pt.cond_wait != nullptr)
    async_pt.cond_wait(&a->startup.cond, &a->startup.mutex);
  a->startup.flag = 0;
  async_unlock(&a->startup.mutex);
  return true;
}

// Holds the file's caller lock for one slot call.
class Caller {
 public:
  explicit Caller(async_file *a) : a_(a) { async_lock(&a_->caller_lock); }
  ~Caller() { async_unlock(&a_->caller_lock); }
  Caller(const Caller &) = delete;
  Caller &operator=(const Caller &) = delete;

 private:
  async_file *a_;
};

// The size of the file as it is now: what other opens of it wrote counts too. The requests
// still queued are waited for first, so that the file holds what they write.
int64_t fresh_size(async_file *a) {
  async_wait_all(a);
  struct stat64 st;
  VREL_packet sp;
  VREL_packet_prepare(&sp, VREL_CODE_FSTAT64);
  sp.stat_buf = &st;
  if (vrel_child_call(a->main_child, &VREL_ep::fstat64, &sp, kStem, __LINE__) == 0) a->size = st.st_size;
  return a->size;
}

// The place that whence and offset name, or -1 (EINVAL in the packet) for a place before the
// start or an unknown whence.
int64_t place_of(async_file *a, VREL_packet *p) {
  int64_t at;
  switch (p->aio_whence) {
    case -1: at = a->position; break;
    case 0: at = p->acb->aio_offset; break;
    case 1: at = a->position + p->acb->aio_offset; break;
    case 2: at = fresh_size(a) + p->acb->aio_offset; break;
    default: at = -1; break;
  }
  if (at < 0) {
    p->aio_return = -1;
    p->aio_errno = EINVAL;
    errno = EINVAL;
    return -1;
  }
  return at;
}

VREL_info *async_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                      vrel_extra *extra);

}  // namespace

namespace {

// Where a transfer that is not a positioned call goes: where its whence names, an appending
// write of some bytes at the end of the file (one of no bytes moves nothing, as on a plain
// file); the packet then carries that place (whence 0), and the position moves only when the
// transfer has moved bytes. False (EINVAL in the packet) for a place before the start.
bool place(async_file *a, VREL_packet *p) {
  const bool appends = (p->code & 1) && a->append && p->acb->aio_nbytes > 0;
  const int64_t at = appends ? fresh_size(a) : place_of(a, p);
  if (at < 0) return false;
  p->acb->aio_offset = at;
  p->aio_whence = 0;
  return true;
}

// The position and size after a transfer that moved n bytes at the packet's place (a failed
// one, n < 0, moves nothing).
void advance(async_file *a, const VREL_packet *p, bool positioned, int64_t n) {
  if (n < 0) return;
  const int64_t end = static_cast<int64_t>(p->acb->aio_offset) + n;
  if (n > 0 && a->size < end) a->size = end;  // a read that got bytes there saw them written
  if (!positioned) a->position = end;
}

int async_rw(VREL_info *info, VREL_packet *p) {
  async_file *a = priv_of(info);
  Caller one(a);
  const bool positioned = p->cmd == 1 && p->aio_whence == 0;
  if (!positioned && !place(a, p)) return -1;
  tcb *t = async_add_to_stack(a, p, 1);
  aio_tcb_wait(a, t);
  const int r = p->aio_return;
  advance(a, p, positioned, r);
  return r;
}

// An asynchronous request is placed as a synchronous one would be, and the position and size
// move at once by its count, as they will be when it has completed.
int async_arw(VREL_info *info, VREL_packet *p) {
  async_file *a = priv_of(info);
  Caller one(a);
  const bool positioned = p->cmd == 1 && p->aio_whence == 0;
  if (!positioned && !place(a, p)) return -1;
  if (debug_on(a))
    fprintf(a->stats, " async aio_%s : add_to_stack packet=%d\n", (p->code & 1) ? "write" : "read",
            static_cast<int>(reinterpret_cast<intptr_t>(p)));
  async_add_to_stack(a, p, 0);
  // A read reaches no further than the end of the file as the module knows it.
  int64_t n = static_cast<int64_t>(p->acb->aio_nbytes);
  if (!(p->code & 1) && a->size - p->acb->aio_offset < n) n = a->size - p->acb->aio_offset;
  advance(a, p, positioned, n);
  return 0;
}

int64_t async_lseek64(VREL_info *info, VREL_packet *p) {
  async_file *a = priv_of(info);
  Caller one(a);
  if (p->aio_whence == -1) p->aio_whence = 3;  // a seek names its origin
  const int64_t at = place_of(a, p);
  if (at >= 0) a->position = at;
  return at;
}

int async_listio(VREL_info *info, VREL_packet *p) {
  for (int i = 0; i < p->nent && p->list != nullptr; ++i) {
    VREL_packet *sub = p->list[i];
    const int opcode = sub->acb->aio_lio_opcode;
    if (opcode != 0 && opcode != 1) {
      fprintf(stderr, getmsg_zeltk_vrel(14), opcode);
      return -1;
    }
    if (p->mode != 0)
      async_arw(info, sub);
    else
      async_rw(info, sub);
  }
  return 0;
}

int async_suspend64(VREL_info *info, VREL_packet *p) {
  async_file *a = priv_of(info);
  Caller one(a);
  VREL_packet *first = (p->list != nullptr) ? p->list[0] : nullptr;
  async_lock(&a->stack_lock);
  a->suspend_count += 1;
  tcb *found = nullptr;
  for (int i = 1; i < a->naio && first != nullptr; ++i) {
    if (debug_on(a)) fprintf(a->stats, " find_in_stack : i=%d/%d\n", i, a->naio);
    if (a->tcbs[i].pck == first) {
      found = &a->tcbs[i];
      break;
    }
  }
  if (found != nullptr && found->tio_status == 1) {
    a->sync_tcb = found;
    a->pop_to_top += 1;
    if (debug_on(a)) fprintf(a->stats, "find_in_stack : pop %d to 0\n", found->slot);
  }
  async_unlock(&a->stack_lock);
  if (found != nullptr) {
    if (debug_on(a))
      fprintf(a->stats, "async_suspend : found pck=%d at tcb[%d]\n",
              static_cast<int>(reinterpret_cast<intptr_t>(first)), found->slot);
    const int already = aio_tcb_wait(a, found);
    async_lock(&a->stack_lock);
    a->done_by_suspend += already;
    async_unlock(&a->stack_lock);
  } else if (debug_on(a)) {
    fprintf(a->stats, " async_suspend : did not find subpck=%d\n",
            static_cast<int>(reinterpret_cast<intptr_t>(first)));
  }
  if (debug_on(a) && first != nullptr) fprintf(a->stats, " aio_suspend : aio_ret=%d\n", first->aio_return);
  return 0;
}

int async_fcntl(VREL_info *info, VREL_packet *p) {
  return vrel_child_call(priv_of(info)->main_child, &VREL_ep::fcntl, p, kStem, __LINE__);
}

int async_fstat64(VREL_info *info, VREL_packet *p) {
  return vrel_child_call(priv_of(info)->main_child, &VREL_ep::fstat64, p, kStem, __LINE__);
}

int async_ffinfo(VREL_info *info, VREL_packet *p) {
  return vrel_child_call(priv_of(info)->main_child, &VREL_ep::ffinfo, p, kStem, __LINE__);
}

// Waits for all, then passes the packet to the child of every worker in turn.
int to_every_worker(VREL_info *info, VREL_packet *p, VREL_op_fn VREL_ep::*slot) {
  async_file *a = priv_of(info);
  Caller one(a);
  async_wait_all(a);
  int r = 0;
  for (int i = 0; i < a->nthread; ++i) {
    if (a->workers[i].child == nullptr) continue;
    r = vrel_child_call(a->workers[i].child, slot, p, kStem, __LINE__);
  }
  return r;
}

int async_sync(VREL_info *info, VREL_packet *p) { return to_every_worker(info, p, &VREL_ep::sync); }
int async_flush(VREL_info *info, VREL_packet *p) {
  return to_every_worker(info, p, &VREL_ep::flush);
}

int async_trunc(VREL_info *info, VREL_packet *p) {
  int r = to_every_worker(info, p, &VREL_ep::trunc);
  if (r == 0) {
    Caller one(priv_of(info));
    priv_of(info)->size = p->acb->aio_offset;
  }
  return r;
}

int async_close(VREL_info *info, VREL_packet *p) {
  async_file *a = priv_of(info);
  async_wait_all(a);
  for (int i = 0; i < a->nthread; ++i) {
    ati &w = a->workers[i];
    VREL_packet_prepare(&w.close_packet,
                        (i == 0 || a->private_child) ? VREL_CODE_CLOSE : VREL_CODE_WORKER_EXIT);
    w.close_packet.printed = p->printed;
    if (a->stats != nullptr)
      fprintf(a->stats, "async_close  ati[%d].child=%p ati[%d].count=%d\n", i,
              static_cast<void *>(w.child), i, w.count);
    if (w.state == 1) aio_tcb_wait(a, async_add_to_stack(a, &w.close_packet, 0));
  }
  for (int i = 0; i < a->nthread; ++i) {
    if (a->workers[i].state == 1 && async_pt.join != nullptr)
      async_pt.join(a->workers[i].tid, nullptr);
  }
  // Every running worker has closed its own child; worker 0's is the main child.
  const bool main_closed = a->nthread > 0 && a->workers[0].state == 1;
  // Children whose worker never ran.
  for (int i = 1; i < a->nthread; ++i) {
    ati &w = a->workers[i];
    if (a->private_child && w.state != 1 && w.child != nullptr && w.child != a->main_child) {
      VREL_packet cp;
      VREL_packet_prepare(&cp, VREL_CODE_CLOSE);
      cp.printed = p->printed;
      vrel_child_close(w.child, &cp, kStem, __LINE__);
    }
  }
  if (!main_closed && a->main_child != nullptr)
    vrel_child_close(a->main_child, p, kStem, __LINE__);
  if (a->stats != nullptr) {
    fprintf(a->stats, "async_close : suspend_count   =%d\n", a->suspend_count);
    fprintf(a->stats, "async_close : delist_count    =%d\n", a->delist_count);
    fprintf(a->stats, "async_close : pop_to_top      =%d\n", a->pop_to_top);
    fprintf(a->stats, "async_close : done_by_suspend =%d\n", a->done_by_suspend);
    fprintf(a->stats, "async_close : post_had_to_wait=%d\n", a->post_had_to_wait);
    fprintf(a->stats, "async_close : spin_count      =%lld\n",
            static_cast<long long>(a->spin_count));
    fflush(a->stats);
  }
  destroy_sync(a);
  if (a->stats != nullptr) VREL_fclose(a->stats, 0);
  free_file(a);
  info->priv = nullptr;
  if (info->lock != nullptr) _vrel_unlock(info->lock);
  free(info);
  return 0;
}

}  // namespace

extern "C" {
VREL_ep async_ep = {
    async_open,  async_rw,    async_rw,     async_lseek64, async_fcntl,     async_close,
    async_trunc, async_fstat64, async_ffinfo, async_sync,  async_arw,       async_arw,
    async_suspend64, async_listio, async_rw, async_rw,     async_rw,        async_rw,
    async_flush,
};
}  // extern "C"

namespace {

VREL_info *async_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                      vrel_extra *extra) {
  async_load_pthreads();
  auto *info = static_cast<VREL_info *>(calloc(1, sizeof(VREL_info)));
  auto *a = static_cast<async_file *>(calloc(1, sizeof(async_file)));
  auto fail = [&](int err) -> VREL_info * {
    if (a != nullptr && a->stats != nullptr) VREL_fclose(a->stats, 0);
    if (a != nullptr) free_file(a);
    free(info);
    if (extra != nullptr) extra->error = err;
    errno = err;
    return nullptr;
  };
  if (info == nullptr || a == nullptr) return fail(ENOMEM);
  info->ep = &async_ep;
  info->priv = a;
  a->private_child = (entry->flags & kOptPrivate) != 0;
  a->append = (flags & O_APPEND) != 0;
  flags &= ~O_APPEND;  // the module places appends: children write where they are told
  a->spin = (entry->flags & kOptSpin) != 0;
  a->debug = (entry->flags & kOptDebug) != 0;

  if (entry->flags & (kOptStats | kOptDebug)) {
    char *path = unique_fname("zeltk", "vrel", entry->strs[0], "txt", 0);
    int shared = 0;
    if (path != nullptr) a->stats = VREL_fopen(path, "w", &shared, 0);
    free(path);
    if ((entry->flags & kOptModules) && a->stats != nullptr && entry->strs[1] != nullptr)
      fprintf(a->stats, "modules=%s\n", entry->strs[1]);
  }

  int64_t nthread = entry->ints[0];
  if (nthread < 0) nthread = 1;
  if (nthread > ASYNC_MAX_THREADS) nthread = ASYNC_MAX_THREADS;
  int64_t naio = entry->ints[1];
  if (naio < 2) naio = 2;
  if (naio > ASYNC_MAX_AIO) naio = ASYNC_MAX_AIO;
  a->nthread = static_cast<int>(nthread);
  a->naio = static_cast<int>(naio);
  if (debug_on(a)) fprintf(a->stats, "async_open : nthread=%d\n", a->nthread);
  a->next_free = 1;
  a->next_serve = 1;

  if ((entry->flags & kOptVariables) && entry->strs[2] != nullptr && a->nthread > 0)
    parse_variables(a, entry->strs[2]);

  a->tcbs = static_cast<tcb *>(calloc(static_cast<size_t>(a->naio), sizeof(tcb)));
  if (a->tcbs == nullptr) return fail(ENOMEM);
  for (int i = 0; i < a->naio; ++i) {
    a->tcbs[i].slot = i;
    aio_gate_init(&a->tcbs[i].gate);
  }
  if (async_pt.mutex_init != nullptr) {
    async_pt.mutex_init(&a->stack_lock, nullptr);
    async_pt.mutex_init(&a->caller_lock, nullptr);
  }
  aio_gate_init(&a->stack_changed);
  aio_gate_init(&a->startup);

  static char *const no_values[ASYNC_MAX_VARS] = {};
  put_vars(a, a->nthread > 0 ? a->workers[0].values : no_values);
  if (extra != nullptr) extra->error = 0;
  VREL_info *child = VRELVREL_open(entry + 1, name, flags, mode, extra);
  const int open_errno = extra != nullptr && extra->error != 0 ? extra->error : errno;
  unput_vars(a);
  if (child == nullptr) {
    destroy_sync(a);
    return fail(open_errno != 0 ? open_errno : EIO);
  }
  info->child = child;
  child->parent = info;
  a->main_child = child;
  struct stat64 st;
  VREL_packet sp;
  VREL_packet_prepare(&sp, VREL_CODE_FSTAT64);
  sp.stat_buf = &st;
  a->size = vrel_child_call(child, &VREL_ep::fstat64, &sp, kStem, __LINE__) == 0 ? st.st_size : 0;
  a->position = 0;

  pthread_attr_t attr;
  const bool have_attr = async_pt.attr_init != nullptr && async_pt.attr_init(&attr) == 0;
  if (have_attr) {
    if (async_pt.attr_setstacksize != nullptr) async_pt.attr_setstacksize(&attr, 2048000);
    if (async_pt.attr_setscope != nullptr)
      async_pt.attr_setscope(&attr, (entry->flags & kOptSystemScope) ? PTHREAD_SCOPE_SYSTEM
                                                                      : PTHREAD_SCOPE_PROCESS);
  }
  const int worker_flags = flags & ~(O_CREAT | O_TRUNC);
  int running = 0;
  for (int i = 0; i < a->nthread; ++i) {
    ati &w = a->workers[i];
    w.a = a;
    w.state = 0;
    w.name = name;
    w.flags = worker_flags;
    w.mode = mode;
    w.extra = extra;
    w.child = (a->private_child && i > 0) ? open_private_child(a, w, entry + 1) : child;
    if (start_worker(a, w, &attr, have_attr)) {
      ++running;
    } else {
      w.state = 3;
    }
  }
  if (have_attr && async_pt.attr_destroy != nullptr) async_pt.attr_destroy(&attr);

  if (running == 0) {
    // Nobody would serve a request: undo the open.
    if (a->stats != nullptr) fprintf(a->stats, "async_open : no worker thread is running\n");
    else if (VREL_file != nullptr) fprintf(VREL_file, "async_open : no worker thread is running\n");
    VREL_packet cp;
    for (int i = 1; i < a->nthread; ++i) {
      ati &w = a->workers[i];
      if (w.child != nullptr && w.child != child) {
        VREL_packet_prepare(&cp, VREL_CODE_CLOSE);
        vrel_child_close(w.child, &cp, kStem, __LINE__);
      }
    }
    VREL_packet_prepare(&cp, VREL_CODE_CLOSE);
    vrel_child_close(child, &cp, kStem, __LINE__);
    destroy_sync(a);
    return fail(EAGAIN);
  }
  return info;
}

VREL_option async_options[] = {
    {'I', "nthread", 0, 0, 0, 0, 1, "1", "The number of aio threads"},
    {'I', "naio", 0, 0, 1, 0, 1, "1", "The maximum number of outstanding aio requests"},
    {'S', "stats", kOptStats, kOptStats, 0, 0, 0, "stats_env", "Output statistics"},
    {'F', "nostats", 0, kOptStats, 0, 0, 0, nullptr, "Do not output statistics on close"},
    {'S', "modules", kOptModules, kOptModules, 1, 0, 0, "stats_env",
     "modules specification string for child"},
    {'S', "nomodules", 0, kOptModules, 1, 0, 0, "stats_env", "Use default modules specification"},
    {'S', "variables", kOptVariables, kOptVariables, 2, 0, 0, "stats_env",
     "varibles to be set for child modules"},
    {'F', "process_scope", 0, kOptSystemScope, 0, 0, 0, nullptr,
     "aio threads are created in process scope"},
    {'F', "system_scope", kOptSystemScope, kOptSystemScope, 0, 0, 0, nullptr,
     "aio threads are created in process scope"},
    {'F', "private", kOptPrivate, kOptPrivate, 0, 0, 0, nullptr, "threads each have a private fd"},
    {'F', "shared", 0, kOptPrivate, 0, 0, 0, nullptr, "threads shared the same fd"},
    {'F', "spin", kOptSpin, kOptSpin, 0, 0, 0, nullptr, "spin "},
    {'F', "nospin", 0, kOptSpin, 0, 0, 0, nullptr, ""},
    {'F', "debug", kOptDebug, kOptDebug, 0, 0, 0, nullptr, "generate debug output"},
    {'F', "nodebug", 0, kOptDebug, 0, 0, 0, nullptr, "do not generate debug output"},
};
static_assert(sizeof async_options / sizeof async_options[0] == 15);

}  // namespace

extern "C" {

VREL_module_definition async_definition = {
    "async", 0, VREL_SLOT_ASYNC,
    "/system_scope/stats=stats_env/nostats/nthread=1/naio=10/modules={ulvan}/nomodules/nodebug/"
    "shared",
    nullptr, static_cast<int>(sizeof(async_options) / sizeof(async_options[0])), async_options,
};

VREL_module_table VREL_async_table = {&async_ep, &async_definition};

}  // extern "C"
