// A stand-in for the runtime inside one agent, for driving the support libraries and the
// plug-ins in the test process: answers the queries from settable values and records every
// upload and broadcast. The test programs export these symbols, so the libraries and the
// plug-ins they load bind to them rather than to the runtime's own.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dyrn_records.h"
#include "trell.h"

struct Sent {
  int filter = 0;
  int group = 0;
  std::vector<char> bytes;
  int32_t i32(int off) const {
    int32_t v;
    std::memcpy(&v, bytes.data() + off, 4);
    return v;
  }
  int32_t id() const { return i32(0); }
  int32_t task() const { return i32(8); }
};

struct FakeTrell {
  int successors = 1;
  int agent_id = 100;
  int backends = 1;
  std::vector<int> successor_ids{0};
  // This agent's successors: their number and their ids.
  void successors_are(const std::vector<int> &ids) {
    successors = static_cast<int>(ids.size());
    successor_ids = ids;
  }
  int upload_rc = 0;
  std::vector<Sent> uploads;
  std::vector<Sent> bcasts;
  std::vector<int> bcast_to;
};
extern FakeTrell fake;

// Runs a test body in a child process, so that every case starts with fresh agent state
// (the libraries keep one instance per process, as in an agent).
inline void isolated(const std::function<void()> &body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the case failed in its child";
}

// Record builders.
inline dyrn_header header(int hid, int type, int off, int len, int tool = DYRN_TOOL_KORV,
                          int metric = 0) {
  dyrn_header h{};
  h.header_id = hid;
  h.data_id = 1000 + hid;
  h.data_type = type;
  h.data_offset = off;
  h.data_length = len;
  h.tool_id = tool;
  h.metrics_id = metric;
  std::snprintf(h.data_label, sizeof h.data_label, "field%d", off);
  return h;
}

inline dyrn_string_dataRecord string_rec(int agent, int index, const std::string &text,
                                         int task = 0) {
  dyrn_string_dataRecord r{};
  r.data_id = DYRN_STRING_DATA;
  r.task_id = task;
  r.agent_id = agent;
  r.string_table_index = index;
  std::snprintf(r.string, sizeof r.string, "%s", text.c_str());
  return r;
}

inline dyrn_metric_dataRecord metric_rec(int id, int task, double value, int agent = -1) {
  dyrn_metric_dataRecord r{};
  r.data_id = id;
  r.task_id = task;
  r.agent_id = agent < 0 ? task : agent;
  r.tool_id = DYRN_TOOL_KORV;
  r.metric_value = value;
  return r;
}

// The end-of-data marker of the successor `sender` (-1: one that names none).
inline dyrn_end_of_data marker_of(int sender) {
  dyrn_end_of_data m{-1, 0, -1, {}};
  std::memcpy(m.unused, &sender, sizeof sender);
  return m;
}

inline dyrn_filename_dataRecord filename_rec(int task, int type, int index, int agent = -1) {
  dyrn_filename_dataRecord r{};
  r.data_id = DYRN_FILENAME_DATA;
  r.task_id = task;
  r.agent_id = agent < 0 ? task : agent;
  r.file_type = type;
  r.filename_index = index;
  return r;
}
