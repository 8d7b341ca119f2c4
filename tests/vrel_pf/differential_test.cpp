// Seeded random sequences of file calls through stacks with pf in many shapes (page sizes,
// page counts, sector sizes, locking, synchronous or asynchronous transfers, partial page
// reads, write compare, uncached ranges, direct I/O) and, side by side, through the plain
// system calls on a twin file: every result and errno and the final bytes must agree. A
// replay holds up to three opens of its file at once, with different access modes and
// O_APPEND; some replays end with the process exiting while the file is still open, and one
// replays on eight threads at once, each on its own file, through one small shared cache
// while one of them flushes and syncs between its calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/replay_seeds.h"
#include "../common/twin_calls.h"
#include "../vrel_io/child.h"
#include "vrel.h"

using namespace vrel_test;

namespace {

#define REPLAY_CHECK(cond)                                                         \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      printf("%s step %d: check failed at %s:%d: %s\n", who.c_str(), step, __FILE__, \
             __LINE__, #cond);                                                     \
      fflush(stdout);                                                              \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

// One file through the library (vname) and its plain twin (pname), with every open of the
// pair and the random choices of one replay.
struct Replay {
  std::string who, vname, pname;
  std::mt19937 rng;
  int max_len;
  bool compare_at_close;  // the file below holds every byte after a close
  bool flusher = false;   // flushes and syncs between its calls
  std::vector<char> data;
  std::vector<TwinCalls> opens;
  std::vector<int> flags;

  Replay(std::string w, std::string v, std::string p, unsigned seed, int len, bool at_close)
      : who(std::move(w)), vname(std::move(v)), pname(std::move(p)), rng(seed), max_len(len),
        compare_at_close(at_close), data(len + 2000) {
    for (auto &c : data) c = static_cast<char>(pick(0, 255));
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  bool open_one(int how) {
    TwinCalls t(max_len + 10);
    t.vfd = VREL_open64(vname.c_str(), how, 0644, nullptr);
    t.pfd = open(pname.c_str(), how, 0644);
    if (t.vfd < 0 || t.pfd < 0) {
      printf("%s: open %s flags %o: %d errno %d, plain %d\n", who.c_str(), vname.c_str(), how,
             t.vfd, errno, t.pfd);
      return false;
    }
    opens.push_back(std::move(t));
    flags.push_back(how);
    return true;
  }

  int next_flags() {
    static const int choices[] = {O_RDWR, O_RDWR | O_APPEND, O_RDONLY, O_WRONLY,
                                  O_WRONLY | O_APPEND, O_RDWR};
    return choices[pick(0, 5)];
  }

  bool same_files() const {
    const std::string v = slurp(vname), p = slurp(pname);
    if (v == p) return true;
    size_t at = 0, end = std::min(v.size(), p.size());
    while (at < end && v[at] == p[at]) ++at;
    while (end > at && v[end - 1] == p[end - 1]) --end;
    printf("%s: %s has %zu bytes, %s %zu; they differ from %zu to %zu\n", who.c_str(),
           vname.c_str(), v.size(), pname.c_str(), p.size(), at, end);
    return false;
  }

  int close_one(size_t i) {
    const int step = -1;
    TwinCalls &t = opens[i];
    t.close();
    REPLAY_CHECK(!t.differ());
    opens.erase(opens.begin() + static_cast<long>(i));
    flags.erase(flags.begin() + static_cast<long>(i));
    if (compare_at_close) REPLAY_CHECK(same_files());
    return 0;
  }

  // One random call on one of the opens; 1 when the two sides disagree.
  int step_once(int step) {
    const size_t i = static_cast<size_t>(pick(0, static_cast<int>(opens.size()) - 1));
    TwinCalls &t = opens[i];
    int op = pick(0, 14);
    // Linux appends positioned writes on an O_APPEND descriptor; pf places them.
    if (op == 3 && (flags[i] & O_APPEND)) op = 0;
    t.vr = t.pr = 0;
    t.ve = t.pe = 0;
    const int len = pick(0, 4) == 0 ? pick(0, 7) : pick(0, max_len);
    const off_t off = pick(0, 20) == 0 ? -pick(1, 100) : pick(0, 3 * max_len);
    switch (op) {
      case 0:
      case 10:
        t.write(data.data() + pick(0, 1000), len);
        break;
      case 1:
      case 11:
        REPLAY_CHECK(t.read(len));
        break;
      case 2:
        REPLAY_CHECK(t.pread(len, off));
        break;
      case 3:
        t.pwrite(data.data() + 7, len, off);
        break;
      case 4: {
        const int whence = pick(0, 2);
        t.lseek(whence == 0 ? off : pick(-3 * max_len, 3 * max_len), whence);
        break;
      }
      case 5:
        t.ftruncate(off);
        break;
      case 6: {
        struct stat vs{}, ps{};
        t.fstat(vs, ps);
        REPLAY_CHECK(vs.st_size == ps.st_size);
        break;
      }
      case 7:
        t.fsync();
        break;
      case 8: {
        if (close_one(i) != 0) return 1;
        return open_one(next_flags()) ? 0 : 1;
      }
      case 9: {
        struct stat vs{}, ps{};
        t.both([&] { return VREL_stat(vname.c_str(), &vs); },
               [&] { return stat(pname.c_str(), &ps); });
        REPLAY_CHECK(vs.st_size == ps.st_size);
        break;
      }
      case 12:
        t.both([&] { return VREL_flush(t.vfd); }, [] { return 0L; });
        break;
      case 13:
        if (opens.size() < 3) return open_one(next_flags()) ? 0 : 1;
        break;
      case 14:
        if (opens.size() > 1) return close_one(i);
        break;
    }
    if (flusher) {
      REPLAY_CHECK(VREL_flush(opens[0].vfd) == 0);
      if (step % 8 == 0) REPLAY_CHECK(VREL_fsync(opens[0].vfd) == 0);
    }
    if (getenv("PF_DIFF_TRACE") != nullptr)
      printf("%s step %d op %d open %zu len %d off %lld flags %o -> %lld %lld\n", who.c_str(),
             step, op, i, len, static_cast<long long>(off), flags[i], t.vr, t.pr);
    if (t.differ()) {
      printf("%s step %d op %d open %zu len %d off %lld flags %o: library %lld errno %d, "
             "system %lld errno %d\n",
             who.c_str(), step, op, i, len, static_cast<long long>(off), flags[i], t.vr, t.ve,
             t.pr, t.pe);
      return 1;
    }
    return 0;
  }

  int begin() {
    const int step = -1;
    REPLAY_CHECK(open_one(O_CREAT | O_RDWR | O_TRUNC));
    return 0;
  }
  int steps(int from, int to) {
    for (int step = from; step < to; ++step)
      if (step_once(step) != 0) return 1;
    return 0;
  }
  int end() {
    const int step = -1;
    while (!opens.empty())
      if (close_one(opens.size() - 1) != 0) return 1;
    if (compare_at_close) REPLAY_CHECK(same_files());
    return 0;
  }

  // The whole replay; with `keep_open` the last opens stay open for the exit to write out.
  int run(int n, bool keep_open) {
    if (begin() != 0 || steps(0, n) != 0) return 1;
    return keep_open ? 0 : end();
  }
};

struct Shape {
  const char *modules;
  int max_len;
};

Env env_of(const std::string &modules) {
  return {{"VREL_FILES", "*[" + modules + "]"},
          {"VREL_USER_MODULES", std::string(VREL_PF_PGEV) + ":pgev_table"}};
}

}  // namespace

TEST(VrelPfDifferential, RandomSequencesMatchThePlainSystemCalls) {
  const Shape shapes[] = {
      {"pf", 20000},
      {"pf/page_size=4k/cache_size=16k", 30000},
      {"pf/page_size=8k/cache_size=64k/prefetch=3", 40000},
      {"pf/sector=512/page_size=1k/cache_size=16k/rtsl", 5000},
      {"pf/sector=512/page_size=2k/cache_size=16k/ppr/wait", 9000},
      {"pf/nooverflow/cache_size=16k", 30000},
      {"pf/synchronous/singlelock/pffw/wrcompare/rewb/wb=50", 20000},
      {"pf/private/retain/copyrate/prefetch=4/stride=2", 20000},
      {"pf/cache_size=16k/passthru=3000:9000/persistent=0:64k:16k", 20000},
      {"pf/page_size=4k/cache_size=16k|pgev/async", 30000},
      {"pf/synchronous/ppr/cache_size=16k|pgev/async", 20000},
      {"pf/direct/cache_size=16k", 20000},
      {"pf/synconexit/cache_size=16k", 20000},
  };
  const char *only = getenv("PF_DIFF_ONLY");  // a shape to replay alone, when chasing one
  for (const Shape &s : shapes) {
    if (only != nullptr && strcmp(only, s.modules) != 0) continue;
    const bool at_close = strstr(s.modules, "synconexit") == nullptr;
    for (unsigned seed : zeltk_test::replay_seeds({3u, 11u, 2027u})) {
      // The last seed leaves the file open: the exit writes it out (as it writes out the
      // files that sync only at exit).
      const bool keep_open = seed == 2027u;
      TempDir dir;
      ChildResult r = run_child(dir.path(), env_of(s.modules), [&] {
        Replay replay("seed " + std::to_string(seed), "v.dat", "p.dat", seed, s.max_len,
                      at_close);
        return replay.run(400, keep_open);
      });
      EXPECT_TRUE(r.exited && r.status == 0)
          << s.modules << " seed " << seed << "\n" << r.out << r.err.substr(0, 3000);
      if (keep_open || !at_close) {
        EXPECT_TRUE(slurp(dir / "v.dat") == slurp(dir / "p.dat"))
            << s.modules << " seed " << seed << ": not written out at exit";
      }
    }
  }
}

// Eight threads released together, each replaying on its own file, share one cache far
// smaller than their data, so that they take pages from each other's files; thread 0
// flushes and syncs its file between its calls.
TEST(VrelPfDifferential, ThreadsOnTheirOwnFilesInOneSharedCache) {
  const char *shapes[] = {
      "pf/cache_size=32k",
      "pf/cache_size=32k|pgev/async",
      "pf/cache_size=32k/singlelock",
      "pf/page_size=8k/cache_size=64k/prefetch=3/rewb/rtsl",
  };
  constexpr unsigned kThreads = 8;
  for (const char *modules : shapes) {
    // Round 0 is the test's own; every further seed s gives the threads seeds of their own.
    for (unsigned round : zeltk_test::replay_seeds({0u})) {
      TempDir dir;
      ChildResult r = run_child(dir.path(), env_of(modules), [&] {
        std::vector<int> failed(kThreads, 0);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            const unsigned seed = 100u + t + round * kThreads;
            const std::string n = std::to_string(t);
            Replay replay("thread " + n + " seed " + std::to_string(seed), "v" + n + ".dat",
                          "p" + n + ".dat", seed, 12000, true);
            replay.flusher = t == 0;
            start.arrive_and_wait();
            failed[t] = replay.run(300, false);
          });
        }
        for (auto &th : threads) th.join();
        for (unsigned t = 0; t < kThreads; ++t) CHILD_CHECK(failed[t] == 0);
        return 0;
      });
      EXPECT_TRUE(r.exited && r.status == 0) << modules << " round " << round
          << (r.exited ? " exit " : " signal ") << r.status << "\n" << r.out << r.err.substr(0, 3000);
    }
  }
}

// A replay that began while the process had one thread (when no page lock is needed) goes on
// while seven threads, released together with it, replay on their own files through the same
// small cache and take its pages as victims.
TEST(VrelPfDifferential, ReplayBegunAloneGoesOnBesideThreads) {
  constexpr unsigned kThreads = 7;
  for (const char *modules : {"pf/cache_size=32k", "pf/page_size=8k/cache_size=64k/prefetch=3"}) {
    // Round 0 is the test's own; every further seed s gives each replay a seed of its own.
    for (unsigned round : zeltk_test::replay_seeds({0u})) {
      TempDir dir;
      ChildResult r = run_child(dir.path(), env_of(modules), [&] {
        const unsigned alone = 77u + round * (kThreads + 1);
        Replay first("alone seed " + std::to_string(alone), "va.dat", "pa.dat", alone, 12000, true);
        CHILD_CHECK(first.begin() == 0 && first.steps(0, 150) == 0);
        std::vector<int> failed(kThreads + 1, 0);
        std::latch start(kThreads + 1);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            const unsigned seed = 200u + t + round * (kThreads + 1);
            const std::string n = std::to_string(t);
            Replay replay("thread " + n + " seed " + std::to_string(seed), "v" + n + ".dat",
                          "p" + n + ".dat", seed, 12000, true);
            start.arrive_and_wait();
            failed[t] = replay.run(200, false);
          });
        }
        start.arrive_and_wait();
        failed[kThreads] = first.steps(150, 350) != 0 || first.end() != 0;
        for (auto &th : threads) th.join();
        for (unsigned t = 0; t <= kThreads; ++t) CHILD_CHECK(failed[t] == 0);
        return 0;
      });
      EXPECT_TRUE(r.exited && r.status == 0) << modules << " round " << round
          << (r.exited ? " exit " : " signal ") << r.status << "\n" << r.out << r.err.substr(0, 3000);
    }
  }
}
