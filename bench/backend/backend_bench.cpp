// One section-style start and stop of the counters (start: enable and read every counter;
// stop: read every counter, as a section stop does), for one group and for three multiplexed
// groups, beside a bare loop of the same ioctl and read calls on the same descriptors.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../under_shim.h"
#include "korv_arch.h"
#include "korv_backend.h"
#include "korv_errors.h"
#include "korv_status.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 20000;
constexpr int kRepeats = 5;  // best of

struct Setup {
  korv_stat s{};
  korv_data_item *ev = nullptr;
  int len = 0;
};

bool open_groups(Setup &u, const char *groups) {
  u.s.context = KORV_CONTEXT_LIBZELT;
  initialize_status(&u.s);
  if (int rc = korv_counter_init(&u.s)) return korv_error(rc), false;
  if (initialize_event_vector(&u.ev, &u.len, KORV_INIT_NEW, 4, groups)) return false;
  u.s.ev_vec_start_inx = 0;
  u.s.ev_vec_section_len = u.s.ev_vector_length = u.s.num_event_groups = u.len;
  if (int rc = korv_counter_set_events(&u.s, u.ev)) return korv_error(rc), false;
  return true;
}

template <class F>
double best_ns_per_round(F &&round) {
  double best = 1e30;
  for (int r = 0; r < kRepeats; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) round();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    best = std::min(best, ns / kRounds);
  }
  return best;
}

int measure(const char *label, const char *groups) {
  Setup u;
  if (!open_groups(u, groups)) return 1;
  int failures = 0;
  const double ours = best_ns_per_round([&] {
    failures += korv_counter_start(&u.s, u.ev) != 0;
    failures += korv_counter_get_values(&u.s, u.ev) != 0;
  });
  std::vector<int> fds;
  for (int g = 0; g < u.len; ++g)
    for (int k = 0; k < 4; ++k) fds.push_back(u.s.event_fd[g][k]);
  const double bare = best_ns_per_round([&] {
    int64_t v;
    for (int fd : fds) {
      failures += ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0;
      failures += read(fd, &v, sizeof v) != sizeof v;
    }
    for (int fd : fds) failures += read(fd, &v, sizeof v) != sizeof v;
  });
  korv_counter_shutdown(&u.s);
  free_event_vector(&u.ev, u.len);
  if (failures) {
    std::fprintf(stderr, "%d calls failed\n", failures);
    return 1;
  }
  std::printf("%-26s ours %8.0f ns   bare calls %8.0f ns   ratio %.3f\n", label, ours, bare,
              ours / bare);
  return 0;
}

}  // namespace

int main(int, char **argv) {
  if (!korv_bench::run_under_shim(argv, KORV_SHIM_PATH)) return 1;
  // Raw Nehalem codes, turned into software events by the shim.
  setenv("KORV_TEST_FAMILY", "6", 1);
  setenv("KORV_TEST_MODEL", "26", 1);
  unsetenv("KORV_SHIM_LOG");
  std::printf("section start+stop pair, best of %d x %d rounds (software events via the shim)\n",
              kRepeats, kRounds);
  int rc = measure("1 group (4 counters)", "0");
  rc |= measure("3 groups multiplexed (12)", "0,1,2");
  return rc;
}
