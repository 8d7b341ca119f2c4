// Renumbering of the string indices a record carries, shared by every plug-in that passes
// or keeps records of the kinds with texts. A record that leaves an agent carries the
// agent's merged indices and the agent's id in agent_id, so that the agent above maps its
// indices with the row of the successor that sent it; every agent on the way does this once.
#pragma once

#include <algorithm>
#include <cstddef>

#include "flt_header.h"
#include "flt_plugin.h"
#include "flt_strings.h"

// One string-index field, when it lies behind the head and inside the record.
inline void flt_renumber_field(void *rec, int size, int off, int from) {
  if (off < kFltHeadBytes || !flt_fits(off, 4, size)) return;
  int index = flt_i32(rec, off);
  update_index(&index, from);
  flt_set_i32(rec, off, index);
}

// The label fields of a group map, as many as its own counts say (bounded by the layout).
inline void flt_renumber_group_map(void *rec, int size, int from) {
  constexpr int kCounterLabel = offsetof(dyrn_korv_group_map, cinfo) +
                                offsetof(counter_info, counter_label_index);
  constexpr int kMetricLabel = offsetof(dyrn_korv_group_map, minfo) +
                               offsetof(metrics_info, metrics_label_index);
  constexpr int kEntry = sizeof(counter_info);
  if (!flt_fits(offsetof(dyrn_korv_group_map, cinfo), 0, size)) return;
  const int counters = std::clamp(flt_i32(rec, offsetof(dyrn_korv_group_map, num_counter)), 0,
                                  DYRN_KORV_NUM_COUNTERS);
  const int derived = std::clamp(flt_i32(rec, offsetof(dyrn_korv_group_map, num_derived_metrics)),
                                 0, DYRN_KORV_MAX_DERIVED);
  for (int i = 0; i < counters; ++i) flt_renumber_field(rec, size, kCounterLabel + kEntry * i, from);
  for (int j = 0; j < derived; ++j) flt_renumber_field(rec, size, kMetricLabel + kEntry * j, from);
}

// Rewrites the record's string indices from the numbering of the successor named in its
// agent_id into this agent's, and gives it this agent's id. Kinds without texts are left
// as they are (their agent_id names the back end, which the front end's orders and the
// store regions use), and so is a record shorter than its head, which has no field behind it.
inline void flt_renumber_record(void *rec, int size, int self) {
  if (size < kFltHeadBytes) return;
  const int32_t id = flt_i32(rec, 0), from = flt_i32(rec, 12);
  if (id == DYRN_KORV_GROUP_MAP) {
    flt_renumber_group_map(rec, size, from);
  } else {
    int offsets[FLT_MAX_STR_FIELDS];
    if (get_string_index_offset(rec, offsets) < 0) return;
    for (const int *o = offsets; *o >= 0; ++o) flt_renumber_field(rec, size, *o, from);
  }
  flt_set_i32(rec, 12, self);
}

// Passes a record upward at once with the filter id and group it came with, renumbered.
inline int flt_pass_renumbered(trell_group_t group, void *buf, int size) {
  flt_renumber_record(buf, size, flt_agent_id());
  return flt_upload(-1, group, buf, size);
}
