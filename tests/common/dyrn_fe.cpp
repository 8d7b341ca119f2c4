/*
 * Runs a task command as a child process while the calling process acts as its data-collection
 * front end. run() prepares the environment, starts the command, brings up the runtime with
 * handler() as its callback and broadcasts the parameters, then polls until an end-of-data marker
 * arrives or a minute has passed. handler() sorts incoming records into the shared result, which
 * both sides touch only under the one mutex.
 */
#include "dyrn_fe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "dyrn_records.h"
#include "trell.h"

namespace dyrn_fe {
namespace {

std::mutex mu;
Result result;
const Hooks *hooks_in_use = nullptr;

// Size and the id in the first four bytes together tell a marker or header apart; what matches
// neither goes to the record hook, if one is set.
int handler(void *, trell_group_t, void *buf, int size) {
  std::lock_guard lk(mu);
  int32_t id;
  std::memcpy(&id, buf, 4);
  if (size == DYRN_END_OF_DATA_SIZE && id == -1) {
    ++result.markers;
  } else if (size == sizeof(dyrn_header) && id >= 1 && id <= 42) {
    const int kind = static_cast<const dyrn_header *>(buf)->header_id;
    if (std::find(result.headers.begin(), result.headers.end(), kind) == result.headers.end())
      result.headers.push_back(kind);
  } else if (hooks_in_use->record) {
    hooks_in_use->record(buf, size, id);
  }
  return 0;
}

}  // namespace

void order_trace() {
  trace_bcast order{DYRN_SEND_TRACE_DATA, VREL_TRACE};
  void *b[1] = {&order};
  int sz[1] = {sizeof order};
  TRELL_Bcast(-1, -1, 1, b, sz);
}

int run(int argc, char **argv, const Hooks &hooks) {
  int store = MEMORY_STORE, metric = ELAPSED_TIME, i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--store" && i + 1 < argc) store = std::atoi(argv[++i]);
    if (a == "--metric" && i + 1 < argc) metric = std::atoi(argv[++i]);
  }
  if (i >= argc) return 2;
  // Only the address is kept, so the hooks must outlive the run; it is set before the runtime
  // starts because handler() dereferences it.
  hooks_in_use = &hooks;
  // Set before the fork, so the command inherits the same job key; a key already in the
  // environment wins.
  if (!std::getenv("TRELL_JOB_KEY")) setenv("TRELL_JOB_KEY", std::to_string(getpid()).c_str(), 1);
  setenv("ZELT_DATA_MODE", "DYRN", 1);
  setenv("TRELL_USE_EXTLAUNCHER", "yes", 1);
  setenv("TRELL_BACKEND_NUM", "1", 1);
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[i], argv + i);
    _exit(127);
  }
  char host[] = "localhost";
  char *hosts[] = {host, nullptr};
  trell_info_t info{};
  info.type = TRELL_FRONT_END;
  info.fe.hndlr = handler;
  info.fe.host_list = hosts;
  if (TRELL_Initialize(&info) != 0) {
    std::printf("initialize failed\n");
    return 3;
  }
  down_filter_data dfd{};
  dfd.data_id = COMMAND_PARAM_DATA_ID;
  dfd.exmetric = metric;
  dfd.excount = 10;
  dfd.total_num_be = 1;
  dfd.trace_store = store;
  void *b[1] = {&dfd};
  int sz[1] = {sizeof dfd};
  TRELL_Bcast(DYRN_COMMON_FILTER, -1, 1, b, sz);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      // The inner block drops the lock before the sleep, so handler() can get in to count a
      // marker.
      std::lock_guard lk(mu);
      if (result.markers > 0) break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  int st = 0;
  waitpid(child, &st, 0);
  const int term = TRELL_Terminate();
  std::lock_guard lk(mu);
  result.task = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  result.terminate = term;
  if (hooks.report) hooks.report(result);
  return 0;
}

}  // namespace dyrn_fe
