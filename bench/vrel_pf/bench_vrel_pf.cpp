// The page cache pf beside the plain system calls and stdio, in one run: 64-byte sequential
// reads and writes, 4 KiB sequential and random reads of a file larger than the cache, 4 KiB
// random reads from a cache that holds the whole file, opens with a large cache and stats
// through a stack with one. Every contender of every case runs once a round, in an order
// that turns from round to round, over many rounds; each case prints the time per call
// (min, median, max over the rounds) and the ratio of medians to the plain calls. The data
// file lives in the kernel's page cache (it is read once before the rounds). Not a test.
//
//   bench_vrel_pf [rounds (11)] [file MiB (256)] [only the cases whose title has this text]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vrel.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Contender {
  std::string name;
  // Runs one round and returns the seconds its timed part took.
  std::function<double(int round)> run;
  std::vector<double> ns;  // per call, one entry a round
};

struct Case {
  std::string title;
  long calls;  // calls a round, for the time per call
  std::vector<Contender> contenders;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const Case &c) {
  printf("\n%s (%ld calls a round)\n", c.title.c_str(), c.calls);
  printf("  %-34s %10s %10s %10s %10s\n", "", "min ns", "median ns", "max ns", "vs first");
  const double base = median(c.contenders[0].ns);
  for (const Contender &k : c.contenders) {
    const auto [lo, hi] = std::minmax_element(k.ns.begin(), k.ns.end());
    printf("  %-34s %10.1f %10.1f %10.1f %10.3f\n", k.name.c_str(), *lo, median(k.ns), *hi,
           median(k.ns) / base);
  }
}

// A file of `size` bytes of a pattern, written with the plain calls and read once.
void make_file(const std::string &path, long size) {
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  for (long at = 0; at < size; at += static_cast<long>(block.size()))
    if (write(fd, block.data(), block.size()) < 0) exit(1);
  close(fd);
  fd = open(path.c_str(), O_RDONLY);
  while (read(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

// Each pf contender opens the data file by a name of its own, which VREL_FILES maps to its
// options (the hard links share the data).
constexpr const char *kFiles =
    "*.pfd[pf]"
    "*.pf64k[pf/page_size=64k/cache_size=1m/global=big]"
    "*.pf1m[pf/cache_size=1m/global=mid]"
    "*.pfall[pf/cache_size=320m/global=all]"
    "*.pf512m[pf/cache_size=512m/global=huge]"
    "*.wpfd[pf]"
    "*.wpf64k[pf/page_size=64k/cache_size=1m/global=big]";

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 11;
  const long size = (argc > 2 ? atol(argv[2]) : 256) << 20;
  char dir[] = "/tmp/bench_vrel_pf.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  // The library's statistics file goes to the working directory: the temporary one.
  if (chdir(dir) != 0) return 1;
  setenv("VREL_FILES", kFiles, 1);
  make_file("data", size);
  for (const char *ext : {"pfd", "pf64k", "pf1m", "pfall", "pf512m"})
    std::filesystem::create_hard_link("data", std::string("data.") + ext);

  constexpr long kSmallSpan = 16L << 20;  // bytes a round of the 64-byte cases
  constexpr long kPageSpan = 64L << 20;   // bytes a round of the sequential 4 KiB case
  constexpr long kRandom = 20000;         // random reads a round
  constexpr long kOpens = 200;
  std::vector<char> buf(1 << 16);
  std::vector<char> wdata(64);
  for (size_t i = 0; i < wdata.size(); ++i) wdata[i] = static_cast<char>(i);
  std::mt19937_64 rng(42);
  std::vector<off_t> places(kRandom);
  auto shuffle_places = [&] {
    for (auto &p : places) p = static_cast<off_t>(rng() % (size / 4096)) * 4096;
  };

  auto span_start = [&](int round, long span) { return (round * span) % (size - span + 1); };

  // Sequential reads of n-byte pieces over one span, through the plain calls, stdio or pf.
  auto plain_seq = [&](int n, long span) {
    return [&, n, span](int round) {
      int fd = open("data", O_RDONLY);
      lseek(fd, span_start(round, span), SEEK_SET);
      const auto t0 = Clock::now();
      for (long got = 0; got < span;) got += read(fd, buf.data(), n);
      const double t = seconds_since(t0);
      close(fd);
      return t;
    };
  };
  auto stdio_seq = [&](int n, long span) {
    return [&, n, span](int round) {
      FILE *s = fopen("data", "r");
      static std::vector<char> sbuf(1 << 16);
      setvbuf(s, sbuf.data(), _IOFBF, sbuf.size());
      fseeko(s, span_start(round, span), SEEK_SET);
      const auto t0 = Clock::now();
      for (long got = 0; got < span;) got += static_cast<long>(fread(buf.data(), 1, n, s));
      const double t = seconds_since(t0);
      fclose(s);
      return t;
    };
  };
  auto pf_seq = [&](const char *name, int n, long span) {
    return [&, name, n, span](int round) {
      int fd = VREL_open64(name, O_RDONLY, 0, nullptr);
      VREL_lseek64(fd, span_start(round, span), SEEK_SET);
      const auto t0 = Clock::now();
      for (long got = 0; got < span;) got += VREL_read(fd, buf.data(), n);
      const double t = seconds_since(t0);
      VREL_close(fd);
      return t;
    };
  };
  // 64-byte sequential writes of one span into a fresh file; the close is timed too.
  auto plain_write = [&](int) {
    int fd = open("w.plain", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    const auto t0 = Clock::now();
    for (long at = 0; at < kSmallSpan; at += 64)
      if (write(fd, wdata.data(), 64) != 64) exit(1);
    close(fd);
    return seconds_since(t0);
  };
  auto stdio_write = [&](int) {
    FILE *s = fopen("w.stdio", "w");
    static std::vector<char> sbuf(1 << 16);
    setvbuf(s, sbuf.data(), _IOFBF, sbuf.size());
    const auto t0 = Clock::now();
    for (long at = 0; at < kSmallSpan; at += 64)
      if (fwrite(wdata.data(), 1, 64, s) != 64) exit(1);
    fclose(s);
    return seconds_since(t0);
  };
  auto pf_write = [&](const char *name) {
    return [&, name](int) {
      int fd = VREL_open64(name, O_CREAT | O_WRONLY | O_TRUNC, 0644, nullptr);
      const auto t0 = Clock::now();
      for (long at = 0; at < kSmallSpan; at += 64)
        if (VREL_write(fd, wdata.data(), 64) != 64) exit(1);
      VREL_close(fd);
      return seconds_since(t0);
    };
  };
  // 4 KiB reads at the random places over the whole file.
  auto plain_random = [&](int) {
    int fd = open("data", O_RDONLY);
    const auto t0 = Clock::now();
    for (off_t p : places)
      if (pread(fd, buf.data(), 4096, p) != 4096) exit(1);
    const double t = seconds_since(t0);
    close(fd);
    return t;
  };
  auto pf_random = [&](const char *name, bool warm) {
    return [&, name, warm](int) {
      int fd = VREL_open64(name, O_RDONLY, 0, nullptr);
      if (warm)
        for (off_t at = 0; at < size; at += 1 << 16) VREL_pread64(fd, buf.data(), 1 << 16, at);
      const auto t0 = Clock::now();
      for (off_t p : places)
        if (VREL_pread64(fd, buf.data(), 4096, p) != 4096) exit(1);
      const double t = seconds_since(t0);
      VREL_close(fd);
      return t;
    };
  };
  // Open, one 4 KiB read, close; and stat.
  auto plain_open = [&](int) {
    const auto t0 = Clock::now();
    for (long i = 0; i < kOpens; ++i) {
      int fd = open("data", O_RDONLY);
      if (pread(fd, buf.data(), 4096, 0) != 4096) exit(1);
      close(fd);
    }
    return seconds_since(t0);
  };
  auto pf_open = [&](int) {
    const auto t0 = Clock::now();
    for (long i = 0; i < kOpens; ++i) {
      int fd = VREL_open64("data.pf512m", O_RDONLY, 0, nullptr);
      if (VREL_pread64(fd, buf.data(), 4096, 0) != 4096) exit(1);
      VREL_close(fd);
    }
    return seconds_since(t0);
  };
  auto plain_stat = [&](int) {
    struct stat st {};
    const auto t0 = Clock::now();
    for (long i = 0; i < kOpens; ++i)
      if (stat("data", &st) != 0) exit(1);
    return seconds_since(t0);
  };
  auto pf_stat = [&](int) {
    struct stat st {};
    const auto t0 = Clock::now();
    for (long i = 0; i < kOpens; ++i)
      if (VREL_stat("data.pfall", &st) != 0) exit(1);
    return seconds_since(t0);
  };

  std::vector<Case> cases = {
      {"64-byte sequential reads", kSmallSpan / 64,
       {{"plain read()", plain_seq(64, kSmallSpan), {}},
        {"stdio fread(), 64 KiB buffer", stdio_seq(64, kSmallSpan), {}},
        {"pf, 4 KiB pages, 64 KiB cache", pf_seq("data.pfd", 64, kSmallSpan), {}},
        {"pf, 64 KiB pages, 1 MiB cache", pf_seq("data.pf64k", 64, kSmallSpan), {}}}},
      {"64-byte sequential writes (close timed)", kSmallSpan / 64,
       {{"plain write()", plain_write, {}},
        {"stdio fwrite(), 64 KiB buffer", stdio_write, {}},
        {"pf, 4 KiB pages, 64 KiB cache", pf_write("w.wpfd"), {}},
        {"pf, 64 KiB pages, 1 MiB cache", pf_write("w.wpf64k"), {}}}},
      {"4 KiB sequential reads, file larger than the cache", kPageSpan / 4096,
       {{"plain read()", plain_seq(4096, kPageSpan), {}},
        {"stdio fread(), 64 KiB buffer", stdio_seq(4096, kPageSpan), {}},
        {"pf, 4 KiB pages, 64 KiB cache", pf_seq("data.pfd", 4096, kPageSpan), {}},
        {"pf, 4 KiB pages, 1 MiB cache", pf_seq("data.pf1m", 4096, kPageSpan), {}}}},
      {"4 KiB random reads over the file, file larger than the cache", kRandom,
       {{"plain pread()", plain_random, {}},
        {"pf, 4 KiB pages, 64 KiB cache", pf_random("data.pfd", false), {}},
        {"pf, 4 KiB pages, 1 MiB cache", pf_random("data.pf1m", false), {}}}},
      {"4 KiB random reads, the cache holds the file", kRandom,
       {{"plain pread()", plain_random, {}},
        {"pf, 4 KiB pages, 320 MiB cache (warm)", pf_random("data.pfall", true), {}}}},
      {"open, one 4 KiB read, close", kOpens,
       {{"plain", plain_open, {}}, {"pf, 512 MiB cache", pf_open, {}}}},
      {"stat", kOpens, {{"plain stat()", plain_stat, {}}, {"pf stack, 320 MiB cache", pf_stat, {}}}},
  };
  if (argc > 3)
    std::erase_if(cases, [&](const Case &c) { return c.title.find(argv[3]) == std::string::npos; });
  printf("bench_vrel_pf: %d rounds, a %ld MiB file in the page cache\n", rounds, size >> 20);
  for (int r = 0; r < rounds; ++r) {
    shuffle_places();
    for (Case &c : cases) {
      const size_t n = c.contenders.size();
      for (size_t i = 0; i < n; ++i) {
        Contender &k = c.contenders[(i + static_cast<size_t>(r)) % n];
        k.ns.push_back(k.run(r) * 1e9 / static_cast<double>(c.calls));
      }
    }
  }
  for (const Case &c : cases) report(c);
  std::filesystem::remove_all(dir);
  return 0;
}
