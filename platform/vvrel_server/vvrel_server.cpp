// vvrel_server: a module-policy server for the I/O library. For every connection it reads
// the library's request (version, host, user, file name, program) and answers with the
// module list, replacement name and message of the first rule whose pattern matches the
// file name (empty answers when none does).
//
//   vvrel_server [-b address] [-p port] [-n connections] [-t seconds] rules-file
//
// Rules: one per line, tab-separated: file-name pattern (shell glob), module list, and
// optionally a replacement name and a message; "#" starts a comment line. The server binds
// to 127.0.0.1 unless -b names another address, port 7250 unless -p says otherwise (0: any
// free port); it prints "port <n>" on standard output once it listens, and with -n it ends
// after that many connections. Connections are served side by side by one poll loop, so a
// slow client delays nobody else; each connection has -t seconds (default 10) for its whole
// request and answer, and at most kMaxConnections are open at once (more wait in the
// listen queue). Request strings longer than 4096 bytes end the connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMaxString = 4096;
constexpr char kVersion[] = "libzeltvrel.a 3.2.0.052  xLinux  64 bit addressing";

struct Rule {
  std::string pattern, modules, name, message;
};

std::vector<Rule> read_rules(const char *path, bool *ok) {
  std::vector<Rule> rules;
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    f.resize(4);
    rules.push_back({f[0], f[1], f[2], f[3]});
  }
  return rules;
}

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxConnections = 512;

// The request as it arrives: two bytes, then five strings (a 32-bit length that counts the
// NUL, and the bytes). Complete, still incomplete, or refused (a string over kMaxString).
enum class Parse { kComplete, kMore, kBad };

Parse parse_request(const std::string &in, std::vector<std::string> *strings) {
  strings->clear();
  size_t at = 2;
  for (int i = 0; i < 5; ++i) {
    uint32_t len;
    if (in.size() < at + 4) return Parse::kMore;
    memcpy(&len, in.data() + at, 4);
    if (len > kMaxString) return Parse::kBad;
    at += 4;
    if (in.size() < at + len) return Parse::kMore;
    const std::string text = in.substr(at, len);
    strings->push_back(text.substr(0, strnlen(text.c_str(), text.size())));
    at += len;
  }
  return Parse::kComplete;
}

void append_string(std::string *out, const std::string &text) {
  const auto len = static_cast<uint32_t>(text.size() + 1);
  out->append(reinterpret_cast<const char *>(&len), 4);
  out->append(text.c_str(), text.size() + 1);
}

// The answer to a complete request: module list, replacement name, message.
std::string answer(const std::vector<std::string> &request, const std::vector<Rule> &rules) {
  const std::string &version = request[0], &file = request[3];
  const Rule *chosen = nullptr;
  if (version == kVersion) {
    for (const Rule &r : rules) {
      if (fnmatch(r.pattern.c_str(), file.c_str(), 0) == 0) {
        chosen = &r;
        break;
      }
    }
  }
  std::string out;
  append_string(&out, chosen != nullptr ? chosen->modules : "");
  append_string(&out, chosen != nullptr ? chosen->name : "");
  append_string(&out, version != kVersion ? "version mismatch"
                      : chosen != nullptr ? chosen->message
                                          : "");
  return out;
}

// One client connection: what it sent so far, then the answer going out.
struct Connection {
  int fd;
  Clock::time_point deadline;
  std::string in, out;
  size_t sent = 0;
  bool answering = false;
};

// Takes what the client sent; false when the connection is done (closed, refused).
bool on_readable(Connection &c, const std::vector<Rule> &rules) {
  char buf[8192];
  const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
  if (r < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  if (r == 0) return false;
  c.in.append(buf, static_cast<size_t>(r));
  std::vector<std::string> request;
  switch (parse_request(c.in, &request)) {
    case Parse::kMore:
      return true;
    case Parse::kBad:
      return false;
    case Parse::kComplete:
      c.out = answer(request, rules);
      c.answering = true;
      return true;
  }
  return false;
}

// Sends what the socket takes; false when the answer is out (or cannot go).
bool on_writable(Connection &c) {
  const ssize_t r = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
  if (r < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  c.sent += static_cast<size_t>(r);
  return c.sent < c.out.size();
}

// Serves connections side by side until `limit` of them have been taken (-1: for ever).
int serve(int listener, const std::vector<Rule> &rules, long limit, int timeout_s) {
  std::list<Connection> open;
  long taken = 0;
  std::vector<pollfd> fds;
  std::vector<Connection *> owners;
  for (;;) {
    const bool accepting = (limit < 0 || taken < limit) && open.size() < kMaxConnections;
    if (!accepting && open.empty() && limit >= 0 && taken >= limit) return 0;
    fds.clear();
    owners.clear();
    if (accepting) {
      fds.push_back({listener, POLLIN, 0});
      owners.push_back(nullptr);
    }
    auto next = Clock::time_point::max();
    for (Connection &c : open) {
      fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      owners.push_back(&c);
      next = std::min(next, c.deadline);
    }
    int wait_ms = -1;
    if (next != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
    }
    if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      perror("vvrel_server: poll");
      return 1;
    }
    const auto now = Clock::now();
    std::vector<Connection *> done;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (owners[i] == nullptr) {
        if (!(fds[i].revents & POLLIN)) continue;
        const int s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
          if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED && errno != EMFILE &&
              errno != ENFILE) {
            perror("vvrel_server: accept");
            return 1;
          }
          continue;
        }
        ++taken;
        open.push_back({s, now + std::chrono::seconds(timeout_s), {}, {}, 0, false});
        continue;
      }
      Connection &c = *owners[i];
      bool going = true;
      if (fds[i].revents & (POLLERR | POLLNVAL)) going = false;
      else if (!c.answering && (fds[i].revents & (POLLIN | POLLHUP))) going = on_readable(c, rules);
      else if (c.answering && (fds[i].revents & POLLOUT)) going = on_writable(c);
      if (!going || now >= c.deadline) done.push_back(&c);
    }
    for (Connection *c : done) {
      close(c->fd);
      open.remove_if([c](const Connection &o) { return &o == c; });
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *address = "127.0.0.1";
  int port = 7250;
  long connections = -1;
  int timeout_s = 10;
  int opt;
  const char *usage =
      "usage: vvrel_server [-b address] [-p port] [-n connections] [-t seconds] rules\n";
  while ((opt = getopt(argc, argv, "b:p:n:t:")) != -1) {
    switch (opt) {
      case 'b': address = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'n': connections = atol(optarg); break;
      case 't': timeout_s = atoi(optarg); break;
      default:
        fputs(usage, stderr);
        return 2;
    }
  }
  if (optind + 1 != argc || port < 0 || port > 65535 || timeout_s < 1) {
    fputs(usage, stderr);
    return 2;
  }
  bool ok;
  const std::vector<Rule> rules = read_rules(argv[optind], &ok);
  if (!ok) {
    fprintf(stderr, "vvrel_server: cannot read %s\n", argv[optind]);
    return 1;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    fprintf(stderr, "vvrel_server: bad address %s\n", address);
    return 2;
  }
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(listener, 128) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    perror("vvrel_server");
    return 1;
  }
  printf("port %d\n", ntohs(a.sin_port));
  fflush(stdout);
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  const int result = serve(listener, rules, connections, timeout_s);
  close(listener);
  return result;
}
