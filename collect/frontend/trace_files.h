// The front end's binary trace files: the one MPI trace file of the job, assembled at the
// end from per-task interim files or from the MPI store file, and the I/O trace file of each
// task that traces I/O, rebuilt record by record in the layout of the trace event file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dyrn_records.h"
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
  explicit TraceFiles(const StringTable &strings) : strings_(strings) {}
  TraceFiles(const TraceFiles &) = delete;
  TraceFiles &operator=(const TraceFiles &) = delete;
  ~TraceFiles();

  // Tasks 0 to count_bes - 1 have a slot in the interim and offset tables.
  void set_backends(int count_bes) { count_bes_ = count_bes; }

  // ---- MPI ----
  // Records 1026, 1027, 1028 and 1001 of a task into its interim file.
  void mpi_record(const unsigned char *record, int size);
  int update_interim_tracefd(int task_id, std::FILE *stream, const std::string &name);
  std::FILE *get_interim_tracefd(int task_id, bool count_event);

  // The first type-2 file-name record: creates the MPI trace file and writes its head. A file
  // that cannot be created removes the interim files and ends the front end with -10.
  void open_mpi_trace(const std::string &name);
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
  // Closes and removes every interim file.
  void DeleteTempMPITraceFile();
  // Closes the MPI trace file.
  void close_mpi_trace();

  // ---- I/O ----
  // One record 1020-1022 or 1029-1037 into the task's I/O trace file.
  void io_record(std::FILE *trace, const unsigned char *record, int size);
  // Registers the summary position of (task, open); a known pair keeps its first position.
  void update_offset_table(int task_id, int open_file_num, long pos);
  // The summary position; an unknown pair ends the front end with -13.
  long get_offset(int task_id, int open_file_num);

 private:
  struct Interim {
    int64_t event_count = 0;
    std::FILE *file_handle = nullptr;
    std::string name;
  };
  struct OpenFileHeaderOffset {
    int open_file_num;
    long ev_stuff_pos;
  };
  bool in_range(int task_id) const { return task_id >= 0 && task_id < count_bes_; }
  void append_interim(int task_id);

  const StringTable &strings_;
  int count_bes_ = 0;
  std::vector<Interim> interim_;  // by task id, made at first use
  std::vector<std::vector<OpenFileHeaderOffset>> offsets_;  // by task id, made at first use
  std::FILE *mpi_trace_ = nullptr;
  std::string mpi_trace_name_;
};

// Walks the I/O store regions of the listed back ends record by record up to each region's
// end record; reports failed reads. Gives the number of trace events found.
long walk_io_store(std::FILE *vrel_store, const std::vector<int> &backends);

}  // namespace dyrn
