// The senders of the counter records 1011, 1012 and 1013, with a data-collection library of
// the test's own bound into the loader's pointers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "counter_records.h"
#include "dyrn_loader.h"
#include "korv_metrics.h"
#include "korv_tables.h"

namespace {

// Holds a copy of one record's bytes, so a test can still read it after the sender has returned
// and its buffer is gone or reused. The record number is taken from the first four bytes.
struct Sent {
  std::vector<char> bytes;
  int32_t id() const {
    int32_t v;
    std::memcpy(&v, bytes.data(), 4);
    return v;
  }
  // Copies no more than was sent: a record shorter than R leaves the rest of R zero, so fields
  // beyond the sent length read as 0 instead of running past the buffer.
  template <typename R>
  R as() const {
    R r{};
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
  }
};

// The fakes are plain function pointers with no context argument, so what they record has to live
// at file scope; SetUp empties it before each test.
std::vector<Sent> sent;
std::map<std::string, int> strings;
std::vector<std::string> parsed;

int fake_send(int group, void *bufs, int *sizes) {
  EXPECT_EQ(group, -1);
  const char *rec = static_cast<const char *>(static_cast<void **>(bufs)[0]);
  sent.push_back({std::vector<char>(rec, rec + sizes[0])});
  return 0;
}
// A new text gets 100 plus the number of texts seen so far, and a repeated one keeps its index:
// the first is 100, the second 101, the first again 100.
int fake_index(const char *text, int world, int task, int agent) {
  EXPECT_EQ(world, 2);
  EXPECT_EQ(task, 5);
  EXPECT_EQ(agent, 7);
  return strings.emplace(text, 100 + static_cast<int>(strings.size())).first->second;
}
// Reads nothing from the text and always answers with the same five indices; 13 and 14 equal the
// start and end that SetUp writes into the first counter item's text.
int fake_find(const char *text, descr_index *idx, int, int, int) {
  parsed.emplace_back(text);
  *idx = {11, 12, 13, 14, 15};
  return 0;
}

class ZeltCounterRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    sent.clear();
    strings.clear();
    parsed.clear();
    DYRN_Send_ptr = fake_send;
    DYRN_get_string_index_ptr = fake_index;
    DYRN_find_string_ptr = fake_find;
    agent_id = 7;
    status.cur_arch = KORV_ARCH_NEHALEM;
    status.cycle_time = 1e-9;
    status.world_id = 2;
    status.world_rank = 5;
    status.my_tid = pthread_self();
    // Two counter items of slot 1 (one with an attribute text) and one without a slot; the
    // resource-usage item goes in front.
    ASSERT_EQ(initialize_event_vector(&items, &length, 0, 4, "0,0,0"), 0);
    // Listed in the reverse of their enumeration order, so a sender that used the counter's place
    // in the item instead of its enumeration number would fail.
    const char *names[4] = {"PM_BR_MPRED", "PM_BRU_FIN", "PM_INST_CMPL", "PM_CYC"};
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 4; ++k) {
        items[i].data[k].short_name = names[k];
        // Item 0 gets 1 to 4 million and item 1 gets 2 to 8 million, which tells the two records
        // apart.
        items[i].data[k].value = (k + 1) * 1000000 * (i + 1);
      }
      items[i].times[0] = 2.0;
      items[i].times[6] = 0.25;
      items[i].xml_element_id = 1;
    }
    items[0].xml_descr = "label=\"l\" file=\"f.c\" start=\"13\" end=\"14\" >\n  <extra_info";
    // Puts the resource-usage item at index 0, so the counter items filled above move to 1, 2 and
    // 3. The text set before this call is now that of items[1].
    ASSERT_EQ(korv_getrusage(&items, &length, status.cur_arch, RUSAGE_SELF), 0);
    items[0].xml_descr = "label=\"rusage\" >\n  <extra_info";
    // Stops before items[3], which is how that item stays without a slot.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(korv_print_XML_control_init(&items[i], &control), 0);
  }
  // Also runs when an assertion in SetUp failed. It uses the length as updated by korv_getrusage,
  // not the 4 items first asked for.
  void TearDown() override {
    korv_print_XML_control_free(&control);
    free_event_vector(&items, length);
  }
  // Metric numbers and values computed for an item.
  std::vector<std::pair<int, double>> metrics(korv_data_item *item) {
    double v[KORVDM_NUM_METRICS];
    int on[KORVDM_NUM_METRICS];
    // Only entries whose flag in `on` is set are used; the list comes out in ascending metric
    // number, the order the tests expect in both records.
    compute_derived_metrics(&status, item, v, on);
    std::vector<std::pair<int, double>> out;
    for (int m = 0; m < KORVDM_NUM_METRICS; ++m)
      if (on[m]) out.emplace_back(m, v[m]);
    return out;
  }

  korv_stat status{};
  korv_event_vector items = nullptr;
  int length = 0;
  korv_print_XML_control control{};
};

TEST_F(ZeltCounterRecords, FirstItemOfASlotSendsTheGroupMapFirst) {
  const auto want = metrics(&items[1]);
  const int n = static_cast<int>(want.size());
  // Keeps the loops over the derived metrics below from passing with nothing to compare.
  ASSERT_GE(n, 3);
  ASSERT_EQ(send_counter_values_dyrn(&status, &items[1], nullptr, &control), 0);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].id(), 1013);
  // Both records end after the metrics in use, at 8 bytes each: with n = 3 the group map has 88
  // bytes and the counter record 132.
  EXPECT_EQ(sent[0].bytes.size(), static_cast<size_t>(64 + 8 * n));
  EXPECT_EQ(sent[1].bytes.size(), static_cast<size_t>(108 + 8 * n));

  const auto g = sent[0].as<dyrn_korv_group_map>();
  EXPECT_EQ(g.world_id, 2);
  EXPECT_EQ(g.task_id, 5);
  EXPECT_EQ(g.agent_id, 7);
  EXPECT_EQ(g.thread_id, static_cast<int32_t>(static_cast<uint32_t>(status.my_tid)));
  EXPECT_EQ(g.counter_group, 0);
  EXPECT_EQ(g.num_counter, 4);
  EXPECT_EQ(g.num_derived_metrics, n);
  const int enums[4] = {3, 2, 1, 0};  // positions of the four names in the enumeration
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(g.cinfo[k].counter_enum, enums[k]) << k;
    // `at` throws when the sender never asked for an index for this name, so a missing lookup
    // fails the test too.
    EXPECT_EQ(g.cinfo[k].counter_label_index, strings.at(items[1].data[k].short_name));
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(g.minfo[i].metrics_enum, want[i].first);
    EXPECT_EQ(g.minfo[i].metrics_label_index, strings.at(korvdm_abbrev[want[i].first]));
  }

  const auto c = sent[1].as<dyrn_korv_counter_dataRecord>();
  EXPECT_EQ(c.data_id, 1012);
  EXPECT_EQ(c.counter_group, 0);
  EXPECT_EQ(c.num_derived_metrics, n);
  EXPECT_EQ(c.exec_time, 2.0);
  EXPECT_EQ(c.overhead_time, 0.25);
  EXPECT_EQ(c.init_time, 0.0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(c.counter[k], (k + 1) * 1000000);
  for (int i = 0; i < n; ++i) EXPECT_EQ(c.derived_metrics[i], want[i].second);
  EXPECT_EQ(c.region_start, 13);
  EXPECT_EQ(c.region_end, 14);
  EXPECT_EQ(c.label_index, 11);
  EXPECT_EQ(c.file_index, 12);
  EXPECT_EQ(c.counter_info_index, 15);
  EXPECT_EQ(parsed.back(), items[1].xml_descr);

  // The second item of the slot sends only its counter record, without attribute indices.
  sent.clear();
  // Uses the same control as the first send, since that is what carries over that the slot's map
  // has gone out.
  ASSERT_EQ(send_counter_values_dyrn(&status, &items[2], nullptr, &control), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id(), 1012);
  const auto c2 = sent[0].as<dyrn_korv_counter_dataRecord>();
  for (int32_t v : {c2.region_start, c2.region_end, c2.label_index, c2.file_index,
                    c2.counter_info_index})
    EXPECT_EQ(v, -1);
  EXPECT_EQ(c2.counter[3], 8000000);
}

TEST_F(ZeltCounterRecords, EachSenderSendsOnlyItsKindOfItemWithASlot) {
  korv_data_item &rusage = items[0];
  ASSERT_EQ(rusage.group_type, KORV_GROUP_TYPE_RUSAGE);
  EXPECT_EQ(send_counter_values_dyrn(&status, &rusage, nullptr, &control), 0);
  EXPECT_EQ(send_rusage_values_dyrn(&status, &items[1], nullptr, &control), 0);
  // Works on a copy, so the changed element id stays out of the vector; 40 differs from the 1 that
  // SetUp gave the counter items.
  korv_data_item unnumbered = items[3];  // never given a slot
  unnumbered.xml_element_id = 40;
  EXPECT_EQ(send_counter_values_dyrn(&status, &unnumbered, nullptr, &control), 0);
  EXPECT_TRUE(sent.empty());

  ASSERT_EQ(send_rusage_values_dyrn(&status, &rusage, nullptr, &control), 0);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].bytes.size(), 148u);
  const auto r = sent[0].as<dyrn_korv_getrusage_dataRecord>();
  EXPECT_EQ(r.data_id, 1011);
  EXPECT_EQ(r.task_id, 5);
  EXPECT_EQ(r.ru_utime, rusage.times[2]);
  EXPECT_EQ(r.ru_minflt, rusage.data[3].value);
  EXPECT_EQ(r.ru_nivcsw, rusage.data[12].value);
  EXPECT_EQ(r.label_index, 11);
  EXPECT_EQ(r.info_index, 15);
}

// The position in this list is what the group map sends as counter_enum, so the test pins both
// ends of it; an unlisted name and a null pointer both give -1.
TEST(ZeltCounterEnumeration, GenericNamesOnly) {
  EXPECT_EQ(korv_event_short_name_index("PM_CYC"), 0);
  EXPECT_EQ(korv_event_short_name_index("PM_DATA_FROM_LMEM"), KORV_NUM_EVENT_SHORT_NAMES - 1);
  EXPECT_EQ(korv_event_short_name_index("X_L2_RQSTS_MISS"), -1);
  EXPECT_EQ(korv_event_short_name_index(nullptr), -1);
}

}  // namespace
