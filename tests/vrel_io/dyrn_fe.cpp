// A front end for the data-collection test of the I/O library: runs the task command over one
// back end, broadcasts the parameters with the store mode and exception metric given on its
// command line, and prints, in arrival order, the ids of the I/O library's end-of-run
// records (1051, 1025, 1044) with their tool and metric ids, the header kinds announced,
// and the number of end-of-data markers.
//   dyrn_fe --store N --metric M -- command...
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dyrn_records.h"
#include "trell.h"

namespace {

std::mutex mu;
std::string seen;
std::string headers;
int markers = 0;

int handler(void *, trell_group_t, void *buf, int size) {
  std::lock_guard lk(mu);
  int32_t id;
  std::memcpy(&id, buf, 4);
  if (size == DYRN_END_OF_DATA_SIZE && id == -1) {
    ++markers;
  } else if (size == sizeof(dyrn_header) && id >= 1 && id <= 42) {
    const auto *h = static_cast<const dyrn_header *>(buf);
    const std::string one = " " + std::to_string(h->header_id);
    if ((headers + " ").find(one + " ") == std::string::npos) headers += one;
  } else if (id == DYRN_VREL_VIRTUAL_EOF && size == sizeof(dyrn_short_record)) {
    seen += " 1051";
  } else if ((id == DYRN_VREL_TRACE_METRIC_DATA || id == DYRN_VREL_TRACE_METRIC_END) &&
             size == sizeof(dyrn_metric_dataRecord)) {
    const auto *r = static_cast<const dyrn_metric_dataRecord *>(buf);
    char text[96];
    std::snprintf(text, sizeof text, " %d(tool=%d,metric=%d,value=%s)", id, r->tool_id,
                  r->metric_id, r->metric_value >= 0 ? "ok" : std::to_string(r->metric_value).c_str());
    seen += text;
    if (id == DYRN_VREL_TRACE_METRIC_END) {
      // The task waits for the order that follows its end record: send it its trace.
      trace_bcast order{DYRN_SEND_TRACE_DATA, VREL_TRACE};
      void *b[1] = {&order};
      int sz[1] = {sizeof order};
      TRELL_Bcast(-1, -1, 1, b, sz);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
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
  if (!std::getenv("TRELL_JOB_KEY")) setenv("TRELL_JOB_KEY", std::to_string(getpid()).c_str(), 1);
  setenv("ZELT_DATA_MODE", "DYRN", 1);
  setenv("TRELL_USE_EXTLAUNCHER", "yes", 1);
  setenv("TRELL_BACKEND_NUM", "1", 1);
  pid_t child = fork();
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (markers > 0) break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  int st = 0;
  waitpid(child, &st, 0);
  TRELL_Terminate();
  std::lock_guard lk(mu);
  std::printf("records%s\nheaders%s\nmarkers %d\ntask %d\n", seen.c_str(), headers.c_str(),
              markers, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return 0;
}
