// Lazy start-up of the I/O library: the first open, unlink or stat of the process builds the
// file table, binds the system calls, reads the environment and the configuration, opens the
// statistics file with its heading and registers the exit handlers. Also the time line that
// module debug lines begin with.
//
// _VREL_initialized is stored with release once everything is set up, and every call that
// looks at what the start-up set up (file table, global lock, debug keywords, statistics
// stream) first loads it with acquire (_vrel_running): a thread that finds it set sees the
// whole start-up, and one that does not leaves that state alone and falls through.
#include <sys/time.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "output_naming.h"
#include "vrel_runtime.h"

#if __has_include("../../libzelt/dyrn_loader.h")
#include "../../libzelt/dyrn_loader.h"
#define VREL_HAVE_DYRN_LOADER 1
#endif

extern "C" {

int _VREL_initialized = 0;
pthread_once_t vrel_once_block = PTHREAD_ONCE_INIT;
int VREL_do_global_locking = 1;
pthread_mutex_t _VREL_global_lock = PTHREAD_MUTEX_INITIALIZER;
int _VREL_signal_number = 10;
pthread_mutex_t _VREL_signal_lock = PTHREAD_MUTEX_INITIALIZER;
int mp_i_world_id = 0;
int mp_i_world_rank = 0;
int data_mode = 0;
int agent_id = 0;
struct timeval tm;
pthread_mutex_t _dyrn_send_lock = PTHREAD_MUTEX_INITIALIZER;

}  // extern "C"

namespace {

constexpr const char *kVersion = "libzeltvrel.so 3.2.0.052  xLinux  64 bit addressing";
// Set while this thread runs the start-up, so that a library call made by the start-up
// itself does not start it again; other threads wait in pthread_once.
thread_local bool starting = false;

void once_body(void) { _VREL_file_thread_init(); }

// Appends to the early-message buffer without passing its end.
void early_append(const char *text) {
  if (VREL_error_buffer == nullptr) return;
  char *end = VREL_error_buffer_base + sizeof VREL_error_buffer_base;
  size_t room = static_cast<size_t>(end - VREL_error_buffer);
  int n = snprintf(VREL_error_buffer, room, "%s", text);
  if (n > 0) VREL_error_buffer += static_cast<size_t>(n) < room ? n : room - 1;
}

void task_identity() {
  const char *world = getenv("MP_I_WORLD_ID");
  const char *rank = getenv("MP_I_WORLD_RANK");
  const char *child = getenv("MP_CHILD");
  if (world != nullptr && rank != nullptr) {
    mp_i_world_id = static_cast<int>(atol(world));
    mp_i_world_rank = static_cast<int>(atol(rank));
  } else if (child != nullptr) {
    mp_i_world_id = 0;
    mp_i_world_rank = static_cast<int>(atol(child));
  } else {
    mp_i_world_id = 0;
    mp_i_world_rank = static_cast<int>(getpid());
  }
}

bool begins_with_dyrn(const char *value) {
  return value != nullptr && strncasecmp(value, "DYRN", 4) == 0;
}

// Data-collection mode: the data-collection library is loaded and told the task's rank; the
// exit handler that sends the end-of-run records is registered before _VREL_cleanup, so that
// it runs after it.
void data_mode_start() {
#ifdef VREL_HAVE_DYRN_LOADER
  if (dyrn_load_and_init(dyrn_library_name) == -1) {
    fputs(getmsg_zeltk_vrel(41), stderr);
    exit(-1);
  }
  DYRN_Init_ptr(mp_i_world_rank);
  gettimeofday(&tm, nullptr);
  if (atexit(atexit_handler) != 0) fputs(getmsg_zeltk_vrel(43), stderr);
  DYRN_Query_ptr(2, &agent_id);
  _vrel_mutex_init(&_dyrn_send_lock);
#else
  fputs(getmsg_zeltk_vrel(41), stderr);
  exit(-1);
#endif
}

}  // namespace

extern "C" {

int _VREL_file_init(void) {
  _vrel_check_pthreads(getenv("VREL_PTHREAD_LOCKING") != nullptr ? 1 : 0);
  if (auto once = std::atomic_ref(pthread_once_ptr).load(std::memory_order_acquire))
    once(&vrel_once_block, once_body);
  else
    _VREL_file_thread_init();
  return 0;
}

int _vrel_starting(void) { return starting; }

void _vrel_ensure_started(void) {
  if (!_vrel_running()) _VREL_file_init();
}

int _VREL_file_thread_init(void) {
  if (_vrel_running()) return 0;
  starting = true;

  // 1. Global locking.
  if (getenv("VREL_NO_GLOBAL_LOCK") != nullptr) {
    VREL_do_global_locking = 0;
  } else {
    VREL_do_global_locking = 1;
    _vrel_mutex_init(&_VREL_global_lock);
  }

  // 2. File table.
  if (_G_VREL_info == nullptr) {
    int limit = 0;
    int entries = _vrel_file_table_size(getdtablesize(), getenv("VREL_MAX_FD"), &limit);
    _G_VREL_info = static_cast<VREL_info **>(calloc(static_cast<size_t>(entries),
                                                    sizeof(VREL_info *)));
    if (_G_VREL_info != nullptr) {
      VREL_max_fd = entries;
      VREL_max_real_fd = limit;
    } else {
      VREL_max_fd = 0;
      VREL_max_real_fd = 0;
    }
  }

  // 3. Early-message buffer; the statistics stream is standard error until its file opens.
  VREL_error_buffer_base[0] = '\0';
  VREL_error_buffer = VREL_error_buffer_base;
  if (VREL_file == nullptr) VREL_file = stderr;

  // 4. System calls.
  VREL_get_kio_ptrs(&_VREL_kio_ptr);

  // 5. Program arguments, task id, time origin.
  _VREL_getarg(0);
  _vrel_get_taskid();
  rtc_vrel();

  // 6. Dump signal.
  if (const char *text = _vrel_getenv("VREL_SIGNAL", nullptr)) {
    long number = VREL_str_to_long(text);
    if (number > 0 && number < NSIG) _VREL_signal_number = static_cast<int>(number);
  }
  _VREL_signal_setup(_VREL_signal_number);

  // 7. Private environment.
  VREL_env_init();

  // 8. Task identity.
  task_identity();

  // 9. Data-collection mode.
  if (getenv("TRELL_JOB_KEY") != nullptr) data_mode = begins_with_dyrn(getenv("ZELT_DATA_MODE"));
  if (data_mode) data_mode_start();

  // 10. Debug keywords.
  VREL_set_debug_flags(getenv_vrel_included(&debug_env, 0));

  // 11. Statistics file.
  VREL_stats_init();

  // 12. Configuration read once, ready for the stack builder.
  getenv_vrel_included(&files_env, 1);
  getenv_vrel_included(&defaults_env, 0);

  // 13. User modules and their defaults.
  _VREL_load_tables();
  _VREL_init_user_defaults();
  VREL_dump_module_definition();

  // 14. Exit processing.
  int r = atexit(_VREL_cleanup);
  std::atomic_ref(_VREL_initialized).store(1, std::memory_order_release);
  starting = false;
  return r;
}

void VREL_stats_init(void) {
  if (VREL_error_buffer == nullptr) {
    VREL_error_buffer_base[0] = '\0';
    VREL_error_buffer = VREL_error_buffer_base;
  }
  char *name = unique_fname("zeltk", "vrel", "", "txt", 0);
  vrel_tracked_stream *slot = name != nullptr ? _vrel_fopen_soft(name, "w", nullptr, 0) : nullptr;
  if (slot != nullptr) {
    VREL_file = slot->file;
    _VREL_heading_print(VREL_file);
    fputs(VREL_error_buffer_base, VREL_file);
  } else {
    // No statistics file (no free stream, or it cannot be created): standard error instead.
    const char *shown = name != nullptr ? name : "";
    fprintf(stderr, getmsg_zeltk_vrel(25), shown);
    char line[512];
    snprintf(line, sizeof line, "Unable to open VREL stats file=%s\n", shown);
    early_append(line);
    fputs(VREL_error_buffer_base, stderr);
  }
  free(name);
  VREL_error_buffer_base[0] = '\0';
  VREL_error_buffer = nullptr;

  if (VREL_file == nullptr) {
    vrel_tracked_stream *null_slot = _vrel_fopen_soft("/dev/null", "w", nullptr, 0);
    if (null_slot == nullptr) return;
    VREL_file = null_slot->file;
  }
  static const char *const order[] = {
      "HEADING", "OPEN",   "MATCH",  "MODULES", "DEF",         "ENV",
      "TIMESTAMP", "DISABLE", "UNLINK", "STAT64", "INCLUDE", "GLOBAL_LOCK",
      "FD_LOCK", "CHILD_LOCK", "CLOSE", "HTML",  "HIDDEN",      "DEBUG",
  };
  for (const char *keyword : order) {
    for (const auto &k : VREL_debug_keywords) {
      if (strcmp(k.name, keyword) == 0 && (VREL_debug[k.byte] & k.bit))
        fprintf(VREL_file, "VREL_DEBUG %s =T\n", keyword);
    }
  }
  fflush(VREL_file);
}

int _VREL_heading_print(FILE *stream) {
  if (stream == nullptr) return 0;
  // ctime_r: ctime's buffer (and the struct tm behind it) is the application's as well.
  time_t now = time(nullptr);
  char when[32];
  fprintf(stream, "VREL statistics file : %s", ctime_r(&now, when) != nullptr ? when : "\n");
  char host[81] = {0};
  gethostname(host, 80);
  fprintf(stream, "hostname=%s", host);
  fprintf(stream, "  : with%s %s aio available\n", "out", "Posix");
  const char *program = _VREL_getarg(0);
  fprintf(stream, "Program=%s pid=%d (%sthreaded)\n", program != nullptr ? program : "",
          static_cast<int>(getpid()),
          std::atomic_ref(app_is_threaded).load(std::memory_order_relaxed) == 0 ? "not " : "");
  fprintf(stream, "VREL library %s built %s %s\n", kVersion, __DATE__, __TIME__);
  static const char *const names[] = {"LD_PRELOAD", "LD_LIBRARY_PATH", "VREL_ENVIRONMENT",
                                      "VREL_INCLUDE_PATH", "VREL_DEBUG", "VREL_FILES",
                                      "VREL_DEFAULTS"};
  for (const char *n : names) {
    const char *value = _vrel_getenv(n, nullptr);
    if (value != nullptr)
      fprintf(stream, "%-16s=\"%s\"\n", n, value);
    else
      fprintf(stream, "%-16s=(null)\n", n);
  }
  fputc('\n', stream);
  fflush(stream);
  return 0;
}

void VREL_timestamp(FILE *stream) {
  if (stream == nullptr) return;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  fprintf(stream, "%2.2d:%2.2d:%2.2d %4.3f\n", local.tm_hour, local.tm_min, local.tm_sec,
          static_cast<double>(static_cast<float>(rtc_vrel())));
}

}  // extern "C"
