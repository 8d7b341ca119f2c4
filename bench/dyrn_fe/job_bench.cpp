// A whole job through dyrn_trell_fe: N tasks started by our launcher, a tree of the depth
// asked for, every task sending R records once all are connected. For each N the front end
// runs with its record processing (ours) and without it (TRELL_DATABASE_DISABLE: the records
// are only counted, the baseline of the tree alone), in turns, several rounds. Printed per
// run: the front end's wall time, the time from the start of sending to the end of data at
// the top, the records per second at the top over that time, and the front end's peak
// resident memory; then min, median and max of the records per second and their ratio.
//   dyrn_fe_job_bench [--tasks 256,4096] [--records 300] [--depth 2] [--rounds 2]
//                     [--soft 1024] [--hard N]
// The front end starts with the soft descriptor limit 1024 (the usual default) and the
// hard limit as it is, unless --hard gives another. Tasks, back ends, agents and the front
// end share this machine's processors, as they would not on a cluster: when they are all
// busy, the front end's own work lengthens the run too; its processor time says what it
// could take alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::vector<int> tasks = {256, 4096};
  int records = 300;
  int depth = 2;
  int rounds = 2;
  rlim_t soft = 1024;
  rlim_t hard = RLIM_INFINITY;  // as it is
};

struct Run {
  bool ok = false;
  double wall = 0, data = 0, rate = 0;
  double cpu = 0;  // the front end's processor seconds over the data phase
  long peak_kib = 0;
};

// User and system processor seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long peak_kib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

size_t entries(const std::string &dir) {
  size_t n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The smallest fanout that reaches n back ends in `depth` levels.
int fanout_for(int n, int depth) {
  int f = std::max(2, static_cast<int>(std::ceil(std::pow(n, 1.0 / depth))));
  while (std::pow(f, depth) < n) ++f;
  return f;
}

Run run_job(const Options &o, int n, bool processing) {
  Run r;
  char tmpl[] = "/tmp/dyrn_fe_job_XXXXXX";
  if (!mkdtemp(tmpl)) return r;
  const std::string dir = tmpl, go = dir + "/go", ready = dir + "/ready";
  fs::create_directories(ready);
  const std::string key = "jobbench" + std::to_string(getpid()) + "_" + std::to_string(n) +
                          (processing ? "p" : "b");
  const std::string job_dir =
      std::string(std::getenv("TMPDIR") && *std::getenv("TMPDIR") == '/' ? std::getenv("TMPDIR")
                                                                         : "/tmp") +
      "/trell-" + std::to_string(geteuid()) + "/job-" + key;
  const auto t0 = Clock::now();
  const pid_t fe = fork();
  if (fe == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (o.hard != RLIM_INFINITY) rl.rlim_max = o.hard;
    rl.rlim_cur = std::min(o.soft, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
    setenv("TRELL_JOB_KEY", key.c_str(), 1);
    setenv("TRELL_FANOUT", std::to_string(fanout_for(n, o.depth)).c_str(), 1);
    setenv("TRELL_FILTER_PATH", BENCH_FILTER_PATH, 1);
    setenv("ZELT_TRACE_STORE", "realtime", 1);
    setenv("BENCH_GO", go.c_str(), 1);
    setenv("BENCH_READY", ready.c_str(), 1);
    setenv("BENCH_RECORDS", std::to_string(o.records).c_str(), 1);
    setenv("DYRN_CONNECT_TIMEOUT", "600", 1);
    if (processing) unsetenv("TRELL_DATABASE_DISABLE");
    else setenv("TRELL_DATABASE_DISABLE", "1", 1);
    const int out = open("fe.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open("fe.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    const std::string procs = std::to_string(n);
    execl(BENCH_FE, BENCH_FE, BENCH_ZELTRUN, "-procs", procs.c_str(), BENCH_TASK, nullptr);
    _exit(121);
  }
  // All tasks have named their files and wait: the go file starts the sending.
  Clock::time_point t_go{}, t_marker{};
  double cpu_go = 0, cpu_marker = -1;
  int st = 0;
  for (;;) {
    const long kib = peak_kib_of(fe);
    if (kib > 0) r.peak_kib = kib;
    if (waitpid(fe, &st, WNOHANG) == fe) break;
    if (t_go == Clock::time_point{} && entries(ready) >= static_cast<size_t>(n)) {
      cpu_go = cpu_seconds(fe);
      std::ofstream(go) << "go";
      t_go = Clock::now();
    }
    // The front end ends the runtime once the end of data has come: its run directory goes.
    if (t_go != Clock::time_point{} && t_marker == Clock::time_point{} && !fs::exists(job_dir)) {
      t_marker = Clock::now();
      cpu_marker = cpu_seconds(fe);
    }
    usleep(2000);
  }
  const auto t_end = Clock::now();
  if (t_marker == Clock::time_point{}) t_marker = t_end;
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0 && t_go != Clock::time_point{};
  if (!r.ok) {
    std::fprintf(stderr, "job of %d tasks failed (status %d); see %s/fe.err\n", n, st,
                 dir.c_str());
    return r;
  }
  r.wall = std::chrono::duration<double>(t_end - t0).count();
  r.data = std::chrono::duration<double>(t_marker - t_go).count();
  r.rate = static_cast<double>(n) * o.records / r.data;
  r.cpu = cpu_marker >= 0 ? cpu_marker - cpu_go : -1;
  fs::remove_all(dir);
  return r;
}

std::vector<int> int_list(const char *text) {
  std::vector<int> v;
  for (const char *p = text; *p;) {
    v.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--tasks") o.tasks = int_list(argv[i + 1]);
    else if (a == "--records") o.records = std::atoi(argv[i + 1]);
    else if (a == "--depth") o.depth = std::atoi(argv[i + 1]);
    else if (a == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    else if (a == "--soft") o.soft = static_cast<rlim_t>(std::atol(argv[i + 1]));
    else if (a == "--hard") o.hard = static_cast<rlim_t>(std::atol(argv[i + 1]));
  }
  std::printf("%-6s %-8s %-6s %-10s %9s %9s %12s %9s %12s %9s\n", "tasks", "records", "fanout",
              "mode", "wall s", "data s", "top rec/s", "fe cpu s", "fe rec/cpu s", "peak MiB");
  for (int n : o.tasks) {
    std::vector<double> ours, base;
    for (int round = 0; round < o.rounds; ++round)
      for (bool processing : {true, false}) {
        const Run r = run_job(o, n, processing);
        if (!r.ok) return 1;
        (processing ? ours : base).push_back(r.rate);
        const double records = static_cast<double>(n) * o.records;
        std::printf("%-6d %-8d %-6d %-10s %9.2f %9.2f %12.0f %9.2f %12.0f %9.1f\n", n, o.records,
                    fanout_for(n, o.depth), processing ? "ours" : "count only", r.wall, r.data,
                    r.rate, r.cpu, r.cpu > 0 ? records / r.cpu : 0.0, r.peak_kib / 1024.0);
        std::fflush(stdout);
      }
    std::sort(ours.begin(), ours.end());
    std::sort(base.begin(), base.end());
    const double om = ours[ours.size() / 2], bm = base[base.size() / 2];
    std::printf("%-6d top rec/s ours min %.0f median %.0f max %.0f; count only median %.0f; "
                "ratio %.3f\n",
                n, ours.front(), om, ours.back(), bm, om / bm);
  }
  return 0;
}
