// The page pool of a cache and the lists of its pages: the pool is mapped when the cache is
// made but a page is touched only when it is first handed out, so that a large cache costs
// what it holds; pages are found by their file's page map and, beyond it, by a hash of file
// and page number, both in constant time; a page for a load is a released page, else a page
// never used, else the victim of a clock that gives every page used since the hand last
// passed it a second chance (a hit only marks its page). Callers hold the shared lock.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "pf.h"

namespace {

constexpr size_t kMapAbove = 65536;  // larger zeroed blocks are mapped, not allocated

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Multiplicative hashing: the top bits of the product pick the bucket.
uint64_t bucket_of(const pf_cache *c, const pf_inode *ino, int64_t pn) {
  const uint64_t key = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ino)) >> 4) ^
                       static_cast<uint64_t>(pn);
  return (key * 0x9e3779b97f4a7c15ull) >> c->hash_shift;
}

bool in_map(const pf_inode *ino, int64_t pn) { return ino->map != nullptr && pn < ino->map_entries; }

// A page handed out for the first time: its buffer and bitmaps are its share of the pool.
pf_page *first_use(pf_cache *c) {
  const int i = c->fresh++;
  pf_page *pg = &c->pages[i];
  pg->index = i;
  pg->raw = pg->buf = c->buffers + static_cast<size_t>(i) * static_cast<size_t>(c->page_size);
  unsigned char *maps = c->bitmaps + static_cast<size_t>(i) * 3 * static_cast<size_t>(c->bitmap_bytes);
  pg->dirty = maps;
  pg->in_write = maps + c->bitmap_bytes;
  pg->valid = maps + 2 * c->bitmap_bytes;
  pg->pn = -1;
  pg->pf_target = -1;
  VREL_packet_prepare(&pg->packet, VREL_CODE_READ);
  return pg;
}

// Writers hold the shared lock (or are alone); the write-behind test reads without it.
void add_free(pf_cache *c, int n) {
  pf_store(c->free_pages, pf_load(c->free_pages) + n);
  c->used_pages -= n;
  if (c->used_pages > c->most_used_pages) c->most_used_pages = c->used_pages;
}

// A clock victim that can be had: unlocked, not busy, not persistent, without sectors that
// could not be written back, and written back when dirty. Returns it locked.
pf_page *clock_victim(pf_file *f, pf_cache *c) {
  const int pages = c->fresh;
  for (int n = 0; n < 2 * pages; ++n) {
    pf_page *pg = &c->pages[c->hand];
    if (++c->hand >= pages) c->hand = 0;
    if (pg->in_free || pf_load(pg->persistent) || pf_load(pg->busy) || pf_page_locked(pg))
      continue;
    if (pf_load(pg->referenced)) {
      pf_store(pg->referenced, 0);
      continue;
    }
    if (!pf_page_trylock(f, pg)) continue;
    if (pg->owner != nullptr && pg->state != 0) pf_page_wait(pg, __LINE__, "pf_load_page");
    if (pg->owner != nullptr && pf_any_dirty(c, pg)) {
      // Sectors that cannot be written stay with their file, which gets the error; a page
      // whose file has let its child go cannot be written and is not taken.
      const bool writable = pg->child != nullptr || pg->owner->child != nullptr;
      if (!writable || pg->error != 0) {
        pf_page_unlock(f, pg);
        continue;
      }
      if (pf_write_page(pg, 's') != 0) {
        pf_page_unlock(f, pg);
        continue;
      }
    }
    return pg;
  }
  return nullptr;
}

}  // namespace

void *pf_zalloc(size_t bytes) {
  if (bytes < kMapAbove) return calloc(1, bytes);
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void pf_zfree(void *p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kMapAbove) free(p);
  else munmap(p, bytes);
}

int pf_pool_build(pf_cache *c) {
  // One zeroed block: the page buffers (aligned to 4096), the page records, their bitmaps
  // and the hash; nothing of it is touched before a page is handed out.
  const size_t n = static_cast<size_t>(c->npages);
  // Four buckets a page: a lookup that finds nothing seldom meets a page record on its way.
  uint64_t buckets = 4;
  int bits = 2;
  for (; buckets < 4 * n; buckets <<= 1) ++bits;
  c->hash_shift = 64 - bits;
  const size_t buffers = round_up(n * static_cast<size_t>(c->page_size), 4096);
  const size_t records = round_up(n * sizeof(pf_page), 64);
  const size_t bitmaps = round_up(n * 3 * static_cast<size_t>(c->bitmap_bytes), 64);
  c->pool_bytes = round_up(buffers + records + bitmaps + buckets * sizeof(pf_page *), 4096);
  void *block = mmap(nullptr, c->pool_bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) {
    c->pages = nullptr;
    return -1;
  }
  c->buffers = static_cast<char *>(block);
  c->pages = reinterpret_cast<pf_page *>(c->buffers + buffers);
  c->bitmaps = reinterpret_cast<unsigned char *>(c->buffers + buffers + records);
  c->hash = reinterpret_cast<pf_page **>(c->buffers + buffers + records + bitmaps);
  c->free_list = nullptr;
  c->fresh = c->hand = 0;
  c->free_pages = c->npages;
  c->used_pages = c->most_used_pages = 0;
  return 0;
}

void pf_pool_release(pf_cache *c) {
  if (c->buffers != nullptr) munmap(c->buffers, c->pool_bytes);
  c->pages = nullptr;
  c->buffers = nullptr;
  c->bitmaps = nullptr;
  c->hash = nullptr;
}

pf_page *pf_hash_find(const pf_cache *c, const pf_inode *ino, int64_t pn) {
  for (pf_page *pg = c->hash[bucket_of(c, ino, pn)]; pg != nullptr; pg = pg->hash_next)
    if (pg->owner == ino && pg->pn == pn) return pg;
  return nullptr;
}

pf_page *pf_take_page(pf_file *f) {
  pf_cache *c = f->cache;
  // A cache made by an open only to stat or remove its file has no pool yet.
  if (c->buffers == nullptr && pf_pool_build(c) != 0) return nullptr;
  while (pf_page *pg = c->free_list) {
    c->free_list = pg->lru_next;
    pg->lru_next = nullptr;
    pg->in_free = 0;
    // A page still locked by a request that found it stale is left to the clock.
    if (pf_page_trylock(f, pg)) return pg;
  }
  if (c->fresh < c->npages) {
    pf_page *pg = first_use(c);
    pf_page_lock(f, pg);
    return pg;
  }
  return clock_victim(f, c);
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

void pf_unmap_page(pf_page *pg) {
  if (pg->map_slot != nullptr) {
    pf_map_set(pg->map_slot, nullptr);
    pg->map_slot = nullptr;
  }
  if (pg->hash_pprev != nullptr) {
    *pg->hash_pprev = pg->hash_next;
    if (pg->hash_next != nullptr) pg->hash_next->hash_pprev = pg->hash_pprev;
    pg->hash_next = nullptr;
    pg->hash_pprev = nullptr;
  }
}

void pf_bind_page(pf_file *f, pf_page *pg, int64_t pn) {
  pf_cache *c = f->cache;
  pf_inode *ino = f->inode;
  if (pg->in_free) {
    // Let go by its unload just now: it heads the free list.
    for (pf_page **at = &c->free_list; *at != nullptr; at = &(*at)->lru_next) {
      if (*at == pg) {
        *at = pg->lru_next;
        break;
      }
    }
    pg->lru_next = nullptr;
    pg->in_free = 0;
  }
  if (pg->owner != nullptr) {
    // A page a retained file left attached moves to this file.
    pf_chain_remove(pg->owner, pg);
    pf_unmap_page(pg);
    --pg->owner->held;
  } else {
    add_free(c, -1);
  }
  if (++ino->held > ino->most_held) ino->most_held = ino->held;
  pg->loader = f;
  pg->owner = ino;
  pg->pn = static_cast<int>(pn);
  pg->child = ino->child;
  if (in_map(ino, pn)) {
    pg->map_slot = &ino->map[pn];
    pf_map_set(pg->map_slot, pg);
  } else {
    pf_page **head = &c->hash[bucket_of(c, ino, pn)];
    pg->hash_next = *head;
    if (*head != nullptr) (*head)->hash_pprev = &pg->hash_next;
    *head = pg;
    pg->hash_pprev = head;
  }
  pg->chain_prev = nullptr;
  pg->chain_next = ino->chain_head;
  if (ino->chain_head != nullptr) ino->chain_head->chain_prev = pg;
  else ino->chain_tail = pg;
  ino->chain_head = pg;
  pf_store(pg->referenced, 1);
}

void pf_release_page(pf_cache *c, pf_page *pg) {
  if (pg->owner != nullptr) {
    add_free(c, 1);
    --pg->owner->held;
    pf_unmap_page(pg);
  }
  pg->pn = -1;
  pg->owner = nullptr;
  if (pg->persistent) {
    pf_store(pg->persistent, 0);
    --c->persistent_pages;
  }
  pf_store(pg->referenced, 0);
  if (!pg->in_free) {
    pg->in_free = 1;
    pg->lru_next = c->free_list;
    c->free_list = pg;
  }
}

void pf_wait_inode(pf_file *f, pf_inode *ino, const char *where) {
  const bool s = pf_shared_lock(f);
  for (pf_page *pg = ino->chain_head; pg != nullptr; pg = pg->chain_next) {
    if (pg->state == 0) continue;
    pf_page_lock(f, pg);
    pf_page_wait(pg, __LINE__, where);
    pf_page_unlock(f, pg);
  }
  pf_shared_unlock(f, s);
}

void pf_set_written(pf_inode *ino, int64_t pn) {
  if (ino != nullptr && ino->written != nullptr && pn >= 0 && pn < ino->map_entries)
    __atomic_fetch_or(&ino->written[pn / 8], static_cast<unsigned char>(1u << (pn % 8)),
                      __ATOMIC_RELAXED);
}

void pf_set_written_below(pf_inode *ino, int64_t pages) {
  if (ino->written == nullptr) return;
  if (pages > ino->map_entries) pages = ino->map_entries;
  for (int64_t i = 0; i < pages / 8; ++i)
    __atomic_store_n(&ino->written[i], static_cast<unsigned char>(0xff), __ATOMIC_RELAXED);
  for (int64_t pn = pages / 8 * 8; pn < pages; ++pn) pf_set_written(ino, pn);
}

