// korv_groupmap_data_flt.so (filter 1013): renumbers the counter and derived-metric label
// indices of a group map into the agent's string numbering and keeps it in the record store.
#include "flt_data.h"
#include "flt_plugin.h"

namespace {
constexpr int kNumCounterAt = 24, kNumDerivedAt = 28;
constexpr int kCounterLabelAt = 36, kMetricLabelAt = 68, kInfoBytes = 8;
}  // namespace

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t, void *buf, int size) {
  if (!buf || size <= 0) return -1;
  if (size < DYRN_KORV_GROUP_MAP_SENT_SIZE(0)) return -1;
  const int from = flt_i32(buf, 12);
  // Each record's own counts say which fields it has; none is read beyond the record.
  auto renumber = [&](int first, int count, int limit) {
    for (int i = 0; i < count && i < limit; ++i) {
      const int at = first + kInfoBytes * i;
      if (at + 4 > size) break;
      int index = flt_i32(buf, at);
      update_index(&index, from);
      flt_set_i32(buf, at, index);
    }
  };
  renumber(kCounterLabelAt, flt_i32(buf, kNumCounterAt), DYRN_KORV_NUM_COUNTERS);
  renumber(kMetricLabelAt, flt_i32(buf, kNumDerivedAt), DYRN_KORV_MAX_DERIVED);
  flt_set_i32(buf, 12, flt_agent_id());
  return store_data(buf, size) ? 0 : -1;
}

extern "C" int filter_terminate(void *) { return 0; }
