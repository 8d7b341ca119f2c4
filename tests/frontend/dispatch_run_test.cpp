// The front end's output files from a real job: our launcher starts tasks that send their
// records through libdyrn and our runtime; the front end writes the XML files per task and
// kind and the binary trace files.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "dispatch_records.h"
#include "temp_dir.h"

using namespace fe_test;

namespace {

std::string env(const char *n) {
  const char *v = std::getenv(n);
  return v ? v : "";
}

// Runs the front end over `tasks` tasks in dir with every plug-in of the front end's table
// that the build made (FILTER_PATH); its exit status, output in fe.out/fe.err.
int run_job(const TempDir &dir, int tasks, const std::string &store,
            const std::string &extra_env = "") {
  const std::string cmd = "cd '" + dir.path + "' && " + extra_env + " TRELL_FILTER_PATH='" +
                          env("FILTER_PATH") + "' NLSPATH='" + env("ZELTK_BUILD_DIR") +
                          "/nls/%N' ZELT_TRACE_STORE=" + store + " timeout -s KILL 90 '" +
                          env("DYRN_TRELL_FE") + "' '" + env("ZELTRUN") + "' -procs " +
                          std::to_string(tasks) + " '" + env("DISPATCH_TASK") +
                          "' >fe.out 2>fe.err";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

template <class T>
T at(const std::string &b, size_t off) {
  T v{};
  if (off + sizeof v <= b.size()) std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

TEST(DispatchRun, XmlAndTraceFilesPerTask) {
  TempDir dir;
  ASSERT_EQ(run_job(dir, 3, "realtime"), 0) << slurp(dir.path + "/fe.err");
  const std::string p = dir.path + "/";
  for (int r = 0; r < 3; ++r) {
    const std::string rank = std::to_string(r);
    SCOPED_TRACE("task " + rank);
    const std::string mpi = slurp(p + "mpi_" + rank + ".viz");
    EXPECT_EQ(mpi.rfind("<mpidata appname=\"MPI_Application\"", 0), 0u);
    EXPECT_NE(mpi.find("trace=\"job.mpt\""), std::string::npos);
    EXPECT_NE(mpi.find("<datadef label=\"Call Count\" id=\"0\" listDisplay=\"true\" />"),
              std::string::npos);
    EXPECT_NE(mpi.find("label=\"MPI_Send &lt;rank " + rank + "&gt;\""), std::string::npos) << mpi;
    EXPECT_NE(mpi.find(" <d  id=\"0\" v=\"" + std::to_string(10 + r) + "\" />"),
              std::string::npos);
    EXPECT_EQ(count(mpi, "<ip task=\"" + rank + "\""), 2u);

    const std::string korv = slurp(p + "out/korv_" + rank + ".viz");
    EXPECT_NE(korv.find("node=\"000" + rank + "\""), std::string::npos);
    EXPECT_NE(korv.find("<datadef label=\"User Time\" id=\"0\" listDisplay=\"true\" />"),
              std::string::npos) << korv;
    EXPECT_NE(korv.find("label=\"section-" + rank + "\" >\n  <extra_info>\nrusage &amp; more"),
              std::string::npos);
    EXPECT_NE(korv.find("<datadef label=\"PM_EV3\" id=\"18\" listDisplay=\"true\" />"),
              std::string::npos);
    EXPECT_NE(korv.find("<d id=\"18\" v=\"           " + std::to_string(1000 * (r + 1) + 3)),
              std::string::npos);

    const std::string omp = slurp(p + "omp_" + rank + ".viz");
    EXPECT_NE(omp.find("label=\"parallel loop\" file=\"omp.c\" start=\"5\" end=\"8\""),
              std::string::npos) << omp;
    const std::string vrel = slurp(p + "vrel_" + rank + ".viz");
    EXPECT_NE(vrel.find("trace=\"io_" + rank + ".iot\""), std::string::npos) << vrel;
    EXPECT_EQ(count(vrel, "parent=\"data.in\""), 2u);
    for (const char *kind : {"mpi_", "out/korv_", "omp_", "vrel_"})
      EXPECT_TRUE(well_formed(p + kind + rank + ".viz")) << kind;

    // The I/O trace file: header, one table, one description, the open and its summary, the
    // event; the header's chains point at the description and the open.
    const std::string io = slurp(p + "io_" + rank + ".iot");
    const size_t table = 24, desc = table + 4 + 1 + 9, open = desc + 11 + 7;
    ASSERT_EQ(io.size(), open + 16 + 1 + 11 + 26 + 28);
    EXPECT_EQ(io[0], 7);
    EXPECT_EQ(at<int32_t>(io, 4), 1);  // open_count
    EXPECT_EQ(at<int32_t>(io, 8), static_cast<int32_t>(open));
    EXPECT_EQ(at<int32_t>(io, 16), static_cast<int32_t>(desc));
    EXPECT_EQ(io.substr(open + 17, 11), "data.in [x]");
    EXPECT_EQ(at<int64_t>(io, open + 28), 146);
    EXPECT_EQ(at<int64_t>(io, io.size() - 16), 512 * r);  // the event's offset
  }
  // One MPI trace file for the job: the head, the event counts, every task's data.
  const std::string mpt = slurp(p + "job.mpt");
  ASSERT_GE(mpt.size(), 40u);
  EXPECT_EQ(at<int32_t>(mpt, 0), 90);
  EXPECT_EQ(at<int32_t>(mpt, 12), 3);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(at<int64_t>(mpt, 16 + 8 * r), r + 1);
  EXPECT_EQ(mpt.size(), 40u + 3 * 12 + (1 + 2 + 3) * 32);
  EXPECT_NE(access((p + "tmp_mpi_0_0.tr").c_str(), F_OK), 0);
}

// Memory mode: the task's trace records come only on the front end's send order.
TEST(DispatchRun, MemoryStoreSendsOnOrder) {
  TempDir dir;
  ASSERT_EQ(run_job(dir, 1, "memory"), 0) << slurp(dir.path + "/fe.err");
  const std::string mpt = slurp(dir.path + "/job.mpt");
  EXPECT_EQ(at<int32_t>(mpt, 12), 1);
  EXPECT_EQ(at<int64_t>(mpt, 16), 1);
  EXPECT_EQ(mpt.size(), 24u + 12 + 32);
  const std::string io = slurp(dir.path + "/io_0.iot");
  EXPECT_EQ(io.size(), 24u + 14 + 18 + 28 + 26 + 28);  // the event came after the order
}

// File-store mode with the toolkit's plug-ins: the agent writes each task's MPI trace records
// into its store region, the trace-metric plug-in passes the tasks' metric records up, and
// the front end assembles the MPI trace file from the regions of the listed back ends.
TEST(DispatchRun, FileStoreThroughThePlugIns) {
  if (env("FILTER_PATH").empty()) GTEST_SKIP() << "the filter plug-ins are not built";
  TempDir dir;
  ASSERT_EQ(run_job(dir, 2, "st/mpi.st,st/vrel.st"), 0) << slurp(dir.path + "/fe.err");
  const std::string mpt = slurp(dir.path + "/job.mpt");
  ASSERT_EQ(mpt.size(), 32u + 2 * 12 + 3 * 32) << slurp(dir.path + "/fe.err");
  EXPECT_EQ(at<int32_t>(mpt, 0), 90);
  EXPECT_EQ(at<int32_t>(mpt, 12), 2);
  EXPECT_EQ(at<int64_t>(mpt, 16), 1);
  EXPECT_EQ(at<int64_t>(mpt, 24), 2);
  // Each task's data begins with its start record: the task and its start time.
  for (int r = 0; r < 2; ++r) {
    const int32_t task = r;
    const double t = 100.0 + r;
    std::string want(reinterpret_cast<const char *>(&task), 4);
    want.append(reinterpret_cast<const char *>(&t), 8);
    EXPECT_NE(mpt.find(want, 32), std::string::npos) << r;
  }
  EXPECT_NE(access((dir.path + "/st/mpi.st").c_str(), F_OK), 0);  // the store files are gone
}

// The tasks as ranks started by Open MPI's mpirun.
TEST(DispatchRun, OpenMpiRanks) {
  if (std::system("command -v mpirun >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mpirun";
  TempDir dir;
  ASSERT_EQ(run_job(dir, 2, "realtime",
                    "ZELTRUN_LAUNCHER=mpirun OMPI_ALLOW_RUN_AS_ROOT=1 "
                    "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_btl=self,vader"),
            0)
      << slurp(dir.path + "/fe.err");
  for (int r = 0; r < 2; ++r) {
    const std::string mpi = slurp(dir.path + "/mpi_" + std::to_string(r) + ".viz");
    EXPECT_NE(mpi.find("label=\"MPI_Send &lt;rank " + std::to_string(r) + "&gt;\""),
              std::string::npos) << mpi;
    EXPECT_TRUE(well_formed(dir.path + "/mpi_" + std::to_string(r) + ".viz"));
  }
  const std::string mpt = slurp(dir.path + "/job.mpt");
  EXPECT_EQ(at<int64_t>(mpt, 16), 1);
  EXPECT_EQ(at<int64_t>(mpt, 24), 2);
}

}  // namespace
