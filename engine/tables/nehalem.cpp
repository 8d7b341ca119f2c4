// Nehalem and Westmere: one event list of 49 events and 27 groups. Westmere differs only in
// the raw codes of PM_DATA_FROM_RMEM and PM_DATA_FROM_LMEM, which are swapped.
//
// Counter 4 of groups 8 and 13 counts the event its name says (PM_CYC and PM_INST_CMPL),
// so the label in every listing and report matches what the counter measures.
#include "tables/table_build.h"

namespace {

using korv::tables::EventRow;
using korv::tables::GroupRow;

constexpr auto kNehalemEvents = std::to_array<EventRow>({
    /*   0 */ {"PM_CYC", 0x3c, "Unhalted core cycles"},
    /*   1 */ {"PM_INST_CMPL", 0x1c0, "Instructions retired"},
    /*   2 */ {"PM_BRU_FIN", 0xc4, "Branch instructions retired"},
    /*   3 */ {"PM_BR_MPRED", 0xc5, "Mispredicted Branch Instructions retired"},
    /*   4 */ {"PM_L2_LD_HIT", 0x124, "Loads that hit the L2 cache"},
    /*   5 */ {"PM_L2_LD_MISS", 0x224, "Loads that miss the L2 cache"},
    /*   6 */ {"PM_L2_LD", 0x324, "All L2 load requests"},
    /*   7 */ {"PM_INST_FROM_L1", 0x180, "Instruction fetches that hit the L1 instruction cache"},
    /*   8 */ {"PM_L1_ICACHE_MISS", 0x280, "Instruction fetches that miss the L1 instruction cache"},
    /*   9 */ {"PM_ITLB_MISS", 0x20c8, "Retired instructions missed ITLB at instruction fetch"},
    /*  10 */ {"PM_BR_INST_DECODED", 0x1e0, "Branch instructions decoded"},
    /*  11 */ {"PM_L2_PREF", 0x8f0, "L2 prefetch operations"},
    /*  12 */ {"PM_L2_DISP_ALL", 0x80f0, "All L2 cache operations"},
    /*  13 */ {"PM_DATA_FROM_RMEM", 0x100f, "L1, L2 and L3 cache load miss was remotely homed"},
    /*  14 */ {"PM_DATA_FROM_LMEM", 0x200f, "L1, L2 and L3 cache load miss required a local socket memory ref"},
    /*  15 */ {"X_DTLB_LOAD_MISSES_ANY", 0x108, "Load misses that cause a page walk"},
    /*  16 */ {"X_MEM_STORE_RETIRED_DTLB_MISS", 0x10c, "Retired stores that missed the DTLB"},
    /*  17 */ {"X_FP_COMP_OPS_X87", 0x110, "FP Computational Uops Executed."},
    /*  18 */ {"X_FP_COMP_OPS_MMX", 0x210, "MMX uops executed"},
    /*  19 */ {"X_FP_COMP_OPS_SSE_FP", 0x410, "SSE and SSE2 FP uops executed"},
    /*  20 */ {"X_FP_COMP_OPS_SSE2_INTEGER", 0x810, "SSE2 integer uops executed"},
    /*  21 */ {"X_FP_COMP_OPS_SSE_FP_PACKED", 0x1010, "SSE FP packed uops executed"},
    /*  22 */ {"X_FP_COMP_OPS_SSE_FP_SCALAR", 0x2010, "SSE FP scalar uops executed"},
    /*  23 */ {"X_FP_COMP_OPS_SSE_SINGLE", 0x4010, "SSE* FP single precision uops executed"},
    /*  24 */ {"X_FP_COMP_OPS_SSE_DOUBLE", 0x8010, "SSE* FP double precision uops executed"},
    /*  25 */ {"X_INST_QUEUE_WRITES", 0x117, "Instructions written into the instruction queue every cycle"},
    /*  26 */ {"X_INST_QUEUE_WRITE_CYCLES", 0x11e, "Cycles when instructions written to the instruction queue"},
    /*  27 */ {"X_L2_RQSTS_IFETCH_HIT", 0x1024, "Instruction fetches that hit the L2 cache"},
    /*  28 */ {"X_L2_RQSTS_IFETCH_MISS", 0x2024, "Instruction fetches that miss the L2 cache"},
    /*  29 */ {"X_L2_RQSTS_IFETCHES", 0x3024, "Instruction fetches that reference the L2 cache"},
    /*  30 */ {"X_L2_RQSTS_MISS", 0xaa24, "All L2 misses for both code and data"},
    /*  31 */ {"X_L2_RQSTS_REFERENCES", 0xff24, "All L2 requests for both code and data"},
    /*  32 */ {"X_DTLB_MISSES_ANY", 0x149, "Misses in the STLB which causes a page walk"},
    /*  33 */ {"X_IO_TRANSACTIONS", 0x16c, "Completed I/O transactions"},
    /*  34 */ {"X_L1I_READS", 0x380, "All instruction fetches"},
    /*  35 */ {"X_L1I_CYCLES_STALLED", 0x480, "Cycles when inst fetch stalls due to L1I/ITLB miss or ITLB fault"},
    /*  36 */ {"X_ITLB_MISSES_ANY", 0x185, "ITLB misses"},
    /*  37 */ {"X_INST_RETIRED_X87", 0x2c0, "X87 instructions retired"},
    /*  38 */ {"X_INST_RETIRED_MMX", 0x4c0, "MMX instructions retired"},
    /*  39 */ {"X_MEM_LOAD_RETIRED_L1D_HIT", 0x1cb, "Retired loads that hit the L1 data cache"},
    /*  40 */ {"X_MEM_LOAD_RETIRED_L2_HIT", 0x2cb, "Retired loads that hit the L2 data cache"},
    /*  41 */ {"X_MEM_LOAD_RETIREDL3_UNSHARED_HIT", 0x4cb, "Retired loads that hit their own, unshared lines in the L3 cache"},
    /*  42 */ {"X_MEM_LOAD_RETIRED_OTHER_CORE_L2_HIT_HITM", 0x8cb, "Retired loads that hit in a sibling core's L2 (on die core)"},
    /*  43 */ {"X_MEM_LOAD_RETIRED_L3_MISS", 0x10cb, "Retired loads that miss the L3 cache"},
    /*  44 */ {"X_MEM_LOAD_RETIRED_DTLB_MISS", 0x80cb, "Retired loads that missed the DTLB"},
    /*  45 */ {"X_MACRO_INSTS_DECODED", 0x1d0, "Instructions decoded, (but not necessarily executed or retired)"},
    /*  46 */ {"X_L2_RQSTS_RFO_HIT", 0x424, "Store RFO requests that hit the L2 cache"},
    /*  47 */ {"X_L2_RQSTS_RFO_MISS", 0x824, "Store RFO requests that miss the L2 cache"},
    /*  48 */ {"X_L2_RQSTS_RFOS", 0xc24, "All L2 store RFO requests"},
});

constexpr auto kNehalemGroups = std::to_array<GroupRow>({
    /*   0 */ {3, 2, 1, 0}, // PM_BR_MPRED PM_BRU_FIN PM_INST_CMPL PM_CYC
    /*   1 */ {6, 5, 4, 1}, // PM_L2_LD PM_L2_LD_MISS PM_L2_LD_HIT PM_INST_CMPL
    /*   2 */ {8, 7, 1, 0}, // PM_L1_ICACHE_MISS PM_INST_FROM_L1 PM_INST_CMPL PM_CYC
    /*   3 */ {10, 3, 2, 0}, // PM_BR_INST_DECODED PM_BR_MPRED PM_BRU_FIN PM_CYC
    /*   4 */ {14, 13, 1, 0}, // PM_DATA_FROM_LMEM PM_DATA_FROM_RMEM PM_INST_CMPL PM_CYC
    /*   5 */ {12, 11, 1, 0}, // PM_L2_DISP_ALL PM_L2_PREF PM_INST_CMPL PM_CYC
    /*   6 */ {37, 38, 1, 0}, // X_INST_RETIRED_X87 X_INST_RETIRED_MMX PM_INST_CMPL PM_CYC
    /*   7 */ {17, 18, 1, 0}, // X_FP_COMP_OPS_X87 X_FP_COMP_OPS_MMX PM_INST_CMPL PM_CYC
    /*   8 */ {17, 18, 19, 0}, // X_FP_COMP_OPS_X87 X_FP_COMP_OPS_MMX X_FP_COMP_OPS_SSE_FP PM_CYC
    /*   9 */ {37, 38, 17, 18}, // X_INST_RETIRED_X87 X_INST_RETIRED_MMX X_FP_COMP_OPS_X87 X_FP_COMP_OPS_MMX
    /*  10 */ {27, 28, 29, 1}, // X_L2_RQSTS_IFETCH_HIT X_L2_RQSTS_IFETCH_MISS X_L2_RQSTS_IFETCHES PM_INST_CMPL
    /*  11 */ {30, 31, 1, 0}, // X_L2_RQSTS_MISS X_L2_RQSTS_REFERENCES PM_INST_CMPL PM_CYC
    /*  12 */ {25, 26, 1, 0}, // X_INST_QUEUE_WRITES X_INST_QUEUE_WRITE_CYCLES PM_INST_CMPL PM_CYC
    /*  13 */ {15, 16, 32, 1}, // X_DTLB_LOAD_MISSES_ANY X_MEM_STORE_RETIRED_DTLB_MISS X_DTLB_MISSES_ANY PM_INST_CMPL
    /*  14 */ {34, 35, 1, 0}, // X_L1I_READS X_L1I_CYCLES_STALLED PM_INST_CMPL PM_CYC
    /*  15 */ {17, 18, 19, 20}, // X_FP_COMP_OPS_X87 X_FP_COMP_OPS_MMX X_FP_COMP_OPS_SSE_FP X_FP_COMP_OPS_SSE2_INTEGER
    /*  16 */ {21, 22, 23, 24}, // X_FP_COMP_OPS_SSE_FP_PACKED X_FP_COMP_OPS_SSE_FP_SCALAR X_FP_COMP_OPS_SSE_SINGLE X_FP_COMP_OPS_SSE_DOUBLE
    /*  17 */ {39, 40, 41, 1}, // X_MEM_LOAD_RETIRED_L1D_HIT X_MEM_LOAD_RETIRED_L2_HIT X_MEM_LOAD_RETIREDL3_UNSHARED_HIT PM_INST_CMPL
    /*  18 */ {42, 43, 44, 1}, // X_MEM_LOAD_RETIRED_OTHER_CORE_L2_HIT_HITM X_MEM_LOAD_RETIRED_L3_MISS X_MEM_LOAD_RETIRED_DTLB_MISS PM_INST_CMPL
    /*  19 */ {10, 3, 2, 1}, // PM_BR_INST_DECODED PM_BR_MPRED PM_BRU_FIN PM_INST_CMPL
    /*  20 */ {17, 18, 19, 1}, // X_FP_COMP_OPS_X87 X_FP_COMP_OPS_MMX X_FP_COMP_OPS_SSE_FP PM_INST_CMPL
    /*  21 */ {21, 22, 23, 1}, // X_FP_COMP_OPS_SSE_FP_PACKED X_FP_COMP_OPS_SSE_FP_SCALAR X_FP_COMP_OPS_SSE_SINGLE PM_INST_CMPL
    /*  22 */ {9, 36, 1, 0}, // PM_ITLB_MISS X_ITLB_MISSES_ANY PM_INST_CMPL PM_CYC
    /*  23 */ {9, 15, 33, 0}, // PM_ITLB_MISS X_DTLB_LOAD_MISSES_ANY X_IO_TRANSACTIONS PM_CYC
    /*  24 */ {10, 45, 1, 0}, // PM_BR_INST_DECODED X_MACRO_INSTS_DECODED PM_INST_CMPL PM_CYC
    /*  25 */ {46, 47, 48, 1}, // X_L2_RQSTS_RFO_HIT X_L2_RQSTS_RFO_MISS X_L2_RQSTS_RFOS PM_INST_CMPL
    /*  26 */ {6, 5, 4, 0}, // PM_L2_LD PM_L2_LD_MISS PM_L2_LD_HIT PM_CYC
});

constexpr std::size_t kPageWalkEvent = 15;  // X_DTLB_LOAD_MISSES_ANY

constexpr auto kNehalem = [] {
  auto t = korv::tables::build(kNehalemEvents, kNehalemGroups);
  // Counter 1 spells this long name with a lower-case first letter.
  t.long_names[0 * kNehalemEvents.size() + kPageWalkEvent] = "load misses that cause a page walk";
  return t;
}();

constexpr auto kWestmereEvents = [] {
  auto rows = kNehalemEvents;
  rows[13].raw_code = 0x200f;  // PM_DATA_FROM_RMEM
  rows[14].raw_code = 0x100f;  // PM_DATA_FROM_LMEM
  return rows;
}();

constexpr auto kWestmere = [] {
  auto t = korv::tables::build(kWestmereEvents, kNehalemGroups);
  t.long_names[0 * kWestmereEvents.size() + kPageWalkEvent] = "load misses that cause a page walk";
  return t;
}();

static_assert(kNehalemEvents.size() == 49 && kNehalemGroups.size() == 27);

}  // namespace

extern "C" const event_name_list korv_nehalem_events =
    korv::tables::describe(KORV_ARCH_NEHALEM, kNehalem);
extern "C" const event_name_list korv_westmere_events =
    korv::tables::describe(KORV_ARCH_WESTMERE, kWestmere);
