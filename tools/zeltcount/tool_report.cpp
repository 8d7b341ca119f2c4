// Report rounds of zeltcount and zeltstat on standard output, in the text file and in the
// XML file.
#include "tool_report.h"

namespace korv_tool {

int Reports::open(korv_stat *status, const char *file_name) {
  status_ = status;
  file_name_ = file_name != nullptr ? file_name : "";
  return open_korv_output_files(status, file_name, files_);
}

int Reports::number_items(korv_data_item *items, int n) {
  for (int i = 0; i < n; ++i) {
    if (const int rc = korv_print_XML_control_init(&items[i], &control_)) return rc;
  }
  return 0;
}

void Reports::write_text(korv_stat *status, korv_data_item *items, int n, bool header,
                         FILE *f) {
  if (header) print_korv_header(status, items, f);
  for (int i = 0; i < n; ++i) {
    print_resource_utilization(status, &items[i], f);
    print_counter_values(status, &items[i], f);
    print_derived_metrics(status, &items[i], f);
  }
  std::fflush(f);
}

void Reports::write(korv_stat *status, korv_data_item *items, int n, bool text_header) {
  if (items == nullptr) n = 0;
  if (!status->flags.no_stdout) write_text(status, items, n, text_header, stdout);
  if (FILE *text = files_[KORV_STREAM_TEXT]) write_text(status, items, n, text_header, text);
  if (FILE *xml = files_[KORV_STREAM_XML]) {
    if (!xml_started_) print_korv_header_xml(status, items, xml, &control_);
    xml_started_ = true;
    for (int i = 0; i < n; ++i) {
      print_rusage_values_xml(status, &items[i], xml, &control_);
      print_counter_values_xml(status, &items[i], xml, &control_);
    }
    std::fflush(xml);
  }
}

bool Reports::close() {
  if (FILE *xml = files_[KORV_STREAM_XML]) {
    // A document without its header gets one, so that the file is never left half made.
    if (!xml_started_) print_korv_header_xml(status_, nullptr, xml, &control_);
    std::fputs("</korvdata>\n", xml);
  }
  bool whole = close_korv_output_files(file_name_.c_str(), files_) == 0;
  // Standard output carries the report too: one lost there (a full disk, a closed pipe) is
  // no success either.
  if (status_ != nullptr && !status_->flags.no_stdout &&
      (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    std::fprintf(stderr, "Error - the report on standard output could not be written\n");
    whole = false;
  }
  for (FILE *&f : files_) f = nullptr;
  korv_print_XML_control_free(&control_);
  xml_started_ = false;
  return whole;
}

}  // namespace korv_tool
