// A task of the front end's dispatch run: announces its record kinds, names its output files
// and sends one record of every kind the front end turns into XML and trace files, through
// libdyrn. Texts carry the rank so that every file can be told apart. Unless the trace store
// is real-time it ends its trace streams, and in memory-store mode waits for the orders.
//
// The rank named by DISPATCH_HOSTILE_RANK is hostile instead: trace records before its start
// record, summaries of opens it never announced, positions far outside its file, names that
// another rank's file and the raw dump have, a name that cannot be created. Everything else
// it sends as the others do. Which of two ranks naming one file comes first is the tree's
// choice; the raw dump is the front end's from the start.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dyrn.h"

namespace {

int g_rank = 0, g_agent = 0;
bool g_hostile = false;

int index_of(const std::string &text) {
  return DYRN_get_string_index(text.c_str(), 0, g_rank, g_agent);
}

template <class R>
R record(int data_id) {
  R r;
  std::memset(&r, 0, sizeof r);
  r.data_id = data_id;
  r.world_id = 0;
  r.task_id = g_rank;
  r.agent_id = g_agent;
  return r;
}

template <class R>
bool send(R &r, int size = static_cast<int>(sizeof(R))) {
  void *bufs[1] = {&r};
  int sizes[1] = {size};
  return DYRN_Send(-1, bufs, sizes) == 0;
}

bool file_name(int type, const std::string &name) {
  auto r = record<dyrn_filename_dataRecord>(DYRN_FILENAME_DATA);
  r.file_type = type;
  r.filename_index = index_of(name);
  return send(r);
}


std::string ranked(const char *stem, const char *ext) {
  return std::string(stem) + "_" + std::to_string(g_rank) + ext;
}

bool mpi_records() {
  auto cs = record<dyrn_mpi_callsite_dataRecord>(DYRN_MPI_CALLSITE_DATA);
  cs.call_count = 10 + g_rank, cs.call_time = 0.5, cs.call_bytes = 4096, cs.start_line = 3;
  cs.end_line = 4, cs.thread_index = index_of("thread 0");
  cs.label_index = index_of("MPI_Send <rank " + std::to_string(g_rank) + ">");
  cs.file_index = index_of("ring.c"), cs.srcdir_index = -1, cs.parent_index = index_of("main");
  auto sum = record<dyrn_mpi_summary_dataRecord>(DYRN_MPI_SUMMARY_DATA);
  sum.func_count = 1, sum.func_time = 0.25, sum.func_bytes = 8;
  sum.thread_index = cs.thread_index, sum.label_index = cs.label_index;
  sum.parent_index = cs.parent_index;
  auto start = record<dyrn_mpi_caller_start>(DYRN_MPI_CALLER_TSTART_DATA);
  start.tstart = 100.0 + g_rank;
  if (!send(cs) || !send(sum) || !send(start)) return false;
  for (int e = 0; e <= g_rank; ++e) {  // rank + 1 trace events
    auto ev = record<eventRecord>(DYRN_TRACE_DATA);
    ev.event = 40 + e, ev.tbeg = e, ev.tend = e + 0.5, ev.bytes = 8 * e;
    if (!send(ev)) return false;
  }
  return true;
}

bool korv_records() {
  auto ru = record<dyrn_korv_getrusage_dataRecord>(DYRN_KORV_GETRUSAGE_DATA);
  ru.ru_utime = 0.75, ru.ru_maxrss = 2048;
  ru.label_index = index_of("section-" + std::to_string(g_rank));
  ru.info_index = index_of("rusage & more");
  auto gm = record<dyrn_korv_group_map>(DYRN_KORV_GROUP_MAP);
  gm.counter_group = 1, gm.num_counter = 4, gm.num_derived_metrics = 1;
  for (int c = 0; c < 4; ++c) gm.cinfo[c] = {c, index_of("PM_EV" + std::to_string(c))};
  gm.minfo[0] = {0, index_of("MIPS")};
  auto cr = record<dyrn_korv_counter_dataRecord>(DYRN_KORV_COUNTER_DATA);
  cr.num_counter = 4, cr.num_derived_metrics = 1, cr.counter_group = 1, cr.exec_time = 1.5;
  cr.region_start = 1, cr.region_end = 9, cr.label_index = ru.label_index;
  cr.file_index = index_of("main.c"), cr.counter_info_index = index_of("group 1");
  for (int c = 0; c < 4; ++c) cr.counter[c] = 1000 * (g_rank + 1) + c;
  cr.derived_metrics[0] = 42.0;
  return send(ru) && send(gm, DYRN_KORV_GROUP_MAP_SENT_SIZE(1)) &&
         send(cr, DYRN_KORV_COUNTER_SENT_SIZE(1));
}

bool omp_record() {
  auto r = record<dyrn_omp_funcloop_dataRecord>(DYRN_OMP_FUNCLOOP_DATA);
  r.count = 2, r.inclusive_time = 0.125, r.region_start = 5, r.region_end = 8;
  r.label_index = index_of("parallel loop"), r.file_index = index_of("omp.c");
  return send(r);
}

bool io_records() {
  auto v1 = record<dyrn_vrel_viz1_dataRecord>(DYRN_VREL_VIZ1_DATA);
  v1.event_count = 3, v1.cum_time = 0.5f, v1.file_index = index_of("data.in");
  v1.label_index = index_of("open");
  auto v2 = record<dyrn_vrel_viz2_dataRecord>(DYRN_VREL_VIZ2_DATA);
  v2.event_count = 2, v2.cum_requested = v2.cum_delivered = 8192, v2.file_index = v1.file_index;
  v2.label_index = index_of("read");
  if (!send(v1) || !send(v2)) return false;

  auto h = record<dyrn_vrel_trace_header4>(DYRN_VREL_TR_FILE_DATA4);
  h.code = 7, h.version = 'A', h.group_levels = 3;
  h.first_open_pos = h.last_open_pos = h.first_member_pos = h.last_member_pos = -1;
  if (g_hostile) h.last_member_pos = h.last_open_pos = 0x7ffffffd;  // links would overflow
  auto t = record<dyrn_vrel_trace_table>(DYRN_VREL_TR_TABLE_DATA);
  t.code = 2, t.ival_max = 127, t.name_index = index_of("file name");
  auto d = record<dyrn_vrel_trace_table_desc>(DYRN_VREL_TR_TABLE_DESC_DATA);
  d.code = 3, d.name_index = v1.file_index;
  auto o = record<dyrn_vrel_open>(DYRN_VREL_TR_OPEN_DATA);
  o.code = 4, o.type = 20, o.next_open_pos = -1, o.date_stamp_index = index_of("data.in [x]");
  auto u = record<dyrn_vrel_tr_update>(DYRN_VREL_TR_UPDATE_DATA);
  u.nskip = 146, u.ntypes = 8;
  auto s = record<dyrn_vrel_tr_stuff>(DYRN_VREL_TR_STUFF_DATA);
  s.array_offset = 12, s.count = 2, s.name_index = v2.label_index;
  auto e = record<dyrn_vrel_trc1_dataRecord>(DYRN_VREL_TRC1_DATA);
  e.code = 4, e.offset = 512 * g_rank, e.nbytes = 512;
  if (!(send(h) && send(t) && send(d) && send(o) && send(u) && send(s) && send(e))) return false;
  if (!g_hostile) return true;
  auto far = s;
  far.array_offset = 2000000000;  // two gigabytes past the summary block
  auto unknown_u = u;
  unknown_u.offset_index = 7;  // an open never announced
  auto unknown_s = s;
  unknown_s.offset_index = 7;
  auto huge = u;
  huge.nskip = 1LL << 40;
  return send(far) && send(unknown_u) && send(unknown_s) && send(huge);
}

// Records before the task's start record, then names that are not the task's to take.
bool hostile_before_start() {
  auto count = record<dyrn_mpi_caller_count>(DYRN_MPI_CALLER_COUNT_DATA);
  auto info = record<dyrn_mpi_caller_info>(DYRN_MPI_CALLER_INFO_DATA);
  info.file_index = index_of("early.c");
  auto ev = record<eventRecord>(DYRN_TRACE_DATA);
  return send(count) && send(info) && send(ev);
}

bool hostile_names() {
  return file_name(DYRN_MPI_TRACE_FILE, "job.mpt") &&
         file_name(DYRN_MPI_CALLSITE_SUMMARY_FILE, "mpi_0.viz") &&
         file_name(DYRN_KORV_RUSAGE_COUNTER_FILE, "zeltk.mpi.mpt") &&
         file_name(DYRN_OMP_PROFILE_FILE, ranked("omp", ".viz")) &&
         file_name(DYRN_OMP_PROFILE_FILE, "omp_0.viz") &&
         file_name(DYRN_VREL_TRACE_FILE, "zeltk.mpi.mpt") &&
         file_name(DYRN_VREL_SUMMARY_FILE, ranked("vrel", ".viz")) &&
         file_name(DYRN_GMON_FILE, "blocker/gmon.out");
}

// Memory and file-store modes: the trace metrics and end records, then (memory mode) the
// orders.
bool end_traces() {
  for (int id : {DYRN_MPI_TRACE_METRIC_DATA, DYRN_VREL_TRACE_METRIC_DATA}) {
    auto m = record<dyrn_metric_dataRecord>(id);
    m.metric_value = 1.0 + g_rank;
    if (!send(m)) return false;
  }
  for (int id : {DYRN_MPI_TRACE_METRIC_END, DYRN_VREL_TRACE_METRIC_END}) {
    auto m = record<dyrn_metric_dataRecord>(id);
    if (!send(m)) return false;
  }
  return DYRN_Poll(-1) >= 0;
}

}  // namespace

int main() {
  const char *child = std::getenv("MP_CHILD");
  if (!child) return 2;
  g_rank = std::atoi(child);
  const char *hostile = std::getenv("DISPATCH_HOSTILE_RANK");
  g_hostile = hostile && std::atoi(hostile) == g_rank;
  if (DYRN_Init(g_rank) != 0) return 3;
  DYRN_Query(DYRN_QUERY_AGENT_ID, &g_agent);
  down_filter_data *p = DYRN_Get_param();
  if (!p) return 4;
  for (int id : {8, 9, 1, 26, 27, 28}) DYRN_Header_output(DYRN_TOOL_MPI, id);
  for (int id : {11, 12}) DYRN_Header_output(DYRN_TOOL_KORV, id);
  DYRN_Header_output(DYRN_TOOL_OMP, 3);
  for (int id = 15; id <= 37; ++id)
    if (id < 23 || id > 25) DYRN_Header_output(DYRN_TOOL_VREL, id);
  DYRN_Header_output(DYRN_TOOL_ALL, 42);

  auto own_names = [] {
    return file_name(DYRN_MPI_TRACE_FILE, "job.mpt") &&
           file_name(DYRN_MPI_CALLSITE_SUMMARY_FILE, ranked("mpi", ".viz")) &&
           file_name(DYRN_KORV_RUSAGE_COUNTER_FILE, ranked("out/korv", ".viz")) &&
           file_name(DYRN_OMP_PROFILE_FILE, ranked("omp", ".viz")) &&
           file_name(DYRN_VREL_TRACE_FILE, ranked("io", ".iot")) &&
           file_name(DYRN_VREL_SUMMARY_FILE, ranked("vrel", ".viz"));
  };
  const bool names = g_hostile ? hostile_before_start() && hostile_names() : own_names();
  const bool ok = names && mpi_records() && korv_records() && omp_record() && io_records() &&
                  (p->trace_store == REALTIME_STORE || end_traces());
  if (!ok) return 5;
  return DYRN_Terminate() == 0 ? 0 : 6;
}
