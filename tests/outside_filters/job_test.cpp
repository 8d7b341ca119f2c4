// A real job with every plug-in of the front end's table installed: our launcher starts
// tasks that send their file-name records and then their data records through libdyrn and
// our runtime; every record must reach its task's XML file, whatever the depth of the tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "dispatch_records.h"
#include "temp_dir.h"

using fe_test::count;
using fe_test::slurp;
using fe_test::well_formed;

namespace {

std::string env(const char *n) {
  const char *v = std::getenv(n);
  return v ? v : "";
}

// Runs the front end over `tasks` tasks with at most `fanout` successors per agent; its
// exit status, its output in fe.out and fe.err.
int run_job(const TempDir &dir, int tasks, int fanout) {
  const std::string cmd = "cd '" + dir.path + "' && TRELL_DEBUG=1 TRELL_FILTER_PATH='" +
                          env("FILTER_PATH") + "' TRELL_FANOUT=" + std::to_string(fanout) +
                          " NLSPATH='" + env("ZELTK_BUILD_DIR") +
                          "/nls/%N' ZELT_TRACE_STORE=realtime timeout -s KILL 90 '" +
                          env("DYRN_TRELL_FE") + "' '" + env("ZELTRUN") + "' -procs " +
                          std::to_string(tasks) + " '" + env("OF_TASK") + "' >fe.out 2>fe.err";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The end of a value entry: " <v>\" />".
std::string value_end(long v) {
  std::string s(1, ' ');
  s += std::to_string(v);
  s += "\" />";
  return s;
}

// Every entry the task sent is in its four files, once.
void expect_task_files(const std::string &dir, int r) {
  const std::string rank = std::to_string(r), p = dir + "/";
  SCOPED_TRACE("task " + rank);
  const std::string mpi = slurp(p + "mpi_" + rank + ".viz");
  EXPECT_EQ(count(mpi, "<ip task=\"" + rank + "\""), 2u) << mpi;
  EXPECT_EQ(count(mpi, "label=\"MPI_Send-" + rank + "\""), 1u);
  EXPECT_EQ(count(mpi, "label=\"MPI_Recv-" + rank + "\""), 1u);
  EXPECT_EQ(count(mpi, "<d  id=\"0\" v=\"" + std::to_string(10 + r) + "\" />"), 1u);
  EXPECT_EQ(count(mpi, "<d  id=\"0\" v=\"" + std::to_string(20 + r) + "\" />"), 1u);
  EXPECT_NE(mpi.find("<datadef label=\"Call Count\" id=\"0\""), std::string::npos);

  const std::string korv = slurp(p + "korv_" + rank + ".viz");
  EXPECT_EQ(count(korv, "label=\"rusage-" + rank + "\""), 1u) << korv;
  EXPECT_EQ(count(korv, "<datadef label=\"EV1\""), 1u);
  EXPECT_EQ(count(korv, "label=\"section-" + rank + "\""), 1u);
  for (int c = 0; c < 2; ++c)
    EXPECT_EQ(count(korv, value_end(1000 * (r + 1) + c)), 1u) << c;

  const std::string omp = slurp(p + "omp_" + rank + ".viz");
  EXPECT_EQ(count(omp, "label=\"loop-" + rank + "\" file=\"omp.c\""), 1u) << omp;

  const std::string vrel = slurp(p + "vrel_" + rank + ".viz");
  EXPECT_EQ(count(vrel, "<ip task=\"" + rank + "\""), 5u) << vrel;
  for (int id = 1015; id <= 1019; ++id) {
    EXPECT_EQ(count(vrel, "label=\"io" + std::to_string(id) + "-" + rank + "\""), 1u) << id;
    EXPECT_NE(vrel.find(value_end(100 * (id - 1000) + r)),
              std::string::npos) << id;
  }
  for (const char *kind : {"mpi_", "korv_", "omp_", "vrel_"})
    EXPECT_TRUE(well_formed(p + kind + rank + ".viz")) << kind;
}

TEST(FullPluginSet, EveryRecordReachesItsFileAtEveryDepth) {
  struct Case {
    int tasks, fanout;
  } cases[] = {{3, 32} /* one agent */, {4, 2} /* two levels */, {8, 2} /* three levels */};
  for (const Case &c : cases) {
    SCOPED_TRACE("tasks " + std::to_string(c.tasks) + ", fanout " + std::to_string(c.fanout));
    TempDir dir;
    ASSERT_EQ(run_job(dir, c.tasks, c.fanout), 0) << slurp(dir.path + "/fe.err");
    const std::string err = slurp(dir.path + "/fe.err");
    EXPECT_EQ(err.find(": filter "), std::string::npos) << "a plug-in was not loaded:\n" << err;
    for (int r = 0; r < c.tasks; ++r) expect_task_files(dir.path, r);
  }
}

}  // namespace
