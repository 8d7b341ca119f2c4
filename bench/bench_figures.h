// The spread of one benchmark case over its rounds: least, median and greatest value.
#ifndef ZELTK_BENCH_BENCH_FIGURES_H
#define ZELTK_BENCH_BENCH_FIGURES_H

#include <algorithm>
#include <vector>

struct Figures {
  double min, median, max;
};

inline Figures figures(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

#endif
