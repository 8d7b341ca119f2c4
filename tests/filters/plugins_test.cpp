// The filter plug-ins inside one agent of a stand-in runtime: each plug-in file is loaded
// the way the agents load it, and the records are handed to its filter_input.
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "fake_trell.h"
#include "flt_data.h"
#include "flt_header.h"
#include "flt_strings.h"

namespace {

struct Plugin {
  void *h = nullptr;
  trell_filter_input_fn input = nullptr;
  explicit Plugin(const std::string &file) {
    const std::string path = std::string(FLT_DIR) + "/" + file;
    h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    if (!h) return;
    input = reinterpret_cast<trell_filter_input_fn>(dlsym(h, "filter_input"));
    auto init = reinterpret_cast<trell_filter_initialize_fn>(dlsym(h, "filter_initialize"));
    void *param = nullptr;
    EXPECT_EQ(init(&param), 0);
  }
  template <class R>
  int send(R &r, int group = -1, int size = sizeof(R)) {
    return input(nullptr, group, &r, size);
  }
};

down_filter_data params(int store, int total, int excount = 10) {
  down_filter_data d{};
  d.data_id = COMMAND_PARAM_DATA_ID;
  d.exmetric = ELAPSED_TIME;
  d.excount = excount;
  d.total_num_be = total;
  d.trace_store = store;
  return d;
}

TEST(CommonFilter, ParametersGoDownAndChooseTheStoreWriters) {
  struct Case {
    int store, total, below, writer;
  };
  for (const Case c : {Case{FILE_STORE, 100, 10, 1}, Case{FILE_STORE, 100, 9, 0},
                       Case{MEMORY_STORE, 100, 100, 0}, Case{FILE_STORE, 4, 2, 1}}) {
    SCOPED_TRACE(std::to_string(c.total) + " back ends, " + std::to_string(c.below) + " below");
    isolated([&] {
      Plugin common("common_flt.so");
      fake.backends = c.below;
      fake.successors_are({17, 18});
      down_filter_data d = params(c.store, c.total, 3);
      std::snprintf(d.mpi_fname, sizeof d.mpi_fname, "m.st");
      EXPECT_EQ(common.send(d), 0);
      EXPECT_EQ(is_io_node, c.writer);
      EXPECT_EQ(agent_dfd.excount, 3);
      EXPECT_STREQ(agent_dfd.mpi_fname, "m.st");
      ASSERT_EQ(fake.bcasts.size(), 1u);
      EXPECT_EQ(fake.bcasts[0].filter, -1);
      EXPECT_EQ(fake.bcasts[0].bytes.size(), sizeof(down_filter_data));
      EXPECT_EQ(fake.bcast_to, (std::vector<int>{17, 18}));
    });
  }
}

TEST(CommonFilter, MergesTextsAndPassesEachNewTextUpOnceUnderItsTablePosition) {
  isolated([] {
    Plugin common("common_flt.so");
    fake.successors_are({0, 1});
    auto a0 = string_rec(0, 5, "a.c"), a1 = string_rec(1, 65541, "a.c", 1);
    auto b0 = string_rec(0, 6, "b.c"), again = string_rec(0, 5, "a.c");
    for (auto *r : {&a0, &a1, &b0, &again}) EXPECT_EQ(common.send(*r, 9), 0);
    ASSERT_EQ(fake.uploads.size(), 2u);
    const std::vector<std::pair<int, std::string>> want = {{0, "a.c"}, {1, "b.c"}};
    for (size_t i = 0; i < want.size(); ++i) {
      const Sent &s = fake.uploads[i];
      EXPECT_EQ(s.filter, -1);
      EXPECT_EQ(s.group, 9);
      EXPECT_EQ(s.i32(12), 100);  // this agent's id
      EXPECT_EQ(s.i32(16), want[i].first);
      EXPECT_EQ(std::string(s.bytes.data() + 20), want[i].second);
    }
    // Each successor's index maps to the text's position.
    for (auto [from, index, merged] : std::vector<std::tuple<int, int, int>>{
             {0, 5, 0}, {1, 65541, 0}, {0, 6, 1}, {1, 6, -1}}) {
      int idx = index;
      update_index(&idx, from);
      EXPECT_EQ(idx, merged) << from << " " << index;
    }
    // A sender that is not a successor of this agent, a short record and a record without
    // an index are refused.
    auto stranger = string_rec(2, 131072, "z.c", 2);
    auto short_rec = string_rec(0, 7, "c.c"), no_text = string_rec(0, -1, "d.c");
    EXPECT_EQ(common.send(stranger), -1);
    EXPECT_EQ(common.send(short_rec, -1, 100), -1);
    EXPECT_EQ(common.send(no_text), -1);
    EXPECT_EQ(fake.uploads.size(), 2u);
  });
}

TEST(CommonFilter, EndOfDataReleasesTheStoreOnceWhenEverySuccessorHasEnded) {
  isolated([] {
    Plugin common("common_flt.so"), metric("metric_data_flt.so");
    fake.successors_are({0, 1, 2});
    auto d = params(MEMORY_STORE, 3);
    common.send(d);
    for (int t = 0; t < 3; ++t) {
      auto m = metric_rec(DYRN_METRIC_DATA, t, 1.0 + t);
      EXPECT_EQ(metric.send(m), 0);
    }
    EXPECT_TRUE(fake.uploads.empty());
    // Successor 0 ends three times and successor 1 once: two successors have ended.
    for (int sender : {0, 0, 1, 0}) {
      auto eod = marker_of(sender);
      EXPECT_EQ(common.send(eod, 4), 0);
    }
    EXPECT_TRUE(fake.uploads.empty()) << "released before the last successor's end";
    auto last = marker_of(2);
    EXPECT_EQ(common.send(last, 4), 0);
    ASSERT_EQ(fake.uploads.size(), 4u);
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(fake.uploads[t].id(), DYRN_METRIC_DATA);
      EXPECT_EQ(fake.uploads[t].task(), t);
      EXPECT_EQ(fake.uploads[t].filter, -1);
    }
    const Sent &m = fake.uploads[3];
    EXPECT_EQ(m.id(), -1);
    EXPECT_EQ(m.i32(4), 0);
    EXPECT_EQ(m.i32(8), -1);
    EXPECT_EQ(m.i32(12), 100);  // the marker names this agent for the agent above
    EXPECT_EQ(m.group, 4);
    EXPECT_EQ(m.bytes.size(), size_t(DYRN_END_OF_DATA_SIZE));
    EXPECT_EQ(common.send(last, 4), 0);  // a late marker changes nothing
    EXPECT_EQ(fake.uploads.size(), 4u);
  });
}

TEST(CommonFilter, AMarkerThatNamesNoSuccessorEndsOneNotYetEnded) {
  isolated([] {
    Plugin common("common_flt.so");
    fake.successors_are({4, 5});
    auto named = marker_of(4), anonymous = marker_of(-1);
    EXPECT_EQ(common.send(named), 0);
    EXPECT_TRUE(fake.uploads.empty());
    EXPECT_EQ(common.send(anonymous), 0);
    ASSERT_EQ(fake.uploads.size(), 1u);
    EXPECT_EQ(fake.uploads[0].id(), -1);
  });
}

// Records a successor's store released come in that successor's numbering; the common
// plug-in renumbers them into this agent's before it routes them to their kind's plug-in
// in the parent agent, and kinds without texts keep the back end's id.
TEST(CommonFilter, RoutesDataKindsToTheirOwnPluginRenumbered) {
  isolated([] {
    Plugin common("common_flt.so");
    fake.successors_are({7});
    auto text = string_rec(7, 3, "run.viz");
    common.send(text);
    fake.uploads.clear();
    for (int id : {1003, 1008, 1009, 1011, 1012, 1013, 1015, 1019, 1023}) {
      dyrn_record_head h{id, 0, 1, 7};
      EXPECT_EQ(common.send(h, 5), 0) << id;
    }
    auto fn = filename_rec(1, DYRN_KORV_RUSAGE_COUNTER_FILE, 3, 7);
    EXPECT_EQ(common.send(fn, 5), 0);
    for (int id : {1001, 1020, 1024, 1046, 1002}) {
      dyrn_record_head h{id, 0, 1, 7};
      EXPECT_EQ(common.send(h), 0) << id;
    }
    ASSERT_EQ(fake.uploads.size(), 10u);
    for (const Sent &s : fake.uploads) {
      EXPECT_EQ(s.filter, s.id());
      EXPECT_EQ(s.group, -1);
      EXPECT_EQ(s.i32(12), s.id() == DYRN_METRIC_DATA ? 7 : 100) << s.id();
    }
    EXPECT_EQ(fake.uploads[9].i32(20), 0);  // the file name at its position here
    EXPECT_EQ(common.input(nullptr, -1, nullptr, 16), -1);
    dyrn_record_head h{1011, 0, 0, 0};
    EXPECT_EQ(common.send(h, -1, 0), -1);
  });
}

// Three tasks each number their texts from 0, as a per-task string table does; one record
// of a kind carries -1 ("no text"), one an index its task never named; one task ends twice.
// Above the agent every record names the texts its task meant, or none.
TEST(Renumbering, PerTaskNumberingNoTextAndDuplicateMarkers) {
  isolated([] {
    Plugin common("common_flt.so"), names("filename_data_flt.so"),
        groups("korv_groupmap_data_flt.so");
    fake.successors_are({0, 1, 2});
    auto d = params(MEMORY_STORE, 3);
    common.send(d);
    const std::vector<std::vector<std::string>> texts = {
        {"task0.viz", "cycles"}, {"cycles", "task1.viz", "data.in"}, {"task2.viz"}};
    for (int t = 0; t < 3; ++t)
      for (size_t i = 0; i < texts[t].size(); ++i) {
        auto r = string_rec(t, static_cast<int>(i), texts[t][i], t);
        ASSERT_EQ(common.send(r), 0);
      }
    // What went up: each text once, under its position in this agent's table.
    std::map<int, std::string> above;
    for (const Sent &s : fake.uploads) above[s.i32(16)] = std::string(s.bytes.data() + 20);
    EXPECT_EQ(above, (std::map<int, std::string>{
                         {0, "task0.viz"}, {1, "cycles"}, {2, "task1.viz"}, {3, "data.in"},
                         {4, "task2.viz"}}));
    fake.uploads.clear();

    struct Case {
      const char *name;
      int task, index;
      std::string text;  // what the record names above the agent ("" for no text)
    };
    const Case file_names[] = {
        {"task 0's own index 0", 0, 0, "task0.viz"},
        {"task 1's index 1", 1, 1, "task1.viz"},
        {"task 2's index 0", 2, 0, "task2.viz"},
        {"no text stays no text", 2, -1, ""},
        {"an index task 2 never named", 2, 2, ""},
    };
    for (const Case &c : file_names) {
      auto r = filename_rec(c.task, DYRN_VREL_TRACE_FILE, c.index);
      ASSERT_EQ(names.send(r), 0) << c.name;
      const Sent &s = fake.uploads.back();
      char buf[FLT_NAME_LEN];
      filter_index_to_string(s.i32(20), buf);
      EXPECT_EQ(buf, c.text) << c.name;
      EXPECT_EQ(s.i32(20) == -1, c.text.empty()) << c.name;
      EXPECT_EQ(s.i32(12), 100) << c.name;
    }
    dyrn_korv_group_map gm{};
    gm.data_id = DYRN_KORV_GROUP_MAP, gm.task_id = 1, gm.agent_id = 1;
    gm.num_counter = 2, gm.num_derived_metrics = 1;
    gm.cinfo[0].counter_label_index = 0, gm.cinfo[1].counter_label_index = -1;
    gm.minfo[0].metrics_label_index = 2;
    ASSERT_EQ(groups.send(gm, -1, DYRN_KORV_GROUP_MAP_SENT_SIZE(1)), 0);
    fake.uploads.clear();

    // Task 1 ends twice; the store goes up only when task 2 has ended as well.
    for (int sender : {1, 1, 0}) {
      auto eod = marker_of(sender);
      ASSERT_EQ(common.send(eod), 0);
    }
    EXPECT_TRUE(fake.uploads.empty());
    auto eod = marker_of(2);
    ASSERT_EQ(common.send(eod), 0);
    ASSERT_EQ(fake.uploads.size(), 2u);
    const Sent &g = fake.uploads[0];
    EXPECT_EQ(g.i32(36), 1);   // "cycles"
    EXPECT_EQ(g.i32(44), -1);  // no text
    EXPECT_EQ(g.i32(68), 3);   // "data.in"
    EXPECT_EQ(fake.uploads[1].id(), -1);
  });
}

std::vector<int> trace_metric_release(int excount, const std::vector<std::pair<int, double>> &v) {
  Plugin common("common_flt.so"), tm("mpi_trace_metric_data_flt.so");
  auto d = params(REALTIME_STORE, 16, excount);
  common.send(d);
  fake.successors_are({20, 21});
  for (auto [task, value] : v) {
    auto r = metric_rec(DYRN_MPI_TRACE_METRIC_DATA, task, value);
    EXPECT_EQ(tm.send(r), 0);
  }
  auto end = metric_rec(DYRN_MPI_TRACE_METRIC_END, 0, 0, 20);
  EXPECT_EQ(tm.send(end), 0);
  EXPECT_EQ(tm.send(end), 0);  // the same successor again
  EXPECT_TRUE(fake.uploads.empty()) << "released before the last successor's end record";
  auto last = metric_rec(DYRN_MPI_TRACE_METRIC_END, 0, 0, 21);
  EXPECT_EQ(tm.send(last), 0);
  std::vector<int> out;
  for (const Sent &s : fake.uploads) {
    EXPECT_EQ(s.filter, -1);
    out.push_back(s.id() == DYRN_MPI_TRACE_METRIC_END ? -1 : s.task());
  }
  if (!fake.uploads.empty()) {
    EXPECT_EQ(fake.uploads.back().i32(12), 100);  // the end record names this agent
  }
  return out;
}

TEST(TraceMetricFilter, PassesTheExceptionalTasksThenTheEndRecord) {
  struct Case {
    const char *name;
    int excount;
    std::vector<std::pair<int, double>> tasks;
    std::vector<int> uploaded;  // task ids in upload order, -1 for the end record
  };
  const std::vector<Case> cases = {
      {"lowest, highest, median, then task 0", 1,
       {{0, 5.5}, {1, 10.3}, {2, 10.9}, {3, 2.0}, {4, 11.4}, {5, 7.0}}, {3, 4, 1, 0, -1}},
      {"task 0 is the median", 1, {{1, 1.0}, {2, 2.0}, {0, 3.0}, {3, 4.0}, {4, 5.0}},
       {1, 4, 0, -1}},
      // Values in the same unit step count as equal and go in task order: 10.9 of task 6
      // is below 10.3 of task 8.
      {"close values", 1, {{7, 10.9}, {8, 10.3}, {9, 10.5}, {6, 10.95}, {5, 10.4}},
       {5, 9, 7, -1}},
      {"few records: all in arrival order", 2, {{3, 9.0}, {0, 1.0}, {2, 5.0}}, {3, 0, 2, -1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] { EXPECT_EQ(trace_metric_release(c.excount, c.tasks), c.uploaded); });
  }
}

// Values less than 1 apart used to compare equal pairwise (10.3 ~ 10.9 ~ 11.4 but
// 10.3 < 11.4), which is no order at all for a sort; the exact order that replaced it lost
// the grouping. By whole part, then task, the order is strict and keeps the groups.
TEST(TraceMetricFilter, OrdersByWholePartThenTask) {
  isolated([] {
    void *h = dlopen((std::string(FLT_DIR) + "/mpi_trace_metric_data_flt.so").c_str(),
                     RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto comp = reinterpret_cast<int (*)(const void *, const void *)>(
        dlsym(h, "comp_trace_metric_value"));
    ASSERT_NE(comp, nullptr);
    struct Case {
      int task_a;
      double a;
      int task_b;
      double b;
      int order;
    };
    const Case cases[] = {
        {1, 10.3, 2, 10.9, -1}, {1, 10.9, 2, 10.3, -1}, {2, 10.3, 1, 10.9, 1},
        {1, 10.3, 1, 10.3, 0},  {5, 10.3, 1, 11.4, -1}, {1, 11.4, 5, 10.3, 1},
        {1, -0.5, 2, 0.2, -1},  {1, std::nan(""), 2, 1e300, 1}, {1, 1e300, 2, std::nan(""), -1},
    };
    for (const Case &c : cases) {
      auto a = metric_rec(DYRN_MPI_TRACE_METRIC_DATA, c.task_a, c.a);
      auto b = metric_rec(DYRN_MPI_TRACE_METRIC_DATA, c.task_b, c.b);
      EXPECT_EQ(comp(&a, &b), c.order) << c.task_a << ":" << c.a << " vs " << c.task_b << ":" << c.b;
    }
    auto w0 = metric_rec(DYRN_MPI_TRACE_METRIC_DATA, 0, 3.5), w1 = w0;
    w1.world_id = 1;
    EXPECT_EQ(comp(&w0, &w1), -1);
  });
}

TEST(GroupMapFilter, RewritesEveryLabelIndexByTheRecordsOwnCounts) {
  isolated([] {
    Plugin common("common_flt.so"), gm("korv_groupmap_data_flt.so");
    fake.successors_are({7, 8});
    // Successor 8 sent the texts first; successor 7 uses its own indices for them.
    for (int i = 0; i < 8; ++i) {
      auto first = string_rec(8, 800 + i, "label" + std::to_string(i), 8);
      auto second = string_rec(7, 700 + i, "label" + std::to_string(i), 7);
      common.send(first);
      common.send(second);
    }
    fake.uploads.clear();
    auto group_map = [](int counters, int derived) {
      dyrn_korv_group_map r{};
      r.data_id = DYRN_KORV_GROUP_MAP;
      r.task_id = 7;
      r.agent_id = 7;
      r.num_counter = counters;
      r.num_derived_metrics = derived;
      for (int i = 0; i < counters; ++i) r.cinfo[i].counter_label_index = 700 + i;
      for (int j = 0; j < derived; ++j) r.minfo[j].metrics_label_index = 704 + j;
      return r;
    };
    auto small = group_map(2, 1), big = group_map(4, 3);
    EXPECT_EQ(gm.send(small, -1, DYRN_KORV_GROUP_MAP_SENT_SIZE(1)), 0);
    EXPECT_EQ(gm.send(big, -1, DYRN_KORV_GROUP_MAP_SENT_SIZE(3)), 0);
    EXPECT_TRUE(fake.uploads.empty());  // kept until the end of data
    int sizes[FLT_NUM_HEADER_IDS] = {};
    agent_dfd.excount = 10;
    ASSERT_EQ(send_data(sizes), 0);
    ASSERT_EQ(fake.uploads.size(), 2u);
    const Sent &b = fake.uploads[1];
    EXPECT_EQ(b.bytes.size(), size_t(DYRN_KORV_GROUP_MAP_SENT_SIZE(3)));
    EXPECT_EQ(b.i32(12), 100);
    // The texts' positions: label i is at i.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.i32(36 + 8 * i), i) << "counter " << i;
    for (int j = 0; j < 3; ++j) EXPECT_EQ(b.i32(68 + 8 * j), 4 + j) << "metric " << j;
    EXPECT_EQ(fake.uploads[0].i32(36 + 8), 1);
    EXPECT_EQ(fake.uploads[0].i32(68), 4);
  });
}

TEST(FileNameFilter, TraceFileNamesPassAtOnceOthersWaitForTheEnd) {
  isolated([] {
    Plugin common("common_flt.so"), fn("filename_data_flt.so");
    fake.successors_are({2});
    for (int i : {11, 12, 13}) {
      auto name = string_rec(2, i, "file" + std::to_string(i), 2);
      common.send(name);
    }
    fake.uploads.clear();
    auto trace = filename_rec(2, DYRN_VREL_TRACE_FILE, 11), gmon = filename_rec(2, DYRN_GMON_FILE, 12);
    auto counters = filename_rec(2, DYRN_KORV_RUSAGE_COUNTER_FILE, 13);
    EXPECT_EQ(fn.send(trace, 6), 0);
    EXPECT_EQ(fn.send(counters, 6), 0);
    EXPECT_EQ(fn.send(gmon, 6), 0);
    ASSERT_EQ(fake.uploads.size(), 2u);
    EXPECT_EQ(fake.uploads[0].i32(16), DYRN_VREL_TRACE_FILE);
    EXPECT_EQ(fake.uploads[0].group, 6);
    EXPECT_EQ(fake.uploads[0].filter, -1);
    EXPECT_EQ(fake.uploads[0].i32(12), 100);
    EXPECT_EQ(fake.uploads[0].i32(20), 0);  // "file11", renumbered
    EXPECT_EQ(fake.uploads[1].i32(16), DYRN_GMON_FILE);
    EXPECT_EQ(fake.uploads[1].i32(20), 1);
    fake.uploads.clear();
    int sizes[FLT_NUM_HEADER_IDS] = {};
    ASSERT_EQ(send_data(sizes), 0);
    ASSERT_EQ(fake.uploads.size(), 1u);
    EXPECT_EQ(fake.uploads[0].i32(16), DYRN_KORV_RUSAGE_COUNTER_FILE);
    EXPECT_EQ(fake.uploads[0].i32(20), 2);
    EXPECT_EQ(fn.send(counters, -1, 12), -1);
  });
}

TEST(HeaderFilter, AColumnDescriptionHeaderGoesUpOnceARefusedOneNever) {
  isolated([] {
    Plugin hdr("vrel_trace_table_column_desc_hdr_flt.so");
    dyrn_header h = header(32, DYRN_STRING_INDEX, 16, 4, DYRN_TOOL_VREL, 3051);
    EXPECT_EQ(hdr.send(h, 3), 0);
    EXPECT_EQ(hdr.send(h, 3), 0);
    // One that points past its kind's layout stays here.
    dyrn_header far = header(32, DYRN_STRING_INDEX, 0x7ffffffd, 4, DYRN_TOOL_VREL, 3052);
    EXPECT_EQ(hdr.send(far, 3), -1);
    ASSERT_EQ(fake.uploads.size(), 1u);
    EXPECT_EQ(fake.uploads[0].filter, -1);
    EXPECT_EQ(fake.uploads[0].group, 3);
  });
}

// ---- Trace-store filters ----------------------------------------------------------------

struct StoreDir {
  std::string path;
  StoreDir() {
    char t[] = "/tmp/flt_store_XXXXXX";
    path = mkdtemp(t);
  }
  ~StoreDir() { std::filesystem::remove_all(path); }
  // A store file as the front end creates it: the regions and the end mark.
  std::string create(const char *name, int total) {
    const std::string f = path + "/" + name;
    std::FILE *s = std::fopen(f.c_str(), "w");
    std::fseek(s, long(total) * 1000000, SEEK_SET);
    const int32_t end = -1;
    std::fwrite(&end, 4, 1, s);
    std::fclose(s);
    return f;
  }
};

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

template <class T>
T at(const std::string &s, size_t off) {
  T v;
  std::memcpy(&v, s.data() + off, sizeof v);
  return v;
}

// Makes this agent a store writer of a job of `total` back ends.
void become_writer(Plugin &common, StoreDir &dir, int total) {
  down_filter_data d = params(FILE_STORE, total);
  std::snprintf(d.mpi_fname, sizeof d.mpi_fname, "%s", dir.create("m.st", total).c_str());
  std::snprintf(d.vrel_fname, sizeof d.vrel_fname, "%s", dir.create("v.st", total).c_str());
  fake.backends = total;
  ASSERT_EQ(common.send(d), 0);
  ASSERT_EQ(is_io_node, 1);
}

TEST(MpiTraceStore, WritesATasksRecordsIntoItsRegionAndTruncatesOnce) {
  isolated([] {
    StoreDir dir;
    Plugin common("common_flt.so"), mpi("mpi_trace_data_flt.so");
    fake.successors_are({0, 1});
    become_writer(common, dir, 2);
    auto name = string_rec(1, 65537, "solver.f90", 1);
    common.send(name);
    const int64_t R = 1000000;  // region 1 of the two

    dyrn_mpi_caller_start st{DYRN_MPI_CALLER_TSTART_DATA, 0, 1, 1, 0.25};
    dyrn_mpi_caller_count cc{DYRN_MPI_CALLER_COUNT_DATA, 0, 1, 1, 3};
    dyrn_mpi_caller_info ci{DYRN_MPI_CALLER_INFO_DATA, 0, 1, 1, 65537, 42};
    eventRecord ev{DYRN_TRACE_DATA, 0, 1, 1, 7, 1.5, 2.5, 0, 0, 64, 0, 1, 2};
    dyrn_record_head eof{DYRN_MPI_VIRTUAL_EOF, 0, 1, 1};
    for (int rc : {mpi.send(st), mpi.send(cc), mpi.send(ci), mpi.send(ev), mpi.send(eof)})
      EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fake.uploads.empty() || fake.uploads.back().id() == DYRN_STRING_DATA);

    std::string s = slurp(agent_dfd.mpi_fname);
    ASSERT_EQ(s.size(), size_t(2 * R + 4));
    EXPECT_EQ(at<int64_t>(s, R), 16 + 12 + 4 + 204 + 32);  // the head: bytes used, events
    EXPECT_EQ(at<int64_t>(s, R + 8), 1);
    EXPECT_EQ(at<int32_t>(s, R + 16), 1);  // 1026: the task index and the start time
    EXPECT_EQ(at<double>(s, R + 20), 0.25);
    EXPECT_EQ(at<int32_t>(s, R + 28), 3);  // 1027
    EXPECT_EQ(std::string(s.data() + R + 32), "solver.f90");  // 1028: name field, line
    EXPECT_EQ(at<int32_t>(s, R + 32 + 200), 42);
    const size_t e = R + 236;  // 1001 as {tbeg, tend, bytes, event, caller, task}
    EXPECT_EQ(at<double>(s, e), 1.5);
    EXPECT_EQ(at<double>(s, e + 8), 2.5);
    EXPECT_EQ(std::vector<int32_t>({at<int32_t>(s, e + 16), at<int32_t>(s, e + 20),
                                    at<int32_t>(s, e + 24), at<int32_t>(s, e + 28)}),
              (std::vector<int32_t>{64, 7, 2, 1}));
    EXPECT_EQ(at<int64_t>(s, 0), 0);  // region 0 untouched

    // 268 bytes used: 31241 more events leave 20 bytes, too few for the next event, enough
    // for the truncation record; what follows is dropped.
    for (int i = 0; i < 31241; ++i) ASSERT_EQ(mpi.send(ev), 0);
    ASSERT_EQ(mpi.send(ev), 0);
    ASSERT_EQ(mpi.send(ev), 0);
    ASSERT_EQ(mpi.send(st), 0);
    s = slurp(agent_dfd.mpi_fname);
    const size_t p = R + 268 + 31241 * 32;
    EXPECT_EQ(p, size_t(2 * R - 20));
    EXPECT_EQ(at<int32_t>(s, p), DYRN_MPI_TRUNC_TRACE);
    EXPECT_EQ(at<int32_t>(s, p + 8), 1);
    EXPECT_EQ(at<int32_t>(s, p + 12), 0);  // nothing written behind it
    EXPECT_EQ(at<int64_t>(s, R), int64_t(p + 12 - R));
    EXPECT_EQ(at<int64_t>(s, R + 8), 31242);

    eventRecord far = ev;  // a task outside the job has no region
    far.task_id = 5;
    EXPECT_EQ(mpi.send(far), -1);
  });
}

TEST(VrelTraceStore, RegionsFillWholeRecordsAndEndWithATruncationWhenItFits) {
  isolated([] {
    StoreDir dir;
    Plugin common("common_flt.so"), trc("vrel_trc1_data_flt.so");
    become_writer(common, dir, 3);
    const int64_t R = 1000000;
    // Back end 0: 44-byte records leave exactly 12 bytes: the truncation record fits.
    std::vector<char> rec44(44, 0), rec32(32, 0);
    auto fill = [](std::vector<char> &r, int32_t id, int32_t task, int32_t agent) {
      std::memcpy(r.data(), &id, 4);
      std::memcpy(r.data() + 8, &task, 4);
      std::memcpy(r.data() + 12, &agent, 4);
    };
    fill(rec44, DYRN_VREL_TRC1_DATA, 0, 0);
    for (int i = 0; i < 22728; ++i)
      ASSERT_EQ(trc.input(nullptr, -1, rec44.data(), 44), 0);
    // Back end 2: 32-byte records fill it to the byte: no room for a truncation record.
    fill(rec32, DYRN_VREL_TRC3_DATA, 2, 2);
    for (int i = 0; i < 31251; ++i)
      ASSERT_EQ(trc.input(nullptr, -1, rec32.data(), 32), 0);
    EXPECT_TRUE(fake.uploads.empty());
    const std::string s = slurp(agent_dfd.vrel_fname);
    EXPECT_EQ(at<int32_t>(s, 0), DYRN_VREL_TRC1_DATA);
    EXPECT_EQ(at<int32_t>(s, 22726 * 44), DYRN_VREL_TRC1_DATA);
    EXPECT_EQ(at<int32_t>(s, R - 12), DYRN_VREL_TRUNC_TRACE);
    EXPECT_EQ(at<int32_t>(s, R - 4), 0);  // the task id of the record that did not fit
    EXPECT_EQ(at<int32_t>(s, R), 0);      // region 1 untouched
    EXPECT_EQ(at<int32_t>(s, 3 * R - 32), DYRN_VREL_TRC3_DATA);
    EXPECT_EQ(at<int32_t>(s, 3 * R), -1);  // the end mark is still there
  });
}

// A column description belongs to the trace file's table section, which the front end
// writes as records arrive: a store writer passes it up renumbered and keeps the I/O store
// for the events.
TEST(VrelTraceStore, AColumnDescriptionPassesAStoreWriterRenumbered) {
  isolated([] {
    StoreDir dir;
    Plugin common("common_flt.so"), col("vrel_trace_table_column_desc_data_flt.so"),
        hdr("vrel_trace_table_column_desc_hdr_flt.so");
    fake.successors_are({7, 9});
    become_writer(common, dir, 3);
    dyrn_header h = header(32, DYRN_STRING_INDEX, 16, 4, DYRN_TOOL_VREL, 3051);
    hdr.send(h);
    auto first = string_rec(7, 0, "Bytes", 1), second = string_rec(9, 4, "Bytes", 1);
    common.send(first);
    common.send(second);
    fake.uploads.clear();
    dyrn_vrel_trace_column_desc cd{DYRN_VREL_TR_TABLE_COLUMN_DESC_DATA, 0, 1, 9, 4, 1, 0, 0, 0};
    EXPECT_EQ(col.send(cd, 5), 0);
    ASSERT_EQ(fake.uploads.size(), 1u);
    EXPECT_EQ(fake.uploads[0].i32(16), 0);
    EXPECT_EQ(fake.uploads[0].i32(12), 100);
    EXPECT_EQ(fake.uploads[0].group, 5);
    const std::string s = slurp(agent_dfd.vrel_fname);
    EXPECT_EQ(at<int32_t>(s, 1000000), 0);
  });
}

TEST(TraceStoreFilters, AStoreFileThatCannotBeOpenedEndsTheAgent) {
  isolated([] {
    StoreDir dir;
    Plugin common("common_flt.so"), mpi("mpi_trace_data_flt.so");
    become_writer(common, dir, 2);
    std::snprintf(agent_dfd.mpi_fname, sizeof agent_dfd.mpi_fname, "%s/missing/m.st",
                  dir.path.c_str());
    eventRecord ev{DYRN_TRACE_DATA, 0, 1, 1, 7, 1.5, 2.5, 0, 0, 64, 0, 1, 2};
    EXPECT_EXIT(mpi.send(ev), ::testing::ExitedWithCode(2), "");
  });
}

// A store name on a node the front end never wrote on may have been planted by another
// user: a link to one of the user's files, or a file of someone else's. Either is refused,
// the agent ends as for a missing store, and the file behind the name is left unchanged.
TEST(TraceStoreFilters, APlantedStoreIsNeverWrittenThrough) {
  struct Case {
    const char *plugin;
    bool mpi;
    bool link;  // else a file of another user
  } cases[] = {{"mpi_trace_data_flt.so", true, true},
               {"vrel_trc1_data_flt.so", false, true},
               {"mpi_trace_data_flt.so", true, false}};
  for (const Case &c : cases) {
    isolated([&c] {
      StoreDir dir;
      Plugin common("common_flt.so"), store(c.plugin);
      become_writer(common, dir, 2);
      const std::string victim = dir.path + "/victim", text = "the user's own data\n";
      std::ofstream(victim) << text;
      const char *name = c.mpi ? agent_dfd.mpi_fname : agent_dfd.vrel_fname;
      std::filesystem::remove(name);
      if (c.link) {
        std::filesystem::create_symlink(victim, name);
      } else {
        std::filesystem::copy_file(victim, name);
        if (chown(name, 65534, 65534) != 0) return;  // only the super-user can
      }
      eventRecord ev{DYRN_TRACE_DATA, 0, 1, 1, 7, 1.5, 2.5, 0, 0, 64, 0, 1, 2};
      dyrn_vrel_trc1_dataRecord t1{};
      t1.data_id = DYRN_VREL_TRC1_DATA;
      t1.agent_id = 1;
      if (c.mpi)
        EXPECT_EXIT(store.send(ev), ::testing::ExitedWithCode(2), "not opened") << c.plugin;
      else
        EXPECT_EXIT(store.send(t1), ::testing::ExitedWithCode(2), "not opened") << c.plugin;
      const std::string after = slurp(c.link ? victim : std::string(name));
      EXPECT_TRUE(after == text) << c.plugin << ": " << after.size() << " bytes now";
    });
  }
}

TEST(TraceStoreFilters, OutsideFileStoreRecordsPassWithOnlyTheirTextsRenumbered) {
  isolated([] {
    Plugin common("common_flt.so"), mpi("mpi_trace_data_flt.so"), trc("vrel_trc1_data_flt.so"),
        col("vrel_trace_table_column_desc_data_flt.so"),
        hdr("vrel_trace_table_column_desc_hdr_flt.so");
    fake.successors_are({2, 3});
    auto d = params(MEMORY_STORE, 4);
    common.send(d);
    // The name indices are renumbered: successor 3 sent the texts after successor 2.
    auto first = string_rec(2, 0, "Bytes", 2), second = string_rec(3, 1, "Bytes", 3);
    auto src = string_rec(3, 0, "ring.c", 3);
    for (auto *r : {&first, &second, &src}) common.send(*r);
    dyrn_header h = header(32, DYRN_STRING_INDEX, 16, 4, DYRN_TOOL_VREL, 3051);
    hdr.send(h);
    fake.uploads.clear();

    eventRecord ev{DYRN_TRACE_DATA, 0, 3, 3, 7, 1.5, 2.5, 0, 0, 64, 0, 1, 2};
    dyrn_vrel_trc1_dataRecord t1{};
    t1.data_id = DYRN_VREL_TRC1_DATA;
    t1.agent_id = 3;
    dyrn_vrel_trace_column_desc cd{DYRN_VREL_TR_TABLE_COLUMN_DESC_DATA, 0, 3, 3, 1, 9, 1, 2, 3};
    dyrn_mpi_caller_info ci{DYRN_MPI_CALLER_INFO_DATA, 0, 3, 3, 0, 42};
    EXPECT_EQ(mpi.send(ev, 8), 0);
    EXPECT_EQ(trc.send(t1, 8), 0);
    EXPECT_EQ(col.send(cd, 8), 0);
    EXPECT_EQ(mpi.send(ci, 8), 0);
    ASSERT_EQ(fake.uploads.size(), 4u);
    EXPECT_EQ(0, std::memcmp(fake.uploads[0].bytes.data(), &ev, sizeof ev));
    EXPECT_EQ(0, std::memcmp(fake.uploads[1].bytes.data(), &t1, sizeof t1));
    for (const Sent &s : fake.uploads) {
      EXPECT_EQ(s.filter, -1);
      EXPECT_EQ(s.group, 8);
    }
    EXPECT_EQ(fake.uploads[2].i32(16), 0);  // "Bytes"
    EXPECT_EQ(fake.uploads[2].i32(12), 100);
    EXPECT_EQ(fake.uploads[3].i32(16), 1);  // "ring.c"
    EXPECT_EQ(fake.uploads[3].i32(20), 42);
    EXPECT_EQ(fake.uploads[3].i32(12), 100);
  });
}

}  // namespace
