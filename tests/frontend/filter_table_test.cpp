// The plug-in table handed to the runtime: size, order and the rows of our own plug-ins.
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "filter_table.h"

namespace {

TEST(FilterTable, PinnedRows) {
  const auto &t = dyrn::filter_info;
  // Must stay fatal and come first: the pinned rows below index up to 53, the last of 54, so a
  // shorter table would be read past its end.
  ASSERT_EQ(t.size(), 54u);
  struct Row {
    size_t index;
    int id;
    const char *file;
  };
  for (const Row &r : {Row{0, 43, "common_flt.so"}, Row{4, 1, "mpi_trace_hdr_flt.so"},
                       Row{19, 42, "filename_hdr_flt.so"}, Row{20, 1023, "metric_data_flt.so"},
                       Row{36, 1042, "filename_data_flt.so"},
                       Row{43, 32, "vrel_trace_table_column_desc_hdr_flt.so"},
                       Row{53, 1037, "vrel_trace_stuff_data_flt.so"}}) {
    // The index counts from 0 but the message counts from 1, so a mismatch at index 19 is reported
    // as row 20.
    EXPECT_EQ(t[r.index].filter_id, r.id) << "row " << r.index + 1;
    EXPECT_STREQ(t[r.index].so_file, r.file) << "row " << r.index + 1;
  }
  std::set<int> ids;
  for (const auto &row : t) {
    // insert() returns false in second when the id is already in the set, which catches duplicates
    // wherever they stand.
    EXPECT_TRUE(ids.insert(row.filter_id).second) << "filter id " << row.filter_id << " twice";
    EXPECT_EQ(std::string(row.so_file).find('/'), std::string::npos) << row.so_file;
  }
  // Presence only: ids such as 1001 and 1013 may sit in any row.
  for (int own : {43, 1001, 1013, 1020, 1023, 1024, 1025, 1032, 1042, 32})
    EXPECT_TRUE(ids.count(own)) << own;
}

}  // namespace
