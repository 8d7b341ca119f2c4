// Data-collection mode against our libdyrn and runtime: a task with traced opens runs under
// a front end of the test's own; instead of files the trace module sends its event records,
// the event-file description records and the summary records, which arrive at the front end.
#include <filesystem>
#include <sstream>

#include "event_reader.h"
#include "trace_fixture.h"

using namespace trace_test;

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

int count_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
  int n = 0;
  for (const auto &l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Runs the task under a front end with our libdyrn installed below a base of its own.
ChildResult run_job(const TempDir &dir, const std::string &key,
                    const std::vector<const char *> &fe_args, Env more = {}) {
  std::filesystem::create_directories(dir / "base/lib64");
  std::filesystem::create_symlink(DYRN_LIB, dir / "base/lib64/libdyrn.so");
  Env env = {{"ZOVZELTK_BASE", dir / "base"}, {"MP_CHILD", "0"}, {"TMPDIR", dir.path()},
             {"TRELL_JOB_KEY", key + std::to_string(getpid())},
             {"VREL_FILES", "*.ev[trace/xml=x/events=ev/sizeevents]*.plain[trace]"},
             {"DYRN_CONNECT_TIMEOUT", "30"}, {"DYRN_POLL_TIMEOUT", "20"},
             {"DYRN_PARAM_TIMEOUT", "20"}};
  env.insert(env.end(), more.begin(), more.end());
  return run_child(dir.path(), env, [&fe_args] {
    std::vector<char *> argv;
    for (const char *a : fe_args) argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
  });
}

}  // namespace

TEST(VrelTraceDataMode, RecordsInsteadOfFiles) {
  TempDir dir;
  ChildResult r = run_job(dir, "trace", {DYRN_FE, "--", DYRN_TASK});
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  const std::vector<std::string> got = lines_of(r.out);
  auto has_run = [&](const std::vector<std::string> &run) {
    for (size_t i = 0; i + run.size() <= got.size(); ++i)
      if (std::equal(run.begin(), run.end(), got.begin() + static_cast<long>(i))) return true;
    return false;
  };
  // Once per process: the event-file name, the file header and the value tables, then the
  // two descriptions of the first open with events and the nine event definitions.
  EXPECT_TRUE(has_run({"1042 type=6 name=./zeltk_0_0.vrel.ev.iot",
                       "1029/40 7 A 0 3 0 -1 -1 -1 -1",
                       "1030/24 level=0 max=127 file name",
                       "1030/24 level=1 max=127 module position",
                       "1030/24 level=2 max=31 I/O event",
                       "1031/30 level=0 ival=0 a.ev cols=0 formulas=0 colours=0",
                       "1031/30 level=1 ival=0 vrel_trace_dyrn <-> ulvan cols=0 formulas=0 colours=0",
                       "1031/30 level=2 ival=0 read cols=7 formulas=3 colours=4"}))
      << r.out;
  const std::pair<const char *, int> counts[] = {
      {"1042 type=6", 1}, {"1042 type=5", 1}, {"1029/", 1}, {"1030/", 3},
      {"1031/30 level=2", 9}, {"1031/", 13}, {"1032/24", 77}, {"1033/85", 26},
      {"1034/28", 36}, {"1035/40", 2},
      // Open and close of both opens with events; the plain open, which has no number of
      // its own, sends no summary that would land on the first open's.
      {"1036/32", 4}, {"1036/32 n=0", 2}, {"1036/32 n=1", 2},
      {"1037/37", 32}, {"1023/32 tool=3 metric=5001", 1}, {"1021", 0}};
  for (const auto &[prefix, n] : counts) EXPECT_EQ(count_prefix(got, prefix), n) << prefix << "\n" << r.out;
  // The summary of the first open with the xml option: metric and summary-file name first.
  EXPECT_TRUE(has_run({"1023/32 tool=3 metric=5001",
                       "1042 type=5 name=./zeltk_0_0.vrel.x.viz",
                       "1015/32 a.ev open count=1",
                       "1016/65 a.ev write count=1 req=10 del=10 min=10 max=10 units=B",
                       "1016/65 a.ev read count=1 req=4 del=4 min=4 max=4 units=B",
                       "1018/40 a.ev seek count=1 fwd=0 back=8",
                       "1015/32 a.ev fcntl count=1",
                       "1015/32 a.ev close count=1",
                       "1019/28 a.ev size change count=1",
                       "1036/32 n=0 146 8",
                       "1037/37 n=0 at=12 read=1"}))
      << r.out;
  // The open without events or xml: its events with number 0, no summary, no descriptions.
  EXPECT_EQ(r.out.find("b.plain"), std::string::npos) << r.out;
  // Trace events, released by the front end's order after the end record.
  EXPECT_TRUE(has_run({"1020/44 n=0/0 type=1 offset=0 bytes=10", "1022/48 n=0 type=15 0->10",
                       "1020/44 n=0/0 type=0 offset=2 bytes=4", "1022/48 n=0 type=15 10->10",
                       "1020/44 n=0/0 type=1 offset=0 bytes=3",
                       "1020/44 n=1/1 type=1 offset=0 bytes=1", "1022/48 n=1 type=15 0->1",
                       "1022/48 n=1 type=15 1->1"}))
      << r.out;
  EXPECT_NE(r.out.find("headers 15 16 18 19 20 22 23 25 29 30 31 32 33 34 35 36 37 42\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("markers 1\ntask 0\n"), std::string::npos) << r.out;
  // No report, event or summary file in data-collection mode.
  for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
    const std::string ext = e.path().extension();
    EXPECT_TRUE(ext != ".iot" && ext != ".viz") << e.path();
  }
}

// The names of the once-per-process records come from the first traced open: when it has no
// events, no event-file name is sent at all (the front end then keeps no event file), while
// the summary-file name follows the first close with the xml option; the processor-time
// metric is sent in milliseconds.
TEST(VrelTraceDataMode, FirstOpenDecidesTheFileNames) {
  TempDir dir;
  ChildResult r = run_job(dir, "trace2_", {DYRN_FE, "--metric", "5002", "--", DYRN_TASK, "plain-first"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  const std::vector<std::string> got = lines_of(r.out);
  EXPECT_EQ(count_prefix(got, "1042 type=6"), 0) << r.out;
  EXPECT_EQ(count_prefix(got, "1042 type=5 name=./zeltk_0_0.vrel.viz"), 1) << r.out;
  EXPECT_EQ(count_prefix(got, "1023/32 tool=3 metric=5002"), 1) << r.out;
  // The description records still come with the first open that has events.
  EXPECT_EQ(count_prefix(got, "1029/"), 1) << r.out;
  EXPECT_EQ(count_prefix(got, "1036/32"), 4) << r.out;
  EXPECT_EQ(count_prefix(got, "1036/32 n=0"), 2) << r.out;
  EXPECT_NE(r.out.find("markers 1\ntask 0\n"), std::string::npos) << r.out;
}

// The real front end rebuilds the task's event file from the records: each open with events
// keeps the summary of its own counts, and the open without events between them (which has
// no number of its own) overwrites none of them.
TEST(VrelTraceDataMode, FrontEndKeepsEveryOpensSummary) {
#if defined(DYRN_TRELL_FE) && defined(ZELTRUN)
  TempDir dir;
  ChildResult r = run_job(dir, "trace3_", {DYRN_TRELL_FE, ZELTRUN, "-procs", "1", DYRN_TASK},
                          {{"ZELT_TRACE_STORE", "realtime"}, {"NLSPATH", NLS_DIR "/%N"}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.status << r.out << r.err;
  const std::vector<OpenInfo> opens = read_opens(Reader{slurp(dir / "zeltk_0_0.vrel.ev.iot")});
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].n, 0);
  EXPECT_TRUE(matches(opens[0].name, "^a\\.ev \\[")) << opens[0].name;
  EXPECT_EQ(opens[1].n, 1);
  using Counts = std::vector<std::pair<std::string, int32_t>>;
  // a.ev: one write, one read, two size events (the write's and the close's).
  EXPECT_EQ(opens[0].counts, (Counts{{"read", 1}, {"preread", 0}, {"write", 1}, {"aread", 0},
                                     {"awrite", 0}, {"page info", 0}, {"persistent page", 0},
                                     {"size change", 2}}));
  EXPECT_EQ(opens[1].counts[0], std::make_pair(std::string("read"), 0));
  EXPECT_EQ(opens[1].counts[2], std::make_pair(std::string("write"), 1));
#else
  GTEST_SKIP() << "the front end or the launcher is not built";
#endif
}
