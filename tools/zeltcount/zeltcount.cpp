// zeltcount: runs one command and counts the processor events of one or more counter groups
// for it, from its start to its end, every child it creates included; then reports the
// counts with the resource usage of the command and the derived metrics.
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korv_arch.h"
#include "korv_backend.h"
#include "korv_errors.h"
#include "korv_metrics.h"
#include "korv_report.h"
#include "plugin_loader.h"
#include "run_program.h"
#include "tool_env.h"
#include "tool_report.h"
#include "tool_start.h"

namespace {

using korv_tool::fail;
using korv_tool::usage_exit;

constexpr const char *kOptions = "+hg:o:a:nuxlcL";
constexpr int kMsgNeedProgram = 109;
constexpr int kMsgNoTiming = 110;
constexpr int kMsgGroupList = 120;
constexpr std::size_t kDescrMax = 200;
constexpr const char *kXmlDescr =
    "label=\"%s\"  >\n  <extra_info>\n    inclusive values for korv data item %d\n  </extra_info";

double wall_clock_or_exit(korv_stat *status) {
  const double t = get_wclock_time();
  if (t == 0) {
    std::fputs(getmsg_zeltk_korv(kMsgNoTiming), stderr);
    fail(0, status);
  }
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  korv_stat status{};
  korv_tool::begin(&status, KORV_CONTEXT_ZELTCOUNT);

  // The plug-in name is taken from the environment and hidden from the measured command.
  std::string plugin = KORV_DEFAULT_PLUGIN;
  if (const char *aggregate = std::getenv("KORV_AGGREGATE")) {
    plugin = aggregate;
    unsetenv("KORV_AGGREGATE");
  }

  if (argc < 2 || korv_tool::asks_for_help(argc, argv)) usage_exit(&status, 0);

  int option;
  while ((option = getopt(argc, argv, kOptions)) != -1) {
    if (korv_tool::shared_option(&status, option, optarg, true)) continue;
    switch (option) {
      case 'u': korv_tool::set_env("ZELT_UNIQUE_FILE_NAME", "1"); break;
      case 'a': plugin = optarg; break;
      default: usage_exit(&status, korv_tool::kErrorExit);
    }
  }
  if (optind >= argc) {
    std::fputs(getmsg_zeltk_korv(kMsgNeedProgram), stderr);
    return korv_tool::kErrorExit;
  }
  char **command = argv + optind;

  handle_derived_metric_env_vars();

  const aggr_function aggregator = korv_tool::load_plugin(plugin.c_str());
  korv_tool::set_program_name(&status, command[0]);

  const char *event_set = std::getenv("KORV_EVENT_SET");
  if (event_set != nullptr && !is_number_or_commas(event_set))
    korv_tool::fail_message(kMsgGroupList, "KORV_EVENT_SET environment variable");
  korv_tool::read_report_switches(&status);

  if (const int rc = korv_counter_init(&status)) fail(rc);
  korv_event_vector ev = nullptr;
  int len = 0;
  if (const int rc = initialize_event_vector(&ev, &len, KORV_INIT_NEW, KORV_EVENT_GROUP_LENGTH,
                                             event_set))
    fail(rc, &status);
  korv_tool::check_groups(&status, ev, len);
  status.ev_vec_start_inx = 0;
  status.ev_vec_section_len = status.ev_vector_length = status.num_event_groups = len;

  if (const int rc = korv_counter_set_events(&status, ev)) fail(rc, &status);
  korv_counters_close_on_exec(&status);
  if (const int rc = korv_counter_start(&status, ev)) fail(rc, &status);
  const bool multiplexed = status.flags.now_multiplex;
  if (!multiplexed) ev[0].times[KORV_TIME_START] = wall_clock_or_exit(&status);

  const int pid = run_program(command);
  if (pid < 0) {
    if (getpid() != status.my_pid) {
      // The child whose command could not start: its report, then an end that leaves the
      // parent's buffers and counters alone.
      korv_error(-pid);
      _exit(korv_tool::kErrorExit);
    }
    const int err = errno;
    std::fputs(getmsg_zeltk_korv(41), stderr);  // fork failed
    errno = err;
    std::perror(getmsg_zeltk_korv(111));
    fail(0, &status);
  }
  status.child_pid = pid;
  if (const int rc = wait_for_child(pid)) korv_error(rc);

  if (!multiplexed) {
    ev[0].times[KORV_TIME_END] = wall_clock_or_exit(&status);
    ev[0].times[KORV_TIME_WALL] = ev[0].times[KORV_TIME_END] - ev[0].times[KORV_TIME_START];
  }
  if (const int rc = korv_counter_stop_and_get_values(&status, ev)) fail(rc, &status);
  if (const int rc = korv_get_current_clock_speed(&status)) fail(rc, &status);
  if (const int rc = korv_counter_get_names(&status, ev)) fail(rc, &status);

  std::vector<std::string> descr(static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) {
    char text[kDescrMax];
    std::snprintf(text, sizeof text, kXmlDescr, "korv", i + 1);
    descr[i] = text;
    ev[i].xml_element_id = i + 1;
    ev[i].xml_descr = descr[i].c_str();
  }
  if (const int rc = korv_getrusage(&ev, &len, status.cur_arch, RUSAGE_CHILDREN))
    fail(rc, &status);

  int n_out = 0, print = 0;
  korv_data_item *out = nullptr;
  if (const int r = aggregator(len, ev, &n_out, &out, &print); r != 0)
    fail(KORV_ERROR_CODE(KORV_ERR_AGGREGATOR, r > 0 ? r : 0), &status);

  if (print) {
    korv_tool::Reports reports;
    if (const int rc = reports.open(&status, status.program_name)) fail(rc, &status);
    if (const int rc = reports.number_items(out, out != nullptr ? n_out : 0)) fail(rc, &status);
    reports.write(&status, out, n_out, true);
    // A report that did not reach its file is a failure of the run, not a success.
    if (!reports.close()) fail(0, &status);
  }

  korv_tool::finish(&status, &ev, len);
  return 0;
}
