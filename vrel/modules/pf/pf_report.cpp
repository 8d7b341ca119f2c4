// Statistics report of pf for an open file or a cache's owner record, the summary of a
// closed open into its cache's owner record, and the unit conversions of the report.
#include <cstring>

#include "pf.h"

namespace {

// Prints the counters an open has gathered and adds them to the record that owns its cache.
// pf_stats_out writes the heading, then the copy rates, cache facts and page counts, and ends with
// the traffic flow lines. Byte totals pass through pf_units, and the unit name is picked from the
// same f->units, so number and label agree. The same report serves a single file and the cache's
// owner, whose totals grow through pf_stats_copy.
const char *unit_text(int64_t divisor) {
  switch (divisor) {
    case 1024: return "kbytes";
    case 1048576: return "mbytes";
    case 1073741824: return "gbytes";
    case 1099511627776: return "tbytes";
    default: return "bytes";
  }
}

bool is_owner(const pf_file *f) { return f->cache != nullptr && f->cache->owner == f; }

// The format must take, in order, a string, a long long, two doubles, a string and two doubles.
// With units of 1048576, 3145728 bytes in 0.5 seconds print as 3/0.50=6.00 mbytes/s. When the
// total rounds down to 0 units, rate, min and max all print as 0, whatever lo and hi hold; the
// test on time avoids a division by zero.
void rate_line(FILE *s, const pf_file *f, const char *format, int64_t bytes, float time,
               float lo, float hi) {
  const long long units = pf_units(f, bytes);
  const double rate = units != 0 && time > 0 ? units / time : 0.0;
  const double min = units != 0 ? pf_float_units(f, lo) : 0.0;
  const double max = units != 0 ? pf_float_units(f, hi) : 0.0;
  fprintf(s, format, "memcpy", units, static_cast<double>(time), rate, unit_text(f->units), min,
          max);
}

// Each pair is units moved / requests made, the program's side left of pf and the child's side
// right. In kbytes, 1048576 bytes written in 256 requests and passed on in 16 show as 1024/256 and
// 1024/16. Bypass lines have no pf column and appear only if such requests were made.
void _pf_circle_out(const pf_file *f) {
  FILE *s = f->stream;
  const char *bypass = "   %-11s               %6lld/%-6d              %-8s  %s\n";
  const char *flow = "   %-11s   %6lld/%-6d %-9s %6lld/%-6d %-8s  %s\n";
  if (f->bypass_writes != 0)
    fprintf(s, bypass, "program -->", static_cast<long long>(pf_units(f, f->bypass_written)),
            static_cast<int>(f->bypass_writes), "--> ulvan", f->tag);
  fprintf(s, flow, "program -->", static_cast<long long>(pf_units(f, f->app_written)),
          f->write_requests, "--> pf -->", static_cast<long long>(pf_units(f, f->child_written)),
          f->child_write_requests, "--> ulvan", f->tag);
  fprintf(s, flow, "program <--", static_cast<long long>(pf_units(f, f->app_read)),
          f->read_requests, "<-- pf <--", static_cast<long long>(pf_units(f, f->child_read)),
          f->child_read_requests, "<-- ulvan", f->tag);
  if (f->bypass_reads != 0)
    fprintf(s, bypass, "program <--", static_cast<long long>(pf_units(f, f->bypass_read)),
            static_cast<int>(f->bypass_reads), "<-- ulvan", f->tag);
}

}  // namespace

// Whole units only, rounded toward zero: 1535 bytes at 1024 give 1. A divisor of 0 or less leaves
// the count in bytes, which unit_text labels as bytes too.
int64_t pf_units(const pf_file *f, int64_t bytes) {
  return f->units > 0 ? bytes / f->units : bytes;
}

float pf_float_units(const pf_file *f, float value) {
  return f->units > 0 ? value / static_cast<float>(f->units) : value;
}

void pf_stats_out(pf_file *f, const char *label) {
  FILE *s = f->stream;
  if (s == nullptr) return;
  fprintf(s, "\n");
  if (VREL_DEBUG_ON(VREL_DBG_TIMESTAMP)) VREL_timestamp(s);
  const bool owner = is_owner(f);
  fprintf(s, owner ? "pf %s for global cache %s %s\n" : "pf %s for file %s %s\n", label, f->name,
          f->tag);
  // A record with no traffic gets just its heading. Past this point the cache and its owner are
  // used without a null test, so a file with traffic must still have both.
  if (f->app_read == 0 && f->app_written == 0 && f->child_read == 0 && f->child_written == 0)
    return;
  if (f->copyrate) {
    rate_line(s, f, " read_%s_rate  =(%lld/%.2f)=%.2f %s/s  min,max=(%.2f,%.2f)\n",
              f->read_copy_bytes, f->read_copy_time, f->read_rate_min, f->read_rate_max);
    rate_line(s, f, " write_%s_rate =(%lld/%.2f)=%.2f %s/s  min,max=(%.2f,%.2f)\n",
              f->write_copy_bytes, f->write_copy_time, f->write_rate_min, f->write_rate_max);
  }
  const pf_cache *c = f->cache;
  fprintf(s, "   global cache %s:", c->owner->name);
  fprintf(s, " (%d,%d)", c->open_files, c->opens);
  fprintf(s, "   %d pages of %lld bytes   %lld bytes per sector max_pages_used=%d\n", c->npages,
          static_cast<long long>(c->page_size), static_cast<long long>(c->sector_size),
          owner ? c->most_used_pages : (f->inode != nullptr ? f->inode->most_held : 0));
  fprintf(s, "   shared lock rtc %f  page lock rtc=%f\n", f->shared_wait, f->page_wait);
  // Pages first spared a read but read later are taken off: 10 not preread with 3 read after all
  // print as 7/10.
  fprintf(s, "   %d/%d pages not preread for write\n", f->not_preread - f->read_after_all,
          f->not_preread);
  fprintf(s, "   %d unused prefetches out of %d : prefetch=%d\n", f->marks_set - f->marks_used,
          f->marks_set, f->prefetch);
  if (f->uninit_pages != 0) fprintf(s, "   %10d Uninitialized pages not read\n", f->uninit_pages);
  if (f->write_behinds != 0) fprintf(s, "   %10d write behinds\n", f->write_behinds);
  if (f->ill_formed_syncs != 0)
    fprintf(s, "   %10d page syncs forced by ill formed writes\n", f->ill_formed_syncs);
  if (f->retained_pages != 0)
    fprintf(s, "   %10d pages retained over close\n", f->retained_pages);
  if (f->wrcompare) {
    fprintf(s, "   %10lld bytes   saved by write compare\n",
            static_cast<long long>(f->wrcompare_bytes));
    fprintf(s, "   %10lld sectors saved by write compare\n",
            static_cast<long long>(f->wrcompare_sectors));
  }
  if (f->rewb) fprintf(s, "   %10d rewrite behinds issued\n", f->rewrite_behinds);
  fprintf(s, "   %s transferred / Number of requests\n", unit_text(f->units));
  _pf_circle_out(f);
  fflush(s);
}

// Sums into the owner without a lock or atomics, so callers must keep two closes from running it
// on one cache at once. Call it once for each open, since f's counters are not cleared and a
// second call would count them twice. The owner itself is skipped, or its totals would double.
void pf_stats_copy(pf_file *f) {
  if (f->cache == nullptr || f->cache->owner == nullptr || f->cache->owner == f) return;
  pf_file *o = f->cache->owner;
  o->app_written += f->app_written;
  o->app_read += f->app_read;
  o->child_written += f->child_written;
  o->child_read += f->child_read;
  o->bypass_written += f->bypass_written;
  o->bypass_read += f->bypass_read;
  o->bypass_writes += f->bypass_writes;
  o->bypass_reads += f->bypass_reads;
  o->ill_formed_syncs += f->ill_formed_syncs;
  o->read_after_all += f->read_after_all;
  o->not_preread += f->not_preread;
  o->read_requests += f->read_requests;
  o->write_requests += f->write_requests;
  o->marks_set += f->marks_set;
  o->marks_used += f->marks_used;
  o->write_behinds += f->write_behinds;
  o->retained_pages += f->retained_pages;
  o->read_copy_time += f->read_copy_time;
  o->read_copy_bytes += f->read_copy_bytes;
  o->write_copy_time += f->write_copy_time;
  o->write_copy_bytes += f->write_copy_bytes;
  o->child_write_requests += f->child_write_requests;
  o->child_read_requests += f->child_read_requests;
  o->shared_wait += f->shared_wait;
  o->page_wait += f->page_wait;
}
