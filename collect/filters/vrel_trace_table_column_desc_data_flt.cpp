// vrel_trace_table_column_desc_data_flt.so (filter 1032): a column description passes
// upward at once with its name index renumbered into the agent's string numbering, in every
// trace-store mode. It is part of the trace file's table section, which the front end writes
// from the records as they arrive; the I/O store holds only the trace events, which the
// front end reads back from it.
#include "flt_renumber.h"

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t group, void *buf, int size) {
  if (!buf || size <= 0) return -1;
  return flt_pass_renumbered(group, buf, size);
}

extern "C" int filter_terminate(void *) { return 0; }
