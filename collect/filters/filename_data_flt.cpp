// filename_data_flt.so (filter 1042): renumbers the name index of a file-name record into
// the agent's string numbering; I/O trace and call-graph file names pass at once, the others
// wait in the record store for the agent's end of data.
#include "flt_data.h"
#include "flt_header.h"
#include "flt_plugin.h"

namespace {
int offsets[FLT_MAX_STR_FIELDS] = {-1};
bool learnt = false;
}  // namespace

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t group, void *buf, int size) {
  if (!buf || size < static_cast<int>(sizeof(dyrn_filename_dataRecord))) return -1;
  // Learnt from the first record that finds the kind's headers in this agent.
  if (!learnt) learnt = get_string_index_offset(buf, offsets) > 0;
  flt_renumber(buf, size, offsets);
  flt_set_i32(buf, 12, flt_agent_id());
  const int type = flt_i32(buf, 16);
  if (type == DYRN_VREL_TRACE_FILE || type == DYRN_GMON_FILE)
    return flt_upload(-1, group, buf, size);
  return store_data(buf, size) ? 0 : -1;
}

extern "C" int filter_terminate(void *) { return 0; }
