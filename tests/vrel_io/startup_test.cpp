// Start-up of the I/O library in child processes: the file-table size rules, the dump
// signal, data-collection mode selection, and a statistics file that cannot be created.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "child.h"
#include "vrel_runtime.h"

using namespace vrel_test;

namespace {
void expect_ok(const ChildResult &r) { EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err; }
}  // namespace

// Limits of 1024 and 1500 give twice their value, while 200 and 10000 both give 4096. A
// VREL_MAX_FD of 10000 is taken as the size, but one of 100 does not shrink the table below the
// 3000 that the limit of 1500 gives.
TEST(VrelIoStartup, FileTableSizeFollowsTheDescriptorLimit) {
  struct Case {
    rlim_t limit;
    const char *max_fd;
    int entries;
  };
  for (const Case &c : {Case{1024, nullptr, 2048}, Case{10000, nullptr, 4096},
                        Case{1024, "10000", 10000}, Case{200, nullptr, 4096},
                        Case{1500, "100", 3000}}) {
    TempDir dir;
    Env env;
    if (c.max_fd != nullptr) env.push_back({"VREL_MAX_FD", c.max_fd});
    ChildResult r = run_child(dir.path(), env, [&c] {
      // Set in the child, so the test process keeps its own limit, and before the first open,
      // because start-up sizes the table. Both soft and hard limits change, so the 10000 case
      // needs a hard limit at least that high, or the privilege to raise it.
      struct rlimit lim{c.limit, c.limit};
      CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
      CHILD_CHECK(VREL_close(VREL_open64("t.dat", O_CREAT | O_RDWR, 0644, nullptr)) == 0);
      if (VREL_max_fd != c.entries) {
        printf("limit %ld: %d entries\n", static_cast<long>(c.limit), VREL_max_fd);
        return 1;
      }
      return 0;
    });
    expect_ok(r);
  }
}

TEST(VrelIoStartup, DumpSignalIsInstalledForVrelSignal) {
  // A null text leaves VREL_SIGNAL unset and checks the default, signal 10.
  for (auto [text, number] : {std::pair<const char *, int>{nullptr, 10}, {"12", 12}}) {
    TempDir dir;
    Env env;
    if (text != nullptr) env.push_back({"VREL_SIGNAL", text});
    expect_ok(run_child(dir.path(), env, [number] {
      struct stat st;
      // Any library call that triggers start-up will do; this one opens no file.
      VREL_stat(".", &st);
      struct sigaction sa;
      // With a null new action, sigaction only reads the installed handler.
      sigaction(number, nullptr, &sa);
      CHILD_CHECK(sa.sa_handler == VREL_signal_dump && _VREL_signal_number == number);
      return 0;
    }));
  }
}

TEST(VrelIoStartup, DataCollectionModeSelection) {
  struct Case {
    Env env;
    int app_value;
    int expected;
  };
  for (const Case &c : {Case{{{"TRELL_JOB_KEY", "1"}}, 1, 0},  // job key rules: no DYRN mode
                        Case{{}, 0, 0}}) {
    TempDir dir;
    expect_ok(run_child(dir.path(), c.env, [&c] {
      // The application's value must be in place before the open, where start-up may change it: in
      // the first case 1 becomes 0.
      data_mode = c.app_value;
      VREL_close(VREL_open64("t.dat", O_CREAT | O_RDWR, 0644, nullptr));
      CHILD_CHECK(data_mode == c.expected);
      return 0;
    }));
  }
  // Mode on (any case of DYRN) without a data-collection library: message 41, status 255.
  TempDir dir;
  ChildResult r = run_child(
      dir.path(), {{"TRELL_JOB_KEY", "1"}, {"ZELT_DATA_MODE", "dyrn"}, {"MP_CHILD", "0"}}, [] {
        // Has to precede the open, so that start-up does not see a value inherited from the test's
        // environment.
        unsetenv("ZOVZELTK_BASE");
        VREL_open64("t.dat", O_CREAT | O_RDWR, 0644, nullptr);
        // Reaching this would give status 0, so the expected 255 shows that the process ended
        // inside the open.
        return 0;
      });
  EXPECT_TRUE(r.exited && r.status == 255);
  EXPECT_NE(r.err.find("7316-884 Fatal error: DYRN functionality not found... exiting.\n"),
            std::string::npos)
      << r.err;
}

// A statistics file that cannot be created: message 25, statistics on standard error, and
// the application goes on.
TEST(VrelIoStartup, UnavailableStatisticsFileFallsBackToStandardError) {
  TempDir dir;
  // A regular file in the place of a directory makes the creation of blocker/sub fail for every
  // user, the super-user included, which permission bits would not.
  spit(dir / "blocker", "a regular file where a directory should be");
  ChildResult r = run_child(dir.path(), {{"ZELT_OUTPUT_NAME", "blocker/sub/run"}}, [] {
    int fd = VREL_open64("t.dat", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0 && VREL_file == stderr);
    CHILD_CHECK(VREL_write(fd, "ok", 2) == 2 && VREL_close(fd) == 0);
    return 0;
  });
  expect_ok(r);
  // The failure is reported twice on standard error, once as a numbered message and once as a
  // plain line, and both name the full path with its .vrel.txt suffix.
  EXPECT_NE(r.err.find("7316-868 Unable to open stats file blocker/sub/run.vrel.txt\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Unable to open VREL stats file=blocker/sub/run.vrel.txt\n"),
            std::string::npos)
      << r.err;
}

// The signal marks every open file; only VREL_dump_master honours a mark, for its file.
TEST(VrelIoStartup, SignalMarksFilesAndDumpMasterDumpsOne) {
  TempDir dir;
  Env env = {{"VREL_USER_MODULES", std::string(VREL_IO_PROBE) + ":probe_table"},
             {"VREL_FILES", "*[probe]"}};
  expect_ok(run_child(dir.path(), env, [] {
    int fds[3];
    for (int i = 0; i < 3; ++i) fds[i] = VREL_open64(("s" + std::to_string(i)).c_str(),
                                                      O_CREAT | O_RDWR, 0644, nullptr);
    // VREL_SIGNAL is not set here, so the default signal is in use. raise returns only after the
    // handler has run, so the marks can be checked at once.
    raise(SIGUSR1);
    for (int fd : fds) CHILD_CHECK(_vrel_registered(fd)->dump_requested == 1);
    CHILD_CHECK(slurp("zeltk.vrel.txt").find("probe report") == std::string::npos);
    VREL_dump_master(_vrel_registered(fds[1]));
    VREL_dump_master(_vrel_registered(fds[1]));  // the mark is gone: nothing more
    CHILD_CHECK(_vrel_registered(fds[0])->dump_requested == 1);
    CHILD_CHECK(_vrel_registered(fds[1])->dump_requested == 0);
    // The -1 is the base module's answer to a dump request, which the probe passes up unchanged;
    // the report is printed all the same. An explicit dump also clears a pending mark.
    CHILD_CHECK(VREL_dump(fds[0], "mine", 1) == -1 && _vrel_registered(fds[0])->dump_requested == 0);
    // A descriptor that is not open answers 0 and sets VREL_error, so the return value alone does
    // not tell success.
    CHILD_CHECK(VREL_dump(99, "none", 1) == 0 && VREL_error == VREL_ERR_UNOPENED_FD);
    fflush(VREL_file);
    std::string stats = slurp("zeltk.vrel.txt");
    const std::string sep(76, '=');
    CHILD_CHECK(stats.find(sep + "\nprobe report label=signal forced=0\n" + sep + "\n") !=
                std::string::npos);
    // First and last match coincide, so the second VREL_dump_master call added no report.
    CHILD_CHECK(stats.find("label=signal") == stats.rfind("label=signal"));
    CHILD_CHECK(stats.find("probe report label=mine forced=1\n") != std::string::npos);
    return 0;
  }));
}
