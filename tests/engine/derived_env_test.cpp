// Derived-metric requests turned into the group list of KORV_EVENT_SET, on processors forced
// with KORV_TEST_FAMILY and KORV_TEST_MODEL.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "korv_item_fixture.h"
#include "korv_metrics.h"

namespace {

// The number after 7316- is 685 plus the message index, so message 149 reads 7316-834. Refused
// requests are compared with these texts in full, final newline included, so a change to a default
// message has to be made here too.
constexpr const char *kMsg149 =
    "7316-834 KORV ERROR - An out of bounds derived metric number has been specified in "
    "KORV_DERIVED_METRIC_NUM.\n";
constexpr const char *kMsg150 =
    "7316-835 KORV ERROR - An unrecognized derived metric name has been specified in "
    "KORV_DERIVED_METRIC_STR.\n";
constexpr const char *kMsg151 =
    "7316-836 KORV ERROR - Specify only one of the KORV_EVENT_SET (or -g), "
    "KORV_DERIVED_METRIC_STR and KORV_DERIVED_METRIC_NUM env vars at a time.\n";
constexpr const char *kMsg152 =
    "7316-837 KORV ERROR - The KORV_DERIVED_METRIC_NUM env var requires a comma separated list "
    "of derived metric numbers.\n";
constexpr const char *kMsg86 = "7316-771 KORV ERROR - CPU type not detected or wrong\n";

// Two more values of exit_status come from the parent: -2 when no pipe could be made and -3 when
// the child did not exit by itself, for example on a signal. event_set stays empty unless the
// translation returned.
struct Outcome {
  int exit_status;  // -1: returned normally
  std::string event_set;  // KORV_EVENT_SET afterwards, "(unset)" when unset
  std::string err;
};

// Runs the translation in a child process, which may end it with its own exit status.
Outcome run_request() {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {-2, "", "pipe failed"};
  // Output still buffered at the fork would be copied into the child and could be written twice,
  // so all streams are flushed first.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    handle_derived_metric_env_vars();
    const char *set = std::getenv("KORV_EVENT_SET");
    std::fprintf(stderr, "\nKORV_EVENT_SET=%s", set ? set : "(unset)");
    std::fflush(stderr);
    // Status 99 tells the parent that the translation returned, so the translation must not use 99
    // itself. _exit skips the exit handlers inherited from the test program.
    _exit(99);
  }
  // While the parent holds a write end, read never reports end of file. Reading to the end before
  // waitpid also keeps a child with much output from blocking on a full pipe.
  close(pipefd[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -3, "", out};
  if (o.exit_status == 99) {
    o.exit_status = -1;
    // The marker is 16 characters long: the newline, the 14 of KORV_EVENT_SET and the equals sign.
    // Searching from the end finds the one printed last, after anything the translation wrote.
    const size_t at = out.rfind("\nKORV_EVENT_SET=");
    o.event_set = out.substr(at + 16);
    o.err = out.substr(0, at);
  }
  return o;
}

struct Case {
  const char *what;
  const char *model;  // forced processor model (family 6)
  const char *event_set;
  const char *by_name;
  const char *by_number;
  int exit_status;
  const char *result;  // KORV_EVENT_SET afterwards, or the message on standard error
};

TEST(HandleDerivedMetricEnvVars, RequestsBecomeGroupLists) {
  // Groups keep the order of the request, as "100,0" shows, and a group shared by several metrics
  // is listed once. Numbers count from 0 over the metrics the processor offers: Sandy Bridge has
  // 65, so 64 is accepted and 65 refused. There "1,,3," gives "0,2", because number 1 lies in
  // group 0 and number 3 in group 2. Names must match exactly, including case and blanks.
  const Case cases[] = {
      {"names on Nehalem", "26", nullptr, "MIPS,L2 load traffic,Instructions per cycle",
       nullptr, -1, "0,1"},
      {"extra commas", "26", nullptr, ",,MIPS,", nullptr, -1, "0"},
      {"a group is listed once", "30", nullptr, "Instructions per cycle,MIPS", nullptr, -1,
       "0"},
      {"names on Westmere", "44", nullptr, "Total Loads from memory,L2 cache miss rate",
       nullptr, -1, "4,11"},
      {"names on Ivy Bridge", "58", nullptr, "Back end bottlenecks,MIPS", nullptr, -1, "100,0"},
      {"leading blank", "26", nullptr, " MIPS", nullptr, 4, kMsg150},
      {"lower case", "26", nullptr, "mips", nullptr, 4, kMsg150},
      {"metric of another processor", "26", nullptr, "MIPS,Back end bottlenecks", nullptr, 4,
       kMsg150},
      {"numbers on Sandy Bridge", "42", nullptr, nullptr, "0,3", -1, "0,2"},
      {"last number on Sandy Bridge", "45", nullptr, nullptr, "64", -1, "0"},
      {"empty number items", "42", nullptr, nullptr, "1,,3,", -1, "0,2"},
      {"number out of bounds", "42", nullptr, nullptr, "65", 4, kMsg149},
      {"huge number", "42", nullptr, nullptr, "99999999999999999999999", 4, kMsg149},
      {"leading comma", "42", nullptr, nullptr, ",1", 4, kMsg152},
      {"blank between numbers", "42", nullptr, nullptr, "1 2", 4, kMsg152},
      {"not a number", "42", nullptr, nullptr, "MIPS", 4, kMsg152},
      {"group set and numbers", "42", "0", nullptr, "0", 4, kMsg151},
      {"group set and names", "42", "0", "MIPS", nullptr, 4, kMsg151},
      {"names and numbers", "42", nullptr, "MIPS", "0", 4, kMsg151},
      {"group set alone", "42", "5", nullptr, nullptr, -1, "5"},
      {"no request", "42", nullptr, nullptr, nullptr, -1, "(unset)"},
  };
  ScopedEnv family("KORV_TEST_FAMILY", "6");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv model("KORV_TEST_MODEL", c.model);
    ScopedEnv set("KORV_EVENT_SET", c.event_set);
    ScopedEnv name("KORV_DERIVED_METRIC_STR", c.by_name);
    ScopedEnv number("KORV_DERIVED_METRIC_NUM", c.by_number);
    const Outcome o = run_request();
    EXPECT_EQ(o.exit_status, c.exit_status) << o.err;
    // A request that succeeds is judged by its group list alone, a refused one by its complete
    // standard error.
    if (c.exit_status == -1)
      EXPECT_EQ(o.event_set, c.result);
    else
      EXPECT_EQ(o.err, c.result);
  }
}

// MIPS is a valid name on the supported processors tested above, so the refusal here comes from
// the processor family. The message is only searched for, which lets other output surround it.
TEST(HandleDerivedMetricEnvVars, UnsupportedProcessorRefusesTheRequest) {
  ScopedEnv family("KORV_TEST_FAMILY", "15");
  ScopedEnv set("KORV_EVENT_SET", nullptr);
  ScopedEnv name("KORV_DERIVED_METRIC_STR", "MIPS");
  ScopedEnv number("KORV_DERIVED_METRIC_NUM", nullptr);
  const Outcome o = run_request();
  EXPECT_EQ(o.exit_status, 4);
  EXPECT_NE(o.err.find(kMsg86), std::string::npos) << o.err;
}

}  // namespace
