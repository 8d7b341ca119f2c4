// Start and end of a counting tool's run.
#include "tool_start.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korv_arch.h"
#include "korv_backend.h"
#include "korv_errors.h"
#include "korv_log.h"
#include "tool_env.h"

namespace korv_tool {

void begin(korv_stat *status, int context) {
  status->context = context;
  // The process id in the name gives each process its own log, and the setup comes first so that
  // the initialization below can already use it.
  if (std::getenv("ZELTKLOG") != nullptr) log_setup(("korv" + std::to_string(getpid())).c_str());
  initialize_status(status);
  if (const int rc = handle_korv_counting_mode(status)) fail(rc);
}

// Looks at every argument after argv[0], option values included, and matches whole words only:
// "-hl" does not count. A caller that wants some arguments ignored must pass a smaller argc.
bool asks_for_help(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

void usage_exit(korv_stat *status, int exit_status) {
  korv_usage(status, 0);
  std::exit(exit_status);
}

void list_and_exit(korv_stat *status, int option) {
  // The lists are asked for only after the counters were initialized successfully.
  if (const int rc = korv_counter_init(status)) fail(rc);
  const int rc = option == 'c' ? korv_counter_list_events(status)
                               : korv_counter_list_groups(status, option == 'L');
  if (rc != 0) fail(rc);
  std::exit(0);
}

// Handles the options common to the tools and returns false for any other, which the caller must
// then treat itself. Results go into the environment, so read_report_switches has to run after the
// options to see -n and -x.
bool shared_option(korv_stat *status, int option, const char *value, bool group_lists) {
  constexpr int kMsgGroupList = 120, kMsgOneGroup = 121;
  switch (option) {
    case 'g':
      // With group_lists a value such as "1,2" passes; without it only a single number does.
      if (group_lists ? !is_number_or_commas(value) : !is_number(value))
        fail_message(group_lists ? kMsgGroupList : kMsgOneGroup, "-g flag");
      set_env("KORV_EVENT_SET", value);
      return true;
    case 'o': set_env("ZELT_OUTPUT_NAME", value); return true;
    case 'n': set_env("KORV_STDOUT", "0"); return true;
    case 'x': set_env("KORV_PRINT_FORMULA", "1"); return true;
    // This case and the list cases below need no break because the functions they call end the
    // process.
    case 'h': usage_exit(status, 0);
    case 'l':
    case 'L':
    case 'c': list_and_exit(status, option);
    default: return false;
  }
}

aggr_function load_plugin(const char *so_file) {
  void *handle = nullptr;
  distr_function distributor = nullptr;
  aggr_function aggregator = nullptr;
  if (const int rc = get_plugins(&handle, &distributor, &aggregator, so_file)) fail(rc);
  // The distributor runs before the aggregator is handed out, and a non-zero result ends the run.
  // A positive result is kept in the error code; a negative one such as -3 is recorded as 0.
  if (const int r = distributor(); r != 0)
    fail(KORV_ERROR_CODE(KORV_ERR_DISTRIBUTOR, r > 0 ? r : 0));
  return aggregator;
}

void set_program_name(korv_stat *status, const char *path) {
  const char *slash = std::strrchr(path, '/');
  // Keeps the part after the last slash, so "/usr/bin/ls" becomes "ls". The copy belongs to the
  // status record until finish frees it.
  status->program_name = strdup(slash != nullptr ? slash + 1 : path);
  if (status->program_name == nullptr) fail(KORV_ERROR_CODE(KORV_ERR_PROGRAM_NAME, errno));
}

// Switches are only turned on here; a variable that does not match leaves its flag as it was.
void read_report_switches(korv_stat *status) {
  if (env_starts_with("KORV_PRINT_FORMULA", "1Yy")) status->flags.print_formula = 1;
  if (env_starts_with("KORV_STDOUT", "0Nn")) status->flags.no_stdout = 1;
}

void check_groups(korv_stat *status, korv_data_item *ev, int len) {
  for (int i = 0; i < len; ++i) {
    for (int k = 0; k < ev[i].num_data; ++k) korv_check_group_number(status, &ev[i].data[k].group_id);
  }
}

void finish(korv_stat *status, korv_event_vector *ev, int len) {
  free_event_vector(ev, len);
  std::free(status->program_name);
  // The record is still passed to korv_counter_shutdown, so it must not keep a pointer to the
  // freed name.
  status->program_name = nullptr;
  korv_counter_shutdown(status);
}

}  // namespace korv_tool
