// The counter back end against the real kernel, under the preload shim that opens software
// events in place of raw events (see tests/shim). The shim's log shows what was asked for.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../shim/shim_events.h"
#include "fixtures/child_run.h"
#include "korv_arch.h"
#include "korv_backend.h"
#include "korv_errors.h"
#include "korv_status.h"

namespace {

using Attr = std::map<std::string, std::string>;

std::vector<Attr> read_log(const std::string &path) {
  std::vector<Attr> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Attr a;
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      const auto eq = w.find('=');
      if (eq != std::string::npos) a[w.substr(0, eq)] = w.substr(eq + 1);
    }
    out.push_back(a);
  }
  return out;
}

bool fd_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// One measurement: a status record of the given context word over the given groups of the
// forced architecture (Nehalem unless said), with the shim logging into a private file.
class CounterBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KORV_NO_SHIM_CHILD") != nullptr) return;
    ASSERT_NE(dlsym(RTLD_DEFAULT, "korv_shim_loaded"), nullptr)
        << "run with LD_PRELOAD naming tests/shim/libkorv_perf_shim.so";
    reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "korv_shim_reset"))();
    setenv("KORV_SHIM_LOG", log_path().c_str(), 1);
    setenv("KORV_TEST_FAMILY", "6", 1);
    setenv("KORV_TEST_MODEL", "26", 1);
    for (const char *v : {"KORV_COUNTING_MODE", "KORV_SHIM_ENODEV_CPU", "KORV_SHIM_FAIL_OPEN",
                          "KORV_SHIM_FAIL_ERRNO", "KORV_SHIM_SHORT_READ"})
      unsetenv(v);
  }
  void TearDown() override {
    korv_counter_shutdown(&s);
    free_event_vector(&ev, len);
  }

  std::string log_path() const { return dir / "shim.log"; }
  std::vector<Attr> log() const { return read_log(log_path()); }

  // Prepares the record and opens the counters; returns set_events' result.
  int open(int context, const char *groups) {
    s.context = context;
    initialize_status(&s);
    EXPECT_EQ(handle_korv_counting_mode(&s), 0);
    EXPECT_EQ(korv_counter_init(&s), 0);
    EXPECT_EQ(initialize_event_vector(&ev, &len, KORV_INIT_NEW, 4, groups), 0);
    s.ev_vec_start_inx = 0;
    s.ev_vec_section_len = s.ev_vector_length = s.num_event_groups = len;
    return korv_counter_set_events(&s, ev);
  }

  // Counter position of the first counter of group g that the shim maps to software event e.
  static int position_of(int group, uint64_t event) {
    for (int k = 0; k < 4; ++k) {
      if (korv_shim::software_event_for(korv_nehalem_events.korv_MMCR_map[group * 4 + k]) == event)
        return k;
    }
    return -1;
  }

  zeltk_test::TempDir dir;
  korv_stat s{};
  korv_data_item *ev = nullptr;
  int len = 0;
};

TEST_F(CounterBackend, AttributesPerContextAndCountingMode) {
  struct Case {
    int context;
    const char *mode;
    int inherit, pid, exclude_user, exclude_kernel, exclude_hv;
  } cases[] = {
      {KORV_CONTEXT_ZELTCOUNT, nullptr, 1, 0, 0, 1, 1},
      {KORV_CONTEXT_LIBZELT, nullptr, 1, 0, 0, 1, 1},
      {KORV_TOOL_LIBZELT | KORV_THREAD_CONTEXT, nullptr, 0, 0, 0, 1, 1},
      {KORV_CONTEXT_ZELTCOUNT, "kernel", 1, 0, 1, 0, 1},
      {KORV_CONTEXT_ZELTCOUNT, "user,kernel", 1, 0, 0, 0, 1},
      {KORV_CONTEXT_ZELTCOUNT, "Hypervisor", 1, 0, 1, 1, 0},
      {KORV_CONTEXT_ZELTSTAT, nullptr, 0, -1, 0, 0, 1},
      {KORV_CONTEXT_ZELTSTAT, "user", 0, -1, 0, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.context << " " << (c.mode ? c.mode : "-"));
    std::remove(log_path().c_str());
    if (c.mode) setenv("KORV_COUNTING_MODE", c.mode, 1); else unsetenv("KORV_COUNTING_MODE");
    korv_counter_shutdown(&s);
    free_event_vector(&ev, len);
    s = korv_stat{};
    ASSERT_EQ(open(c.context, "0"), 0);
    const std::vector<Attr> lines = log();
    ASSERT_GE(lines.size(), 4u);
    ASSERT_EQ(lines.size() % 4, 0u);
    const uint32_t codes[4] = {0xc5, 0xc4, 0x1c0, 0x3c};  // Nehalem group 0
    for (size_t i = 0; i < lines.size(); ++i) {
      const Attr &a = lines[i];
      char code[32];
      std::snprintf(code, sizeof code, "0x%x", codes[i % 4]);
      EXPECT_EQ(a.at("type"), "4");
      EXPECT_EQ(a.at("size"), "64");
      EXPECT_EQ(a.at("config"), code);
      EXPECT_EQ(a.at("read_format"), "0");
      EXPECT_EQ(a.at("disabled"), "1");
      EXPECT_EQ(a.at("pinned"), "0");
      EXPECT_EQ(a.at("exclusive"), "0");
      EXPECT_EQ(a.at("exclude_idle"), "0");
      EXPECT_EQ(a.at("sample_period"), "0");
      EXPECT_EQ(a.at("inherit"), std::to_string(c.inherit));
      EXPECT_EQ(a.at("exclude_user"), std::to_string(c.exclude_user));
      EXPECT_EQ(a.at("exclude_kernel"), std::to_string(c.exclude_kernel));
      EXPECT_EQ(a.at("exclude_hv"), std::to_string(c.exclude_hv));
      EXPECT_EQ(a.at("pid"), std::to_string(c.pid));
      if (c.pid == 0) {
        EXPECT_EQ(a.at("cpu"), "-1");
      }
      EXPECT_EQ(a.at("group_fd"), "-1");
      EXPECT_EQ(a.at("flags"), "0");
    }
    // One group: no multiplexing, the context word stays as it was.
    EXPECT_EQ(s.context, c.context);
    EXPECT_EQ(s.flags.now_multiplex, 0u);
    EXPECT_EQ(s.flags.korv_does_timing, 0u);
  }
}

TEST_F(CounterBackend, InheritedGroupCountsAnExecutedChild) {
  const char *helper = std::getenv("KORV_TOUCH_PAGES");
  ASSERT_NE(helper, nullptr);
  constexpr int kPages = 3000;
  const int pf = position_of(0, PERF_COUNT_SW_PAGE_FAULTS);
  ASSERT_GE(pf, 0);

  auto measure_child = [&](int context) {
    korv_counter_shutdown(&s);
    free_event_vector(&ev, len);
    s = korv_stat{};
    EXPECT_EQ(open(context, "0"), 0);
    EXPECT_EQ(korv_counter_start(&s, ev), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string n = std::to_string(kPages);
      execl(helper, helper, n.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(korv_counter_stop_and_get_values(&s, ev), 0);
    return ev[0].data[pf].value;
  };
  EXPECT_GE(measure_child(KORV_CONTEXT_ZELTCOUNT), kPages);
  // A thread-context group counts only the calling thread, not the child.
  EXPECT_LT(measure_child(KORV_TOOL_LIBZELT | KORV_THREAD_CONTEXT), kPages / 2);
}

TEST_F(CounterBackend, StopsAccumulateAndAStoppedCounterAddsNothing) {
  ASSERT_EQ(open(KORV_CONTEXT_LIBZELT, "0"), 0);
  const int tc = position_of(0, PERF_COUNT_SW_TASK_CLOCK);
  ASSERT_EQ(korv_counter_start(&s, ev), 0);
  EXPECT_EQ(s.flags.now_counting, 1u);
  volatile double x = 0;
  for (int i = 0; i < 2000000; ++i) x = x + std::sqrt(static_cast<double>(i));
  ASSERT_EQ(korv_counter_get_values(&s, ev), 0);
  EXPECT_EQ(s.flags.now_counting, 1u);
  const int64_t first = ev[0].data[tc].value;
  EXPECT_GT(first, 0);
  for (int i = 0; i < 2000000; ++i) x = x + std::sqrt(static_cast<double>(i));
  ASSERT_EQ(korv_counter_stop_and_get_values(&s, ev), 0);
  EXPECT_EQ(s.flags.now_counting, 0u);
  const int64_t second = ev[0].data[tc].value;
  EXPECT_GT(second, first);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(ev[0].data[k].group_pos, k);
  // A second stop without a start: the disabled counters did not advance.
  for (int i = 0; i < 2000000; ++i) x = x + std::sqrt(static_cast<double>(i));
  ASSERT_EQ(korv_counter_stop_and_get_values(&s, ev), 0);
  EXPECT_EQ(ev[0].data[tc].value, second);
}

TEST_F(CounterBackend, ThreeMultiplexedGroupsShareTheTime) {
  ASSERT_EQ(open(KORV_CONTEXT_ZELTCOUNT, "0,1,2"), 0);
  EXPECT_EQ(s.context, 0x40B);
  EXPECT_EQ(s.flags.now_multiplex, 1u);
  EXPECT_EQ(s.flags.korv_does_timing, 1u);
  const std::vector<Attr> lines = log();
  ASSERT_EQ(lines.size(), 12u);
  for (const Attr &a : lines) {
    EXPECT_EQ(a.at("disabled"), "1");
    EXPECT_NE(a.at("result"), "-1");
  }
  // Each group's stamps lie between the clock read before and after the start and the stop
  // calls, whatever the scheduler does in between: a group's share lies between a third of
  // the inner and a third of the outer span.
  struct Span {
    double inside, outside;
  };
  auto interval = [&](int ms) {
    const double before_start = get_wclock_time();
    EXPECT_EQ(korv_counter_start(&s, ev), 0);
    const double after_start = get_wclock_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const double before_stop = get_wclock_time();
    EXPECT_EQ(korv_counter_stop_and_get_values(&s, ev), 0);
    return Span{before_stop - after_start, get_wclock_time() - before_start};
  };
  const Span first = interval(300);
  for (int g = 0; g < 3; ++g) {
    EXPECT_GE(ev[g].times[KORV_TIME_WALL], first.inside / 3 - 1e-6) << g;
    EXPECT_LE(ev[g].times[KORV_TIME_WALL], first.outside / 3 + 1e-6) << g;
  }
  // The next interval adds another third.
  const double before = ev[0].times[KORV_TIME_WALL];
  const Span second = interval(150);
  EXPECT_GE(ev[0].times[KORV_TIME_WALL] - before, second.inside / 3 - 1e-6);
  EXPECT_LE(ev[0].times[KORV_TIME_WALL] - before, second.outside / 3 + 1e-6);
  // Back to one group: the multiplex bit goes again.
  s.ev_vec_section_len = 1;
  ASSERT_EQ(korv_counter_set_events(&s, ev), 0);
  EXPECT_EQ(s.context, KORV_CONTEXT_ZELTCOUNT);
  EXPECT_EQ(s.flags.now_multiplex, 0u);
}

TEST_F(CounterBackend, SystemContextOpensEveryOnlineCpuOnce) {
  const std::vector<int> online = korv::online_cpus("/proc/cpuinfo");
  ASSERT_FALSE(online.empty());
  ASSERT_EQ(get_cpu_count(), static_cast<int>(online.size()));
  ASSERT_EQ(open(KORV_CONTEXT_ZELTSTAT, "0"), 0);
  std::map<int, int> opened;
  for (const Attr &a : log()) {
    EXPECT_EQ(a.at("pid"), "-1");
    EXPECT_EQ(a.at("inherit"), "0");
    ++opened[std::stoi(a.at("cpu"))];
  }
  EXPECT_EQ(opened.size(), online.size());
  for (int cpu : online) EXPECT_EQ(opened[cpu], 4) << cpu;

  // The record's own row holds no copy of a CPU's descriptors.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(s.event_fd[0][k], -1);
  std::vector<int> fds;
  for (int cpu : online) {
    EXPECT_EQ(cpu_status.cpu_ok[cpu], 1);
    for (int k = 0; k < 4; ++k) fds.push_back(cpu_status.cpu_event_fd[cpu][k]);
  }
  EXPECT_EQ(std::set<int>(fds.begin(), fds.end()).size(), fds.size());

  const int tc = position_of(0, PERF_COUNT_SW_TASK_CLOCK);
  ASSERT_EQ(korv_counter_start(&s, ev), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(korv_counter_stop_and_get_values(&s, ev), 0);
  // Task clock summed over every CPU: at least the elapsed time of one CPU.
  EXPECT_GT(ev[0].data[tc].value, 40'000'000);

  korv_counter_shutdown(&s);
  for (int fd : fds) EXPECT_FALSE(fd_open(fd)) << fd;
  for (int cpu : online) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(cpu_status.cpu_event_fd[cpu][k], -1);
  }
}

TEST_F(CounterBackend, SystemContextSkipsAnOfflineCpuAndStopsOnOtherErrors) {
  const std::vector<int> online = korv::online_cpus("/proc/cpuinfo");
  if (online.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const int skipped = online[1];
  setenv("KORV_SHIM_ENODEV_CPU", std::to_string(skipped).c_str(), 1);
  ASSERT_EQ(open(KORV_CONTEXT_ZELTSTAT, "0"), 0);
  for (int cpu : online) EXPECT_EQ(cpu_status.cpu_ok[cpu], cpu == skipped ? 0 : 1) << cpu;
  ASSERT_EQ(korv_counter_start(&s, ev), 0);
  ASSERT_EQ(korv_counter_stop_and_get_values(&s, ev), 0);
  korv_counter_shutdown(&s);

  // Any other failure ends the call with class 92 and its errno.
  unsetenv("KORV_SHIM_ENODEV_CPU");
  reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "korv_shim_reset"))();
  setenv("KORV_SHIM_FAIL_OPEN", "6", 1);
  EXPECT_EQ(korv_counter_set_events(&s, ev), KORV_ERROR_CODE(KORV_ERR_PERF_OPEN, EINVAL));
}

// The multi-CPU table of a file with CPU 3 offline names the CPUs that are there, so the
// highest one is counted too.
TEST(OnlineCpus, NumbersFromTheFile) {
  const char *src = std::getenv("ZELTK_SOURCE_DIR");
  const std::string dir = std::string(src ? src : ".") + "/tests/engine/fixtures/";
  EXPECT_EQ(korv::online_cpus((dir + "cpuinfo_cpu3_offline").c_str()), (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(korv::online_cpus((dir + "cpuinfo_amd").c_str()), (std::vector<int>{0}));
  EXPECT_TRUE(korv::online_cpus("/nonexistent/cpuinfo").empty());
}

TEST_F(CounterBackend, ErrorClasses) {
  // A group still "not set" fails before anything is opened.
  ASSERT_EQ(open(KORV_CONTEXT_ZELTCOUNT, nullptr), KORV_ERROR_CODE(KORV_ERR_GROUP_NOT_SET, 0));
  EXPECT_TRUE(log().empty());
  free_event_vector(&ev, len);

  // The third open fails: class 92 with its errno; the two opened before stay open.
  setenv("KORV_SHIM_FAIL_OPEN", "3", 1);
  setenv("KORV_SHIM_FAIL_ERRNO", std::to_string(EACCES).c_str(), 1);
  EXPECT_EQ(open(KORV_CONTEXT_ZELTCOUNT, "1"), KORV_ERROR_CODE(KORV_ERR_PERF_OPEN, EACCES));
  EXPECT_TRUE(fd_open(s.event_fd[0][0]));
  EXPECT_TRUE(fd_open(s.event_fd[0][1]));
  EXPECT_EQ(s.event_fd[0][2], -1);
  unsetenv("KORV_SHIM_FAIL_OPEN");

  // A short read: class 93.
  reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "korv_shim_reset"))();
  ASSERT_EQ(korv_counter_set_events(&s, ev), 0);
  setenv("KORV_SHIM_SHORT_READ", "6", 1);
  ASSERT_EQ(korv_counter_start(&s, ev), 0);  // reads 1-4
  EXPECT_EQ(korv_counter_stop_and_get_values(&s, ev), KORV_ERROR_CODE(KORV_ERR_READ_COUNT, EIO));
  unsetenv("KORV_SHIM_SHORT_READ");
  // Group 1's first two counters count task clock: the one read before the failure keeps
  // its count, the failed one is untouched.
  EXPECT_GT(ev[0].data[0].value, 0);
  EXPECT_EQ(ev[0].data[1].value, 0);

  // Enable and disable of a closed counter: classes 89 and 88.
  korv_counter_shutdown(&s);
  EXPECT_EQ(korv_counter_start(&s, ev), KORV_ERROR_CODE(KORV_ERR_ENABLE, EBADF));
  EXPECT_EQ(korv_counter_stop_and_get_values(&s, ev), KORV_ERROR_CODE(KORV_ERR_DISABLE, EBADF));
  EXPECT_EQ(korv_counter_get_values(&s, ev), KORV_ERROR_CODE(KORV_ERR_READ_COUNT, EBADF));

  // An architecture without tables.
  s.cur_arch = 0;
  EXPECT_EQ(korv_counter_set_events(&s, ev), KORV_ERROR_CODE(KORV_ERR_CPU_TYPE, 0));
}

TEST_F(CounterBackend, ChildRecordLeavesItsParentsCountersOpen) {
  ASSERT_EQ(open(KORV_CONTEXT_LIBZELT, "0"), 0);
  ASSERT_EQ(korv_counter_start(&s, ev), 0);
  korv_stat *child = korv_status_child_birth(&s);
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->event_fd, s.event_fd);
  // The child reads the shared counters, then is shut down.
  EXPECT_EQ(korv_counter_get_values(child, ev), 0);
  korv_counter_shutdown(child);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(fd_open(s.event_fd[0][k])) << k;
  EXPECT_EQ(korv_counter_stop_and_get_values(&s, ev), 0);

  // A child that sets up its own counters gets its own table; the parent keeps its own.
  int *parent_fds = s.event_fd[0];
  const int parent_fd0 = parent_fds[0];
  korv_data_item *cev = nullptr;
  int clen = 0;
  ASSERT_EQ(initialize_event_vector(&cev, &clen, KORV_INIT_NEW, 4, "1"), 0);
  child->context = KORV_TOOL_LIBZELT | KORV_THREAD_CONTEXT;
  child->ev_vec_start_inx = 0;
  child->ev_vec_section_len = 1;
  ASSERT_EQ(korv_counter_set_events(child, cev), 0);
  EXPECT_NE(child->event_fd, s.event_fd);
  EXPECT_EQ(parent_fds[0], parent_fd0);
  EXPECT_TRUE(fd_open(parent_fd0));
  const int child_fd0 = child->event_fd[0][0];
  korv_counter_shutdown(child);
  EXPECT_FALSE(fd_open(child_fd0));
  EXPECT_TRUE(fd_open(parent_fd0));
  free_event_vector(&cev, clen);
  std::free(child);
  std::free(s.children);
  s.children = nullptr;
  s.num_children = 0;
}

// On this machine raw events cannot be opened: without the shim the back end reports the
// class 92 message with the kernel's reason and nothing crashes.
TEST_F(CounterBackend, WithoutTheShimRawEventsFailCleanly) {
  if (std::getenv("KORV_NO_SHIM_CHILD") != nullptr) {
    // The re-executed copy, without the shim.
    if (dlsym(RTLD_DEFAULT, "korv_shim_loaded") != nullptr) std::_Exit(2);
    setenv("KORV_TEST_FAMILY", "6", 1);
    setenv("KORV_TEST_MODEL", "45", 1);
    s.context = KORV_CONTEXT_ZELTCOUNT;
    initialize_status(&s);
    korv_counter_init(&s);
    initialize_event_vector(&ev, &len, KORV_INIT_NEW, 4, "0");
    s.ev_vec_section_len = len;
    const int rc = korv_counter_set_events(&s, ev);
    if (KORV_ERROR_CLASS_OF(rc) != KORV_ERR_PERF_OPEN) std::_Exit(3);
    korv_error(rc);
    korv_counter_shutdown(&s);
    return;
  }
  const zeltk_test::ChildResult r = zeltk_test::run_in_child([] {
    unsetenv("LD_PRELOAD");
    setenv("KORV_NO_SHIM_CHILD", "1", 1);
    execl("/proc/self/exe", "backend_test", "--gtest_filter=CounterBackend.WithoutTheShimRawEventsFailCleanly",
          static_cast<char *>(nullptr));
    _exit(126);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("7316-813 KORV ERROR - Error defining counter with perf_event_open.\n"
                       "errno: "),
            std::string::npos)
      << r.err;
}

TEST(BackendHelpers, FixedAnswers) {
  EXPECT_EQ(korv_counter_in_use(), 0);
  EXPECT_EQ(korv_fork_and_stop(), 0);
  EXPECT_EQ(korv_restart_forked(), 0);
  const double t = get_wclock_time();
  EXPECT_GT(t, 1.6e9);
  const zeltk_test::ChildResult r = zeltk_test::run_in_child([] {
    korv_counter_error(0);
    korv_counter_error(ENODEV);
  });
  EXPECT_EQ(r.err, "errno: No such device\n");
}

}  // namespace
