// Cost per record of the filter plug-ins inside one agent that holds N tasks, for N = 64 and
// N = 4096, in interleaved rounds (each in a fresh process, as an agent is). Every task sends
// what a task of a real job sends through this agent: its headers' worth of string records,
// two file-name records, a group map, its metric, five I/O summary records, an I/O trace
// metric with its end record and its end-of-data marker; at the last marker the agent
// releases its store. The work per record should not grow with the number of tasks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dyrn_records.h"
#include "trell.h"

namespace {

int g_tasks = 0;
long g_uploads = 0;

using Input = int (*)(void *, trell_group_t, void *, int);

Input load(const std::string &dir, const char *file) {
  void *h = dlopen((dir + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "%s\n", dlerror());
    _exit(2);
  }
  return reinterpret_cast<Input>(dlsym(h, "filter_input"));
}

template <class R>
void put(Input in, R &r, int size = sizeof(R)) {
  in(nullptr, -1, &r, size);
}

// The agent's work for `n` tasks; returns the nanoseconds per record handed to it.
double agent_round(int n) {
  g_tasks = n;
  Input common = load(FLT_DIR, "common_flt.so"), names = load(FLT_DIR, "filename_data_flt.so"),
        groups = load(FLT_DIR, "korv_groupmap_data_flt.so"),
        metric = load(FLT_DIR, "metric_data_flt.so"),
        trace_metric = load(FLT_DIR, "vrel_trace_metric_data_flt.so"),
        summary = load(OUTSIDE_DIR, "vrel_viz1_data_flt.so"),
        summary_hdr = load(OUTSIDE_DIR, "vrel_viz1_hdr_flt.so");
  down_filter_data d{};
  d.data_id = COMMAND_PARAM_DATA_ID, d.exmetric = ELAPSED_TIME, d.excount = 10;
  d.total_num_be = n, d.trace_store = MEMORY_STORE;
  put(common, d);
  long records = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < n; ++t) {
    const std::string own = std::to_string(t);
    const std::string texts[] = {"task" + own + ".viz", "task" + own + ".iot", "cycles",
                                 "counter-" + std::to_string(t % 2), "ipc", "data" + own + ".in"};
    for (int i = 0; i < 6; ++i) {
      dyrn_string_dataRecord s{};
      s.data_id = DYRN_STRING_DATA, s.task_id = t, s.agent_id = t, s.string_table_index = i;
      std::snprintf(s.string, sizeof s.string, "%s", texts[i].c_str());
      put(common, s);
    }
    for (int type : {DYRN_KORV_RUSAGE_COUNTER_FILE, DYRN_VREL_TRACE_FILE}) {
      dyrn_filename_dataRecord f{DYRN_FILENAME_DATA, 0, t, t, type, type == 3 ? 0 : 1};
      put(names, f);
    }
    dyrn_korv_group_map gm{};
    gm.data_id = DYRN_KORV_GROUP_MAP, gm.task_id = t, gm.agent_id = t;
    gm.num_counter = 2, gm.num_derived_metrics = 1;
    gm.cinfo[0].counter_label_index = 2, gm.cinfo[1].counter_label_index = 3;
    gm.minfo[0].metrics_label_index = 4;
    put(groups, gm, DYRN_KORV_GROUP_MAP_SENT_SIZE(1));
    dyrn_metric_dataRecord m{DYRN_METRIC_DATA, 0, t, t, DYRN_TOOL_KORV, ELAPSED_TIME, 1.0 * t};
    put(metric, m);
    dyrn_header h{};
    h.header_id = 15, h.data_id = 1015, h.data_type = DYRN_STRING_INDEX, h.data_offset = 24;
    h.data_length = 4, h.tool_id = DYRN_TOOL_VREL, h.metrics_id = VREL_FILE;
    put(summary_hdr, h);
    for (int i = 0; i < 5; ++i) {
      dyrn_vrel_viz1_dataRecord v{};
      v.data_id = DYRN_VREL_VIZ1_DATA, v.task_id = t, v.agent_id = t;
      v.file_index = 5, v.label_index = 2;
      put(summary, v);
    }
    dyrn_metric_dataRecord tm{DYRN_VREL_TRACE_METRIC_DATA, 0, t, t, DYRN_TOOL_VREL, 0, 0.5 * t};
    dyrn_metric_dataRecord tm_end = tm;
    tm_end.data_id = DYRN_VREL_TRACE_METRIC_END;
    put(trace_metric, tm);
    put(trace_metric, tm_end);
    records += 6 + 2 + 1 + 1 + 1 + 5 + 2;
  }
  for (int t = 0; t < n; ++t) {
    dyrn_end_of_data eod{-1, 0, -1, {}};
    std::memcpy(eod.unused, &t, sizeof t);
    put(common, eod);
    ++records;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  if (g_uploads == 0) _exit(3);
  return ns / static_cast<double>(records);
}

// One round in a fresh process: the libraries keep one instance per process.
double round_in_child(int n) {
  int p[2];
  if (pipe(p) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    const double ns = agent_round(n);
    if (write(p[1], &ns, sizeof ns) != sizeof ns) _exit(4);
    _exit(0);
  }
  close(p[1]);
  double ns = -1;
  if (read(p[0], &ns, sizeof ns) != sizeof ns) ns = -1;
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return ns;
}

}  // namespace

// The runtime calls the plug-ins make inside their agent.
extern "C" int TRELL_Query(int code, void *out) {
  int *o = static_cast<int *>(out);
  switch (code) {
    case TRELL_NUM_BACKENDS: *o = g_tasks; return 0;
    case TRELL_AGENT_ID: *o = g_tasks; return 0;
    case TRELL_NUM_SUCCESSORS: *o = g_tasks; return 0;
    case TRELL_SUCCESSOR_IDLIST:
      for (int i = 0; i < g_tasks; ++i) o[i] = i;
      return 0;
    default: return TRELL_EINVAL;
  }
}

extern "C" int TRELL_Filter_upload(int, trell_group_t, int, void **, int *) {
  ++g_uploads;
  return 0;
}

extern "C" int TRELL_Filter_bcast(int, int, const int *, int, void **, int *) { return 0; }

int main() {
  constexpr int kRounds = 7, kSmall = 64, kLarge = 4096;
  std::vector<double> small, large;
  for (int r = 0; r < kRounds; ++r) {
    small.push_back(round_in_child(kSmall));
    large.push_back(round_in_child(kLarge));
  }
  auto report = [](const char *what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-14s min %8.1f  median %8.1f  max %8.1f  ns/record\n", what, v.front(),
                v[v.size() / 2], v.back());
    return v[v.size() / 2];
  };
  std::printf("one agent, %d rounds each, interleaved\n", kRounds);
  const double a = report("64 tasks", small), b = report("4096 tasks", large);
  std::printf("ratio 4096/64 (median): %.2f\n", b / a);
  return 0;
}
