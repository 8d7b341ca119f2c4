// Cost of file-name matching (VREL_file_match, run for every pattern of VREL_FILES on every
// open) against a plain strcmp loop over the same name, which walks the whole name once:
// the ratio says how many name-length passes one match costs. Cases: a common suffix
// pattern, a pattern across directories, and many stars against a long name that never
// matches (the shape that makes a backtracking matcher explode).
// Rounds of ours and the baseline alternate; min, median and max ns per call are printed
// for both, with the ratio of the medians.
//   bench_vrel_match [rounds]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vrel_module.h"
#include "../bench_figures.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile int sink;
int (*volatile compare)(const char *, const char *) = std::strcmp;

template <typename Call>
double ns_per_call(long calls, Call call) {
  auto t0 = Clock::now();
  for (long i = 0; i < calls; ++i) sink = call();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  unsetenv("VREL_DEBUG");
  const std::string long_name = "/scratch/" + std::string(200, 'a');
  struct Case {
    const char *what;
    std::string name, pattern;
    long calls;
  } cases[] = {
      {"suffix", "/scratch/job42/out/file0001.dat", "*.dat", 200000},
      {"across", "/scratch/job42/out/file0001.dat", "/scratch/**/file*.dat", 200000},
      {"6 stars, 200 chars", long_name, "/scratch/*a*a*a*a*a*a*b", 20000},
      {"6 doubled, 200 chars", long_name, "/scratch/**a**a**a**a**a**a**b", 20000},
  };
  std::printf("%-22s %8s %30s %30s %8s\n", "case", "match", "ours ns/call (min/med/max)",
              "strcmp ns/call (min/med/max)", "ratio");
  for (const Case &c : cases) {
    const std::string copy = c.name;  // strcmp walks the whole name
    const int result = VREL_file_match(c.name.c_str(), c.pattern.c_str());
    std::vector<double> ours, plain;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(ns_per_call(c.calls, [&] {
        return VREL_file_match(c.name.c_str(), c.pattern.c_str());
      }));
      plain.push_back(ns_per_call(c.calls, [&] { return compare(c.name.c_str(), copy.c_str()); }));
    }
    const Figures o = figures(ours), p = figures(plain);
    char a[64], b[64];
    std::snprintf(a, sizeof a, "%.0f/%.0f/%.0f", o.min, o.median, o.max);
    std::snprintf(b, sizeof b, "%.1f/%.1f/%.1f", p.min, p.median, p.max);
    std::printf("%-22s %8d %30s %30s %8.1f\n", c.what, result, a, b, o.median / p.median);
  }
  return 0;
}
