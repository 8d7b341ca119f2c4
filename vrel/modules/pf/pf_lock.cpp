// Locks of pf: its own small lock (a futex word), the cache's shared lock and the page locks
// of a cache in multilock, and the file's lock of an inode. Every lock is tried first; only
// a wait for a lock another thread holds reads the clock, and the wait is added to the
// waiting open's record (an uncontended lock costs no clock read and counts no wait). None
// of pf's modules below starts a thread inside a request, so a process that has one thread
// when a request takes the shared lock still has one when it lets the lock go.
#include <linux/futex.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pf.h"

namespace {

constexpr int kFree = 0, kWaiters = 2;  // and 1: held, no waiter

int exchange(pf_mutex *m, int v) { return __atomic_exchange_n(&m->word, v, __ATOMIC_ACQUIRE); }

void futex(int *word, int op, int value) {
  syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

// Runs lock() and adds the time to *wait when the try failed.
template <typename Try, typename Lock>
void timed(double *wait, Try try_lock, Lock lock) {
  if (try_lock()) [[likely]]
    return;
  const double t0 = rtc_vrel();
  lock();
  *wait += rtc_vrel() - t0;
}

}  // namespace

bool pf_mutex_trylock(pf_mutex *m) { return pf_mutex_try(m); }

void pf_mutex_lock(pf_mutex *m) {
  if (pf_mutex_trylock(m)) return;
  // Marked as waited for, so that the unlock wakes a sleeper.
  while (exchange(m, kWaiters) != kFree) futex(&m->word, FUTEX_WAIT, kWaiters);
}

void pf_mutex_unlock(pf_mutex *m) {
  if (__atomic_exchange_n(&m->word, kFree, __ATOMIC_RELEASE) == kWaiters)
    futex(&m->word, FUTEX_WAKE, 1);
}

void pf_shared_lock_wait(pf_file *f) {
  pf_mutex *m = &f->cache->shared_lock;
  timed(&f->shared_wait, [m] { return pf_mutex_trylock(m); }, [m] { pf_mutex_lock(m); });
}

void pf_page_lock(pf_file *f, pf_page *pg) {
  if (!pf_page_locking(f->cache)) return;
  pf_mutex *m = &pg->mutex;
  timed(&f->page_wait, [m] { return pf_mutex_trylock(m); }, [m] { pf_mutex_lock(m); });
}


pthread_mutex_t *pf_file_lock_of(pf_inode *ino, pf_cache *c) {
  if (ino->lock != nullptr) return ino->lock;
  return pf_multilock(c) ? ino->mutex : &c->cache_lock;
}
