// The filter plug-ins in real jobs: dyrn_trell_fe starts our launcher with N tasks of
// flt_task over our runtime, whose agents load the plug-ins of the front end's table; the
// front end's raw dump shows what reached the top of the tree.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dyrn_records.h"

namespace {

std::string env(const char *n) {
  const char *v = std::getenv(n);
  return v ? v : "";
}

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Job {
  std::string dir;
  int status = -1;
  double seconds = 0;
  std::string err;
  Job() {
    char t[] = "/tmp/flt_job_XXXXXX";
    dir = mkdtemp(t);
  }
  ~Job() { std::filesystem::remove_all(dir); }

  // Runs the front end over `tasks` tasks with the given fanout and extra settings.
  // With `full` the agents load the whole plug-in table, ours and the outside stand-ins.
  void run(int tasks, int fanout, const std::string &fe_args, const std::string &vars = "",
           bool full = false) {
    const std::string cmd =
        "cd '" + dir + "' && env TRELL_FILTER_PATH='" + env(full ? "FLT_FULL_PATH" : "FLT_DIR") +
        "' TRELL_FANOUT=" +
        std::to_string(fanout) + " TRELL_WRITE_ENABLE=1 FLT_TEST_OUT='" + dir + "' NLSPATH='" +
        env("ZELTK_BUILD_DIR") + "/nls/%N' " + vars + " timeout -k 5 90 '" +
        env("DYRN_TRELL_FE") + "' " + fe_args + " '" + env("ZELTRUN") + "' -procs " +
        std::to_string(tasks) + " '" + env("FLT_TASK") + "' >fe.out 2>fe.err";
    const auto t0 = std::chrono::steady_clock::now();
    const int st = std::system(cmd.c_str());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    err = slurp(dir + "/fe.err");
  }
  std::string task_report(int rank) const {
    return slurp(dir + "/task_" + std::to_string(rank) + ".txt");
  }
};

template <class T>
T at(const std::string &s, size_t off) {
  T v;
  std::memcpy(&v, s.data() + off, sizeof v);
  return v;
}

// The records of the raw dump, by kind, with every text the front end was given.
struct Arrived {
  std::map<int, std::string> texts;  // string index -> text
  bool texts_consistent = true;      // no index came with two texts
  // Records of world 0, task -> count; those of other worlds are only counted.
  std::map<int, int> metric, viz_name, iot_name, group_map, trace_metric;
  int other_worlds = 0;
  int trace_metric_ends = 0;
  std::map<int, std::vector<std::string>> labels;            // task -> group-map label texts
  std::map<int, std::string> viz_text;                       // task -> its file name text
  bool parsed = true;
};

Arrived parse_dump(const std::string &d) {
  Arrived a;
  std::vector<std::pair<int, std::string>> later;  // records whose texts are looked up last
  for (size_t p = 0; p + 4 <= d.size();) {
    const int32_t id = at<int32_t>(d, p);
    size_t n = 0;
    if (id >= 1 && id <= 42) n = sizeof(dyrn_header);
    else if (id == DYRN_STRING_DATA) n = sizeof(dyrn_string_dataRecord);
    else if (id == DYRN_METRIC_DATA || id == DYRN_VREL_TRACE_METRIC_DATA ||
             id == DYRN_VREL_TRACE_METRIC_END)
      n = sizeof(dyrn_metric_dataRecord);
    else if (id == DYRN_FILENAME_DATA) n = sizeof(dyrn_filename_dataRecord);
    else if (id == DYRN_KORV_GROUP_MAP && p + 32 <= d.size())
      n = DYRN_KORV_GROUP_MAP_SENT_SIZE(at<int32_t>(d, p + 28));
    if (n == 0 || p + n > d.size()) {
      ADD_FAILURE() << "unexpected record " << id << " at " << p;
      a.parsed = false;
      break;
    }
    const std::string r = d.substr(p, n);
    p += n;
    const int task = at<int32_t>(r, 8);
    if (id > 1000 && id != DYRN_STRING_DATA && at<int32_t>(r, 4) != 0) {
      ++a.other_worlds;
    } else if (id == DYRN_STRING_DATA) {
      auto [it, fresh] = a.texts.emplace(at<int32_t>(r, 16), std::string(r.c_str() + 20));
      if (!fresh && it->second != std::string(r.c_str() + 20)) a.texts_consistent = false;
    } else if (id == DYRN_METRIC_DATA) {
      ++a.metric[task];
    } else if (id == DYRN_VREL_TRACE_METRIC_DATA) {
      ++a.trace_metric[task];
    } else if (id == DYRN_VREL_TRACE_METRIC_END) {
      ++a.trace_metric_ends;
    } else if (id == DYRN_FILENAME_DATA || id == DYRN_KORV_GROUP_MAP) {
      later.push_back({id, r});
    }
  }
  auto text = [&](int index) {
    auto it = a.texts.find(index);
    return it == a.texts.end() ? std::string("?") : it->second;
  };
  for (auto &[id, r] : later) {
    const int task = at<int32_t>(r, 8);
    if (id == DYRN_FILENAME_DATA && at<int32_t>(r, 16) == DYRN_VREL_TRACE_FILE) {
      ++a.iot_name[task];
    } else if (id == DYRN_FILENAME_DATA) {
      ++a.viz_name[task];
      a.viz_text[task] = text(at<int32_t>(r, 20));
    } else {
      ++a.group_map[task];
      a.labels[task] = {text(at<int32_t>(r, 36)), text(at<int32_t>(r, 44)), text(at<int32_t>(r, 68))};
    }
  }
  return a;
}

std::map<int, int> once_each(const std::set<int> &tasks) {
  std::map<int, int> m;
  for (int t : tasks) m[t] = 1;
  return m;
}

// Task t's records arrived once each, naming the texts it meant.
void expect_task_records(const Arrived &a, int t) {
  SCOPED_TRACE("task " + std::to_string(t));
  EXPECT_EQ(a.metric.count(t) ? a.metric.at(t) : 0, 1);
  EXPECT_EQ(a.viz_name.count(t) ? a.viz_name.at(t) : 0, 1);
  EXPECT_EQ(a.group_map.count(t) ? a.group_map.at(t) : 0, 1);
  EXPECT_EQ(a.iot_name.count(t) ? a.iot_name.at(t) : 0, 1);
  if (a.viz_text.count(t)) {
    EXPECT_EQ(a.viz_text.at(t), "task" + std::to_string(t) + ".viz");
  }
  if (a.labels.count(t)) {
    EXPECT_EQ(a.labels.at(t),
              (std::vector<std::string>{"cycles", "counter-" + std::to_string(t % 2), "ipc"}));
  }
}

void expect_records_of(const Arrived &a, const std::set<int> &kept, int tasks) {
  std::set<int> all;
  for (int t = 0; t < tasks; ++t) all.insert(t);
  EXPECT_TRUE(a.texts_consistent);
  EXPECT_EQ(a.metric, once_each(kept));
  EXPECT_EQ(a.viz_name, once_each(kept));
  EXPECT_EQ(a.group_map, once_each(kept));
  EXPECT_EQ(a.iot_name, once_each(all));  // I/O trace file names never wait
  for (int t : kept) expect_task_records(a, t);
}

// Eight tasks; fanout 8, 3 and 2 give trees of depth 1, 2 and 3. The tasks' texts are
// numbered by libdyrn (indices unique in the job) or, as a per-task string table does,
// by each task from 0: the agents renumber either into their tables' positions.
TEST(FilterJob, RecordsOfEveryTaskArriveOnceWithConsistentTextsAtDepthsOneToThree) {
  for (const char *numbering : {"", "FLT_OWN_TEXTS=1"}) {
    for (int fanout : {8, 3, 2}) {
      SCOPED_TRACE("fanout " + std::to_string(fanout) + " " + numbering);
      Job job;
      job.run(8, fanout, "", numbering);
      ASSERT_EQ(job.status, 0) << job.err;
      const Arrived a = parse_dump(slurp(job.dir + "/zeltk.mpi.mpt"));
      ASSERT_TRUE(a.parsed);
      expect_records_of(a, {0, 1, 2, 3, 4, 5, 6, 7}, 8);
    }
  }
}

// Excount 1 and eight tasks: 8 > 2 * 1 + 2, so an agent that holds all eight passes only
// the lowest (task 2), the highest (task 1), the median (task 3) and task 0. At depth 1 the
// top agent holds them; at depth 3 the top agent again, the level-1 agents holding two
// each; at depth 2 the level-1 agents hold three each and the top agent routes their
// records straight to the front end, so all of them arrive.
TEST(FilterJob, OnlyTheExceptionalTasksPassAnAgentHoldingMoreThanTwiceTheCountPlusTwo) {
  const std::string values = "FLT_TASK_VALUES=3.5,9,1,6,2,7,5,8";
  for (auto [fanout, kept] : std::vector<std::pair<int, std::set<int>>>{
           {8, {0, 1, 2, 3}}, {2, {0, 1, 2, 3}}, {3, {0, 1, 2, 3, 4, 5, 6, 7}}}) {
    SCOPED_TRACE("fanout " + std::to_string(fanout));
    Job job;
    job.run(8, fanout, "--excount 1", values);
    ASSERT_EQ(job.status, 0) << job.err;
    const Arrived a = parse_dump(slurp(job.dir + "/zeltk.mpi.mpt"));
    ASSERT_TRUE(a.parsed);
    expect_records_of(a, kept, 8);
  }
}

// File-store mode: the agents with at least sqrt(4) = 2 back ends below write the trace
// records into the store files while the job runs; each task checks its own regions.
TEST(FilterJob, TraceStoreFiltersWriteTheStoreFiles) {
  for (int fanout : {32, 2}) {
    SCOPED_TRACE("fanout " + std::to_string(fanout));
    Job job;
    job.run(4, fanout, "--tracestore stores/m.st,stores/v.st");
    ASSERT_EQ(job.status, 0) << job.err;
    for (int rank = 0; rank < 4; ++rank) {
      const std::string r = job.task_report(rank);
      EXPECT_NE(r.find("mpi_store=ok"), std::string::npos) << rank << "\n" << r << job.err;
      EXPECT_NE(r.find("vrel_store=ok"), std::string::npos) << rank << "\n" << r;
    }
    const Arrived a = parse_dump(slurp(job.dir + "/zeltk.mpi.mpt"));
    ASSERT_TRUE(a.parsed);
    expect_records_of(a, {0, 1, 2, 3}, 4);
    // The I/O trace metrics of the four tasks, then one end record for the whole tree.
    EXPECT_EQ(a.trace_metric, once_each({0, 1, 2, 3}));
    EXPECT_EQ(a.trace_metric_ends, 1);
  }
}

bool well_formed(const std::string &path) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) return true;
  return std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
}

// One rank (3 of 4) sends records that used to crash an agent, give another task's text to
// a file name (the front end then emptied a user's file of that name), end the agent's data
// early or merge into another world's task, or it dies. The others' records and files are
// complete, the run ends with status 0 (2 when a task was lost) and no file outside the
// job's names is touched.
TEST(FilterJob, AHostileTaskCostsNoOtherTaskItsData) {
  const std::string decoy = "a user's data, not the job's\n";
  for (auto [fanout, kinds] : std::vector<std::pair<int, std::string>>{
           {32, "header"}, {32, "notext"}, {32, "markers"}, {32, "worlds"}, {32, "dies"},
           {32, "header,notext,markers,worlds"}, {2, "header,notext,markers,worlds"}}) {
    SCOPED_TRACE("fanout " + std::to_string(fanout) + ", hostile records: " + kinds);
    Job job;
    std::ofstream(job.dir + "/decoy.dat") << decoy;
    job.run(4, fanout, "", "FLT_HOSTILE_RANK=3 FLT_HOSTILE_KINDS=" + kinds, true);
    EXPECT_EQ(job.status, kinds == "dies" ? 2 : 0) << job.err;
    EXPECT_TRUE(slurp(job.dir + "/decoy.dat") == decoy) << "decoy.dat was changed";
    const Arrived a = parse_dump(slurp(job.dir + "/zeltk.mpi.mpt"));
    EXPECT_TRUE(a.texts_consistent);
    for (int t = 0; t < 3; ++t) {
      expect_task_records(a, t);
      const std::string viz = job.dir + "/task" + std::to_string(t) + ".viz";
      EXPECT_NE(slurp(viz).find("<datadef label=\"cycles\""), std::string::npos) << viz;
      EXPECT_TRUE(well_formed(viz)) << viz;
    }
    std::set<std::string> unexpected;
    const std::set<std::string> allowed = {"fe.out", "fe.err", "zeltk.mpi.mpt", "decoy.dat",
                                           "decoy_sent", "hostile_done", "world1_task0.viz"};
    for (const auto &e : std::filesystem::directory_iterator(job.dir)) {
      const std::string n = e.path().filename();
      const bool task_file = n.rfind("task", 0) == 0 &&
                             (n.ends_with(".viz") || n.ends_with(".iot") || n.ends_with(".txt"));
      if (!allowed.count(n) && !task_file) unexpected.insert(n);
    }
    EXPECT_TRUE(unexpected.empty()) << *unexpected.begin();
  }
}

}  // namespace
