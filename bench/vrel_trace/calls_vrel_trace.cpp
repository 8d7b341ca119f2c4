// Instructions per call of the read and write path: the calls of one case alone, for
// callgrind, whose counts do not depend on how loaded the machine is. Only the calls made in
// counted_calls are counted; before them the case runs for half a second, so that the trace
// clock has settled on the time-stamp counter as it has in a real run.
//   valgrind --tool=callgrind --toggle-collect='*counted_calls*' --callgrind-out-file=cg.out
//       calls_vrel_trace STACK CALL BYTES CALLS [threaded]
//   instructions per call = the number on the "totals:" line of cg.out / CALLS
// STACK: plain (the system calls themselves), ulvan, stats (trace|ulvan, default options) or
// events (trace/events|ulvan); CALL: read, write, pread64 or pwrite64. With "threaded" an idle
// second thread exists during the calls, so that the locks a single thread skips are taken.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vrel.h"

namespace {

enum Op { kRead, kWrite, kPread, kPwrite };

constexpr off_t kFileSize = 4 << 20;

inline __attribute__((always_inline)) long calls(bool vrel, int fd, Op op, size_t n, long count,
                                                 char *buf) {
  long total = 0;
  off_t pos = 0;
  for (long i = 0; i < count; ++i) {
    if (pos + static_cast<off_t>(n) > kFileSize) {
      pos = 0;
      if (op == kRead || op == kWrite) vrel ? VREL_lseek64(fd, 0, SEEK_SET) : lseek(fd, 0, SEEK_SET);
    }
    const int in = static_cast<int>(n);
    ssize_t r;
    switch (op) {
      case kRead: r = vrel ? VREL_read(fd, buf, n) : read(fd, buf, n); break;
      case kWrite: r = vrel ? VREL_write(fd, buf, n) : write(fd, buf, n); break;
      case kPread: r = vrel ? VREL_pread64(fd, buf, in, pos) : pread(fd, buf, n, pos); break;
      default: r = vrel ? VREL_pwrite64(fd, buf, in, pos) : pwrite(fd, buf, n, pos); break;
    }
    total += r;
    pos += static_cast<off_t>(n);
  }
  return total;
}

// Two functions of their own (noipa: not merged), so that only the second is counted.
__attribute__((noipa)) long warm_calls(bool vrel, int fd, Op op, size_t n, long count,
                                          char *buf) {
  return calls(vrel, fd, op, n, count, buf);
}

__attribute__((noipa)) long counted_calls(bool vrel, int fd, Op op, size_t n, long count,
                                             char *buf) {
  return calls(vrel, fd, op, n, count, buf);
}

int usage() {
  std::fprintf(stderr,
               "usage: calls_vrel_trace plain|ulvan|stats|events read|write|pread64|pwrite64 "
               "BYTES CALLS [threaded]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) return usage();
  const std::string stack = argv[1], call = argv[2];
  const size_t n = std::strtoul(argv[3], nullptr, 10);
  const long count = std::atol(argv[4]);
  const bool threaded = argc > 5 && std::string(argv[5]) == "threaded";
  const Op op = call == "read"      ? kRead
                : call == "write"   ? kWrite
                : call == "pread64" ? kPread
                : call == "pwrite64" ? kPwrite
                                     : static_cast<Op>(-1);
  if (static_cast<int>(op) < 0 || n == 0 || n > (1 << 20) || count <= 0) return usage();
  if (stack == "stats")
    setenv("VREL_FILES", "*[trace]", 1);
  else if (stack == "events")
    setenv("VREL_FILES", "*[trace/events]", 1);
  else if (stack == "ulvan" || stack == "plain")
    unsetenv("VREL_FILES");
  else
    return usage();
  unsetenv("VREL_DEBUG");
  unsetenv("VREL_DEFAULTS");

  std::string tmpl = (std::filesystem::temp_directory_path() / "calls_vrel_trace.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  setenv("ZELT_OUTPUT_NAME", (dir + "/calls").c_str(), 1);
  const std::string path = dir + "/calls.dat";
  std::vector<char> buf(1 << 20, 'z');
  {
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    for (off_t done = 0; done < kFileSize; done += static_cast<off_t>(buf.size()))
      if (fd < 0 || write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()))
        return 1;
    close(fd);
  }
  if (threaded) std::thread([] { pause(); }).detach();
  const bool vrel = stack != "plain";
  const int fd = vrel ? VREL_open64(path.c_str(), O_RDWR, 0, nullptr) : open(path.c_str(), O_RDWR);
  if (fd < 0) return 1;
  const auto start = std::chrono::steady_clock::now();
  auto rewind = [&] { vrel ? VREL_lseek64(fd, 0, SEEK_SET) : lseek(fd, 0, SEEK_SET); };
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
    warm_calls(vrel, fd, op, n, 10, buf.data());
    rewind();
  }
  const long total = counted_calls(vrel, fd, op, n, count, buf.data());
  vrel ? VREL_close(fd) : close(fd);
  std::filesystem::remove_all(dir);
  std::printf("%ld bytes in %ld calls\n", total, count);
  return 0;
}
