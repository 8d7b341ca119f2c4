// A front end for the data-collection test of the trace module: runs the task command over
// one back end with the memory trace store and the given exception metric, orders the task's
// trace events after its end record, and prints every record of the I/O library that
// arrived, one line each in arrival order, with its string indices resolved, then the
// header kinds announced and the number of end-of-data markers.
//   dyrn_fe [--metric M] -- command...
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dyrn_records.h"
#include "trell.h"

namespace {

std::mutex mu;
std::vector<std::string> records;  // raw bytes in arrival order
std::map<int32_t, std::string> strings;
std::set<int> headers;
int markers = 0;

template <typename R>
R as(const std::string &raw) {
  R r{};
  std::memcpy(&r, raw.data(), std::min(raw.size(), sizeof r));
  return r;
}

std::string text(int32_t index) {
  auto it = strings.find(index);
  return it != strings.end() ? it->second : "?" + std::to_string(index);
}

std::string describe(const std::string &raw) {
  int32_t id;
  std::memcpy(&id, raw.data(), 4);
  char line[640];
  const int size = static_cast<int>(raw.size());
  switch (id) {
    case 1042: {
      auto r = as<dyrn_filename_dataRecord>(raw);
      snprintf(line, sizeof line, "1042 type=%d name=%s", r.file_type, text(r.filename_index).c_str());
      break;
    }
    case 1020: {
      auto r = as<dyrn_vrel_trc1_dataRecord>(raw);
      snprintf(line, sizeof line, "1020/%d n=%d/%d type=%d offset=%lld bytes=%lld", size, r.file,
               r.mod_pos, r.type, static_cast<long long>(r.offset), static_cast<long long>(r.nbytes));
      break;
    }
    case 1022: {
      auto r = as<dyrn_vrel_trc3_dataRecord>(raw);
      snprintf(line, sizeof line, "1022/%d n=%d type=%d %lld->%lld", size, r.file, r.type,
               static_cast<long long>(r.old_size), static_cast<long long>(r.new_size));
      break;
    }
    case 1015: {
      auto r = as<dyrn_vrel_viz1_dataRecord>(raw);
      snprintf(line, sizeof line, "1015/%d %s %s count=%d", size, text(r.file_index).c_str(),
               text(r.label_index).c_str(), r.event_count);
      break;
    }
    case 1016: {
      auto r = as<dyrn_vrel_viz2_dataRecord>(raw);
      snprintf(line, sizeof line, "1016/%d %s %s count=%d req=%lld del=%lld min=%lld max=%lld units=%c",
               size, text(r.file_index).c_str(), text(r.label_index).c_str(), r.event_count,
               static_cast<long long>(r.cum_requested), static_cast<long long>(r.cum_delivered),
               static_cast<long long>(r.min_request), static_cast<long long>(r.max_request), r.units);
      break;
    }
    case 1018: {
      auto r = as<dyrn_vrel_viz4_dataRecord>(raw);
      snprintf(line, sizeof line, "1018/%d %s %s count=%d fwd=%g back=%g", size,
               text(r.file_index).c_str(), text(r.label_index).c_str(), r.event_count,
               static_cast<double>(r.fwd_seek_avg), static_cast<double>(r.back_seek_avg));
      break;
    }
    case 1019: {
      auto r = as<dyrn_vrel_viz5_dataRecord>(raw);
      snprintf(line, sizeof line, "1019/%d %s %s count=%d", size, text(r.file_index).c_str(),
               text(r.label_index).c_str(), r.event_count);
      break;
    }
    case 1023: {
      auto r = as<dyrn_metric_dataRecord>(raw);
      snprintf(line, sizeof line, "1023/%d tool=%d metric=%d", size, r.tool_id, r.metric_id);
      break;
    }
    case 1029: {
      auto r = as<dyrn_vrel_trace_header4>(raw);
      snprintf(line, sizeof line, "1029/%d %d %c %d %d %d %d %d %d %d", size, r.code, r.version,
               r.bigendian, r.group_levels, r.open_count, r.first_open_pos, r.last_open_pos,
               r.first_member_pos, r.last_member_pos);
      break;
    }
    case 1030: {
      auto r = as<dyrn_vrel_trace_table>(raw);
      snprintf(line, sizeof line, "1030/%d level=%d max=%d %s", size, r.level, r.ival_max,
               text(r.name_index).c_str());
      break;
    }
    case 1031: {
      auto r = as<dyrn_vrel_trace_table_desc>(raw);
      snprintf(line, sizeof line, "1031/%d level=%d ival=%d %s cols=%d formulas=%d colours=%d", size,
               r.level, r.ival, text(r.name_index).c_str(), r.num_entry, r.num_formula, r.num_color);
      break;
    }
    case 1035: {
      auto r = as<dyrn_vrel_open>(raw);
      snprintf(line, sizeof line, "1035/%d n=%d type=%d next=%d %s", size, r.offset_index, r.type,
               r.next_open_pos, text(r.date_stamp_index).c_str());
      break;
    }
    case 1036: {
      auto r = as<dyrn_vrel_tr_update>(raw);
      snprintf(line, sizeof line, "1036/%d n=%d %lld %d", size, r.offset_index,
               static_cast<long long>(r.nskip), r.ntypes);
      break;
    }
    case 1037: {
      auto r = as<dyrn_vrel_tr_stuff>(raw);
      snprintf(line, sizeof line, "1037/%d n=%d at=%d %s=%d", size, r.offset_index, r.array_offset,
               text(r.name_index).c_str(), r.count);
      break;
    }
    default:
      snprintf(line, sizeof line, "%d/%d", id, size);
  }
  return line;
}

int handler(void *, trell_group_t, void *buf, int size) {
  std::lock_guard lk(mu);
  int32_t id;
  std::memcpy(&id, buf, 4);
  if (size == DYRN_END_OF_DATA_SIZE && id == -1) {
    ++markers;
  } else if (size == sizeof(dyrn_header) && id >= 1 && id <= 42) {
    headers.insert(static_cast<const dyrn_header *>(buf)->header_id);
  } else if (id == DYRN_STRING_DATA && size == sizeof(dyrn_string_dataRecord)) {
    const auto *s = static_cast<const dyrn_string_dataRecord *>(buf);
    strings[s->string_table_index] = std::string(s->string, strnlen(s->string, DYRN_STRING_LEN));
  } else {
    records.emplace_back(static_cast<const char *>(buf), static_cast<size_t>(size));
    if (id == DYRN_VREL_TRACE_METRIC_END) {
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
  int i = 1, metric = ELAPSED_TIME;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], "--metric") == 0 && i + 1 < argc) metric = std::atoi(argv[++i]);
  if (++i >= argc) return 2;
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
  dfd.trace_store = MEMORY_STORE;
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
  for (const std::string &raw : records) std::printf("%s\n", describe(raw).c_str());
  std::printf("headers");
  for (int h : headers) std::printf(" %d", h);
  std::printf("\nmarkers %d\ntask %d\n", markers, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return 0;
}
