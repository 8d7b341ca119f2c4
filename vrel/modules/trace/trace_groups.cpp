// Global summary groups of the trace module: opens with the option "global" join the group
// of that name (256 slots, created on first use, never freed) and add their statistics into
// it at close and on forced dumps; the core reports the groups at exit and on VREL_dump_all.
#include <cstdlib>
#include <cstring>

#include "trace_internal.h"

extern "C" {

trace_group *_GBL_trace[TR_GROUPS];

// Joins the group named by the global value, creating it in the first free slot.
void tr_join_group(trace_file *t, const char *name) {
  trace_group *found = nullptr;
  int free_slot = -1;
  for (int i = 0; i < TR_GROUPS; ++i) {
    trace_group *g = _GBL_trace[i];
    if (g == nullptr) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (strcmp(g->body.file_name, name) == 0) {
      found = g;
      break;
    }
  }
  if (found == nullptr) {
    if (free_slot < 0) return;  // every slot holds another group: the open stays alone
    found = static_cast<trace_group *>(calloc(1, sizeof(trace_group)));
    if (found == nullptr) return;
    _vrel_mutex_init(&found->mutex);
    trace_file &b = found->body;
    b.flags = TR_STATS;
    b.divisor = t->divisor;
    snprintf(b.file_name, sizeof b.file_name, "%s", name);
    snprintf(b.upper_name, sizeof b.upper_name, "%s", "parent");
    snprintf(b.lower_name, sizeof b.lower_name, "%s", "child");
    b.report = VREL_file;
    tr_init_minimums(&b);
    memcpy(b.kinds, tr_st_gl, sizeof b.kinds);
    b.window_lo = -1;
    _GBL_trace[free_slot] = found;
  }
  if (t->divisor < found->body.divisor) found->body.divisor = t->divisor;
  ++found->body.kinds[VREL_CODE_OPEN].count;
  t->group = found;
}

void trace_stats_copy(trace_file *record) {
  trace_group *g = record->group;
  if (g == nullptr) return;
  _vrel_lock(&g->mutex);
  trace_file &b = g->body;
  b.kinds[VREL_CODE_CLOSE].count += 1;
  b.kinds[VREL_CODE_CLOSE].time += record->kinds[VREL_CODE_CLOSE].time;
  b.kinds[VREL_CODE_OPEN].time += record->kinds[VREL_CODE_OPEN].time;
  for (int k : {VREL_CODE_READ, VREL_CODE_WRITE, VREL_CODE_AREAD, VREL_CODE_AWRITE,
                VREL_CODE_AR_SUSPEND, VREL_CODE_AW_SUSPEND}) {
    b.kinds[k].count += record->kinds[k].count;
    b.kinds[k].time += record->kinds[k].time;
  }
  for (int gi = TR_B_READ; gi <= TR_B_AWRITE; ++gi) {
    tr_bytes &dst = b.bytes[gi];
    const tr_bytes &src = record->bytes[gi];
    dst.delivered += src.delivered;
    dst.requested += src.requested;
    if (src.min_request < dst.min_request) dst.min_request = src.min_request;
    if (src.max_request > dst.max_request) dst.max_request = src.max_request;
  }
  _vrel_unlock(&g->mutex);
}

void trace_reassign_stats(FILE *old_stream) {
  for (trace_group *g : _GBL_trace)
    if (g != nullptr && g->body.report == old_stream) g->body.report = VREL_file;
}

}  // extern "C"
