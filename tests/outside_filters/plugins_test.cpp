// The stand-ins of the outside plug-ins inside one agent of a stand-in runtime, loaded the
// way the agents load them, beside the toolkit's own plug-ins.
#include <cstddef>
#include <dlfcn.h>
#include <set>
#include <sstream>
#include <unistd.h>

#include "fake_trell.h"
#include "filter_table.h"

namespace {

// Keeps the order of FILTER_PATH, which matters: find_filter() takes the first match, and the
// table test treats the last directory as the one of the outside plug-ins. An unset or empty
// variable gives an empty list.
std::vector<std::string> filter_dirs() {
  std::vector<std::string> dirs;
  std::stringstream s(std::getenv("FILTER_PATH") ? std::getenv("FILTER_PATH") : "");
  for (std::string d; std::getline(s, d, ':');) dirs.push_back(d);
  return dirs;
}

// The file of a plug-in name in the first directory of FILTER_PATH that has it, or "".
std::string find_filter(const std::string &file) {
  for (const std::string &d : filter_dirs())
    if (access((d + "/" + file).c_str(), R_OK) == 0) return d + "/" + file;
  return "";
}

// Loads a plug-in and calls its filter_initialize on every construction. The handle is never
// closed, so the library stays loaded after the object is gone, and a later Plugin for the same
// file reaches the same copy with its static data. start_agent() and end_agent() depend on that
// when they open common_flt.so for themselves.
struct Plugin {
  void *h = nullptr;
  trell_filter_input_fn input = nullptr;
  explicit Plugin(const std::string &file) {
    const std::string path = find_filter(file);
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call. RTLD_LOCAL keeps
    // the equally named entry points of the plug-ins apart; each is looked up through its own
    // handle.
    h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << file << ": " << dlerror();
    if (!h) return;
    input = reinterpret_cast<trell_filter_input_fn>(dlsym(h, "filter_input"));
    auto init = reinterpret_cast<trell_filter_initialize_fn>(dlsym(h, "filter_initialize"));
    auto term = reinterpret_cast<trell_filter_terminate_fn>(dlsym(h, "filter_terminate"));
    EXPECT_TRUE(input && init && term) << file;
    void *param = nullptr;
    if (init) {
      EXPECT_EQ(init(&param), 0) << file;
    }
  }
  template <class R>
  int send(R &r, int group = -1, int size = sizeof(R)) {
    return input(nullptr, group, &r, size);
  }
};

// Has to run before any record is sent: it sets the successors to 0 up to successors - 1 and
// passes the run's parameters to the common plug-in. The broadcasts this causes are dropped so
// that a test starts without them.
void start_agent(int excount, int successors) {
  std::vector<int> ids;
  for (int i = 0; i < successors; ++i) ids.push_back(i);
  fake.successors_are(ids);
  down_filter_data d{};
  d.data_id = COMMAND_PARAM_DATA_ID;
  d.exmetric = ELAPSED_TIME;
  d.excount = excount;
  d.total_num_be = successors;
  d.trace_store = REALTIME_STORE;
  Plugin("common_flt.so").send(d);
  fake.bcasts.clear();
}

// Sends one end marker for each successor, so the number must equal the one given to
// start_agent(). The records held back are expected in fake.uploads after the last marker.
void end_agent(int successors) {
  Plugin common("common_flt.so");
  for (int i = 0; i < successors; ++i) {
    dyrn_end_of_data eod = marker_of(i);
    EXPECT_EQ(common.send(eod, 3), 0);
  }
}

TEST(OutsideFilters, EveryRowOfThePlugInTableLoads) {
  isolated([] {
    const std::set<std::string> own = {
        "common_flt.so", "metric_data_flt.so", "korv_groupmap_data_flt.so",
        "filename_data_flt.so", "mpi_trace_metric_data_flt.so",
        "vrel_trace_metric_data_flt.so", "mpi_trace_data_flt.so", "vrel_trc1_data_flt.so",
        "vrel_trace_table_column_desc_data_flt.so", "vrel_trace_table_column_desc_hdr_flt.so"};
    const std::string outside_dir = filter_dirs().back();
    int outside = 0;
    for (const dyrn::FilterRow &row : dyrn::filter_info) {
      SCOPED_TRACE(row.so_file);
      const std::string path = find_filter(row.so_file);
      ASSERT_FALSE(path.empty());
      // As find_filter() returns the first match, a file present in an earlier directory too does
      // not count as outside.
      const bool is_outside = path == outside_dir + "/" + row.so_file;
      // Exactly one of the two must hold: an own plug-in found in the outside directory fails, and
      // so does an unlisted one found elsewhere.
      EXPECT_NE(is_outside, own.count(row.so_file) > 0);
      outside += is_outside;
      // Construction alone is the check: it loads the file, looks up the three entry points and
      // expects filter_initialize to return 0.
      Plugin p(row.so_file);
    }
    EXPECT_EQ(outside, 44);
  });
}

// A call-site record waits in the agent with its label renumbered to the text's position in
// the agent's table and the agent's id, and goes up at the end of data behind its task's
// file-name record; an I/O trace description passes at once, renumbered too; headers go up
// once.
TEST(OutsideFilters, DataKindsWaitForTheEndOfDataTraceKindsPass) {
  isolated([] {
    start_agent(10, 2);
    Plugin common("common_flt.so"), hdr("mpi_callsite_hdr_flt.so"),
        names("filename_data_flt.so"), callsite("mpi_callsite_data_flt.so"),
        desc("vrel_trace_table_desc_data_flt.so");
    const int label_at = offsetof(dyrn_mpi_callsite_dataRecord, label_index);
    auto h = header(8, DYRN_STRING_INDEX, label_at, 4, DYRN_TOOL_MPI);
    EXPECT_EQ(hdr.send(h, 8), 0);
    EXPECT_EQ(hdr.send(h, 8), 0);
    ASSERT_EQ(fake.uploads.size(), 1u) << "a known header went up again";
    EXPECT_EQ(fake.uploads[0].group, 8);
    EXPECT_EQ(fake.uploads[0].filter, -1);
    // The agent's table takes new texts in order of arrival: "MPI_Send" gets 0, and its second
    // arrival from task 1 adds nothing, so "mpi_1.viz" gets 1 and "open 1" gets 2. The indexes
    // expected below are these positions.
    auto s0 = string_rec(0, 5, "MPI_Send"), s1 = string_rec(1, 0, "MPI_Send", 1);
    auto s2 = string_rec(1, 1, "mpi_1.viz", 1), s3 = string_rec(1, 2, "open 1", 1);
    for (auto *r : {&s0, &s1, &s2, &s3}) EXPECT_EQ(common.send(*r), 0);
    fake.uploads.clear();

    auto fn = filename_rec(1, DYRN_MPI_CALLSITE_SUMMARY_FILE, 1);
    EXPECT_EQ(names.send(fn), 0);
    dyrn_mpi_callsite_dataRecord cs{};
    cs.data_id = DYRN_MPI_CALLSITE_DATA, cs.task_id = 1, cs.agent_id = 1;
    cs.label_index = 0, cs.srcdir_index = -1, cs.call_count = 77;
    EXPECT_EQ(callsite.send(cs), 0);
    dyrn_vrel_trace_table_desc d{};
    d.data_id = DYRN_VREL_TR_TABLE_DESC_DATA, d.task_id = 1, d.agent_id = 1, d.name_index = 2;
    EXPECT_EQ(desc.send(d, 6), 0);
    dyrn_vrel_trace_table vt{};  // libdyrn sends value tables with the descriptions
    vt.data_id = DYRN_VREL_TR_TABLE_DATA, vt.task_id = 1, vt.agent_id = 1, vt.name_index = 1;
    EXPECT_EQ(desc.send(vt, 6), 0);
    // Only the description and the value table are up; the file name and the call site sent before
    // them are still held.
    ASSERT_EQ(fake.uploads.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(fake.uploads[i].filter, -1);
      EXPECT_EQ(fake.uploads[i].group, 6);
      // The sender's agent id 1 must have been replaced, because the text index now refers to this
      // agent's table.
      EXPECT_EQ(fake.uploads[i].i32(12), fake.agent_id);
    }
    EXPECT_EQ(fake.uploads[0].id(), DYRN_VREL_TR_TABLE_DESC_DATA);
    EXPECT_EQ(fake.uploads[0].i32(offsetof(dyrn_vrel_trace_table_desc, name_index)), 2);
    EXPECT_EQ(fake.uploads[1].id(), DYRN_VREL_TR_TABLE_DATA);
    EXPECT_EQ(fake.uploads[1].i32(offsetof(dyrn_vrel_trace_table, name_index)), 1);
    fake.uploads.clear();

    end_agent(2);
    ASSERT_EQ(fake.uploads.size(), 3u);
    EXPECT_EQ(fake.uploads[0].id(), DYRN_FILENAME_DATA);
    EXPECT_EQ(fake.uploads[0].i32(20), 1);
    const Sent &up = fake.uploads[1];
    EXPECT_EQ(up.id(), DYRN_MPI_CALLSITE_DATA);
    EXPECT_EQ(up.bytes.size(), sizeof cs);
    EXPECT_EQ(up.i32(label_at), 0);
    // The -1 stands for no text and must come through the renumbering unchanged.
    EXPECT_EQ(up.i32(offsetof(dyrn_mpi_callsite_dataRecord, srcdir_index)), -1);
    EXPECT_EQ(up.i32(12), fake.agent_id);
    EXPECT_EQ(up.i32(16), 77);
    // The end marker follows the last held record.
    EXPECT_EQ(fake.uploads[2].id(), -1);
  });
}

// Past an agent holding more than 2 * excount + 2 ranked tasks only the exceptional tasks'
// records of the stand-ins go up: lowest, highest, median, task 0.
TEST(OutsideFilters, OnlyTheExceptionalTasksRecordsGoUp) {
  isolated([] {
    // With excount 1 the limit is 2 * 1 + 2 = 4 tasks, so the five below exceed it. The single
    // successor means that one marker ends the data.
    start_agent(1, 1);
    Plugin metric("metric_data_flt.so"), usage("korv_getrusage_data_flt.so"),
        io("vrel_viz3_data_flt.so");
    // By value, task 5 is lowest, task 7 highest and task 2 the median; task 0 is kept for its
    // number. Only task 9, with 7.0, is left out.
    const std::pair<int, double> tasks[] = {{5, 0.2}, {0, 3.0}, {2, 5.0}, {9, 7.0}, {7, 9.0}};
    for (auto [task, value] : tasks) {
      auto m = metric_rec(DYRN_METRIC_DATA, task, value);
      EXPECT_EQ(metric.send(m), 0);
      dyrn_korv_getrusage_dataRecord ru{};
      ru.data_id = DYRN_KORV_GETRUSAGE_DATA, ru.task_id = task, ru.agent_id = task;
      EXPECT_EQ(usage.send(ru), 0);
      dyrn_vrel_viz3_dataRecord v{};
      v.data_id = DYRN_VREL_VIZ3_DATA, v.task_id = task, v.agent_id = task;
      EXPECT_EQ(io.send(v), 0);
    }
    // Which tasks are exceptional is known only when all values are in, so nothing may go up
    // before the end of data.
    EXPECT_TRUE(fake.uploads.empty());
    end_agent(1);
    std::vector<std::pair<int, int>> got;  // (kind, task) in upload order
    for (const Sent &s : fake.uploads) got.emplace_back(s.id(), s.task());
    std::vector<std::pair<int, int>> want;
    // The kept tasks come in ascending order of value, each with its three records together: 4 * 3
    // records and the end marker make 13 uploads.
    for (int t : {5, 0, 2, 7})
      for (int id : {DYRN_METRIC_DATA, DYRN_KORV_GETRUSAGE_DATA, DYRN_VREL_VIZ3_DATA})
        want.emplace_back(id, t);
    want.emplace_back(-1, -1);
    EXPECT_EQ(got, want);
  });
}

}  // namespace
