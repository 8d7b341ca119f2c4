// Environment and command line of the front end, the variables it exports, and its messages.
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "dyrn_messages.h"
#include "fe_settings.h"

namespace {

using dyrn::FeSettings;
using dyrn::ParseResult;

// A command line and environment, and what the parameter record and the job then carry.
struct Case {
  // Becomes the test's name with each character that is not a letter or digit turned into an
  // underscore, so two rows must differ in more than punctuation.
  const char *name;
  std::vector<const char *> args;  // after the program name
  std::map<std::string, std::string> env;
  ParseResult result;
  // A usage or help row may stop after its result, since nothing from here on is compared for it
  // except stderr_has. The rows pair 5001 with elapsed time and 5002 with CPU_TIME; trace_store is
  // 1 for realtime, 2 for memory, 3 for two store names and -1 for an unusable environment value.
  int exmetric = 5001, excount = 10, trace_store = 2;
  std::string mpi = "", vrel = "";
  // Expected task_count(). With MP_PROCS=6, -procs -3 and -nodes 3 it is 3: the option replaces
  // the 6, its negative count turns to 0, and the node count then decides.
  int tasks = 0;
  std::vector<std::string> command = {};
  // Null leaves stderr unchecked, so a row without it passes even if a message is printed.
  const char *stderr_has = nullptr;
};

// The rows are filled by position, in the order of the members of Case. A new member belongs at
// the end with a default, or the values of existing rows shift.
const Case kCases[] = {
    {"defaults", {"prog", "a"}, {}, ParseResult::kRun, 5001, 10, 2, "", "", 0, {"prog", "a"}},
    {"options before the command",
     {"--exmetric", "CPU_TIME", "--excount", "3", "--tracestore", "realtime", "prog"}, {},
     ParseResult::kRun, 5002, 3, 1, "", "", 0, {"prog"}},
    {"elapsed time compared on its twelve characters", {"--exmetric", "ELAPSED_TIMEX", "p"}, {},
     ParseResult::kRun, 5001, 10, 2, "", "", 0, {"p"}},
    {"cpu time only exact", {"--exmetric", "CPU_TIMEX", "p"}, {}, ParseResult::kUsage},
    {"excount 0 falls back to 10", {"--excount", "0", "p"}, {}, ParseResult::kRun, 5001, 10, 2,
     "", "", 0, {"p"}, "7316-977"},
    {"store names", {"--tracestore", "m.tr,v.tr", "p"}, {}, ParseResult::kRun, 5001, 10, 3,
     "m.tr", "v.tr", 0, {"p"}},
    {"store value without comma", {"--tracestore", "m.tr", "p"}, {}, ParseResult::kUsage},
    {"store value with nothing after the comma", {"--tracestore", "m.tr,", "p"}, {},
     ParseResult::kUsage},
    {"command line beats the environment", {"--tracestore", "memory", "p"},
     {{"ZELT_TRACE_STORE", "a,b"}, {"ZELT_EXCEPTION_METRIC", "cpu_time"}}, ParseResult::kRun,
     5002, 10, 2, "", "", 0, {"p"}},
    {"store names from the environment", {"p"}, {{"ZELT_TRACE_STORE", "a,b,c"}},
     ParseResult::kRun, 5001, 10, 3, "a", "b,c", 0, {"p"}},
    {"environment values", {"p"},
     {{"ZELT_TRACE_STORE", "REALTIME"}, {"ZELT_EXCEPTION_COUNT", "4"}}, ParseResult::kRun, 5001,
     4, 1, "", "", 0, {"p"}},
    {"bad environment metric keeps elapsed time", {"p"}, {{"ZELT_EXCEPTION_METRIC", "WALL"}},
     ParseResult::kRun, 5001, 10, 2, "", "", 0, {"p"}, "7316-978"},
    {"bad environment store: no store files", {"p"}, {{"ZELT_TRACE_STORE", "disk"}},
     ParseResult::kRun, 5001, 10, -1, "", "", 0, {"p"},
     "export ZELT_TRACE_STORE=<MPI_tracefile>,<VREL_tracefile>"},
    {"options after the command are applied and passed on", {"zeltrun", "-procs", "8", "t"}, {},
     ParseResult::kRun, 5001, 10, 2, "", "", 8, {"zeltrun", "-procs", "8", "t"}},
    {"nodes times tasks per node", {"p"}, {{"MP_NODES", "2"}, {"MP_TASKS_PER_NODE", "4"}},
     ParseResult::kRun, 5001, 10, 2, "", "", 8, {"p"}},
    {"nodes alone", {"p"}, {{"MP_NODES", "2"}}, ParseResult::kRun, 5001, 10, 2, "", "", 2, {"p"}},
    {"procs wins, negative counts are zero", {"-procs", "-3", "-nodes", "3", "p"},
     {{"MP_PROCS", "6"}}, ParseResult::kRun, 5001, 10, 2, "", "", 3, {"p"}},
    {"missing value", {"p", "--excount"}, {}, ParseResult::kUsage},
    {"no command", {"--excount", "3"}, {}, ParseResult::kUsage},
    {"no command but no-fork", {"--excount", "3"}, {{"NO_FORK", ""}}, ParseResult::kRun, 5001, 3,
     2},
    {"help anywhere", {"p", "--help"}, {}, ParseResult::kHelp},
};

// Googletest finds this overload by argument type and shows the row's name in failures; without it
// the struct would be dumped as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SettingsTable : public testing::TestWithParam<Case> {};

TEST_P(SettingsTable, ParsesEnvironmentThenCommandLine) {
  const Case &c = GetParam();
  std::vector<const char *> argv = {"dyrn_trell_fe"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // Plays the part of getenv: null for a name the row does not set, otherwise a pointer into the
  // row's own map, so rows cannot affect each other through process variables.
  auto lookup = [&](const char *n) -> const char * {
    auto it = c.env.find(n);
    return it == c.env.end() ? nullptr : it->second.c_str();
  };
  FeSettings s;
  testing::internal::CaptureStderr();
  ParseResult r = dyrn::parse_settings(static_cast<int>(argv.size()), argv.data(), lookup, s);
  // The capture ends before the first assertion, because an early return with it still active
  // would break the next test that captures stderr.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r, c.result);
  // Checked ahead of the early return below, so usage and help rows can expect a message too.
  if (c.stderr_has) {
    EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
  }
  if (r != ParseResult::kRun) return;
  EXPECT_EQ(s.task_count(), c.tasks);
  EXPECT_EQ(s.command, c.command);
  // The 6 is an arbitrary number of back ends that has to come back unchanged in total_num_be.
  const down_filter_data d = dyrn::make_down_filter_data(s, 6);
  EXPECT_EQ(d.data_id, 2001);
  EXPECT_EQ(d.exmetric, c.exmetric);
  EXPECT_EQ(d.excount, c.excount);
  EXPECT_EQ(d.total_num_be, 6);
  EXPECT_EQ(d.trace_store, c.trace_store);
  // Compares up to the terminating zero only, so whatever follows the name in its field does not
  // matter.
  EXPECT_STREQ(d.mpi_fname, c.mpi.c_str());
  EXPECT_STREQ(d.vrel_fname, c.vrel.c_str());
}

INSTANTIATE_TEST_SUITE_P(Front, SettingsTable, testing::ValuesIn(kCases),
                         [](const auto &info) {
                           std::string n = info.param.name;
                           // Googletest accepts only letters, digits and underscores here. The
                           // cast is needed because isalnum is undefined for negative char values.
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(Settings, NoWordAfterTheProgramIsUsage) {
  const char *argv[] = {"dyrn_trell_fe"};
  FeSettings s;
  // The lookup answers every name, NO_FORK included. That variable lets options without a command
  // run, but an empty command line stays a usage error.
  EXPECT_EQ(dyrn::parse_settings(1, argv, [](const char *) { return "x"; }, s),
            ParseResult::kUsage);
}

TEST(Settings, StoreNamesLongerThanTheirFieldsAreRefused) {
  // One byte more than the longest name that fits; the short second name shows that one bad half
  // is enough to refuse the pair.
  const std::string long_name(4096, 'm');
  const std::string value = long_name + ",v.tr";
  const char *argv[] = {"dyrn_trell_fe", "--tracestore", value.c_str(), "p"};
  FeSettings s;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dyrn::parse_settings(4, argv, [](const char *) { return nullptr; }, s),
            ParseResult::kUsage);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("7316-985"), std::string::npos);

  // From the environment the run goes on without store files; a 4095-byte name still fits.
  const char *argv2[] = {"dyrn_trell_fe", "p"};
  FeSettings e;
  testing::internal::CaptureStderr();
  dyrn::parse_settings(2, argv2, [&](const char *n) {
    return std::string(n) == "ZELT_TRACE_STORE" ? value.c_str() : nullptr;
  }, e);
  // Ends the capture and drops the text; only the resulting settings matter here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.trace_store, dyrn::kNoValidStore);
  // The long name is not kept in shortened form either.
  EXPECT_TRUE(e.mpi_fname.empty());

  // The accepted side of the limit: 4095 bytes pass where 4096 were refused.
  const std::string fits = std::string(4095, 'm') + ",v";
  FeSettings f;
  const char *argv3[] = {"dyrn_trell_fe", "--tracestore", fits.c_str(), "p"};
  EXPECT_EQ(dyrn::parse_settings(4, argv3, [](const char *) { return nullptr; }, f),
            ParseResult::kRun);
  EXPECT_EQ(f.mpi_fname.size(), 4095u);
}

TEST(Settings, ExportedVariables) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  FeSettings plain;
  // Vectors compare element by element, so the order of the variables counts as well as their
  // values.
  EXPECT_EQ(dyrn::job_environment(plain, 4711),
            (Env{{"TRELL_USE_EXTLAUNCHER", "yes"},
                 {"ZELT_DATA_MODE", "DYRN"},
                 {"TRELL_JOB_KEY", "4711"},
                 {"OUTPUT_ALL_RANKS", "yes"},
                 {"MP_DBG_TASKINFO", "yes"}}));
  FeSettings given;
  // Together the three flags take out the job key and the two output variables and add the host
  // file; the job number 4711 then appears nowhere.
  given.job_key_set = given.output_all_ranks_set = given.host_file_given = true;
  given.host_file = "/x/hosts";
  EXPECT_EQ(dyrn::job_environment(given, 4711),
            (Env{{"TRELL_USE_EXTLAUNCHER", "yes"},
                 {"ZELT_DATA_MODE", "DYRN"},
                 {"TRELL_HOST_FILE", "/x/hosts"}}));
}

TEST(Messages, CatalogCarriesTheBuiltInTexts) {
  // The test needs the build directory to find the catalog, and fails rather than skips when the
  // variable is unset.
  const char *build = std::getenv("ZELTK_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  // In NLSPATH, %N stands for the catalog's name. The path is set before the first message is
  // fetched so that the lookup finds the built catalog.
  setenv("NLSPATH", (std::string(build) + "/nls/%N").c_str(), 1);
  setenv("LANG", "C", 1);
  int checked = 0;
  for (int n = 1; n <= 31; ++n) {
    if (dyrn::kDefaultMessages[n].empty()) continue;
    // The same address means the catalog had no text and the default came back.
    const char *text = getmsg_zeltk_dyrn(n);
    EXPECT_NE(text, dyrn::kDefaultMessages[n].data()) << "message " << n << " not in catalog";
    EXPECT_EQ(std::string_view(text), dyrn::kDefaultMessages[n]) << "message " << n;
    ++checked;
  }
  // Numbers 1 to 31 make 31 checks, so a default text that became empty and was skipped above
  // still fails the test.
  EXPECT_EQ(checked, 31);
  // The first index past each end, 32 and 0, yields a readable text naming the index instead of a
  // null pointer.
  EXPECT_STREQ(getmsg_zeltk_dyrn(32),
               "getmsg_zeltk_dyrn: Bad msg index(32) for msg cat zeltk set dyrn.");
  EXPECT_STREQ(getmsg_zeltk_dyrn(0),
               "getmsg_zeltk_dyrn: Bad msg index(0) for msg cat zeltk set dyrn.");
}

}  // namespace
