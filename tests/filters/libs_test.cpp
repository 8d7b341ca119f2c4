// The support libraries of the filter plug-ins: header table, merged string table, record
// store and the choice of the exceptional tasks, inside one agent of a stand-in runtime.
#include <algorithm>
#include <cmath>
#include <set>

#include "dyrn_header_table.h"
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
    // Kept, but with tool -1 it gives no size; 13 and 10 are fixed whatever headers say.
    dyrn_header d = header(23, DYRN_DOUBLE, 24, 8, -1, DYRN_METRIC_VALUE);
    dyrn_header e = header(13, DYRN_INT, 16, 4, DYRN_TOOL_KORV, 1);
    dyrn_header f = header(10, DYRN_INT, 100, 4, DYRN_TOOL_KORV, 1);
    for (auto *h : {&d, &e, &f}) EXPECT_EQ(process_header(h), 1);
    EXPECT_EQ(read_header(), 5);

    int sizes[FLT_NUM_HEADER_IDS];
    get_datarecord_size(sizes);
    EXPECT_EQ(sizes[42], 24);  // the last header of an id wins
    EXPECT_EQ(sizes[23], 0);
    EXPECT_EQ(sizes[13], 1160);
    EXPECT_EQ(sizes[10], 0);

    int offs[FLT_MAX_STR_FIELDS];
    dyrn_filename_dataRecord fn = filename_rec(0, 3, 5);
    EXPECT_EQ(get_string_index_offset(&fn, offs), 1);
    EXPECT_EQ(std::vector<int>(offs, offs + 2), (std::vector<int>{20, -1}));
    // A kind whose headers never reached the agent: the string fields of its layout.
    dyrn_korv_getrusage_dataRecord ru{};
    ru.data_id = DYRN_KORV_GETRUSAGE_DATA;
    EXPECT_EQ(get_string_index_offset(&ru, offs), 2);
    EXPECT_EQ(std::vector<int>(offs, offs + 3), (std::vector<int>{140, 144, -1}));
    // A kind without string indices leaves the offsets alone.
    offs[0] = 77;
    eventRecord ev{};
    ev.data_id = DYRN_TRACE_DATA;
    EXPECT_EQ(get_string_index_offset(&ev, offs), -1);
    EXPECT_EQ(offs[0], 77);
  });
}

// A header is shared by every task of the agent: one that points outside its kind's layout
// (a huge offset made the renumbering read and write 2 GiB past a record) is refused and
// leaves room for the true header of the same field.
TEST(HeaderTable, RefusesHeadersOutsideTheirKindsLayout) {
  struct Case {
    const char *name;
    dyrn_header h;
  };
  auto with_data_id = [](dyrn_header h, int id) {
    h.data_id = id;
    return h;
  };
  const Case refused[] = {
      {"huge offset", header(42, DYRN_STRING_INDEX, 0x7ffffffd, 4, DYRN_TOOL_KORV, DYRN_FILENAME)},
      {"huge offset, not an index", header(42, DYRN_INT, 0x7ffffffd, 4, DYRN_TOOL_KORV, 6050)},
      {"offset + length overflows", header(12, DYRN_INT, 1000, 0x7ffffff0, DYRN_TOOL_KORV, 6051)},
      {"negative offset", header(42, DYRN_INT, -4, 4, DYRN_TOOL_KORV, 6052)},
      {"inside the head", header(42, DYRN_STRING_INDEX, 8, 4, DYRN_TOOL_KORV, 6053)},
      {"no length", header(42, DYRN_INT, 16, 0, DYRN_TOOL_KORV, 6054)},
      {"past the layout's end", header(42, DYRN_INT, 21, 4, DYRN_TOOL_KORV, 6055)},
      {"an index of 8 bytes", header(11, DYRN_STRING_INDEX, 140, 8, DYRN_TOOL_KORV, 6056)},
      {"an index where the layout has none", header(42, DYRN_STRING_INDEX, 16, 4, DYRN_TOOL_KORV, 6057)},
      {"header id 43", header(43, DYRN_INT, 16, 4, DYRN_TOOL_KORV, 6058)},
      {"header id 0", header(0, DYRN_INT, 16, 4, DYRN_TOOL_KORV, 6059)},
      {"ids that disagree", with_data_id(header(42, DYRN_INT, 16, 4, DYRN_TOOL_KORV, 6060), 1013)},
      {"open layout, past its bound", header(39, DYRN_BYTE, 1 << 24, 1, DYRN_TOOL_ALL, 6061)},
  };
  isolated([&] {
    for (const Case &c : refused) EXPECT_EQ(process_header(&c.h), FLT_HEADER_REFUSED) << c.name;
    EXPECT_EQ(read_header(), 0);
    const dyrn_header kept[] = {
        header(42, DYRN_STRING_INDEX, 20, 4, DYRN_TOOL_KORV, DYRN_FILENAME),
        header(12, DYRN_DERIVED_METRICS, 108, 8 * DYRN_KORV_MAX_DERIVED, DYRN_TOOL_KORV,
               KORV_DERIVED_METRICS),
        header(39, DYRN_BYTE, 16, 4096, DYRN_TOOL_ALL, 6061),
    };
    for (const dyrn_header &h : kept) EXPECT_EQ(process_header(&h), 1) << h.header_id;
    int sizes[FLT_NUM_HEADER_IDS];
    get_datarecord_size(sizes);
    EXPECT_EQ(sizes[42], 24);
    EXPECT_EQ(sizes[12], 1204);
    int offs[FLT_MAX_STR_FIELDS];
    dyrn_filename_dataRecord fn = filename_rec(0, 3, 5);
    EXPECT_EQ(get_string_index_offset(&fn, offs), 1);
    EXPECT_EQ(offs[0], 20);
  });
}

// Every header our tasks announce describes a field of its layout: a refused one would not
// reach the front end, whose XML files take their labels from the headers.
TEST(HeaderTable, KeepsEveryHeaderTheTasksAnnounce) {
  isolated([] {
    int n = 0;
    for (const dyrn::HeaderField &f : dyrn::all_header_fields()) {
      dyrn_header h = header(f.header_id, f.data_type, f.offset, f.length, DYRN_TOOL_ALL,
                             f.metrics_id);
      EXPECT_EQ(process_header(&h), 1) << f.header_id << " " << f.label;
      ++n;
    }
    EXPECT_EQ(read_header(), n);
  });
}

TEST(HeaderTable, GrowsPastItsFirstRoom) {
  isolated([] {
    for (int m = 0; m < 120; ++m) {
      dyrn_header h = header(12, DYRN_INT, 16 + 4 * m, 4, DYRN_TOOL_KORV, m);
      ASSERT_EQ(process_header(&h), 1) << m;
    }
    dyrn_header again = header(12, DYRN_INT, 16, 4, DYRN_TOOL_KORV, 77);
    EXPECT_EQ(process_header(&again), 0);
    EXPECT_EQ(read_header(), 120);
  });
}

// Each successor numbers its texts as it likes (tasks from 0); the merged index is the
// text's position in this agent's table, and -1 is "no text" on both sides.
TEST(StringTable, MapsEachSuccessorsOwnNumberingToTablePositions) {
  isolated([] {
    fake.successors_are({0, 1, 2});
    const std::vector<std::pair<int, std::vector<const char *>>> sent = {
        {0, {"a.c", "b.c"}}, {1, {"b.c", "c.c"}}, {2, {"a.c"}}};
    for (const auto &[agent, texts] : sent) {
      const int slot = get_map_id(agent, 1);
      ASSERT_GE(slot, 0) << agent;
      for (size_t i = 0; i < texts.size(); ++i) {
        int is_new = -1;
        const int m = get_filter_string_index(texts[i], &is_new);
        ASSERT_EQ(set_map_index(slot, m, static_cast<int>(i)), 0);
      }
    }
    struct Case {
      int from, index, merged;
    };
    const Case cases[] = {
        {0, 0, 0}, {0, 1, 1}, {1, 0, 1}, {1, 1, 2}, {2, 0, 0},
        {2, -1, -1},  // "no text" never becomes a text the successor did not send
        {0, -1, -1},
        {2, 1, -1},   // an index the successor never named
        {0, 7, -1},
        {2, -7, -1},
        {9, 0, -1},   // not a successor
    };
    for (const Case &c : cases) {
      int idx = c.index;
      update_index(&idx, c.from);
      EXPECT_EQ(idx, c.merged) << "successor " << c.from << ", index " << c.index;
    }
    char buf[FLT_NAME_LEN];
    for (auto [m, text] : std::vector<std::pair<int, const char *>>{{0, "a.c"}, {1, "b.c"}, {2, "c.c"}}) {
      filter_index_to_string(m, buf);
      EXPECT_STREQ(buf, text);
    }
    filter_index_to_string(3, buf);
    EXPECT_STREQ(buf, "");
    filter_index_to_string(-1, buf);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(get_map_id(3, 1), -1);  // only this agent's successors get a slot
    EXPECT_EQ(get_map_id(1, 0), 1);
    EXPECT_EQ(set_map_index(0, 0, -1), -1);  // -1 names no text
    EXPECT_EQ(set_map_index(5, 0, 3), -1);
    int is_new = -1;
    EXPECT_EQ(get_filter_string_index("", &is_new), -1);
    EXPECT_EQ(get_filter_string_index(nullptr, &is_new), -1);
    EXPECT_EQ(get_filter_string_index("c.c", &is_new), 2);
    EXPECT_EQ(is_new, 0);
  });
}

TEST(StringTable, GrowthKeepsMapsAndNewEntriesUnknown) {
  isolated([] {
    fake.successors_are({10, 11});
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
    int idx = 1280;
    update_index(&idx, 10);
    char buf[FLT_NAME_LEN];
    filter_index_to_string(idx, buf);
    EXPECT_STREQ(buf, "text280");
    // A long text is cut to its 200-byte field.
    int is_new = 0;
    const int m = get_filter_string_index(std::string(300, 'x').c_str(), &is_new);
    filter_index_to_string(m, buf);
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
    const flt_task_key *md = sort_metric_data();
    ASSERT_NE(md, nullptr);
    std::vector<int> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(md[i].task_id);
    EXPECT_EQ(tasks, (std::vector<int>{5, 7, 2, 0}));
    metric_data a{1, 2.5, 0}, b{2, 2.5, 0}, c{3, 2.6, 0};
    EXPECT_EQ(compare_metric_value(&a, &b), 0);
    EXPECT_EQ(compare_metric_value(&a, &c), -1);
    EXPECT_EQ(compare_metric_value(&c, &a), 1);
    metric_data nan{4, std::nan(""), 0};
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
    const task_data_store *t = get_store_location(0, 4);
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

// Tasks of two worlds may share a task id: each is its own task, with its own metric, and
// counts towards the selection (keyed by task id alone, world 1's task 0 merged into world
// 0's: four tasks, no selection, and a metric overwritten).
TEST(RecordStore, TasksOfTwoWorldsAreKeptApart) {
  isolated([] {
    agent_dfd.excount = 1;
    const struct {
      int world, task;
      double value;
    } tasks[] = {{0, 0, 5.0}, {0, 1, 1.0}, {0, 2, 9.0}, {0, 3, 4.0}, {1, 0, 7.0}};
    for (auto t : tasks) {
      dyrn_metric_dataRecord r = metric_rec(DYRN_METRIC_DATA, t.task, t.value);
      r.world_id = t.world;
      ASSERT_NE(store_data(&r, sizeof r), nullptr);
    }
    const task_data_store *w0 = get_store_location(0, 0), *w1 = get_store_location(1, 0);
    EXPECT_NE(w0, w1);
    EXPECT_EQ(w0->metric_value, 5.0);
    EXPECT_EQ(w1->metric_value, 7.0);
    EXPECT_EQ(w1->world_id, 1);
    // Five tasks: the lowest (0,1), the highest (0,2), the median (0,0), which is task 0.
    int sizes[FLT_NUM_HEADER_IDS] = {};
    ASSERT_EQ(send_data(sizes), 0);
    std::vector<std::pair<int, int>> released;
    for (const Sent &s : fake.uploads) released.emplace_back(s.i32(4), s.task());
    EXPECT_EQ(released, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}}));
  });
}

}  // namespace
