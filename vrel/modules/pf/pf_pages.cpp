// Page lists of pf: the cache's LRU list, an inode's chain and page map, the lookup of a
// page by number and the release of a page to the free pool.
#include <cstring>

#include "pf.h"

pf_page *pf_lookup(pf_file *f, int64_t pn) {
  pf_inode *ino = f->inode;
  if (ino == nullptr || pn < 0) return nullptr;
  pf_page *last = f->last_page;
  if (last != nullptr && last->owner == ino && last->pn == pn) return last;
  if (ino->map != nullptr && pn < ino->map_entries) return ino->map[pn];
  for (pf_page *pg = ino->chain_head; pg != nullptr; pg = pg->chain_next)
    if (pg->pn == pn) return pg;
  return nullptr;
}

namespace {
bool in_lru(const pf_cache *c, const pf_page *pg) {
  return pg->lru_prev != nullptr || pg->lru_next != nullptr || c->lru_head == pg;
}
}  // namespace

void pf_lru_remove(pf_cache *c, pf_page *pg) {
  if (!in_lru(c, pg)) return;
  if (pg->lru_prev != nullptr) pg->lru_prev->lru_next = pg->lru_next;
  else c->lru_head = pg->lru_next;
  if (pg->lru_next != nullptr) pg->lru_next->lru_prev = pg->lru_prev;
  else c->lru_tail = pg->lru_prev;
  pg->lru_prev = pg->lru_next = nullptr;
}

void pf_lru_push_head(pf_cache *c, pf_page *pg) {
  pg->lru_prev = nullptr;
  pg->lru_next = c->lru_head;
  if (c->lru_head != nullptr) c->lru_head->lru_prev = pg;
  else c->lru_tail = pg;
  c->lru_head = pg;
}

void pf_lru_push_tail(pf_cache *c, pf_page *pg) {
  pg->lru_next = nullptr;
  pg->lru_prev = c->lru_tail;
  if (c->lru_tail != nullptr) c->lru_tail->lru_next = pg;
  else c->lru_head = pg;
  c->lru_tail = pg;
}

void pf_chain_remove(pf_inode *ino, pf_page *pg) {
  if (ino == nullptr) return;
  if (pg->chain_prev == nullptr && pg->chain_next == nullptr && ino->chain_head != pg) return;
  if (pg->chain_prev != nullptr) pg->chain_prev->chain_next = pg->chain_next;
  else ino->chain_head = pg->chain_next;
  if (pg->chain_next != nullptr) pg->chain_next->chain_prev = pg->chain_prev;
  else ino->chain_tail = pg->chain_prev;
  pg->chain_prev = pg->chain_next = nullptr;
}

void pf_chain_push_head(pf_inode *ino, pf_page *pg) {
  pg->chain_prev = nullptr;
  pg->chain_next = ino->chain_head;
  if (ino->chain_head != nullptr) ino->chain_head->chain_prev = pg;
  else ino->chain_tail = pg;
  ino->chain_head = pg;
}

void pf_touch(pf_cache *c, pf_page *pg) {
  if (!pg->persistent && c->lru_head != pg && in_lru(c, pg)) {
    pf_lru_remove(c, pg);
    pf_lru_push_head(c, pg);
  }
  if (pg->owner != nullptr && pg->owner->chain_head != pg) {
    pf_chain_remove(pg->owner, pg);
    pf_chain_push_head(pg->owner, pg);
  }
}

void pf_release_page(pf_cache *c, pf_page *pg) {
  if (pg->owner != nullptr) {
    ++c->free_pages;
    --c->used_pages;
    --pg->owner->held;
  }
  pg->pn = -1;
  pg->owner = nullptr;
  if (pg->persistent) {
    pg->persistent = 0;
    --c->persistent_pages;
  }
  pf_lru_remove(c, pg);
  pf_lru_push_tail(c, pg);
  if (pg->map_slot != nullptr) {
    *pg->map_slot = nullptr;
    pg->map_slot = nullptr;
  }
}

bool pf_any_dirty(const pf_cache *c, const pf_page *pg) {
  for (int i = 0; i < c->bitmap_bytes; ++i)
    if (pg->dirty[i] != 0) return true;
  return false;
}

void pf_set_written(pf_inode *ino, int64_t pn) {
  if (ino != nullptr && ino->written != nullptr && pn >= 0 && pn < ino->map_entries)
    __atomic_fetch_or(&ino->written[pn / 8], static_cast<unsigned char>(1u << (pn % 8)),
                      __ATOMIC_RELAXED);
}

int64_t pf_page_offset(const pf_cache *c, const pf_page *pg) {
  return static_cast<int64_t>(pg->pn) * c->page_size;
}

pf_file *pf_page_file(pf_page *pg) {
  if (pg->loader != nullptr) return pg->loader;
  if (pg->owner != nullptr && pg->owner->owner != nullptr) return pg->owner->owner;
  return nullptr;
}

void pf_packet(VREL_packet *p, int code) { VREL_packet_prepare(p, code); }

pf_cache *pf_page_cache(const pf_page *pg) {
  if (pg->owner == nullptr || pg->owner->owner == nullptr) return nullptr;
  return pg->owner->owner->cache;
}
