// Derived-metric tables and their computation on hand-built counter items.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "korv_item_fixture.h"
#include "korv_metrics.h"
#include "korv_tables.h"
#include "tables/derived_formulas.h"

namespace {

// The order is that of table columns 4 to 7: kArchs[a] belongs to column 4 + a, and
// GroupsMeasureTheirIngredients relies on this pairing.
constexpr int kArchs[] = {KORV_ARCH_NEHALEM, KORV_ARCH_WESTMERE, KORV_ARCH_SANDYBRIDGE,
                          KORV_ARCH_IVYBRIDGE};

// A metric counts as available when the column gives it a group; -1 marks no group. A metric that
// has a formula but no group, such as 33, is therefore not counted.
int available_metrics(int column) {
  int n = 0;
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m) n += korvdm_arch_group[m][column] != -1;
  return n;
}

// Both arrays are indexed by metric number. A formula entry of 0 means the metric was not
// computed, so its value must not be read as a result.
struct Result {
  double value[KORVDM_NUM_METRICS];
  int formula[KORVDM_NUM_METRICS];
};

// The item is passed as modifiable because the computation may fill in its user time, times[1].
// Result starts zeroed, so an entry the computation leaves untouched counts as not computed.
Result compute(korv_stat &status, TestItem &t) {
  Result r{};
  compute_derived_metrics(&status, &t.item, r.value, r.formula);
  return r;
}

// Comparing this set with an expected one also catches metrics that were computed but should not
// have been, which a check of single entries would miss.
std::set<int> computed(const Result &r) {
  std::set<int> s;
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m)
    if (r.formula[m] != 0) s.insert(m);
  return s;
}

TEST(DerivedMetricTables, SizesAndAvailableMetricsPerArchitecture) {
  EXPECT_EQ(KORVDM_NUM_METRICS, 137);
  EXPECT_EQ(KORVDM_NUM_FORMULAS, 152);
  // Nehalem, Westmere, Sandy Bridge, Ivy Bridge; the other families' columns are empty.
  EXPECT_EQ(available_metrics(4), 23);
  EXPECT_EQ(available_metrics(5), 23);
  EXPECT_EQ(available_metrics(6), 65);
  EXPECT_EQ(available_metrics(7), 55);
  for (int c = 0; c < KORVDM_FIRST_X86_COLUMN; ++c) EXPECT_EQ(available_metrics(c), 0);
}

TEST(DerivedMetricTables, SpotRows) {
  struct Row {
    int metric;
    const char *text;
    const char *unit;
    // Groups stand in the order Nehalem, Westmere, Sandy Bridge, Ivy Bridge, and -1 means the
    // metric does not exist there. The formula number is the same on each architecture that has
    // the metric.
    int group[4];
    int formula;
  };
  const Row rows[] = {
      {2, "MIPS", "", {0, 0, 0, 0}, 3},
      {13, "L2 load traffic", "MB", {1, 1, -1, -1}, 68},
      {15, "Percentage loads from L2 per cycle", "%", {26, 26, -1, -1}, 70},
      {56, "Instruction fetch from L2 cache miss rate", "%", {10, 10, 2, 2}, 64},
      {61, "L2 cache store lock request hit rate", "%", {-1, -1, 5, -1}, 76},
      {64, "last level cache miss rate", "%", {-1, -1, 18, 10}, 79},
      {66, "SSE or AVX-128 double precision floating-point operations per second (WCT)",
       "Mflop/s", {-1, -1, 6, -1}, 81},
      {117, "Percentage that the microarchitecture pipeline is front end bound", "%",
       {-1, -1, -1, 56}, 132},
      {122, "Clocks per instruction retired ratio (CPI)", "", {0, 0, 0, 0}, 137},
      {135, "Percentage of Port 1 and Port 5 uops dispatched (approximates integer vector "
            "performance)", "", {-1, -1, -1, 104}, 150},
      {136, "Ratio of computation and branch uop dispatched per data store uop dispatched", "",
       {-1, -1, -1, 105}, 151},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.metric);
    EXPECT_STREQ(korvdm_text[r.metric], r.text);
    EXPECT_STREQ(korvdm_abbrev[r.metric], r.text);
    EXPECT_STREQ(korvdm_unit[r.metric], r.unit);
    for (int a = 0; a < 4; ++a) {
      EXPECT_EQ(korvdm_arch_group[r.metric][4 + a], r.group[a]);
      // Where a row has no group, its formula must be -1 as well. Metric 61, for example, has
      // group 5 and formula 76 in column 6, and -1 for both in columns 4, 5 and 7.
      EXPECT_EQ(korvdm_arch_formula[r.metric][4 + a], r.group[a] == -1 ? -1 : r.formula);
    }
  }
  // The latency estimate has no group anywhere and is computed only on Nehalem and Westmere.
  for (int c = 0; c < KORVDM_NUM_ARCH_COLUMNS; ++c) EXPECT_EQ(korvdm_arch_group[33][c], -1);
  // Metric 33 departs from the pairing checked in the loop above: it has a formula in these two
  // columns although no group measures it.
  EXPECT_EQ(korvdm_arch_formula[33][4], 34);
  EXPECT_EQ(korvdm_arch_formula[33][5], 34);
  EXPECT_EQ(korvdm_arch_formula[33][6], -1);
  EXPECT_EQ(korvdm_arch_formula[33][7], -1);
  // Slots of other families only.
  for (int m : {0, 1, 4, 12, 25, 36, 52}) {
    // An unused slot holds an empty string, not a null pointer; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(korvdm_text[m], "");
    for (int c = 0; c < KORVDM_NUM_ARCH_COLUMNS; ++c) EXPECT_EQ(korvdm_arch_formula[m][c], -1);
  }
}

// These are display texts, pinned character for character, leading blanks included. The arithmetic
// itself is tested by the ComputeDerivedMetrics tests, so changing a text here does not change a
// result.
TEST(DerivedMetricTables, FormulaTexts) {
  EXPECT_STREQ(korvdm_formula[0], "    not computed");
  EXPECT_STREQ(korvdm_formula[3], "    PM_INST_CMPL * 0.000001 / wall_clock_time");
  EXPECT_STREQ(korvdm_formula[34], "    KORV_MEM_LATENCY * (double)PM_DATA_FROM_LMEM * cycle_time");
  EXPECT_STREQ(korvdm_formula[35], "    100.0 (double)PM_DATA_FROM_LMEM / PM_CYC");
  EXPECT_STREQ(korvdm_formula[68], "    L1_cache_line_size * PM_L2_LD");
  EXPECT_STREQ(korvdm_formula[71],
               "    tot_ld_mem = (PM_DATA_FROM_RMEM + PM_DATA_FROM_LMEM) / (1024*1024)");
  EXPECT_STREQ(korvdm_formula[132], "    100.0 * X_IDQ_UOPS_NOT_DELIVERED_CORE / 4.0 * PM_CYC");
  EXPECT_STREQ(korvdm_formula[137], "    PM_CYC / PM_INST_CMPL )");
  EXPECT_NE(std::strchr(korvdm_formula[80], '\n'), nullptr);
  EXPECT_NE(std::strchr(korvdm_formula[115], '\n'), nullptr);
  // Every formula an x86 metric prints is a four-blank-indented text.
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m)
    for (int c = 4; c < 8; ++c) {
      const int f = korvdm_arch_formula[m][c];
      // Negative entries mean no formula and must be skipped before f is used as an index into
      // korvdm_formula.
      if (f < 0) continue;
      ASSERT_LT(f, KORVDM_NUM_FORMULAS);
      EXPECT_EQ(std::string(korvdm_formula[f]).rfind("    ", 0), 0u) << "formula " << f;
      // More than 8 characters means that at least five follow the four blanks, so a blank or stub
      // entry fails.
      EXPECT_GT(std::strlen(korvdm_formula[f]), 8u) << "formula " << f;
    }
}

// Each metric's group on an architecture measures every ingredient of its formula, and the
// computation table agrees with the metric table on formula numbers.
TEST(DerivedMetricTables, GroupsMeasureTheirIngredients) {
  // Counts the pairs of metric and architecture that were really checked. Without the final
  // comparison, a metric missing from x86_formulas() would simply be passed over and the test
  // would still succeed.
  int checked = 0;
  for (const korvdm::Formula &f : korvdm::x86_formulas()) {
    for (int a = 0; a < 4; ++a) {
      const int column = 4 + a;
      const int formula = korvdm_arch_formula[f.metric][column];
      if (formula != -1) {
        // The formula number is compared before the group is looked at, so a metric with a formula
        // but no group still has its number checked.
        EXPECT_EQ(formula, f.number) << "metric " << f.metric;
      }
      const int group = korvdm_arch_group[f.metric][column];
      if (group == -1) continue;
      const event_name_list *list = korv_event_list_of_arch(kArchs[a]);
      ASSERT_NE(list, nullptr);
      // max_group is the highest valid group number, not the number of groups, so equality is
      // allowed.
      ASSERT_LE(group, list->max_group);
      std::set<std::string> names;
      for (int c = 0; c < list->max_counters; ++c) {
        // The group list is stored group by group, one event index per counter. With 4 counters,
        // group 2 on counter 1 would be entry 2 * 4 + 1 = 9.
        const int64_t ev = list->korv_group_list[group * list->max_counters + c];
        // The name list is stored counter by counter, max_events names each, so an event index has
        // a meaning only together with its counter.
        names.insert(list->korv_short_name_list[c * list->max_events + ev]);
      }
      for (int i = 0; i < f.num_ingredients; ++i) {
        const std::string name = korv_basic_event_name(kArchs[a], f.ingredients[i]);
        EXPECT_TRUE(names.count(name)) << "metric " << f.metric << " arch " << kArchs[a]
                                       << " group " << group << " lacks " << name;
      }
      ++checked;
    }
  }
  // The sum, 166, is that of the available metrics per architecture pinned in
  // SizesAndAvailableMetricsPerArchitecture; adding a metric to an architecture changes both
  // places.
  EXPECT_EQ(checked, 23 + 23 + 65 + 55);
}

TEST(IngredientsAreAvailable, MatchesByShortNameOnTheCurrentArchitecture) {
  korv_stat ivy = make_status(KORV_ARCH_IVYBRIDGE);
  TestItem item({{"PM_CYC", 1}, {"PM_INST_CMPL", 2}, {"PM_CYC", 3}});
  // The array is both input and output: it goes in holding basic event numbers and comes back
  // holding positions in the item's counter list. PM_INST_CMPL becomes 1, and PM_CYC, present at 0
  // and 2, becomes 2. A second call therefore needs a fresh array.
  int ing[] = {korvdm::be::PM_INST_CMPL, korvdm::be::PM_CYC};
  ASSERT_EQ(ingredients_are_available(2, ing, &ivy, &item.item), 1);
  EXPECT_EQ(ing[0], 1);
  EXPECT_EQ(ing[1], 2);  // the last equal counter wins

  // With no ingredients there is nothing to miss, so the answer is 1.
  int none[] = {0};
  EXPECT_EQ(ingredients_are_available(0, none, &ivy, &item.item), 1);
  TestItem empty({});
  int one[] = {korvdm::be::PM_CYC};
  EXPECT_EQ(ingredients_are_available(1, one, &ivy, &empty.item), 0);

  // X87 operations have no event on Ivy Bridge: a counter labelled "NOT_AVAILABLE" must not
  // stand in for it.
  TestItem odd({{"NOT_AVAILABLE", 7}, {"PM_CYC", 1}});
  int x87[] = {korvdm::be::X_FP_COMP_OPS_X87};
  EXPECT_EQ(ingredients_are_available(1, x87, &ivy, &odd.item), 0);

  // No processor detected: no table row, nothing matches (and nothing is read out of range).
  korv_stat none_arch = make_status(0);
  int cyc[] = {korvdm::be::PM_CYC};
  EXPECT_EQ(ingredients_are_available(1, cyc, &none_arch, &item.item), 0);
  // An event number beyond the table must give 0, even on a supported architecture and with
  // counters present.
  int out_of_range[] = {KORV_NUM_BASIC_EVENTS + 5};
  EXPECT_EQ(ingredients_are_available(1, out_of_range, &ivy, &item.item), 0);
}

TEST(ComputeDerivedMetrics, InstructionsAndCyclesGiveTheirMetricsInAnyGroup) {
  for (int arch : kArchs) {
    SCOPED_TRACE(arch);
    korv_stat st = make_status(arch);
    TestItem t({{"PM_INST_CMPL", 3000000, "", 17}, {"PM_CYC", 1500000, "", 17}}, 2.0);
    Result r = compute(st, t);
    // Which metrics are computed depends on the counters present in the item, not on the group the
    // tables assign. Exactly these three need no more than instructions, cycles and wall-clock
    // time.
    EXPECT_EQ(computed(r), (std::set<int>{2, 3, 122}));
    EXPECT_DOUBLE_EQ(r.value[2], 1.5);  // 3e6 instructions * 1e-6 / 2 s
    // Metric 3 is instructions per cycle, 3000000 / 1500000 = 2, and metric 122 is its inverse,
    // 0.5.
    EXPECT_DOUBLE_EQ(r.value[3], 2.0);
    EXPECT_DOUBLE_EQ(r.value[122], 0.5);
    EXPECT_EQ(r.formula[2], 3);
    EXPECT_EQ(r.formula[3], 4);
    EXPECT_EQ(r.formula[122], 137);
  }
}

TEST(ComputeDerivedMetrics, FormulasOnHandBuiltItems) {
  struct Case {
    const char *what;
    int arch;
    std::vector<CounterSpec> counters;
    double wall;
    int metric;
    double expected;  // NAN: expect not-a-number
  };
  // Load traffic counts 64-byte lines in units of 1024 * 1024 bytes: 1048576 loads give 64, and
  // over 4 seconds a bandwidth of 16. The store lock hit rate is 100 * (10 + 15) / 100 = 25, while
  // the decoded ICache share stays a fraction, 1 / (1 + 2 + 1) = 0.25. Zero denominators are not
  // filtered out: the metric still counts as computed and carries infinity or not-a-number.
  const Case cases[] = {
      {"L2 load traffic", KORV_ARCH_NEHALEM, {{"PM_L2_LD", 1048576}}, 1.0, 13, 64.0},
      {"L2 bandwidth", KORV_ARCH_WESTMERE, {{"PM_L2_LD", 1048576}}, 4.0, 14, 16.0},
      {"memory load traffic", KORV_ARCH_NEHALEM,
       {{"PM_DATA_FROM_RMEM", 1048576}, {"PM_DATA_FROM_LMEM", 1048576}}, 1.0, 27, 128.0},
      {"store lock hit rate", KORV_ARCH_SANDYBRIDGE,
       {{"X_L2_STORE_LOCK_RQSTS_HIT_E", 10}, {"X_L2_STORE_LOCK_RQSTS_HIT_M", 15},
        {"X_L2_STORE_LOCK_RQSTS_ALL", 100}}, 1.0, 61, 25.0},
      {"front end bound multiplies by cycles", KORV_ARCH_IVYBRIDGE,
       {{"X_IDQ_UOPS_NOT_DELIVERED_CORE", 8}, {"PM_CYC", 10}}, 1.0, 117, 2000.0},
      {"decoded ICache share", KORV_ARCH_IVYBRIDGE,
       {{"X_IDQ_DSB_UOPS", 1}, {"X_IDQ_MITE_UOPS", 2}, {"X_IDQ_MS_UOPS", 1}}, 1.0, 119, 0.25},
      {"store forward blocks", KORV_ARCH_SANDYBRIDGE,
       {{"X_LD_BLOCKS_STORE_FORWARD", 2}, {"PM_CYC", 1300}}, 1.0, 81, 2.0},
      {"zero denominator", KORV_ARCH_NEHALEM, {{"PM_INST_CMPL", 5}, {"PM_CYC", 0}}, 1.0, 3,
       INFINITY},
      {"zero over zero", KORV_ARCH_NEHALEM,
       {{"PM_BR_MPRED", 0}, {"PM_BRU_FIN", 0}}, 1.0, 8, NAN},
      {"zero wall time", KORV_ARCH_SANDYBRIDGE, {{"PM_INST_CMPL", 5}}, 0.0, 2, INFINITY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    korv_stat st = make_status(c.arch);
    TestItem t(c.counters, c.wall);
    Result r = compute(st, t);
    ASSERT_NE(r.formula[c.metric], 0);
    // Not-a-number compares unequal even to itself, so it needs its own check; infinity passes
    // through the ordinary comparison.
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(r.value[c.metric]));
    else
      EXPECT_DOUBLE_EQ(r.value[c.metric], c.expected);
  }
}

TEST(ComputeDerivedMetrics, MetricsOutsideTheArchitectureAreNotComputed) {
  // Store lock requests exist only on Sandy Bridge; Ivy Bridge lacks metric 61 and event 925.
  korv_stat ivy = make_status(KORV_ARCH_IVYBRIDGE);
  TestItem lock({{"X_L2_STORE_LOCK_RQSTS_HIT_M", 15}, {"X_L2_STORE_LOCK_RQSTS_ALL", 100},
                 {"X_L2_STORE_LOCK_RQSTS_MISS", 3}});
  EXPECT_TRUE(computed(compute(ivy, lock)).empty());

  korv_stat none = make_status(0);
  TestItem t({{"PM_INST_CMPL", 5}, {"PM_CYC", 7}}, 2.0);
  // The zero user time is the state that normally triggers the fallback. It must still be zero
  // afterwards, although cycles and a wall-clock time are both at hand: without a detected
  // processor the item is left alone.
  t.item.times[1] = 0.0;
  EXPECT_TRUE(computed(compute(none, t)).empty());
  EXPECT_EQ(t.item.times[1], 0.0);
}

TEST(ComputeDerivedMetrics, UserTimeFallback) {
  // The second argument is the cycle time in seconds. 2000000000 cycles * 5e-10 s give a user time
  // of 1 second, which is preferred to the wall-clock time of 3.
  korv_stat st = make_status(KORV_ARCH_SANDYBRIDGE, 5e-10);
  TestItem with_cycles({{"PM_CYC", 2000000000}}, 3.0);
  compute(st, with_cycles);
  EXPECT_DOUBLE_EQ(with_cycles.item.times[1], 1.0);

  // Without a cycle counter the user time is taken from the wall clock.
  TestItem without({{"PM_INST_CMPL", 5}}, 3.0);
  compute(st, without);
  EXPECT_DOUBLE_EQ(without.item.times[1], 3.0);

  // Few cycles (below 100 cycle times) fall through to the wall-clock time as well.
  TestItem few({{"PM_CYC", 50}}, 3.0);
  compute(st, few);
  EXPECT_DOUBLE_EQ(few.item.times[1], 3.0);

  // A measured user time is kept and used by the user-time metrics.
  TestItem fp({{"X_FP_COMP_OPS_SSE_PACKED_DOUBLE", 3000000},
               {"X_FP_COMP_OPS_SSE_SCALAR_DOUBLE", 1000000}},
              8.0);
  fp.item.times[1] = 2.0;
  Result r = compute(st, fp);
  EXPECT_DOUBLE_EQ(fp.item.times[1], 2.0);
  // Packed and scalar counts are added one for one: 4000000 operations make 4 million, which is
  // 0.5 per second over 8 wall-clock seconds and 2 over 2 user seconds.
  EXPECT_DOUBLE_EQ(r.value[66], 0.5);  // per wall-clock second
  EXPECT_DOUBLE_EQ(r.value[68], 2.0);  // per user second
}

TEST(ComputeDerivedMetrics, MemoryLatencyEstimate) {
  struct Case {
    const char *latency;  // nullptr: unset
    int arch;
    bool computed;
    bool message;
  };
  // The upper limit is inclusive: 2147483647 is accepted and 2147483648 refused. An unset
  // variable, or a valid one on Sandy Bridge, gives neither a value nor a message. All cases run
  // in one process, so the variable has to be read afresh for each of them.
  const Case cases[] = {
      {"200", KORV_ARCH_WESTMERE, true, false},
      {"200", KORV_ARCH_NEHALEM, true, false},
      {"200", KORV_ARCH_SANDYBRIDGE, false, false},
      {nullptr, KORV_ARCH_WESTMERE, false, false},
      {"2x0", KORV_ARCH_WESTMERE, false, true},
      {"", KORV_ARCH_WESTMERE, false, true},
      {"-5", KORV_ARCH_WESTMERE, false, true},
      {"2147483648", KORV_ARCH_WESTMERE, false, true},
      {"2147483647", KORV_ARCH_WESTMERE, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.latency ? c.latency : "(unset)");
    ScopedEnv env("KORV_MEM_LATENCY", c.latency);
    korv_stat st = make_status(c.arch, 3.5e-10);
    TestItem t({{"PM_DATA_FROM_LMEM", 1000000}});
    // The capture has to surround the computation, since a malformed value is reported there and
    // not when the variable is set.
    testing::internal::CaptureStderr();
    Result r = compute(st, t);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.formula[33] != 0, c.computed);
    if (c.computed) {
      EXPECT_EQ(r.formula[33], 34);
    }
    // c.computed has to be tested first: the row with the unset variable has a null latency, which
    // must not reach the string comparison.
    if (c.computed && c.latency == std::string("200")) {
      // 200 cycles * 1000000 loads * 3.5e-10 s per cycle = 0.07 seconds.
      EXPECT_NEAR(r.value[33], 0.07, 1e-12);
    }
    EXPECT_EQ(err, c.message ? "7316-804 The KORV_MEM_LATENCY environment variable requires a "
                               "positive decimal number within range 0 to 2147483647.\n"
                             : "");
    // The item's other metrics are computed either way.
    EXPECT_EQ(r.formula[30] != 0, c.arch != KORV_ARCH_SANDYBRIDGE);
  }
}

}  // namespace
