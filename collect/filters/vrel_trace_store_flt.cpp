// vrel_trc1_data_flt.so (filter 1020, also 1021, 1022 and 1051): in file-store mode an agent
// that writes the store files puts each I/O trace record whole into its back end's region
// of the I/O store file; any other agent passes it upward unchanged.
#include <new>
#include <vector>

#include "flt_data.h"
#include "flt_store_file.h"

namespace {

std::vector<int64_t> vrel_trace_id;  // write offset in each region; -1 once it is full
FltStoreFile store;

}  // namespace

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t group, void *buf, int size) try {
  if (!buf || size <= 0) return -1;
  if (size < static_cast<int>(sizeof(dyrn_record_head))) return -1;
  if (!is_io_node) return flt_upload(-1, group, buf, size);
  if (vrel_trace_id.empty() && agent_dfd.total_num_be > 0)
    vrel_trace_id.assign(static_cast<size_t>(agent_dfd.total_num_be), 0);
  // The region is the back end's, named by the record's agent_id.
  const int a = flt_i32(buf, 12);
  if (a < 0 || a >= static_cast<int>(vrel_trace_id.size())) return -1;
  int64_t &used = vrel_trace_id[static_cast<size_t>(a)];
  if (used == -1) return 0;
  const int64_t p = a * kStoreRegionBytes + used, end = (a + 1) * kStoreRegionBytes;
  if (p + size > end) {
    used = -1;
    if (end - p < kTruncationBytes) return 0;
    const dyrn_short_record trunc = flt_truncation(buf, DYRN_VREL_TRUNC_TRACE);
    return store.write_at(agent_dfd.vrel_fname, p, &trunc, sizeof trunc) ? 0 : -1;
  }
  if (!store.write_at(agent_dfd.vrel_fname, p, buf, static_cast<size_t>(size))) return -1;
  used += size;
  return 0;
} catch (const std::bad_alloc &) {
  return -1;
}

extern "C" int filter_terminate(void *) { return 0; }
