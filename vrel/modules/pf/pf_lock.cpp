// Locks of pf: the cache's shared lock and the page locks of a cache in multilock. Every
// wait is timed and added to the waiting open's record.
//
// A request holds its page's lock while its prefetching takes the shared lock, and a load
// takes a victim's page lock under the shared lock. No thread waits there for a page lock
// that a waiting thread holds: a victim is never a page whose locked or busy flag is set,
// and the flags are set while the lock is held and read under the shared lock.
#include "pf.h"

bool pf_multilock(const pf_cache *c) {
  return c != nullptr && (pf_load(c->flags) & PF_CACHE_MULTILOCK);
}

void pf_shared_lock(pf_file *f) {
  if (!pf_multilock(f->cache)) return;
  double t0 = rtc_vrel();
  _vrel_lock(&f->cache->shared_lock);
  f->shared_wait += rtc_vrel() - t0;
}

void pf_shared_unlock(pf_file *f) {
  if (pf_multilock(f->cache)) _vrel_unlock(&f->cache->shared_lock);
}

void pf_page_lock(pf_file *f, pf_page *pg) {
  if (!pf_multilock(f->cache)) return;
  double t0 = rtc_vrel();
  _vrel_lock(&pg->mutex);
  f->page_wait += rtc_vrel() - t0;
  pf_store(pg->locked, 1);
}

void pf_page_unlock(pf_file *f, pf_page *pg) {
  if (!pf_multilock(f->cache) || !pf_load(pg->locked)) return;
  pf_store(pg->locked, 0);
  _vrel_unlock(&pg->mutex);
}
