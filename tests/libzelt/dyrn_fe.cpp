// A front end for the data-collection test of libzelt: runs the task command over one back
// end, broadcasts the parameters with the exception metric given on its command line, and
// prints every counter-engine record that reaches it, in arrival order, with its texts
// resolved through the string records; then the header kinds announced, the number of
// end-of-data markers, the task's exit status and the runtime's result.
//   dyrn_fe --metric M -- command...
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "dyrn_fe.h"
#include "dyrn_records.h"

namespace {

std::map<int, std::string> texts;
std::string seen;

std::string text(int index) {
  if (index == -1) return "-";
  auto it = texts.find(index);
  if (it == texts.end()) return "?" + std::to_string(index);
  std::string out;
  for (char c : it->second) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

template <typename R>
R record(const void *buf, int size) {
  R r{};
  std::memcpy(&r, buf, std::min<size_t>(static_cast<size_t>(size), sizeof r));
  return r;
}

void line(const char *fmt, auto... args) {
  char b[2048];
  std::snprintf(b, sizeof b, fmt, args...);
  seen += b;
  seen += '\n';
}

void record_seen(const void *buf, int size, int32_t id) {
  // A task that uses the I/O library as well waits for the order that answers the I/O
  // library's end record.
  if (id == DYRN_VREL_TRACE_METRIC_END) dyrn_fe::order_trace();
  if (id == DYRN_STRING_DATA) {
    const auto r = record<dyrn_string_dataRecord>(buf, size);
    texts[r.string_table_index] = std::string(r.string, strnlen(r.string, sizeof r.string));
  } else if (id == DYRN_METRIC_DATA) {
    const auto r = record<dyrn_metric_dataRecord>(buf, size);
    line("1023 size=%d task=%d tool=%d metric=%d value=%.3f", size, r.task_id, r.tool_id,
         r.metric_id, r.metric_value);
  } else if (id == DYRN_FILENAME_DATA) {
    const auto r = record<dyrn_filename_dataRecord>(buf, size);
    line("1042 size=%d task=%d type=%d name=%s", size, r.task_id, r.file_type,
         text(r.filename_index).c_str());
  } else if (id == DYRN_KORV_GETRUSAGE_DATA) {
    const auto r = record<dyrn_korv_getrusage_dataRecord>(buf, size);
    line("1011 size=%d task=%d label=%s info=%s utime_ok=%d", size, r.task_id,
         text(r.label_index).c_str(), text(r.info_index).c_str(), r.ru_utime >= 0);
  } else if (id == DYRN_KORV_GROUP_MAP) {
    const auto r = record<dyrn_korv_group_map>(buf, size);
    std::string names, metrics;
    for (const counter_info &c : r.cinfo) names += " " + text(c.counter_label_index);
    for (int i = 0; i < r.num_derived_metrics && i < DYRN_KORV_MAX_DERIVED; ++i)
      metrics += " " + std::to_string(r.minfo[i].metrics_enum) + ":" +
                 text(r.minfo[i].metrics_label_index);
    line("1013 size=%d task=%d group=%d n=%d counters%s metrics%s", size, r.task_id,
         r.counter_group, r.num_derived_metrics, names.c_str(), metrics.c_str());
  } else if (id == DYRN_KORV_COUNTER_DATA) {
    const auto r = record<dyrn_korv_counter_dataRecord>(buf, size);
    line("1012 size=%d task=%d group=%d n=%d label=%s file=%s lines=%d-%d info=%s counted=%d",
         size, r.task_id, r.counter_group, r.num_derived_metrics, text(r.label_index).c_str(),
         text(r.file_index).c_str(), r.region_start, r.region_end,
         text(r.counter_info_index).c_str(), r.counter[3] > 0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  return dyrn_fe::run(argc, argv, {record_seen, [](const dyrn_fe::Result &r) {
    std::string h;
    for (int id : std::set<int>(r.headers.begin(), r.headers.end())) h += " " + std::to_string(id);
    std::printf("%sheaders%s\nmarkers %d\ntask %d\nterminate %d\n", seen.c_str(), h.c_str(),
                r.markers, r.task, r.terminate);
  }});
}
