// What the front end does with the records that reach the top of the tree, and how it
// completes its output files at the end of a run. The message callback calls process_data on
// the runtime's thread; the main thread calls the end-of-run functions after the runtime has
// ended (no callback runs then).
#pragma once

#include <cstdio>
#include <vector>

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
  void close_dyrn_viz_files() { viz_.close_dyrn_viz_files(); }

  const HeaderTable &headers() const { return headers_; }
  const StringTable &strings() const { return strings_; }
  const BackendList &mpi_backends() const { return mpi_list_; }
  const BackendList &vrel_backends() const { return vrel_list_; }
  const BackendList &gmon_backends() const { return gmon_list_; }

 private:
  void open_output_file(const dyrn_filename_dataRecord &r);
  void add_backend(BackendList &list, int agent_id);
  void send_orders(const BackendList &list, int send_id, int discard_id, int trace_type,
                   bool discard_without_list);
  int bcast(int group, int data_id, int trace_type);

  DispatchSetup setup_;
  HeaderTable headers_;
  StringTable strings_;
  VizFiles viz_{headers_, strings_};
  TraceFiles traces_{strings_};
  bool mpi_trace_seen_ = false;   // only the first type-2 file-name record counts
  std::string last_vrel_trace_;   // name of the last I/O trace file opened
  BackendList mpi_list_, vrel_list_, gmon_list_;
};

// The front end's one dispatcher. Set up on the main thread before the first record.
void dispatch_setup(const DispatchSetup &setup);

// One record (never the end-of-data marker).
void process_data(const void *record, int size);

// End of run, in this order: the binary trace files (with the MPI store file in file-store
// mode, else null), then the XML visualisation files.
void complete_trace_files(std::FILE *mpi_store);
void close_dyrn_viz_files();

// Records handed to process_data so far.
long records_processed();

}  // namespace dyrn
