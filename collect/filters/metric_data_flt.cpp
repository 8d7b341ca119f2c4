// metric_data_flt.so (filter 1023): keeps each task's exception-metric record in the
// agent's record store until the agent's end of data.
#include "flt_data.h"
#include "trell.h"

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t, void *buf, int size) {
  if (!buf || size <= 0) return -1;
  return store_data(buf, size) ? 0 : -1;
}

extern "C" int filter_terminate(void *) { return 0; }
