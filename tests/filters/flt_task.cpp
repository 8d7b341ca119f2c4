// A task of the filter job tests. Through libdyrn it announces its headers, names its texts
// and sends a file-name record of each kind that waits and that passes at once, a group map
// and its exception metric (the value for its rank from $FLT_TASK_VALUES). In file-store
// mode it also sends MPI and I/O trace records, waits until the agents have written them
// into its regions of the store files, and sends its I/O trace metric and end record. What
// it saw goes to $FLT_TEST_OUT/task_<rank>.txt.
//
// With FLT_OWN_TEXTS set the task numbers its texts itself from 0 and sends their string
// records, as a per-task string table does. With FLT_HOSTILE_RANK set, that rank sends
// records that must cost no other task its data, those of the kinds in $FLT_HOSTILE_KINDS
// (default all): "header" (a header pointing 2 GiB past its record), "notext" (a file-name
// record without a text, once another task has named a text), "markers" (end-of-data
// markers of its own, long before its end), "worlds" (records of task 0 of another world),
// "dies" (it ends without DYRN_Terminate, so its back end ends its stream for it).
// It sends them once rank 0 has named its first text ($FLT_TEST_OUT/decoy_sent) and ends;
// the others send their records once it has ended ($FLT_TEST_OUT/hostile_done).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dyrn.h"

namespace {

int rank = 0, agent = 0;

template <class R>
int send(R &r, int size = sizeof(R)) {
  void *bufs[1] = {&r};
  int sizes[1] = {size};
  return DYRN_Send(-1, bufs, sizes);
}

std::map<std::string, int> own_texts;

int text(const std::string &t) {
  if (!std::getenv("FLT_OWN_TEXTS")) return DYRN_get_string_index(t.c_str(), 0, rank, agent);
  auto [it, fresh] = own_texts.emplace(t, static_cast<int>(own_texts.size()));
  if (fresh) {
    dyrn_string_dataRecord r{};
    r.data_id = DYRN_STRING_DATA, r.task_id = rank, r.agent_id = agent;
    r.string_table_index = it->second;
    std::snprintf(r.string, sizeof r.string, "%s", t.c_str());
    send(r);
  }
  return it->second;
}

int hostile_rank() {
  const char *h = std::getenv("FLT_HOSTILE_RANK");
  return h ? std::atoi(h) : -1;
}

std::string out_dir() { return std::getenv("FLT_TEST_OUT"); }

bool hostile_kind(const char *kind) {
  const char *k = std::getenv("FLT_HOSTILE_KINDS");
  return !k || !*k || std::strstr(k, kind) != nullptr;
}

// Waits, a bounded while, for a file that another task writes.
void wait_for(const std::string &name) {
  const std::string path = out_dir() + "/" + name;
  for (int i = 0; i < 3000 && access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void send_hostile_records() {
  wait_for("decoy_sent");
  // Rank 0's text is on its way to the agent on another link; let it get there first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (hostile_kind("header")) {
    // A header of the file-name kind whose field lies 2 GiB past the record.
    dyrn_header far{};
    far.header_id = DYRN_FILENAME_HEADER, far.data_id = DYRN_FILENAME_DATA;
    far.data_type = DYRN_STRING_INDEX, far.data_offset = 0x7ffffffd, far.data_length = 4;
    far.tool_id = DYRN_TOOL_KORV, far.metrics_id = 6099;
    std::snprintf(far.data_label, sizeof far.data_label, "far");
    send(far);
  }
  if (hostile_kind("notext")) {
    text("hostile.txt");  // a text of its own first: the agent knows this task
    dyrn_filename_dataRecord none{DYRN_FILENAME_DATA, 0, rank, agent,
                                  DYRN_KORV_RUSAGE_COUNTER_FILE, -1};
    send(none);
  }
  if (hostile_kind("markers")) {
    dyrn_end_of_data eod{-1, 0, -1, {}};
    send(eod);
    send(eod);
  }
  if (hostile_kind("worlds")) {
    dyrn_filename_dataRecord other{DYRN_FILENAME_DATA, 1, 0, agent,
                                   DYRN_KORV_RUSAGE_COUNTER_FILE, text("world1_task0.viz")};
    dyrn_metric_dataRecord m{DYRN_METRIC_DATA, 1, 0, agent, DYRN_TOOL_KORV, ELAPSED_TIME, 1e9};
    send(other);
    send(m);
  }
}

double metric_value() {
  std::stringstream s(std::getenv("FLT_TASK_VALUES") ? std::getenv("FLT_TASK_VALUES") : "");
  std::string v;
  for (int i = 0; std::getline(s, v, ','); ++i)
    if (i == rank) return std::atof(v.c_str());
  return rank;
}

std::string region(const char *file, long start, size_t n) {
  std::ifstream f(file, std::ios::binary);
  std::string s(n, '\0');
  f.seekg(start);
  f.read(s.data(), static_cast<std::streamsize>(n));
  return f ? s : std::string();
}

template <class T>
T at(const std::string &s, size_t off) {
  T v{};
  if (off + sizeof v <= s.size()) std::memcpy(&v, s.data() + off, sizeof v);
  return v;
}

// Sends the trace records; returns what the task found in its store regions.
std::string trace_through_store(const down_filter_data &p) {
  const int src = text("src" + std::to_string(rank) + ".c");
  dyrn_mpi_caller_start st{DYRN_MPI_CALLER_TSTART_DATA, 0, rank, agent, 0.5 + rank};
  dyrn_mpi_caller_count cc{DYRN_MPI_CALLER_COUNT_DATA, 0, rank, agent, 1};
  dyrn_mpi_caller_info ci{DYRN_MPI_CALLER_INFO_DATA, 0, rank, agent, src, 100 + rank};
  eventRecord ev{DYRN_TRACE_DATA, 0, rank, agent, 7, 1.0, 2.0, 0, 0, 8 * rank, 0, 0, 0};
  dyrn_record_head eof{DYRN_MPI_VIRTUAL_EOF, 0, rank, agent};
  send(st);
  send(cc);
  send(ci);
  for (int i = 0; i < 2; ++i) send(ev);
  send(eof);
  dyrn_vrel_trc1_dataRecord io{};
  io.data_id = DYRN_VREL_TRC1_DATA;
  io.task_id = rank;
  io.agent_id = agent;
  for (int i = 0; i < 3; ++i) send(io);
  dyrn_metric_dataRecord tm{DYRN_VREL_TRACE_METRIC_DATA, 0, rank, agent, DYRN_TOOL_VREL, 0,
                            1.0 + rank};
  dyrn_metric_dataRecord tm_end = tm;
  tm_end.data_id = DYRN_VREL_TRACE_METRIC_END;
  send(tm);
  send(tm_end);

  const long base = 1000000L * rank;
  const int64_t want_used = 16 + 12 + 4 + 204 + 2 * 32;
  std::string mpi, vrel;
  for (int tries = 0; tries < 1000; ++tries) {
    mpi = region(p.mpi_fname, base, static_cast<size_t>(want_used));
    vrel = region(p.vrel_fname, base, 3 * sizeof io + 4);
    if (at<int64_t>(mpi, 0) == want_used && at<int32_t>(vrel, 2 * sizeof io) == io.data_id) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string out;
  const bool mpi_ok = at<int64_t>(mpi, 0) == want_used && at<int64_t>(mpi, 8) == 2 &&
                      at<int32_t>(mpi, 16) == rank && at<double>(mpi, 20) == 0.5 + rank &&
                      at<int32_t>(mpi, 28) == 1 &&
                      std::string(mpi.c_str() + 32) == "src" + std::to_string(rank) + ".c" &&
                      at<int32_t>(mpi, 232) == 100 + rank && at<double>(mpi, 236) == 1.0 &&
                      at<int32_t>(mpi, 252) == 8 * rank && at<int32_t>(mpi, 264) == rank;
  const bool vrel_ok = at<int32_t>(vrel, 0) == io.data_id &&
                       at<int32_t>(vrel, 2 * sizeof io) == io.data_id &&
                       at<int32_t>(vrel, 3 * sizeof io) == 0;
  out += std::string("mpi_store=") + (mpi_ok ? "ok" : "bad") + "\n";
  out += std::string("vrel_store=") + (vrel_ok ? "ok" : "bad") + "\n";
  return out;
}

}  // namespace

int main() {
  const char *out = std::getenv("FLT_TEST_OUT");
  const char *child = std::getenv("MP_CHILD");
  if (!out || !child) return 2;
  rank = std::atoi(child);
  if (DYRN_Init(rank) != 0) return 3;
  DYRN_Query(DYRN_QUERY_AGENT_ID, &agent);
  down_filter_data *p = DYRN_Get_param();
  if (!p) return 4;
  for (int h : {DYRN_METRIC_HEADER, DYRN_FILENAME_HEADER}) DYRN_Header_output(DYRN_TOOL_KORV, h);
  if (rank == hostile_rank()) {
    send_hostile_records();
    if (hostile_kind("dies")) {
      std::ofstream(out_dir() + "/hostile_done") << "done\n";
      _exit(9);
    }
    const int rc = DYRN_Terminate();
    std::ofstream(out_dir() + "/hostile_done") << "done\n";
    return rc == 0 ? 0 : 7;
  }
  if (hostile_rank() >= 0) {
    // The first text every other task names: a user's file the job must not touch.
    text("decoy.dat");
    if (rank == 0) std::ofstream(out_dir() + "/decoy_sent") << "sent\n";
    wait_for("hostile_done");
  }

  dyrn_filename_dataRecord viz{DYRN_FILENAME_DATA, 0, rank, agent, DYRN_KORV_RUSAGE_COUNTER_FILE,
                               text("task" + std::to_string(rank) + ".viz")};
  dyrn_filename_dataRecord iot{DYRN_FILENAME_DATA, 0, rank, agent, DYRN_VREL_TRACE_FILE,
                               text("task" + std::to_string(rank) + ".iot")};
  send(viz);
  send(iot);
  // Label texts shared by several tasks: each agent keeps one, every index still resolves.
  dyrn_korv_group_map gm{};
  gm.data_id = DYRN_KORV_GROUP_MAP;
  gm.task_id = rank;
  gm.agent_id = agent;
  gm.num_counter = 2;
  gm.num_derived_metrics = 1;
  gm.cinfo[0].counter_label_index = text("cycles");
  gm.cinfo[1].counter_label_index = text("counter-" + std::to_string(rank % 2));
  gm.minfo[0].metrics_label_index = text("ipc");
  send(gm, DYRN_KORV_GROUP_MAP_SENT_SIZE(1));
  dyrn_metric_dataRecord m{DYRN_METRIC_DATA, 0, rank, agent, DYRN_TOOL_KORV, p->exmetric,
                           metric_value()};
  send(m);

  std::string report = "excount=" + std::to_string(p->excount) + "\n";
  if (p->trace_store == FILE_STORE) report += trace_through_store(*p);
  std::ofstream(std::string(out) + "/task_" + std::to_string(rank) + ".txt") << report;
  return DYRN_Terminate() == 0 ? 0 : 7;
}
