// Record dispatch of the front end: header and string tables, the output files opened by
// the file-name records, the XML and trace files written from the records, and the send and
// discard orders that answer the end-of-metric records.
#include "record_dispatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "dyrn_messages.h"
#include "fe_status.h"
#include "output_naming.h"

namespace dyrn {
namespace {

// Routes records by their leading integer id: header and string records fill tables, data records
// go to the XML and trace writers, and file-name records open the files that the data records then
// look up by world, task and kind. The trace-metric records collect back-end ids in one list per
// kind, and the matching end record turns that list into one order to send and one to discard. The
// free functions at the end pass calls to a single RecordDispatch, which holds the tables, lists
// and files, so setup has to come before the first record and the closing calls after the last.
std::atomic<long> g_records{0};
std::unique_ptr<RecordDispatch> g_dispatch;

// The record in its full layout; bytes the sender left out read as zeros.
template <class T>
T copy_record(const void *record, int size) {
  T r;
  // A record longer than T is cut to the layout and a shorter one is padded, so T has to be a
  // plain struct whose bytes can be overwritten.
  const size_t carried = std::min(sizeof r, static_cast<size_t>(size));
  std::memcpy(&r, record, carried);
  std::memset(reinterpret_cast<char *>(&r) + carried, 0, sizeof r - carried);
  return r;
}

// How many of `declared` entries of `entry_bytes` the record carries from `offset` on.
int carried(int declared, int size, int offset, int entry_bytes, int limit) {
  // The division drops an entry that is only partly there. With a size of 130, an offset of 108
  // and 8-byte entries, room is 22 / 8 = 2, so a declared count of 5 becomes 2 (or less, if the
  // limit is lower). A negative count becomes 0.
  const int room = size > offset ? (size - offset) / entry_bytes : 0;
  return std::clamp(declared, 0, std::min(room, limit));
}

// A counter or group-map record whose counts are bounded by the layout and by the metrics
// the record carries from `metrics_offset` on (they are sent shorter than their layout).
template <class T>
T counter_record(const void *record, int size, int metrics_offset) {
  auto r = copy_record<T>(record, size);
  // Both counts come from the sender and are used as array bounds later, so they are brought into
  // range here, before the record reaches the writers.
  r.num_counter = std::clamp(r.num_counter, 0, DYRN_KORV_NUM_COUNTERS);
  r.num_derived_metrics =
      carried(r.num_derived_metrics, size, metrics_offset, 8, DYRN_KORV_MAX_DERIVED);
  return r;
}

// These ids are tested before the others in dispatch, so a new record type must not take a number
// from these ranges or it would be read as a header.
bool is_header_id(int id) {
  return (id >= 1 && id <= 3) || id == 8 || id == 9 || id == 11 || id == 12 ||
         (id >= 14 && id <= 22) || (id >= 24 && id <= 42);
}

// Ids that are known but need no action here. Without this test they would reach the default case
// of dispatch and print a message for each record.
bool is_ignored_id(int id) {
  return (id >= 4 && id <= 7) || id == 23 || id == DYRN_OMP_DATA ||
         (id >= DYRN_VREL_DATA && id <= DYRN_SKELP_TICK_DATA) || id == DYRN_MPI_LOST_RECORDS ||
         id == DYRN_METRIC_DATA;
}

bool is_io_trace_id(int id) {
  return (id >= DYRN_VREL_TRC1_DATA && id <= DYRN_VREL_TRC3_DATA) ||
         (id >= DYRN_VREL_TR_FILE_DATA4 && id <= DYRN_VREL_TR_STUFF_DATA);
}

const char *kind_of(int file_type) {
  switch (file_type) {
    case DYRN_MPI_CALLSITE_SUMMARY_FILE: return "MPI summary file";
    case DYRN_MPI_TRACE_FILE: return "MPI trace file";
    case DYRN_KORV_RUSAGE_COUNTER_FILE: return "counter file";
    case DYRN_OMP_PROFILE_FILE: return "OpenMP file";
    case DYRN_VREL_SUMMARY_FILE: return "I/O summary file";
    case DYRN_VREL_TRACE_FILE: return "I/O trace file";
    case DYRN_GMON_FILE: return "call-graph file";
    default: return "file";
  }
}

std::string task_words(int world_id, int task_id) {
  return "task " + std::to_string(task_id) + " of world " + std::to_string(world_id);
}

// The words stored in the pool as the file's holder, which a later name clash quotes. The MPI
// trace file is shared by the whole job, so its owner names no task.
std::string owner_of(const dyrn_filename_dataRecord &r) {
  if (r.file_type == DYRN_MPI_TRACE_FILE) return "the MPI trace file of the job";
  return std::string("the ") + kind_of(r.file_type) + " of " + task_words(r.world_id, r.task_id);
}

// Bounds the search for a free name, so that a directory full of earlier results ends in a message
// and not in an endless loop.
constexpr int kUniqueNameAttempts = 100;

}  // namespace

std::string unique_output_name(const std::string &name, int world_id, int task_id, int attempt) {
  const size_t slash = name.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  // Only a dot after the first character of the base name starts an extension. For world 0 and
  // task 3, "out.d/run" gives "out.d/run_0_3" because its dot lies in the directory, and ".viz"
  // gives ".viz_0_3" because its dot opens the name.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot <= base) dot = name.size();  // no extension
  std::string out = name.substr(0, dot) + "_" + std::to_string(world_id) + "_" +
                    std::to_string(task_id);
  if (attempt > 0) out += "_" + std::to_string(attempt);
  return out + name.substr(dot);
}

RecordDispatch::RecordDispatch(const DispatchSetup &setup)
    : setup_(setup),
      pool_(setup.max_open_files ? setup.max_open_files : output_descriptor_budget()) {
  traces_.set_backends(setup.count_bes);
  // The pool knows a reserved file by its device and inode, not by its name, so the file has to
  // exist by now for the reservation to take hold.
  for (const std::string &f : setup.reserved_files) pool_.reserve(f, "the front end");
}

void RecordDispatch::process_data(const void *record, int size) {
  // The id takes the first four bytes, so anything shorter cannot be told apart and is dropped
  // without a message.
  if (!record || size < 4) return;
  try {
    dispatch(record, size);
  } catch (const std::exception &) {  // out of memory: the record is lost, the run goes on
    dyrn_message(3, "process_data", ENOMEM);
  }
}

// Serves both the events that arrive as records and those walked out of the I/O store. The head
// names the world and task; an event whose task has no open trace file, or one that has failed, is
// dropped silently.
void RecordDispatch::io_trace_record(const unsigned char *record, int size) {
  const auto head = copy_record<dyrn_record_head>(record, size);
  if (FileHandleMap *f = viz_.get_file_handle(head.world_id, head.task_id, DYRN_VREL_TRACE_FILE))
    if (f->file && !f->file->failed()) traces_.io_record(*f->file, record, size);
}

void RecordDispatch::dispatch(const void *record, int size) {
  const auto *bytes = static_cast<const unsigned char *>(record);
  int32_t id;
  // The id is copied out, not read through a cast pointer, because the buffer need not be aligned
  // for an integer.
  std::memcpy(&id, record, sizeof id);

  if (is_header_id(id)) {
    const auto h = copy_record<dyrn_header>(record, size);
    // A header with tool id -1 is skipped without a message and leaves the table unchanged.
    if (h.tool_id != -1 && headers_.fe_process_header(h) < 0)
      dyrn_message(3, "fe_process_header", errno);
    return;
  }
  if (is_ignored_id(id)) return;
  if (is_io_trace_id(id)) {
    io_trace_record(bytes, size);
    return;
  }
  switch (id) {
    case DYRN_STRING_DATA: {
      const auto s = copy_record<dyrn_string_dataRecord>(record, size);
      // The text may fill its field without a terminating zero, so the search for its end stops at
      // the field's size.
      const std::string text(s.string, strnlen(s.string, sizeof s.string));
      if (strings_.update_string_table(text, s.string_table_index) < 0)
        dyrn_message(11, "update_string_table");
      return;
    }
    case DYRN_TRACE_DATA:
    case DYRN_MPI_CALLER_TSTART_DATA:
    case DYRN_MPI_CALLER_COUNT_DATA:
    case DYRN_MPI_CALLER_INFO_DATA:
      traces_.mpi_record(bytes, size);
      return;
    case DYRN_OMP_FUNCLOOP_DATA:
      viz_.omp_region(copy_record<dyrn_omp_funcloop_dataRecord>(record, size));
      return;
    case DYRN_MPI_CALLSITE_DATA:
      viz_.mpi_callsite(copy_record<dyrn_mpi_callsite_dataRecord>(record, size));
      return;
    case DYRN_MPI_SUMMARY_DATA:
      viz_.mpi_summary(copy_record<dyrn_mpi_summary_dataRecord>(record, size));
      return;
    case DYRN_KORV_GETRUSAGE_DATA:
      viz_.korv_rusage(copy_record<dyrn_korv_getrusage_dataRecord>(record, size));
      return;
    case DYRN_KORV_COUNTER_DATA:
      viz_.korv_counter(counter_record<dyrn_korv_counter_dataRecord>(record, size, 108));
      return;
    case DYRN_KORV_GROUP_MAP:
      viz_.korv_group_map(counter_record<dyrn_korv_group_map>(record, size, 64));
      return;
    case DYRN_VREL_VIZ1_DATA:
    case DYRN_VREL_VIZ2_DATA:
    case DYRN_VREL_VIZ3_DATA:
    case DYRN_VREL_VIZ4_DATA:
    case DYRN_VREL_VIZ5_DATA: {
      // Large enough for every one of the five layouts.
      const auto r = copy_record<dyrn_vrel_viz3_dataRecord>(record, size);
      // The id goes along because the copied bytes alone do not say which of the five layouts they
      // follow.
      viz_.vrel_summary(&r, id);
      return;
    }
    case DYRN_GMON_SBUF_DATA:
    case DYRN_GMON_HBUF_DATA:
    case DYRN_GMON_FUN_COUNTER_DATA:
      // These records are handed on as raw bytes with their size, not copied into a padded layout,
      // so records under 16 bytes are turned away first.
      if (size >= 16) viz_.gmon(bytes, size);
      return;
    case DYRN_MPI_TRACE_METRIC_DATA:
    case DYRN_VREL_TRACE_METRIC_DATA:
    case DYRN_GMON_METRIC_DATA: {
      const auto head = copy_record<dyrn_record_head>(record, size);
      add_backend(id == DYRN_MPI_TRACE_METRIC_DATA   ? mpi_list_
                  : id == DYRN_VREL_TRACE_METRIC_DATA ? vrel_list_
                                                      : gmon_list_,
                  head.agent_id);
      return;
    }
    case DYRN_FILENAME_DATA:
      open_output_file(copy_record<dyrn_filename_dataRecord>(record, size));
      return;
    case DYRN_MPI_TRACE_METRIC_END:
      send_orders(mpi_list_, DYRN_SEND_TRACE_DATA, DYRN_DISCARD_TRACE_DATA,
                  MPI_TRACE, true);
      return;
    case DYRN_VREL_TRACE_METRIC_END:
      // The selected back ends' events kept in the I/O store go into their tasks' trace
      // files, as the send order brings them in the other modes.
      if (setup_.trace_store == FILE_STORE && setup_.vrel_store)
        io_store_.walk(setup_.vrel_store, vrel_list_.ids, setup_.count_bes,
                       [this](const unsigned char *r, int n) { io_trace_record(r, n); });
      send_orders(vrel_list_, DYRN_SEND_TRACE_DATA, DYRN_DISCARD_TRACE_DATA,
                  VREL_TRACE, true);
      return;
    case DYRN_GMON_METRIC_END:
      send_orders(gmon_list_, DYRN_SEND_GMON_DATA, DYRN_DISCARD_GMON_DATA, 0,
                  false);
      return;
    default:
      dyrn_message(14, id);
      return;
  }
}

// Collects ids in order of arrival, duplicates included, up to twice excount plus two: an excount
// of 10 leaves room for 22, and later ids are ignored. The full room is reserved before the list
// is marked as existing, so a failed reservation leaves no list behind and the next record tries
// again. With excount 0 or less no list ever exists, and send_orders takes its path for a missing
// list.
void RecordDispatch::add_backend(BackendList &list, int agent_id) {
  if (setup_.excount <= 0) return;
  const size_t room = 2 * static_cast<size_t>(setup_.excount) + 2;
  try {
    if (!list.exists) list.ids.reserve(room);
  } catch (const std::bad_alloc &) {
    dyrn_message(3, "process_data", ENOMEM);
    return;
  }
  list.exists = true;
  if (list.ids.size() < room) list.ids.push_back(agent_id);
}

int RecordDispatch::bcast(int group, int data_id, int trace_type) {
  trace_bcast order{data_id, trace_type};
  void *bufs[1] = {&order};
  int sizes[1] = {static_cast<int>(sizeof order)};
  // A runtime call that was not set up counts as a failure with -1, so it is reported like a
  // failed broadcast.
  const int rc = setup_.orders.bcast ? setup_.orders.bcast(-1, group, 1, bufs, sizes) : -1;
  if (rc != 0) dyrn_message(13, "TRELL_Bcast", rc);
  return rc;
}

// Splits the back ends into those on the list, told to send, and the rest, told to discard.
// Without a list, all back ends are told to discard if discard_without_list is set; otherwise no
// order goes out, as for the call-graph data.
void RecordDispatch::send_orders(const BackendList &list, int send_id, int discard_id,
                                 int trace_type, bool discard_without_list) {
  const RuntimeOrders &o = setup_.orders;
  if (!list.exists) {
    if (discard_without_list) bcast(-1, discard_id, trace_type);
    return;
  }
  int group = 0;
  const int n = static_cast<int>(list.ids.size());
  int rc = o.group_create ? o.group_create(n, list.ids.data(), &group) : -1;
  if (rc != 0) {
    dyrn_message(13, "TRELL_Group_create", rc);
    return;
  }
  bcast(group, send_id, trace_type);
  int rest = 0;
  // Takes the listed group away from -1, all back ends. If nothing remains, every back end was
  // selected and there is nobody to tell to discard, so that result is no error.
  rc = o.group_operate ? o.group_operate(-1, group, kGroupDifference, &rest) : -1;
  if (rc == kNoBackendLeft) return;
  if (rc != 0) {
    dyrn_message(13, "TRELL_Group_operate", rc);
    return;
  }
  bcast(rest, discard_id, trace_type);
}

std::unique_ptr<OutputFile> RecordDispatch::create_output(const std::string &name,
                                                          const dyrn_filename_dataRecord &r) {
  const std::string owner = owner_of(r);
  // The lookup goes by file identity, so a link or another spelling of the path to a held file is
  // also found. Only a file that nobody holds may be opened with truncation, since truncating a
  // held one would wipe what its owner has written.
  const std::string *holder = pool_.holder(name);
  if (!holder) {
    auto f = pool_.create(name, FilePool::Create::kTruncate, owner);
    if (!f) dyrn_message(23, name.c_str());
    return f;
  }
  // The file is being written already: never emptied, the task's own file goes beside it
  // under a name that no file has yet.
  const std::string held_by = *holder;
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    const std::string mine = unique_output_name(name, r.world_id, r.task_id, attempt);
    auto f = pool_.create(mine, FilePool::Create::kExclusive, owner);
    if (f) {
      dyrn_message(15, ("file name of " + task_words(r.world_id, r.task_id) + ", " + held_by +
                        " already:").c_str(),
                   (name + "; writing " + mine + " instead").c_str());
      return f;
    }
    // Only a name already taken is worth another attempt; for run.viz, world 0 and task 3 the
    // names tried are run_0_3.viz, run_0_3_1.viz and so on up to run_0_3_99.viz. Other errors,
    // such as a missing permission, would meet the next name too. errno is read before any other
    // call can change it.
    if (errno != EEXIST) {
      dyrn_message(23, mine.c_str());
      return nullptr;
    }
  }
  dyrn_message(23, name.c_str());
  return nullptr;
}

void RecordDispatch::open_output_file(const dyrn_filename_dataRecord &r) {
  const std::string *text = nullptr;
  const bool named = r.filename_index != -1 &&
                     strings_.convert_index_to_string(r.filename_index, &text) == 0 &&
                     !text->empty();
  if (r.file_type == DYRN_MPI_TRACE_FILE) {
    if (mpi_trace_seen_ || !named) return;
    // Set before the file is created, so a failed creation is not tried again by a later record. A
    // record without a usable name leaves the flag alone and a later one can still open the file.
    mpi_trace_seen_ = true;
    if (auto f = create_output(*text, r))
      traces_.open_mpi_trace(std::move(f));
    else
      faults_.drop(r.world_id, r.task_id, r.data_id, [] {});
    return;
  }
  // An I/O trace record without a name falls back on the name of the last I/O trace file. While
  // that file is held by another task, create_output gives this task a name of its own beside it.
  // Other kinds without a name are skipped.
  std::string name;
  if (named)
    name = *text;
  else if (r.file_type == DYRN_VREL_TRACE_FILE)
    name = last_vrel_trace_;
  if (name.empty()) return;
  if (FileHandleMap *e = viz_.get_file_handle(r.world_id, r.task_id, r.file_type)) {
    // The task and kind have their file: it goes on there, whatever a later record names.
    FileIdentity id;
    // A repeated record that names the very file in use passes silently, even under another
    // spelling of the path; only a different or missing file brings the message.
    const bool same = e->file && identity_of(name, id) && id == e->file->identity();
    if (!same)
      dyrn_message(15, ("second file name of " + task_words(r.world_id, r.task_id) + " for its " +
                        kind_of(r.file_type) + " (it goes on in " +
                        (e->file ? e->file->path() : std::string("none")) + "):").c_str(),
                   name.c_str());
    return;
  }
  auto file = create_output(name, r);
  if (!file) {
    faults_.drop(r.world_id, r.task_id, r.data_id, [] {});
    return;
  }
  FileHandleMap *e = viz_.insert_filehandle_map(r, std::move(file));
  if (!e) {
    dyrn_message(3, "insert_filehandle_map", ENOMEM);
    return;
  }
  if (r.file_type == DYRN_VREL_TRACE_FILE) {
    // Keeps the name asked for, not the one create_output may have chosen, so suffixes do not pile
    // up: after io.trc, task 4 of world 0 gets io_0_4.trc and not io_0_3_0_4.trc. These files also
    // get no opening text, unlike the kinds below.
    last_vrel_trace_ = name;
    return;
  }
  // The opening is given the MPI trace name as it stands at this moment, so a trace file opened
  // later does not change what was passed here.
  viz_.write_opening(*e, traces_.mpi_trace_name());
}

// The final trace is built first, from the store file for the listed back ends or else from what
// was gathered during the run. Closing it and deleting the interim file come after, since the
// build must be finished by then.
void RecordDispatch::complete_trace_files(std::FILE *mpi_store) {
  if (mpi_store)
    traces_.ConvertStoreTraceFileIntoMPITraceFile(mpi_store, mpi_list_.ids);
  else
    traces_.create_final_tracefile();
  traces_.close_mpi_trace();
  traces_.DeleteTempMPITraceFile();
}

void RecordDispatch::close_dyrn_viz_files() {
  viz_.close_dyrn_viz_files();
  faults_.report_totals();
}

// Unlike complete_trace_files, this builds no final trace: the interim file is deleted straight
// away, and the files already open are then closed as usual.
void RecordDispatch::abandon() {
  traces_.DeleteTempMPITraceFile();
  traces_.close_mpi_trace();
  close_dyrn_viz_files();
}

namespace {
RecordDispatch &dispatcher() {
  // Without a prior dispatch_setup, a dispatcher with default settings is made on first use. It
  // has no runtime calls, so its orders fail with a message.
  if (!g_dispatch) g_dispatch = std::make_unique<RecordDispatch>(DispatchSetup{});
  return *g_dispatch;
}
}  // namespace

void dispatch_setup(const DispatchSetup &setup) {
  // Replaces an existing dispatcher together with its tables, lists and open files, so calling
  // this in the middle of a run would lose what the records have built up.
  g_dispatch = std::make_unique<RecordDispatch>(setup);
}

void process_data(const void *record, int size) {
  if (!record || size <= 0) return;
  // Counted before the check for a fatal fault, so records dropped after one are included. The
  // counter is atomic and relaxed because it is only a number and orders no other data between
  // threads.
  g_records.fetch_add(1, std::memory_order_relaxed);
  RecordDispatch &d = dispatcher();
  if (d.fatal_status() == 0) d.process_data(record, size);
}

void complete_trace_files(std::FILE *mpi_store) { dispatcher().complete_trace_files(mpi_store); }

void close_dyrn_viz_files() { dispatcher().close_dyrn_viz_files(); }

void abandon_output_files() { dispatcher().abandon(); }

// Does not create a dispatcher, so asking before setup gives 0 and has no side effect.
int dispatch_fatal_status() { return g_dispatch ? g_dispatch->fatal_status() : 0; }

long records_processed() { return g_records.load(std::memory_order_relaxed); }

}  // namespace dyrn
