// End of run: every section's items merged into one vector with their descriptive texts,
// named, headed by the resource-usage item and aggregated; then the reports (file mode) or
// the data-collection records.
#include <sys/resource.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "counter_records.h"
#include "dyrn_loader.h"
#include "korv_arch.h"
#include "korv_backend.h"
#include "korv_errors.h"
#include "korv_report.h"
#include "libzelt.h"
#include "libzelt_state.h"
#include "output_naming.h"

namespace {

bool env_starts_yes(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr && (*v == '1' || *v == 'Y' || *v == 'y');
}

std::string format(const char *fmt, auto... args) {
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

int low32(pthread_t t) { return static_cast<int>(static_cast<uint32_t>(t)); }

std::string inclusive_description(const korv_inst &r) {
  const char *label = r.label ? r.label : "";
  const char *file = r.file ? r.file : "";
  std::string d = format(" Instrumented section: %d - Label: %s\n  process: %d, thread: %d\n", r.id,
                         label, static_cast<int>(r.my_pid), low32(r.my_tid));
  d += format("  file: %s, lines: %d <--> %d\n", file, r.start_line, r.stop_line);
  switch (r.context & KORV_CONTEXT_MASK) {
    case 1: d += "  Context is thread context.\n"; break;
    case 2: d += "  Context is process context.\n"; break;
    case 3: d += "  Context is group context.\n"; break;
    default: d += format("  Illegal context %d\n", r.context); break;
  }
  if (r.parent != nullptr)
    d += format("  ID of parent instrumented section is %d\n", r.parent->id);
  else
    d += "  No parent for instrumented section.\n";
  d += "\n Inclusive timings and counter values:\n";
  return d;
}

std::string xml_attributes(const korv_inst &r, bool exclusive) {
  const std::string label = korv_xml_escape(r.label ? r.label : "");
  const std::string file = korv_xml_escape(r.file ? r.file : "");
  std::string a = exclusive ? "label=\"excl:" + label + "\" " : "label=\"" + label + "\" ";
  a += "file=\"" + file + "\" ";
  a += format("start=\"%d\" end=\"%d\" >\n  <extra_info>\n    %s values for section id %d\n  </extra_info",
              r.start_line, r.stop_line, exclusive ? "exclusive" : "inclusive", r.id);
  return a;
}

// Gives a section's items their slots and texts and appends copies of them to merged.
int append_section(korv_inst &r, std::deque<std::string> &texts, korv_event_vector &merged,
                   int &length) {
  if (r.label != nullptr)
    for (char *c = r.label; *c; ++c)
      if (*c == ' ') *c = '_';
  const auto describe = [&](korv_event_vector v, int n, bool exclusive) -> int {
    for (int i = 0; i < n; ++i) {
      v[i].xml_element_id = i + 1;
      v[i].count = r.count;  // the section's entries, printed with its values
      texts.push_back(exclusive ? "\n Exclusive timings and counter values:\n"
                                : inclusive_description(r));
      v[i].description = texts.back().c_str();
      texts.push_back(xml_attributes(r, exclusive));
      v[i].xml_descr = texts.back().c_str();
    }
    return n > 0 ? clone_event_vector(&merged, &length, KORV_INIT_KEEP_APPEND, v, n) : 0;
  };
  if (const int rc = describe(r.inclusive, r.num_inclusive, false)) return rc;
  return describe(r.exclusive, r.exclusive_on ? r.num_exclusive : 0, true);
}

void send_metric_record(int metric) {
  dyrn_metric_dataRecord m{};
  m.data_id = DYRN_METRIC_DATA;
  m.world_id = static_cast<int32_t>(master_status.world_id);
  m.task_id = static_cast<int32_t>(master_status.world_rank);
  m.agent_id = agent_id;
  m.tool_id = DYRN_TOOL_KORV;
  m.metric_id = metric;
  if (metric == ELAPSED_TIME) {
    timeval now;
    gettimeofday(&now, nullptr);
    m.metric_value = static_cast<double>(now.tv_sec - tm.tv_sec) +
                     static_cast<double>(now.tv_usec - tm.tv_usec) * 1e-6;
  } else {
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) {
      std::fprintf(stderr, getmsg_zeltk_korv(133), "getrusage", errno);
    } else {
      m.metric_value = static_cast<double>((ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
                                           ru.ru_utime.tv_usec / 1000 + ru.ru_stime.tv_usec / 1000);
    }
  }
  DYRN_Header_output_ptr(DYRN_TOOL_KORV, DYRN_METRIC_HEADER);
  void *bufs[1] = {&m};
  int sizes[1] = {sizeof m};
  DYRN_Send_ptr(-1, bufs, sizes);
}

int send_file_name_record() {
  char *name = unique_fname("zeltk", "korv", master_status.program_name, "viz", 0);
  if (name == nullptr) return KORV_ERROR_CODE(KORV_ERR_FILE_NAME, errno);
  dyrn_filename_dataRecord f{};
  f.data_id = DYRN_FILENAME_DATA;
  f.world_id = static_cast<int32_t>(master_status.world_id);
  f.task_id = static_cast<int32_t>(master_status.world_rank);
  f.agent_id = agent_id;
  f.file_type = DYRN_KORV_RUSAGE_COUNTER_FILE;
  f.filename_index = DYRN_get_string_index_ptr(name, f.world_id, f.task_id, agent_id);
  std::free(name);
  DYRN_Header_output_ptr(DYRN_TOOL_ALL, DYRN_FILENAME_HEADER);
  void *bufs[1] = {&f};
  int sizes[1] = {sizeof f};
  DYRN_Send_ptr(-1, bufs, sizes);
  DYRN_Header_output_ptr(DYRN_TOOL_KORV, DYRN_KORV_GETRUSAGE_HEADER);
  DYRN_Header_output_ptr(DYRN_TOOL_KORV, DYRN_KORV_COUNTER_HEADER);
  return 0;
}

void write_text(korv_data_item *items, int n, FILE *f) {
  print_korv_header(&master_status, items, f);
  for (int i = 0; i < n; ++i) {
    print_resource_utilization(&master_status, &items[i], f);
    print_counter_values(&master_status, &items[i], f);
    print_derived_metrics(&master_status, &items[i], f);
  }
  std::fflush(f);
}

void write_xml(korv_data_item *items, int n, FILE *f, korv_print_XML_control *control) {
  print_korv_header_xml(&master_status, items, f, control);
  for (int i = 0; i < n; ++i) {
    print_rusage_values_xml(&master_status, &items[i], f, control);
    print_counter_values_xml(&master_status, &items[i], f, control);
  }
  std::fputs("</korvdata>\n", f);
}

// Steps under the mutex. Returns 0, or an error code that the caller hands to the error exit.
int report(std::deque<std::string> &texts, korv_event_vector &merged, int &length,
           korv_print_XML_control &control, bool &dyrn_ended) {
  int rc = 0;
  korv_for_each_section(&korv_hash_table, [&](korv_inst *r) {
    if (rc == 0) rc = append_section(*r, texts, merged, length);
  });
  if (rc) return rc;

  master_status.ev_vec_start_inx = 0;
  master_status.ev_vec_section_len = master_status.ev_vector_length = length;
  // Nothing to name without items (and no architecture is known before a first section).
  if (length > 0)
    if (const int rc = korv_counter_get_names(&master_status, merged)) return rc;
  if (const int rc = korv_getrusage(&merged, &length, master_status.cur_arch, RUSAGE_SELF))
    return rc;

  int n_out = 0, print = 0;
  korv_data_item *out = nullptr;
  if (const int r = korv_aggregator(length, merged, &n_out, &out, &print))
    return KORV_ERROR_CODE(KORV_ERR_AGGREGATOR, r > 0 ? r : 0);
  if (out == nullptr) n_out = 0;

  if (env_starts_yes("KORV_PRINT_FORMULA")) master_status.flags.print_formula = 1;
  if (env_starts_yes("KORV_STDOUT")) master_status.flags.no_stdout = 0;

  const bool data_mode = master_status.data_mode && korv_dyrn_started;
  if (data_mode) {
    const down_filter_data *param = DYRN_Get_param_ptr();
    const int metric = param != nullptr ? param->exmetric : 0;
    if (metric == ELAPSED_TIME || metric == CPU_TIME) send_metric_record(metric);
    if (print)
      if (const int rc = send_file_name_record()) return rc;
  }
  FILE *streams[KORV_NUM_STREAMS] = {};
  if (!data_mode && print)
    if (const int rc = open_korv_output_files(&master_status, master_status.program_name, streams))
      return rc;
  // A report that did not get all its bytes is said so by name; the run's status stays the
  // application's.
  const auto close_files = [&streams] {
    close_korv_output_files(master_status.program_name, streams);
  };
  if (print) {
    for (int i = 0; i < n_out; ++i) {
      if (const int rc = korv_print_XML_control_init(&out[i], &control)) {
        close_files();
        return rc;
      }
    }
  }
  if (data_mode) {
    if (print) {
      for (int i = 0; i < n_out; ++i) {
        send_rusage_values_dyrn(&master_status, &out[i], nullptr, &control);
        send_counter_values_dyrn(&master_status, &out[i], nullptr, &control);
      }
    }
    DYRN_Terminate_ptr();
    dyrn_ended = true;
  } else if (print) {
    if (!master_status.flags.no_stdout) write_text(out, n_out, stdout);
    if (streams[KORV_STREAM_TEXT] != nullptr) write_text(out, n_out, streams[KORV_STREAM_TEXT]);
    if (streams[KORV_STREAM_XML] != nullptr)
      write_xml(out, n_out, streams[KORV_STREAM_XML], &control);
    close_files();
  }
  return 0;
}

// The active sections that this thread can stop, in id order. A thread-context section of
// another thread cannot be stopped from here: its counters are that thread's own and the
// thread may still be inside it. It is reported as not stopped and keeps the values of its
// earlier entries; nobody else's counters are touched for it.
std::vector<std::pair<int, int>> sections_to_stop() {
  std::vector<std::pair<int, int>> ids;
  int locked = 0;
  if (_korv_mutex_lock(&locked) != 0) return ids;
  korv_for_each_section(&korv_hash_table, [&](korv_inst *r) {
    if (!r->active) return;
    const int context = r->context & KORV_CONTEXT_MASK;
    if (context == KORV_THREAD_CONTEXT && r->my_thread != korv_thread_mark()) {
      std::fprintf(stderr,
                   " Instrumented section %d is active on another thread at the end of run; "
                   "it is not stopped.\n",
                   r->id);
      return;
    }
    ids.emplace_back(r->id, context);
  });
  _korv_mutex_unlock(&locked);
  return ids;
}

}  // namespace

extern "C" void _korv_terminate_(int /*my_ID*/) {
  std::atomic_ref(_korv_terminate_called).store(1, std::memory_order_release);
  try {
    for (const auto &[id, context] : sections_to_stop()) _korv_stop_(id, 0, context);
  } catch (const std::bad_alloc &) {
    // No list, no stops: the sections keep the values of their finished entries.
  }
  int locked = 0;
  if (const int rc = _korv_mutex_lock(&locked)) {
    _korv_error_exit(locked, rc);
    return;
  }
  std::deque<std::string> texts;
  korv_event_vector merged = nullptr;
  int length = 0;
  korv_print_XML_control control{};
  bool dyrn_ended = false;

  if (korv_aggregator == nullptr) {
    // The start-up never ran: nothing was measured.
    std::puts("The application cannot be instrumented for KORV and MPI in the same run.");
    std::puts("No KORV counters will be collected for this run.");
    std::fflush(stdout);
    _korv_mutex_unlock(&locked);
    return;
  }
  int rc = 0;
  try {
    rc = report(texts, merged, length, control, dyrn_ended);
  } catch (const std::bad_alloc &) {
    rc = KORV_ERROR_CODE(KORV_ERR_PROGRAM_NAME, ENOMEM);
  }
  // A task of a data-collection run always ends its stream, or the front end would wait
  // for it to the end of its patience.
  if (korv_dyrn_started && !dyrn_ended) DYRN_Terminate_ptr();
  free_event_vector(&merged, length);
  korv_print_XML_control_free(&control);
  if (rc) {
    _korv_error_exit(locked, rc);
    return;
  }
  _korv_shutdown_counter_environment();
  if (_korv_mutex_unlock(&locked) != 0) {
    korv_error(KORV_ERROR_CODE(KORV_ERR_MUTEX_UNLOCK, 0));
    std::exit(4);
  }
}
