// Unit names, the totals and the kind lists that every trace report and summary record
// uses the same way.
#include "trace_internal.h"

extern "C" {

// Matches exact powers of two only: 1048576 gives "mbytes", while 1000000 falls through to
// "bytes". Keep the cases in step with tr_unit_letter.
const char *tr_unit_name(int64_t divisor) {
  switch (divisor) {
    case int64_t{1} << 10: return "kbytes";
    case int64_t{1} << 20: return "mbytes";
    case int64_t{1} << 30: return "gbytes";
    // The shifted 1 must be 64 bits wide, since a shift by 40 does not fit a 32-bit int.
    case int64_t{1} << 40: return "tbytes";
    default: return "bytes";
  }
}

char tr_unit_letter(int64_t divisor) {
  switch (divisor) {
    case int64_t{1} << 10: return 'K';
    case int64_t{1} << 20: return 'M';
    case int64_t{1} << 30: return 'G';
    case int64_t{1} << 40: return 'T';
    default: return 'B';
  }
}

void tr_init_minimums(trace_file *r) {
  // The inclusive loop relies on the group constants being consecutive from TR_B_READ to
  // TR_B_PREREAD.
  for (int g = TR_B_READ; g <= TR_B_PREREAD; ++g) r->bytes[g].min_request = TR_MIN_START;
}

// Adds asynchronous calls and their suspends, but leaves out open, seek, listio and preread time.
float tr_total_time(const trace_file *r) {
  float total = 0;
  for (int k : {VREL_CODE_READ, VREL_CODE_WRITE, VREL_CODE_AREAD, VREL_CODE_AWRITE,
                VREL_CODE_AR_SUSPEND, VREL_CODE_AW_SUSPEND, VREL_CODE_SYNC, VREL_CODE_CLOSE})
    total += r->kinds[k].time;
  return total;
}

// Counts delivered rather than requested bytes, and omits preread just as tr_total_time does.
int64_t tr_total_bytes(const trace_file *r) {
  return r->bytes[TR_B_READ].delivered + r->bytes[TR_B_WRITE].delivered +
         r->bytes[TR_B_AREAD].delivered + r->bytes[TR_B_AWRITE].delivered;
}

}  // extern "C"

// Row order is the order of the summary records, and -1 in the last column selects the record
// without suspend fields.
const tr_transfer tr_transfers[5] = {
    {"write", VREL_CODE_WRITE, TR_B_WRITE, -1},
    {"awrite", VREL_CODE_AWRITE, TR_B_AWRITE, VREL_CODE_AW_SUSPEND},
    {"read", VREL_CODE_READ, TR_B_READ, -1},
    {"aread", VREL_CODE_AREAD, TR_B_AREAD, VREL_CODE_AR_SUSPEND},
    {"preread", VREL_CODE_PREREAD, TR_B_PREREAD, VREL_CODE_PREREAD_SUSPEND},
};

// Seek gets its own record type in trace_dyrn_viz_out; the others are labelled from the kind's
// name.
const int tr_summary_kinds[7] = {VREL_CODE_SUSPEND, VREL_CODE_SEEK,  VREL_CODE_FCNTL,
                                 VREL_CODE_FSTAT64, VREL_CODE_TRUNC, VREL_CODE_SYNC,
                                 VREL_CODE_CLOSE};

// These kinds are reported by count alone, with no time.
const tr_counter tr_counters[3] = {{"size change", VREL_CODE_SIZE_CHANGE},
                                   {"page info", VREL_CODE_PAGE_INFO},
                                   {"persistent page info", VREL_CODE_PERSISTENT_PAGE}};
