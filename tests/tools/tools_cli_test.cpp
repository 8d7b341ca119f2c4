// Command lines of zeltcount, zeltstat and zeltlist against their exit status and message.
// The tools run as real processes; runs that count go under the test shim, with a forced
// supported processor.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/tool_runner.h"

namespace {

using namespace zeltk_tools_test;

// The three environments decide how far a tool gets. run() first clears the variables that steer
// the tools, then sets these in the child only, just before the exec, so LD_PRELOAD loads the shim
// into the tool and not into this test. kForced names a processor but leaves the real
// perf_event_open in place; kUnsupported forces a family that the tools must refuse.
const Env kForced = {{"KORV_TEST_FAMILY", "6"}, {"KORV_TEST_MODEL", "42"}};
const Env kShim = {{"KORV_TEST_FAMILY", "6"}, {"KORV_TEST_MODEL", "42"}, {"LD_PRELOAD", KORV_SHIM}};
const Env kUnsupported = {{"KORV_TEST_FAMILY", "15"}};

// One command line and what it must give. The texts are searched for as substrings, so "" matches
// whatever was printed and does not assert that the stream is empty.
struct Case {
  const char *name;
  std::vector<std::string> argv;  // argv[0] is the tool
  Env env;
  // As run() returns it: the exit status, or 128 plus the signal. run() itself uses 120 when the
  // child's set-up fails and 121 when the exec fails, so a mismatch showing one of those means the
  // tool never started.
  int status;
  const char *out;  // expected on standard output ("" for no check)
  const char *err;  // expected on standard error
  // Text that must be absent from standard error; null skips the check. An empty string here would
  // fail each time, since it is found at position 0.
  const char *not_err = nullptr;
};

void check(const Case &c) {
  SCOPED_TRACE(c.name);
  // A fresh directory for each case, so that files left by one command line cannot influence the
  // next.
  TempDir dir;
  const Result r = run(c.argv, c.env, dir.path());
  EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  if (c.not_err != nullptr) {
    EXPECT_EQ(r.err.find(c.not_err), std::string::npos) << r.err;
  }
}

// True when this machine opens a raw event itself (it has a counter unit).
bool raw_events_open() {
  perf_event_attr a{};
  a.type = PERF_TYPE_RAW;
  // The kernel reads the size to know which layout of the structure the caller was built with.
  a.size = sizeof a;
  a.config = 0x3c;
  a.disabled = 1;
  // glibc has no wrapper for this call. The arguments ask for the calling process on whichever CPU
  // it runs, with no group leader. A refusal for lack of permission gives false just as a missing
  // counter unit does.
  const long fd = syscall(SYS_perf_event_open, &a, 0, -1, -1, 0UL);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd >= 0;
}

TEST(ZeltcountCommandLine, ExitStatusAndMessage) {
  const std::string z = ZELTCOUNT;
  // A command that fails does not change zeltcount's own status: "exit 1" and a kill by signal 9
  // both expect 0, with the failure told on standard error. In the KORV_AGGREGATE row the shell
  // exits 7 if the variable is set at all, even to nothing, which would bring up the "exit code"
  // line that not_err forbids.
  const std::vector<Case> cases = {
      {"no arguments", {z}, kForced, 0, "", "usage:\n   zeltcount"},
      {"unknown option", {z, "-q", "true"}, kForced, 4, "", "usage:\n   zeltcount"},
      {"bad group list", {z, "-g", "1a", "true"}, kForced, 4, "",
       "The -g flag requires a comma separated list of group numbers."},
      {"bad KORV_EVENT_SET", {z, "true"}, {{"KORV_EVENT_SET", "1;2"}, {"LD_PRELOAD", KORV_SHIM}}, 4,
       "", "The KORV_EVENT_SET environment variable requires a comma separated list"},
      {"group out of range", {z, "-g", "0,80", "true"}, kShim, 255,
       "Group number is too big\n7316-791 maximum group number: 79", ""},
      {"no program", {z, "-n"}, kShim, 4, "", "Need to specify a program to execute"},
      {"-h among the command's words", {z, "touch", "ran", "-h"}, kShim, 0, "",
       "usage:\n   zeltcount"},
      {"command does not exist", {z, "-n", "/no/such/command"}, kShim, 0, "",
       "execvp failed\n7316-796 OS error message: No such file or directory\n"
       "7316-703 KORV ERROR - application failed\n7316-788 exit code: 4"},
      {"command exits 1", {z, "sh", "-c", "exit 1"}, kShim, 0, "zeltcount (ZOV ZELT",
       "application failed\n7316-788 exit code: 1"},
      {"command killed", {z, "-n", "sh", "-c", "kill -9 $$"}, kShim, 0, "",
       "application received signal\n7316-789 signal code: 9"},
      {"KORV_AGGREGATE hidden from the command",
       {z, "-n", "sh", "-c", "test -z \"${KORV_AGGREGATE+set}\" || exit 7"},
       {{"KORV_TEST_FAMILY", "6"}, {"KORV_TEST_MODEL", "42"}, {"LD_PRELOAD", KORV_SHIM},
        {"KORV_AGGREGATE", "mirror.so"}},
       0, "", "", "exit code"},
      {"plug-in that does not load", {z, "-a", "/no/such/plugin.so", "true"}, kShim, 4, "",
       "Dynamic link error at dlopen()"},
      {"unsupported processor", {z, "true"}, kUnsupported, 4, "", "CPU type not detected"},
  };
  for (const Case &c : cases) check(c);
  // The run above whose command line held -h never started the command.
  TempDir dir;
  // Run again here because check() removes its directory before returning. The command would
  // create "ran" in the working directory, which is dir.
  run({z, "touch", "ran", "-h"}, kShim, dir.path());
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(ZeltcountCommandLine, RawCountersThatCannotOpenAreReported) {
  if (raw_events_open()) GTEST_SKIP() << "this machine has a counter unit";
  // kForced has no shim, so the tool meets the machine's real refusal.
  check({"no counter unit", {ZELTCOUNT, "true"}, kForced, 4, "",
         "Error defining counter with perf_event_open."});
}

TEST(ZeltcountCommandLine, PluginResults) {
  const std::string z = ZELTCOUNT;
  auto with = [](const char *name, const char *value) {
    // Works on a copy, so kShim stays as it is for the other cases.
    Env e = kShim;
    e.push_back({name, value});
    return e;
  };
  // A positive return from the plug-in is reported as an errno value: 5 reads "Input/output error"
  // and 3 "No such process". The value -1 gives the user defined error instead. The wording is
  // stable because run() sets LC_ALL to C.
  const std::vector<Case> cases = {
      {"distributor fails with a number", {z, "-a", STEERED_PLUGIN, "true"},
       with("STEER_DISTRIBUTOR", "5"), 4, "",
       "Call of distributor failed\n7316-796 OS error message: Input/output error"},
      {"distributor fails", {z, "-a", STEERED_PLUGIN, "true"}, with("STEER_DISTRIBUTOR", "-1"), 4,
       "", "Call of distributor failed\n7316-793 user defined error - see messages above."},
      {"aggregator fails, plug-in named by KORV_AGGREGATE", {z, "true"},
       [&] {
         Env e = with("KORV_AGGREGATE", STEERED_PLUGIN);
         e.push_back({"STEER_AGGREGATOR", "3"});
         return e;
       }(),
       4, "", "Call of aggregator failed\n7316-796 OS error message: No such process"},
  };
  for (const Case &c : cases) check(c);

  // A process that does not print writes no report at all.
  TempDir dir;
  const Result r = run({z, "-a", STEERED_PLUGIN, "true"}, with("STEER_NO_PRINT", "1"), dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("zeltcount (ZOV"), std::string::npos) << r.out;
  // run() has already deleted its two capture files, so whatever remained would come from the
  // tool.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ZeltstatCommandLine, ExitStatusAndMessage) {
  const std::string s = ZELTSTAT;
  // The numbers sit just past their limits. 4294967297 is 2^32 + 1 and would become 1 if cut to 32
  // bits, 2147483648 is one more than the largest int, and 1000001 is one more than the -U limit.
  const std::vector<Case> cases = {
      {"help", {s, "-C", "2", "-h"}, kShim, 0, "", "default is 10 sec."},
      {"unknown option", {s, "-q"}, kShim, 4, "", "usage:\n   zeltstat"},
      {"-a is not an option of zeltstat", {s, "-a", "mirror.so"}, kShim, 4, "",
       "usage:\n   zeltstat"},
      {"group list", {s, "-g", "1,2"}, kShim, 4, "", "The -g flag requires a single group number."},
      {"KORV_EVENT_SET list", {s, "-U", "10"}, {{"KORV_EVENT_SET", "1,2"}, {"LD_PRELOAD", KORV_SHIM}},
       4, "", "The KORV_EVENT_SET environment variable requires a single group number."},
      {"-I beyond an int", {s, "-I", "4294967297"}, kShim, 4, "",
       "The -I flag requires a positive decimal number within range 0 to 2147483647."},
      {"-C beyond an int", {s, "-C", "2147483648"}, kShim, 4, "", "The -C flag "},
      {"-I negative", {s, "-I", "-1"}, kShim, 4, "", "The -I flag "},
      {"-U above a second", {s, "-U", "1000001"}, kShim, 4, "",
       "The -U flag requires a positive decimal number within range 0 to 1000000."},
      {"group out of range", {s, "-g", "80", "-U", "10"}, kShim, 255, "Group number is too big",
       ""},
      {"unsupported processor", {s, "-U", "10"}, kUnsupported, 4, "", "CPU type not detected"},
  };
  for (const Case &c : cases) check(c);
}

TEST(ZeltstatCommandLine, OnlyTheSuperUserCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir dir;
  // mkdtemp makes the directory for its owner alone. Without this the unprivileged tool could not
  // create shim.log, and its absence below would prove nothing.
  fs::permissions(dir.path(), fs::perms::all);
  Env env = kShim;
  env.push_back({"KORV_SHIM_LOG", (dir / "shim.log").string()});
  const Result r = run({ZELTSTAT, "-U", "10"}, env, dir.path(), [] {
    // The user id goes last, since without root the groups can no longer be changed. _exit keeps
    // the forked child from running the test program's exit handlers; 122 fails the status check
    // below.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(122);
  });
  // 121 means that the exec failed, here because user 65534 cannot reach the binary.
  if (r.status == 121) GTEST_SKIP() << "the build tree is closed to other users";
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("KORV ERROR - Need to run as root."), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "shim.log")) << "a counter was opened before the refusal";
}

TEST(ZeltlistCommandLine, ExitStatusAndMessage) {
  const std::string l = ZELTLIST;
  // Usage and option errors of zeltlist are expected on standard output, unlike those of zeltcount
  // and zeltstat; the unsupported processor is still reported on standard error.
  const std::vector<Case> cases = {
      {"no arguments", {l}, kForced, 0, "usage:\n   zeltlist [-c]", ""},
      {"--help", {l, "-m", "--help"}, kForced, 0, "  -v                 verbose output for -m\n",
       ""},
      {"unknown option", {l, "-q"}, kForced, 4, "usage:", ""},
      {"extra word", {l, "-c", "extra"}, kForced, 4, "usage:", ""},
      {"-t without -m", {l, "-t", "doc"}, kForced, 4,
       "The -p and -t flags are only valid with -m", ""},
      {"-p without -m", {l, "-p", "ALL"}, kForced, 4,
       "The -p and -t flags are only valid with -m", ""},
      {"bad output type", {l, "-m", "-t", "xml"}, kForced, 4,
       "An invalid output type was specified after the -t flag.", ""},
      {"unknown architecture", {l, "-m", "-p", "Linux_X86_Haswell"}, kForced, 4,
       "An invalid architecture was specified after the -p flag. Issue zeltlist -P", ""},
      {"no listing asked", {l, "-v"}, kForced, 0, "", ""},
      {"-c before -l", {l, "-l", "-c"}, kForced, 0, "supports 4 CPU counters", ""},
      {"-P on an unsupported processor", {l, "-P"}, kUnsupported, 4, "",
       "CPU type not detected"},
  };
  for (const Case &c : cases) check(c);
  TempDir dir;
  // The table's "" cannot show that nothing was printed, so the output is compared whole here.
  EXPECT_EQ(run({l, "-v"}, kForced, dir.path()).out, "");
  // -c wins although -l comes first: the counter line is printed and the group listing is not.
  EXPECT_EQ(run({l, "-l", "-c"}, kForced, dir.path()).out.find("Group 0:"), std::string::npos);
}

}  // namespace
