// libzelt under real threads, as OpenMP and pthread programs use it: first starts of one id
// made by threads released together, threads made after others were joined, a process
// section after a thread section, the end of run beside another thread's open section, and
// sections without the library mutex while the table grows. Counts are checked against what
// the test shim counts (task-clock nanoseconds on counter 3 of the default group).
#include <gtest/gtest.h>
#include <dirent.h>

#include <barrier>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "korv_backend.h"
#include "zelt_sections.h"
#include "zelt_test_util.h"

using namespace zelt_test;

namespace {

constexpr int kCycles = 3;

int64_t task_clock(int id) { return section(id)->inclusive[0].data[kCycles].value; }
double wall(int id) { return section(id)->inclusive[0].times[KORV_TIME_WALL]; }

int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

using ZeltThreads = ZeltScenario;

// Every thread of a parallel region makes the first start of the region's id at once: the
// set-up is made once and the section keeps one start stamp, so its wall-clock time stays
// within the run.
TEST_F(ZeltThreads, FirstStartsOfOneIdFromThreadsReleasedTogether) {
  ChildResult r = run([] {
    korv_init(0);
    constexpr int kThreads = 8, kRegions = 150;
    std::barrier sync(kThreads);
    const double from = get_wclock_time();
    std::vector<std::thread> team;
    for (int t = 0; t < kThreads; ++t)
      team.emplace_back([&] {
        for (int id = 0; id < kRegions; ++id) {
          sync.arrive_and_wait();
          start(id, -2, 10, "parallel region");
          spin_ms(1);
          _korv_stop_(id, 11, KORV_COUNT_PROCESS);
        }
      });
    for (auto &th : team) th.join();
    const double elapsed = get_wclock_time() - from;
    EXPECT_EQ(f_korv_error(), 0);
    for (int id = 0; id < kRegions; ++id) {
      const korv_inst *s = section(id);
      ASSERT_NE(s, nullptr) << id;
      EXPECT_GE(s->count, 1) << id;
      EXPECT_LE(s->count, kThreads) << id;
      EXPECT_STREQ(s->label, "parallel region") << id;
      EXPECT_EQ(s->start_line, 10) << id;
      ASSERT_EQ(s->num_inclusive, 1) << id;
      EXPECT_GT(wall(id), 0.0) << id;
      EXPECT_LT(wall(id), elapsed) << id << ": the start stamp was lost";
      EXPECT_GE(task_clock(id), 0) << id;
      EXPECT_LT(task_clock(id), elapsed * 1e9) << id;
    }
  });
  EXPECT_EQ(r.status, 0) << r.both();
}

// The C library gives a new thread the pthread_t of one joined before; each thread still
// counts its own work with counters of its own, and the ended threads' counters are closed.
TEST_F(ZeltThreads, ThreadsMadeAfterOthersWereJoinedCountTheirOwnWork) {
  ChildResult r = run([] {
    korv_init(0);
    start(1, -1, 1, "main");
    const int before = open_descriptors();
    constexpr int kThreads = 6, kRounds = 3, kMs = 10;
    std::vector<const korv_stat *> statuses;
    for (int t = 0; t < kThreads; ++t) {
      std::thread([t] {
        for (int i = 0; i < kRounds; ++i) {
          start(100 + t, -1, 10, "worker", KORV_COUNT_THREAD);
          spin_ms(kMs);
          _korv_stop_(100 + t, 11, KORV_COUNT_THREAD);
        }
      }).join();
    }
    _korv_stop_(1, 2, KORV_COUNT_PROCESS);
    EXPECT_EQ(f_korv_error(), 0);
    for (int t = 0; t < kThreads; ++t) {
      const korv_inst *s = section(100 + t);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->count, kRounds);
      EXPECT_GT(task_clock(100 + t), kRounds * kMs * 1e6 * 0.8) << "thread " << t;
      for (const korv_stat *other : statuses) EXPECT_NE(s->status, other) << "thread " << t;
      statuses.push_back(s->status);
      EXPECT_TRUE(korv_counter_is_closed(s->status)) << "thread " << t << " has ended";
    }
    EXPECT_LE(open_descriptors(), before) << "no descriptors of ended threads are kept";
  });
  EXPECT_EQ(r.status, 0) << r.both();
}

// The first section counts in thread context; a process-context section after it still
// counts every thread the process makes while it runs, the thread section only its own.
TEST_F(ZeltThreads, ProcessSectionAfterAThreadSectionCountsTheWholeProcess) {
  ChildResult r = run([] {
    korv_init(0);
    start(1, -1, 1, "thread first", KORV_COUNT_THREAD);
    start(2, -1, 2, "process after");
    constexpr int kThreads = 4, kMs = 30;
    std::vector<std::thread> team;
    for (int t = 0; t < kThreads; ++t) team.emplace_back([] { spin_ms(kMs); });
    for (auto &th : team) th.join();
    _korv_stop_(2, 3, KORV_COUNT_PROCESS);
    _korv_stop_(1, 4, KORV_COUNT_THREAD);
    EXPECT_EQ(f_korv_error(), 0);
    EXPECT_GT(task_clock(2), kThreads * kMs * 1e6 * 0.8);
    EXPECT_LT(task_clock(1), task_clock(2) / 2);
    // A process section of another thread shares the process-wide counters.
    std::thread([] {
      start(3, -1, 5, "process, other thread");
      _korv_stop_(3, 6, KORV_COUNT_PROCESS);
    }).join();
    EXPECT_EQ(section(3)->status->event_fd, section(2)->status->event_fd);
  });
  EXPECT_EQ(r.status, 0) << r.both();
}

// At the end of run another thread is still inside its thread section: that section is
// reported as not stopped, and the process sections after it keep their final values.
TEST_F(ZeltThreads, EndOfRunBesideAnotherThreadsOpenSection) {
  ChildResult r = run([] {
    korv_init(0);
    start(1, -1, 1, "process");
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    auto wait_for = [&](int s) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return stage >= s; });
    };
    auto go = [&](int s) {
      std::lock_guard lock(m);
      stage = s;
      cv.notify_all();
    };
    std::thread other([&] {
      start(5, -1, 50, "other thread", KORV_COUNT_THREAD);
      go(1);
      wait_for(2);
      _korv_stop_(5, 51, KORV_COUNT_THREAD);
    });
    wait_for(1);
    start(10, -1, 100, "process, higher id");
    spin_ms(30);
    _korv_terminate_(0);
    go(2);
    other.join();
    EXPECT_EQ(f_korv_error(), 0);
    for (int id : {1, 10}) {
      EXPECT_EQ(section(id)->active, 0) << id;
      EXPECT_EQ(section(id)->stop_line, section(id)->start_line + 1) << id;
      EXPECT_GT(task_clock(id), 30e6 * 0.8) << id;
      EXPECT_GT(wall(id), 0.025) << id;
    }
  });
  EXPECT_EQ(r.status, 0) << r.both();
  EXPECT_NE(r.err.find(" Instrumented section 5 is active on another thread at the end of run; "
                       "it is not stopped.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("7316-"), std::string::npos) << r.err;
}

// Without the library mutex threads start and stop their own sections while other threads'
// first starts grow the table far beyond its first blocks.
TEST_F(ZeltThreads, SectionsWithoutTheMutexWhileTheTableGrows) {
  ChildResult r = run([] {
    korv_init(0);
    start(0, -1, 1, "before the threads");
    _korv_stop_(0, 2, KORV_COUNT_PROCESS);
    constexpr int kThreads = 6, kIds = 300;
    std::barrier sync(kThreads);
    std::vector<std::thread> team;
    for (int t = 0; t < kThreads; ++t)
      team.emplace_back([&, t] {
        sync.arrive_and_wait();
        for (int k = 0; k < kIds; ++k) {
          const int id = 1 + t + k * kThreads * 1001;  // every first start grows the table
          start(id, -1, k, "grows", KORV_COUNT_THREAD);
          _korv_stop_(id, k, KORV_COUNT_THREAD);
          for (int again = 0; again < 3; ++again) {
            start(1 + t, -1, k, "grows", KORV_COUNT_THREAD);
            _korv_stop_(1 + t, k, KORV_COUNT_THREAD);
          }
        }
      });
    for (auto &th : team) th.join();
    EXPECT_EQ(f_korv_error(), 0);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(section(1 + t)->count, 1 + 3 * kIds) << t;
      EXPECT_EQ(section(1 + t)->mutex_required, 0);
      EXPECT_EQ(section(1 + t + (kIds - 1) * kThreads * 1001)->count, 1);
    }
  }, {{"KORV_USE_PTHREAD_MUTEX", "0"}});
  EXPECT_EQ(r.status, 0) << r.both();
}

}  // namespace
