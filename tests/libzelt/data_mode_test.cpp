// Data-collection mode against our libdyrn and runtime: a task instrumented with libzelt runs
// under a front end of the test's own; at its end of run the records 1023, 1042, 1011, 1013
// and 1012 reach the front end with their texts, and the task's stream ends once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "zelt_test_util.h"

using namespace zelt_test;

namespace {

struct JobRun {
  ChildResult r;
  std::string records;  // the record lines, in arrival order
};

JobRun run_job(int metric, const Env &extra, const char *task_arg = nullptr) {
  TempDir dir;
  fs::create_directories(dir / "base/lib64");
  fs::create_symlink(DYRN_LIB, dir / "base/lib64/libdyrn.so");
  Env env = base_env();
  static int job = 0;
  const Env job_env = {{"ZOVZELTK_BASE", dir / "base"}, {"MP_CHILD", "0"},
                       {"TMPDIR", dir.path()}, {"LD_PRELOAD", ZELT_SHIM},
                       {"TRELL_JOB_KEY", "zelt" + std::to_string(getpid()) + "_" + std::to_string(job++)},
                       {"DYRN_CONNECT_TIMEOUT", "30"}, {"DYRN_PARAM_TIMEOUT", "20"}};
  env.insert(env.end(), job_env.begin(), job_env.end());
  env.insert(env.end(), extra.begin(), extra.end());
  JobRun run;
  run.r = run_in_child(dir.path(), env, [metric, task_arg] {
    const std::string m = std::to_string(metric);
    // With the I/O library the store is real-time: its end records then wait for no order.
    execl(DYRN_FE, DYRN_FE, "--metric", m.c_str(), "--store", task_arg ? "1" : "2", "--",
          DYRN_TASK, task_arg, static_cast<char *>(nullptr));
    _exit(127);
  });
  // The front end's record lines (the task's own output shares its standard output).
  std::istringstream in(run.r.out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("10", 0) == 0) run.records += l + "\n";
  EXPECT_FALSE(fs::exists(dir / "zeltk_0_0.korv.task.txt")) << "no report file in this mode";
  return run;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ZeltDataMode, PrintingTaskSendsItsRecordsWithTheirTexts) {
  JobRun run = run_job(5001, {});
  ASSERT_EQ(run.r.status, 0) << run.r.both();
  EXPECT_NE(run.r.out.find("markers 1\ntask 0\nterminate 0\n"), std::string::npos) << run.r.both();
  EXPECT_NE(run.r.out.find("headers 11 12 23 42\n"), std::string::npos) << run.r.out;
  const auto got = lines(run.records);
  ASSERT_EQ(got.size(), 6u) << run.r.both();

  EXPECT_EQ(got[0].rfind("1023 size=32 task=0 tool=1 metric=5001 value=0.", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "1042 size=24 task=0 type=3 name=./zeltk_0_0.korv.task.viz");
  EXPECT_EQ(got[2],
            "1011 size=148 task=0 label=rusage info=rusage data for the master thread "
            "utime_ok=1") << got[2];
  // One group map for the slot that both sections' items share, before its first counter
  // record; its texts name the counters and the derived metrics.
  EXPECT_EQ(got[3].rfind("1013 size=", 0), 0u) << got[3];
  EXPECT_NE(got[3].find(" group=1 "), std::string::npos);
  EXPECT_NE(got[3].find(" counters PM_L2_LD PM_L2_LD_MISS PM_L2_LD_HIT PM_INST_CMPL metrics "),
            std::string::npos) << got[3];
  EXPECT_NE(got[3].find(" 53:Load from L2 cache miss rate"), std::string::npos) << got[3];
  const std::string n = got[3].substr(got[3].find(" n="), got[3].find(" counters") - got[3].find(" n="));
  const int derived = std::stoi(n.substr(3));
  EXPECT_NE(got[3].find("size=" + std::to_string(64 + 8 * derived) + " "), std::string::npos);
  const std::string size12 = "size=" + std::to_string(108 + 8 * derived) + " task=0 group=1" + n;
  EXPECT_EQ(got[4], "1012 " + size12 +
                        " label=outer_sec file=task.c lines=10-11 info=inclusive values for "
                        "section id 1 counted=1");
  EXPECT_EQ(got[5], "1012 " + size12 +
                        " label=inner file=task.c lines=20-21 info=inclusive values for "
                        "section id 2 counted=1");
}

TEST(ZeltDataMode, MetricRecordFollowsTheParametersAndEveryTaskSendsIt) {
  // Processor time: whole milliseconds.
  JobRun cpu = run_job(5002, {});
  EXPECT_NE(cpu.r.out.find("markers 1\ntask 0\n"), std::string::npos) << cpu.r.both();
  const auto got = lines(cpu.records);
  ASSERT_FALSE(got.empty()) << cpu.r.both();
  EXPECT_EQ(got[0].rfind("1023 size=32 task=0 tool=1 metric=5002 value=", 0), 0u) << got[0];
  EXPECT_EQ(got[0].substr(got[0].size() - 4), ".000") << got[0];
  EXPECT_EQ(got.size(), 6u);

  // A task that the plug-in does not let print sends its metric record only.
  JobRun quiet = run_job(5001, {{"KORV_AGGREGATE", TEST_PLUGIN}, {"ZELT_TEST_PRINT", "0"}});
  EXPECT_NE(quiet.r.out.find("markers 1\ntask 0\n"), std::string::npos) << quiet.r.both();
  ASSERT_EQ(lines(quiet.records).size(), 1u) << quiet.r.both();
  EXPECT_EQ(quiet.records.rfind("1023 size=32 task=0 tool=1 metric=5001", 0), 0u);
  EXPECT_NE(quiet.r.out.find("headers 23\n"), std::string::npos) << quiet.r.out;

  // An unknown exception metric: no metric record, the rest as usual.
  JobRun other = run_job(7777, {});
  EXPECT_EQ(other.records.find("1023"), std::string::npos) << other.r.both();
  EXPECT_EQ(lines(other.records).size(), 5u) << other.r.both();
  EXPECT_NE(other.r.out.find("markers 1\ntask 0\n"), std::string::npos);

  // A failing end of run still ends the task's stream, so the front end is not left waiting.
  JobRun failed = run_job(5001, {{"KORV_AGGREGATE", TEST_PLUGIN}, {"ZELT_TEST_AGGR_RC", "3"}});
  EXPECT_NE(failed.r.out.find("markers 1\ntask 1\nterminate 0\n"), std::string::npos)
      << failed.r.both();
  EXPECT_TRUE(failed.records.empty());
}

// libzelt and libzeltvrel in one program both keep a start stamp of the same name: the I/O
// library's start-up, 300 ms into the run, must not become libzelt's start.
TEST(ZeltDataMode, ElapsedTimeCountsFromLibzeltsOwnStartBesideTheIoLibrary) {
  JobRun run = run_job(5001, {}, "io");
  ASSERT_EQ(run.r.status, 0) << run.r.both();
  const auto got = lines(run.records);
  ASSERT_FALSE(got.empty()) << run.r.both();
  const std::string head = "1023 size=32 task=0 tool=1 metric=5001 value=";
  ASSERT_EQ(got[0].rfind(head, 0), 0u) << got[0];
  EXPECT_GE(std::stod(got[0].substr(head.size())), 0.3) << got[0];
}

}  // namespace
