// Formula texts of the derived metrics, indexed by formula number and printed under a metric
// when formulas are asked for. They are documentation of each metric as stored and are printed
// verbatim. Formula numbers that only other processor families use are empty.
#include "korv_metrics.h"

#include <array>

namespace {

// One sparse entry: the slot number is written next to its text, so the list can skip the unused
// ranges 1 to 2, 5 to 30 and 36 to 58 without placeholder rows. The order of the rows has no
// effect on the finished table, because build() places each one by its number.
struct FormulaText {
  // This is the formula number, not the metric number; Formula in derived_formulas.h keeps the two
  // as separate fields. It must lie between 0 and KORVDM_NUM_FORMULAS - 1. Two rows with the same
  // number would compile, and the later one would replace the earlier.
  int number;
  // Each text brings its own indent of four spaces and has no newline at the end, so the printing
  // code has to finish the line. Longer formulas, such as numbers 80 and 115, hold a newline in
  // the middle and indent their second line by five spaces. Nothing here computes from the text:
  // values come from the functions that Formula entries point to, so a changed formula needs its
  // text changed by hand as well.
  const char *text;
};

// clang-format off
constexpr FormulaText kTexts[] = {
    {0, "    not computed"},
    {3, "    PM_INST_CMPL * 0.000001 / wall_clock_time"},
    {4, "    PM_INST_CMPL / PM_CYC"},
    {31, "    PM_DATA_FROM_LMEM / (1024*1024)"},
    {32, "    L3_cache_line_size * PM_DATA_FROM_LMEM / (1024*1024)"},
    {33, "    L3_cache_line_size * PM_DATA_FROM_LMEM / (1024*1024) / wall_clock_time"},
    {34, "    KORV_MEM_LATENCY * (double)PM_DATA_FROM_LMEM * cycle_time"},
    {35, "    100.0 (double)PM_DATA_FROM_LMEM / PM_CYC"},
    {59, "    100.0 * PM_BR_MPRED / PM_BRU_FIN"},
    {60, "    100.0 * X_DTLB_LOAD_MISSES_ANY / PM_CYC"},
    {61, "    100.0 * PM_L2_LD_MISS / PM_L2_LD"},
    {62, "    100.0 * PM_L2_LD_HIT / PM_L2_LD"},
    {63, "    100.0 * X_L2_RQSTS_MISS / X_L2_RQSTS_REFERENCES"},
    {64, "    100.0 * X_L2_RQSTS_IFETCH_MISS / X_L2_RQSTS_IFETCHES"},
    {65, "    100.0 * X_L2_RQSTS_IFETCH_HIT / X_L2_RQSTS_IFETCHES"},
    {66, "    100.0 * X_L2_RQSTS_RFO_MISS / X_L2_RQSTS_RFOS"},
    {67, "    100.0 * X_L2_RQSTS_RFO_HIT / X_L2_RQSTS_RFOS"},
    {68, "    L1_cache_line_size * PM_L2_LD"},
    {69, "    L1_cache_line_size * PM_L2_LD / (1024*1024) / wall_clock_time"},
    {70, "    100.0 * PM_L2_LD / PM_CYC"},
    {71, "    tot_ld_mem = (PM_DATA_FROM_RMEM + PM_DATA_FROM_LMEM) / (1024*1024)"},
    {72, "    L3_cache_line_size * tot_ld_mem"},
    {73, "    L3_cache_line_size * tot_ld_mem / wall_clock_time"},
    {74, "    100.0 * (PM_DATA_FROM_RMEM + PM_DATA_FROM_LMEM) / PM_CYC"},
    {75, "    100.0 * X_L2_RQSTS_PREFETCH_MISS / X_L2_RQSTS_PREFETCH_ALL"},
    {76, "    100.0 * (X_L2_STORE_LOCK_RQSTS_HIT_E + X_L2_STORE_LOCK_RQSTS_HIT_M) / X_L2_STORE_LOCK_RQSTS_ALL"},
    {77, "    100.0 * X_L2_STORE_LOCK_RQSTS_MISS / X_L2_STORE_LOCK_RQSTS_ALL"},
    {78, "    100.0 * X_L2_RQSTS_PREFETCH_HIT / X_L2_RQSTS_PREFETCH_ALL"},
    {79, "    100.0 * X_LONGEST_LAT_CACHE_MISS / X_LONGEST_LAT_CACHE_REFERENCE"},
    {80, "    (X_FP_COMP_OPS_SSE_PACKED_DOUBLE + X_FP_COMP_OPS_SSE_SCALAR_SINGLE +\n"
         "     X_FP_COMP_OPS_SSE_PACKED_SINGLE + X_FP_COMP_OPS_SSE_SCALAR_DOUBLE) * 0.000001"},
    {81, "    (X_FP_COMP_OPS_SSE_PACKED_DOUBLE + X_FP_COMP_OPS_SSE_SCALAR_DOUBLE) * 0.000001 / wall_clock_time"},
    {82, "    (X_FP_COMP_OPS_SSE_PACKED_SINGLE + X_FP_COMP_OPS_SSE_SCALAR_SINGLE) * 0.000001 / wall_clock_time"},
    {83, "    (X_FP_COMP_OPS_SSE_PACKED_DOUBLE + X_FP_COMP_OPS_SSE_SCALAR_DOUBLE) * 0.000001 / user_time"},
    {84, "    (X_FP_COMP_OPS_SSE_PACKED_SINGLE + X_FP_COMP_OPS_SSE_SCALAR_SINGLE) * 0.000001 / user_time"},
    {85, "    100.0 * X_RESOURCE_STALLS_ANY / PM_CYC"},
    {86, "    100.0 * X_RESOURCE_STALLS_SB / PM_CYC"},
    {87, "    100.0 * X_RESOURCE_STALLS_LB / PM_CYC"},
    {88, "    100.0 * X_RESOURCE_STALLS_RS / PM_CYC"},
    {89, "    100.0 * X_RESOURCE_STALLS_ROB / PM_CYC"},
    {90, "    100.0 * X_RESOURCE_STALLS2_BOB_FULL / PM_CYC"},
    {91, "    12 * X_MEM_LOAD_UOPS_RETIRED_L2_HIT / PM_CYC"},
    {92, "    26 * X_MEM_LOAD_UOPS_RETIRED_LLC_HIT / PM_CYC"},
    {93, "    43 * X_MEM_LOAD_UOPS_LLC_HIT_RETIRED_XSNP_HIT / PM_CYC"},
    {94, "    200 * X_MEM_LOAD_UOPS_MISC_RETIRED_LLC_MISS / PM_CYC"},
    {95, "    100.0 * X_MEM_LOAD_UOPS_LLC_HIT_RETIRED_XSNP_HITM / X_MEM_UOPS_RETIRED_LOCK_LOAD"},
    {96, "    100.0 * 13 * X_LD_BLOCKS_STORE_FORWARD / PM_CYC"},
    {97, "    100.0 * 5 * X_MEM_UOPS_RETIRED_SPLIT_STORE / PM_CYC"},
    {98, "    X_MEM_UOPS_RETIRED_SPLIT_STORE / X_MEM_UOPS_RETIRED_ALL_STORE"},
    {99, "    100.0 * 5 * X_LD_BLOCKS_PARTIAL_ADDRESS_ALIAS / PM_CYC"},
    {100, "    100.0 * 7 * X_DTLB_LOAD_MISSES_STLB_HIT / PM_CYC"},
    {101, "    100.0 * X_DTLB_LOAD_MISSES_WALK_DURATION / PM_CYC"},
    {102, "    100.0 * X_MEM_UOPS_RETIRED_STLB_MISS_LOAD / X_MEM_UOPS_RETIRED_ALL_LOAD"},
    {103, "    X_DTLB_LOAD_MISSES_WALK_DURATION / X_DTLB_LOAD_MISSES_WALK_COMPLETED"},
    {104, "    100.0 * X_MEM_UOPS_RETIRED_STLB_MISS_STORE / X_MEM_UOPS_RETIRED_ALL_STORE"},
    {105, "    100.0 * X_PARTIAL_RAT_STALLS_SLOW_LEA_WINDOW / PM_CYC"},
    {106, "    100.0 * X_FP_ASSIST_ANY / PM_INST_CMPL"},
    {107, "    75 * X_OTHER_ASSISTS_AVX_TO_SSE / PM_CYC"},
    {108, "    75 * X_OTHER_ASSISTS_SSE_TO_AVX / PM_CYC"},
    {109, "    150 * X_OTHER_ASSISTS_AVX_STORE / PM_CYC"},
    {110, "    100.0 * X_DSB2MITE_SWITCHES_PENALTY_CYCLES / PM_CYC"},
    {111, "    X_DSB2MITE_SWITCHES_PENALTY_CYCLES / X_DSB2MITE_SWITCHES_COUNT"},
    {112, "    100.0 * X_DSB_FILL_EXCEED_DSB_LINES / X_DSB_FILL_ALL_CANCEL"},
    {113, "    100.0 * 3 * X_ILD_STALL_LCP / PM_CYC"},
    {114, "    PM_L1_ICACHE_MISS / PM_INST_CMPL"},
    {115, "    (X_FP_COMP_OPS_SSE_PACKED_DOUBLE + X_FP_COMP_OPS_SSE_PACKED_SINGLE +\n"
          "     X_SIMD_FP_256_PACKED_SINGLE + X_SIMD_FP_256_PACKED_DOUBLE) * 0.000001"},
    {116, "    (X_FP_COMP_OPS_SSE_PACKED_DOUBLE + X_FP_COMP_OPS_SSE_PACKED_SINGLE) * 0.000001"},
    {117, "    100.0 * (X_FP_COMP_OPS_SSE_PACKED_DOUBLE + X_FP_COMP_OPS_SSE_PACKED_SINGLE) / PM_CYC"},
    {118, "    (X_FP_COMP_OPS_SSE_PACKED_DOUBLE + X_FP_COMP_OPS_SSE_PACKED_SINGLE) / PM_INST_CMPL"},
    {119, "    100.0 * X_FP_COMP_OPS_SSE_PACKED_DOUBLE / PM_CYC"},
    {120, "    X_FP_COMP_OPS_SSE_PACKED_DOUBLE / PM_INST_CMPL"},
    {121, "    100.0 * X_FP_COMP_OPS_SSE_PACKED_SINGLE / PM_CYC"},
    {122, "    X_FP_COMP_OPS_SSE_PACKED_SINGLE / PM_INST_CMPL"},
    {123, "    (X_SIMD_FP_256_PACKED_SINGLE + X_SIMD_FP_256_PACKED_DOUBLE) * 0.000001"},
    {124, "    100.0 * (X_SIMD_FP_256_PACKED_SINGLE + X_SIMD_FP_256_PACKED_DOUBLE) / PM_CYC"},
    {125, "    (X_SIMD_FP_256_PACKED_SINGLE + X_SIMD_FP_256_PACKED_DOUBLE) / PM_INST_CMPL"},
    {126, "    100.0 * X_SIMD_FP_256_PACKED_DOUBLE / PM_CYC"},
    {127, "    X_SIMD_FP_256_PACKED_DOUBLE / PM_INST_CMPL"},
    {128, "    100.0 * X_SIMD_FP_256_PACKED_SINGLE / PM_CYC"},
    {129, "    X_SIMD_FP_256_PACKED_SINGLE / PM_INST_CMPL"},
    {130, "    100.0 * X_FP_COMP_OPS_X87 / PM_CYC"},
    {131, "    X_FP_COMP_OPS_X87 / PM_INST_CMPL"},
    {132, "    100.0 * X_IDQ_UOPS_NOT_DELIVERED_CORE / 4.0 * PM_CYC"},
    {133, "    100.0 * X_UOPS_RETIRED_SLOTS / 4.0 * PM_CYC"},
    {134, "    X_IDQ_DSB_UOPS / (X_IDQ_MITE_UOPS + X_IDQ_DSB_UOPS + X_IDQ_MS_UOPS)"},
    {135, "    X_IDQ_MITE_UOPS / (X_IDQ_DSB_UOPS + X_IDQ_MITE_UOPS + X_IDQ_MS_UOPS)"},
    {136, "    X_IDQ_MS_UOPS / (X_IDQ_DSB_UOPS + X_IDQ_MITE_UOPS + X_IDQ_MS_UOPS)"},
    {137, "    PM_CYC / PM_INST_CMPL )"},
    {138, "    PM_BR_MPRED / PM_INST_CMPL"},
    {139, "    X_L1D_PEND_MISSES / PM_CYC"},
    {140, "    X_L1D_PEND_MISSES / PM_INST_CMPL"},
    {141, "    (X_CYCLE_ACTIVITY_CYCLES_NO_EXECUTE + X_UOPS_EXECUTED_THREAD) / PM_CYC"},
    {142, "    20 * X_BR_MISP_RETIRED_ALL_BRANCHES / PM_CYC"},
    {143, "    X_L2_RQSTS_IFETCH_MISS / PM_INST_CMPL"},
    {144, "    100.0 * (X_UOPS_DISPATCHED_PORT_2 + X_UOPS_DISPATCHED_PORT_3 + X_UOPS_DISPATCHED_PORT_4) / PM_CYC"},
    {145, "    100.0 * (X_UOPS_DISPATCHED_PORT_2 + X_UOPS_DISPATCHED_PORT_3) / PM_CYC"},
    {146, "    100.0 * (X_UOPS_DISPATCHED_PORT_2_LD + X_UOPS_DISPATCHED_PORT_3_LD) / PM_CYC"},
    {147, "    100.0 * (X_UOPS_DISPATCHED_PORT_2_STA + X_UOPS_DISPATCHED_PORT_3_STA + X_UOPS_DISPATCHED_PORT_4) / PM_CYC"},
    {148, "    100.0 * (X_UOPS_DISPATCHED_PORT_0 + X_UOPS_DISPATCHED_PORT_1 + X_UOPS_DISPATCHED_PORT_5) / PM_CYC"},
    {149, "    100.0 * (X_UOPS_DISPATCHED_PORT_0 + X_UOPS_DISPATCHED_PORT_1) / PM_CYC"},
    {150, "    100.0 * (X_UOPS_DISPATCHED_PORT_1 + X_UOPS_DISPATCHED_PORT_5) / PM_CYC"},
    {151, "    (X_UOPS_DISPATCHED_PORT_0 + X_UOPS_DISPATCHED_PORT_1 + X_UOPS_DISPATCHED_PORT_5) / X_UOPS_DISPATCHED_PORT_4"},
};
// clang-format on

constexpr std::array<const char *, KORVDM_NUM_FORMULAS> build() {
  // Turns the sparse rows into a dense array in which the formula number is the index. It runs at
  // compile time, since its result initializes a constexpr variable. A row number outside the
  // array therefore stops the build instead of writing out of bounds: the highest row is 151, so
  // KORVDM_NUM_FORMULAS has to be at least 152.
  std::array<const char *, KORVDM_NUM_FORMULAS> t{};
  // Value initialization leaves null pointers in the array. They are all replaced before the rows
  // are placed, so a number without a row still yields a valid string and a reader needs no null
  // check. This loop has to come first, or it would wipe out the texts.
  for (auto &s : t) s = "";
  // For example, the row numbered 4 stores the PM_INST_CMPL / PM_CYC text in t[4], while t[5] has
  // no row and keeps its empty text.
  for (const FormulaText &f : kTexts) t[f.number] = f.text;
  // The array is returned by value, but the pointers in it stay valid because they refer to string
  // literals, which live as long as the program.
  return t;
}

// This array has static storage, so the address taken from it below stays valid for the whole run.
// Being constexpr, it is ready before any dynamic initialization, so constructors of other global
// objects may already read it.
constexpr auto kFormulaTexts = build();

}  // namespace

// This exports a pointer to the first slot, not the array itself, so other code must declare it as
// a pointer too. It carries no length: callers have to keep the index below KORVDM_NUM_FORMULAS. A
// const variable at namespace scope would normally be private to its source file; the extern "C"
// on this single declaration gives it external linkage as well as a plain C name. Neither the
// pointer nor the slots can be reassigned through it.
extern "C" const char *const *const korvdm_formula = kFormulaTexts.data();
