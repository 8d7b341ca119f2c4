// The front end's binary trace files: the one MPI trace file of the job, assembled at the
// end from per-task interim files or from the MPI store file, and the I/O trace file of each
// task that traces I/O, rebuilt record by record in the layout of the trace event file.
//
// The records come from the tasks, so every position they imply is checked against the file
// it lands in: a chain link only where the entry it links was written, a summary entry only
// inside its open's summary block, nothing beyond the 32-bit positions of the layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dyrn_records.h"
#include "output_file.h"
#include "record_faults.h"
#include "record_tables.h"

namespace dyrn {

// The 32 bytes of an MPI trace event in the interim, store and trace files.
struct __attribute__((packed)) trace_eventRecord {
  double tbeg;
  double tend;
  int32_t bytes;
  int32_t event;
  int32_t caller;
  int32_t task_id;
};
static_assert(sizeof(trace_eventRecord) == 32, "trace_eventRecord size");

inline constexpr size_t kCallerNameField = 200;  // file name field of a caller entry

class TraceFiles {
 public:
  TraceFiles(const StringTable &strings, FilePool &pool, RecordFaults &faults)
      : strings_(strings), pool_(pool), faults_(faults) {}
  TraceFiles(const TraceFiles &) = delete;
  TraceFiles &operator=(const TraceFiles &) = delete;
  ~TraceFiles();  // removes what is left of the interim files

  // Tasks 0 to count_bes - 1 have a slot in the interim and offset tables.
  void set_backends(int count_bes) { count_bes_ = count_bes; }

  // ---- MPI ----
  // Records 1026, 1027, 1028 and 1001 of a task into its interim file. The interim files
  // live in a directory of their own, made for the run in the current directory, and are
  // created there exclusively.
  void mpi_record(const unsigned char *record, int size);
  // The task's interim file, counting one more event when asked; null without one.
  OutputFile *get_interim_tracefd(int world_id, int task_id, bool count_event);
  // The directory of the interim files, empty before the first.
  const std::string &interim_dir() const { return interim_dir_; }

  // The first type-2 file-name record's file: writes its head.
  void open_mpi_trace(std::unique_ptr<OutputFile> file);
  bool has_mpi_trace() const { return mpi_trace_ != nullptr; }
  const std::string &mpi_trace_name() const { return mpi_trace_name_; }

  // Final assembly from the interim files (memory and real-time modes): the count table of
  // every task, then the interim files in task order, which are removed.
  void create_final_tracefile();
  // Final assembly in file-store mode from the regions of the listed back ends, in list
  // order; tasks whose records reached the front end directly follow from their interim
  // files.
  void ConvertStoreTraceFileIntoMPITraceFile(std::FILE *mpi_store,
                                             const std::vector<int> &backends);
  // Removes every interim file and their directory.
  void DeleteTempMPITraceFile();
  // Closes the MPI trace file.
  void close_mpi_trace();

  // ---- I/O ----
  // One record 1020-1022 or 1029-1037 into the task's I/O trace file.
  void io_record(OutputFile &trace, const unsigned char *record, int size);

 private:
  struct Interim {
    int world_id = 0;
    int64_t event_count = 0;
    std::unique_ptr<OutputFile> file;
  };
  // The summary block of one open: where it starts and how long the layout lets it be (the
  // trace module's block until the open's first 1036 gives its own).
  struct OpenSummary {
    uint64_t pos = 0;
    uint64_t length = 8 + 146;
    bool sized = false;
  };
  using OpenKey = uint64_t;  // world, task, open number
  static OpenKey open_key(int world_id, int task_id, int open_file_num);

  bool in_range(int task_id) const { return task_id >= 0 && task_id < count_bes_; }
  bool make_interim_dir();
  void start_interim(int world_id, int task_id);
  bool append_interim(Interim &i);
  // Registers the summary position of (task, open); a known pair keeps its first position.
  void update_offset_table(int world_id, int task_id, int open_file_num, uint64_t pos);
  // The summary of (task, open), or null (message 27, the record dropped).
  OpenSummary *get_offset(const dyrn_record_head &h, int open_file_num);

  const StringTable &strings_;
  FilePool &pool_;
  RecordFaults &faults_;
  int count_bes_ = 0;
  std::string interim_dir_;
  std::vector<Interim> interim_;  // by task id, made at first use
  std::unordered_map<OpenKey, OpenSummary> offsets_;
  std::unique_ptr<OutputFile> mpi_trace_;
  std::string mpi_trace_name_;
};

// Hands every I/O trace record (1020, 1021, 1022) held in the I/O store regions of the listed
// back ends to `take`, region by region up to each region's end record; each region once, so
// that repeated end records do not repeat its events. Reports failed reads (message 12).
class IoStoreWalk {
 public:
  void walk(std::FILE *vrel_store, const std::vector<int> &backends, int count_bes,
            const std::function<void(const unsigned char *, int)> &take);

 private:
  std::unordered_set<int> walked_;
};

}  // namespace dyrn
