// A front end for the data-collection test of the I/O library: runs the task command over one
// back end, broadcasts the parameters with the store mode and exception metric given on its
// command line, and prints, in arrival order, the ids of the I/O library's end-of-run
// records (1051, 1025, 1044) with their tool and metric ids, the header kinds announced,
// and the number of end-of-data markers.
//   dyrn_fe --store N --metric M -- command...
#include <cstdio>
#include <string>

#include "dyrn_fe.h"
#include "dyrn_records.h"

namespace {

std::string seen;

void record_seen(const void *buf, int size, int32_t id) {
  if (id == DYRN_VREL_VIRTUAL_EOF && size == sizeof(dyrn_short_record)) {
    seen += " 1051";
  } else if ((id == DYRN_VREL_TRACE_METRIC_DATA || id == DYRN_VREL_TRACE_METRIC_END) &&
             size == sizeof(dyrn_metric_dataRecord)) {
    const auto *r = static_cast<const dyrn_metric_dataRecord *>(buf);
    char text[96];
    std::snprintf(text, sizeof text, " %d(tool=%d,metric=%d,value=%s)", id, r->tool_id,
                  r->metric_id, r->metric_value >= 0 ? "ok" : std::to_string(r->metric_value).c_str());
    seen += text;
    // The task waits for the order that follows its end record: send it its trace.
    if (id == DYRN_VREL_TRACE_METRIC_END) dyrn_fe::order_trace();
  }
}

}  // namespace

int main(int argc, char **argv) {
  return dyrn_fe::run(argc, argv, {record_seen, [](const dyrn_fe::Result &r) {
    std::string h;
    for (int id : r.headers) h += " " + std::to_string(id);
    std::printf("records%s\nheaders%s\nmarkers %d\ntask %d\n", seen.c_str(), h.c_str(), r.markers,
                r.task);
  }});
}
