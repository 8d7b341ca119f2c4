// Processor detection, clock rate, group-number check and counter naming.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/child_run.h"
#include "korv_arch.h"
#include "korv_errors.h"

namespace {

// Without ZELTK_SOURCE_DIR the path is relative to the current directory, so the test then has to
// run from the top of the source tree.
std::string fixture(const std::string &name) {
  const char *src = std::getenv("ZELTK_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/engine/fixtures/" + name;
}

// Detection of a fixture in a child (so forced values and their messages stay there);
// returns the architecture code and what was printed.
struct Detected {
  // The detected architecture code, or -1 when the child delivered none; 0 is a real answer,
  // meaning not supported.
  int arch;
  std::string out;
};

// A null family or model removes that variable in the child, so a value set in the caller's
// environment cannot leak into the case. The code comes back through a pipe because the child's
// memory is its own; the printed text comes back through the captured error stream.
Detected detect(const std::string &file, const char *family, const char *model) {
  int arch = -1;
  int pipefd[2];
  if (pipe(pipefd) != 0) return {-1, ""};
  const zeltk_test::ChildResult r = zeltk_test::run_in_child([&] {
    // Standard output joins standard error, the stream whose text the child's result carries in
    // err.
    dup2(2, 1);
    if (family) setenv("KORV_TEST_FAMILY", family, 1); else unsetenv("KORV_TEST_FAMILY");
    if (model) setenv("KORV_TEST_MODEL", model, 1); else unsetenv("KORV_TEST_MODEL");
    std::ifstream in(file);
    const int a = korv::detect_arch(in);
    // Pushes out text still held in the stdio buffer, so that it is captured however the child
    // ends.
    std::fflush(stdout);
    if (write(pipefd[1], &a, sizeof a) != sizeof a) _exit(3);
  });
  // The parent's copy of the write end must go before the read: with it open, a child that wrote
  // nothing would leave the read waiting instead of giving end of file, which becomes -1 here.
  close(pipefd[1]);
  if (read(pipefd[0], &arch, sizeof arch) != sizeof arch) arch = -1;
  close(pipefd[0]);
  EXPECT_EQ(r.exit_code, 0);
  return {arch, r.err};
}

TEST(CpuDetection, FixturesAndForcedValues) {
  // The family line is expected ahead of the model line, so rows that force both append the model
  // text to this one.
  const std::string kFamily6 = "get_cpu_id(), processor family has been forced to 6 \n";
  // A null family or model leaves the file's own value standing. In the rows whose family is 15,
  // the architecture is 0 and no model line is expected, even where model 26 is forced.
  struct Case {
    const char *file, *family, *model;
    int arch;
    std::string out;
  } cases[] = {
      {"cpuinfo_sandybridge", nullptr, nullptr, KORV_ARCH_SANDYBRIDGE, ""},
      {"cpuinfo_amd", nullptr, nullptr, 0, ""},
      // Forcing both on any machine: both lines once, although the file lists a model
      // name line and more than one processor.
      {"cpuinfo_amd", "6", "45", KORV_ARCH_SANDYBRIDGE,
       kFamily6 + "get_cpu_id(), processor model has been forced to 45 \n"},
      {"cpuinfo_amd", "6", "26", KORV_ARCH_NEHALEM,
       kFamily6 + "get_cpu_id(), processor model has been forced to 26 \n"},
      {"cpuinfo_amd", "6", "44", KORV_ARCH_WESTMERE,
       kFamily6 + "get_cpu_id(), processor model has been forced to 44 \n"},
      {"cpuinfo_amd", "6", "62", KORV_ARCH_IVYBRIDGE,
       kFamily6 + "get_cpu_id(), processor model has been forced to 62 \n"},
      // Only the first two characters of the model count.
      {"cpuinfo_amd", "6", "260", KORV_ARCH_NEHALEM,
       kFamily6 + "get_cpu_id(), processor model has been forced to 260 \n"},
      {"cpuinfo_amd", "6", "2", 0, kFamily6 + "get_cpu_id(), processor model has been forced to 2 \n"},
      {"cpuinfo_amd", "6", "99", 0, kFamily6 + "get_cpu_id(), processor model has been forced to 99 \n"},
      {"cpuinfo_sandybridge", "15", nullptr, 0,
       "get_cpu_id(), processor family has been forced to 15 \n"},
      {"cpuinfo_family15", nullptr, nullptr, 0, ""},
      {"cpuinfo_family15", nullptr, "26", 0, ""},
      // A flags word beyond the first 254 characters of its line is no model line.
      {"cpuinfo_long_flags", nullptr, nullptr, KORV_ARCH_IVYBRIDGE, ""},
      // Lines without ':' or with nothing after it have an empty value.
      {"cpuinfo_no_colon", nullptr, nullptr, KORV_ARCH_SANDYBRIDGE, ""},
      {"no_such_file", nullptr, nullptr, 0, ""},
  };
  for (const Case &c : cases) {
    const Detected d = detect(fixture(c.file), c.family, c.model);
    EXPECT_EQ(d.arch, c.arch) << c.file << " " << (c.family ? c.family : "-") << " "
                              << (c.model ? c.model : "-");
    // Compares the whole text, so a message printed twice or an extra line fails as well as a
    // missing one.
    EXPECT_EQ(d.out, c.out) << c.file;
  }
}

TEST(CpuDetection, CounterInitOnThisMachine) {
  // Forced to a supported processor, the back end is prepared with that architecture.
  const zeltk_test::ChildResult r = zeltk_test::run_in_child([] {
    // Family 6 with model 58 has to select the Ivy Bridge event list, whatever processor the test
    // runs on.
    setenv("KORV_TEST_FAMILY", "6", 1);
    setenv("KORV_TEST_MODEL", "58", 1);
    korv_stat s{};
    const int rc = korv_counter_init(&s);
    std::fprintf(stderr, "rc=%d arch=%d init=%d len=%d method=%d list=%d\n", rc, s.cur_arch,
                 s.flags.is_initialized, s.event_group_length, s.cycle_time_method,
                 korv_current_list == &korv_ivybridge_events);
  });
  // The numbers are written out rather than taken from the constants, so a changed architecture
  // code or cycle time method shows up here.
  EXPECT_EQ(r.err, "rc=0 arch=8192 init=1 len=4 method=2 list=1\n");

  // This machine's processor, unforced, is not supported: class 70 and no list.
  const zeltk_test::ChildResult r2 = zeltk_test::run_in_child([] {
    // Clears forced values that the child would otherwise inherit, so that both calls below see
    // the real processor.
    unsetenv("KORV_TEST_FAMILY");
    unsetenv("KORV_TEST_MODEL");
    std::ifstream in("/proc/cpuinfo");
    const bool supported = korv::detect_arch(in) != 0;
    korv_stat s{};
    const int rc = korv_counter_init(&s);
    // Prints 1 straight away on a supported processor, where the result of the init call is not
    // judged; elsewhere 1 means that it returned the CPU type error.
    std::fprintf(stderr, "%d\n", supported ? 1 : rc == KORV_ERROR_CODE(KORV_ERR_CPU_TYPE, 0));
  });
  EXPECT_EQ(r2.err, "1\n");
}

TEST(ClockRate, CycleTimeFromFixtures) {
  // The cycle time is in seconds, one over the rate: 2000 MHz gives 1 / 2e9 = 5e-10, and 1600 MHz
  // gives 1e-6 / 1600 = 6.25e-10.
  struct Case {
    const char *file;
    int code;
    double cycle;
  } cases[] = {
      {"cpuinfo_sandybridge", 0, 5e-10},  // cpu MHz : 2000.000
      {"cpuinfo_clock", 0, 1e-6 / 1600},
      {"cpuinfo_no_colon", 0, 1e-6 / 3300},
      {"cpuinfo_mhz_zero", KORV_ERROR_CODE(KORV_ERR_CLOCK_RATE, 0), -1},
      {"cpuinfo_long_flags", 0, 5e-10},
      {"no_such_file", KORV_ERROR_CODE(KORV_ERR_CPUINFO_OPEN, ENOENT), -1},
  };
  for (const Case &c : cases) {
    // The failing rows expect this same -1 back, which shows that an error leaves the caller's
    // value untouched.
    double cycle = -1;
    EXPECT_EQ(korv::cycle_time_from(fixture(c.file).c_str(), &cycle), c.code) << c.file;
    EXPECT_DOUBLE_EQ(cycle, c.cycle) << c.file;
  }
  // A unit that is not a rate, or a word without a number, is no rate.
  zeltk_test::TempDir dir;
  // Only the return code is checked for these texts. The row with -5 and then 1000 succeeds, so a
  // negative rate does not end the search for a usable line.
  const struct {
    const char *text;
    int code;
  } texts[] = {{"cpu family : 6\ncpu cores : 4\n", KORV_ERROR_CODE(KORV_ERR_CLOCK_RATE, 0)},
               {"cpu MHz : fast\n", KORV_ERROR_CODE(KORV_ERR_CLOCK_RATE, 0)},
               {"cpu GHz : 2.5\n", 0},
               {"cpu MHz : -5\ncpu MHz : 1000\n", 0},
               {"", KORV_ERROR_CODE(KORV_ERR_CLOCK_RATE, 0)}};
  for (const auto &t : texts) {
    zeltk_test::write_file(dir / "cpuinfo", t.text);
    double cycle = 0;
    EXPECT_EQ(korv::cycle_time_from((dir / "cpuinfo").c_str(), &cycle), t.code) << t.text;
  }
  // The real file of this machine has a rate.
  korv_stat s{};
  s.cycle_time_method = KORV_CYCLE_TIME_FROM_CPUINFO;
  EXPECT_EQ(korv_get_current_clock_speed(&s), 0);
  // Wide bounds that hold for real machines: 1e-11 s is 100 GHz and 1e-8 s is 100 MHz.
  EXPECT_GT(s.cycle_time, 1e-11);
  EXPECT_LT(s.cycle_time, 1e-8);
  // Any other method leaves the cycle time alone.
  s.cycle_time_method = 1;
  // An impossible cycle time serves as a mark: finding 7 again proves that the call wrote nothing.
  s.cycle_time = 7;
  EXPECT_EQ(korv_get_current_clock_speed(&s), 0);
  EXPECT_EQ(s.cycle_time, 7);
}

// The group check in a child: exit status and what it printed.
zeltk_test::ChildResult check_group(int arch, int group, int *result) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  zeltk_test::ChildResult r = zeltk_test::run_in_child([&] {
    // As in detect(), what the check prints on either stream ends up in the result's err.
    dup2(2, 1);
    korv_stat s{};
    s.cur_arch = arch;
    int g = group;
    korv_check_group_number(&s, &g);
    // Reached only when the check returns. If it ends the process instead, the pipe stays empty
    // and the caller sees -100.
    if (write(pipefd[1], &g, sizeof g) != sizeof g) _exit(3);
  });
  // Closed before the read, so that an empty pipe gives end of file rather than a wait.
  close(pipefd[1]);
  if (read(pipefd[0], result, sizeof *result) != sizeof *result) *result = -100;
  close(pipefd[0]);
  return r;
}

TEST(GroupCheck, LimitsPerArchitecture) {
  const std::string kBig = "7316-768 KORV ERROR - Group number is too big\n";
  const std::string kSmall = "7316-767 KORV ERROR - Group number is too small\n";
  // Rows with exit code 255 expect -100, the sign that the check did not return. The others expect
  // the group number as the check left it: a group that is not set becomes 1, while a valid one
  // stays, such as 79 on Sandy Bridge, where 80 is already refused.
  struct Case {
    int arch, group, exit_code, result;
    std::string out;
  } cases[] = {
      {KORV_ARCH_SANDYBRIDGE, KORV_GROUP_NOT_SET, 0, 1, ""},
      {KORV_ARCH_SANDYBRIDGE, 79, 0, 79, ""},
      {KORV_ARCH_SANDYBRIDGE, 80, 255, -100, kBig + "7316-791 maximum group number: 79\n"},
      {KORV_ARCH_SANDYBRIDGE, -1, 255, -100, kSmall + "7316-790 minimum group number: 0\n"},
      {KORV_ARCH_NEHALEM, 26, 0, 26, ""},
      {KORV_ARCH_WESTMERE, 27, 255, -100, kBig + "7316-791 maximum group number: 26\n"},
      {KORV_ARCH_IVYBRIDGE, 105, 0, 105, ""},
      {KORV_ARCH_IVYBRIDGE, 106, 255, -100, kBig + "7316-791 maximum group number: 105\n"},
      {KORV_ARCH_IVYBRIDGE, 0, 0, 0, ""},
      {0, 1, 255, -100, "7316-771 KORV ERROR - CPU type not detected or wrong\n"},
      {KORV_ARCH_ALL, 1, 255, -100, "7316-771 KORV ERROR - CPU type not detected or wrong\n"},
  };
  for (const Case &c : cases) {
    int result = -100;
    const zeltk_test::ChildResult r = check_group(c.arch, c.group, &result);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.arch << " " << c.group;
    EXPECT_EQ(result, c.result) << c.arch << " " << c.group;
    EXPECT_EQ(r.err, c.out) << c.arch << " " << c.group;
  }
}

TEST(CounterNames, WindowOnlyAndBounded) {
  // Zeroed, so every name starts as null and a null afterwards means that the call did not fill
  // that counter.
  korv_event_info counters[3][4] = {};
  korv_data_item items[3] = {};
  const int groups[3] = {0, 4, 7};
  for (int i = 0; i < 3; ++i) {
    items[i].num_data = 4;
    items[i].data = counters[i];
    for (int k = 0; k < 4; ++k) {
      counters[i][k].group_id = groups[i];
      counters[i][k].group_pos = k;
    }
  }
  counters[2][3].group_id = 500;  // outside the table: left alone
  korv_stat s{};
  s.cur_arch = KORV_ARCH_WESTMERE;
  // Start 1 and length 2 cover items 1 and 2, which hold groups 4 and 7; item 0 lies outside and
  // must keep its null names.
  s.ev_vec_start_inx = 1;
  s.ev_vec_section_len = 2;
  EXPECT_EQ(korv_counter_get_names(&s, items), 0);
  EXPECT_EQ(counters[0][0].short_name, nullptr);  // before the window
  EXPECT_STREQ(counters[1][0].short_name, "PM_DATA_FROM_LMEM");
  EXPECT_EQ(counters[1][0].event_id, 14);
  EXPECT_STREQ(counters[1][1].name, "L1, L2 and L3 cache load miss was remotely homed");
  EXPECT_STREQ(counters[2][0].short_name, "X_FP_COMP_OPS_X87");
  EXPECT_STREQ(counters[2][2].short_name, "PM_INST_CMPL");
  // The bad group number costs only its own counter: the call still returned 0 and named the
  // others of the same item.
  EXPECT_EQ(counters[2][3].short_name, nullptr);

  // Counter 1 names index 15 with its own spelling.
  korv_event_info c15[1] = {};
  c15[0].group_id = 13;
  c15[0].group_pos = 0;
  korv_data_item one{};
  one.num_data = 1;
  one.data = c15;
  s.cur_arch = KORV_ARCH_NEHALEM;
  s.ev_vec_start_inx = 0;
  s.ev_vec_section_len = 1;
  EXPECT_EQ(korv_counter_get_names(&s, &one), 0);
  EXPECT_STREQ(c15[0].name, "load misses that cause a page walk");

  // With no architecture there is no table to name from, so the call reports an error instead of
  // returning 0.
  s.cur_arch = 0;
  EXPECT_EQ(korv_counter_get_names(&s, &one), KORV_ERROR_CODE(KORV_ERR_CPU_TYPE, 0));
}

TEST(ArchTable, NamesAndDefaults) {
  EXPECT_STREQ(korv_arch_descr[4], "Linux_X86_Nehalem");
  EXPECT_STREQ(korv_arch_descr[5], "Linux_X86_Westmere");
  EXPECT_STREQ(korv_arch_descr[6], "Linux_X86_SandyBridge");
  EXPECT_STREQ(korv_arch_descr[7], "Linux_X86_IvyBridge");
  EXPECT_STREQ(korv_arch_descr[8], "ALL");
  for (int i = 0; i < KORV_NUM_ARCH_NAMES; ++i) {
    // Compares each pair once and ignores case, so two names that differ only in capitals count as
    // a clash.
    for (int j = 0; j < i; ++j) EXPECT_STRCASENE(korv_arch_descr[i], korv_arch_descr[j]);
  }
  // The maximum group of each supported row is the last group of its table.
  for (int arch : {KORV_ARCH_NEHALEM, KORV_ARCH_WESTMERE, KORV_ARCH_SANDYBRIDGE,
                   KORV_ARCH_IVYBRIDGE}) {
    // The row holds the lowest group, the default group and the highest group, in that order.
    const int *d = korv_arch_group_defaults[KORV_ARCH_ROW(arch)];
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 1);
    // The table's max_group is a count while d[2] is the last valid number, hence the one added: a
    // highest group of 79 needs a max_group of 80.
    EXPECT_EQ(d[2] + 1, korv_event_list_of_arch(arch)->max_group);
  }
}

}  // namespace
