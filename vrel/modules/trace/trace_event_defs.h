/* The self-description of the trace event file: the three value tables, the nine event
 * definitions (columns, formulas and colours for a viewer) and the kinds of an open's
 * summary block. Shared by the event file and its data-collection counterpart. */
#ifndef ZELTK_TRACE_EVENT_DEFS_H
#define ZELTK_TRACE_EVENT_DEFS_H

#include <cstdint>
#include <span>

namespace trace_ef {

// Record codes of the event file.
constexpr uint8_t kCodeValueTable = 2;
constexpr uint8_t kCodeTableDesc = 3;
constexpr uint8_t kCodeEvent = 4;
constexpr uint8_t kCodeHeader = 7;

// Column types.
constexpr uint8_t kColI64 = 1, kColI32 = 2, kColFloat = 3, kColComputed = 9, kColText = 11,
                  kColSkip = 15;

struct ValueTable {
  uint8_t level;
  const char *name;
  uint8_t ival_max;
};
extern const ValueTable kValueTables[3];

struct Column {
  const char *name;
  uint8_t type;
  uint8_t compute[3];  // operation and two operand columns, type 9 only
};
struct Formula {
  const char *name;
  uint8_t length;
  uint8_t data[40];
};
struct Color {
  int32_t red, green, blue;
};
struct EventDef {
  uint8_t ival;
  const char *name;
  std::span<const Column> columns;
  std::span<const Formula> formulas;
  std::span<const Color> colors;
};
extern const EventDef kEventDefs[9];

// The kinds of the summary block, in block order, with the place of each entry.
struct SummaryKind {
  int code;
  const char *name;
  int32_t array_offset;
};
extern const SummaryKind kSummaryKinds[8];
constexpr int64_t kSummarySkip = 146;   // bytes after the nskip field
constexpr int32_t kSummaryTypes = 8;
constexpr int kSummaryBytes = 154;      // the whole block

}  // namespace trace_ef

#endif
