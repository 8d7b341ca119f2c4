// Sequential reads of one file through the remote module, whose server our launcher starts
// over loopback, beside raw TCP streams of the same bytes from a process that reads the file
// and sends it (read and send; and sendfile, which copies nothing on the sending side); all
// in one run, in interleaved rounds. Prints the throughput of each (min/median/max over the
// rounds) and the ratios of the medians. Not a test.
//   bench_vrel_remote [MiB of file (256)] [KiB per read (1024)] [rounds (15)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vrel.h"
#include "../bench_figures.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The launcher library is found through LD_LIBRARY_PATH, read when the program starts.
void ensure_library_path(char **argv) {
  const char *now = getenv("LD_LIBRARY_PATH");
  if (now != nullptr && strstr(now, REMOTE_LIB_DIR) != nullptr) return;
  std::string path = REMOTE_LIB_DIR;
  if (now != nullptr && *now != '\0') path += std::string(":") + now;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  execv("/proc/self/exe", argv);
  perror("execv");
  exit(1);
}

// Bytes read through the remote module, piece by piece, until the end of the file.
long remote_round(const std::string &path, std::vector<char> &buf) {
  int fd = VREL_open64(path.c_str(), O_RDONLY, 0, nullptr);
  if (fd < 0) {
    perror("VREL_open64");
    exit(1);
  }
  long total = 0;
  for (;;) {
    ssize_t n = VREL_read(fd, buf.data(), buf.size());
    if (n < 0) {
      perror("VREL_read");
      exit(1);
    }
    if (n == 0) break;
    total += n;
  }
  VREL_close(fd);
  return total;
}

// Bytes of the same file sent by a child process over loopback TCP (read and send, or
// sendfile) and received here in pieces of the same size.
long raw_round(const std::string &path, std::vector<char> &buf, bool with_sendfile) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    perror("listen");
    exit(1);
  }
  pid_t child = fork();
  if (child == 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(1);
    int fd = open(path.c_str(), O_RDONLY);
    if (with_sendfile) {
      while (sendfile(s, fd, nullptr, buf.size()) > 0) {
      }
      _exit(0);
    }
    // The sender's buffer is placed as the server places its own (one cache line into a
    // page), so that the baseline's copies run at their best too.
    char *out = static_cast<char *>(aligned_alloc(4096, buf.size() + 4096)) + 64;
    for (;;) {
      ssize_t n = read(fd, out, buf.size());
      if (n <= 0) break;
      if (send(s, out, static_cast<size_t>(n), MSG_NOSIGNAL) != n) _exit(1);
    }
    _exit(0);
  }
  int s = accept(listener, nullptr, nullptr);
  close(listener);
  long total = 0;
  for (;;) {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = recv(s, buf.data() + got, buf.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    total += static_cast<long>(got);
    if (got < buf.size()) break;
  }
  close(s);
  waitpid(child, nullptr, 0);
  return total;
}

}  // namespace

int main(int argc, char **argv) {
  ensure_library_path(argv);
  const long mib = argc > 1 ? atol(argv[1]) : 256;
  const long piece = (argc > 2 ? atol(argv[2]) : 1024) * 1024;
  const int rounds = argc > 3 ? atoi(argv[3]) : 15;
  char dir[] = "/tmp/bench_vrel_remote.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  const std::string path = std::string(dir) + "/data.r";
  {
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    for (long i = 0; i < mib; ++i)
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    close(fd);
  }
  setenv("VREL_FILES", "*.r[remote]", 1);
  if (getuid() == 0) setenv("VRELSERV_ALLOW_ROOT", "1", 1);
  std::vector<char> buf(static_cast<size_t>(piece));
  const long want = mib << 20;
  remote_round(path, buf);  // warm the page cache and the code
  raw_round(path, buf, false);
  const char *names[] = {"remote module", "raw TCP", "raw TCP, sendfile"};
  std::vector<double> rates[3];
  for (int r = 0; r < rounds; ++r) {
    for (int step = 0; step < 3; ++step) {
      const int which = (step + r) % 3;  // each kind goes first, second and third in turn
      auto t0 = Clock::now();
      const long got = which == 0 ? remote_round(path, buf) : raw_round(path, buf, which == 2);
      const double t = seconds_since(t0);
      if (got != want) {
        fprintf(stderr, "%s round moved %ld of %ld bytes\n", names[which], got, want);
        return 1;
      }
      rates[which].push_back(static_cast<double>(want) / t / 1e9);
    }
  }
  printf("%ld MiB in %ld KiB reads, %d rounds, GB/s min / median / max\n", mib, piece / 1024,
         rounds);
  Figures f[3];
  for (int i = 0; i < 3; ++i) {
    f[i] = figures(rates[i]);
    printf("  %-18s %.2f / %.2f / %.2f\n", names[i], f[i].min, f[i].median, f[i].max);
  }
  printf("  remote / raw TCP (medians): %.2f\n", f[0].median / f[1].median);
  printf("  remote / raw TCP with sendfile (medians): %.2f\n", f[0].median / f[2].median);
  std::filesystem::remove_all(dir);
  return 0;
}
