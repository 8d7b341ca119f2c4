// Wall time of one command run bare, under zeltcount (one counter group, reports written),
// and under perf stat with software events, interleaved run by run; prints the medians and
// their ratios for `true` and for a short real workload.
//   zeltcount_bench [runs]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr const char *kPerf = "/usr/bin/perf";

// Seconds of one run of argv with its output sent to /dev/null; negative when it failed.
double timed_run(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int status = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  if (rc == 0) waitpid(pid, &status, 0);
  const auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void compare(const char *title, const std::vector<std::string> &command, int runs, bool perf) {
  std::vector<std::string> counted = {ZELTCOUNT};
  counted.insert(counted.end(), command.begin(), command.end());
  std::vector<std::string> perf_stat = {kPerf, "stat", "-e",
                                        "task-clock,page-faults,context-switches", "--"};
  perf_stat.insert(perf_stat.end(), command.begin(), command.end());

  std::vector<double> bare, ours, theirs;
  for (int i = 0; i < runs; ++i) {
    const double b = timed_run(command), z = timed_run(counted);
    const double p = perf ? timed_run(perf_stat) : 0;
    if (b < 0 || z < 0 || p < 0) {
      std::printf("%s: a run failed (bare %.0f, zeltcount %.0f, perf %.0f); no figures\n", title,
                  b, z, p);
      return;
    }
    bare.push_back(b);
    ours.push_back(z);
    theirs.push_back(p);
  }
  const double mb = median(bare), mz = median(ours), mp = median(theirs);
  std::printf("%-34s runs %3d  bare %8.3f ms  zeltcount %8.3f ms", title, runs, mb * 1e3,
              mz * 1e3);
  if (perf) std::printf("  perf stat %8.3f ms", mp * 1e3);
  std::printf("\n%-34s zeltcount/bare %.2f", "", mz / mb);
  if (perf) std::printf("  perf/bare %.2f  zeltcount/perf %.2f", mp / mb, mz / mp);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // zeltcount counts under the shim with a forced processor; the shim is inherited by the
  // measured command, as LD_PRELOAD is.
  setenv("LD_PRELOAD", KORV_SHIM, 1);
  setenv("KORV_TEST_FAMILY", "6", 1);
  setenv("KORV_TEST_MODEL", "42", 1);
  unsetenv("KORV_VIZ_OUTPUT");
  unsetenv("KORV_ASC_OUTPUT");
  char tmpl[] = "/tmp/zeltcount_bench_XXXXXX";  // the text reports land here
  if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) return 1;

  const bool perf = access(kPerf, X_OK) == 0;
  if (!perf) std::printf("perf is not installed (%s): the perf stat column is left out\n", kPerf);
  std::printf("median wall time of whole runs, interleaved\n");
  compare("true", {"/bin/true"}, runs, perf);
  const char *tree = fs::is_directory("/usr/include") ? "/usr/include" : "/usr/lib";
  compare((std::string("find ") + tree + " -name '*.h'").c_str(),
          {"/usr/bin/find", tree, "-name", "*.h"}, std::max(1, runs / 3), perf);
  compare("sort of 200000 numbers", {"/bin/sh", "-c", "seq 200000 | sort -r > /dev/null"},
          std::max(1, runs / 3), perf);

  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
