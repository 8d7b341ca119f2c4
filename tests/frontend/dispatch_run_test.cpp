// The front end's output files from a real job: our launcher starts tasks that send their
// records through libdyrn and our runtime; the front end writes the XML files per task and
// kind and the binary trace files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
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

// Every file of one task of the job, complete: its XML files with their entries (and well
// formed), its I/O trace file with its chains. The MPI file under the name given, else the
// task's own.
void expect_task_files(const std::string &p, int r, std::string mpi_name = "") {
  const std::string rank = std::to_string(r);
  SCOPED_TRACE("task " + rank);
  char num[32];
  if (mpi_name.empty()) mpi_name = "mpi_" + rank + ".viz";
  const std::string mpi = slurp(p + mpi_name);
  EXPECT_EQ(mpi.rfind("<mpidata appname=\"MPI_Application\"", 0), 0u);
  EXPECT_NE(mpi.find("trace=\"job.mpt\""), std::string::npos);
  EXPECT_NE(mpi.find("<datadef label=\"Call Count\" id=\"0\" listDisplay=\"true\" />"),
            std::string::npos);
  EXPECT_NE(mpi.find("label=\"MPI_Send &lt;rank " + rank + "&gt;\""), std::string::npos) << mpi;
  EXPECT_NE(mpi.find(" <d  id=\"0\" v=\"" + std::to_string(10 + r) + "\" />"),
            std::string::npos);
  EXPECT_EQ(count(mpi, "<ip task=\"" + rank + "\""), 2u);
  EXPECT_EQ(count(mpi, "<ip task="), 2u);

  const std::string korv = slurp(p + "out/korv_" + rank + ".viz");
  std::snprintf(num, sizeof num, "node=\"%04d\"", r);
  EXPECT_NE(korv.find(num), std::string::npos);
  EXPECT_NE(korv.find("<datadef label=\"User Time\" id=\"0\" listDisplay=\"true\" />"),
            std::string::npos) << korv;
  EXPECT_NE(korv.find("label=\"section-" + rank + "\" >\n  <extra_info>\nrusage &amp; more"),
            std::string::npos);
  EXPECT_NE(korv.find("<datadef label=\"PM_EV3\" id=\"18\" listDisplay=\"true\" />"),
            std::string::npos);
  std::snprintf(num, sizeof num, "<d id=\"18\" v=\"%15d\"", 1000 * (r + 1) + 3);
  EXPECT_NE(korv.find(num), std::string::npos);
  EXPECT_EQ(count(korv, "<ip task="), 2u);

  const std::string omp = slurp(p + "omp_" + rank + ".viz");
  EXPECT_NE(omp.find("label=\"parallel loop\" file=\"omp.c\" start=\"5\" end=\"8\""),
            std::string::npos) << omp;
  const std::string vrel = slurp(p + "vrel_" + rank + ".viz");
  EXPECT_NE(vrel.find("trace=\"io_" + rank + ".iot\""), std::string::npos) << vrel;
  EXPECT_EQ(count(vrel, "parent=\"data.in\""), 2u);
  for (const std::string &f : {mpi_name, "out/korv_" + rank + ".viz", "omp_" + rank + ".viz",
                               "vrel_" + rank + ".viz"})
    EXPECT_TRUE(well_formed(p + f)) << f;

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
void expect_mpi_trace(const std::string &p, int tasks) {
  const std::string mpt = slurp(p + "job.mpt");
  ASSERT_GE(mpt.size(), 16u + 8 * tasks);
  EXPECT_EQ(at<int32_t>(mpt, 0), 90);
  EXPECT_EQ(at<int32_t>(mpt, 12), tasks);
  size_t events = 0;
  for (int r = 0; r < tasks; ++r) {
    EXPECT_EQ(at<int64_t>(mpt, 16 + 8 * r), r + 1);
    events += static_cast<size_t>(r + 1);
  }
  EXPECT_EQ(mpt.size(), 16u + 8 * tasks + 12 * tasks + 32 * events);
}

// Every file below dir, as relative names.
std::set<std::string> files_below(const std::string &dir) {
  std::set<std::string> out;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
    if (!e.is_directory() || e.is_symlink())
      out.insert(e.path().lexically_relative(dir).string());
  return out;
}

TEST(DispatchRun, XmlAndTraceFilesPerTask) {
  TempDir dir;
  ASSERT_EQ(run_job(dir, 3, "realtime"), 0) << slurp(dir.path + "/fe.err");
  const std::string p = dir.path + "/";
  for (int r = 0; r < 3; ++r) expect_task_files(p, r);
  expect_mpi_trace(p, 3);
  // Nothing but the job's files is left: no interim file, no directory of them.
  std::set<std::string> want = {"fe.out", "fe.err", "job.mpt"};
  for (int r = 0; r < 3; ++r)
    for (const char *kind : {"mpi_", "out/korv_", "omp_", "vrel_", "io_"})
      want.insert(kind + std::to_string(r) + (kind[0] == 'i' ? ".iot" : ".viz"));
  EXPECT_EQ(files_below(dir.path), want);
}

// The same job in the three store modes gives the same XML and I/O trace files.
TEST(DispatchRun, StoreModesGiveTheSameFiles) {
  if (env("FILTER_PATH").empty()) GTEST_SKIP() << "the filter plug-ins are not built";
  std::map<std::string, std::map<std::string, std::string>> by_mode;
  for (const char *store : {"realtime", "memory", "st/mpi.st,st/vrel.st"}) {
    TempDir dir;
    ASSERT_EQ(run_job(dir, 2, store), 0) << store << slurp(dir.path + "/fe.err");
    for (const std::string &f : files_below(dir.path))
      if (f.ends_with(".viz") || f.ends_with(".iot")) by_mode[store][f] = slurp(dir.path + "/" + f);
  }
  const auto &realtime = by_mode["realtime"];
  EXPECT_EQ(realtime.size(), 10u);
  for (const auto &[mode, files] : by_mode) {
    EXPECT_EQ(files.size(), realtime.size()) << mode;
    for (const auto &[name, bytes] : realtime) {
      auto it = files.find(name);
      ASSERT_NE(it, files.end()) << mode << " " << name;
      EXPECT_EQ(it->second.size(), bytes.size()) << mode << " " << name;
      EXPECT_TRUE(it->second == bytes) << mode << " " << name;
    }
  }
}

// One rank of the job is hostile (see dispatch_task.cpp). It costs at most its own files:
// the front end ends as it should, every other rank's files are complete and well formed,
// the MPI trace file holds every rank's events and the raw dump every record, a link
// planted under an interim file's old name leads to a file that stays as it was, and no
// file other than the job's names and the hostile rank's own names of them appears.
TEST(DispatchRun, HostileTaskCostsOnlyItsOwnFiles) {
  TempDir dir, outside;
  const std::string p = dir.path + "/";
  std::ofstream(p + "blocker") << "a plain file where a directory would be";
  std::ofstream(outside.path + "/victim") << "precious";
  ASSERT_EQ(symlink((outside.path + "/victim").c_str(), (p + "tmp_mpi_0_2.tr").c_str()), 0);
  ASSERT_EQ(run_job(dir, 4, "realtime", "DISPATCH_HOSTILE_RANK=2 TRELL_WRITE_ENABLE=1"), 0)
      << slurp(p + "fe.err");
  const std::string err = slurp(p + "fe.err");
  // Rank 0 and the hostile rank both name mpi_0.viz: the first to reach the front end has it.
  const bool first = slurp(p + "mpi_0.viz").find("<ip task=\"0\"") != std::string::npos;
  expect_task_files(p, 0, first ? "mpi_0.viz" : "mpi_0_0_0.viz");
  for (int r : {1, 3}) expect_task_files(p, r);
  expect_mpi_trace(p, 4);
  const std::string dump = slurp(p + "zeltk.mpi.mpt");
  for (int r = 0; r < 4; ++r)
    EXPECT_NE(dump.find("MPI_Send <rank " + std::to_string(r) + ">"), std::string::npos) << r;
  EXPECT_EQ(slurp(outside.path + "/victim"), "precious");
  for (const char *line :
       {"7316-981 get_interim_tracefd failed.", "Record of task 2 of world 0 dropped: type 1001.",
        "7316-995 Task 2: No file open for open_file_num 7!!",
        "7316-984 Invalid Header/Data 1037.", "7316-993 fopen blocker/gmon.out failed",
        "Record of task 2 of world 0 not linked into its file's chain: type 1031.",
        "the front end already: zeltk.mpi.mpt; writing zeltk.mpi_0_2.mpt instead.",
        "the front end already: zeltk.mpi.mpt; writing zeltk.mpi_0_2_1.mpt instead."})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;

  std::set<std::string> job = {"fe.out", "fe.err", "job.mpt", "zeltk.mpi.mpt", "blocker",
                               "tmp_mpi_0_2.tr"};
  for (int r = 0; r < 4; ++r)
    for (const char *kind : {"mpi_", "out/korv_", "omp_", "vrel_", "io_"})
      job.insert(kind + std::to_string(r) + (kind[0] == 'i' ? ".iot" : ".viz"));
  job.insert(first ? "mpi_0_0_2.viz" : "mpi_0_0_0.viz");
  for (const std::string &f : files_below(dir.path)) {
    // The hostile rank's names of other files, made its own.
    const bool own = f.find("_0_2.") != std::string::npos || f.find("_0_2_") != std::string::npos;
    EXPECT_TRUE(job.count(f) || own) << f;
  }
  // The hostile rank's I/O trace file: nothing two gigabytes out.
  EXPECT_LT(std::filesystem::file_size(p + "zeltk.mpi_0_2_1.mpt"), 4096u);
  EXPECT_EQ(files_below(dir.path).count("io_2.iot"), 0u);
}

// The front end under a descriptor limit below what one descriptor per file would need
// (six files a task): every task's files are complete all the same.
TEST(DispatchRun, MoreFilesThanDescriptors) {
  TempDir dir;
  ASSERT_EQ(run_job(dir, 12, "realtime", "ulimit -n 64 &&"), 0) << slurp(dir.path + "/fe.err");
  for (int r = 0; r < 12; ++r) expect_task_files(dir.path + "/", r);
  expect_mpi_trace(dir.path + "/", 12);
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
