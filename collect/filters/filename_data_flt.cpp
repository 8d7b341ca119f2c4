// filename_data_flt.so (filter 1042): renumbers the name index of a file-name record into
// the agent's string numbering; I/O trace and call-graph file names pass at once, the others
// wait in the record store for the agent's end of data.
#include "flt_data.h"
#include "flt_plugin.h"
#include "flt_renumber.h"

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t group, void *buf, int size) {
  if (!buf || size < static_cast<int>(sizeof(dyrn_filename_dataRecord))) return -1;
  flt_renumber_record(buf, size, flt_agent_id());
  const int type = flt_i32(buf, 16);
  if (type == DYRN_VREL_TRACE_FILE || type == DYRN_GMON_FILE)
    return flt_upload(-1, group, buf, size);
  return store_data(buf, size) ? 0 : -1;
}

extern "C" int filter_terminate(void *) { return 0; }
