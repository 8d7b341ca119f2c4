// The front end's header table (labels of the XML data definitions) and string table (the
// texts behind the string indices of the records). Both only grow during a run.
#pragma once

#include <string>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dyrn_records.h"

namespace dyrn {

class HeaderTable {
 public:
  // 1 stored, 0 when (header_id, metrics_id) is already known, -1 when there is no room.
  int fe_process_header(const dyrn_header &h);
  // The data_label of the first header with this metric id, or null.
  const char *get_header_descr(int metrics_id) const;
  // The label, or "NULL" when no header names the metric.
  std::string label(int metrics_id) const;
  // The label made safe for an XML attribute.
  const std::string &escaped_label(int metrics_id) const;
  size_t size() const { return headers_.size(); }

 private:
  struct Label {
    size_t header;        // position of the first header of the metric
    std::string escaped;  // its label for the XML files
  };
  std::vector<dyrn_header> headers_;
  std::unordered_set<uint64_t> known_;          // (header_id, metrics_id) pairs
  std::unordered_map<int, Label> by_metric_;    // metrics_id -> first header's label
};

struct StringRec {
  int old_index;  // the index the records use
  int db_index;   // the position in this table
  std::string string;
  std::string escaped;  // the text made safe for the XML files
};

class StringTable {
 public:
  // The entry's position; -1 for an empty text or when there is no room. A known index keeps
  // its first text.
  int update_string_table(const std::string &text, int index);
  // 0 with the text, or -1 (message 10) with a null text. The index -1 is "no text" and
  // gives the empty text.
  int convert_index_to_string(int index, const std::string **text) const;
  // The same lookup giving the text made safe for the XML files.
  int convert_index_to_xml(int index, const std::string **text) const;
  size_t size() const { return strings_.size(); }

 private:
  int lookup(int index, const std::string **text, bool escaped) const;
  std::vector<StringRec> strings_;
  std::unordered_map<int, size_t> by_index_;  // old_index -> position
};

}  // namespace dyrn
