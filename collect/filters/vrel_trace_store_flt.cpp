// The I/O trace-store plug-ins, built twice: vrel_trc1_data_flt.so (filter 1020, also 1021,
// 1022 and 1051) and, with FLT_RENUMBER, vrel_trace_table_column_desc_data_flt.so (filter
// 1032, whose name index is renumbered into the agent's string numbering first). In
// file-store mode an agent that writes the store files puts each record whole into its back
// end's region of the I/O store file; any other agent passes it upward.
#include <new>
#include <vector>

#include "flt_data.h"
#include "flt_header.h"
#include "flt_store_file.h"

namespace {

std::vector<int64_t> vrel_trace_id;  // write offset in each region; -1 once it is full
FltStoreFile store;
#ifdef FLT_RENUMBER
int name_offsets[FLT_MAX_STR_FIELDS] = {-1};
bool name_offsets_learnt = false;
#endif

// The back end a record came from: its agent_id, or, for a record that an agent below
// renumbered (and gave its own id), its task id, which is the back end's id.
int region_of(const void *rec) {
  const int n = static_cast<int>(vrel_trace_id.size());
  const int a = flt_i32(rec, 12);
  if (a >= 0 && a < n) return a;
  const int t = flt_i32(rec, 8);
  return t >= 0 && t < n ? t : -1;
}

}  // namespace

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t group, void *buf, int size) try {
  if (!buf || size <= 0) return -1;
  if (size < static_cast<int>(sizeof(dyrn_record_head))) return -1;
#ifdef FLT_RENUMBER
  if (!name_offsets_learnt) name_offsets_learnt = get_string_index_offset(buf, name_offsets) > 0;
  flt_renumber(buf, size, name_offsets);
#endif
  if (!is_io_node) {
#ifdef FLT_RENUMBER
    flt_set_i32(buf, 12, flt_agent_id());
#endif
    return flt_upload(-1, group, buf, size);
  }
  if (vrel_trace_id.empty() && agent_dfd.total_num_be > 0)
    vrel_trace_id.assign(static_cast<size_t>(agent_dfd.total_num_be), 0);
  const int a = region_of(buf);
  if (a < 0) return -1;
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
