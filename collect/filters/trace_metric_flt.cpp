// The trace-metric plug-ins, built twice: mpi_trace_metric_data_flt.so (filter 1024, end
// record 1043) and vrel_trace_metric_data_flt.so (filter 1025, end record 1044). They keep
// the trace-metric records of the agent's subtree until every successor has sent its end
// record, then pass upward all of them or, in a large subtree, those of the exceptional
// tasks (lowest and highest values, the median, task 0), and the end record last. Each
// successor's end record counts once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "flt_data.h"
#include "flt_plugin.h"
#include "flt_successor_ends.h"

#ifndef FLT_TRACE_END_ID
#error "FLT_TRACE_END_ID names the end record of this kind"
#endif

extern "C" int comp_trace_metric_value(const void *a, const void *b);

namespace {

constexpr int kMetricBytes = sizeof(dyrn_metric_dataRecord);
constexpr size_t kStoreStep = 100;

std::vector<dyrn_metric_dataRecord> stored;
FltSuccessorEnds ends;
int num_successors = 0;

int upload_metric(const dyrn_metric_dataRecord &r) {
  return flt_upload(-1, TRELL_ALL_BACKENDS, &r, kMetricBytes);
}

int release() {
  const int n = static_cast<int>(stored.size());
  const int x = agent_dfd.excount;
  if (!(x > 0 && 2LL * x + 2 < n)) {
    for (const auto &r : stored)
      if (int rc = upload_metric(r); rc != 0) return rc;
    return 0;
  }
  std::vector<dyrn_metric_dataRecord> sorted(stored);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
    return comp_trace_metric_value(&a, &b) < 0;
  });
  bool zero_sent = false;
  for (int i = 0; i < x; ++i) {
    for (int pos : {i, n - 1 - i}) {
      zero_sent = zero_sent || sorted[static_cast<size_t>(pos)].task_id == 0;
      if (int rc = upload_metric(sorted[static_cast<size_t>(pos)]); rc != 0) return rc;
    }
  }
  const auto &median = sorted[static_cast<size_t>(n / 2)];
  if (int rc = upload_metric(median); rc != 0) return rc;
  if (!zero_sent && median.task_id != 0) {
    auto it = std::find_if(sorted.begin() + x, sorted.end(),
                           [](const auto &r) { return r.task_id == 0; });
    if (it != sorted.end())
      if (int rc = upload_metric(*it); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

// Order of two trace-metric records: by the whole part of their value (values in the same
// unit step group together, as values less than 1 apart compare equal), then by task and
// world, so that sorting by it is a strict weak order. -1, 0 or 1.
extern "C" int comp_trace_metric_value(const void *a, const void *b) {
  if (int o = flt_order(std::floor(flt_f64(a, 24)), std::floor(flt_f64(b, 24)))) return o;
  for (int off : {8, 4})
    if (const int32_t x = flt_i32(a, off), y = flt_i32(b, off); x != y) return x < y ? -1 : 1;
  return 0;
}

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t, void *buf, int size) try {
  if (!buf || size < static_cast<int>(sizeof(int32_t))) return -1;
  if (num_successors == 0) TRELL_Query(TRELL_NUM_SUCCESSORS, &num_successors);
  if (flt_i32(buf, 0) != FLT_TRACE_END_ID) {
    if (size < kMetricBytes) return -1;
    if (stored.size() == stored.capacity()) stored.reserve(stored.capacity() + kStoreStep);
    dyrn_metric_dataRecord r;
    std::memcpy(&r, buf, sizeof r);
    stored.push_back(r);
    return 0;
  }
  if (!ends.end(buf, size, num_successors)) return 0;
  release();
  // The end record goes up even when a release failed, so the front end sees the end; it
  // names this agent, whose end it now is.
  if (size >= kFltHeadBytes) flt_set_i32(buf, 12, flt_agent_id());
  return flt_upload(-1, TRELL_ALL_BACKENDS, buf, size);
} catch (const std::bad_alloc &) {
  return -1;
}

extern "C" int filter_terminate(void *) { return 0; }
