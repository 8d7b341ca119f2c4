// Hand-built data-collection records for the front end's dispatch tests.
#pragma once

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "dyrn_records.h"
#include "record_dispatch.h"

namespace fe_test {

// Passes the raw bytes of r to process_data. The size defaults to the whole struct; a record with
// a variable tail, such as a counter record, is sent with a smaller size, so its unused end is not
// part of what is dispatched.
template <class R>
void send(dyrn::RecordDispatch &d, const R &r, int size = static_cast<int>(sizeof(R))) {
  d.process_data(&r, size);
}

inline void header(dyrn::RecordDispatch &d, int header_id, int metrics_id, const char *label,
                   int tool_id = DYRN_TOOL_KORV) {
  dyrn_header h{};
  h.header_id = header_id;
  h.data_id = 1000 + header_id;
  h.tool_id = tool_id;
  h.metrics_id = metrics_id;
  // h starts zeroed and the copy stops one byte short of the field, so an overlong label is cut
  // but still ends in a NUL.
  std::strncpy(h.data_label, label, sizeof h.data_label - 1);
  send(d, h);
}

inline void text(dyrn::RecordDispatch &d, int index, const std::string &t) {
  dyrn_string_dataRecord s{};
  s.data_id = DYRN_STRING_DATA;
  s.string_table_index = index;
  std::memcpy(s.string, t.data(), std::min(t.size(), sizeof s.string - 1));
  send(d, s);
}

inline void file_name(dyrn::RecordDispatch &d, int task, int type, int index, int world = 0) {
  dyrn_filename_dataRecord f{DYRN_FILENAME_DATA, world, task, task, type, index};
  send(d, f);
}

template <class R>
R head(int data_id, int task, int world = 0) {
  R r;
  // Clears the padding as well as the fields, so a record's raw bytes can be compared with a file.
  std::memset(&r, 0, sizeof r);
  r.data_id = data_id;
  r.world_id = world;
  r.task_id = task;
  r.agent_id = task;
  return r;
}

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// xmllint's verdict on the file; true when xmllint is not installed.
inline bool well_formed(const std::string &path) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) return true;
  return std::system(("xmllint --noout '" + path + "'").c_str()) == 0;
}

}  // namespace fe_test
