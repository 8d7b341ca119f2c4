// korv_groupmap_data_flt.so (filter 1013): renumbers the counter and derived-metric label
// indices of a group map into the agent's string numbering and keeps it in the record store.
#include "flt_data.h"
#include "flt_plugin.h"
#include "flt_renumber.h"

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t, void *buf, int size) {
  if (!buf || size < DYRN_KORV_GROUP_MAP_SENT_SIZE(0)) return -1;
  flt_renumber_record(buf, size, flt_agent_id());
  return store_data(buf, size) ? 0 : -1;
}

extern "C" int filter_terminate(void *) { return 0; }
