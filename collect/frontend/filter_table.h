// Plug-in table of the front end: one row per data filter plug-in file.
#pragma once

#include <array>

namespace dyrn {

struct FilterRow {
  int filter_id;
  const char *so_file;  // a plain name that the runtime resolves
};

inline constexpr int kFilterCount = 54;
extern const std::array<FilterRow, kFilterCount> filter_info;

}  // namespace dyrn
