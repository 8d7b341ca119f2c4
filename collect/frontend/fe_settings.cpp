// Environment and command line of the front end.
#include "fe_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "dyrn_messages.h"

namespace dyrn {
namespace {

// atoi gives 0 for text that does not start with a number, so bad text, zero and negative values
// all become 0, which FeSettings::task_count treats as not given.
int count_or_zero(const char *text) {
  int v = std::atoi(text);
  return v < 1 ? 0 : v;
}

// A bad count falls back to 10, not to the value set before it: with ZELT_EXCEPTION_COUNT=5 and
// "--excount 0" the result is 10.
int exception_count(const char *text) {
  int v = std::atoi(text);
  if (v >= 1) return v;
  dyrn_message(7);
  return 10;
}

// "mpi,vrel": both names, the MPI one before the first comma. False without a comma or with
// nothing after it.
bool split_store_names(std::string_view v, FeSettings &s) {
  size_t comma = v.find(',');
  // Only the first comma separates, so "a,b,c" gives "a" and "b,c". On false, s keeps the names it
  // had.
  if (comma == std::string_view::npos || comma + 1 == v.size()) return false;
  s.mpi_fname.assign(v.substr(0, comma));
  s.vrel_fname.assign(v.substr(comma + 1));
  return true;
}

// A name that does not fit its record field would reach the agents cut short.
bool store_names_fit(const FeSettings &s) {
  for (const std::string *n : {&s.mpi_fname, &s.vrel_fname}) {
    // The field size includes the NUL, so a name of exactly that many bytes is already one too
    // long.
    if (n->size() >= kStoreNameField) {
      dyrn_message(15, "trace store file name (longer than 4095 bytes)", n->c_str());
      return false;
    }
  }
  return true;
}

void read_environment(const EnvLookup &env, FeSettings &s) {
  if (const char *v = env("ZELT_EXCEPTION_METRIC")) {
    if (strcasecmp(v, "ELAPSED_TIME") == 0) s.exmetric = kElapsedTime;
    else if (strcasecmp(v, "CPU_TIME") == 0) s.exmetric = kCpuTime;
    else dyrn_message(8);
  }
  if (const char *v = env("ZELT_EXCEPTION_COUNT")) s.excount = exception_count(v);
  if (const char *v = env("ZELT_TRACE_STORE")) {
    // The two mode words are tried first, in either case; any other value has to be a pair of file
    // names.
    if (strcasecmp(v, "realtime") == 0) s.trace_store = kRealtimeStore;
    else if (strcasecmp(v, "memory") == 0) s.trace_store = kMemoryStore;
    else if (!split_store_names(v, s)) {
      std::fputs("export ZELT_TRACE_STORE=<MPI_tracefile>,<VREL_tracefile>\n", stderr);
      s.trace_store = kNoValidStore;
    } else if (!store_names_fit(s)) {
      // split_store_names has already stored the names, so they are taken back when one does not
      // fit.
      s.mpi_fname.clear();
      s.vrel_fname.clear();
      s.trace_store = kNoValidStore;
    } else {
      s.trace_store = kFileStore;
    }
  }
  if (const char *v = env("MP_HOSTFILE")) {
    s.host_file_given = true;
    s.host_file = v;
  }
  if (const char *v = env("MP_PROCS")) s.mp_procs = count_or_zero(v);
  if (const char *v = env("MP_NODES")) s.mp_nodes = count_or_zero(v);
  if (const char *v = env("MP_TASKS_PER_NODE")) s.mp_tasks_per_node = count_or_zero(v);
  // From here on only the presence of a variable counts, not its value: TRELL_DATABASE_DISABLE=0
  // still turns record processing off.
  s.job_key_set = env("TRELL_JOB_KEY") != nullptr;
  s.output_all_ranks_set = env("OUTPUT_ALL_RANKS") != nullptr;
  s.raw_dump = env("TRELL_WRITE_ENABLE") != nullptr;
  s.process_records = env("TRELL_DATABASE_DISABLE") == nullptr;
  s.no_fork = env("NO_FORK") != nullptr;
}

// A prefix test, so longer words match as well; a word shorter than the option does not.
bool starts_with(std::string_view word, std::string_view option) {
  return word.substr(0, option.size()) == option;
}

}  // namespace

// With 4 nodes and 8 tasks per node the result is 32, with 4 nodes alone 4. Tasks per node alone
// give 0, meaning unknown.
int FeSettings::task_count() const {
  if (mp_procs > 0) return mp_procs;
  if (mp_nodes > 0 && mp_tasks_per_node > 0) return mp_nodes * mp_tasks_per_node;
  return mp_nodes > 0 ? mp_nodes : 0;
}

// The environment goes in first so that the options can overwrite it. After kUsage or kHelp, s may
// be partly filled.
ParseResult parse_settings(int argc, const char *const *argv, const EnvLookup &lookup,
                           FeSettings &s) {
  if (argc < 2) return ParseResult::kUsage;
  read_environment(lookup, s);

  bool have_command = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view w = argv[i];
    // Tested on each word that is not an option's value, those after the command word included.
    if (starts_with(w, "--help")) return ParseResult::kHelp;
    const bool takes_value = starts_with(w, "--exmetric") || starts_with(w, "--excount") ||
                             starts_with(w, "--tracestore") || starts_with(w, "-procs") ||
                             starts_with(w, "-nodes") || starts_with(w, "-tasks_per_node");
    if (!takes_value) {
      // The first word that is no option starts the command, which takes all words to the end. The
      // scan still goes on, so "launcher prog -procs 4" passes four words to the command and also
      // sets mp_procs to 4.
      if (!have_command) {
        s.command.assign(argv + i, argv + argc);
        have_command = true;
      }
      continue;
    }
    // An option as the last word has no value to read.
    if (i + 1 >= argc) return ParseResult::kUsage;
    const char *v = argv[++i];
    std::string_view value = v;
    if (starts_with(w, "--exmetric")) {
      // Unlike in the environment, case matters here, and any value that begins with ELAPSED_TIME
      // is accepted, while CPU_TIME must match in full.
      if (std::strncmp(v, "ELAPSED_TIME", 12) == 0) s.exmetric = kElapsedTime;
      else if (value == "CPU_TIME") s.exmetric = kCpuTime;
      else return ParseResult::kUsage;
    } else if (starts_with(w, "--excount")) {
      s.excount = exception_count(v);
    } else if (starts_with(w, "--tracestore")) {
      // Prefix tests again: "memory,x" selects the memory store and is not split into names.
      if (std::strncmp(v, "realtime", 8) == 0) s.trace_store = kRealtimeStore;
      else if (std::strncmp(v, "memory", 6) == 0) s.trace_store = kMemoryStore;
      else if (!split_store_names(value, s)) return ParseResult::kUsage;
      else if (!store_names_fit(s)) return ParseResult::kUsage;
      else s.trace_store = kFileStore;
    } else if (starts_with(w, "-procs")) {
      s.mp_procs = count_or_zero(v);
    } else if (starts_with(w, "-nodes")) {
      s.mp_nodes = count_or_zero(v);
    } else {
      s.mp_tasks_per_node = count_or_zero(v);
    }
  }
  // Without a fork nothing is started, so only then may the command be absent.
  if (!have_command && !s.no_fork) return ParseResult::kUsage;
  return ParseResult::kRun;
}

std::vector<std::pair<std::string, std::string>> job_environment(const FeSettings &s,
                                                                  int job_key) {
  std::vector<std::pair<std::string, std::string>> env = {{"TRELL_USE_EXTLAUNCHER", "yes"},
                                                          {"ZELT_DATA_MODE", "DYRN"}};
  // The caller's setenv overwrites, so a variable the user has set must stay out of the list to
  // keep its value.
  if (!s.job_key_set) env.emplace_back("TRELL_JOB_KEY", std::to_string(job_key));
  if (!s.output_all_ranks_set) env.emplace_back("OUTPUT_ALL_RANKS", "yes");
  // One or the other: run asks the launcher for the task hosts only when no host file was given.
  if (s.host_file_given) env.emplace_back("TRELL_HOST_FILE", s.host_file);
  else env.emplace_back("MP_DBG_TASKINFO", "yes");
  return env;
}

down_filter_data make_down_filter_data(const FeSettings &s, int total_num_be) {
  down_filter_data d;
  // The record is broadcast as raw bytes, so padding and unused name fields must be zero, not
  // leftover memory.
  std::memset(&d, 0, sizeof d);
  d.data_id = COMMAND_PARAM_DATA_ID;
  d.exmetric = s.exmetric;
  d.excount = s.excount;
  d.total_num_be = total_num_be;
  d.trace_store = s.trace_store;
  if (s.trace_store == kFileStore) {
    // store_names_fit has passed both names by now, so snprintf does not shorten them.
    std::snprintf(d.mpi_fname, sizeof d.mpi_fname, "%s", s.mpi_fname.c_str());
    std::snprintf(d.vrel_fname, sizeof d.vrel_fname, "%s", s.vrel_fname.c_str());
  }
  return d;
}

}  // namespace dyrn
