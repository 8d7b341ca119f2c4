// The support libraries of the filter plug-ins: header table, merged string table, record
// store and the choice of the exceptional tasks, inside one agent of a stand-in runtime.
#include <algorithm>
#include <cmath>
#include <set>

#include "fake_trell.h"
#include "flt_data.h"
#include "flt_header.h"
#include "flt_strings.h"

namespace {

TEST(HeaderTable, KeepsEachHeaderOnceAndDerivesSizesAndStringFields) {
  isolated([] {
    dyrn_header a = header(42, DYRN_INT, 16, 4, DYRN_TOOL_KORV, DYRN_FILE_TYPE);
    dyrn_header b = header(42, DYRN_STRING_INDEX, 20, 4, DYRN_TOOL_KORV, DYRN_FILENAME);
    EXPECT_EQ(process_header(&a), 1);
    EXPECT_EQ(process_header(&b), 1);
    EXPECT_EQ(process_header(&a), 0);
    // The same header id with another metric is another field.
    dyrn_header c = header(42, DYRN_STRING_INDEX, 8, 4, DYRN_TOOL_KORV, DYRN_TRACE_FILENAME);
    EXPECT_EQ(process_header(&c), 1);
    // Kept, but with tool -1 it gives no size; 13 and 10 are fixed whatever headers say.
    dyrn_header d = header(23, DYRN_DOUBLE, 24, 8, -1, DYRN_METRIC_VALUE);
    dyrn_header e = header(13, DYRN_INT, 0, 4, DYRN_TOOL_KORV, 1);
    dyrn_header f = header(10, DYRN_INT, 100, 4, DYRN_TOOL_KORV, 1);
    for (auto *h : {&d, &e, &f}) EXPECT_EQ(process_header(h), 1);
    EXPECT_EQ(read_header(), 6);

    int sizes[FLT_NUM_HEADER_IDS];
    get_datarecord_size(sizes);
    EXPECT_EQ(sizes[42], 12);  // the last header of an id wins
    EXPECT_EQ(sizes[23], 0);
    EXPECT_EQ(sizes[13], 1160);
    EXPECT_EQ(sizes[10], 0);

    int offs[FLT_MAX_STR_FIELDS];
    dyrn_filename_dataRecord fn = filename_rec(0, 3, 5);
    EXPECT_EQ(get_string_index_offset(&fn, offs), 2);
    EXPECT_EQ(std::vector<int>(offs, offs + 3), (std::vector<int>{20, 8, -1}));
    // A kind without string indices leaves the offsets alone.
    offs[0] = 77;
    eventRecord ev{};
    ev.data_id = DYRN_TRACE_DATA;
    EXPECT_EQ(get_string_index_offset(&ev, offs), -1);
    EXPECT_EQ(offs[0], 77);
  });
}

TEST(HeaderTable, GrowsPastItsFirstRoom) {
  isolated([] {
    for (int m = 0; m < 120; ++m) {
      dyrn_header h = header(12, DYRN_INT, 4 * m, 4, DYRN_TOOL_KORV, m);
      ASSERT_EQ(process_header(&h), 1) << m;
    }
    dyrn_header again = header(12, DYRN_INT, 0, 4, DYRN_TOOL_KORV, 77);
    EXPECT_EQ(process_header(&again), 0);
    EXPECT_EQ(read_header(), 120);
  });
}

TEST(StringTable, OneTextFromTwoSuccessorsMapsEachOwnIndex) {
  isolated([] {
    fake.successors = 2;
    int is_new = -1;
    const int m = get_filter_string_index("main.c", &is_new);
    EXPECT_EQ(is_new, 1);
    const int s0 = get_map_id(0, 1), s1 = get_map_id(65536, 1);
    EXPECT_EQ(s0, 0);
    EXPECT_EQ(s1, 1);
    EXPECT_EQ(get_map_id(131072, 1), -1);  // no third successor
    EXPECT_EQ(get_map_id(0, 0), 0);
    ASSERT_EQ(set_map_index(s0, m, 3), 0);
    EXPECT_EQ(get_filter_string_index("main.c", &is_new), m);
    EXPECT_EQ(is_new, 0);
    ASSERT_EQ(set_map_index(s1, m, 65539), 0);

    // Both successors' indices name the text; records carry the first arrival's index.
    int idx = 65539;
    update_index(&idx, 65536);
    EXPECT_EQ(idx, 3);
    idx = 3;
    update_index(&idx, 0);
    EXPECT_EQ(idx, 3);
    idx = 42;  // unknown index, unknown successor: unchanged
    update_index(&idx, 65536);
    EXPECT_EQ(idx, 42);
    idx = 3;
    update_index(&idx, 9999);
    EXPECT_EQ(idx, 3);
    char buf[FLT_NAME_LEN];
    filter_index_to_string(65539, buf);
    EXPECT_STREQ(buf, "main.c");
    filter_index_to_string(7, buf);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(get_filter_string_index("", &is_new), -1);
    EXPECT_EQ(get_filter_string_index(nullptr, &is_new), -1);
  });
}

TEST(StringTable, GrowthKeepsMapsAndNewEntriesUnknown) {
  isolated([] {
    fake.successors = 2;
    const int a = get_map_id(10, 1), b = get_map_id(11, 1);
    for (int i = 0; i < 300; ++i) {
      int is_new = 0;
      const int m = get_filter_string_index(("text" + std::to_string(i)).c_str(), &is_new);
      ASSERT_EQ(m, i);
      ASSERT_EQ(is_new, 1);
      ASSERT_EQ(set_map_index(a, m, 1000 + i), 0);
      if (i < 100) {
        ASSERT_EQ(set_map_index(b, m, 5000 + i), 0);
      }
    }
    int **map = nullptr;
    int *room = nullptr;
    get_array_address(&map, &room);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(*room, 512);
    EXPECT_EQ(map[a][299], 1299);
    EXPECT_EQ(map[b][99], 5099);
    for (int i : {100, 255, 256, 299, 511}) EXPECT_EQ(map[b][i], -1) << i;
    char buf[FLT_NAME_LEN];
    filter_index_to_string(1280, buf);
    EXPECT_STREQ(buf, "text280");
    // A long text is cut to its 200-byte field.
    int is_new = 0;
    const int m = get_filter_string_index(std::string(300, 'x').c_str(), &is_new);
    ASSERT_EQ(set_map_index(a, m, 9), 0);
    filter_index_to_string(9, buf);
    EXPECT_EQ(std::string(buf), std::string(FLT_NAME_LEN - 1, 'x'));
  });
}

// Stores one metric record per (task, value) and the release's uploads, by task.
std::vector<int> released_tasks(int excount, const std::vector<std::pair<int, double>> &tasks) {
  agent_dfd.excount = excount;
  for (auto [task, value] : tasks) {
    dyrn_metric_dataRecord r = metric_rec(DYRN_METRIC_DATA, task, value);
    EXPECT_NE(store_data(&r, sizeof r), nullptr);
  }
  fake.uploads.clear();
  int sizes[FLT_NUM_HEADER_IDS] = {};
  EXPECT_EQ(send_data(sizes), 0);
  std::vector<int> out;
  for (const Sent &s : fake.uploads) {
    EXPECT_EQ(s.filter, -1);
    EXPECT_EQ(s.group, -1);
    out.push_back(s.task());
  }
  return out;
}

std::vector<std::pair<int, double>> ramp(int n) {
  std::vector<std::pair<int, double>> v;
  for (int i = 0; i < n; ++i) v.push_back({i, 100.0 - i});
  return v;
}

TEST(RecordStore, SelectionAppliesOnlyAboveTwiceTheCountPlusTwo) {
  struct Case {
    const char *name;
    int excount;
    std::vector<std::pair<int, double>> tasks;
    std::vector<int> released;  // in list order
  };
  const std::vector<Case> cases = {
      {"22 tasks, excount 10: all", 10, ramp(22), [] {
         std::vector<int> v(22);
         for (int i = 0; i < 22; ++i) v[i] = i;
         return v;
       }()},
      // Values fall with the task id: the lowest are 22..13, the highest 0..9, median 11.
      {"23 tasks, excount 10", 10, ramp(23),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
      {"five tasks, excount 1", 1, {{5, 0.2}, {0, 3.0}, {2, 5.0}, {9, 7.0}, {7, 9.0}},
       {5, 0, 2, 7}},
      {"four tasks, excount 1: all", 1, {{5, 0.2}, {0, 3.0}, {2, 5.0}, {9, 7.0}},
       {5, 0, 2, 9}},
      {"task 0 lowest: released once", 1, {{3, 4.0}, {0, 0.1}, {1, 2.0}, {4, 8.0}, {2, 6.0}},
       {3, 0, 4}},
      {"excount 0: all", 0, ramp(30), [] {
         std::vector<int> v(30);
         for (int i = 0; i < 30; ++i) v[i] = i;
         return v;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] { EXPECT_EQ(released_tasks(c.excount, c.tasks), c.released); });
  }
}

TEST(RecordStore, SelectionListNamesLowestHighestMedianAndTaskZero) {
  isolated([] {
    agent_dfd.excount = 1;
    for (auto [task, value] : std::vector<std::pair<int, double>>{
             {5, 0.2}, {0, 3.0}, {2, 5.0}, {9, 7.0}, {7, 9.0}}) {
      dyrn_metric_dataRecord r = metric_rec(DYRN_METRIC_DATA, task, value);
      store_data(&r, sizeof r);
    }
    const int *md = sort_metric_data();
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(std::vector<int>(md, md + 4), (std::vector<int>{5, 7, 2, 0}));
    metric_data a{1, 2.5}, b{2, 2.5}, c{3, 2.6};
    EXPECT_EQ(compare_metric_value(&a, &b), 0);
    EXPECT_EQ(compare_metric_value(&a, &c), -1);
    EXPECT_EQ(compare_metric_value(&c, &a), 1);
    metric_data nan{4, std::nan("")};
    EXPECT_EQ(compare_metric_value(&nan, &c), 1);
    EXPECT_EQ(compare_metric_value(&c, &nan), -1);
    EXPECT_EQ(compare_metric_value(&nan, &nan), 0);
  });
}

TEST(RecordStore, KeepsEveryRecordOfATaskAcrossBufferGrowth) {
  isolated([] {
    int sizes[FLT_NUM_HEADER_IDS] = {};
    EXPECT_EQ(send_data(sizes), -1);  // nothing stored yet
    // 1200 file-name records of 24 bytes: the buffer grows several times; the kinds whose
    // headers never reached the agent (sizes all 0) are still walked record by record.
    for (int i = 0; i < 1200; ++i) {
      dyrn_filename_dataRecord r = filename_rec(4, 3, i);
      ASSERT_NE(store_data(&r, sizeof r), nullptr);
    }
    dyrn_korv_group_map gm{};
    gm.data_id = DYRN_KORV_GROUP_MAP;
    gm.task_id = 4;
    gm.num_derived_metrics = 3;
    ASSERT_NE(store_data(&gm, DYRN_KORV_GROUP_MAP_SENT_SIZE(3)), nullptr);
    eventRecord skipped{};  // not a kind the release passes on
    skipped.data_id = DYRN_TRACE_DATA;
    skipped.task_id = 4;
    ASSERT_NE(store_data(&skipped, sizeof skipped), nullptr);
    const task_data_store *t = get_store_location(4);
    EXPECT_GE(t->size, 1200 * 28);
    EXPECT_EQ(t->size % 10000, 0);
    EXPECT_EQ(store_data(&skipped, 8), nullptr);  // shorter than a head

    EXPECT_EQ(send_data(sizes), 0);
    ASSERT_EQ(fake.uploads.size(), 1201u);
    for (int i = 0; i < 1200; ++i) ASSERT_EQ(fake.uploads[i].i32(20), i);
    EXPECT_EQ(fake.uploads[1200].bytes.size(), size_t(DYRN_KORV_GROUP_MAP_SENT_SIZE(3)));

    fake.upload_rc = -2004;  // a failed upload ends the release with its result
    EXPECT_EQ(send_data(sizes), -2004);
  });
}

TEST(RecordStore, TasksWithoutMetricAreNeverDropped) {
  isolated([] {
    dyrn_filename_dataRecord fn = filename_rec(42, 3, 1);
    store_data(&fn, sizeof fn);
    EXPECT_EQ(released_tasks(1, {{5, 0.2}, {0, 3.0}, {2, 5.0}, {9, 7.0}, {7, 9.0}}),
              (std::vector<int>{42, 5, 0, 2, 7}));
  });
}

}  // namespace
