// The reports of a counting run: standard output (unless no_stdout), the text report file and
// the XML report file, written round by round. The XML document gets one header and is
// always closed, also when the run ends early after a round was written.
#pragma once

#include <cstdio>
#include <string>

#include "korv_report.h"
#include "korv_status.h"

namespace korv_tool {

class Reports {
 public:
  Reports() = default;
  Reports(const Reports &) = delete;
  Reports &operator=(const Reports &) = delete;
  ~Reports() { close(); }

  // Opens the report files named after file_name (open_korv_output_files): 0 or an error
  // code.
  int open(korv_stat *status, const char *file_name);
  // Gives every item its XML slot: 0 or an error code.
  int number_items(korv_data_item *items, int n);
  // One round: the header on standard output and in the text file when text_header is set,
  // the XML header before the first round only; then every item.
  void write(korv_stat *status, korv_data_item *items, int n, bool text_header);
  // Closes the text file, ends the XML document and closes it; false (after a message that
  // names the file) when a report file did not get all its bytes.
  bool close();

 private:
  void write_text(korv_stat *status, korv_data_item *items, int n, bool header, FILE *f);

  korv_stat *status_ = nullptr;
  std::string file_name_;
  FILE *files_[KORV_NUM_STREAMS] = {};
  korv_print_XML_control control_{};
  bool xml_started_ = false;
};

}  // namespace korv_tool
