// Data-collection mode against our libdyrn and runtime: a task linked with the I/O library
// runs under a front end; at its exit the library sends its end-of-run records as the front
// end's store mode and exception metric select, then ends the data collection.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child.h"

using namespace vrel_test;

TEST(VrelIoDataMode, EndOfRunRecordsFollowStoreModeAndMetric) {
  struct Case {
    int store, metric;
    const char *records;
  };
  const std::string end = " 1044(tool=3,metric=-1,value=-1.000000)";
  const Case cases[] = {
      {1, 5001, ""},  // realtime store: nothing sent, the collection still ends
      {2, 5001, " 1025(tool=3,metric=5001,value=ok)"},
      {2, 5002, " 1025(tool=3,metric=5002,value=ok)"},
      {3, 5002, " 1051 1025(tool=3,metric=5002,value=ok)"},
      {3, 7777, " 1051"},  // no metric record for an unknown metric
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "base/lib64");
    std::filesystem::create_symlink(DYRN_LIB, dir / "base/lib64/libdyrn.so");
    Env env = {{"ZOVZELTK_BASE", dir / "base"}, {"MP_CHILD", "0"}, {"TMPDIR", dir.path()},
               {"TRELL_JOB_KEY", "vrel" + std::to_string(getpid()) + "_" + std::to_string(c.store)},
               {"DYRN_CONNECT_TIMEOUT", "30"}, {"DYRN_POLL_TIMEOUT", "20"},
               {"DYRN_PARAM_TIMEOUT", "20"}};
    ChildResult r = run_child(dir.path(), env, [&c] {
      std::string store = std::to_string(c.store), metric = std::to_string(c.metric);
      execl(DYRN_FE, DYRN_FE, "--store", store.c_str(), "--metric", metric.c_str(), "--",
            DYRN_TASK, static_cast<char *>(nullptr));
      return 127;
    });
    std::string want = std::string("records") + c.records + (c.store == 1 ? "" : end) + "\n";
    EXPECT_NE(r.out.find(want), std::string::npos)
        << "store " << c.store << " metric " << c.metric << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("markers 1\ntask 0\n"), std::string::npos) << r.out << r.err;
    if (c.store != 1 && c.metric != 7777) {
      EXPECT_NE(r.out.find("headers 25"), std::string::npos) << r.out;
    }
    EXPECT_EQ(slurp(dir / "task.dat"), "data");
  }
}
