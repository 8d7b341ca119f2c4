// Process-wide work of the pf and trace modules that the core calls by name at exit, on
// VREL_dump_all and after VREL_reopen_stats. These empty forms stand in until the modules
// are linked into the library; the modules' own definitions replace them.
#include <cstdio>

#include "vrel_runtime.h"

extern "C" {

__attribute__((weak)) void _pf_atexit_flushonexit(void) {}
__attribute__((weak)) void _pf_atexit_stats_out(void) {}
__attribute__((weak)) void _trace_global_stats_out(const char *) {}
__attribute__((weak)) void trace_xml_trailer_print(FILE *) {}
__attribute__((weak)) void pf_reassign_stats(FILE *) {}
__attribute__((weak)) void trace_reassign_stats(FILE *) {}

}  // extern "C"
