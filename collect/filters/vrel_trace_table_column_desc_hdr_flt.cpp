// vrel_trace_table_column_desc_hdr_flt.so (filter 32): keeps the column-description headers
// in the agent's header table and passes each one upward once. A header that does not
// describe a field of its kind is refused and goes no further.
#include "flt_header.h"
#include "flt_plugin.h"

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t group, void *buf, int size) {
  if (!buf || size <= 0) return -1;
  if (size < static_cast<int>(sizeof(dyrn_header))) return flt_upload(-1, group, buf, size);
  switch (process_header(static_cast<const dyrn_header *>(buf))) {
    case 0: return 0;
    case FLT_HEADER_REFUSED: return -1;
    default: return flt_upload(-1, group, buf, size);
  }
}

extern "C" int filter_terminate(void *) { return 0; }
