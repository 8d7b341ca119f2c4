// The header rows of every record kind the toolkit and the outside producers send. String
// indices are typed DYRN_STRING_INDEX: the filter plug-ins find the fields they renumber by
// that type.
#include "dyrn_header_table.h"

#include <algorithm>

#include "dyrn_records.h"

namespace dyrn {
namespace {

// The one-letter shorthands hold from here to the #undef lines below the table. In between, the
// preprocessor replaces any separate token spelled I, L, F, D, S or B, so includes and functions
// have to stay outside that stretch. Rows of this type are 4 bytes long.
#define I DYRN_INT
// Rows of this type are 8 bytes long and need not start on a multiple of 8: kind 1 has one at
// offset 36, kind 16 one at 20.
#define L DYRN_LONG
// Rows of this type are 4 bytes long, against 8 for DYRN_DOUBLE. Times occur in both widths: the
// begin time of kind 1 is a double, the start of kind 20 a float. The type therefore has to be
// taken from the row and not from what the field measures.
#define F DYRN_FLOAT
// Rows of this type are 8 bytes long. Many start at offset 20, straight after a 4-byte count, so a
// reader should copy the bytes out and not dereference a double pointer into the record.
#define D DYRN_DOUBLE
// The label is no guide to this type: "Thread" is a string index in kinds 8 and 9 but a plain
// integer in kinds 3, 11 and 12. An index entered as DYRN_INT would keep its old number when the
// record is renumbered. Rows of this type are 4 bytes long, and the one in kind 37 starts at the
// odd offset 33.
#define S DYRN_STRING_INDEX
// Usually a single byte, but the formula row of kind 33 uses the same type with a length of
// DYRN_FORMULA_DATA_LEN, so the length column must be read along with the type.
#define B DYRN_BYTE

// Columns follow HeaderField: header id, type, offset, length, metrics id, label. Offsets are
// literals, so changing one field's length means correcting each later offset of that kind by
// hand. Kind 9 shows the chain: 16+4=20, 20+8=28, 28+8=36, 36+4=40, 40+4=44, and the last row ends
// at 48. Gaps are allowed: kind 33 has no row for byte 20, and kind 12 starts at 24. The last row
// of kind 12 gives the largest extent; with 3 derived metrics the record sent is 108+24=132 bytes.
// All rows of a kind must stay together, because header_fields returns one unbroken run.
constexpr HeaderField kRows[] = {
    // 1001 MPI trace event
    {1, I, 16, 4, MPI_EVENT, "Event"},
    {1, D, 20, 8, MPI_TBEG, "Begin Time"},
    {1, D, 28, 8, MPI_TEND, "End Time"},
    {1, L, 36, 8, MPI_PARENT, "Parent"},
    {1, L, 44, 8, MPI_GRANDPARENT, "Grandparent"},
    {1, I, 52, 4, MPI_BYTES, "Bytes"},
    {1, I, 56, 4, MPI_SOURCE, "Source"},
    {1, I, 60, 4, MPI_DEST, "Destination"},
    {1, I, 64, 4, MPI_CALLER, "Caller"},
    // 1003 OpenMP region
    {3, I, 16, 4, OMP_COUNT, "Count"},
    {3, D, 20, 8, OMP_EXCLUSIVE_TIME, "Exclusive Time"},
    {3, D, 28, 8, OMP_INCLUSIVE_TIME, "Inclusive Time"},
    {3, D, 36, 8, OMP_OVERHEAD, "Overhead %"},
    {3, D, 44, 8, OMP_MASTER_TIME, "Master Time"},
    {3, D, 52, 8, OMP_THREAD_TIME, "Thread Time"},
    {3, D, 60, 8, OMP_COMPUTE_TIME, "Computation Time"},
    {3, D, 68, 8, OMP_IMBALANCE_PCT, "Load Imbalance %"},
    {3, D, 76, 8, OMP_AVG_THREAD_TIME, "Average Thread Time"},
    {3, D, 84, 8, OMP_TO_TIME, "Time Overhead"},
    {3, D, 92, 8, OMP_TO_BARRIER_TIME, "Barrier Overhead"},
    {3, D, 100, 8, OMP_TO_RTL_TIME, "Runtime Overhead"},
    {3, I, 108, 4, OMP_REGION_START, "Region Start"},
    {3, I, 112, 4, OMP_REGION_END, "Region End"},
    {3, I, 116, 4, OMP_THREAD_ID, "Thread"},
    {3, S, 120, 4, OMP_LABEL, "Label"},
    {3, S, 124, 4, OMP_FILE, "File"},
    // 1008 MPI call site
    {8, I, 16, 4, MPI_CALL_COUNT, "Call Count"},
    {8, D, 20, 8, MPI_CALL_TIME, "Call Time"},
    {8, D, 28, 8, MPI_CALL_BYTES, "Call Bytes"},
    {8, I, 36, 4, MPI_START_LINE, "Start Line"},
    {8, I, 40, 4, MPI_END_LINE, "End Line"},
    {8, S, 44, 4, MPI_CALL_THREAD, "Thread"},
    {8, S, 48, 4, MPI_CALL_LABEL, "Label"},
    {8, S, 52, 4, MPI_CALL_FILE, "File"},
    {8, S, 56, 4, MPI_CALL_SRCDIR, "Source Directory"},
    {8, S, 60, 4, MPI_CALL_PARENT, "Parent"},
    // 1009 MPI summary
    {9, I, 16, 4, MPI_FUNC_COUNT, "Function Count"},
    {9, D, 20, 8, MPI_FUNC_TIME, "Function Time"},
    {9, D, 28, 8, MPI_FUNC_BYTES, "Function Bytes"},
    {9, S, 36, 4, MPI_FUNC_THREAD, "Thread"},
    {9, S, 40, 4, MPI_FUNC_LABEL, "Label"},
    {9, S, 44, 4, MPI_FUNC_PARENT, "Parent"},
    // 1011 resource usage
    {11, I, 16, 4, KORV_RUSAGE_THREAD, "Thread"},
    {11, D, 20, 8, KORV_USER_TIME, "User Time"},
    {11, D, 28, 8, KORV_SYSTEM_TIME, "System Time"},
    {11, L, 36, 8, KORV_RU_MAXRSS, "Maximum Resident Set Size"},
    {11, L, 44, 8, KORV_RU_IXRSS, "Shared Memory Size"},
    {11, L, 52, 8, KORV_RU_IDRSS, "Unshared Data Size"},
    {11, L, 60, 8, KORV_RU_MINFLT, "Page Reclaims"},
    {11, L, 68, 8, KORV_RU_MAJFLT, "Page Faults"},
    {11, L, 76, 8, KORV_RU_NSWAP, "Swaps"},
    {11, L, 84, 8, KORV_RU_INBLOCK, "Block Input Operations"},
    {11, L, 92, 8, KORV_RU_OUBLOCK, "Block Output Operations"},
    {11, L, 100, 8, KORV_RU_MSGSND, "Messages Sent"},
    {11, L, 108, 8, KORV_RU_MSGRCV, "Messages Received"},
    {11, L, 116, 8, KORV_RU_NSIGNALS, "Signals Received"},
    {11, L, 124, 8, KORV_RU_NVCSW, "Voluntary Context Switches"},
    {11, L, 132, 8, KORV_RU_NIVCSW, "Involuntary Context Switches"},
    {11, S, 140, 4, KORV_RUSAGE_LABEL, "Label"},
    {11, S, 144, 4, KORV_RUSAGE_INFO, "Information"},
    // 1012 counter data (sent shorter: 108 + 8 x derived metrics)
    {12, I, 24, 4, KORV_COUNTER_GROUP, "Counter Group"},
    {12, D, 28, 8, KORV_EXEC_TIME, "Execution Time"},
    {12, D, 36, 8, KORV_INIT_TIME, "Initialization Time"},
    {12, D, 44, 8, KORV_OVERHEAD_TIME, "Overhead Time"},
    {12, I, 52, 4, KORV_REGION_START, "Region Start"},
    {12, I, 56, 4, KORV_REGION_END, "Region End"},
    {12, I, 60, 4, KORV_THREAD_ID, "Thread"},
    {12, S, 64, 4, KORV_LABEL, "Label"},
    {12, S, 68, 4, KORV_FILE, "File"},
    {12, S, 72, 4, KORV_COUNTER_INFO, "Counter Information"},
    {12, DYRN_COUNTER_ARRAY, 76, 32, KORV_COUNTER, "Counters"},
    {12, DYRN_DERIVED_METRICS, 108, 8 * DYRN_KORV_MAX_DERIVED, KORV_DERIVED_METRICS, "Derived Metrics"},
    // 1015-1019 I/O summaries
    {15, I, 16, 4, VREL_COUNT, "Count"},
    {15, F, 20, 4, VREL_TIME, "Time"},
    {15, S, 24, 4, VREL_FILE, "File"},
    {15, S, 28, 4, VREL_LABEL, "Label"},
    {16, I, 16, 4, VREL_COUNT, "Count"},
    {16, L, 20, 8, VREL_TOTAL_REQUESTED, "Total Requested"},
    {16, L, 28, 8, VREL_TOTAL_DELIVERED, "Total Delivered"},
    {16, L, 36, 8, VREL_MIN_REQUEST, "Minimum Request"},
    {16, L, 44, 8, VREL_MAX_REQUEST, "Maximum Request"},
    {16, F, 52, 4, VREL_TIME, "Time"},
    {16, S, 56, 4, VREL_FILE, "File"},
    {16, S, 60, 4, VREL_LABEL, "Label"},
    {16, B, 64, 1, VREL_UNITS, "Units"},
    {17, I, 16, 4, VREL_COUNT, "Count"},
    {17, L, 20, 8, VREL_TOTAL_REQUESTED, "Total Requested"},
    {17, L, 28, 8, VREL_TOTAL_DELIVERED, "Total Delivered"},
    {17, L, 36, 8, VREL_MIN_REQUEST, "Minimum Request"},
    {17, L, 44, 8, VREL_MAX_REQUEST, "Maximum Request"},
    {17, F, 52, 4, VREL_TIME, "Time"},
    {17, I, 56, 4, VREL_SUSPEND_COUNT, "Suspend Count"},
    {17, F, 60, 4, VREL_SUSPEND_TIME, "Suspend Time"},
    {17, F, 64, 4, VREL_RATE, "Rate"},
    {17, S, 68, 4, VREL_FILE, "File"},
    {17, S, 72, 4, VREL_LABEL, "Label"},
    {17, B, 76, 1, VREL_UNITS, "Units"},
    {18, I, 16, 4, VREL_COUNT, "Count"},
    {18, F, 20, 4, VREL_TIME, "Time"},
    {18, F, 24, 4, VREL_FWD_SEEK_AVG, "Forward Seek Average"},
    {18, F, 28, 4, VREL_BACK_SEEK_AVG, "Backward Seek Average"},
    {18, S, 32, 4, VREL_FILE, "File"},
    {18, S, 36, 4, VREL_LABEL, "Label"},
    {19, I, 16, 4, VREL_COUNT, "Count"},
    {19, S, 20, 4, VREL_FILE, "File"},
    {19, S, 24, 4, VREL_LABEL, "Label"},
    // 1020-1022 I/O trace events
    {20, B, 16, 1, VREL_EV_CODE, "Code"},
    {20, B, 17, 1, VREL_EV_FILE, "File"},
    {20, B, 18, 1, VREL_EV_MOD_POS, "Module Position"},
    {20, B, 19, 1, VREL_EV_TYPE, "Type"},
    {20, L, 20, 8, VREL_EV_POSITION, "Position"},
    {20, L, 28, 8, VREL_EV_BYTES, "Bytes"},
    {20, F, 36, 4, VREL_EV_QUEUE, "Start"},
    {20, F, 40, 4, VREL_EV_QUEUE_DELTA, "Duration"},
    {21, B, 16, 1, VREL_EV_CODE, "Code"},
    {21, B, 17, 1, VREL_EV_FILE, "File"},
    {21, B, 18, 1, VREL_EV_MOD_POS, "Module Position"},
    {21, B, 19, 1, VREL_EV_TYPE, "Type"},
    {21, L, 20, 8, VREL_EV_POSITION, "Position"},
    {21, L, 28, 8, VREL_EV_BYTES, "Bytes"},
    {21, F, 36, 4, VREL_EV_QUEUE, "Queue"},
    {21, F, 40, 4, VREL_EV_QUEUE_DELTA, "Queue Delta"},
    {21, F, 44, 4, VREL_EV_SUSPEND_START, "Suspend Start"},
    {21, F, 48, 4, VREL_EV_SUSPEND_DELTA, "Suspend Delta"},
    {21, F, 52, 4, VREL_EV_ASYNC_START, "Async Start"},
    {21, F, 56, 4, VREL_EV_ASYNC_DELTA, "Async Delta"},
    {22, B, 16, 1, VREL_EV_CODE, "Code"},
    {22, B, 17, 1, VREL_EV_FILE, "File"},
    {22, B, 18, 1, VREL_EV_MOD_POS, "Module Position"},
    {22, B, 19, 1, VREL_EV_TYPE, "Type"},
    {22, L, 20, 8, VREL_EV_OLD_SIZE, "Old Size"},
    {22, L, 28, 8, VREL_EV_NEW_SIZE, "New Size"},
    {22, F, 36, 4, VREL_EV_SIZE_TIME, "Last Size Time"},
    {22, F, 40, 4, VREL_EV_SIZE_START, "Start"},
    {22, F, 44, 4, VREL_EV_SIZE_END, "Finish"},
    // 1023-1025 metric records
    {23, I, 16, 4, DYRN_TOOL_ID, "Tool"},
    {23, I, 20, 4, DYRN_METRIC, "Metric"},
    {23, D, 24, 8, DYRN_METRIC_VALUE, "Metric Value"},
    {24, I, 16, 4, DYRN_TOOL_ID, "Tool"},
    {24, I, 20, 4, DYRN_METRIC, "Metric"},
    {24, D, 24, 8, DYRN_METRIC_VALUE, "Metric Value"},
    {25, I, 16, 4, DYRN_TOOL_ID, "Tool"},
    {25, I, 20, 4, DYRN_METRIC, "Metric"},
    {25, D, 24, 8, DYRN_METRIC_VALUE, "Metric Value"},
    // 1026-1028 MPI caller records
    {26, D, 16, 8, MPI_CALLER_TSTART, "Trace Start"},
    {27, I, 16, 4, MPI_CALLER_COUNT, "Caller Count"},
    {28, S, 16, 4, MPI_CALLER_FILENAME, "Caller File"},
    {28, I, 20, 4, MPI_CALLER_LINE_NUMER, "Caller Line"},
    // 1029-1037 I/O trace-file records
    {29, B, 16, 1, VREL_HDR4_CODE, "Code"},
    {29, B, 17, 1, VREL_HDR4_VERSION, "Version"},
    {29, B, 18, 1, VREL_HDR4_BIGENDIAN, "Big Endian"},
    {29, B, 19, 1, VREL_HDR4_GROUP_LEVEL, "Group Levels"},
    {29, I, 20, 4, VREL_HDR4_OPEN_COUNT, "Open Count"},
    {29, I, 24, 4, VREL_HDR4_FIRST_OPEN_POS, "First Open Position"},
    {29, I, 28, 4, VREL_HDR4_LAST_OPEN_POS, "Last Open Position"},
    {29, I, 32, 4, VREL_HDR4_FIRST_MEMBER_POS, "First Member Position"},
    {29, I, 36, 4, VREL_HDR4_LAST_MEMBER_POS, "Last Member Position"},
    {30, B, 16, 1, VREL_TABLE_CODE, "Code"},
    {30, B, 17, 1, VREL_TABLE_LEVEL, "Level"},
    {30, B, 18, 1, VREL_TABLE_IVAL_MIN, "Minimum Value"},
    {30, B, 19, 1, VREL_TABLE_IVAL_MAX, "Maximum Value"},
    {30, S, 20, 4, VREL_TABLE_LEN_NAME, "Name"},
    {31, B, 16, 1, VREL_TABLE_CODE, "Code"},
    {31, B, 17, 1, VREL_TABLE_LEVEL, "Level"},
    {31, B, 18, 1, VREL_TABLE_IVAL, "Value"},
    {31, B, 19, 1, VREL_TABLE_NUM_ENTRY, "Entries"},
    {31, I, 20, 4, VREL_TABLE_NEXT, "Next"},
    {31, S, 24, 4, VREL_TABLE_LEN_NAME, "Name"},
    {31, B, 28, 1, VREL_TABLE_NUM_FORMULA, "Formulas"},
    {31, B, 29, 1, VREL_TABLE_NUM_COLOR, "Colours"},
    {32, S, 16, 4, VREL_COL_LEN_NAME, "Name"},
    {32, B, 20, 1, VREL_COL_TYPE, "Type"},
    {32, B, 21, 1, VREL_COL_COMPUTE_EX0, "Compute 0"},
    {32, B, 22, 1, VREL_COL_COMPUTE_EX1, "Compute 1"},
    {32, B, 23, 1, VREL_COL_COMPUTE_EX2, "Compute 2"},
    {33, S, 16, 4, VREL_FORMULA_NAME, "Name"},
    {33, B, 21, DYRN_FORMULA_DATA_LEN, VREL_FORMULA_DATA, "Formula"},
    {34, I, 16, 4, VREL_COLOR_RED, "Red"},
    {34, I, 20, 4, VREL_COLOR_GREEN, "Green"},
    {34, I, 24, 4, VREL_COLOR_BLUE, "Blue"},
    {35, B, 20, 1, VREL_OPEN_CODE, "Code"},
    {35, B, 21, 1, VREL_OPEN_FILE, "File"},
    {35, B, 22, 1, VREL_OPEN_MOD_POS, "Module Position"},
    {35, B, 23, 1, VREL_OPEN_TYPE, "Type"},
    {35, F, 24, 4, VREL_START_RTC, "Start"},
    {35, F, 28, 4, VREL_FINISH_RTC, "Finish"},
    {35, I, 32, 4, VREL_NEXT_OPEN_POS, "Next Open Position"},
    {35, S, 36, 4, VREL_DATE_STAMP_INDEX, "Name and Date"},
    {36, L, 20, 8, VREL_UPDATE_SKIPS, "Skips"},
    {36, I, 28, 4, VREL_UPDATE_NTYPES, "Types"},
    {37, I, 24, 4, VREL_TR_STUFF_COUNT, "Count"},
    {37, F, 28, 4, VREL_TR_STUFF_TIME, "Time"},
    {37, B, 32, 1, VREL_TR_STUFF_CODE, "Code"},
    {37, S, 33, 4, VREL_TR_STUFF_NAME_INDEX, "Name"},
    // 1042 file name
    {42, I, 16, 4, DYRN_FILE_TYPE, "File Type"},
    {42, S, 20, 4, DYRN_FILENAME, "File Name"},
};

#undef I
#undef L
#undef F
#undef D
#undef S
#undef B

}  // namespace

// Takes the short id held in the first column, so 1 finds the MPI trace event rows while 1001
// finds none. A metrics id means little without this id: VREL_TIME sits at offset 20 in kind 15
// and at 52 in kind 16. The search is linear over the table, and nothing is copied or allocated.
std::span<const HeaderField> header_fields(int header_id) {
    // First row of the kind, or the end of the table when no row carries the id. Only the grouping
    // of rows matters here; the ascending order of the kinds is not relied on.
    auto lo = std::find_if(std::begin(kRows), std::end(kRows),
                           [&](const HeaderField &r) { return r.header_id == header_id; });
    // Starting from lo makes this the first row of the next kind. For id 1, lo is row 0 and hi is
    // row 9, the first row of kind 3, which gives nine fields. A row of the same kind placed
    // further down would be left out without any error. For id 42, the last kind, nothing follows
    // and hi is the end of the table.
    auto hi = std::find_if(lo, std::end(kRows),
                           [&](const HeaderField &r) { return r.header_id != header_id; });
    // For an unknown id both pointers are the end of the table, so the span is empty and a caller
    // can loop over it without a special case. The span points into kRows, which has static
    // storage, so it stays valid for the life of the program and must not be freed.
    return {lo, hi};
}

// The array converts to a span that carries its own row count, so adding rows needs no change
// here. Kinds follow one another without a separator; a caller that handles them one at a time has
// to watch for the header id to change. The rows and their label literals are static, as with
// header_fields.
std::span<const HeaderField> all_header_fields() { return kRows; }

}  // namespace dyrn
