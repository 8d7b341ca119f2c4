// Cost of writes through the async and scram modules against the plain system calls on files
// in the page cache: async appends (the module asks the file for its end before each one)
// and writes at the position, both with O_APPEND for the plain baseline of the first, and
// sequential writes striped by scram over four partitions. Each case runs in alternating
// rounds of ours and the baseline (both files emptied before each round); the best round of
// each is reported as ns per call, with the ratio ours / plain, and beside it the median of
// the ratios of the paired rounds.
//   bench_vrel_modules [directory]   (default: a new directory under $TMPDIR or /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/scratch_dir.h"
#include "vrel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  const char *name;
  const char *file;  // its suffix picks the module stack
  int flags;
  size_t bytes;
  long calls;
};

// ns per call of `calls` writes of `n` bytes from the start of the emptied file.
template <typename Write, typename Trunc>
double run(Write write, Trunc trunc, size_t n, long calls, const std::vector<char> &buf) {
  trunc();
  auto t0 = Clock::now();
  for (long i = 0; i < calls; ++i) {
    if (write(buf.data(), n) != static_cast<ssize_t>(n)) {
      std::fprintf(stderr, "short write\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = bench_scratch_dir(argc, argv, "bench_vrel_modules");
  setenv("ZELT_OUTPUT_NAME", (dir + "/bench").c_str(), 1);  // statistics files go there
  setenv("VREL_FILES",
         "*.adat[async/nthread=2|ulvan]:"
         "*.sdat[scram/page_size=64k/npart=4/npb=4/partition={%{FFN}.p1:%{FFN}.p2:%{FFN}.p3}|ulvan]",
         1);
  unsetenv("VREL_DEBUG");
  unsetenv("VREL_DEFAULTS");

  const Case cases[] = {
      {"async append", "a.adat", O_APPEND, 4096, 20000},
      {"async write", "b.adat", 0, 4096, 20000},
      {"scram write", "c.sdat", 0, 64 << 10, 2000},
  };
  std::vector<char> buf(1 << 20, 'z');
  constexpr int kRounds = 9;
  std::printf("%-13s %-7s %14s %14s %8s %8s\n", "case", "size", "ours ns/call", "plain ns/call",
              "ratio", "median");
  for (const Case &c : cases) {
    const std::string ours = dir + "/" + c.file, plain = dir + "/plain_" + c.file;
    int vfd = VREL_open64(ours.c_str(), O_CREAT | O_RDWR | O_TRUNC | c.flags, 0644, nullptr);
    int pfd = ::open(plain.c_str(), O_CREAT | O_RDWR | O_TRUNC | c.flags, 0644);
    if (vfd < 0 || pfd < 0) {
      std::fprintf(stderr, "open %s failed\n", c.file);
      return 1;
    }
    auto vwrite = [&](const char *b, size_t n) { return VREL_write(vfd, b, n); };
    auto pwrite = [&](const char *b, size_t n) { return ::write(pfd, b, n); };
    auto vtrunc = [&] {
      VREL_ftruncate64(vfd, 0);
      VREL_lseek64(vfd, 0, SEEK_SET);
    };
    auto ptrunc = [&] {
      (void)::ftruncate(pfd, 0);
      ::lseek(pfd, 0, SEEK_SET);
    };
    run(vwrite, vtrunc, c.bytes, c.calls / 10, buf);  // warm-up
    run(pwrite, ptrunc, c.bytes, c.calls / 10, buf);
    double best_v = 1e300, best_p = 1e300;
    std::vector<double> ratios;
    for (int r = 0; r < kRounds; ++r) {
      const double v = run(vwrite, vtrunc, c.bytes, c.calls, buf);
      const double p = run(pwrite, ptrunc, c.bytes, c.calls, buf);
      best_v = std::min(best_v, v);
      best_p = std::min(best_p, p);
      ratios.push_back(v / p);
    }
    std::nth_element(ratios.begin(), ratios.begin() + kRounds / 2, ratios.end());
    std::printf("%-13s %4zu KiB %14.1f %14.1f %8.3f %8.3f\n", c.name, c.bytes >> 10, best_v, best_p,
                best_v / best_p, ratios[kRounds / 2]);
    VREL_close(vfd);
    ::close(pfd);
  }
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
