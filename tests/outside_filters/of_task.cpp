// A task of the full plug-in set's job: announces its record kinds, names its XML files,
// then sends one record of every per-task data kind that the front end turns into XML.
// Texts and values carry the rank, so that every entry can be told apart.
#include <cstdlib>
#include <string>

#include "dispatch_records.h"
#include "dyrn.h"

namespace {

// Both are set before any record is built: main takes the rank from MP_CHILD and DYRN_Query fills
// in the agent id. index_of() and record() read them.
int g_rank = 0, g_agent = 0;

// Records carry texts as indexes, so a text passes through here before the record that refers to
// it is sent.
int index_of(const std::string &text) {
  return DYRN_get_string_index(text.c_str(), 0, g_rank, g_agent);
}

std::string ranked(const std::string &text) { return text + "-" + std::to_string(g_rank); }

template <class R>
R record(int data_id) {
  return fe_test::head<R>(data_id, g_rank);
}

// Hands the record over as one block. The size can be overridden for records not sent at their
// full struct size, as korv_records() does.
template <class R>
bool send(R &r, int size = static_cast<int>(sizeof(R))) {
  void *bufs[1] = {&r};
  int sizes[1] = {size};
  return DYRN_Send(-1, bufs, sizes) == 0;
}

// Rank 3 with the stem "mpi" names mpi_3.viz, a file the job test reads back.
bool file_name(int type, const char *stem) {
  auto r = record<dyrn_filename_dataRecord>(DYRN_FILENAME_DATA);
  r.file_type = type;
  r.filename_index = index_of(std::string(stem) + "_" + std::to_string(g_rank) + ".viz");
  return send(r);
}

bool mpi_records() {
  auto cs = record<dyrn_mpi_callsite_dataRecord>(DYRN_MPI_CALLSITE_DATA);
  // Rank 3 sends 13 here and 23 in the summary. With eight tasks the ranges are 10 to 17 and 20 to
  // 27, so the two entries cannot be confused.
  cs.call_count = 10 + g_rank, cs.start_line = 3, cs.end_line = 4;
  cs.thread_index = index_of("thread 0"), cs.label_index = index_of(ranked("MPI_Send"));
  cs.file_index = index_of("ring.c"), cs.srcdir_index = -1, cs.parent_index = index_of("main");
  auto sum = record<dyrn_mpi_summary_dataRecord>(DYRN_MPI_SUMMARY_DATA);
  sum.func_count = 20 + g_rank, sum.thread_index = cs.thread_index;
  sum.label_index = index_of(ranked("MPI_Recv")), sum.parent_index = cs.parent_index;
  return send(cs) && send(sum);
}

bool korv_records() {
  auto ru = record<dyrn_korv_getrusage_dataRecord>(DYRN_KORV_GETRUSAGE_DATA);
  ru.ru_maxrss = 2048, ru.label_index = index_of(ranked("rusage"));
  ru.info_index = index_of("usage");
  auto gm = record<dyrn_korv_group_map>(DYRN_KORV_GROUP_MAP);
  // The map and the counter record share counter_group 1, and the map is sent first, so the names
  // EV0, EV1 and MIPS precede the values.
  gm.counter_group = 1, gm.num_counter = 2, gm.num_derived_metrics = 1;
  for (int c = 0; c < 2; ++c) gm.cinfo[c] = {c, index_of("EV" + std::to_string(c))};
  gm.minfo[0] = {0, index_of("MIPS")};
  auto cr = record<dyrn_korv_counter_dataRecord>(DYRN_KORV_COUNTER_DATA);
  cr.num_counter = 2, cr.num_derived_metrics = 1, cr.counter_group = 1;
  cr.label_index = index_of(ranked("section")), cr.file_index = index_of("main.c");
  cr.counter_info_index = index_of("group 1");
  // Rank 2 sends 3000 and 3001, so a value identifies both its task and its counter.
  for (int c = 0; c < 2; ++c) cr.counter[c] = 1000 * (g_rank + 1) + c;
  return send(ru) && send(gm, DYRN_KORV_GROUP_MAP_SENT_SIZE(1)) &&
         send(cr, DYRN_KORV_COUNTER_SENT_SIZE(1));
}

bool omp_record() {
  auto r = record<dyrn_omp_funcloop_dataRecord>(DYRN_OMP_FUNCLOOP_DATA);
  r.count = 2, r.label_index = index_of(ranked("loop")), r.file_index = index_of("omp.c");
  return send(r);
}

// One I/O summary record of the kind: its event count and label name the kind and the rank.
template <class R>
bool io_record(int id) {
  auto r = record<R>(id);
  // Kind 1017 on rank 2 gives 100 * 17 + 2 = 1702; the job test computes the same number.
  r.event_count = 100 * (id - 1000) + g_rank;
  r.file_index = index_of("data.in");
  r.label_index = index_of(ranked("io" + std::to_string(id)));
  return send(r);
}

}  // namespace

// Each step that can stop the task has its own exit code, 2 to 6, which tells where it ended.
int main() {
  const char *child = std::getenv("MP_CHILD");
  if (!child) return 2;
  g_rank = std::atoi(child);
  if (DYRN_Init(g_rank) != 0) return 3;
  DYRN_Query(DYRN_QUERY_AGENT_ID, &g_agent);
  if (!DYRN_Get_param()) return 4;
  for (int id : {8, 9}) DYRN_Header_output(DYRN_TOOL_MPI, id);
  for (int id : {11, 12}) DYRN_Header_output(DYRN_TOOL_KORV, id);
  DYRN_Header_output(DYRN_TOOL_OMP, 3);
  for (int id = 15; id <= 19; ++id) DYRN_Header_output(DYRN_TOOL_VREL, id);
  DYRN_Header_output(DYRN_TOOL_ALL, 42);
  // The chain stops at the first send that fails. File names go first, ahead of the data records
  // meant for those files.
  const bool ok =
      file_name(DYRN_MPI_CALLSITE_SUMMARY_FILE, "mpi") &&
      file_name(DYRN_KORV_RUSAGE_COUNTER_FILE, "korv") &&
      file_name(DYRN_OMP_PROFILE_FILE, "omp") && file_name(DYRN_VREL_SUMMARY_FILE, "vrel") &&
      mpi_records() && korv_records() && omp_record() &&
      io_record<dyrn_vrel_viz1_dataRecord>(DYRN_VREL_VIZ1_DATA) &&
      io_record<dyrn_vrel_viz2_dataRecord>(DYRN_VREL_VIZ2_DATA) &&
      io_record<dyrn_vrel_viz3_dataRecord>(DYRN_VREL_VIZ3_DATA) &&
      io_record<dyrn_vrel_viz4_dataRecord>(DYRN_VREL_VIZ4_DATA) &&
      io_record<dyrn_vrel_viz5_dataRecord>(DYRN_VREL_VIZ5_DATA);
  if (!ok) return 5;
  return DYRN_Terminate() == 0 ? 0 : 6;
}
