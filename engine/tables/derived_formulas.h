// Formulas of the x86 derived metrics: the basic events each one needs and how its value is
// formed from their counts. The terms are grouped exactly as written; each count is converted
// to double before any arithmetic.
#ifndef DERIVED_FORMULAS_H
#define DERIVED_FORMULAS_H

#include <array>
#include <span>

namespace korvdm {

// Basic-event identifiers (indices into the basic-event table) that the formulas name.
namespace be {
constexpr int PM_BRU_FIN = 4;
constexpr int PM_BR_MPRED = 6;
constexpr int PM_CYC = 25;
constexpr int PM_DATA_FROM_LMEM = 48;
constexpr int PM_DATA_FROM_RMEM = 56;
constexpr int PM_INST_CMPL = 242;
constexpr int PM_L1_ICACHE_MISS = 276;
constexpr int PM_L2_LD = 309;
constexpr int PM_L2_LD_HIT = 722;
constexpr int PM_L2_LD_MISS = 723;
constexpr int X_DTLB_LOAD_MISSES_ANY = 923;
constexpr int X_FP_COMP_OPS_X87 = 925;
constexpr int X_L2_RQSTS_IFETCH_HIT = 935;
constexpr int X_L2_RQSTS_IFETCH_MISS = 936;
constexpr int X_L2_RQSTS_IFETCHES = 937;
constexpr int X_L2_RQSTS_MISS = 938;
constexpr int X_L2_RQSTS_REFERENCES = 939;
constexpr int X_L2_RQSTS_RFO_HIT = 954;
constexpr int X_L2_RQSTS_RFO_MISS = 955;
constexpr int X_L2_RQSTS_RFOS = 956;
constexpr int X_LD_BLOCKS_STORE_FORWARD = 958;
constexpr int X_LD_BLOCKS_PARTIAL_ADDRESS_ALIAS = 963;
constexpr int X_DTLB_LOAD_MISSES_WALK_COMPLETED = 966;
constexpr int X_DTLB_LOAD_MISSES_WALK_DURATION = 967;
constexpr int X_DTLB_LOAD_MISSES_STLB_HIT = 968;
constexpr int X_FP_COMP_OPS_SSE_PACKED_DOUBLE = 970;
constexpr int X_FP_COMP_OPS_SSE_SCALAR_SINGLE = 971;
constexpr int X_FP_COMP_OPS_SSE_PACKED_SINGLE = 972;
constexpr int X_FP_COMP_OPS_SSE_SCALAR_DOUBLE = 973;
constexpr int X_SIMD_FP_256_PACKED_SINGLE = 974;
constexpr int X_SIMD_FP_256_PACKED_DOUBLE = 975;
constexpr int X_L2_RQSTS_PREFETCH_HIT = 978;
constexpr int X_L2_RQSTS_PREFETCH_MISS = 979;
constexpr int X_L2_RQSTS_PREFETCH_ALL = 980;
constexpr int X_L2_STORE_LOCK_RQSTS_MISS = 981;
constexpr int X_L2_STORE_LOCK_RQSTS_HIT_E = 982;
constexpr int X_L2_STORE_LOCK_RQSTS_HIT_M = 983;
constexpr int X_L2_STORE_LOCK_RQSTS_ALL = 984;
constexpr int X_LONGEST_LAT_CACHE_MISS = 987;
constexpr int X_LONGEST_LAT_CACHE_REFERENCE = 988;
constexpr int X_PARTIAL_RAT_STALLS_SLOW_LEA_WINDOW = 1001;
constexpr int X_RESOURCE_STALLS2_BOB_FULL = 1005;
constexpr int X_ILD_STALL_LCP = 1016;
constexpr int X_UOPS_DISPATCHED_PORT_0 = 1033;
constexpr int X_UOPS_DISPATCHED_PORT_1 = 1034;
constexpr int X_UOPS_DISPATCHED_PORT_2_LD = 1035;
constexpr int X_UOPS_DISPATCHED_PORT_2_STA = 1036;
constexpr int X_UOPS_DISPATCHED_PORT_2 = 1037;
constexpr int X_UOPS_DISPATCHED_PORT_3_LD = 1038;
constexpr int X_UOPS_DISPATCHED_PORT_3_STA = 1039;
constexpr int X_UOPS_DISPATCHED_PORT_3 = 1040;
constexpr int X_UOPS_DISPATCHED_PORT_4 = 1041;
constexpr int X_UOPS_DISPATCHED_PORT_5 = 1042;
constexpr int X_RESOURCE_STALLS_ANY = 1043;
constexpr int X_RESOURCE_STALLS_LB = 1044;
constexpr int X_RESOURCE_STALLS_RS = 1045;
constexpr int X_RESOURCE_STALLS_SB = 1046;
constexpr int X_RESOURCE_STALLS_ROB = 1047;
constexpr int X_DSB2MITE_SWITCHES_COUNT = 1051;
constexpr int X_DSB2MITE_SWITCHES_PENALTY_CYCLES = 1052;
constexpr int X_DSB_FILL_EXCEED_DSB_LINES = 1054;
constexpr int X_DSB_FILL_ALL_CANCEL = 1055;
constexpr int X_OTHER_ASSISTS_AVX_STORE = 1066;
constexpr int X_OTHER_ASSISTS_AVX_TO_SSE = 1067;
constexpr int X_OTHER_ASSISTS_SSE_TO_AVX = 1068;
constexpr int X_UOPS_RETIRED_SLOTS = 1069;
constexpr int X_BR_MISP_RETIRED_ALL_BRANCHES = 1082;
constexpr int X_FP_ASSIST_ANY = 1089;
constexpr int X_MEM_UOPS_RETIRED_STLB_MISS_LOAD = 1091;
constexpr int X_MEM_UOPS_RETIRED_STLB_MISS_STORE = 1092;
constexpr int X_MEM_UOPS_RETIRED_LOCK_LOAD = 1093;
constexpr int X_MEM_UOPS_RETIRED_SPLIT_STORE = 1096;
constexpr int X_MEM_UOPS_RETIRED_ALL_LOAD = 1097;
constexpr int X_MEM_UOPS_RETIRED_ALL_STORE = 1098;
constexpr int X_MEM_LOAD_UOPS_RETIRED_L2_HIT = 1100;
constexpr int X_MEM_LOAD_UOPS_RETIRED_LLC_HIT = 1101;
constexpr int X_MEM_LOAD_UOPS_LLC_HIT_RETIRED_XSNP_HIT = 1104;
constexpr int X_MEM_LOAD_UOPS_LLC_HIT_RETIRED_XSNP_HITM = 1105;
constexpr int X_MEM_LOAD_UOPS_MISC_RETIRED_LLC_MISS = 1107;
constexpr int X_IDQ_UOPS_NOT_DELIVERED_CORE = 1124;
constexpr int X_IDQ_DSB_UOPS = 1125;
constexpr int X_IDQ_MITE_UOPS = 1126;
constexpr int X_IDQ_MS_UOPS = 1127;
constexpr int X_CYCLE_ACTIVITY_CYCLES_NO_EXECUTE = 1128;
constexpr int X_L1D_PEND_MISSES = 1129;
constexpr int X_UOPS_EXECUTED_THREAD = 1130;
}  // namespace be

constexpr int kMaxTerms = 4;
using Terms = std::array<double, kMaxTerms>;

// Quantities besides the counts: wall-clock and user time (seconds), cycle time (seconds per
// cycle), cache line size (bytes) and the memory latency in cycles.
struct Quantities {
  double wall;
  double user;
  double cycle_time;
  double L;
  double latency;
};

struct Formula {
  int metric;
  int number;
  std::array<int, kMaxTerms> ingredients;  // unused slots are 0 and not counted
  int num_ingredients;
  double (*value)(const Terms &counts, const Quantities &q);
};

// One entry per metric defined on x86, in metric order.
std::span<const Formula> x86_formulas();

}  // namespace korvdm

#endif
