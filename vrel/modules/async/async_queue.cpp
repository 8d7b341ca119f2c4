// The request queue of the async module and its worker threads: the thread functions bound
// from the thread library (or, in a build for a thread checker, at link time), the one-shot
// gates, queueing, waiting, and the worker loop.
//
// Besides the one signal per queued request, a worker that takes a request while others are
// still queued opens the stack-changed gate again, so that a sleeping worker takes the next
// one and queued requests are served in parallel.
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "async.h"
#include "child_call.h"
#include "vrel_runtime.h"

extern "C" {
// Filled by async_load_pthreads. Until then, or after a failed load, each entry is null, so
// callers here test an entry before using it.
async_pthreads async_pt = {};
}

namespace {

constexpr const char *kStem = "async";

// The flag alone is not enough, because the callers hand stats straight to fprintf.
bool debug_on(const async_file *a) { return a->debug && a->stats != nullptr; }

#ifndef ZELTK_VREL_DIRECT_PTHREADS
// The cast gives the untyped dlsym result the type of the table entry. A symbol the library lacks
// leaves that entry null, which the wrappers treat as unbound.
template <typename F>
void bind(void *lib, F &pointer, const char *symbol) {
  pointer = reinterpret_cast<F>(dlsym(lib, symbol));
}
#endif

// First queued slot (tio_status 1) from `from` to the end, then from 1 up to `from` - 1.
tcb *first_with(async_file *a, int from, bool want_free) {
  // With want_free the search is for an empty slot instead. The caller holds the stack lock, and
  // slot 0 is never returned. With naio 8 and from 5 the order is 5, 6, 7, 1, 2, 3, 4; with from 8
  // the first pass is empty and the second covers 1 to 7, so a cursor one past the end needs no
  // wrapping by the caller.
  for (int pass = 0; pass < 2; ++pass) {
    const int lo = pass == 0 ? from : 1;
    const int hi = pass == 0 ? a->naio : from;
    for (int i = lo < 1 ? 1 : lo; i < hi; ++i) {
      tcb *t = &a->tcbs[i];
      if (want_free ? t->pck == nullptr : (t->pck != nullptr && t->tio_status == 1)) return t;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

// The link-time table is filled by position, so its order must match the field order of
// async_pthreads. In the other build the library handle is never closed, which keeps the bound
// pointers valid for the life of the process.
void async_load_pthreads(void) {
  static bool loaded = false;  // opens run under the global lock
  if (loaded) return;
  // Set before the attempt, so a failed open is reported once and not tried again.
  loaded = true;
#ifdef ZELTK_VREL_DIRECT_PTHREADS
  // Bound at link time, so that a thread checker that intercepts the thread functions sees
  // the module's threads and locks (a build for tests, option ZELTK_VREL_DIRECT_PTHREADS).
  async_pt = {pthread_attr_destroy, pthread_attr_init,     pthread_attr_setscope,
              pthread_attr_setstacksize, pthread_cond_destroy, pthread_cond_init,
              pthread_cond_signal,  pthread_cond_wait,     pthread_create,
              pthread_exit,         pthread_join,          pthread_mutex_destroy,
              pthread_mutex_init,   pthread_mutex_lock,    pthread_mutex_unlock,
              pthread_mutexattr_destroy, pthread_mutexattr_init, pthread_mutexattr_settype};
#else
  void *lib = dlopen("libpthread.so.0", RTLD_NOW);
  if (lib == nullptr) {
    // Saved first, since dlerror and the message call may change errno.
    const int err = errno;
    const char *why = dlerror();
    fprintf(stderr, getmsg_zeltk_vrel(27), "async_load_pthreads", "libpthread.so.0", err,
            why != nullptr ? why : "");
    return;
  }
  async_pthreads &p = async_pt;
  bind(lib, p.attr_destroy, "pthread_attr_destroy");
  bind(lib, p.attr_init, "pthread_attr_init");
  bind(lib, p.attr_setscope, "pthread_attr_setscope");
  bind(lib, p.attr_setstacksize, "pthread_attr_setstacksize");
  bind(lib, p.cond_destroy, "pthread_cond_destroy");
  bind(lib, p.cond_init, "pthread_cond_init");
  bind(lib, p.cond_signal, "pthread_cond_signal");
  bind(lib, p.cond_wait, "pthread_cond_wait");
  bind(lib, p.create, "pthread_create");
  bind(lib, p.exit, "pthread_exit");
  bind(lib, p.join, "pthread_join");
  bind(lib, p.mutex_destroy, "pthread_mutex_destroy");
  bind(lib, p.mutex_init, "pthread_mutex_init");
  bind(lib, p.mutex_lock, "pthread_mutex_lock");
  bind(lib, p.mutex_unlock, "pthread_mutex_unlock");
  bind(lib, p.mutexattr_destroy, "pthread_mutexattr_destroy");
  bind(lib, p.mutexattr_init, "pthread_mutexattr_init");
  bind(lib, p.mutexattr_settype, "pthread_mutexattr_settype");
#endif
}

void async_lock(pthread_mutex_t *m) {
  if (async_pt.mutex_lock != nullptr) async_pt.mutex_lock(m);
}

void async_unlock(pthread_mutex_t *m) {
  if (async_pt.mutex_unlock != nullptr) async_pt.mutex_unlock(m);
}

void aio_gate_init(aio_gate *gate) {
  if (async_pt.mutex_init != nullptr) async_pt.mutex_init(&gate->mutex, nullptr);
  if (async_pt.cond_init != nullptr) async_pt.cond_init(&gate->cond, nullptr);
  gate->flag = 0;
}

// The status word is written under the gate's mutex before the signal, so a waiter that gets
// through the gate sees it. The flag remembers an opening that nobody was waiting for, but
// openings do not add up: two before one wait let only one waiter through.
void aio_gate_set(aio_gate *gate, int *status, int value, int print, const char *text) {
  async_lock(&gate->mutex);
  if (print && VREL_file != nullptr) {
    fprintf(VREL_file, "aio_gate_set : %s\n", text);
    fflush(VREL_file);
  }
  gate->flag = 1;
  if (status != nullptr) *status = value;
  if (async_pt.cond_signal != nullptr) async_pt.cond_signal(&gate->cond);
  async_unlock(&gate->mutex);
}

// No thread may still be waiting on the gate or holding its mutex at this point.
void aio_gate_destroy(aio_gate *gate) {
  if (async_pt.mutex_destroy != nullptr) async_pt.mutex_destroy(&gate->mutex);
  if (async_pt.cond_destroy != nullptr) async_pt.cond_destroy(&gate->cond);
}

}  // extern "C"

namespace {

// Waits until the gate is open and closes it again; true when it was open on entry.
bool gate_wait(aio_gate *gate) {
  async_lock(&gate->mutex);
  const bool already = gate->flag == 1;
  // The loop is needed because a condition wait can return without a signal, or after another
  // waiter has already closed the gate. While the wait function is unbound it falls through
  // instead of blocking.
  while (gate->flag != 1 && async_pt.cond_wait != nullptr)
    async_pt.cond_wait(&gate->cond, &gate->mutex);
  gate->flag = 0;
  async_unlock(&gate->mutex);
  return already;
}

}  // namespace

extern "C" {

// Blocks until async_delist opens the slot's gate, then frees the slot. The gate's mutex is
// released before the stack lock is taken; async_delist nests them the other way round, stack lock
// first, so holding both here could deadlock. Returns 1 when the request had finished before the
// call. The result stays in the packet, as only the slot is cleared.
int aio_tcb_wait(async_file *a, tcb *t) {
  const bool already = gate_wait(&t->gate);
  async_lock(&a->stack_lock);
  t->pck = nullptr;
  t->tio_status = 0;
  async_unlock(&a->stack_lock);
  return already ? 1 : 0;
}

// Picks the slot that is best to wait for. A finished one wins at once, whatever its age, because
// waiting on it does not block; otherwise the lowest age does. With ages 7 and 5 both unfinished,
// the slot with 5 is returned. Slot 0 is left out. The lock is dropped before the caller uses the
// result, so two threads must not wait on the same slot.
tcb *async_find_oldest_in_stack(async_file *a) {
  async_lock(&a->stack_lock);
  tcb *oldest = nullptr;
  for (int i = 1; i < a->naio; ++i) {
    tcb *t = &a->tcbs[i];
    if (t->pck == nullptr) continue;
    if (t->tio_status == 4) {
      oldest = t;
      break;
    }
    if (oldest == nullptr || t->age < oldest->age) oldest = t;
  }
  async_unlock(&a->stack_lock);
  return oldest;
}

// Each round frees one slot, so the loop ends when slots 1 and up hold no packet. Requests added
// meanwhile would prolong it.
void async_wait_all(async_file *a) {
  while (tcb *t = async_find_oldest_in_stack(a)) {
    const int already = aio_tcb_wait(a, t);
    async_lock(&a->stack_lock);
    a->done_by_suspend += already;
    a->suspend_count += 1;
    async_unlock(&a->stack_lock);
  }
}

// A synchronous request takes slot 0 without looking whether it is occupied, so the caller must be
// done with the previous one. Others take a free slot from next_free onward; when there is none,
// the call waits for one request to finish, which frees its slot, and searches again.
tcb *async_add_to_stack(async_file *a, VREL_packet *packet, int wait) {
  for (;;) {
    async_lock(&a->stack_lock);
    tcb *t = nullptr;
    if (wait) {
      t = &a->tcbs[0];
      a->sync_tcb = t;
    } else {
      t = first_with(a, a->next_free, true);
      if (t != nullptr) a->next_free = t->slot + 1;
    }
    if (t != nullptr) {
      t->pck = packet;
      // The counter grows under the stack lock, so a lower age means queued earlier.
      t->age = a->age++;
      t->tio_status = 1;
    }
    if (debug_on(a))
      fprintf(a->stats, "add_to_stack_L : wait=%c pck=%p slot=%d\n", wait ? 'T' : 'F',
              static_cast<void *>(packet), t != nullptr ? t->slot : -1);
    async_unlock(&a->stack_lock);
    if (t != nullptr) {
      // Opened after the stack lock is released, so the woken worker does not run straight into a
      // held lock.
      aio_gate_set(&a->stack_changed, nullptr, 0, 0, "stack changed");
      return t;
    }
    tcb *oldest = async_find_oldest_in_stack(a);
    // The slots were emptied between the two locked sections, so look for a free one again.
    if (oldest == nullptr) continue;
    if (debug_on(a))
      fprintf(a->stats,
              "add to stack : no room lets wait on tcb->pck=%d tcb->slot=%d flag=%d "
              "tio_status=%d\n",
              static_cast<int>(reinterpret_cast<intptr_t>(oldest->pck)), oldest->slot,
              oldest->gate.flag, oldest->tio_status);
    const int already = aio_tcb_wait(a, oldest);
    async_lock(&a->stack_lock);
    a->done_by_suspend += already;
    a->suspend_count += 1;
    async_unlock(&a->stack_lock);
  }
}

// Finds the slot by packet address, slot 0 included, and opens its gate with the new status. A
// packet must therefore sit in only one slot at a time, as the search stops at the first match.
void async_delist(ati *worker, VREL_packet *packet, const char *text, int status, int clear) {
  (void)text;
  (void)clear;
  async_file *a = worker->a;
  async_lock(&a->stack_lock);
  a->delist_count += 1;
  for (int i = 0; i < a->naio; ++i) {
    tcb *t = &a->tcbs[i];
    if (t->pck != packet) continue;
    if (packet->code & 2) packet->done = 0;
    if (debug_on(a))
      fprintf(a->stats, "%ld.delist tcb->slot=%d pck=%p\n", _vrel_thread_id(),
              t->slot, static_cast<void *>(packet));
    // Results must be in the packet before this, and the worker must not touch the packet after
    // async_delist returns: the waiter may already have reused it. The stack lock still held here
    // keeps aio_tcb_wait from clearing the slot until the counters are updated.
    aio_gate_set(&t->gate, &t->tio_status, status, 0, "delist");
    break;
  }
  worker->count += 1;
  async_unlock(&a->stack_lock);
}

}  // extern "C"

namespace {

// Grows the worker's page-aligned copy buffer to hold n bytes.
bool copy_room(ati *w, size_t n) {
  if (w->copy_buffer != nullptr && w->copy_size >= n) return true;
  // The old contents are not kept. Pointer and size are reset before the allocation, so a failure
  // leaves a consistent empty buffer.
  free(w->copy_buffer);
  w->copy_buffer = nullptr;
  w->copy_size = 0;
  void *p = nullptr;
  if (posix_memalign(&p, 4096, n + 4096) != 0) return false;
  w->copy_buffer = static_cast<char *>(p);
  // The extra 4096 bytes save reallocations: after a request for 10000 the buffer holds 14096, so
  // one for 14000 reuses it.
  w->copy_size = n + 4096;
  return true;
}

// A request that copies between the worker's child and the source child in aux_ptr: the
// buffer field holds the position in the source child.
void copy_transfer(ati *w, VREL_packet *pk) {
  auto *source = static_cast<VREL_info *>(pk->aux_ptr);
  volatile void *saved_buf = pk->acb->aio_buf;
  // The pointer value itself is the offset: a buffer field of 0x2000 means position 8192 in the
  // source child.
  const auto source_pos = static_cast<int64_t>(reinterpret_cast<intptr_t>(saved_buf));
  const size_t n = pk->acb->aio_nbytes;
  if (!copy_room(w, n)) {
    pk->aio_return = -1;
    pk->aio_errno = ENOMEM;
    return;
  }
  VREL_packet side;
  VREL_packet_prepare(&side, VREL_CODE_READ);
  side.acb->aio_buf = w->copy_buffer;
  side.acb->aio_nbytes = n;
  side.acb->aio_offset = source_pos;
  side.aio_whence = 0;
  pk->acb->aio_buf = w->copy_buffer;
  // Cleared during the child calls, so that the child gets an ordinary packet with a real buffer.
  // Both fields are put back at the end.
  pk->aux_ptr = nullptr;
  // An odd code copies from the source into the worker's child, any other from the child to the
  // source. In both directions aio_return is the count of the worker's own child.
  if (pk->code & 1) {
    int got = vrel_child_call(source, &VREL_ep::read, &side, kStem, __LINE__);
    if (got != static_cast<int>(n)) fprintf(stderr, getmsg_zeltk_vrel(6), got, static_cast<int>(n));
    int put = vrel_child_call(w->child, &VREL_ep::write, pk, kStem, __LINE__);
    pk->aio_return = put;
    if (put != static_cast<int>(n)) fprintf(stderr, getmsg_zeltk_vrel(7), put, static_cast<int>(n));
  } else {
    int got = vrel_child_call(w->child, &VREL_ep::read, pk, kStem, __LINE__);
    pk->aio_return = got;
    if (got != static_cast<int>(n))
      fprintf(stderr, "async_event_handler :source_child read  : %d=read(%d)\n", got,
              static_cast<int>(n));
    side.code = VREL_CODE_WRITE;
    // Only the bytes really read are passed on; a failed read of -1 becomes a length of 0.
    side.acb->aio_nbytes = got > 0 ? static_cast<size_t>(got) : 0;
    int put = vrel_child_call(source, &VREL_ep::write, &side, kStem, __LINE__);
    if (put != got)
      fprintf(stderr, "async_event_handler :source_child read  : %d=write(%d)\n", put, got);
  }
  pk->acb->aio_buf = saved_buf;
  pk->aux_ptr = source;
}

// Takes the next request to serve, or NULL when none is queued (the stack lock is held).
tcb *take_request(async_file *a) {
  // The synchronous request goes first, and this is the only way slot 0 gets served, since
  // first_with skips it. The pointer is cleared so that it is taken once.
  tcb *t = a->sync_tcb;
  a->sync_tcb = nullptr;
  if (t != nullptr && t->pck != nullptr && t->tio_status == 1) {
    if (debug_on(a))
      fprintf(a->stats, " get_from_stack : lets take sync_tcb slot=%d gate.flag=%d\n", t->slot,
              t->gate.flag);
    return t;
  }
  t = first_with(a, a->next_serve, false);
  // Moving the cursor past the served slot keeps low slots from starving high ones. With slots 2
  // and 6 queued and next_serve 3, slot 6 is served first, then the search wraps to 2.
  if (t != nullptr) a->next_serve = t->slot + 1;
  return t;
}

// Runs after the last request was delisted and still reads the async_file, which also contains the
// worker record. That memory must stay valid until the thread has been joined.
void end_worker(ati *w) {
  async_file *a = w->a;
  if (a->stats != nullptr) {
    fprintf(a->stats, "%ld.async_handler : calling pthread_exit()\n", _vrel_thread_id());
    fflush(a->stats);
  }
  for (char *&v : w->values) {
    free(v);
    v = nullptr;
  }
  free(w->copy_buffer);
  w->copy_buffer = nullptr;
}

void async_event_handler(ati *w) {
  async_file *a = w->a;
  const long id = _vrel_thread_id();
  if (debug_on(a)) fprintf(a->stats, "%ld.async_event_handler : on entry\n", id);
  for (;;) {
    async_lock(&a->stack_lock);
    tcb *t = take_request(a);
    if (t == nullptr) {
      async_unlock(&a->stack_lock);
      // A request queued after the unlock is not missed: its gate opening stays set and this wait
      // returns at once. The queue is then searched again, as another worker may have taken the
      // request.
      gate_wait(&a->stack_changed);
      continue;
    }
    // Must precede the search for more work below, which would otherwise find this same slot.
    t->tio_status = 2;
    VREL_packet *pk = t->pck;
    if (debug_on(a))
      fprintf(a->stats, " get_from_stack : code=%d slot=%d pos=%lld\n", pk->code, t->slot,
              static_cast<long long>(pk->acb->aio_offset));
    // Several requests queued before any worker wakes leave just one opening. With three queued,
    // the first worker reopens the gate for a second, and that one for a third.
    const bool more = first_with(a, 1, false) != nullptr;
    async_unlock(&a->stack_lock);
    if (more) aio_gate_set(&a->stack_changed, nullptr, 0, 0, "more queued");

    // Close and exit are tested before the low bit, because everything that gets past them is
    // treated as a read or a write. Each ends only the worker that took it, so stopping a pool
    // takes one such packet per worker.
    if (pk->code == VREL_CODE_CLOSE) {
      if (debug_on(a))
        fprintf(a->stats, "%ld.async_handler : close(packet=%p)\n", id, static_cast<void *>(pk));
      pk->aio_return = vrel_child_close(w->child, pk, kStem, __LINE__);
      async_delist(w, pk, "close", 4, 1);
      return;
    }
    if (pk->code == VREL_CODE_WORKER_EXIT) {
      if (debug_on(a)) fprintf(a->stats, "%ld.async_handler : force_thread_exit(%d)\n", id, 999);
      async_delist(w, pk, "exit", 4, 1);
      return;
    }
    if (debug_on(a))
      fprintf(a->stats, "%ld.async_event_handler : top : packet=%p code=%d\n", id,
              static_cast<void *>(pk), pk->code);
    if (pk->aux_ptr == nullptr) {
      pk->work_start = rtc_vrel();
      pk->aio_return = (pk->code & 1)
                           ? vrel_child_call(w->child, &VREL_ep::write, pk, kStem, __LINE__)
                           : vrel_child_call(w->child, &VREL_ep::read, pk, kStem, __LINE__);
      pk->work_finish = rtc_vrel();
    } else {
      copy_transfer(w, pk);
    }
    if (debug_on(a))
      fprintf(a->stats, "%ld.async_event_handler : bot : packet=%p code=%d\n", id,
              static_cast<void *>(pk), pk->code);
    async_delist(w, pk, "done", 4, 1);
  }
}

}  // namespace

// The state becomes 1 before the startup gate opens. All workers share that gate and openings do
// not add up, so a starter must wait for each worker before creating the next if it wants to see
// every start.
extern "C" void *async_aio_startup(void *arg) {
  auto *w = static_cast<ati *>(arg);
  aio_gate_set(&w->a->startup, &w->state, 1, 0, "started");
  async_event_handler(w);
  end_worker(w);
  if (async_pt.exit != nullptr) async_pt.exit(nullptr);
  return nullptr;
}
