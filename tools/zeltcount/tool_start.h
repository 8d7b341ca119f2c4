// The start of a run of zeltcount or zeltstat: status record and debug log, the help and
// listing options, the aggregation plug-in, the program name and the report switches.
#pragma once

#include "korv_status.h"
#include "plugin_loader.h"

namespace korv_tool {

// Context word, debug log ("korv" and the process id), start values and counting mode.
void begin(korv_stat *status, int context);
// True when an argument is exactly "-h" or "--help".
bool asks_for_help(int argc, char **argv);
// The tool's usage text on standard error, then the end of the run.
[[noreturn]] void usage_exit(korv_stat *status, int exit_status);
// -l, -L or -c: the listing of the detected processor, then the end of the run.
[[noreturn]] void list_and_exit(korv_stat *status, int option);
// The options that zeltcount and zeltstat share: -g (a group list when group_lists is set,
// else one group), -o, -n, -x, -h, -l, -L and -c. False for any other option.
bool shared_option(korv_stat *status, int option, const char *value, bool group_lists);
// Loads the plug-in and calls its distributor once; returns its aggregator. Errors end the
// run with status 4.
aggr_function load_plugin(const char *so_file);
// The base name of path becomes the program name of the report files.
void set_program_name(korv_stat *status, const char *path);
// KORV_PRINT_FORMULA and KORV_STDOUT.
void read_report_switches(korv_stat *status);
// Gives every counter of the vector a valid group (the default for "not set"; a group out of
// range ends the run with status 255).
void check_groups(korv_stat *status, korv_data_item *ev, int len);
// Frees the vector and the program name and shuts the counters down.
void finish(korv_stat *status, korv_event_vector *ev, int len);

}  // namespace korv_tool
