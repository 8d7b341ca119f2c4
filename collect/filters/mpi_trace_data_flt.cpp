// mpi_trace_data_flt.so (filter 1001, also 1026-1028 and 1050): in file-store mode an agent
// that writes the store files puts each task's MPI trace records into that task's region of
// the MPI store file, in the forms of the front end's interim trace files; any other agent
// passes the records upward, caller information with its file index renumbered.
#include <new>
#include <string>
#include <vector>

#include "flt_data.h"
#include "flt_header.h"
#include "flt_renumber.h"
#include "flt_store_file.h"
#include "flt_strings.h"

namespace {

constexpr int64_t kRegionHead = 16;  // i64 bytes used (head included), i64 event count

#pragma pack(push, 1)
struct trace_eventRecord {
  double tbeg, tend;
  int32_t bytes, event, caller, task_id;
};
#pragma pack(pop)
static_assert(sizeof(trace_eventRecord) == 32, "trace_eventRecord size");

std::vector<int64_t> mpi_trace_id;     // write offset in each region; -1 once it is full
std::vector<int64_t> mpi_event_count;  // events written into each region
std::vector<int64_t> region_used;      // bytes used in each region, as its head tells
FltStoreFile store;

const char *store_name() { return agent_dfd.mpi_fname; }

bool write_head(int t) {
  const int64_t head[2] = {region_used[static_cast<size_t>(t)],
                           mpi_event_count[static_cast<size_t>(t)]};
  return store.write_at(store_name(), t * kStoreRegionBytes, head, sizeof head);
}

// The region of task t is full at p: one truncation record when 12 bytes are left for it.
int close_region(int t, const void *rec, int64_t p) {
  const int64_t region = t * kStoreRegionBytes, end = region + kStoreRegionBytes;
  mpi_trace_id[static_cast<size_t>(t)] = -1;
  bool ok = true;
  if (end - p >= kTruncationBytes) {
    const dyrn_short_record trunc = flt_truncation(rec, DYRN_MPI_TRUNC_TRACE);
    ok = store.write_at(store_name(), p, &trunc, sizeof trunc);
    if (ok) region_used[static_cast<size_t>(t)] = p + kTruncationBytes - region;
  }
  return ok && write_head(t) ? 0 : -1;
}

// Caller information: per string-index field, the 200-byte text and the rest of the record.
int write_caller_info(int t, char *rec, int size) {
  const int tail = size - 20;
  if (tail < 0) return -1;
  int fields[FLT_MAX_STR_FIELDS];
  if (get_string_index_offset(rec, fields) < 0) return -1;
  flt_renumber_record(rec, size, flt_agent_id());  // the texts are this agent's from here
  const int64_t region = t * kStoreRegionBytes, end = region + kStoreRegionBytes;
  for (const int *o = fields; *o >= 0; ++o) {
    if (*o < kFltHeadBytes || !flt_fits(*o, 4, size)) continue;
    const int64_t p = region + mpi_trace_id[static_cast<size_t>(t)];
    if (p + FLT_NAME_LEN + tail > end) return close_region(t, rec, p);
    std::string entry(static_cast<size_t>(FLT_NAME_LEN + tail), '\0');
    filter_index_to_string(flt_i32(rec, *o), entry.data());
    entry.replace(FLT_NAME_LEN, static_cast<size_t>(tail), rec + 20, static_cast<size_t>(tail));
    if (!store.write_at(store_name(), p, entry.data(), entry.size())) return -1;
    mpi_trace_id[static_cast<size_t>(t)] += static_cast<int64_t>(entry.size());
    region_used[static_cast<size_t>(t)] = mpi_trace_id[static_cast<size_t>(t)];
  }
  return write_head(t) ? 0 : -1;
}

int write_record(int t, const char *rec, int size) {
  const int32_t id = flt_i32(rec, 0);
  std::string bytes;
  if (id == DYRN_TRACE_DATA) {
    if (size < static_cast<int>(sizeof(eventRecord))) return -1;
    const trace_eventRecord ev{flt_f64(rec, 20), flt_f64(rec, 28), flt_i32(rec, 52),
                               flt_i32(rec, 16), flt_i32(rec, 64), flt_i32(rec, 8)};
    bytes.assign(reinterpret_cast<const char *>(&ev), sizeof ev);
  } else if (id == DYRN_MPI_CALLER_TSTART_DATA) {
    const int32_t task = t;
    bytes.assign(reinterpret_cast<const char *>(&task), sizeof task);
    bytes.append(rec + 16, static_cast<size_t>(size - 16));
  } else if (id != DYRN_MPI_VIRTUAL_EOF) {
    bytes.assign(rec + 16, static_cast<size_t>(size - 16));
  }
  const int64_t region = t * kStoreRegionBytes;
  const int64_t p = region + mpi_trace_id[static_cast<size_t>(t)];
  if (p + static_cast<int64_t>(bytes.size()) > region + kStoreRegionBytes)
    return close_region(t, rec, p);
  if (bytes.empty()) return 0;
  if (!store.write_at(store_name(), p, bytes.data(), bytes.size())) return -1;
  mpi_trace_id[static_cast<size_t>(t)] += static_cast<int64_t>(bytes.size());
  region_used[static_cast<size_t>(t)] = mpi_trace_id[static_cast<size_t>(t)];
  if (id == DYRN_TRACE_DATA) ++mpi_event_count[static_cast<size_t>(t)];
  return write_head(t) ? 0 : -1;
}

}  // namespace

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t group, void *buf, int size) try {
  if (!buf || size <= 0) return -1;
  const int32_t id = size >= 4 ? flt_i32(buf, 0) : 0;
  if (!is_io_node) {
    if (id == DYRN_MPI_CALLER_INFO_DATA) return flt_pass_renumbered(group, buf, size);
    return flt_upload(-1, group, buf, size);
  }
  if (size < static_cast<int>(sizeof(dyrn_record_head))) return -1;
  const int n = agent_dfd.total_num_be;
  if (mpi_trace_id.empty() && n > 0) {
    mpi_trace_id.assign(static_cast<size_t>(n), kRegionHead);
    mpi_event_count.assign(static_cast<size_t>(n), 0);
    region_used.assign(static_cast<size_t>(n), kRegionHead);
  }
  // The region is the task's; a task id outside the job has none.
  const int t = flt_i32(buf, 8);
  if (t < 0 || t >= static_cast<int>(mpi_trace_id.size())) return -1;
  if (mpi_trace_id[static_cast<size_t>(t)] == -1) return 0;
  char *rec = static_cast<char *>(buf);
  if (id == DYRN_MPI_CALLER_INFO_DATA) return write_caller_info(t, rec, size);
  return write_record(t, rec, size);
} catch (const std::bad_alloc &) {
  return -1;
}

extern "C" int filter_terminate(void *) { return 0; }
