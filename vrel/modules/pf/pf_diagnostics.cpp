// Diagnostic functions of pf that the library exports for debugging: consistency checks of
// the caches' page chains, dumps of the cache list and of a pool, the modification time of
// a file below pf, the compact unit text of a byte count, and the check of the size and
// position the trace module keeps against the file below.
#include <cstdlib>
#include <cstring>

#include "pf.h"
#include "../trace/trace_internal.h"

namespace {

// Prints what the caches hold and tests the records against one another. The page checks count an
// inode's pages in two ways, by the owner field across the pool and along the inode's chain, and
// take a difference as damage. One check returns a flag, while check_chain and check_size_pos end
// the process. None of the code here takes a lock of pf, so the counts mean something only while
// no other thread moves pages.
FILE *out() { return VREL_file != nullptr ? VREL_file : stderr; }

// Pages never handed out are free and untouched: only the first `fresh` are looked at.
int owned_count(const pf_cache *c, const pf_inode *ino) {
  int n = 0;
  for (int i = 0; i < c->fresh; ++i) n += c->pages[i].owner == ino;
  return n;
}

// Counts whatever is linked, whoever owns it, so the result can differ from owned_count when a
// link and an owner field disagree.
int chain_count(const pf_inode *ino) {
  int n = 0;
  for (const pf_page *pg = ino->chain_head; pg != nullptr; pg = pg->chain_next) ++n;
  return n;
}

// The first row gives the inode number and its owned pages in pool order, the second the chain in
// link order. With pages 2 and 5 owned and a chain of 5 and 7, where 7 belongs to inode 90, the
// rows end in "2  5" and "5  7(90)".
void list_chain(const pf_cache *c, const pf_inode *ino) {
  fprintf(stderr, "%6d", static_cast<int>(ino->ino));
  for (int i = 0; i < c->fresh; ++i)
    if (c->pages[i].owner == ino) fprintf(stderr, "%3d", i);
  fprintf(stderr, "\n      ");
  for (const pf_page *pg = ino->chain_head; pg != nullptr; pg = pg->chain_next) {
    fprintf(stderr, "%3d", pg->index);
    if (pg->owner != ino && pg->owner != nullptr)
      fprintf(stderr, "(%d)", static_cast<int>(pg->owner->ino));
  }
  fprintf(stderr, "\n");
}

}  // namespace

extern "C" {

// Returns 1 when the two counts differ for some inode, else 0. Only the numbers are compared, not
// which pages they stand for.
int pf_check_state(int verbose, int line, const char *label) {
  int trouble = 0;
  int n = 0;
  for (const pf_file *o = GBL_gpf; o != nullptr; o = o->next, ++n) {
    const pf_cache *c = o->cache;
    int inodes = 0;
    for (const pf_inode *i = c->inodes; i != nullptr; i = i->next) ++inodes;
    if (verbose)
      fprintf(out(), "pf_check_state(\"%s\".%d) : gpf[%d]\"%s\" n_inode=%d\n", label, line, n,
              o->name, inodes);
    int total = 0, total_chain = 0;
    for (const pf_inode *i = c->inodes; i != nullptr; i = i->next) {
      const int count = owned_count(c, i), chain = chain_count(i);
      total += count;
      total_chain += chain;
      if (count != chain) trouble = 1;
      if (verbose)
        fprintf(out(), "         inode=0x%p count=%d chain_count=%d  %s\n",
                static_cast<const void *>(i), count, chain, count != chain ? "Trouble" : "");
    }
    // Free pages go into both totals, so a difference between the totals comes from the chains
    // alone.
    if (verbose)
      fprintf(out(), "         total_count=%d total_chain_count=%d\n", total + c->free_pages,
              total_chain + c->free_pages);
  }
  // A quiet pass that found trouble runs once more to print everything; the nonzero verbose keeps
  // that second pass from calling itself again.
  if (trouble && !verbose) pf_check_state(1, line, label);
  return trouble;
}

void dump_gpf(const char *label) {
  fprintf(out(), "dump_gpf(%s)  GBL_gpf=0x%p\n", label, static_cast<void *>(GBL_gpf));
  for (const pf_file *o = GBL_gpf; o != nullptr; o = o->next)
    fprintf(out(), "     gpf->name=%s\n", o->name);
}

void _pf_dump_pages(pf_file *f, const char *label) {
  printf("\n%s\n", label);
  const pf_cache *c = f->cache;
  for (int i = 0; i < c->npages; ++i) {
    // Entries from fresh on are not read; they print as an idle page without owner does, for
    // example "7  0.-001 n F".
    if (i >= c->fresh) {
      printf("%3d %2d.%3.3d %c %c\n", i, 0, -1, 'n', 'F');
      continue;
    }
    const pf_page *pg = &c->pages[i];
    printf("%3d %2d.%3.3d %c %c\n", pg->index, pg->owner != nullptr ? pg->owner->short_id : 0,
           pg->owner != nullptr ? pg->pn : -1, pg->state != 0 ? pg->state : 'n',
           pg->whole_read ? 'T' : 'F');
  }
}

// Asks the stack below. A result of 0 also stands for no inode record, no stack below, or a failed
// call.
time_t pf_get_Mtime(pf_file *f) {
  if (f->inode == nullptr || f->inode->child == nullptr) return 0;
  struct stat64 st {};
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_FSTAT64);
  p.stat_buf = &st;
  if (vrel_child_call(f->inode->child, &VREL_ep::fstat64, &p, "pf", __LINE__) != 0) return 0;
  return st.st_mtime;
}

// Returns only when the counts agree; otherwise it lists both views on stderr and exits.
void check_chain(pf_file *f, pf_inode *ino, int verbose, const char *label) {
  const pf_cache *c = f->cache;
  const int count = owned_count(c, ino), chain = chain_count(ino);
  if (verbose) list_chain(c, ino);
  if (count == chain) return;
  fprintf(stderr, "check_chain :%s for inode %d : inode=%d %d %d\n", label, ino->short_id,
          static_cast<int>(ino->ino), count, chain);
  list_chain(c, ino);
  exit(-1);
}

void check_all_chains(pf_file *f, int verbose, const char *label) {
  for (pf_inode *i = f->cache->inodes; i != nullptr; i = i->next) check_chain(f, i, verbose, label);
}

trace_file *check_size_pos(VREL_info *child, trace_file *record) {
  struct stat64 st {};
  VREL_packet sp;
  VREL_packet_prepare(&sp, VREL_CODE_FSTAT64);
  sp.stat_buf = &st;
  vrel_child_call(child, &VREL_ep::fstat64, &sp, "pf", __LINE__);
  VREL_packet seek;
  VREL_packet_prepare(&seek, VREL_CODE_SEEK);
  // Moving by 0 from the current position yields the position without changing it.
  seek.aio_whence = SEEK_CUR;
  seek.acb->aio_offset = 0;
  const int64_t pos = vrel_child_call(child, &VREL_ep::lseek64, &seek, "pf", __LINE__);
  bool differ = false;
  if (static_cast<int64_t>(st.st_size) != record->current_size) {
    printf(getmsg_zeltk_vrel(24), static_cast<long long>(record->current_size),
           static_cast<long long>(st.st_size));
    differ = true;
  }
  if (pos != record->position) {
    printf(getmsg_zeltk_vrel(23), static_cast<long long>(record->position),
           static_cast<long long>(pos));
    differ = true;
  }
  if (differ) {
    fflush(stdout);
    exit(-1);
  }
  return record;
}

// The result points into a static ring: the caller must not free it, and later calls overwrite it
// once the ring wraps.
char *_vrel_units(long long value) {
  static char ring[4000];
  static size_t at = 0;
  char text[48];
  // Zero is a multiple of every unit and would otherwise come out as "0T".
  if (value == 0) {
    snprintf(text, sizeof text, "0");
  } else {
    // Negating in unsigned arithmetic keeps the lowest long long defined: its magnitude is 2^63.
    const unsigned long long mag =
        value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    static const struct { unsigned long long unit; char letter; } units[] = {
        {1ull << 40, 'T'}, {1ull << 30, 'G'}, {1ull << 20, 'M'}, {1ull << 10, 'K'}};
    const char sign = value < 0 ? '-' : ' ';
    snprintf(text, sizeof text, "%c%llu", sign, mag);
    // Largest unit first, and only exact multiples: 1048576 gives "1M" rather than "1024K", while
    // 1536 stays "1536".
    for (const auto &u : units) {
      if (mag % u.unit == 0) {
        snprintf(text, sizeof text, "%c%llu%c", sign, mag / u.unit, u.letter);
        break;
      }
    }
  }
  const size_t len = strlen(text) + 1;
  // A text is never split across the end of the ring; it starts again at 0.
  if (at + len > sizeof ring) at = 0;
  char *slot = ring + at;
  memcpy(slot, text, len);
  at += len;
  printf("%lld=%s\n", value, slot);
  // Positive values carry a blank in the sign's place, which the caller does not get: 2048 prints
  // "2048= 2K" and returns "2K".
  return slot[0] == ' ' ? slot + 1 : slot;
}

}  // extern "C"
