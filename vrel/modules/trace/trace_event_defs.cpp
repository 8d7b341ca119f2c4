// The event file's value tables, event definitions and summary kinds, as data.
#include "trace_event_defs.h"

namespace trace_ef {

// Constant tables from which the event file's writer describes the file to a viewer. In a fresh
// file write_value_tables stores the value tables, then trace_ef_wrt stores each event definition
// at level 2; write_summary_block walks the summary kinds whenever an open's block is written. The
// stored columns have to keep the order and widths of the packed event bodies, since a reader has
// only these descriptions to go by.
const ValueTable kValueTables[3] = {
    {0, "file name", 127}, {1, "module position", 127}, {2, "I/O event", 31}};

namespace {

// The four stored columns match Trc1: 4 + 4 + 8 + 8 = 24 bytes. Computed columns take no room in
// an event. Their operands are column indexes from zero, so new_pos uses 2 and 3, pos and nbytes;
// moving a column means renumbering them.
constexpr Column kTransferColumns[] = {
    {"start", kColFloat, {}},        {"delta", kColFloat, {}},
    {"pos", kColI64, {}},            {"nbytes", kColI64, {}},
    {"new_pos", kColComputed, {10, 2, 3}}, {"finish", kColComputed, {10, 0, 1}},
    {"data rate", kColComputed, {13, 3, 1}},
};
// Each length must equal the number of bytes listed, because the writer copies exactly that many:
// a smaller one cuts the formula short, a larger one adds zero bytes.
constexpr Formula kTransferFormulas[] = {
    {"file position activity", 11, {0x01, 0x00, 0x02, 0x00, 0x04, 0x01, 0x00, 0x04, 0x05, 0x04, 0x00}},
    {"data delivery rate", 6, {0x01, 0x00, 0x06, 0x00, 0x06, 0x00}},
    {"rate vs pos", 6, {0x01, 0x02, 0x06, 0x02, 0x06, 0x00}},
};
// The eight stored columns match Trc2's 40 bytes. Data rate takes column 9, q+s time, as an
// operand, itself computed from the deltas in columns 1 and 5.
constexpr Column kAsyncColumns[] = {
    {"queue", kColFloat, {}},          {"queue delta", kColFloat, {}},
    {"pos", kColI64, {}},              {"nbytes", kColI64, {}},
    {"suspend_start", kColFloat, {}},  {"suspend delta", kColFloat, {}},
    {"async_start", kColFloat, {}},    {"async_delta", kColFloat, {}},
    {"new_pos", kColComputed, {10, 2, 3}},        {"q+s time", kColComputed, {10, 1, 5}},
    {"data rate", kColComputed, {13, 3, 9}},      {"queue_finish", kColComputed, {10, 0, 1}},
    {"suspend_finish", kColComputed, {10, 4, 5}}, {"async_finish", kColComputed, {10, 6, 7}},
};
constexpr Formula kAsyncFormulas[] = {
    {"file position activity", 25,
     {0x01, 0x00, 0x02, 0x00, 0x08, 0x01, 0x00, 0x08, 0x0b, 0x08, 0x03, 0x01, 0x01,
      0x0b, 0x08, 0x04, 0x08, 0x03, 0x02, 0x01, 0x04, 0x08, 0x0c, 0x08, 0x00}},
    {"new file position activity", 32,
     {0x01, 0x00, 0x02, 0x00, 0x08, 0x01, 0x00, 0x08, 0x0b, 0x08, 0x03, 0x01, 0x01, 0x0b, 0x08, 0x04,
      0x08, 0x03, 0x02, 0x01, 0x04, 0x08, 0x0c, 0x08, 0x03, 0x03, 0x01, 0x06, 0x08, 0x0d, 0x08, 0x00}},
    {"fpa queue", 11, {0x01, 0x00, 0x02, 0x00, 0x06, 0x01, 0x00, 0x06, 0x01, 0x06, 0x00}},
    {"delivery rate", 6, {0x01, 0x00, 0x0a, 0x00, 0x0a, 0x00}},
    {"rate vs pos", 6, {0x01, 0x02, 0x0a, 0x02, 0x0a, 0x00}},
};
constexpr Column kPageColumns[] = {
    {"start", kColFloat, {}},     {"finish", kColFloat, {}}, {"page base", kColI64, {}},
    {"page size", kColI64, {}},   {"new_pos", kColComputed, {10, 2, 3}},
};
constexpr Formula kPageFormulas[] = {{"page activity", 6, {0x04, 0x00, 0x02, 0x01, 0x04, 0x00}}};
// Three floats and two 64-bit sizes, the 28 bytes of Trc3.
constexpr Column kSizeColumns[] = {
    {"last", kColFloat, {}},     {"start", kColFloat, {}},    {"finish", kColFloat, {}},
    {"old size", kColI64, {}},   {"new size", kColI64, {}},   {"0", kColComputed, {12, 3, 3}},
};
constexpr Formula kSizeFormulas[] = {
    {"size change background", 8, {0x03, 0x01, 0x04, 0x00, 0x05, 0x02, 0x03, 0x00}},
    {"size change activity", 18,
     {0x03, 0x00, 0x01, 0x00, 0x03, 0x01, 0x03, 0x01, 0x01, 0x03, 0x01, 0x04, 0x01, 0x01, 0x04,
      0x02, 0x04, 0x00}},
};
// Next open pos lies at byte 4 + 4 + 4 = 12 of the record, head included, where _tr_ef_open_info
// patches in the following open's position. The summary block comes right after the name.
constexpr Column kOpenColumns[] = {
    {"start", kColFloat, {}},   {"finish", kColFloat, {}}, {"next open pos", kColI32, {}},
    {"name", kColText, {}},     {"skip", kColSkip, {}},
};
constexpr Formula kOpenFormulas[] = {
    {"open activity", 7, {0x03, 0x01, 0x05, 0x00, 0x02, 0x03, 0x00}}};

constexpr Color kReadColors[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 0}, {255, 0, 255}};
constexpr Color kWriteColors[] = {{0, 0, 255}, {0, 255, 0}, {0, 0, 0}, {255, 0, 255}};
constexpr Color kPrereadColors[] = {{0, 255, 255}, {0, 255, 0}, {0, 0, 0}};
constexpr Color kPageColors[] = {
    {240, 240, 240}, {0, 200, 200}, {0, 0, 255}, {255, 0, 0}, {0, 255, 255}};
constexpr Color kLockedPageColors[] = {
    {153, 153, 153}, {0, 200, 200}, {0, 0, 255}, {255, 0, 0}, {0, 255, 255}};
constexpr Color kSizeColors[] = {{240, 240, 240}, {255, 255, 170}};

}  // namespace

// The first field is the type byte in an event's head, which ties the event to its columns.
const EventDef kEventDefs[9] = {
    {0, "read", kTransferColumns, kTransferFormulas, kReadColors},
    {10, "preread", kAsyncColumns, kAsyncFormulas, kPrereadColors},
    {1, "write", kTransferColumns, kTransferFormulas, kWriteColors},
    {2, "aread", kAsyncColumns, kAsyncFormulas, kReadColors},
    {3, "awrite", kAsyncColumns, kAsyncFormulas, kWriteColors},
    {17, "page info", kPageColumns, kPageFormulas, kPageColors},
    {25, "locked page info", kPageColumns, kPageFormulas, kLockedPageColors},
    {15, "size changes", kSizeColumns, kSizeFormulas, kSizeColors},
    {20, "open info", kOpenColumns, kOpenFormulas, kPageColors},
};

// Offsets count from the block's start, after 8 + 4 leading bytes. An entry takes 10 bytes plus
// its name, so preread is at 12 + 10 + 4 = 26 and the last ends at 133 + 10 + 11 = 154,
// kSummaryBytes. Renaming a kind shifts every later offset and both size constants.
const SummaryKind kSummaryKinds[8] = {
    {0, "read", 12},         {10, "preread", 26},   {1, "write", 43},
    {2, "aread", 58},        {3, "awrite", 73},     {17, "page info", 89},
    {25, "persistent page", 108}, {15, "size change", 133},
};

}  // namespace trace_ef
