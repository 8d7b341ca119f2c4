// The filter plug-ins inside one agent of a stand-in runtime: each plug-in file is loaded
// the way the agents load it, and the records are handed to its filter_input.
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>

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

dyrn_end_of_data marker() { return {-1, 0, -1, {}}; }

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
      fake.successors = 2;
      fake.successor_ids = {17, 18};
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

TEST(CommonFilter, MergesTextsAndPassesEveryNewIndexUpOnce) {
  isolated([] {
    Plugin common("common_flt.so");
    fake.successors = 2;
    auto a0 = string_rec(0, 5, "a.c"), a1 = string_rec(1, 65541, "a.c", 1);
    auto b0 = string_rec(0, 6, "b.c"), again = string_rec(0, 5, "a.c");
    for (auto *r : {&a0, &a1, &b0, &again}) EXPECT_EQ(common.send(*r, 9), 0);
    ASSERT_EQ(fake.uploads.size(), 3u);
    const std::vector<std::pair<int, std::string>> want = {{5, "a.c"}, {65541, "a.c"}, {6, "b.c"}};
    for (size_t i = 0; i < want.size(); ++i) {
      const Sent &s = fake.uploads[i];
      EXPECT_EQ(s.filter, -1);
      EXPECT_EQ(s.group, 9);
      EXPECT_EQ(s.i32(12), 100);  // this agent's id
      EXPECT_EQ(s.i32(16), want[i].first);
      EXPECT_EQ(std::string(s.bytes.data() + 20), want[i].second);
    }
    // The second successor's index maps to the first arrival's.
    int idx = 65541;
    update_index(&idx, 1);
    EXPECT_EQ(idx, 5);
    // A sender beyond the successor slots still has its text passed on.
    auto stranger = string_rec(2, 131072, "z.c", 2);
    EXPECT_EQ(common.send(stranger), 0);
    ASSERT_EQ(fake.uploads.size(), 4u);
    char buf[FLT_NAME_LEN];
    filter_index_to_string(131072, buf);
    EXPECT_STREQ(buf, "z.c");
    auto short_rec = string_rec(0, 7, "c.c"), no_text = string_rec(0, -1, "d.c");
    EXPECT_EQ(common.send(short_rec, -1, 100), -1);
    EXPECT_EQ(common.send(no_text), -1);
    EXPECT_EQ(fake.uploads.size(), 4u);
  });
}

TEST(CommonFilter, EndOfDataReleasesTheStoreOnceAtTheLastSuccessor) {
  isolated([] {
    Plugin common("common_flt.so"), metric("metric_data_flt.so");
    fake.successors = 3;
    auto d = params(MEMORY_STORE, 3);
    common.send(d);
    for (int t = 0; t < 3; ++t) {
      auto m = metric_rec(DYRN_METRIC_DATA, t, 1.0 + t);
      EXPECT_EQ(metric.send(m), 0);
    }
    EXPECT_TRUE(fake.uploads.empty());
    auto eod = marker();
    EXPECT_EQ(common.send(eod, 4), 0);
    EXPECT_EQ(common.send(eod, 4), 0);
    EXPECT_TRUE(fake.uploads.empty());
    EXPECT_EQ(common.send(eod, 4), 0);
    ASSERT_EQ(fake.uploads.size(), 4u);
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(fake.uploads[t].id(), DYRN_METRIC_DATA);
      EXPECT_EQ(fake.uploads[t].task(), t);
      EXPECT_EQ(fake.uploads[t].filter, -1);
    }
    EXPECT_EQ(fake.uploads[3].id(), -1);
    EXPECT_EQ(fake.uploads[3].group, 4);
    EXPECT_EQ(fake.uploads[3].bytes.size(), size_t(DYRN_END_OF_DATA_SIZE));
    EXPECT_EQ(common.send(eod, 4), 0);  // a late marker changes nothing
    EXPECT_EQ(fake.uploads.size(), 4u);
  });
}

TEST(CommonFilter, RoutesDataKindsToTheirOwnPlugin) {
  isolated([] {
    Plugin common("common_flt.so");
    for (int id : {1003, 1008, 1009, 1011, 1012, 1013, 1015, 1019, 1023, 1042}) {
      dyrn_record_head h{id, 0, 1, 1};
      EXPECT_EQ(common.send(h, 5), 0) << id;
    }
    for (int id : {1001, 1020, 1024, 1046, 1002}) {
      dyrn_record_head h{id, 0, 1, 1};
      EXPECT_EQ(common.send(h), 0) << id;
    }
    ASSERT_EQ(fake.uploads.size(), 10u);
    for (const Sent &s : fake.uploads) {
      EXPECT_EQ(s.filter, s.id());
      EXPECT_EQ(s.group, -1);
    }
    EXPECT_EQ(common.input(nullptr, -1, nullptr, 16), -1);
    dyrn_record_head h{1011, 0, 0, 0};
    EXPECT_EQ(common.send(h, -1, 0), -1);
  });
}

std::vector<int> trace_metric_release(int excount, const std::vector<std::pair<int, double>> &v) {
  Plugin common("common_flt.so"), tm("mpi_trace_metric_data_flt.so");
  auto d = params(REALTIME_STORE, 16, excount);
  common.send(d);
  fake.successors = 2;
  for (auto [task, value] : v) {
    auto r = metric_rec(DYRN_MPI_TRACE_METRIC_DATA, task, value);
    EXPECT_EQ(tm.send(r), 0);
  }
  auto end = metric_rec(DYRN_MPI_TRACE_METRIC_END, 0, 0);
  EXPECT_EQ(tm.send(end), 0);
  EXPECT_TRUE(fake.uploads.empty()) << "released before the last successor's end record";
  EXPECT_EQ(tm.send(end), 0);
  std::vector<int> out;
  for (const Sent &s : fake.uploads) {
    EXPECT_EQ(s.filter, -1);
    out.push_back(s.id() == DYRN_MPI_TRACE_METRIC_END ? -1 : s.task());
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
      // Less than one apart still orders: 10.3 below 10.9.
      {"close values", 1, {{7, 10.9}, {8, 10.3}, {9, 10.5}, {6, 10.95}, {5, 10.4}},
       {8, 6, 9, -1}},
      {"few records: all in arrival order", 2, {{3, 9.0}, {0, 1.0}, {2, 5.0}}, {3, 0, 2, -1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] { EXPECT_EQ(trace_metric_release(c.excount, c.tasks), c.uploaded); });
  }
}

TEST(GroupMapFilter, RewritesEveryLabelIndexByTheRecordsOwnCounts) {
  isolated([] {
    Plugin common("common_flt.so"), gm("korv_groupmap_data_flt.so");
    fake.successors = 2;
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
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.i32(36 + 8 * i), 800 + i) << "counter " << i;
    for (int j = 0; j < 3; ++j) EXPECT_EQ(b.i32(68 + 8 * j), 804 + j) << "metric " << j;
    EXPECT_EQ(fake.uploads[0].i32(36 + 8), 801);
    EXPECT_EQ(fake.uploads[0].i32(68), 804);
  });
}

TEST(FileNameFilter, TraceFileNamesPassAtOnceOthersWaitForTheEnd) {
  isolated([] {
    Plugin fn("filename_data_flt.so");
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
    EXPECT_EQ(fake.uploads[1].i32(16), DYRN_GMON_FILE);
    fake.uploads.clear();
    int sizes[FLT_NUM_HEADER_IDS] = {};
    ASSERT_EQ(send_data(sizes), 0);
    ASSERT_EQ(fake.uploads.size(), 1u);
    EXPECT_EQ(fake.uploads[0].i32(16), DYRN_KORV_RUSAGE_COUNTER_FILE);
    EXPECT_EQ(fn.send(counters, -1, 12), -1);
  });
}

TEST(HeaderFilter, AColumnDescriptionHeaderGoesUpOnce) {
  isolated([] {
    Plugin hdr("vrel_trace_table_column_desc_hdr_flt.so");
    dyrn_header h = header(32, DYRN_STRING_INDEX, 16, 4, DYRN_TOOL_VREL, 3051);
    EXPECT_EQ(hdr.send(h, 3), 0);
    EXPECT_EQ(hdr.send(h, 3), 0);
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
    fake.successors = 2;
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

TEST(VrelTraceStore, AColumnDescriptionIsRenumberedAndFindsItsBackEndsRegion) {
  isolated([] {
    StoreDir dir;
    Plugin common("common_flt.so"), col("vrel_trace_table_column_desc_data_flt.so"),
        hdr("vrel_trace_table_column_desc_hdr_flt.so");
    fake.successors = 2;
    become_writer(common, dir, 3);
    dyrn_header h = header(32, DYRN_STRING_INDEX, 16, 4, DYRN_TOOL_VREL, 3051);
    hdr.send(h);
    auto first = string_rec(7, 65536, "Bytes", 1), second = string_rec(9, 65537, "Bytes", 1);
    common.send(first);
    common.send(second);
    // From agent 9, an agent below that renumbered it: its task's back end is region 1.
    dyrn_vrel_trace_column_desc cd{DYRN_VREL_TR_TABLE_COLUMN_DESC_DATA, 0, 1, 9, 65537, 1, 0, 0, 0};
    EXPECT_EQ(col.send(cd), 0);
    const std::string s = slurp(agent_dfd.vrel_fname);
    EXPECT_EQ(at<int32_t>(s, 1000000), DYRN_VREL_TR_TABLE_COLUMN_DESC_DATA);
    EXPECT_EQ(at<int32_t>(s, 1000000 + 16), 65536);
    cd.task_id = 3;  // neither names a back end of the job
    EXPECT_EQ(col.send(cd), -1);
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

TEST(TraceStoreFilters, OutsideFileStoreEveryRecordPassesUnchanged) {
  isolated([] {
    Plugin common("common_flt.so"), mpi("mpi_trace_data_flt.so"), trc("vrel_trc1_data_flt.so"),
        col("vrel_trace_table_column_desc_data_flt.so"),
        hdr("vrel_trace_table_column_desc_hdr_flt.so");
    fake.successors = 2;
    auto d = params(MEMORY_STORE, 4);
    common.send(d);
    // The column name index is renumbered: successor 3 sent the text after successor 2.
    auto first = string_rec(2, 131072, "Bytes", 2), second = string_rec(3, 196608, "Bytes", 3);
    common.send(first);
    common.send(second);
    dyrn_header h = header(32, DYRN_STRING_INDEX, 16, 4, DYRN_TOOL_VREL, 3051);
    hdr.send(h);
    fake.uploads.clear();

    eventRecord ev{DYRN_TRACE_DATA, 0, 3, 3, 7, 1.5, 2.5, 0, 0, 64, 0, 1, 2};
    dyrn_vrel_trc1_dataRecord t1{};
    t1.data_id = DYRN_VREL_TRC1_DATA;
    t1.agent_id = 3;
    dyrn_vrel_trace_column_desc cd{DYRN_VREL_TR_TABLE_COLUMN_DESC_DATA, 0, 3, 3, 196608, 9, 1, 2, 3};
    EXPECT_EQ(mpi.send(ev, 8), 0);
    EXPECT_EQ(trc.send(t1, 8), 0);
    EXPECT_EQ(col.send(cd, 8), 0);
    ASSERT_EQ(fake.uploads.size(), 3u);
    EXPECT_EQ(0, std::memcmp(fake.uploads[0].bytes.data(), &ev, sizeof ev));
    EXPECT_EQ(0, std::memcmp(fake.uploads[1].bytes.data(), &t1, sizeof t1));
    for (const Sent &s : fake.uploads) {
      EXPECT_EQ(s.filter, -1);
      EXPECT_EQ(s.group, 8);
    }
    EXPECT_EQ(fake.uploads[2].i32(16), 131072);
    EXPECT_EQ(fake.uploads[2].i32(12), 100);
  });
}

}  // namespace
