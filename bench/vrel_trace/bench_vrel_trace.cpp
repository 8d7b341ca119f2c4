// Cost per call of the trace module: VREL_read, VREL_write, VREL_pread64 and VREL_pwrite64 of
// 64 B, 512 B and 4 KiB through "trace|ulvan" with the default options (statistics only) and
// with the event file on, beside the plain system calls on the same file. The three run in
// interleaved rounds (their order turning every round); each round gives ns per call, and
// each traced round is paired with the plain round beside it for a ratio. Printed per case:
// min, median and max ns per call of each, and the median of the paired ratios.
//   bench_vrel_trace [rounds [calls per round]]   (default 15 rounds of 20000 calls)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vrel.h"

namespace {

constexpr off_t kFileSize = 8 << 20;

using Clock = std::chrono::steady_clock;

enum Op { kRead, kWrite, kPread, kPwrite };

// ns per call of `calls` operations of `n` bytes on fd; the position wraps inside the file.
template <bool kVrel>
double run(int fd, Op op, size_t n, long calls, char *buf) {
  auto seek0 = [fd] { return kVrel ? VREL_lseek64(fd, 0, SEEK_SET) : ::lseek(fd, 0, SEEK_SET); };
  seek0();
  off_t pos = 0;
  const auto t0 = Clock::now();
  for (long i = 0; i < calls; ++i) {
    if (pos + static_cast<off_t>(n) > kFileSize) {
      pos = 0;
      if (op == kRead || op == kWrite) seek0();
    }
    ssize_t r;
    const int in = static_cast<int>(n);
    switch (op) {
      case kRead: r = kVrel ? VREL_read(fd, buf, in) : ::read(fd, buf, n); break;
      case kWrite: r = kVrel ? VREL_write(fd, buf, in) : ::write(fd, buf, n); break;
      case kPread: r = kVrel ? VREL_pread64(fd, buf, in, pos) : ::pread(fd, buf, n, pos); break;
      default: r = kVrel ? VREL_pwrite64(fd, buf, in, pos) : ::pwrite(fd, buf, n, pos); break;
    }
    if (r != static_cast<ssize_t>(n)) {
      std::fprintf(stderr, "short transfer %zd of %zu\n", r, n);
      std::exit(1);
    }
    pos += static_cast<off_t>(n);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
         static_cast<double>(calls);
}

struct Series {
  std::vector<double> v;
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double max() const { return *std::max_element(v.begin(), v.end()); }
  double median() const {
    std::vector<double> s = v;
    std::nth_element(s.begin(), s.begin() + static_cast<long>(s.size() / 2), s.end());
    return s[s.size() / 2];
  }
};

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
  const long calls = argc > 2 ? std::max(1L, atol(argv[2])) : 20000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_vrel_trace.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  // The statistics file, the reports and the event file go to the temporary directory.
  setenv("ZELT_OUTPUT_NAME", (dir + "/bench").c_str(), 1);
  setenv("VREL_FILES", "*.stats[trace]*.events[trace/events]", 1);
  unsetenv("VREL_DEBUG");
  unsetenv("VREL_DEFAULTS");

  std::vector<char> buf(4096, 'z');
  const std::string plain = dir + "/bench.plain", stats = dir + "/bench.stats",
                    events = dir + "/bench.events";
  for (const std::string &path : {plain, stats, events}) {
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    for (off_t done = 0; done < kFileSize; done += static_cast<off_t>(buf.size()))
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return 1;
    ::close(fd);
  }
  const int pfd = ::open(plain.c_str(), O_RDWR);
  const int sfd = VREL_open64(stats.c_str(), O_RDWR, 0, nullptr);
  const int efd = VREL_open64(events.c_str(), O_RDWR, 0, nullptr);
  if (pfd < 0 || sfd < 0 || efd < 0) return 1;

  const struct {
    Op op;
    const char *name;
  } ops[] = {{kRead, "read"}, {kWrite, "write"}, {kPread, "pread64"}, {kPwrite, "pwrite64"}};
  const size_t sizes[] = {64, 512, 4096};

  std::printf("%d rounds of %ld calls; ns per call min/median/max; ratio = median of the "
              "paired rounds' ratios to plain\n",
              rounds, calls);
  std::printf("%-9s %5s | %-22s | %-22s %6s | %-22s %6s\n", "call", "bytes", "plain",
              "trace (statistics)", "ratio", "trace (event file)", "ratio");
  for (const auto &o : ops) {
    for (size_t n : sizes) {
      Series p, s, e, rs, re;
      const long warm = std::max(1L, calls / 10);
      run<false>(pfd, o.op, n, warm, buf.data());
      run<true>(sfd, o.op, n, warm, buf.data());
      run<true>(efd, o.op, n, warm, buf.data());
      for (int r = 0; r < rounds; ++r) {
        double t[3];
        for (int k = 0; k < 3; ++k) {  // the order turns every round
          const int which = (k + r) % 3;
          t[which] = which == 0   ? run<false>(pfd, o.op, n, calls, buf.data())
                     : which == 1 ? run<true>(sfd, o.op, n, calls, buf.data())
                                  : run<true>(efd, o.op, n, calls, buf.data());
        }
        p.v.push_back(t[0]);
        s.v.push_back(t[1]);
        e.v.push_back(t[2]);
        rs.v.push_back(t[1] / t[0]);
        re.v.push_back(t[2] / t[0]);
      }
      auto cell = [](const Series &x) {
        static char text[3][64];
        static int at = 0;
        char *c = text[at++ % 3];
        std::snprintf(c, 64, "%6.0f/%6.0f/%7.0f", x.min(), x.median(), x.max());
        return c;
      };
      std::printf("%-9s %5zu | %-22s | %-22s %6.3f | %-22s %6.3f\n", o.name, n, cell(p), cell(s),
                  rs.median(), cell(e), re.median());
    }
  }
  ::close(pfd);
  VREL_close(sfd);
  VREL_close(efd);
  std::filesystem::remove_all(dir);
  return 0;
}
