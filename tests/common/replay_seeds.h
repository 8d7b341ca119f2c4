// Seeds of the twin-file replays. A test names its own few; ZELTK_REPLAY_SEEDS=n adds n
// more, base, base + 1, ... with base from ZELTK_REPLAY_SEED_BASE (default 1000), so the CI
// replay step runs every replay with many seeds and one failing seed can be run alone
// (ZELTK_REPLAY_SEEDS=1 ZELTK_REPLAY_SEED_BASE=<seed>).
#ifndef ZELTK_TEST_REPLAY_SEEDS_H
#define ZELTK_TEST_REPLAY_SEEDS_H

#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace zeltk_test {

inline std::vector<unsigned> replay_seeds(std::initializer_list<unsigned> own) {
  std::vector<unsigned> seeds(own);
  auto number = [](const char *name, unsigned long fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
  };
  const unsigned long more = number("ZELTK_REPLAY_SEEDS", 0);
  const unsigned long base = number("ZELTK_REPLAY_SEED_BASE", 1000);
  for (unsigned long i = 0; i < more && i < 100000; ++i)
    seeds.push_back(static_cast<unsigned>(base + i));
  return seeds;
}

}  // namespace zeltk_test

#endif
