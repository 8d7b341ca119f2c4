// Cost of the I/O library's entry points with the base module alone against the plain system
// calls: VREL_read, VREL_pread64 and VREL_write at 1 byte, 4 KiB and 1 MiB on a file in the
// page cache; both descriptors are opened on the same file so that both read the same pages.
// Each case runs in alternating rounds of ours and the baseline; the best round of each is
// reported as ns per call, with the ratio ours / plain, and beside it the median of the
// ratios of the paired rounds (a ratio that is not noise shows in both).
//   bench_vrel_io [directory]   (default: a new directory under $TMPDIR or /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/scratch_dir.h"
#include "vrel.h"

namespace {

constexpr off_t kFileSize = 16 << 20;

using Clock = std::chrono::steady_clock;

struct Io {
  ssize_t (*read)(int, void *, size_t);
  ssize_t (*pread)(int, void *, size_t, off_t);
  ssize_t (*write)(int, const void *, size_t);
  off_t (*seek)(int, off_t, int);
};

ssize_t vrel_pread(int fd, void *b, size_t n, off_t o) {
  return VREL_pread64(fd, b, static_cast<int>(n), o);
}
const Io kVrel = {VREL_read, vrel_pread, VREL_write, VREL_lseek64};
const Io kPlain = {::read, ::pread, ::write, ::lseek};

enum Op { kRead, kPread, kWrite };

// ns per call of `calls` operations of `n` bytes; the position wraps inside the file.
double run(const Io &io, int fd, Op op, size_t n, long calls, std::vector<char> &buf) {
  io.seek(fd, 0, SEEK_SET);
  off_t pos = 0;
  auto t0 = Clock::now();
  for (long i = 0; i < calls; ++i) {
    if (pos + static_cast<off_t>(n) > kFileSize) {
      pos = 0;
      if (op != kPread) io.seek(fd, 0, SEEK_SET);
    }
    ssize_t r = op == kRead    ? io.read(fd, buf.data(), n)
                : op == kPread ? io.pread(fd, buf.data(), n, pos)
                               : io.write(fd, buf.data(), n);
    if (r != static_cast<ssize_t>(n)) {
      std::fprintf(stderr, "short transfer %zd of %zu\n", r, n);
      std::exit(1);
    }
    pos += static_cast<off_t>(n);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = bench_scratch_dir(argc, argv, "bench_vrel_io");
  setenv("ZELT_OUTPUT_NAME", (dir + "/bench").c_str(), 1);  // the statistics file goes there
  unsetenv("VREL_FILES");
  unsetenv("VREL_DEBUG");

  const std::string path = dir + "/bench.dat";
  std::vector<char> buf(1 << 20, 'z');
  {
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    for (off_t done = 0; done < kFileSize; done += static_cast<off_t>(buf.size()))
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return 1;
    ::close(fd);
  }
  int vfd = VREL_open64(path.c_str(), O_RDWR, 0, nullptr);
  int pfd = ::open(path.c_str(), O_RDWR);
  if (vfd < 0 || pfd < 0) return 1;

  struct Size {
    size_t bytes;
    const char *name;
    long calls;
  };
  const Size sizes[] = {{1, "1 B", 100000}, {4096, "4 KiB", 30000}, {1 << 20, "1 MiB", 100}};
  const struct {
    Op op;
    const char *name;
  } ops[] = {{kRead, "VREL_read"}, {kPread, "VREL_pread64"}, {kWrite, "VREL_write"}};
  constexpr int kRounds = 9;

  std::printf("%-13s %-6s %14s %14s %8s %8s\n", "call", "size", "ours ns/call", "plain ns/call",
              "ratio", "median");
  for (const auto &o : ops) {
    for (const Size &s : sizes) {
      run(kVrel, vfd, o.op, s.bytes, s.calls / 10, buf);  // warm-up
      run(kPlain, pfd, o.op, s.bytes, s.calls / 10, buf);
      double best_v = 1e300, best_p = 1e300;
      std::vector<double> ratios;
      for (int r = 0; r < kRounds; ++r) {
        const double v = run(kVrel, vfd, o.op, s.bytes, s.calls, buf);
        const double p = run(kPlain, pfd, o.op, s.bytes, s.calls, buf);
        best_v = std::min(best_v, v);
        best_p = std::min(best_p, p);
        ratios.push_back(v / p);
      }
      std::nth_element(ratios.begin(), ratios.begin() + kRounds / 2, ratios.end());
      std::printf("%-13s %-6s %14.1f %14.1f %8.3f %8.3f\n", o.name, s.name, best_v, best_p,
                  best_v / best_p, ratios[kRounds / 2]);
    }
  }
  VREL_close(vfd);
  ::close(pfd);
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
