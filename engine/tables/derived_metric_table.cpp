// The derived-metric table: 137 metric slots numbered alike on every processor family, with
// the name (also the XML label), the unit and, per architecture column (code / 1024 - 1), the
// group that measures the ingredients and the formula number. Only the x86 columns 4-7
// (Nehalem, Westmere, Sandy Bridge, Ivy Bridge) are filled; a slot without a row here does not
// exist on x86.
#include "korv_metrics.h"

#include <array>

namespace {

// Expands a compact list of metric rows, at compile time, into full arrays indexed by metric
// number, so that a lookup is plain indexing with no search. The build first marks every slot as
// absent, then copies each row into its four x86 columns, and last patches the one metric that has
// a formula but no group. The exported pointers at the end give C callers read-only views of that
// single constant object. Text and unit are indexed by metric alone, group and formula by metric
// and then architecture column.
struct MetricRow {
  // Index of the slot this row fills, so the order of the rows carries no meaning. It must lie in
  // 0 to KORVDM_NUM_METRICS - 1 and be used once: a second row with the same number would replace
  // the text, unit and groups, but leave the earlier formula wherever its own group is -1.
  int number;
  // Must not be empty, because an empty text is how a slot without a row looks in the finished
  // table.
  const char *text;
  // May be empty, as for MIPS, so an empty unit does not mean that the metric is absent.
  const char *unit;
  // Group 0 is a real group, so absence has to be tested as -1 and not as zero. Metric 64, for
  // example, uses group 18 on Sandy Bridge and group 10 on Ivy Bridge, and has none on the two
  // older processors.
  std::array<int, 4> group;  // Nehalem, Westmere, Sandy Bridge, Ivy Bridge; -1: not there
  // One number serves all four processors; only the group differs between them. It reaches the
  // table just for the columns whose group is not -1.
  int formula;
};

// clang-format off
constexpr MetricRow kRows[] = {
    {  2, "MIPS", "", {  0,   0,   0,   0},   3},
    {  3, "Instructions per cycle", "", {  0,   0,   0,   0},   4},
    {  8, "Branches mispredicted percentage", "%", {  0,   0,   0,   0},  59},
    { 13, "L2 load traffic", "MB", {  1,   1,  -1,  -1},  68},
    { 14, "L2 load bandwidth per processor", "MB/s", {  1,   1,  -1,  -1},  69},
    { 15, "Percentage loads from L2 per cycle", "%", { 26,  26,  -1,  -1},  70},
    { 26, "Total Loads from memory", "M", {  4,   4,  -1,  -1},  71},
    { 27, "Memory load traffic", "MB", {  4,   4,  -1,  -1},  72},
    { 28, "Memory load bandwidth per processor", "MB/s", {  4,   4,  -1,  -1},  73},
    { 29, "Percentage loads from memory per cycle", "%", {  4,   4,  -1,  -1},  74},
    { 30, "Total Loads from local memory", "M", {  4,   4,  -1,  -1},  31},
    { 31, "Local memory load traffic", "MB", {  4,   4,  -1,  -1},  32},
    { 32, "Local memory load bandwidth per processor", "MB/s", {  4,   4,  -1,  -1},  33},
    { 33, "Estimated latency from loads from local memory", "s", { -1,  -1,  -1,  -1},  34},
    { 34, "Percentage loads from local memory per cycle", "%", {  4,   4,  -1,  -1},  35},
    { 35, "Percentage TLB misses per cycle", "%", { 23,  23,  -1,  -1},  60},
    { 53, "Load from L2 cache miss rate", "%", {  1,   1,  -1,  -1},  61},
    { 54, "Load from L2 cache hit rate", "%", {  1,   1,  -1,  -1},  62},
    { 55, "L2 cache miss rate", "%", { 11,  11,  -1,  -1},  63},
    { 56, "Instruction fetch from L2 cache miss rate", "%", { 10,  10,   2,   2},  64},
    { 57, "Instruction fetch from L2 cache hit rate", "%", { 10,  10,   2,   2},  65},
    { 58, "L2 cache store RFO miss rate", "%", { 25,  25,   3,   3},  66},
    { 59, "L2 cache store RFO hit rate", "%", { 25,  25,   3,   3},  67},
    { 60, "L2 cache prefetch miss rate", "%", { -1,  -1,   4,   4},  75},
    { 61, "L2 cache store lock request hit rate", "%", { -1,  -1,   5,  -1},  76},
    { 62, "L2 cache store lock request miss rate", "%", { -1,  -1,   5,  -1},  77},
    { 63, "L2 cache prefetch hit rate", "%", { -1,  -1,   4,   4},  78},
    { 64, "last level cache miss rate", "%", { -1,  -1,  18,  10},  79},
    { 65, "Total SSE or AVX-128 floating-point operations", "M", { -1,  -1,   6,  -1},  80},
    { 66, "SSE or AVX-128 double precision floating-point operations per second (WCT)", "Mflop/s", { -1,  -1,   6,  -1},  81},
    { 67, "SSE or AVX-128 single precision floating-point operations per second (WCT)", "Mflop/s", { -1,  -1,   6,  -1},  82},
    { 68, "SSE or AVX-128 double precision floating-point operations per second (user time)", "Mflop/s", { -1,  -1,   6,  -1},  83},
    { 69, "SSE or AVX-128 single precision floating-point operations per second (user time)", "Mflop/s", { -1,  -1,   6,  -1},  84},
    { 70, "Percentage of any resource stalls", "%", { -1,  -1,  39,  53},  85},
    { 71, "Percentage of stalls due to store buffers", "%", { -1,  -1,  40,  53},  86},
    { 72, "Percentage of stalls due to load buffers", "%", { -1,  -1,  39,  -1},  87},
    { 73, "Percentage of stalls due to resource scheduler", "%", { -1,  -1,  39,  53},  88},
    { 74, "Percentage of stalls due to reorder buffer", "%", { -1,  -1,  40,  54},  89},
    { 75, "Percentage of stalls due to branches in progress", "%", { -1,  -1,  26,  -1},  90},
    { 76, "Estimated percentage of L2 latency", "%", { -1,  -1,  65,  45},  91},
    { 77, "Estimated percentage of L3 hits", "%", { -1,  -1,  65,  45},  92},
    { 78, "Estimated percentage of hits in the cache of other cores", "%", { -1,  -1,  67,  47},  93},
    { 79, "Estimated percentage of memory latency", "%", { -1,  -1,  69,  -1},  94},
    { 80, "Percentage of lock contention", "%", { -1,  -1,  64,  44},  95},
    { 81, "Estimated percentage of store forward blocks", "%", { -1,  -1,   9,  55},  96},
    { 82, "Estimated percentage of split loads", "%", { -1,  -1,  63,  43},  97},
    { 83, "Split store ratio", "", { -1,  -1,  62,  42},  98},
    { 84, "Estimated 4K load or store aliasing conflict percentage", "%", { -1,  -1,  11,  55},  99},
    { 85, "Estimated cost of STLB hits on loads percentage", "%", { -1,  -1,  13,   7}, 100},
    { 86, "Cost of page walks percentage", "%", { -1,  -1,   1,   1}, 101},
    { 87, "STLB load miss walk cost percentage", "%", { -1,  -1,  60,  40}, 102},
    { 88, "STLB load miss average cost", "", { -1,  -1,   1,   1}, 103},
    { 89, "STLB store miss percentage", "%", { -1,  -1,  60,  40}, 104},
    { 90, "Percentage slow LEA instructions allocated", "%", { -1,  -1,  24,  -1}, 105},
    { 91, "Percentage floating point assists for X87 instructions", "%", { -1,  -1,  57,  37}, 106},
    { 92, "Estimated percentage of AVX to SSE transition", "%", { -1,  -1,  49,  29}, 107},
    { 93, "Estimated percentage of SSE to AVX transition", "%", { -1,  -1,  49,  29}, 108},
    { 94, "Estimated percentage of AVX store assists", "%", { -1,  -1,  49,  29}, 109},
    { 95, "Percentage decoded ICache to legacy decode pipeline switch cost", "%", { -1,  -1,  42,  26}, 110},
    { 96, "Average cost of decoded ICache to legacy decode pipeline switch", "", { -1,  -1,  42,  26}, 111},
    { 97, "Percentage DSB exceeds way limit", "%", { -1,  -1,  43,  -1}, 112},
    { 98, "Estimated percentage of instruction length decoder cost", "%", { -1,  -1,  31,  18}, 113},
    { 99, "ICache miss per instruction retired", "", { -1,  -1,  29,  16}, 114},
    {100, "Total vector operations", "M", { -1,  -1,  75,  -1}, 115},
    {101, "SSE vector operations", "M", { -1,  -1,   6,  -1}, 116},
    {102, "SSE vector instructions percentage", "%", { -1,  -1,  76,  -1}, 117},
    {103, "SSE vector instructions per instructions retired", "", { -1,  -1,  76,  -1}, 118},
    {104, "SSE double precision vector instructions percentage", "%", { -1,  -1,  76,  -1}, 119},
    {105, "SSE double precision vector instructions per instructions retired", "", { -1,  -1,  76,  -1}, 120},
    {106, "SSE single precision vector instructions percentage", "%", { -1,  -1,  76,  -1}, 121},
    {107, "SSE single precision vector instructions per instructions retired", "", { -1,  -1,  76,  -1}, 122},
    {108, "AVX vector operations", "M", { -1,  -1,  14,  -1}, 123},
    {109, "AVX vector instructions percentage", "%", { -1,  -1,  77,  -1}, 124},
    {110, "AVX vector instructions per instructions retired", "", { -1,  -1,  14,  -1}, 125},
    {111, "AVX double precision vector instructions percentage", "%", { -1,  -1,  77,  -1}, 126},
    {112, "AVX double precision vector instructions per instructions retired", "", { -1,  -1,  14,  -1}, 127},
    {113, "AVX single precision vector instructions percentage", "%", { -1,  -1,  77,  -1}, 128},
    {114, "AVX single precision vector instructions per instructions retired", "", { -1,  -1,  14,  -1}, 129},
    {115, "X87 instructions percentage", "%", { -1,  -1,  78,  -1}, 130},
    {116, "X87 instructions per instructions retired", "", { -1,  -1,  14,  -1}, 131},
    {117, "Percentage that the microarchitecture pipeline is front end bound", "%", { -1,  -1,  -1,  56}, 132},
    {118, "Percentage of micro-ops retired", "%", { -1,  -1,  -1,  57}, 133},
    {119, "Percentage of micro-ops coming from the decoded ICache", "%", { -1,  -1,  -1,  59}, 134},
    {120, "Percentage of micro-ops coming from the legacy decoder pipeline", "%", { -1,  -1,  -1,  59}, 135},
    {121, "Percentage of micro-ops coming from the micro-sequencer", "%", { -1,  -1,  -1,  59}, 136},
    {122, "Clocks per instruction retired ratio (CPI)", "", {  0,   0,   0,   0}, 137},
    {123, "Branch mispredictions per micro-op retired", "%", { -1,  -1,  -1,  60}, 138},
    {124, "Percentage of L1 data cache misses", "", { -1,  -1,  -1,  98}, 139},
    {125, "L1 data cache misses per instruction retired", "", { -1,  -1,  -1,  99}, 140},
    {126, "Back end bottlenecks", "%", { -1,  -1,  -1, 100}, 141},
    {127, "Percentage of branch mispredicts", "", { -1,  -1,  -1,  58}, 142},
    {128, "Level 2 ICache miss per instruction retired", "%", { -1,  -1,  -1,   2}, 143},
    {129, "Percentage of load and store uops dispatched", "%", { -1,  -1,  -1, 101}, 144},
    {130, "Percentage of load and store address uops dispatched", "%", { -1,  -1,  -1, 101}, 145},
    {131, "Percentage of load uops dispatched", "%", { -1,  -1,  -1, 102}, 146},
    {132, "Percentage of store uops dispatched", "%", { -1,  -1,  -1, 103}, 147},
    {133, "Percentage of computation and branch uops dispatched", "%", { -1,  -1,  -1, 104}, 148},
    {134, "Percentage of Port 0 and Port 1 uops dispatched (approximates floating point performance)", "%", { -1,  -1,  -1, 104}, 149},
    {135, "Percentage of Port 1 and Port 5 uops dispatched (approximates integer vector performance)", "", { -1,  -1,  -1, 104}, 150},
    {136, "Ratio of computation and branch uop dispatched per data store uop dispatched", "", { -1,  -1,  -1, 105}, 151},
};
// clang-format on

// Metric 33 has no group anywhere but is computed on Nehalem and Westmere.
constexpr int kLatencyMetric = 33;
// Repeats the formula number in row 33. The copy in the row never reaches the table, since all its
// groups are -1, so this constant is the one that takes effect.
constexpr int kLatencyFormula = 34;

// Finished form of the table, with a slot for every metric number whether or not a row exists for
// it.
struct Tables {
  std::array<const char *, KORVDM_NUM_METRICS> text{};
  std::array<const char *, KORVDM_NUM_METRICS> unit{};
  // A plain two-dimensional array, because it then converts directly to the pointer-to-row type
  // that is exported below. It has no initializer of its own; build() gives every cell a value.
  int group[KORVDM_NUM_METRICS][KORVDM_NUM_ARCH_COLUMNS];
  // Parallel to group: the same metric and column indices address both.
  int formula[KORVDM_NUM_METRICS][KORVDM_NUM_ARCH_COLUMNS];
};

// Works in three passes whose order matters: defaults for every slot, then the rows, then the
// latency exception. Running the defaults later would wipe out what the other passes wrote.
constexpr Tables build() {
  Tables t{};
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m) {
    // Value initialization leaves null pointers here; the empty string lets a reader print or
    // compare the text of an unused slot, such as 0 or 1, without a null test.
    t.text[m] = "";
    t.unit[m] = "";
    // Value initialization would leave 0, which is a valid group number, so each cell is set to -1
    // explicitly. Columns outside the x86 range keep this value for good.
    for (int c = 0; c < KORVDM_NUM_ARCH_COLUMNS; ++c) t.group[m][c] = t.formula[m][c] = -1;
  }
  // Only the pointers to the string literals are copied, and those literals live as long as the
  // program.
  for (const MetricRow &r : kRows) {
    t.text[r.number] = r.text;
    t.unit[r.number] = r.unit;
    for (int a = 0; a < 4; ++a) {
      // Position a in the row maps to consecutive columns, so the order in MetricRow::group must
      // match the order of the architecture codes. The copy is unconditional, as -1 means absent
      // on both sides.
      t.group[r.number][KORVDM_FIRST_X86_COLUMN + a] = r.group[a];
      // Keeps the formula at -1 where there is no group to feed it. Metric 60 has groups -1, -1,
      // 4, 4 and formula 75, so its four cells become -1, -1, 75, 75.
      if (r.group[a] != -1) t.formula[r.number][KORVDM_FIRST_X86_COLUMN + a] = r.formula;
    }
  }
  // The row loop skipped this formula because the group is -1. Only Nehalem (+0) and Westmere (+1)
  // are set; Sandy Bridge and Ivy Bridge stay at -1.
  t.formula[kLatencyMetric][KORVDM_FIRST_X86_COLUMN + 0] = kLatencyFormula;
  t.formula[kLatencyMetric][KORVDM_FIRST_X86_COLUMN + 1] = kLatencyFormula;
  return t;
}

// Being constexpr, the table is ready before any run-time initialization, and a row number outside
// the arrays stops the compilation instead of writing out of bounds.
constexpr Tables kTables = build();

}  // namespace

extern "C" {
// A const variable at namespace scope is internal to its file unless an earlier declaration makes
// it extern, and the extern "C" braces alone do not change that.
const char *const *const korvdm_text = kTables.text.data();
// On x86 the abbreviation is the name itself.
const char *const *const korvdm_abbrev = kTables.text.data();
const char *const *const korvdm_unit = kTables.unit.data();
// Indexed as [metric][column]. Metric 13 gives 1 in the Nehalem column and -1 in the Sandy Bridge
// column.
const int (*const korvdm_arch_group)[KORVDM_NUM_ARCH_COLUMNS] = kTables.group;
// This array, not the group, tells whether a metric can be computed: metric 33 has formula 34 on
// Nehalem and Westmere although its group there is -1.
const int (*const korvdm_arch_formula)[KORVDM_NUM_ARCH_COLUMNS] = kTables.formula;
}
