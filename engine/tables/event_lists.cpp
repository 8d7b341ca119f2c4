// The event list of each supported architecture code.
#include "korv_tables.h"

// Maps an architecture code to the address of its constant event list; any other code yields null,
// which callers must check for.
extern "C" const event_name_list *korv_event_list_of_arch(int32_t arch_code) {
  switch (arch_code) {
    case KORV_ARCH_NEHALEM: return &korv_nehalem_events;
    case KORV_ARCH_WESTMERE: return &korv_westmere_events;
    case KORV_ARCH_SANDYBRIDGE: return &korv_sandybridge_events;
    case KORV_ARCH_IVYBRIDGE: return &korv_ivybridge_events;
    default: return nullptr;
  }
}
