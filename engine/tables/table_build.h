// Compile-time assembly of an architecture's tables from one event list and one group table.
// The event list is the single source of every raw code: a group counter's code is the code
// of the event it names, so the two can never disagree.
#ifndef KORV_TABLES_TABLE_BUILD_H
#define KORV_TABLES_TABLE_BUILD_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "korv_tables.h"

namespace korv::tables {

struct EventRow {
  const char *short_name;
  uint32_t raw_code;
  const char *long_name;
};

using GroupRow = std::array<int, KORV_MAX_COUNTERS>;

template <std::size_t E, std::size_t G>
struct ArchTables {
  static constexpr std::size_t kCells = KORV_MAX_COUNTERS * E;
  static constexpr std::size_t kGroupCells = KORV_MAX_COUNTERS * (G + 1);  // + the zero row
  std::array<const char *, kCells> short_names{};
  std::array<const char *, kCells> long_names{};
  std::array<int64_t, kGroupCells> group_list{};
  std::array<int64_t, kGroupCells> mmcr_map{};
};

// Every counter offers the same event list; a group row holds event indices for counters
// 1 to 4. An index outside the list stops the compilation.
template <std::size_t E, std::size_t G>
consteval ArchTables<E, G> build(const std::array<EventRow, E> &events,
                                 const std::array<GroupRow, G> &groups) {
  ArchTables<E, G> t{};
  for (std::size_t c = 0; c < KORV_MAX_COUNTERS; ++c) {
    for (std::size_t e = 0; e < E; ++e) {
      t.short_names[c * E + e] = events[e].short_name;
      t.long_names[c * E + e] = events[e].long_name;
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    for (std::size_t c = 0; c < KORV_MAX_COUNTERS; ++c) {
      const int e = groups[g][c];
      if (e < 0 || static_cast<std::size_t>(e) >= E) throw "group names an event outside the list";
      t.group_list[g * KORV_MAX_COUNTERS + c] = e;
      // The raw code goes into a 64-bit config word sign-extended from 32 bits.
      t.mmcr_map[g * KORV_MAX_COUNTERS + c] = static_cast<int32_t>(events[e].raw_code);
    }
  }
  return t;
}

template <std::size_t E, std::size_t G>
constexpr event_name_list describe(int32_t arch_code, const ArchTables<E, G> &t) {
  return event_name_list{arch_code,
                         KORV_MAX_COUNTERS,
                         static_cast<int32_t>(E),
                         static_cast<int32_t>(G),
                         t.short_names.data(),
                         t.long_names.data(),
                         t.group_list.data(),
                         t.mmcr_map.data()};
}

}  // namespace korv::tables

#endif
