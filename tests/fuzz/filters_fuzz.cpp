// Fuzz target: the filter plug-ins inside one agent. An input is a stream of records (see
// fuzz::Records); the first byte of each picks the plug-in that gets the rest, as the
// runtime hands a record to the plug-in of its filter id. At the input's end every
// successor's end-of-data marker reaches the common plug-in, which releases the store.
//
// The plug-ins run against a stand-in of the runtime in this program (it exports the
// runtime's calls, so the plug-ins and their libraries bind to them). The parameter record
// 2001 comes from the front end, not from a task: the harness passes it on bounded (up to
// kBackends back ends, store files in the working directory).
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dyrn_records.h"
#include "fuzz_support.h"
#include "trell.h"

namespace {

constexpr int kSuccessors = 2;
constexpr int kBackends = 8;
const int kSuccessorIds[kSuccessors] = {0, 1};

const char *const kPlugins[] = {
    "common_flt", "metric_data_flt", "korv_groupmap_data_flt", "filename_data_flt",
    "mpi_trace_metric_data_flt", "vrel_trace_metric_data_flt", "mpi_trace_data_flt",
    "vrel_trc1_data_flt", "vrel_trace_table_column_desc_data_flt",
    "vrel_trace_table_column_desc_hdr_flt"};
constexpr size_t kNumPlugins = sizeof kPlugins / sizeof kPlugins[0];
trell_filter_input_fn inputs[kNumPlugins];

// Everything a plug-in sends must lie inside what it was given to send.
void check_bufs(int num_bufs, void **bufs, int *sizes) {
  for (int i = 0; i < num_bufs; ++i) {
    if (sizes[i] < 0 || (sizes[i] > 0 && bufs[i] == nullptr))
      fuzz::fault("a buffer of %d bytes at %p was sent", sizes[i], bufs[i]);
    // The copy reads every byte, where the address checks see it.
    const auto *b = static_cast<const char *>(bufs[i]);
    const std::vector<char> sent(b, b + sizes[i]);
  }
}

void input(size_t plugin, void *rec, int size) {
  std::vector<char> copy(static_cast<const char *>(rec), static_cast<const char *>(rec) + size);
  inputs[plugin](nullptr, 0, copy.data(), size);
}

}  // namespace

// The runtime's calls inside an agent.
extern "C" int TRELL_Query(int code, void *out) {
  int *o = static_cast<int *>(out);
  switch (code) {
    case TRELL_NUM_BACKENDS: *o = kBackends; return 0;
    case TRELL_AGENT_ID: *o = 100; return 0;
    case TRELL_NUM_SUCCESSORS: *o = kSuccessors; return 0;
    case TRELL_SUCCESSOR_IDLIST: std::copy(kSuccessorIds, kSuccessorIds + kSuccessors, o); return 0;
    default: return TRELL_EINVAL;
  }
}
extern "C" int TRELL_Filter_upload(int, trell_group_t, int num_bufs, void **bufs, int *sizes) {
  check_bufs(num_bufs, bufs, sizes);
  return 0;
}
extern "C" int TRELL_Filter_bcast(int, int, const int *, int num_bufs, void **bufs, int *sizes) {
  check_bufs(num_bufs, bufs, sizes);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz::enter_work_dir("filters", argc, argv);
  for (size_t i = 0; i < kNumPlugins; ++i) {
    const std::string path = std::string(FLT_DIR) + "/" + kPlugins[i] + ".so";
    void *h = dlopen(path.c_str(), RTLD_NOW);
    void *f = h ? dlsym(h, "filter_input") : nullptr;
    if (f == nullptr) fuzz::fault("cannot load %s: %s", path.c_str(), dlerror());
    inputs[i] = reinterpret_cast<trell_filter_input_fn>(f);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The front end creates the store files before the parameters go down.
  for (const char *name : {"mpi.store", "vrel.store"})
    if (FILE *f = std::fopen(name, "a")) std::fclose(f);
  fuzz::Records records(data, size);
  for (std::span<const uint8_t> r; records.next(r);) {
    if (r.empty()) continue;
    const size_t plugin = r[0] % kNumPlugins;
    std::vector<uint8_t> rec(r.begin() + 1, r.end());
    int32_t id = 0;
    if (rec.size() >= 4) std::memcpy(&id, rec.data(), 4);
    if (id == COMMAND_PARAM_DATA_ID) {
      down_filter_data dfd{};
      std::memcpy(&dfd, rec.data(), std::min(rec.size(), sizeof dfd));
      dfd.total_num_be = std::clamp(dfd.total_num_be, 0, kBackends);
      std::snprintf(dfd.mpi_fname, sizeof dfd.mpi_fname, "mpi.store");
      std::snprintf(dfd.vrel_fname, sizeof dfd.vrel_fname, "vrel.store");
      input(plugin, &dfd, sizeof dfd);
      continue;
    }
    if (rec.empty()) continue;
    input(plugin, rec.data(), static_cast<int>(rec.size()));
  }
  dyrn_end_of_data end{};
  end.marker = end.marker2 = -1;
  for (int s = 0; s < kSuccessors; ++s) input(0, &end, sizeof end);
  return 0;
}
