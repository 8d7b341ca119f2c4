// Small sequential reads (and small positioned reads at random places) of one file through
// a pf stack, beside the same reads with the plain system calls on the same file, in one
// run; prints the time of each and the ratio. Not a test.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vrel.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  const int piece = argc > 1 ? atoi(argv[1]) : 64;
  const long size = 16L << 20;
  char dir[] = "/tmp/bench_vrel_pf.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  // The library's statistics file goes to the working directory: the temporary one.
  if (chdir(dir) != 0) return 1;
  const std::string path = std::string(dir) + "/data.pf";
  {
    std::vector<char> block(1 << 20, 'b');
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    for (long at = 0; at < size; at += block.size())
      if (write(fd, block.data(), block.size()) < 0) return 1;
    close(fd);
  }
  setenv("VREL_FILES", "*.pf[pf/cache_size=4m/page_size=64k/prefetch=2]", 1);
  std::vector<char> buf(piece);
  std::mt19937 rng(7);
  std::vector<off_t> places(200000);
  for (auto &p : places) p = std::uniform_int_distribution<long>(0, (4L << 20) - piece)(rng);

  auto run = [&](bool through_pf, bool random) {
    int fd = through_pf ? VREL_open64(path.c_str(), O_RDONLY, 0, nullptr)
                        : open(path.c_str(), O_RDONLY);
    auto t0 = std::chrono::steady_clock::now();
    long total = 0;
    if (!random) {
      for (;;) {
        long n = through_pf ? VREL_read(fd, buf.data(), piece) : read(fd, buf.data(), piece);
        if (n <= 0) break;
        total += n;
      }
    } else {
      for (off_t p : places)
        total += through_pf ? VREL_pread64(fd, buf.data(), piece, p)
                            : pread(fd, buf.data(), piece, p);
    }
    double t = seconds_since(t0);
    through_pf ? VREL_close(fd) : close(fd);
    return std::make_pair(t, total);
  };
  for (bool random : {false, true}) {
    run(false, random);  // warm the kernel's cache
    auto [plain, n1] = run(false, random);
    auto [cached, n2] = run(true, random);
    printf("%s %d-byte reads: plain %.3f s, through pf %.3f s (%ld and %ld bytes), "
           "pf/plain = %.2f\n",
           random ? "random positioned" : "sequential", piece, plain, cached, n1, n2,
           cached / plain);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
