// Library start-up, the library mutex, the error exit and the error query.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dyrn_loader.h"
#include "korv_backend.h"
#include "korv_errors.h"
#include "korv_log.h"
#include "korv_metrics.h"
#include "libzelt.h"
#include "libzelt_state.h"

extern "C" {

korv_stat master_status;
int master_status_is_initialized = 0;
pthread_mutex_t libkorv_key = PTHREAD_MUTEX_INITIALIZER;
int korv_error_count = 0;
int _korv_terminate_called = 0;
void *korv_plugin_handle = nullptr;
distr_function korv_distributor = nullptr;
aggr_function korv_aggregator = nullptr;
int agent_id = 0;
struct timeval tm;
int korv_dyrn_started = 0;

}  // extern "C"

namespace {
thread_local bool mutex_held = false;
}  // namespace

bool korv_mutex_held_here() { return mutex_held; }

extern "C" {

int _korv_mutex_lock(int *mutex_locked) {
  if (pthread_mutex_lock(&libkorv_key) != 0) return KORV_ERROR_CODE(KORV_ERR_MUTEX_LOCK, 0);
  *mutex_locked = 1;
  mutex_held = true;
  return 0;
}

int _korv_mutex_unlock(int *mutex_locked) {
  if (*mutex_locked == 0) return 0;
  *mutex_locked = 0;
  mutex_held = false;
  if (pthread_mutex_unlock(&libkorv_key) != 0) return KORV_ERROR_CODE(KORV_ERR_MUTEX_UNLOCK, 0);
  return 0;
}

void _korv_shutdown_counter_environment(void) {
  korv_counter_shutdown(&master_status);
  master_status.flags.is_initialized = 0;
}

void _korv_report_error(int code) {
  std::atomic_ref(korv_error_count).fetch_add(1, std::memory_order_relaxed);
  korv_error(code);
  _korv_shutdown_counter_environment();
}

void _korv_error_exit(int mutex_locked, int code) {
  if (code == 0) return;
  if (!mutex_locked) {
    if (const int rc = _korv_mutex_lock(&mutex_locked)) {
      korv_error(rc);
      return;
    }
  }
  _korv_report_error(code);
  _korv_mutex_unlock(&mutex_locked);
}

int f_korv_error(void) {
  return std::atomic_ref(korv_error_count).load(std::memory_order_relaxed) > 0 ? 1 : 0;
}
int f_korv_error_(void) { return f_korv_error(); }

void korv_init(int my_ID) { _korvInit_(my_ID, "main", 4); }

}  // extern "C"

namespace {

// Loads the data-collection library and joins the collection: once per process, since the
// library counts its initialisations and the stream ends only with the matching last end.
void start_data_collection() {
  if (korv_dyrn_started) return;
  if (dyrn_load_and_init(dyrn_library_name) == -1) {
    std::fputs(getmsg_zeltk_korv(132), stderr);
    std::exit(-1);
  }
  DYRN_Init_ptr(static_cast<int>(master_status.world_rank));
  gettimeofday(&tm, nullptr);
  DYRN_Query_ptr(2, &agent_id);
  korv_dyrn_started = 1;
}

// Steps of the start-up after the first-call set-up; the mutex is held on entry. Returns
// with the mutex released in every case.
void load_and_prepare(int &locked, int my_ID, const char *progName, int sz_progName) {
  if (std::getenv("ZELTKLOG") != nullptr) log_setup(("korv" + std::to_string(getpid())).c_str());

  // The plug-in named in KORV_AGGREGATE is taken out of the environment; a repeated start-up
  // loads the same one again rather than falling back to the default.
  static std::string plugin = KORV_DEFAULT_PLUGIN;
  if (const char *aggregate = std::getenv("KORV_AGGREGATE")) {
    plugin = aggregate;
    unsetenv("KORV_AGGREGATE");
  }
  handle_derived_metric_env_vars();
  if (const int rc = get_plugins(&korv_plugin_handle, &korv_distributor, &korv_aggregator,
                                 plugin.c_str())) {
    _korv_error_exit(locked, rc);
    std::exit(4);
  }
  // A failing distributor is reported once; the start-up goes on, so that the sections are
  // still measured, the end of run still writes its report and a data-collection task still
  // joins the collection and ends its stream.
  if (const int r = korv_distributor())
    _korv_report_error(KORV_ERROR_CODE(KORV_ERR_DISTRIBUTOR, r > 0 ? r : 0));
  if (const int rc = _korv_reallocate_hash_table(prealloc_num_inst_points - 1,
                                                 &korv_num_inst_points, &korv_hash_table)) {
    _korv_error_exit(locked, rc);
    return;
  }
  master_status.program_id = my_ID;
  const size_t n = progName ? strnlen(progName, sz_progName > 0 ? sz_progName : 0) : 0;
  char *name = static_cast<char *>(std::malloc(n + 1));
  if (name == nullptr) {
    _korv_error_exit(locked, KORV_ERROR_CODE(KORV_ERR_PROGRAM_NAME, errno));
    return;
  }
  if (n) std::memcpy(name, progName, n);
  name[n] = '\0';
  std::free(master_status.program_name);
  master_status.program_name = name;

  if (master_status.data_mode) start_data_collection();
  if (const int rc = _korv_mutex_unlock(&locked)) _korv_error_exit(locked, rc);
}

}  // namespace

extern "C" void _korvInit_(int my_ID, const char *progName, int sz_progName) {
  int locked = 0;
  if (const int rc = _korv_mutex_lock(&locked)) {
    _korv_error_exit(locked, rc);
    return;
  }
  if (!master_status_is_initialized) {
    master_status.context = KORV_CONTEXT_LIBZELT;
    initialize_status(&master_status);
    if (const int rc = handle_korv_counting_mode(&master_status)) {
      _korv_error_exit(locked, rc);
      return;
    }
    std::atomic_ref(master_status_is_initialized).store(1, std::memory_order_release);
  } else if (master_status.flags.is_initialized) {
    _korv_mutex_unlock(&locked);
    return;
  }
  load_and_prepare(locked, my_ID, progName, sz_progName);
}
