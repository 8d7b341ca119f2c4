// Settings of the front end: its environment, then its command line, which overrides it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dyrn_records.h"

namespace dyrn {

inline constexpr int kElapsedTime = 5001, kCpuTime = 5002;
inline constexpr int kRealtimeStore = 1, kMemoryStore = 2, kFileStore = 3;
inline constexpr int kNoValidStore = -1;     // a bad ZELT_TRACE_STORE: no store files
inline constexpr size_t kStoreNameField = DYRN_STORE_NAME_LEN;  // NUL included

struct FeSettings {
  int exmetric = kElapsedTime;
  int excount = 10;
  int trace_store = kMemoryStore;
  std::string mpi_fname, vrel_fname;  // file-store mode
  int mp_procs = 0, mp_nodes = 0, mp_tasks_per_node = 0;
  bool host_file_given = false;
  std::string host_file;
  bool job_key_set = false, output_all_ranks_set = false;
  bool raw_dump = false;          // TRELL_WRITE_ENABLE
  bool process_records = true;    // off with TRELL_DATABASE_DISABLE
  bool no_fork = false;           // NO_FORK
  std::vector<std::string> command;  // the command word and every word after it

  // Task count before the launcher is asked: procs, else nodes x tasks per node, else nodes.
  int task_count() const;
};

enum class ParseResult { kRun, kHelp, kUsage };

using EnvLookup = std::function<const char *(const char *)>;

// Reads the environment (through lookup) and then the words of the command line. Prints the
// messages of bad values it recovers from; kUsage and kHelp leave the printing of the usage
// or help text to the caller.
ParseResult parse_settings(int argc, const char *const *argv, const EnvLookup &lookup,
                           FeSettings &out);

// The variables the front end exports before it starts the command, in export order.
std::vector<std::pair<std::string, std::string>> job_environment(const FeSettings &s,
                                                                  int job_key);

// The parameter record broadcast to every agent and back end; the store-file names travel
// only in file-store mode.
down_filter_data make_down_filter_data(const FeSettings &s, int total_num_be);

}  // namespace dyrn
