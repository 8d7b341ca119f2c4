// zeltstat: counts one counter group on every online CPU of the node, summed, for a given
// time, once or as many times as asked, and reports the counts after every interval. Only
// the super-user may count system-wide.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korv_arch.h"
#include "korv_backend.h"
#include "korv_errors.h"
#include "korv_metrics.h"
#include "korv_report.h"
#include "plugin_loader.h"
#include "tool_env.h"
#include "tool_report.h"
#include "tool_start.h"

namespace {

using korv_tool::fail;
using korv_tool::usage_exit;

constexpr const char *kOptions = "hg:a:o:nukxI:U:C:lcL";
constexpr int kMsgOneGroup = 121;
constexpr int kMsgNeedRoot = 131;
constexpr int kIntMax = 2147483647;
constexpr int kMaxMicroseconds = 1000000;
constexpr int kDefaultSeconds = 10;
constexpr int kEndlessCount = 2139095040;  // repetitions of -U without -C

struct Settings {
  int interval = kDefaultSeconds;
  bool microseconds = false;
  int count = 0;
  bool user = false;
  bool kernel = false;
};

// An error after the report files were opened: the files are completed, then the run ends.
[[noreturn]] void fail_with_reports(int code, korv_stat *status, korv_tool::Reports &reports) {
  std::fflush(stdout);
  reports.close();
  fail(code, status);
}

// A signal that ends an endless or long run: the interval in progress is stopped and
// reported, the report files are completed, then the signal ends the process as it would
// have.
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) { stop_signal = sig; }

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the wait ends at once
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

[[noreturn]] void end_by(int sig) {
  std::fflush(nullptr);
  signal(sig, SIG_DFL);
  raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace

int main(int argc, char **argv) {
  korv_stat status{};
  korv_tool::begin(&status, KORV_CONTEXT_ZELTSTAT);
  if (korv_tool::asks_for_help(argc, argv)) usage_exit(&status, 0);

  Settings set;
  int option;
  while ((option = getopt(argc, argv, kOptions)) != -1) {
    if (korv_tool::shared_option(&status, option, optarg, false)) continue;
    switch (option) {
      case 'k': set.kernel = true; break;
      case 'u': set.user = true; break;
      case 'I': set.interval = korv_tool::number_option(optarg, kIntMax, "-I flag"); break;
      case 'U':
        set.interval = korv_tool::number_option(optarg, kMaxMicroseconds, "-U flag");
        set.microseconds = true;
        break;
      case 'C': set.count = korv_tool::number_option(optarg, kIntMax, "-C flag"); break;
      default: usage_exit(&status, korv_tool::kErrorExit);  // -a among them
    }
  }

  handle_derived_metric_env_vars();

  const aggr_function aggregator = korv_tool::load_plugin(KORV_DEFAULT_PLUGIN);
  korv_tool::set_program_name(&status, argv[0]);

  const char *event_set = std::getenv("KORV_EVENT_SET");
  if (event_set != nullptr && !is_number(event_set))
    korv_tool::fail_message(kMsgOneGroup, "KORV_EVENT_SET environment variable");
  korv_tool::read_report_switches(&status);

  if (set.count == 0) set.count = set.microseconds ? kEndlessCount : 1;
  if (set.user || set.kernel) {
    status.flags.count_user = set.user;
    status.flags.count_system = set.kernel;
  }

  if (const int rc = korv_counter_init(&status)) fail(rc);
  korv_event_vector ev = nullptr;
  int len = 0;
  if (const int rc = initialize_event_vector(&ev, &len, KORV_INIT_NEW, KORV_EVENT_GROUP_LENGTH,
                                             event_set))
    fail(rc, &status);
  korv_tool::check_groups(&status, ev, len);
  status.ev_vec_start_inx = 0;
  status.ev_vec_section_len = status.ev_vector_length = len;
  status.num_event_groups = 1;

  if (getuid() != 0) {
    std::fputs(getmsg_zeltk_korv(kMsgNeedRoot), stderr);
    korv_tool::finish(&status, &ev, len);
    return korv_tool::kErrorExit;
  }

  if (const int rc = korv_counter_set_events(&status, ev)) fail(rc, &status);
  if (const int rc = korv_counter_get_names(&status, ev)) fail(rc, &status);
  // From the moment the report files exist a stop signal must find them completed.
  catch_stop_signals();
  korv_tool::Reports reports;
  if (const int rc = reports.open(&status, status.program_name)) fail(rc, &status);
  if (const int rc = korv_get_current_clock_speed(&status))
    fail_with_reports(rc, &status, reports);

  bool header_done = false;
  double wall = 0;  // every interval's time: the counts accumulate over the intervals too
  for (int i = 0; i < set.count && stop_signal == 0; ++i) {
    if (const int rc = korv_counter_start(&status, ev)) fail_with_reports(rc, &status, reports);
    const double start = get_wclock_time();
    if (stop_signal == 0) {  // else the signal came before the wait: the interval ends now
      if (set.microseconds)
        usleep(static_cast<useconds_t>(set.interval));
      else
        sleep(static_cast<unsigned>(set.interval));
    }
    const double end = get_wclock_time();
    if (start == 0 || end == 0) {
      korv_error(0);
      fail_with_reports(0, &status, reports);
    }
    if (!status.flags.now_multiplex) {
      wall += end - start;
      ev[0].times[KORV_TIME_START] = start;
      ev[0].times[KORV_TIME_END] = end;
      ev[0].times[KORV_TIME_WALL] = wall;
    }
    if (const int rc = korv_counter_stop_and_get_values(&status, ev))
      fail_with_reports(rc, &status, reports);
    if (const int rc = korv_get_current_clock_speed(&status))
      fail_with_reports(rc, &status, reports);
    for (int k = 0; k < len; ++k) ev[k].xml_element_id = k;

    int n_out = 0, print = 0;
    korv_data_item *out = nullptr;
    if (const int r = aggregator(len, ev, &n_out, &out, &print); r != 0)
      fail_with_reports(KORV_ERROR_CODE(KORV_ERR_AGGREGATOR, r > 0 ? r : 0), &status, reports);
    if (!print) continue;
    if (const int rc = reports.number_items(out, out != nullptr ? n_out : 0))
      fail_with_reports(rc, &status, reports);
    reports.write(&status, out, n_out, !header_done || out == nullptr);
    header_done = true;
  }
  // The files are completed whether or not the last interval printed; one that did not get
  // all its bytes fails the run.
  const bool whole = reports.close();

  korv_tool::finish(&status, &ev, len);
  if (stop_signal != 0) end_by(stop_signal);
  return whole ? 0 : korv_tool::kErrorExit;
}
