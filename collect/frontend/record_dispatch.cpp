// Record dispatch of the front end. For now the records are only accepted and counted; the
// XML visualisation files and the trace files are written here once they exist.
#include "record_dispatch.h"

#include <atomic>

namespace dyrn {
namespace {
std::atomic<long> g_records{0};
}

void process_data(const void *record, int size) {
  if (record && size > 0) g_records.fetch_add(1, std::memory_order_relaxed);
}

void complete_trace_files(std::FILE *) {}

void close_dyrn_viz_files() {}

long records_processed() { return g_records.load(std::memory_order_relaxed); }

}  // namespace dyrn
