// Records per second through the front end's record dispatch (the work of its callback
// thread), for 64, 256, 1024 and 4096 tasks, beside a baseline that only copies the same
// records into one buffered file, as the raw dump does. Each task has an MPI, a counter and
// an I/O summary file, an I/O trace file and an MPI interim file; every round sends, per
// task, an MPI call site and summary, a counter record, an I/O summary, an I/O trace event
// and an MPI trace event, the tasks taking turns as at the top of a tree. The runs of ours
// and of the baseline alternate, several rounds each; min, median and max of the records per
// second of the whole run are printed, with the medians of the body's cost per record (wall
// and processor time) and of the seconds that the files' creation (setup) and the end of the
// run take.
//   dyrn_fe_dispatch_bench [runs] [body records per case] [tasks, else 64 to 4096]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "dyrn_records.h"
#include "record_dispatch.h"
#include "../bench_figures.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  std::vector<std::vector<unsigned char>> setup, body;
};

template <class R>
void add(std::vector<std::vector<unsigned char>> &out, const R &r, size_t size = sizeof(R)) {
  auto p = reinterpret_cast<const unsigned char *>(&r);
  out.emplace_back(p, p + size);
}

template <class R>
R rec(int id, int task) {
  R r;
  std::memset(&r, 0, sizeof r);
  r.data_id = id;
  r.task_id = task;
  r.agent_id = task;
  return r;
}

// Texts of task t use indices t * 100 + k, as job-unique indices do.
Stream make_stream(int tasks, int rounds) {
  Stream s;
  auto header = [&](int hid, int metric, const char *label) {
    dyrn_header h{};
    h.header_id = hid, h.data_id = 1000 + hid, h.tool_id = 1, h.metrics_id = metric;
    std::snprintf(h.data_label, sizeof h.data_label, "%s", label);
    add(s.setup, h);
  };
  for (int m = MPI_CALL_COUNT; m <= MPI_CALL_BYTES; ++m) header(8, m, "mpi metric");
  for (int m = KORV_EXEC_TIME; m <= KORV_OVERHEAD_TIME; ++m) header(12, m, "korv metric");
  for (int m = VREL_COUNT; m <= VREL_BACK_SEEK_AVG; ++m) header(16, m, "vrel metric");
  auto text = [&](int index, const std::string &t) {
    dyrn_string_dataRecord r{};
    r.data_id = DYRN_STRING_DATA, r.string_table_index = index;
    std::snprintf(r.string, sizeof r.string, "%s", t.c_str());
    add(s.setup, r);
  };
  text(1, "job.mpt");
  auto file_name = [&](int task, int type, int index) {
    dyrn_filename_dataRecord f{DYRN_FILENAME_DATA, 0, task, task, type, index};
    add(s.setup, f);
  };
  file_name(0, DYRN_MPI_TRACE_FILE, 1);
  for (int t = 0; t < tasks; ++t) {
    const int b = 1000 + t * 100;
    const std::string n = std::to_string(t);
    text(b + 0, "out/mpi_" + n + ".viz");
    text(b + 1, "out/korv_" + n + ".viz");
    text(b + 2, "out/vrel_" + n + ".viz");
    text(b + 3, "out/io_" + n + ".iot");
    text(b + 4, "MPI_Send");
    text(b + 5, "ring.c");
    text(b + 6, "section " + n);
    text(b + 7, "data.in");
    for (int type : {DYRN_MPI_CALLSITE_SUMMARY_FILE, DYRN_KORV_RUSAGE_COUNTER_FILE,
                     DYRN_VREL_TRACE_FILE, DYRN_VREL_SUMMARY_FILE})
      file_name(t, type, b + (type == DYRN_MPI_CALLSITE_SUMMARY_FILE ? 0
                              : type == DYRN_KORV_RUSAGE_COUNTER_FILE ? 1
                              : type == DYRN_VREL_SUMMARY_FILE   ? 2
                                                                 : 3));
    auto start = rec<dyrn_mpi_caller_start>(DYRN_MPI_CALLER_TSTART_DATA, t);
    add(s.setup, start);
    auto h = rec<dyrn_vrel_trace_header4>(DYRN_VREL_TR_FILE_DATA4, t);
    h.code = 7, h.first_open_pos = h.last_open_pos = h.first_member_pos = h.last_member_pos = -1;
    add(s.setup, h);
  }
  for (int r = 0; r < rounds; ++r)
    for (int t = 0; t < tasks; ++t) {
      const int b = 1000 + t * 100;
      auto cs = rec<dyrn_mpi_callsite_dataRecord>(DYRN_MPI_CALLSITE_DATA, t);
      cs.call_count = r, cs.call_time = 0.001 * r, cs.call_bytes = 4096.0 * r;
      cs.start_line = 10, cs.end_line = 20, cs.thread_index = b + 6, cs.label_index = b + 4;
      cs.file_index = b + 5, cs.parent_index = b + 6;
      add(s.body, cs);
      auto sum = rec<dyrn_mpi_summary_dataRecord>(DYRN_MPI_SUMMARY_DATA, t);
      sum.func_count = r, sum.func_time = 0.5 * r, sum.thread_index = b + 6;
      sum.label_index = b + 4, sum.parent_index = b + 6;
      add(s.body, sum);
      auto cr = rec<dyrn_korv_counter_dataRecord>(DYRN_KORV_COUNTER_DATA, t);
      cr.num_counter = 4, cr.num_derived_metrics = 2, cr.counter_group = 1;
      cr.exec_time = 1.25 * r, cr.label_index = b + 6, cr.file_index = b + 5;
      cr.counter_info_index = b + 6;
      for (int c = 0; c < 4; ++c) cr.counter[c] = 1000003LL * (r + c);
      cr.derived_metrics[0] = 3.5 * r, cr.derived_metrics[1] = 0.25;
      add(s.body, cr, DYRN_KORV_COUNTER_SENT_SIZE(2));
      auto v = rec<dyrn_vrel_viz2_dataRecord>(DYRN_VREL_VIZ2_DATA, t);
      v.event_count = r, v.cum_time = 0.125f, v.cum_requested = 8192LL * r;
      v.cum_delivered = 8192LL * r, v.label_index = b + 4, v.file_index = b + 7;
      add(s.body, v);
      auto e = rec<dyrn_vrel_trc1_dataRecord>(DYRN_VREL_TRC1_DATA, t);
      e.code = 4, e.offset = 512LL * r, e.nbytes = 512, e.queue = 0.5f;
      add(s.body, e);
      auto ev = rec<eventRecord>(DYRN_TRACE_DATA, t);
      ev.event = 40, ev.tbeg = r, ev.tend = r + 0.5, ev.bytes = 64;
      add(s.body, ev);
    }
  return s;
}

size_t count_records(const Stream &s) { return s.setup.size() + s.body.size(); }

// Seconds of the three phases of one run: the tasks' file names and headers (the files are
// created), the body records, and the end of the run (trace assembly, closing).
struct Phases {
  double setup = 0, body = 0, end = 0;
  double body_cpu = 0;  // processor seconds of the body: less disturbed by a busy machine
  double total() const { return setup + body + end; }
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

Phases run_ours(const Stream &s, int tasks, const std::string &dir) {
  Phases p;
  std::filesystem::create_directories(dir);
  if (chdir(dir.c_str()) != 0) return p;
  auto t = Clock::now();
  auto lap = [&t] {
    const auto now = Clock::now();
    const double secs = std::chrono::duration<double>(now - t).count();
    t = now;
    return secs;
  };
  {
    dyrn::DispatchSetup setup;
    setup.count_bes = tasks;
    setup.trace_store = 1;
    dyrn::RecordDispatch d(setup);
    for (const auto &r : s.setup) d.process_data(r.data(), static_cast<int>(r.size()));
    p.setup = lap();
    const double cpu0 = thread_cpu_seconds();
    for (const auto &r : s.body) d.process_data(r.data(), static_cast<int>(r.size()));
    p.body_cpu = thread_cpu_seconds() - cpu0;
    p.body = lap();
    d.complete_trace_files(nullptr);
    d.close_dyrn_viz_files();
  }
  p.end = lap();
  if (chdir("/") != 0) return p;
  std::filesystem::remove_all(dir);
  return p;
}

double run_raw(const Stream &s, const std::string &dir) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/raw.dump";
  const auto t0 = Clock::now();
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return -1;
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  for (const auto &r : s.setup) std::fwrite(r.data(), 1, r.size(), f);
  for (const auto &r : s.body) std::fwrite(r.data(), 1, r.size(), f);
  std::fclose(f);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::filesystem::remove_all(dir);
  return static_cast<double>(count_records(s)) / secs;
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const long per_case = argc > 2 ? std::atol(argv[2]) : 600000;  // body records per case
  char tmpl[] = "/tmp/dyrn_fe_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string base = tmpl;
  std::printf("%-6s %-8s %13s %13s %13s %9s %9s %8s %8s %13s %7s\n", "tasks", "records",
              "rec/s min", "rec/s median", "rec/s max", "body ns", "body cpu", "setup s",
              "end s", "raw rec/s", "ratio");
  std::vector<int> cases = {64, 256, 1024, 4096};
  if (argc > 3) cases = {std::max(1, std::atoi(argv[3]))};
  for (int tasks : cases) {
    const int rounds = static_cast<int>(std::max<long>(1, per_case / (6L * tasks)));
    const Stream s = make_stream(tasks, rounds);
    std::vector<double> ours, body, body_cpu, setup, end, raw;
    for (int r = 0; r < runs; ++r) {
      const Phases p = run_ours(s, tasks, base + "/ours");
      ours.push_back(static_cast<double>(count_records(s)) / p.total());
      body.push_back(1e9 * p.body / static_cast<double>(s.body.size()));
      body_cpu.push_back(1e9 * p.body_cpu / static_cast<double>(s.body.size()));
      setup.push_back(p.setup);
      end.push_back(p.end);
      raw.push_back(run_raw(s, base + "/raw"));
    }
    const Figures o = figures(ours), w = figures(raw);
    std::printf("%-6d %-8zu %13.0f %13.0f %13.0f %9.1f %9.1f %8.3f %8.3f %13.0f %7.3f\n", tasks,
                count_records(s), o.min, o.median, o.max, figures(body).median,
                figures(body_cpu).median, figures(setup).median, figures(end).median, w.median,
                o.median / w.median);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(base);
  return 0;
}
