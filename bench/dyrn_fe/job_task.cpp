// A task of the front-end job benchmark: names an MPI, a counter, an I/O summary and an I/O
// trace file, says so with a file of its rank in BENCH_READY, waits until the file named by
// BENCH_GO exists (every task is connected by then), sends BENCH_RECORDS records in turns of
// an MPI call site, a counter record, an I/O summary, an I/O trace event and an MPI trace
// event, and ends.
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "dyrn.h"

namespace {

int g_rank = 0, g_agent = 0;

template <class R>
R rec(int id) {
  R r;
  std::memset(&r, 0, sizeof r);
  r.data_id = id;
  r.task_id = g_rank;
  r.agent_id = g_agent;
  return r;
}

template <class R>
void send(R &r, int size = static_cast<int>(sizeof(R))) {
  void *b[1] = {&r};
  int s[1] = {size};
  DYRN_Send(-1, b, s);
}

int text(const std::string &t) { return DYRN_get_string_index(t.c_str(), 0, g_rank, g_agent); }

void file_name(int type, const std::string &name) {
  auto f = rec<dyrn_filename_dataRecord>(DYRN_FILENAME_DATA);
  f.file_type = type;
  f.filename_index = text(name);
  send(f);
}

}  // namespace

int main() {
  const char *child = std::getenv("MP_CHILD");
  const char *go = std::getenv("BENCH_GO");
  const char *count = std::getenv("BENCH_RECORDS");
  const char *ready = std::getenv("BENCH_READY");
  if (!child || !go || !count || !ready) return 2;
  g_rank = std::atoi(child);
  const int records = std::atoi(count);
  if (DYRN_Init(g_rank) != 0) return 3;
  DYRN_Query(DYRN_QUERY_AGENT_ID, &g_agent);
  DYRN_Get_param();
  for (int id : {8, 1, 26}) DYRN_Header_output(DYRN_TOOL_MPI, id);
  DYRN_Header_output(DYRN_TOOL_KORV, 12);
  for (int id : {16, 20, 29}) DYRN_Header_output(DYRN_TOOL_VREL, id);
  DYRN_Header_output(DYRN_TOOL_ALL, 42);
  const std::string n = std::to_string(g_rank);
  file_name(DYRN_MPI_TRACE_FILE, "job.mpt");
  file_name(DYRN_MPI_CALLSITE_SUMMARY_FILE, "out/mpi_" + n + ".viz");
  file_name(DYRN_KORV_RUSAGE_COUNTER_FILE, "out/korv_" + n + ".viz");
  file_name(DYRN_VREL_TRACE_FILE, "out/io_" + n + ".iot");
  file_name(DYRN_VREL_SUMMARY_FILE, "out/vrel_" + n + ".viz");
  const int label = text("MPI_Send"), file = text("ring.c"), section = text("section " + n);
  const int data = text("data.in");
  const int fd = open((std::string(ready) + "/" + n).c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
  while (access(go, F_OK) != 0) usleep(20000);  // thousands of tasks wait here

  auto start = rec<dyrn_mpi_caller_start>(DYRN_MPI_CALLER_TSTART_DATA);
  send(start);
  auto h = rec<dyrn_vrel_trace_header4>(DYRN_VREL_TR_FILE_DATA4);
  h.code = 7, h.first_open_pos = h.last_open_pos = h.first_member_pos = h.last_member_pos = -1;
  send(h);
  for (int i = 0; i + 2 < records; ++i) {
    switch (i % 5) {
      case 0: {
        auto cs = rec<dyrn_mpi_callsite_dataRecord>(DYRN_MPI_CALLSITE_DATA);
        cs.call_count = i, cs.call_time = 0.001 * i, cs.call_bytes = 4096.0 * i;
        cs.thread_index = section, cs.label_index = label, cs.file_index = file;
        cs.parent_index = section;
        send(cs);
        break;
      }
      case 1: {
        auto cr = rec<dyrn_korv_counter_dataRecord>(DYRN_KORV_COUNTER_DATA);
        cr.num_counter = 4, cr.num_derived_metrics = 2, cr.counter_group = 1;
        cr.exec_time = 1.25 * i, cr.label_index = section, cr.file_index = file;
        cr.counter_info_index = section;
        for (int c = 0; c < 4; ++c) cr.counter[c] = 1000003LL * (i + c);
        cr.derived_metrics[0] = 3.5 * i, cr.derived_metrics[1] = 0.25;
        send(cr, DYRN_KORV_COUNTER_SENT_SIZE(2));
        break;
      }
      case 2: {
        auto v = rec<dyrn_vrel_viz2_dataRecord>(DYRN_VREL_VIZ2_DATA);
        v.event_count = i, v.cum_time = 0.125f, v.cum_requested = 8192LL * i;
        v.cum_delivered = 8192LL * i, v.label_index = label, v.file_index = data;
        send(v);
        break;
      }
      case 3: {
        auto e = rec<dyrn_vrel_trc1_dataRecord>(DYRN_VREL_TRC1_DATA);
        e.code = 4, e.offset = 512LL * i, e.nbytes = 512, e.queue = 0.5f;
        send(e);
        break;
      }
      default: {
        auto ev = rec<eventRecord>(DYRN_TRACE_DATA);
        ev.event = 40, ev.tbeg = i, ev.tend = i + 0.5, ev.bytes = 64;
        send(ev);
        break;
      }
    }
  }
  return DYRN_Terminate() == 0 ? 0 : 4;
}
