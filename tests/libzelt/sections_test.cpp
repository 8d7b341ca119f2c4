// Section start and stop against the real kernel under the test shim: nesting with exclusive
// values, threads with counters of their own, the start-up's repeat rule, and the errors a
// start or stop reports.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include "korv_backend.h"
#include "libzelt.h"
#include "libzelt_state.h"
#include "zelt_sections.h"
#include "zelt_test_util.h"

using namespace zelt_test;

namespace {

// A counter of the default Nehalem group; the shim counts task-clock nanoseconds there.
constexpr int kCycles = 3;

using ZeltSections = ZeltScenario;

TEST_F(ZeltSections, ChildTimeAndCountsLeaveTheParentsExclusiveValues) {
  ChildResult r = run([] {
    korv_init(0);
    start(1, -1, 10, "outer");
    spin_ms(40);
    const double inner_from = get_wclock_time();
    start(2, -2, 20, "inner");
    spin_ms(80);
    _korv_stop_(2, 30, 2);
    const double inner_span = get_wclock_time() - inner_from;
    spin_ms(40);
    _korv_stop_(1, 40, 2);
    korv_inst *outer = section(1), *inner = section(2);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->parent, outer);
    EXPECT_EQ(outer->total_num_children, 1);
    EXPECT_EQ(outer->active_num_children, 0);
    EXPECT_EQ(outer->status, inner->status) << "same thread and context share one status";
    EXPECT_STREQ(outer->file, "prog.c");
    EXPECT_EQ(outer->stop_line, 40);
    ASSERT_EQ(outer->num_exclusive, 1);
    const korv_data_item &oi = outer->inclusive[0], &oe = outer->exclusive[0];
    const korv_data_item &ii = inner->inclusive[0];
    EXPECT_EQ(oe.is_exclusive, 1);
    EXPECT_EQ(oi.instr_id, 1);
    // Wall-clock times: the outer section's exclusive time leaves out the inner one's.
    EXPECT_GT(oi.times[0], 0.15);
    EXPECT_NEAR(oe.times[0], oi.times[0] - ii.times[0], 0.005);
    EXPECT_GT(ii.times[0], 0.075);
    // Counts: the same for the processor time the shim counts.
    const double incl = static_cast<double>(oi.data[kCycles].value);
    const double excl = static_cast<double>(oe.data[kCycles].value);
    const double child = static_cast<double>(ii.data[kCycles].value);
    EXPECT_GT(incl, 1.4e8);
    EXPECT_NEAR(excl, incl - child, 0.05 * incl);
    // The inner section's processor time: at least its own spin, at most its elapsed time
    // (on a virtual machine the task clock also runs while the host lets another guest run).
    EXPECT_GT(child, 5.5e7);
    EXPECT_LT(child, inner_span * 1e9 + 1e6);
    EXPECT_GT(oi.times[7], 0.0) << "initialisation time";
    EXPECT_GT(oi.times[6], 0.0) << "overhead time";
  }, {{"KORV_EXCLUSIVE_VALUES", "1"}});
  EXPECT_EQ(r.status, 0) << r.both();
}

// Two groups count at once: the status's context carries the multiplex bit, which the
// section's checks leave aside, and the back end shares the elapsed time between the groups.
TEST_F(ZeltSections, TwoGroupsCountAtOnce) {
  ChildResult r = run([] {
    korv_init(0);
    // Each entry's stamps lie between the clock read before and after its start and stop
    // calls, whatever the scheduler does in between.
    double outside = 0, inside = 0;
    auto entry = [&](int line, const char *label, int ms) {
      const double before_start = get_wclock_time();
      start(1, -1, line, label);
      const double after_start = get_wclock_time();
      spin_ms(ms);
      const double before_stop = get_wclock_time();
      _korv_stop_(1, line + 1, 2);
      outside += get_wclock_time() - before_start;
      inside += before_stop - after_start;
    };
    entry(1, "two groups", 40);
    entry(3, "again", 20);
    const korv_inst *s = section(1);
    ASSERT_EQ(s->num_inclusive, 2);
    EXPECT_EQ(s->status->context, 0xC0A);
    EXPECT_EQ(s->count, 2);
    EXPECT_EQ(f_korv_error(), 0);
    for (int g = 0; g < 2; ++g) {
      EXPECT_EQ(s->inclusive[g].data[0].group_id, g == 0 ? 1 : 5);
      EXPECT_GT(s->inclusive[g].data[3].value, 0);
    }
    // Each group gets half of the elapsed time of the two entries.
    for (int g = 0; g < 2; ++g) {
      EXPECT_GE(s->inclusive[g].times[0], inside / 2 - 1e-6) << g;
      EXPECT_LE(s->inclusive[g].times[0], outside / 2 + 1e-6) << g;
    }
  }, {{"KORV_EVENT_SET", "1,5"}});
  EXPECT_EQ(r.status, 0) << r.both();
}

TEST_F(ZeltSections, ExplicitAndExclusiveParents) {
  ChildResult r = run([] {
    korv_init(0);
    start(1, -1, 1, "no exclusive values");
    start(2, -3, 2, "keeps exclusive values");  // parent 1 keeps none: no parent
    start(3, 2, 3, "explicit");
    start(4, -1, 4, "none");
    EXPECT_EQ(section(2)->parent, nullptr);
    EXPECT_EQ(section(2)->exclusive_on, 1);
    EXPECT_EQ(section(3)->parent, section(2));
    EXPECT_EQ(section(2)->active_num_children, 1);
    EXPECT_EQ(section(4)->parent, nullptr);
    _korv_stop_(3, 5, 2);
    EXPECT_EQ(section(2)->active_num_children, 0);
    EXPECT_EQ(f_korv_error(), 0);
  });
  EXPECT_EQ(r.status, 0) << r.both();
}

TEST_F(ZeltSections, StartAndStopErrors) {
  ChildResult r = run([] {
    korv_init(0);
    // A stop or start before anything is harmless.
    _korv_stop_(9, 1, 2);
    start(0, -1, 1, "zero");
    start(0, -1, 2, "again");
    EXPECT_EQ(section(0)->count, 1) << "a second start of an active section is ignored";
    EXPECT_EQ(section(0)->start_line, 1);
    EXPECT_EQ(korv_num_inst_points, 1000);
    start(2500, -1, 3, "far");
    EXPECT_EQ(korv_num_inst_points, 2500 + 1000 + 1);
    EXPECT_EQ(f_korv_error(), 0);

    std::fputs("--- negative\n", stderr);
    start(-4, -1, 4, "negative");
    EXPECT_EQ(f_korv_error(), 1);
    std::fputs("--- parent\n", stderr);
    start(5, 77, 5, "missing parent");
    EXPECT_EQ(section(5)->active, 0);
    std::fputs("--- thread\n", stderr);
  });
  EXPECT_EQ(r.status, 0) << r.both();
  EXPECT_NE(r.err.find("--- negative\n7316-832 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--- parent\n7316-754 "), std::string::npos) << r.err;
}

TEST_F(ZeltSections, ThreadSectionStoppedOnAnotherThreadStaysActive) {
  ChildResult r = run([] {
    korv_init(0);
    start(10, -1, 1, "mine", KORV_COUNT_THREAD);
    std::thread([] { _korv_stop_(10, 2, KORV_COUNT_THREAD); }).join();
    EXPECT_EQ(section(10)->active, 1);
    EXPECT_EQ(f_korv_error(), 1);
  });
  EXPECT_EQ(r.status, 0) << r.both();
  EXPECT_NE(r.err.find("7316-775 KORV ERROR - Instance ID on wrong thread"), std::string::npos)
      << r.err;
}

// The error exit closes the master counters: the sections on them then do nothing and say
// nothing more, however often they are started and stopped; a thread section with counters
// of its own goes on counting, and the application runs to its end.
TEST_F(ZeltSections, SectionsOnClosedCountersStayQuiet) {
  ChildResult r = run([] {
    korv_init(0);
    start(1, -1, 1, "on the master counters");
    start(2, -1, 2, "own counters", KORV_COUNT_THREAD);
    std::thread([] { _korv_stop_(2, 3, KORV_COUNT_THREAD); }).join();
    EXPECT_EQ(f_korv_error(), 1);
    for (int i = 0; i < 40; ++i) {
      _korv_stop_(1, 4, KORV_COUNT_PROCESS);
      start(1, -1, 5, "on the master counters");
      start(3, -1, 6, "made after the closing");
      _korv_stop_(3, 7, KORV_COUNT_PROCESS);
    }
    EXPECT_EQ(section(3)->count, 0);
    spin_ms(10);
    _korv_stop_(2, 8, KORV_COUNT_THREAD);
    EXPECT_EQ(section(2)->active, 0);
    EXPECT_GT(section(2)->inclusive[0].data[kCycles].value, 8e6);
    _korv_terminate_(0);
    EXPECT_EQ(f_korv_error(), 1);
  });
  EXPECT_EQ(r.status, 0) << r.both();
  EXPECT_EQ(count_of(r.err, "KORV ERROR"), 1) << r.err;
  EXPECT_NE(r.err.find("7316-775 KORV ERROR - Instance ID on wrong thread"), std::string::npos);
}

// An error reported before the first section start stays counted, and does not keep the
// first section from counting.
TEST_F(ZeltSections, ErrorBeforeTheFirstStartStaysCounted) {
  ChildResult r = run([] {
    korv_init(0);
    start(-1, -1, 1, "negative");
    EXPECT_EQ(f_korv_error(), 1);
    start(1, -1, 2, "first");
    spin_ms(10);
    _korv_stop_(1, 3, KORV_COUNT_PROCESS);
    EXPECT_EQ(f_korv_error(), 1) << "the first counter set-up keeps the error count";
    EXPECT_GT(section(1)->inclusive[0].data[kCycles].value, 8e6);
  });
  EXPECT_EQ(r.status, 0) << r.both();
}

// Ids whose table arithmetic would pass INT_MAX are refused as bad ids; the largest id that
// fits is made without a table of its size.
TEST_F(ZeltSections, IdsNearIntMax) {
  ChildResult r = run([] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit small{size_t{4} << 30, size_t{4} << 30};  // a 16 GiB table would fail here
    setrlimit(RLIMIT_AS, &small);
#endif
    korv_init(0);
    std::fputs("--- refused\n", stderr);
    for (int id : {INT_MAX - 1000, INT_MAX}) {
      start(id, -1, 1, "too large");
      EXPECT_EQ(section(id), nullptr);
    }
    EXPECT_EQ(korv_num_inst_points, 1000);
    std::fputs("--- largest\n", stderr);
    constexpr int kLargest = INT_MAX - 1001;
    for (int id : {kLargest, INT_MAX - 1}) {
      start(id, -1, 2, "largest");
      _korv_stop_(id, 3, KORV_COUNT_PROCESS);
      ASSERT_NE(section(id), nullptr);
      EXPECT_EQ(section(id)->count, 1);
    }
    EXPECT_EQ(korv_num_inst_points, INT_MAX);
    EXPECT_EQ(f_korv_error(), 1);
  });
  EXPECT_EQ(r.status, 0) << r.both();
  EXPECT_EQ(r.err.substr(r.err.find("--- refused\n")),
            "--- refused\n7316-754 KORV ERROR - Illegal instance id specified\n"
            "7316-754 KORV ERROR - Illegal instance id specified\n--- largest\n");
}

// A second start-up before the first section start does not translate a derived-metric
// request again into the group list it already wrote.
TEST_F(ZeltSections, RepeatedStartUpWithADerivedMetricRequest) {
  ChildResult r = run([] {
    korv_init(0);
    korv_init(0);
    start(1, -1, 1, "two groups");
    _korv_stop_(1, 2, KORV_COUNT_PROCESS);
    ASSERT_EQ(section(1)->num_inclusive, 2);
    EXPECT_EQ(section(1)->inclusive[0].data[0].group_id, 0);
    EXPECT_EQ(section(1)->inclusive[1].data[0].group_id, 1);
    EXPECT_EQ(f_korv_error(), 0);
  }, {{"KORV_DERIVED_METRIC_STR", "MIPS,L2 load traffic"}});
  EXPECT_EQ(r.status, 0) << r.both();
}

TEST_F(ZeltSections, StartUpRepeatsUntilTheFirstStart) {
  ChildResult twice = run([] {
    korv_init(0);
    korv_init(0);
  }, {{"KORV_AGGREGATE", TEST_PLUGIN}});
  EXPECT_EQ(twice.status, 0) << twice.both();
  // The plug-in named in the environment is loaded again, although the first call took the
  // variable away.
  EXPECT_EQ(count_of(twice.out, "distributor called"), 2) << twice.out;
  ChildResult after = run([] {
    korv_init(0);
    start(1, -1, 1, "s");
    _korvInit_(7, "other", 5);
    EXPECT_EQ(master_status.program_id, 0) << "after a first start the start-up returns at once";
  }, {{"KORV_AGGREGATE", TEST_PLUGIN}});
  EXPECT_EQ(after.status, 0) << after.both();
  EXPECT_EQ(count_of(after.out, "distributor called"), 1);
}

TEST_F(ZeltSections, DataCollectionRunWithoutItsLibraryEnds) {
  ChildResult r = run([] { korv_init(0); },
                      {{"ZELT_DATA_MODE", "dyrn"}, {"TRELL_JOB_KEY", "1"}, {"MP_CHILD", "0"},
                       {"ZOVZELTK_BASE", ""}});
  EXPECT_EQ(r.status, 255) << r.both();
  EXPECT_EQ(r.err, "7316-817 Fatal error: DYRN functionality not found... exiting.\n");
}

// Threads counting in thread context get counters of their own: each thread's sections see
// its own processor time only, while the process-context section around them sees all.
TEST_F(ZeltSections, ThreadsCountTheirOwnWork) {
  ChildResult r = run([] {
    korv_init(0);
    start(1, -1, 1, "whole process");
    constexpr int kThreads = 4, kRounds = 5;
    std::vector<std::thread> threads;
    std::atomic<int> go{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &go] {
        ++go;
        while (go < kThreads) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
          start(100 + t, -1, 10, "thread outer", KORV_COUNT_THREAD);
          spin_ms(5);
          start(200 + t, -2, 20, "thread inner", KORV_COUNT_THREAD);
          spin_ms(10);
          _korv_stop_(200 + t, 21, KORV_COUNT_THREAD);
          _korv_stop_(100 + t, 11, KORV_COUNT_THREAD);
        }
      });
    }
    for (auto &th : threads) th.join();
    _korv_stop_(1, 2, 2);
    EXPECT_EQ(f_korv_error(), 0);
    std::vector<const korv_stat *> statuses;
    std::vector<double> owns;
    for (int t = 0; t < kThreads; ++t) {
      const korv_inst *outer = section(100 + t), *inner = section(200 + t);
      ASSERT_NE(outer, nullptr);
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(outer->count, kRounds);
      EXPECT_EQ(inner->count, kRounds);
      EXPECT_EQ(outer->status, inner->status);
      EXPECT_NE(outer->status, &master_status);
      statuses.push_back(outer->status);
      const double own = static_cast<double>(outer->inclusive[0].data[kCycles].value);
      EXPECT_GT(own, kRounds * 15e6 * 0.8) << "thread " << t;
      owns.push_back(own);
      EXPECT_LE(inner->inclusive[0].data[kCycles].value, outer->inclusive[0].data[kCycles].value);
    }
    for (size_t a = 0; a < statuses.size(); ++a)
      for (size_t b = a + 1; b < statuses.size(); ++b) EXPECT_NE(statuses[a], statuses[b]);
    const double all = static_cast<double>(section(1)->inclusive[0].data[kCycles].value);
    EXPECT_GT(all, kThreads * kRounds * 15e6 * 0.8) << "process context counts every thread";
    for (double own : owns) EXPECT_LT(own, all / 2) << "a thread counts its own work only";
  });
  EXPECT_EQ(r.status, 0) << r.both();
}

}  // namespace
