// Locks of pf: the cache's shared lock and the page locks of a cache in multilock. Every
// wait is timed and added to the waiting open's record.
#include "pf.h"

bool pf_multilock(const pf_cache *c) { return c != nullptr && (c->flags & PF_CACHE_MULTILOCK); }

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
  pg->locked = 1;
}

void pf_page_unlock(pf_file *f, pf_page *pg) {
  if (!pf_multilock(f->cache) || !pg->locked) return;
  pg->locked = 0;
  _vrel_unlock(&pg->mutex);
}
