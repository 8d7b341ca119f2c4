// One libzelt section start+stop pair, in process context, in thread context and with
// exclusive values (parent -3), beside the bare system calls that such a pair must make on the
// same descriptors: enable and read each of the group's 4 counters at the start, read them
// again at the stop (12 calls). Rounds of ours and of the bare calls are interleaved, in
// alternating order; each round's cost per pair goes into min/median/max.
//   zelt_sections_bench [rounds [pairs-per-round]]
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../under_shim.h"
#include "korv_instance.h"
#include "libzelt.h"
#include "libzelt_state.h"
#include "../bench_figures.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  const char *label;
  int id, parent, context;
};

template <class F>
double ns_per_pair(int pairs, F &&pair) {
  const auto t0 = Clock::now();
  for (int i = 0; i < pairs; ++i) pair();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / pairs;
}

int measure(const Case &c, int rounds, int pairs) {
  const auto ours = [&] {
    _korv_start_(c.id, c.parent, 1, "bench.c", "pair", 7, 4, c.context);
    _korv_stop_(c.id, 2, c.context);
  };
  ours();  // the first start sets the section up
  const korv_inst *r = _korv_section(&korv_hash_table, c.id);
  if (r == nullptr || r->status == nullptr || r->status->event_fd == nullptr) {
    std::fprintf(stderr, "%s: the section has no counters\n", c.label);
    return 1;
  }
  const int *fds = r->status->event_fd[0];
  int failures = 0;
  const auto bare = [&] {
    int64_t v;
    for (int k = 0; k < 4; ++k) {
      failures += ioctl(fds[k], PERF_EVENT_IOC_ENABLE, 0) != 0;
      failures += read(fds[k], &v, sizeof v) != sizeof v;
    }
    for (int k = 0; k < 4; ++k) failures += read(fds[k], &v, sizeof v) != sizeof v;
  };
  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      a.push_back(ns_per_pair(pairs, ours));
      b.push_back(ns_per_pair(pairs, bare));
    } else {
      b.push_back(ns_per_pair(pairs, bare));
      a.push_back(ns_per_pair(pairs, ours));
    }
  }
  if (failures != 0 || f_korv_error() != 0) {
    std::fprintf(stderr, "%s: %d bare calls failed, library errors: %d\n", c.label, failures,
                 f_korv_error());
    return 1;
  }
  const Figures o = figures(a), s = figures(b);
  std::printf("%-22s ours %6.0f %6.0f %6.0f   bare %6.0f %6.0f %6.0f   ratio %.3f\n", c.label,
              o.min, o.median, o.max, s.min, s.median, s.max, o.median / s.median);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (!korv_bench::run_under_shim(argv, KORV_SHIM_PATH)) return 1;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 201;
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  // Raw Nehalem codes, turned into software events by the shim; one group.
  setenv("KORV_TEST_FAMILY", "6", 1);
  setenv("KORV_TEST_MODEL", "26", 1);
  setenv("KORV_AGGREGATE", MIRROR_SO, 1);
  for (const char *v : {"KORV_SHIM_LOG", "KORV_EVENT_SET", "KORV_EXCLUSIVE_VALUES",
                        "KORV_USE_PTHREAD_MUTEX", "ZELT_DATA_MODE", "ZELTKLOG"})
    unsetenv(v);
  korv_init(0);
  std::printf("section start+stop pair, ns per pair over %d interleaved rounds of %d pairs "
              "(min median max; software events via the shim)\n",
              rounds, pairs);
  const Case cases[] = {{"process context", 1, -1, KORV_COUNT_PROCESS},
                        {"thread context", 2, -1, KORV_COUNT_THREAD},
                        {"exclusive (parent -3)", 3, -3, KORV_COUNT_PROCESS}};
  int rc = 0;
  for (const Case &c : cases) rc |= measure(c, rounds, pairs);
  return rc;
}
