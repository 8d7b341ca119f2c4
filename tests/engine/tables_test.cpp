// The per-architecture event lists, group tables and the basic-event table. Spot rows here
// were copied by hand from the processor tables; a slip in a raw code counts the wrong event.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "korv_tables.h"

namespace {

// For architectures known to have a list: the expectation only records a null result, and the
// pointer is dereferenced right after it.
const event_name_list &list_of(int arch) {
  const event_name_list *l = korv_event_list_of_arch(arch);
  EXPECT_NE(l, nullptr) << arch;
  return *l;
}

// The names are one flat array with a block of max_events entries per counter. With 49 events,
// event 15 of counter 1 sits at 1 * 49 + 15 = 64.
std::string short_name(const event_name_list &l, int counter, int event) {
  return l.korv_short_name_list[counter * l.max_events + event];
}

TEST(CounterTables, SizesPerArchitecture) {
  struct Case {
    int arch, events, groups;
  } cases[] = {{KORV_ARCH_NEHALEM, 49, 27},
               {KORV_ARCH_WESTMERE, 49, 27},
               {KORV_ARCH_SANDYBRIDGE, 183, 80},
               {KORV_ARCH_IVYBRIDGE, 202, 106}};
  for (const Case &c : cases) {
    const event_name_list &l = list_of(c.arch);
    EXPECT_EQ(l.arch_id, c.arch);
    EXPECT_EQ(l.max_counters, 4);
    EXPECT_EQ(l.max_events, c.events) << c.arch;
    EXPECT_EQ(l.max_group, c.groups) << c.arch;
    // The row after the last group is all zero.
    for (int k = 0; k < 4; ++k) {
      // Both tables hold four cells per group and one row more than max_group. For 27 groups that
      // closing row is cells 108 to 111, so adding a group means keeping the zero row behind it.
      EXPECT_EQ(l.korv_group_list[c.groups * 4 + k], 0);
      EXPECT_EQ(l.korv_MMCR_map[c.groups * 4 + k], 0);
    }
  }
  // An architecture without a list of its own gets null, not a default list, so callers have to
  // check.
  EXPECT_EQ(korv_event_list_of_arch(0), nullptr);
  EXPECT_EQ(korv_event_list_of_arch(KORV_ARCH_ALL), nullptr);
  EXPECT_EQ(korv_event_list_of_arch(4096), nullptr);
}

// Short names and raw codes unique within a list: a duplicated code is a transcription slip.
TEST(CounterTables, EventListsHaveNoDuplicatesAndEveryCounterSharesTheList) {
  for (int arch : {KORV_ARCH_NEHALEM, KORV_ARCH_WESTMERE, KORV_ARCH_SANDYBRIDGE,
                   KORV_ARCH_IVYBRIDGE}) {
    const event_name_list &l = list_of(arch);
    std::set<std::string> names;
    for (int e = 0; e < l.max_events; ++e) {
      // insert() reports false in its second member when the name is already in the set, which
      // exposes a repeated row.
      EXPECT_TRUE(names.insert(short_name(l, 0, e)).second) << arch << " " << short_name(l, 0, e);
      // The length check catches long names that are empty or cut off.
      EXPECT_GT(std::strlen(l.korv_long_name_list[e]), 5u) << arch << " " << e;
      // Since the counters agree index by index, the other tests may look names up through counter
      // 0 alone.
      for (int c = 1; c < 4; ++c) EXPECT_EQ(short_name(l, c, e), short_name(l, 0, e));
    }
    for (int g = 0; g < l.max_group; ++g) {
      for (int c = 0; c < 4; ++c) {
        // Group cells are indexes into the event list, so one outside 0 to max_events - 1 would
        // make a name lookup read beyond its block. The assertions end the test at the first such
        // cell.
        const int64_t e = l.korv_group_list[g * 4 + c];
        ASSERT_GE(e, 0);
        ASSERT_LT(e, l.max_events);
      }
    }
  }
}

// One expected group row. Position c in both arrays belongs to the same hardware counter, so names
// and codes must be kept in the same order.
struct GroupCase {
  int arch, group;
  const char *names[4];
  uint32_t codes[4];
};

// Hand-copied rows: the edge rows of the tables, first and last groups, and a few between.
const GroupCase kGroups[] = {
    {KORV_ARCH_NEHALEM, 0, {"PM_BR_MPRED", "PM_BRU_FIN", "PM_INST_CMPL", "PM_CYC"},
     {0xc5, 0xc4, 0x1c0, 0x3c}},
    {KORV_ARCH_NEHALEM, 4, {"PM_DATA_FROM_LMEM", "PM_DATA_FROM_RMEM", "PM_INST_CMPL", "PM_CYC"},
     {0x200f, 0x100f, 0x1c0, 0x3c}},
    {KORV_ARCH_WESTMERE, 4, {"PM_DATA_FROM_LMEM", "PM_DATA_FROM_RMEM", "PM_INST_CMPL", "PM_CYC"},
     {0x100f, 0x200f, 0x1c0, 0x3c}},
    // Counter 4 of groups 8 and 13 counts what its label names.
    {KORV_ARCH_NEHALEM, 8, {"X_FP_COMP_OPS_X87", "X_FP_COMP_OPS_MMX", "X_FP_COMP_OPS_SSE_FP", "PM_CYC"},
     {0x110, 0x210, 0x410, 0x3c}},
    {KORV_ARCH_WESTMERE, 13,
     {"X_DTLB_LOAD_MISSES_ANY", "X_MEM_STORE_RETIRED_DTLB_MISS", "X_DTLB_MISSES_ANY", "PM_INST_CMPL"},
     {0x108, 0x10c, 0x149, 0x1c0}},
    {KORV_ARCH_NEHALEM, 18,
     {"X_MEM_LOAD_RETIRED_OTHER_CORE_L2_HIT_HITM", "X_MEM_LOAD_RETIRED_L3_MISS",
      "X_MEM_LOAD_RETIRED_DTLB_MISS", "PM_INST_CMPL"},
     {0x8cb, 0x10cb, 0x80cb, 0x1c0}},
    {KORV_ARCH_WESTMERE, 26, {"PM_L2_LD", "PM_L2_LD_MISS", "PM_L2_LD_HIT", "PM_CYC"},
     {0x324, 0x224, 0x124, 0x3c}},
    {KORV_ARCH_SANDYBRIDGE, 0, {"PM_BR_MPRED", "PM_BRU_FIN", "PM_INST_CMPL", "PM_CYC"},
     {0xc5, 0xc4, 0xc0, 0x3c}},
    {KORV_ARCH_SANDYBRIDGE, 19,
     {"X_CPU_CLK_THREAD_UNHALTED_REF_XCLK", "X_LONGEST_LAT_CACHE_MISS",
      "X_LONGEST_LAT_CACHE_REFERENCE", "PM_CYC"},
     {0x13c, 0x412e, 0x4f2e, 0x3c}},
    {KORV_ARCH_SANDYBRIDGE, 36,
     {"X_UOPS_DISPATCHED_PORT_0", "X_UOPS_DISPATCHED_PORT_1", "X_UOPS_DISPATCHED_PORT_2",
      "X_UOPS_DISPATCHED_PORT_3"},
     {0x1a1, 0x2a1, 0xca1, 0x30a1}},
    {KORV_ARCH_SANDYBRIDGE, 74,
     {"X_L2_LINES_OUT_DEMAND_DIRTY", "X_L2_LINES_OUT_PF_DIRTY", "X_L2_LINES_OUT_DIRTY_ALL",
      "X_SQ_MISC_SPLIT_LOCK"},
     {0x2f2, 0x8f2, 0xaf2, 0x10f4}},
    {KORV_ARCH_SANDYBRIDGE, 79, {"X_MISALIGN_MEM_REF_LOADS", "X_MISALIGN_MEM_REF_STORES", "PM_CYC", "PM_INST_CMPL"},
     {0x105, 0x205, 0x3c, 0xc0}},
    {KORV_ARCH_IVYBRIDGE, 0, {"PM_BR_MPRED", "PM_BRU_FIN", "PM_INST_CMPL", "PM_CYC"},
     {0xc5, 0xc4, 0xc0, 0x3c}},
    {KORV_ARCH_IVYBRIDGE, 61,
     {"X_UOPS_ISSUED_ANY", "X_UOPS_ISSUED_CYC_ALL_THREADS", "X_UOPS_ISSUED_FLAGS_MERGE", "PM_CYC"},
     {0x10e, 0x180010e, 0x100e, 0x3c}},
    {KORV_ARCH_IVYBRIDGE, 72,
     {"X_IDQ_ALL_DSB_CYCLES_ANY_UOPS", "X_IDQ_ALL_DSB_CYCLES_4_UOPS",
      "X_IDQ_ALL_MITE_CYCLES_ANY_UOPS", "X_IDQ_ALL_MITE_CYCLES_4_UOPS"},
     {0x1001879, 0x4001879, 0x1002479, 0x4002479}},
    {KORV_ARCH_IVYBRIDGE, 86,
     {"PM_L2_PREF", "X_MEM_LOAD_UOPS_RETIRED_LLC_MISS", "X_MEM_LOAD_UOPS_LLC_HIT_RETIRED_XSNP_MISS",
      "X_MEM_LOAD_UOPS_LLC_MISS_RETIRED_LOCAL_DRAM"},
     {0x8f0, 0x20d1, 0x1d2, 0x1d3}},
    {KORV_ARCH_IVYBRIDGE, 105,
     {"X_UOPS_DISPATCHED_PORT_0", "X_UOPS_DISPATCHED_PORT_1", "X_UOPS_DISPATCHED_PORT_4",
      "X_UOPS_DISPATCHED_PORT_5"},
     {0x1a1, 0x2a1, 0x40a1, 0x80a1}},
};

TEST(CounterTables, HandCopiedGroupRows) {
  for (const GroupCase &gc : kGroups) {
    const event_name_list &l = list_of(gc.arch);
    for (int c = 0; c < 4; ++c) {
      // Name and code come by separate paths: the group table gives an event index that leads to
      // the name, while the raw code lies at the same cell of the MMCR map. For Nehalem group 4,
      // counter 0, both use cell 16 and must give PM_DATA_FROM_LMEM and 0x200f; Westmere has
      // 0x100f there, with the two codes swapped.
      const int64_t e = l.korv_group_list[gc.group * 4 + c];
      EXPECT_EQ(short_name(l, c, static_cast<int>(e)), gc.names[c])
          << gc.arch << " group " << gc.group << " counter " << c;
      // The cast widens the unsigned code to the table's signed 64-bit type, so the comparison
      // does not mix signedness.
      EXPECT_EQ(l.korv_MMCR_map[gc.group * 4 + c], static_cast<int64_t>(gc.codes[c]))
          << gc.arch << " group " << gc.group << " counter " << c;
    }
  }
}

TEST(CounterTables, LastEventsAndLongNames) {
  const event_name_list &n = list_of(KORV_ARCH_NEHALEM);
  // Event 48 is the last of 49, so a row missing or added anywhere before it would show here.
  EXPECT_EQ(short_name(n, 0, 48), "X_L2_RQSTS_RFOS");
  // Index 15 is spelt lower-case in counter 1's list only.
  EXPECT_STREQ(n.korv_long_name_list[0 * 49 + 15], "load misses that cause a page walk");
  // The same event in the next counter's block, at 49 + 15 = 64. The blocks are stored separately,
  // so their spelling can differ.
  EXPECT_STREQ(n.korv_long_name_list[1 * 49 + 15], "Load misses that cause a page walk");
  EXPECT_STREQ(list_of(KORV_ARCH_WESTMERE).korv_long_name_list[15],
               "load misses that cause a page walk");

  const event_name_list &s = list_of(KORV_ARCH_SANDYBRIDGE);
  // Last event of the last counter, cell 3 * 183 + 182 = 731, which checks the far end of the
  // whole array.
  EXPECT_EQ(short_name(s, 3, 182), "X_SQ_MISC_SPLIT_LOCK");
  EXPECT_STREQ(s.korv_long_name_list[0], "blocked loads due to store buffer blocks with unknown data");
  EXPECT_STREQ(s.korv_long_name_list[13], "FP Computational Uops Executed.");
  EXPECT_STREQ(s.korv_long_name_list[38],
               "cache miss conditions for references to the last level cache");

  const event_name_list &i = list_of(KORV_ARCH_IVYBRIDGE);
  EXPECT_EQ(short_name(i, 2, 201), "X_L2_LINES_OUT_DIRTY_ALL");
  EXPECT_STREQ(i.korv_long_name_list[0],
               "loads blocked by overlapping with store buffer that cannot be forwarded");
  EXPECT_STREQ(i.korv_long_name_list[13], "number of divides, includes INT and FP");
  EXPECT_STREQ(i.korv_long_name_list[38], "number of cycles with outstanding L1D misses");
}

TEST(BasicEvents, NamedCellsPerRow) {
  struct Case {
    // The first number is the table row, not an architecture constant. Rows 0 to 3 name nothing at
    // all, and the totals of the others catch a cell that was dropped or filled by mistake.
    int row, named;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 49}, {5, 49}, {6, 216}, {7, 185}};
  for (const Case &c : cases) {
    int named = 0;
    for (int id = 0; id < KORV_NUM_BASIC_EVENTS; ++id) {
      // Unavailable cells hold a marker text instead of null, so the comparison is by content and
      // every cell must point to a string.
      if (std::strcmp(korv_basic_events[c.row][id], KORV_NOT_AVAILABLE) != 0) ++named;
    }
    EXPECT_EQ(named, c.named) << "row " << c.row;
  }
}

TEST(BasicEvents, IdentifiersAndAvailability) {
  struct Case {
    // Many cases sit on the edge of a range, where a shifted row shows first: 956 is named for
    // Nehalem and 957 is not, while Sandy Bridge has 957 and ends at 1123. The last id tried is
    // KORV_NUM_BASIC_EVENTS itself, one past the final cell.
    int arch, id;
    const char *name;
  } cases[] = {
      {KORV_ARCH_NEHALEM, 4, "PM_BRU_FIN"},
      {KORV_ARCH_WESTMERE, 723, "PM_L2_LD_MISS"},
      {KORV_ARCH_NEHALEM, 923, "X_DTLB_LOAD_MISSES_ANY"},
      {KORV_ARCH_NEHALEM, 956, "X_L2_RQSTS_RFOS"},
      {KORV_ARCH_NEHALEM, 957, KORV_NOT_AVAILABLE},
      {KORV_ARCH_SANDYBRIDGE, 957, "X_LD_BLOCKS_DATA_UNKNOWN"},
      {KORV_ARCH_SANDYBRIDGE, 958, "X_LD_BLOCKS_STORE_FORWARD"},
      {KORV_ARCH_SANDYBRIDGE, 1033, "X_UOPS_DISPATCHED_PORT_0"},
      {KORV_ARCH_SANDYBRIDGE, 1107, "X_MEM_LOAD_UOPS_MISC_RETIRED_LLC_MISS"},
      {KORV_ARCH_SANDYBRIDGE, 1123, "X_SQ_MISC_SPLIT_LOCK"},
      {KORV_ARCH_SANDYBRIDGE, 1124, KORV_NOT_AVAILABLE},
      {KORV_ARCH_IVYBRIDGE, 925, KORV_NOT_AVAILABLE},  // X_FP_COMP_OPS_X87
      {KORV_ARCH_IVYBRIDGE, 935, "X_L2_RQSTS_IFETCH_HIT"},
      {KORV_ARCH_IVYBRIDGE, 1044, KORV_NOT_AVAILABLE},  // X_RESOURCE_STALLS_LB
      {KORV_ARCH_IVYBRIDGE, 1107, KORV_NOT_AVAILABLE},
      {KORV_ARCH_IVYBRIDGE, 1124, "X_IDQ_UOPS_NOT_DELIVERED_CORE"},
      {KORV_ARCH_IVYBRIDGE, 1130, "X_UOPS_EXECUTED_THREAD"},
      {KORV_ARCH_IVYBRIDGE, 572, KORV_NOT_AVAILABLE},
      // Lookups outside the table are refused, not read.
      {0, 242, KORV_NOT_AVAILABLE},
      {KORV_ARCH_ALL, 242, KORV_NOT_AVAILABLE},
      {KORV_ARCH_SANDYBRIDGE, -1, KORV_NOT_AVAILABLE},
      {KORV_ARCH_SANDYBRIDGE, KORV_NUM_BASIC_EVENTS, KORV_NOT_AVAILABLE},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(korv_basic_event_name(c.arch, c.id), c.name) << c.arch << " " << c.id;
  }
  // Reads the table directly, so the mapping from architecture to row is checked without the
  // lookup function.
  EXPECT_STREQ(korv_basic_events[KORV_ARCH_ROW(KORV_ARCH_IVYBRIDGE)][1129], "X_L1D_PEND_MISSES");
}

// Every named cell of an architecture's row that its event list knows is the name it uses.
TEST(BasicEvents, NamedCellsOfSandyBridgeAreItsEvents) {
  const event_name_list &s = list_of(KORV_ARCH_SANDYBRIDGE);
  std::set<std::string> names;
  for (int e = 0; e < s.max_events; ++e) names.insert(short_name(s, 0, e));
  // Both ends are included, which makes 167 ids. A cell marked as unavailable fails as well,
  // because the marker is not among the event names.
  for (int id = 957; id <= 1123; ++id) {
    EXPECT_TRUE(names.count(korv_basic_event_name(KORV_ARCH_SANDYBRIDGE, id))) << id;
  }
}

}  // namespace
