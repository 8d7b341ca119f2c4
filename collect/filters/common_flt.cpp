// common_flt.so (filter 43): passes the collection parameters down the tree, merges the
// tasks' string records into the agent's table, routes data records to the plug-in of their
// kind in the parent agent (renumbered into this agent's texts), and ends the agent's data
// once every successor has ended: the stored records (all, or those of the exceptional
// tasks) go up, then one end-of-data marker.
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "flt_data.h"
#include "flt_header.h"
#include "flt_plugin.h"
#include "flt_renumber.h"
#include "flt_strings.h"
#include "flt_successor_ends.h"

namespace {

FltSuccessorEnds ends;

int take_parameters(void *buf, int size) {
  if (size < static_cast<int>(sizeof(down_filter_data))) return -1;
  std::memcpy(&agent_dfd, buf, sizeof agent_dfd);
  if (agent_dfd.trace_store == FILE_STORE) {
    int below = 0;
    if (TRELL_Query(TRELL_NUM_BACKENDS, &below) == 0 && agent_dfd.total_num_be > 0 &&
        below >= static_cast<int>(std::sqrt(static_cast<double>(agent_dfd.total_num_be))))
      is_io_node = 1;
  }
  int n = 0;
  if (TRELL_Query(TRELL_NUM_SUCCESSORS, &n) != 0 || n <= 0) return 0;
  std::vector<int> ids;
  try {
    ids.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc &) {
    return -1;
  }
  if (TRELL_Query(TRELL_SUCCESSOR_IDLIST, ids.data()) != 0) return 0;
  void *bufs[1] = {buf};
  int sizes[1] = {size};
  return TRELL_Filter_bcast(-1, n, ids.data(), 1, bufs, sizes);
}

// A text is kept once at its merged index; the sender's row maps the sender's index to it.
// Only a text new to this agent goes up, under its merged index and with this agent's id.
int merge_string(void *buf, int size, trell_group_t group, int self) {
  if (size < static_cast<int>(sizeof(dyrn_string_dataRecord))) return -1;
  auto *r = static_cast<dyrn_string_dataRecord *>(buf);
  if (r->string_table_index < 0) return -1;  // no index names a text below 0
  char text[DYRN_STRING_LEN + 1] = {};
  std::memcpy(text, r->string, DYRN_STRING_LEN);
  const int slot = get_map_id(r->agent_id, 1);
  if (slot < 0) return -1;  // not from a successor of this agent
  int is_new = 0;
  const int merged = get_filter_string_index(text, &is_new);
  if (merged < 0) return -1;
  if (set_map_index(slot, merged, r->string_table_index) != 0) return -1;
  if (!is_new) return 0;
  r->string_table_index = merged;
  r->agent_id = self;
  return flt_upload(-1, group, buf, size);
}

// Each successor's end counts once; at the last one the store is released and one marker,
// naming this agent, goes up. It goes up even when a release failed: the front end must
// see the end.
int end_of_data(const void *buf, int size, trell_group_t group, int successors, int self) {
  if (!ends.end(buf, size, successors)) return 0;
  int sizes[FLT_NUM_HEADER_IDS];
  get_datarecord_size(sizes);
  send_data(sizes);
  dyrn_end_of_data marker{-1, 0, -1, {}};
  flt_set_i32(&marker, 12, self);
  return flt_upload(-1, group, &marker, sizeof marker);
}

}  // namespace

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t group, void *buf, int size) try {
  if (!buf || size < static_cast<int>(sizeof(int32_t))) return -1;
  int successors = 0, self = -1;
  if (int rc = TRELL_Query(TRELL_NUM_SUCCESSORS, &successors); rc != 0) return rc;
  if (int rc = TRELL_Query(TRELL_AGENT_ID, &self); rc != 0) return rc;
  const int32_t id = flt_i32(buf, 0);
  if (id == COMMAND_PARAM_DATA_ID) return take_parameters(buf, size);
  if (id == DYRN_STRING_DATA) return merge_string(buf, size, group, self);
  if (id == -1) return end_of_data(buf, size, group, successors, self);
  if (flt_routed_kind(id)) {
    // Released by a successor's store, in the successor's numbering: into this agent's,
    // for the plug-in of its kind in the parent agent.
    flt_renumber_record(buf, size, self);
    return flt_upload(id, TRELL_ALL_BACKENDS, buf, size);
  }
  return 0;
} catch (...) {
  return -1;
}

extern "C" int filter_terminate(void *) { return 0; }
