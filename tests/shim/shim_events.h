// Which real software event the test shim opens in place of a raw hardware event: chosen by
// the event-select byte of the raw code, so a test can tell which counter counts what.
#pragma once

#include <linux/perf_event.h>

#include <cstdint>

namespace korv_shim {

inline uint64_t software_event_for(uint64_t raw_code) {
  switch ((raw_code & 0xff) % 3) {
    case 0: return PERF_COUNT_SW_TASK_CLOCK;
    case 1: return PERF_COUNT_SW_PAGE_FAULTS;
    default: return PERF_COUNT_SW_CONTEXT_SWITCHES;
  }
}

}  // namespace korv_shim
