// dyrn_trell_fe: runs a parallel job in data-collection mode. Starts the command (as a rule
// the job launcher with the instrumented program), learns the task hosts from the launcher,
// starts the communication runtime with the plug-in table, broadcasts the collection
// parameters, takes every record that reaches the top of the tree in its message callback,
// dispatches the records on a thread of its own, and ends the runtime once the end of data
// has been dispatched.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dyrn_messages.h"
#include "dyrn_records.h"
#include "fe_settings.h"
#include "fe_status.h"
#include "filter_table.h"
#include "host_list.h"
#include "output_naming.h"
#include "record_dispatch.h"
#include "record_queue.h"
#include "store_files.h"
#include "taskinfo.h"
#include "trell.h"

namespace dyrn {
namespace {

// How long the end of data may still take after the command has ended (a launcher exits as
// soon as its tasks do, often before the last end-of-data marker has climbed the tree), and
// how long the command may still take after the end of data (its tasks have sent everything
// and are ending).
constexpr auto kGrace = std::chrono::seconds(10);
constexpr useconds_t kPollMicros = 500;
constexpr size_t kQueuedBytes = 16u << 20;  // records waiting for the dispatch thread

FeSettings g_settings;
std::atomic<int> num_resp{0};            // end-of-data markers dispatched
volatile sig_atomic_t g_command_ended = 0;  // set by the SIGCHLD handler
pid_t g_child = 0;
std::FILE *g_raw_dump = nullptr;
down_filter_data dfd;
rlimit g_user_nofile{};  // the descriptor limit the front end was given, for the command
RecordQueue g_queue{kQueuedBytes};
std::thread g_dispatcher;  // takes the records from the queue, in order

bool is_end_of_data(const void *buffer, int size) {
  if (size != DYRN_END_OF_DATA_SIZE) return false;
  int32_t f[3];
  std::memcpy(f, buffer, sizeof f);
  return f[0] == -1 && f[1] == 0 && f[2] == -1;
}

// The runtime's callback, on the runtime's thread: the record goes to the dispatch thread.
int handler(void *, trell_group_t, void *buffer, int size) {
  if (buffer && size > 0) g_queue.push(buffer, size, is_end_of_data(buffer, size));
  return 0;
}

// One record on the dispatch thread. The marker counts only here, after every record that
// came before it has been dispatched.
void dispatch_record(const void *buffer, int size) {
  if (is_end_of_data(buffer, size)) {
    num_resp.fetch_add(1);
    return;
  }
  if (g_settings.raw_dump && g_raw_dump)
    std::fwrite(buffer, 1, static_cast<size_t>(size), g_raw_dump);
  if (g_settings.process_records) process_data(buffer, size);  // never throws, never exits
}

void dispatch_loop() {
  std::string batch;
  while (g_queue.take(batch)) {
    for (size_t at = 0; at < batch.size();) {
      const char *record = nullptr;
      int size = 0;
      at = RecordQueue::entry(batch, at, &record, &size);
      dispatch_record(record, size);
    }
  }
}

// Once the runtime has ended (no callback comes any more): the records still waiting are
// dispatched, then the dispatch thread ends.
void stop_dispatch() {
  g_queue.close();
  if (g_dispatcher.joinable()) g_dispatcher.join();
}

// Only notes the command's end; the main thread decides what follows, because exiting here
// would run the exit handlers while the runtime's thread is writing the output files.
void child_sig_handler(int, siginfo_t *, void *) {
  if (g_command_ended || g_child <= 0) return;
  const int saved = errno;
  int status = 0;
  pid_t r = waitpid(g_child, &status, WNOHANG);
  if (r < 0) {
    static const char kMsg[] = "waitpid failed\n";
    if (write(2, kMsg, sizeof kMsg - 1) < 0) { /* nothing more to do in a handler */ }
  } else if (r == g_child && (WIFEXITED(status) || WIFSIGNALED(status))) {
    g_command_ended = 1;
  }
  errno = saved;
}

bool command_ended() { return g_command_ended != 0; }

[[noreturn]] void usage_exit(const char *prog) {
  dyrn_message(24, prog);
  std::exit(kExitUsage);
}

// Waits, within the grace time, for the command to end, so that the front end does not end
// before the job it was asked to run.
void reap_command() {
  if (g_child <= 0) return;
  const auto until = std::chrono::steady_clock::now() + kGrace;
  while (!g_command_ended) {
    int status = 0;
    const pid_t r = waitpid(g_child, &status, WNOHANG);
    if (r == g_child || (r < 0 && errno != EINTR)) return;  // reaped here or by the handler
    if (std::chrono::steady_clock::now() >= until) {
      const std::string what = "wait for the command (process " + std::to_string(g_child) + ")";
      dyrn_message(20, what.c_str(), ETIMEDOUT);
      return;
    }
    usleep(kPollMicros);
  }
}

// Ends the started runtime before leaving, so that no agent or back end outlives the run,
// and leaves every output file complete and closed and no interim file behind.
[[noreturn]] void exit_after_start(int status, StoreFiles &stores) {
  TRELL_Terminate();
  stop_dispatch();
  abandon_output_files();
  stores.remove_all();
  if (g_raw_dump) std::fclose(g_raw_dump);
  reap_command();
  std::exit(status);
}

// Output files of thousands of tasks need more descriptors than the usual soft limit: the
// front end takes what the hard limit allows. The command gets the limit it would have had.
void raise_descriptor_limit() {
  if (getrlimit(RLIMIT_NOFILE, &g_user_nofile) != 0) return;
  rlimit raised = g_user_nofile;
  raised.rlim_cur = raised.rlim_max;
  if (raised.rlim_cur != g_user_nofile.rlim_cur) setrlimit(RLIMIT_NOFILE, &raised);
}

void export_job_environment() {
  for (const auto &[name, value] : job_environment(g_settings, static_cast<int>(getpid())))
    setenv(name.c_str(), value.c_str(), 1);
}

void start_command() {
  struct sigaction sa {};
  sa.sa_sigaction = child_sig_handler;
  // Restarted calls keep the runtime's own system calls free of EINTR from our children.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGCHLD, &sa, nullptr) != 0) {
    dyrn_message(20, "sigaction", errno);
    std::exit(kExitSignalSetup);
  }
  std::vector<char *> argv;
  for (std::string &w : g_settings.command) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The command may end before fork returns here: its SIGCHLD waits until its pid is known.
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (g_user_nofile.rlim_max != 0) setrlimit(RLIMIT_NOFILE, &g_user_nofile);
    execvp(argv[0], argv.data());
    dyrn_message(20, "execv", errno);
    _exit(kExitExec & 0xff);
  }
  if (pid < 0) {
    dyrn_message(20, "fork", errno);
    std::exit(kExitExec);
  }
  g_child = pid;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Waits for the end of data: the one marker that stands for the whole tree (the agents pass
// a marker up only once all their successors have ended), which the dispatch thread counts
// after every record before it has been dispatched. The run also ends when the command ended and no
// marker followed within the grace time, and when the dispatch met a fault that ends the run.
enum class WaitEnd { kEndOfData, kCommandEnded, kFatal };
WaitEnd wait_for_end_of_data() {
  using clock = std::chrono::steady_clock;
  clock::time_point ended_at{};
  for (;; usleep(kPollMicros)) {
    if (num_resp.load() > 0) return WaitEnd::kEndOfData;
    if (dispatch_fatal_status() != 0) return WaitEnd::kFatal;
    if (!command_ended()) continue;
    const auto now = clock::now();
    if (ended_at == clock::time_point{}) ended_at = now;
    if (now - ended_at >= kGrace) return WaitEnd::kCommandEnded;
  }
}

// The task count: the settings, else the hosts of the host file.
int task_count() {
  int tasks = g_settings.task_count();
  if (tasks > 0 || !g_settings.host_file_given) return tasks;
  const auto in_file = host_file_tasks(g_settings.host_file.c_str());
  if (!in_file) dyrn_message(20, ("read " + g_settings.host_file).c_str(), errno);
  return in_file.value_or(0);
}

int run(int argc, char **argv) {
  const char *prog = argv[0];
  switch (parse_settings(argc, argv, [](const char *n) { return std::getenv(n); }, g_settings)) {
    case ParseResult::kUsage:
      usage_exit(prog);
    case ParseResult::kHelp:
      dyrn_message(25, prog);
      return kExitHelp;
    case ParseResult::kRun:
      break;
  }

  raise_descriptor_limit();
  export_job_environment();
  if (!g_settings.no_fork) start_command();
  set_host_list_launcher(g_child, &command_ended);

  int tasks = task_count();
  char **hosts = nullptr;
  if (!g_settings.host_file_given) hosts = GenerateTRELLHostList(&tasks);
  setenv("TRELL_BACKEND_NUM", std::to_string(tasks).c_str(), 1);

  std::vector<trell_filter_info_t> filters;
  for (const FilterRow &r : filter_info) filters.push_back({r.filter_id, r.so_file});
  trell_info_t info{};
  info.type = TRELL_FRONT_END;
  info.fe.mode = TRELL_INTERRUPT;
  info.fe.hndlr = handler;
  // The back-end program comes from the installation (the runtime's own be_mpi), never from
  // the working directory, which would let that directory choose what runs on every host.
  info.fe.bepath = nullptr;
  info.fe.filter_list = {static_cast<int>(filters.size()), filters.data()};
  info.fe.host_list = hosts;
  const int started = TRELL_Initialize(&info);
  for (char **h = hosts; h && *h; ++h) std::free(*h);  // the runtime has its copy
  std::free(hosts);
  if (started != 0) {
    dyrn_message(21, "TRELL_Initialize", started);
    std::exit(kExitRuntimeStart);
  }

  StoreFiles stores;
  DispatchSetup dispatch;
  if (g_settings.raw_dump) {
    char *name = unique_fname("zeltk", "mpi", "", "mpt", 1);
    g_raw_dump = name ? mkdir_fopen(name, "we") : nullptr;
    if (!g_raw_dump) {
      dyrn_message(23, name ? name : "zeltk.mpi.mpt");
      std::free(name);
      exit_after_start(kExitOutputFile, stores);
    }
    dispatch.reserved_files.emplace_back(name);
    std::free(name);
  }

  int count_bes = 0;
  if (int rc = TRELL_Query(TRELL_NUM_BACKENDS, &count_bes); rc != 0 || count_bes <= 0) {
    dyrn_message(21, "TRELL_BE_add", rc);
    count_bes = tasks;  // the agents must still learn how many back ends there are
  }

  dfd = make_down_filter_data(g_settings, count_bes);
  if (g_settings.trace_store == kFileStore) {
    if (int rc = stores.create(g_settings.mpi_fname, g_settings.vrel_fname, count_bes))
      exit_after_start(rc, stores);
  }

  dispatch.count_bes = count_bes;
  dispatch.excount = dfd.excount;
  dispatch.trace_store = dfd.trace_store;
  dispatch.vrel_store = stores.vrel();
  dispatch.orders = {TRELL_Group_create, TRELL_Bcast, TRELL_Group_operate};
  if (stores.mpi()) dispatch.reserved_files.push_back(g_settings.mpi_fname);
  if (stores.vrel()) dispatch.reserved_files.push_back(g_settings.vrel_fname);
  dispatch_setup(dispatch);
  g_dispatcher = std::thread(dispatch_loop);

  void *bufs[1] = {&dfd};
  int sizes[1] = {static_cast<int>(sizeof dfd)};
  if (int rc = TRELL_Bcast(DYRN_COMMON_FILTER, TRELL_ALL_BACKENDS, 1, bufs, sizes); rc != 0)
    dyrn_message(13, "TRELL_Bcast", rc);

  switch (wait_for_end_of_data()) {
    case WaitEnd::kEndOfData: break;
    case WaitEnd::kCommandEnded: exit_after_start(kExitCommandEnded, stores);
    case WaitEnd::kFatal: exit_after_start(dispatch_fatal_status(), stores);
  }

  // From here the command's end no longer matters. The default disposition ignores the
  // signal too, but leaves the runtime's own children for it to reap.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (sigaction(SIGCHLD, &dfl, nullptr) != 0) {
    dyrn_message(20, "sigaction", errno);
    exit_after_start(kExitSignalSetup, stores);
  }

  int result = TRELL_Terminate();
  stop_dispatch();
  complete_trace_files(stores.mpi());
  stores.remove_all();
  close_dyrn_viz_files();
  if (g_raw_dump) std::fclose(g_raw_dump);
  reap_command();
  return result;
}

}  // namespace
}  // namespace dyrn

int main(int argc, char **argv) { std::exit(dyrn::run(argc, argv)); }
