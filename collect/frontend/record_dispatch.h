// What the front end does with the records that reach the top of the tree, and how it
// completes its output files at the end of a run. process_data runs on one thread, the front
// end's dispatch thread, which takes the records from the runtime's callback in order; the
// main thread calls the end-of-run functions once the runtime has ended and the dispatch
// thread has dispatched the last record.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "output_file.h"
#include "record_faults.h"
#include "record_tables.h"
#include "trace_files.h"
#include "viz_files.h"

namespace dyrn {

// The runtime calls that the send and discard orders use (the runtime's own functions in the
// program; stand-ins in tests). Groups are ints, -1 meaning all back ends.
struct RuntimeOrders {
  int (*group_create)(int count, const int *backend_ids, int *group_out) = nullptr;
  int (*bcast)(int filter_id, int group, int num_bufs, void **bufs, int *sizes) = nullptr;
  int (*group_operate)(int a, int b, int op, int *group_out) = nullptr;
};

inline constexpr int kGroupDifference = 2;   // operation of group_operate
inline constexpr int kNoBackendLeft = -2012;  // group_operate: the difference is empty

struct DispatchSetup {
  int count_bes = 0;       // back ends of the job
  int excount = 10;        // of the broadcast parameters
  int trace_store = 2;     // trace_store_id
  std::FILE *vrel_store = nullptr;  // the I/O store file in file-store mode
  RuntimeOrders orders;
  size_t max_open_files = 0;  // descriptors of output files at once; 0: from the limit
  // Files of the run written elsewhere (store files, raw dump) that no task's file-name
  // record may take over.
  std::vector<std::string> reserved_files;
};

// Back ends named by the trace-metric records of one kind; the list exists from its first
// id on.
struct BackendList {
  bool exists = false;
  std::vector<int> ids;
};

class RecordDispatch {
 public:
  explicit RecordDispatch(const DispatchSetup &setup);
  RecordDispatch(const RecordDispatch &) = delete;
  RecordDispatch &operator=(const RecordDispatch &) = delete;

  void process_data(const void *record, int size);
  // End of run: the trace files, then the XML files with their closing tags.
  void complete_trace_files(std::FILE *mpi_store);
  void close_dyrn_viz_files();
  // A run that cannot go on: every file written out and closed, the interim files removed.
  void abandon();

  // 0 while the run can go on, else the status the front end ends with.
  int fatal_status() const { return faults_.fatal(); }
  long records_dropped() const { return faults_.dropped(); }

  const HeaderTable &headers() const { return headers_; }
  const StringTable &strings() const { return strings_; }
  const BackendList &mpi_backends() const { return mpi_list_; }
  const BackendList &vrel_backends() const { return vrel_list_; }
  const BackendList &gmon_backends() const { return gmon_list_; }
  const TraceFiles &traces() const { return traces_; }
  const FilePool &pool() const { return pool_; }

 private:
  void dispatch(const void *record, int size);
  void io_trace_record(const unsigned char *record, int size);
  void open_output_file(const dyrn_filename_dataRecord &r);
  // The task's file under `name`, or, when another task or kind holds that file, under a
  // name of its own; null (message printed) when it cannot be created.
  std::unique_ptr<OutputFile> create_output(const std::string &name,
                                            const dyrn_filename_dataRecord &r);
  void add_backend(BackendList &list, int agent_id);
  void send_orders(const BackendList &list, int send_id, int discard_id, int trace_type,
                   bool discard_without_list);
  int bcast(int group, int data_id, int trace_type);

  DispatchSetup setup_;
  RecordFaults faults_;
  FilePool pool_;  // before every holder of its files
  HeaderTable headers_;
  StringTable strings_;
  VizFiles viz_{headers_, strings_};
  TraceFiles traces_{strings_, pool_, faults_};
  IoStoreWalk io_store_;
  bool mpi_trace_seen_ = false;   // only the first type-2 file-name record counts
  std::string last_vrel_trace_;   // name of the last I/O trace file opened
  BackendList mpi_list_, vrel_list_, gmon_list_;
};

// A name of its own for a file whose name another task or kind holds: the world and task
// after the base name, before its extension ("out/run.viz" -> "out/run_0_3.viz"), and a
// further number from the second attempt on.
std::string unique_output_name(const std::string &name, int world_id, int task_id, int attempt);

// The front end's one dispatcher. Set up on the main thread before the first record.
void dispatch_setup(const DispatchSetup &setup);

// One record (never the end-of-data marker). Records that come after a fault that ends the
// run are dropped.
void process_data(const void *record, int size);

// End of run, in this order: the binary trace files (with the MPI store file in file-store
// mode, else null), then the XML visualisation files.
void complete_trace_files(std::FILE *mpi_store);
void close_dyrn_viz_files();
// The run cannot go on: files written out and closed, interim files removed.
void abandon_output_files();
int dispatch_fatal_status();

// Records handed to process_data so far.
long records_processed();

}  // namespace dyrn
