// Counting runs of zeltcount and zeltstat on real workloads, under the test shim that opens a
// real software event (task clock, page faults or context switches, by the raw code) in place
// of every raw event, with a forced Sandy Bridge processor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/full_disk.h"
#include "common/sanitizer.h"
#include "korv_tables.h"
#include "shim/shim_events.h"
#include "tools/tool_runner.h"

namespace {

using namespace zeltk_tools_test;

using Attr = std::map<std::string, std::string>;

std::vector<Attr> shim_log(const fs::path &path) {
  std::vector<Attr> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    Attr a;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      const auto eq = w.find('=');
      if (eq != std::string::npos) a[w.substr(0, eq)] = w.substr(eq + 1);
    }
    out.push_back(a);
  }
  return out;
}

// One counter block of a text report: the wall-clock time and the counts in counter order.
struct Block {
  double wall = 0;
  std::vector<long long> counts;
};

std::vector<Block> counter_blocks(const std::string &report) {
  static const std::regex wall(R"(^ Execution time \(wall clock time\) +: (\S+) seconds$)");
  static const std::regex count(R"(^  \S+ \(.*\) +: +(-?\d+)$)");
  std::vector<Block> blocks;
  std::istringstream in(report);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, wall)) {
      blocks.push_back({std::stod(m[1]), {}});
    } else if (!blocks.empty() && std::regex_match(line, m, count)) {
      blocks.back().counts.push_back(std::stoll(m[1]));
    }
  }
  return blocks;
}

// A Sandy Bridge group whose four counters become all three software events under the shim;
// kind[k] is the software event of counter k.
int group_with_every_kind(std::vector<uint64_t> &kind) {
  const event_name_list &list = korv_sandybridge_events;
  for (int g = 0; g < list.max_group; ++g) {
    std::set<uint64_t> kinds;
    kind.clear();
    for (int k = 0; k < list.max_counters; ++k) {
      kind.push_back(korv_shim::software_event_for(
          static_cast<uint64_t>(list.korv_MMCR_map[g * list.max_counters + k])));
      kinds.insert(kind.back());
    }
    if (kinds.size() == 3) return g;
  }
  return -1;
}

int position_of(const std::vector<uint64_t> &kind, uint64_t event) {
  for (std::size_t k = 0; k < kind.size(); ++k)
    if (kind[k] == event) return static_cast<int>(k);
  return -1;
}

std::string files_ending(const fs::path &dir, const std::string &suffix) {
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) return e.path().string();
  }
  return "";
}

bool xmllint_clean(const std::string &file, const fs::path &dir) {
  return run({"/usr/bin/xmllint", "--noout", file}, {}, dir).status == 0;
}

double now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec * 1e-6;
}

class CountingRun : public ::testing::Test {
 protected:
  Env env(Env extra = {}) const {
    Env e = {{"KORV_TEST_FAMILY", "6"},
             {"KORV_TEST_MODEL", "42"},
             {"LD_PRELOAD", KORV_SHIM},
             {"KORV_SHIM_LOG", log_path().string()}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  fs::path log_path() const { return dir / "shim.log"; }
  std::vector<Attr> log() const { return shim_log(log_path()); }

  TempDir dir;
};

TEST_F(CountingRun, ReportsOnStandardOutputTextAndXmlAndAgreesWithPerfStat) {
  std::vector<uint64_t> kind;
  const int group = group_with_every_kind(kind);
  ASSERT_GE(group, 0);
  const int faults = position_of(kind, PERF_COUNT_SW_PAGE_FAULTS);
  const int clock = position_of(kind, PERF_COUNT_SW_TASK_CLOCK);
  const int switches = position_of(kind, PERF_COUNT_SW_CONTEXT_SWITCHES);
  // Two grandchildren through sh: every count below comes from inherited counters. User and
  // kernel mode, as perf stat counts (a context switch happens in the kernel).
  const std::string touch = KORV_TOUCH_PAGES;
  const std::string work = touch + " 6000 && " + touch + " 6000 && sleep 0.05";

  std::vector<std::string> argv = {ZELTCOUNT, "-o", "run", "-g", std::to_string(group), "sh", "-c", work};
  Env vars = env({{"KORV_ASC_OUTPUT", "1"}, {"KORV_VIZ_OUTPUT", "1"},
                  {"KORV_COUNTING_MODE", "user,kernel"}});
  // Under perf stat, software events, in the same run: perf counts zeltcount and all that it
  // starts, so what zeltcount counts for its command lies within perf's counts whatever the
  // load of the machine. The variables (the shim among them) reach zeltcount only.
  const bool have_perf = fs::exists("/usr/bin/perf");
  const fs::path perf_out = dir / "perf.csv";
  if (have_perf) {
    std::vector<std::string> wrapped = {"/usr/bin/perf", "stat", "-x,", "-o", perf_out.string(), "-e",
                                        "task-clock,page-faults,context-switches", "--", "/usr/bin/env"};
    for (const auto &[k, v] : vars) wrapped.push_back(k + "=" + v);
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = wrapped;
    vars.clear();
  }
  const Result r = run(argv, vars, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string report = without_forced_lines(r.out);
  EXPECT_EQ(report.rfind("\n zeltcount (ZOV ZELT Toolkit for Quell Varn) summary\n", 0), 0u);
  EXPECT_NE(report.find("Resource Usage Statistics"), std::string::npos);

  // The text file holds the report of standard output; the XML file is well-formed.
  const std::string text = files_ending(dir.path(), ".korv.sh.txt");
  const std::string xml = files_ending(dir.path(), ".korv.sh.viz");
  ASSERT_NE(text, "");
  ASSERT_NE(xml, "");
  EXPECT_EQ(read_file(text), report);
  EXPECT_TRUE(xmllint_clean(xml, dir.path()));
  const std::string doc = read_file(xml);
  EXPECT_EQ(count_of(doc, "<korvdata "), 1);
  EXPECT_TRUE(doc.ends_with("</korvdata>\n"));
  EXPECT_NE(doc.find("inclusive values for korv data item 1"), std::string::npos);

  // Four counters opened by zeltcount itself, inherited, for the calling process.
  const std::vector<Attr> opens = log();
  ASSERT_EQ(opens.size(), 4u);
  for (const Attr &a : opens) {
    EXPECT_EQ(a.at("inherit"), "1");
    EXPECT_EQ(a.at("pid"), "0");
    EXPECT_EQ(a.at("cpu"), "-1");
    EXPECT_EQ(a.at("exclude_kernel"), "0");
  }

  const std::vector<Block> blocks = counter_blocks(report);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].counts.size(), 4u);
  const long long our_faults = blocks[0].counts[faults];
  EXPECT_GE(our_faults, 12000) << "the grandchildren's page faults are missing";
  EXPECT_GT(blocks[0].wall, 0.05);

  if (!have_perf) GTEST_SKIP() << "perf is not installed";
  std::map<std::string, double> perf;
  const std::string perf_text = read_file(perf_out);
  std::istringstream in(perf_text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
    if (f.size() >= 3 && !f[0].empty() && std::isdigit(static_cast<unsigned char>(f[0][0])))
      perf[f[2]] = std::stod(f[0]);
  }
  ASSERT_TRUE(perf.count("page-faults") && perf.count("task-clock") && perf.count("context-switches"))
      << perf_text;
  EXPECT_LE(our_faults, perf["page-faults"]);
  const double our_ms = blocks[0].counts[clock] / 1e6;
  EXPECT_LE(our_ms, perf["task-clock"] + 0.5);  // perf prints two decimals
  EXPECT_GE(blocks[0].counts[switches], 1);
  EXPECT_LE(blocks[0].counts[switches], perf["context-switches"]);
  if (zeltk_test::kSanitizer)
    GTEST_SKIP() << "closeness to perf stat's counts: under the " << zeltk_test::kSanitizer
                 << " sanitizer zeltcount's own start-up is a large part of what perf counts";
  EXPECT_NEAR(static_cast<double>(our_faults), perf["page-faults"],
              0.2 * perf["page-faults"] + 500);
  EXPECT_GT(our_ms, 0.4 * perf["task-clock"]);
}

TEST_F(CountingRun, TwoGroupsShareTheElapsedTime) {
  const double t0 = now();
  const Result r = run({ZELTCOUNT, "-g", "1,3", "sh", "-c", "sleep 0.3"},
                       env({{"KORV_VIZ_OUTPUT", "1"}}), dir.path());
  const double elapsed = now() - t0;
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Block> blocks = counter_blocks(r.out);
  ASSERT_EQ(blocks.size(), 2u) << r.out;
  for (const Block &b : blocks) {
    EXPECT_GT(b.wall, 0.13);
    EXPECT_LT(b.wall, elapsed / 2 + 0.01);
  }
  EXPECT_EQ(log().size(), 8u);
  // Only the XML file was asked for: the resource usage and both groups, numbered 1 and 2.
  EXPECT_EQ(files_ending(dir.path(), ".txt"), "");
  const std::string xml = files_ending(dir.path(), ".korv.sh.viz");
  ASSERT_NE(xml, "");
  EXPECT_TRUE(xmllint_clean(xml, dir.path()));
  const std::string doc = read_file(xml);
  EXPECT_NE(doc.find("label=\"rusage\""), std::string::npos);
  EXPECT_NE(doc.find("inclusive values for korv data item 1"), std::string::npos);
  EXPECT_NE(doc.find("inclusive values for korv data item 2"), std::string::npos);
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

pid_t first_child(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

TEST_F(CountingRun, StoppedCommandIsWaitedForUntilItExits) {
  bool saw_stop = false, zeltcount_waited = false;
  const Result r = run({ZELTCOUNT, "-n", "sh", "-c", "kill -STOP $$; exit 3"}, env(), dir.path(),
                       {}, [&](pid_t zeltcount) {
                         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                         pid_t child = 0;
                         while (std::chrono::steady_clock::now() < deadline) {
                           if (child == 0) child = first_child(zeltcount);
                           if (child != 0 && state_of(child) == 'T') break;
                           std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         }
                         saw_stop = child != 0 && state_of(child) == 'T';
                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                         const char z = state_of(zeltcount);
                         zeltcount_waited = z != 0 && z != 'Z';
                         if (child != 0) kill(child, SIGCONT);
                       });
  ASSERT_TRUE(saw_stop);
  EXPECT_TRUE(zeltcount_waited) << "zeltcount ended while its command was only stopped";
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("application failed\n7316-788 exit code: 3"), std::string::npos) << r.err;
}

TEST_F(CountingRun, FailedExecWritesNothingTwice) {
  // Standard output is a file, so the forced-processor lines sit in zeltcount's buffer at the
  // fork; the child whose exec fails must not write them again.
  const Result r = run({ZELTCOUNT, "/no/such/command"}, env(), dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count_of(r.out, "processor family has been forced"), 1) << r.out;
  EXPECT_EQ(count_of(r.out, "zeltcount (ZOV ZELT"), 1);
  EXPECT_EQ(count_of(r.err, "execvp failed"), 1) << r.err;
}

// A report that the disk refuses is a failed run, said by the file's name, never a quiet
// exit 0 with a cut file: the report directory is a full file system of the tool's own.
TEST_F(CountingRun, AReportTheDiskRefusesFailsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount needs the super-user";
  fs::create_directories(dir / "full");
  const auto full = [this] {
    if (!zeltk_test::make_full_disk((dir / "full").string())) _exit(122);
  };
  const Result r = run({ZELTCOUNT, "-n", "-o", "full/run", "true"},
                       env({{"KORV_VIZ_OUTPUT", "1"}, {"KORV_ASC_OUTPUT", "1"}}), dir.path(),
                       full);
  if (r.status == 122) GTEST_SKIP() << "no private mount here";
  EXPECT_EQ(r.status, 4) << r.err;
  for (const char *type : {"txt", "viz"})
    EXPECT_NE(r.err.find(std::string("Error - File full/run.korv.true.") + type +
                         " could not be written: "),
              std::string::npos)
        << r.err;
}

// The report on standard output counts as much as the files: one that cannot be written
// there (standard output on /dev/full) fails the run too.
TEST_F(CountingRun, AReportStandardOutputRefusesFailsTheRun) {
  const Result r = run({ZELTCOUNT, "true"}, env(), dir.path(), [] {
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) != 1) _exit(122);
  });
  if (r.status == 122) GTEST_SKIP() << "no /dev/full here";
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("Error - the report on standard output could not be written\n"),
            std::string::npos)
      << r.err;
}

TEST_F(CountingRun, CounterDescriptorsStayOutOfTheCommand) {
  const Result r = run({ZELTCOUNT, "-n", "sh", "-c", "ls -l /proc/$$/fd"}, env(), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log().size(), 4u);
  EXPECT_NE(r.out.find(" 0 -> /dev/null"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("perf_event"), std::string::npos) << r.out;
}

std::set<std::string> online_cpus() {
  std::set<std::string> cpus;
  std::istringstream in(read_file("/proc/cpuinfo"));
  static const std::regex processor(R"(^processor\s*:\s*(\d+)\s*$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, processor)) cpus.insert(m[1]);
  return cpus;
}

TEST_F(CountingRun, ZeltstatIntervalsCoverEveryCpuAndAccumulate) {
  if (geteuid() != 0) GTEST_SKIP() << "zeltstat counts only as the super-user";
  const Result r = run({ZELTSTAT, "-C", "3", "-I", "1", "-g", "1"},
                       env({{"KORV_ASC_OUTPUT", "1"}, {"KORV_VIZ_OUTPUT", "1"}}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  std::map<std::string, int> per_cpu;
  for (const Attr &a : log()) {
    EXPECT_EQ(a.at("pid"), "-1");
    EXPECT_EQ(a.at("inherit"), "0");
    ++per_cpu[a.at("cpu")];
  }
  std::set<std::string> counted;
  for (const auto &[cpu, n] : per_cpu) {
    EXPECT_EQ(n, 4) << "cpu " << cpu;
    counted.insert(cpu);
  }
  EXPECT_EQ(counted, online_cpus());

  const std::string report = without_forced_lines(r.out);
  EXPECT_EQ(count_of(report, "zeltstat (ZOV ZELT Toolkit for Quell Varn) summary"), 1);
  const std::vector<Block> blocks = counter_blocks(report);
  ASSERT_EQ(blocks.size(), 3u) << report;
  std::vector<uint64_t> kind;
  const event_name_list &list = korv_sandybridge_events;
  for (int k = 0; k < list.max_counters; ++k)
    kind.push_back(korv_shim::software_event_for(
        static_cast<uint64_t>(list.korv_MMCR_map[1 * list.max_counters + k])));
  const int clock = position_of(kind, PERF_COUNT_SW_TASK_CLOCK);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Counts and times both run from the first start, so their rate stays the same.
    EXPECT_NEAR(blocks[i].wall, i + 1.0, 0.3);
    if (i > 0) {
      for (std::size_t k = 0; k < blocks[i].counts.size(); ++k)
        EXPECT_GE(blocks[i].counts[k], blocks[i - 1].counts[k]);
    }
    if (clock >= 0) {
      const double rate = blocks[i].counts[clock] / blocks[i].wall;
      const double first = blocks[0].counts[clock] / blocks[0].wall;
      EXPECT_NEAR(rate / first, 1.0, 0.3);
    }
  }

  EXPECT_EQ(read_file(files_ending(dir.path(), ".korv.zeltstat.txt")), report);
  const std::string xml = files_ending(dir.path(), ".korv.zeltstat.viz");
  ASSERT_NE(xml, "");
  EXPECT_TRUE(xmllint_clean(xml, dir.path()));
  const std::string doc = read_file(xml);
  EXPECT_EQ(count_of(doc, "<korvdata "), 1);
  EXPECT_EQ(count_of(doc, "</korvdata>"), 1);
  EXPECT_TRUE(doc.ends_with("</korvdata>\n"));
}

// Waits (30 s at most) until pid sits in a sleep system call: zeltstat's wait of an interval.
void wait_until_sleeping(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;  // the system call's number, or "running"
    if (!(in >> first)) return;  // gone
    if (first == std::to_string(SYS_clock_nanosleep) || first == std::to_string(SYS_nanosleep)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(CountingRun, ZeltstatStoppedBySignalCompletesItsFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "zeltstat counts only as the super-user";
  // -U without -C repeats until the process is stopped.
  // The signal comes while an interval waits, after a few intervals have been reported.
  const Result r = run({ZELTSTAT, "-n", "-U", "100000"}, env({{"KORV_VIZ_OUTPUT", "1"}}),
                       dir.path(), {}, [](pid_t pid) {
                         wait_until_sleeping(pid);
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         wait_until_sleeping(pid);
                         kill(pid, SIGINT);
                       });
  EXPECT_EQ(r.status, 128 + SIGINT);
  const std::string xml = files_ending(dir.path(), ".korv.zeltstat.viz");
  ASSERT_NE(xml, "");
  EXPECT_TRUE(xmllint_clean(xml, dir.path()));
  const std::string doc = read_file(xml);
  EXPECT_EQ(count_of(doc, "<korvdata "), 1);
  EXPECT_TRUE(doc.ends_with("</korvdata>\n"));
  EXPECT_GE(count_of(doc, "label=\"Execution time\""), 1);
}

TEST_F(CountingRun, ZeltstatCountingModes) {
  if (geteuid() != 0) GTEST_SKIP() << "zeltstat counts only as the super-user";
  const struct {
    std::vector<std::string> flags;
    const char *exclude_user, *exclude_kernel;
  } modes[] = {{{}, "0", "0"}, {{"-k"}, "1", "0"}, {{"-u"}, "0", "1"}, {{"-k", "-u"}, "0", "0"}};
  for (const auto &m : modes) {
    SCOPED_TRACE(m.flags.empty() ? "default" : m.flags.back());
    fs::remove(log_path());
    std::vector<std::string> argv = {ZELTSTAT, "-n", "-C", "1", "-U", "1000"};
    argv.insert(argv.end(), m.flags.begin(), m.flags.end());
    ASSERT_EQ(run(argv, env(), dir.path()).status, 0);
    const std::vector<Attr> opens = log();
    ASSERT_FALSE(opens.empty());
    for (const Attr &a : opens) {
      EXPECT_EQ(a.at("exclude_user"), m.exclude_user);
      EXPECT_EQ(a.at("exclude_kernel"), m.exclude_kernel);
    }
  }
}

}  // namespace
