// Stand-in for a data plug-in of the plug-in table that the toolkit does not ship, built once
// per file name with FLT_DATA_ID, the filter id of its row. A record of that kind which the
// common plug-in routes (a per-task kind) has its string indices renumbered into the agent's
// numbering, takes the agent's id and waits in the agent's record store, so that it goes up
// at the agent's end of data behind its task's file-name record and only when its task is
// released. Any other record (the I/O trace kinds) passes upward at once, its string indices
// renumbered the same way.
#include "flt_data.h"
#include "flt_plugin.h"
#include "flt_renumber.h"

#ifndef FLT_DATA_ID
#error "FLT_DATA_ID names the filter id of the plug-in's row"
#endif

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t group, void *buf, int size) {
  if (!buf || size < static_cast<int>(sizeof(dyrn_record_head))) return -1;
  const int id = flt_i32(buf, 0);
  if (id != FLT_DATA_ID || !flt_routed_kind(id)) return flt_pass_renumbered(group, buf, size);
  flt_renumber_record(buf, size, flt_agent_id());
  return store_data(buf, size) ? 0 : -1;
}

extern "C" int filter_terminate(void *) { return 0; }
