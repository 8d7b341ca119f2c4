// A job of 16 hosts x 16 tasks through a tree of depth 2 (16 agents of 16 back ends), beside
// the same job on one host: start-up time, the time of the data, records per second at the
// top, and the peak memory of the front end and of the top agent. Rounds alternate between
// the two, and each figure is given as min / median / max with the ratio of the medians.
//
// Runs beside test hosts (needs root):
//   scripts/test-hosts run 16 -- build/bench/hosts_tree/hosts_tree_bench [rounds] [records]
// The front end runs on node1; the tasks of host h are started there as one process that
// forks its 16 ranks. Each task sends `records` 32-byte metric records once all tasks are
// connected.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dyrn.h"
#include "trell.h"
#include "../common/top_counter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHosts = 16, kPerHost = 16, kTasks = kHosts * kPerHost;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Peak resident memory (kB) of this process's child running `name`.
long child_peak_kb(const char *name) {
  long kb = -1;
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string status = std::string("/proc/") + e->d_name + "/status";
    std::FILE *f = std::fopen(status.c_str(), "r");
    if (!f) continue;
    char line[256];
    bool match = false, child = false;
    long hwm = -1;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Name:", 5) == 0) match = std::strstr(line, name) != nullptr;
      if (std::strncmp(line, "PPid:", 5) == 0) child = std::atoi(line + 5) == getpid();
      if (std::strncmp(line, "VmHWM:", 6) == 0) hwm = std::atol(line + 6);
    }
    std::fclose(f);
    if (match && child) kb = hwm;
  }
  if (d) closedir(d);
  return kb;
}

// ---- front end (on node1), one host a back end: prints "up", waits for a line, then
// "startup data records fe_kb agent_kb status" ----
int run_fe(char **hosts, int n) {
  std::vector<char *> list(hosts, hosts + n);
  list.push_back(nullptr);
  trell_info_t info{};
  info.type = TRELL_FRONT_END;
  info.fe.hndlr = bench::count_at_top;
  info.fe.host_list = list.data();
  auto t0 = Clock::now();
  if (TRELL_Initialize(&info) != 0) return 1;
  const double startup = seconds_since(t0);
  std::printf("up\n");
  std::fflush(stdout);
  char go[8];
  if (!std::fgets(go, sizeof go, stdin)) return 1;  // every task is connected
  const double data = bench::broadcast_and_wait(n);
  const long agent_kb = child_peak_kb("trell_agent");
  const int rc = TRELL_Terminate();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.4f %.4f %ld %ld %ld %d\n", startup, data, bench::g_records.load(), ru.ru_maxrss,
              agent_kb, rc);
  return 0;
}

// ---- the tasks of one host: ranks first..first+15; each reports once connected ----
int run_tasks(int first, int records) {
  std::vector<pid_t> kids;
  int ready[2];
  if (pipe(ready) != 0) return 1;
  for (int r = first; r < first + kPerHost; ++r) {
    pid_t p = fork();
    if (p == 0) {
      close(ready[0]);
      if (DYRN_Init(r) != 0) _exit(1);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(1);
      DYRN_Get_param();
      dyrn_metric_dataRecord rec{DYRN_METRIC_DATA, 0, r, r, DYRN_TOOL_KORV, ELAPSED_TIME, 0};
      void *b[1] = {&rec};
      int s[1] = {sizeof rec};
      for (int i = 0; i < records; ++i) {
        rec.metric_value = i;
        if (DYRN_Send(-1, b, s) != 0) _exit(1);
      }
      _exit(DYRN_Terminate() == 0 ? 0 : 1);
    }
    kids.push_back(p);
  }
  close(ready[1]);
  char c;
  for (int got = 0; got < kPerHost && read(ready[0], &c, 1) == 1;) ++got;
  std::printf("connected\n");
  std::fflush(stdout);
  int bad = 0;
  for (pid_t p : kids) {
    int st = 0;
    waitpid(p, &st, 0);
    bad += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  return bad ? 1 : 0;
}

// ---- the bench (beside the hosts) ----
struct Child {
  pid_t pid = -1;
  std::FILE *out = nullptr;  // its standard output
  int in = -1;               // its standard input
};

Child spawn(const std::vector<std::string> &argv) {
  int o[2], i[2];
  if (pipe2(o, O_CLOEXEC) != 0 || pipe2(i, O_CLOEXEC) != 0) return {};
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(i[0], 0);
    dup2(o[1], 1);
    std::vector<char *> av;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  close(o[1]);
  close(i[0]);
  c.out = fdopen(o[0], "r");
  c.in = i[1];
  return c;
}

std::string read_line(Child &c) {
  char buf[512];
  return c.out && std::fgets(buf, sizeof buf, c.out) ? buf : "";
}

struct Figures {
  double startup, data, rate;
  long fe_kb, agent_kb;
};

bool run_round(const std::string &self, const std::string &script, const std::string &run,
               bool across, int records, int round, Figures &f) {
  const std::string key = "bench" + std::to_string(getpid()) + "_" + std::to_string(round) +
                          (across ? "a" : "o");
  setenv("TRELL_JOB_KEY", key.c_str(), 1);
  setenv("TRELL_FANOUT", std::to_string(kPerHost).c_str(), 1);
  unsetenv("TMPDIR");
  std::vector<std::string> fe_argv = {script, "exec", run, "1", "--", self, "--fe"};
  for (int t = 0; t < kTasks; ++t)
    fe_argv.push_back("node" + std::to_string(across ? t / kPerHost + 1 : 1));
  Child fe = spawn(fe_argv);
  std::vector<Child> groups;
  for (int h = 0; h < kHosts; ++h)
    groups.push_back(spawn({script, "exec", run, std::to_string(across ? h + 1 : 1), "--", self,
                            "--tasks", std::to_string(h * kPerHost), std::to_string(records)}));
  bool ok = read_line(fe) == "up\n";
  for (auto &g : groups) ok = ok && read_line(g) == "connected\n";
  ok = ok && write(fe.in, "go\n", 3) == 3;
  std::string result = ok ? read_line(fe) : "";
  for (auto &g : groups) {
    int st = 0;
    waitpid(g.pid, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    std::fclose(g.out);
    close(g.in);
  }
  waitpid(fe.pid, nullptr, 0);
  std::fclose(fe.out);
  close(fe.in);
  long got = 0;
  int rc = -1;
  if (!ok || std::sscanf(result.c_str(), "%lf %lf %ld %ld %ld %d", &f.startup, &f.data, &got,
                         &f.fe_kb, &f.agent_kb, &rc) != 6 ||
      got != static_cast<long>(kTasks) * records || rc != 0) {
    std::fprintf(stderr, "round %d (%s) failed: %s", round, across ? "16 hosts" : "one host",
                 result.c_str());
    return false;
  }
  f.rate = got / f.data;
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_row(const char *what, const std::vector<double> &one, const std::vector<double> &many) {
  auto mm = [](const std::vector<double> &v, double &lo, double &hi) {
    lo = *std::min_element(v.begin(), v.end());
    hi = *std::max_element(v.begin(), v.end());
  };
  double l1, h1, l2, h2;
  mm(one, l1, h1);
  mm(many, l2, h2);
  std::printf("%-22s %10.3f %10.3f %10.3f | %10.3f %10.3f %10.3f | %6.2f\n", what, l1,
              median(one), h1, l2, median(many), h2, median(many) / median(one));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && std::strcmp(argv[1], "--fe") == 0) return run_fe(argv + 2, argc - 2);
  if (argc == 4 && std::strcmp(argv[1], "--tasks") == 0)
    return run_tasks(std::atoi(argv[2]), std::atoi(argv[3]));
  const char *run = std::getenv("ZELTK_TEST_HOSTS");
  if (!run) {
    std::fprintf(stderr, "run me as: scripts/test-hosts run 16 -- %s [rounds] [records]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int records = argc > 2 ? std::atoi(argv[2]) : 2000;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = '\0';
  const std::string script = std::string(ZELTK_SOURCE_DIR) + "/scripts/test-hosts";
  std::vector<double> s1, d1, r1, f1, a1, s2, d2, r2, f2, a2;
  for (int round = 0; round < rounds; ++round) {
    for (bool across : {false, true}) {
      Figures f{};
      if (!run_round(exe, script, run, across, records, round, f)) return 1;
      auto &s = across ? s2 : s1, &d = across ? d2 : d1, &r = across ? r2 : r1;
      auto &fe = across ? f2 : f1, &ag = across ? a2 : a1;
      s.push_back(f.startup);
      d.push_back(f.data);
      r.push_back(f.rate / 1e6);
      fe.push_back(f.fe_kb / 1024.0);
      ag.push_back(f.agent_kb / 1024.0);
    }
  }
  std::printf("%d tasks (%d hosts x %d), tree of depth 2, %d records of 32 bytes a task, %d rounds\n",
              kTasks, kHosts, kPerHost, records, rounds);
  std::printf("%-22s %32s | %32s | %6s\n", "", "one host: min median max", "16 hosts: min median max",
              "ratio");
  print_row("start-up (s)", s1, s2);
  print_row("data (s)", d1, d2);
  print_row("records/s at top (M)", r1, r2);
  print_row("front end peak (MiB)", f1, f2);
  print_row("top agent peak (MiB)", a1, a2);
  return 0;
}
