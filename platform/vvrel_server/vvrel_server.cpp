// vvrel_server: a module-policy server for the I/O library. For every connection it reads
// the library's request (version, host, user, file name, program) and answers with the
// module list, replacement name and message of the first rule whose pattern matches the
// file name (empty answers when none does).
//
//   vvrel_server [-b address] [-p port] [-n connections] rules-file
//
// Rules: one per line, tab-separated: file-name pattern (shell glob), module list, and
// optionally a replacement name and a message; "#" starts a comment line. The server binds
// to 127.0.0.1 unless -b names another address, port 7250 unless -p says otherwise (0: any
// free port); it prints "port <n>" on standard output once it listens, and with -n it ends
// after that many connections. Request strings longer than 4096 bytes end the connection.
#include <arpa/inet.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

bool recv_all(int s, void *p, size_t n) {
  auto *c = static_cast<char *>(p);
  while (n > 0) {
    pollfd pfd{s, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) return false;
    ssize_t r = recv(s, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool send_all(int s, const void *p, size_t n) {
  const auto *c = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t r = send(s, c, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recv_string(int s, std::string *out) {
  uint32_t len = 0;
  if (!recv_all(s, &len, 4) || len > kMaxString) return false;
  std::string text(len, '\0');
  if (!recv_all(s, text.data(), len)) return false;
  text.resize(strnlen(text.c_str(), text.size()));
  *out = text;
  return true;
}

bool send_string(int s, const std::string &text) {
  const auto len = static_cast<uint32_t>(text.size() + 1);
  return send_all(s, &len, 4) && send_all(s, text.c_str(), len);
}

void serve(int s, const std::vector<Rule> &rules) {
  unsigned char two[2];
  std::string version, host, user, file, program;
  if (!recv_all(s, two, 2) || !recv_string(s, &version) || !recv_string(s, &host) ||
      !recv_string(s, &user) || !recv_string(s, &file) || !recv_string(s, &program))
    return;
  const Rule *chosen = nullptr;
  if (version == kVersion) {
    for (const Rule &r : rules) {
      if (fnmatch(r.pattern.c_str(), file.c_str(), 0) == 0) {
        chosen = &r;
        break;
      }
    }
  }
  const std::string message = version != kVersion ? "version mismatch"
                              : chosen != nullptr ? chosen->message
                                                  : "";
  send_string(s, chosen != nullptr ? chosen->modules : "") &&
      send_string(s, chosen != nullptr ? chosen->name : "") && send_string(s, message);
}

}  // namespace

int main(int argc, char **argv) {
  const char *address = "127.0.0.1";
  int port = 7250;
  long connections = -1;
  int opt;
  while ((opt = getopt(argc, argv, "b:p:n:")) != -1) {
    switch (opt) {
      case 'b': address = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'n': connections = atol(optarg); break;
      default:
        fprintf(stderr, "usage: vvrel_server [-b address] [-p port] [-n connections] rules\n");
        return 2;
    }
  }
  if (optind + 1 != argc) {
    fprintf(stderr, "usage: vvrel_server [-b address] [-p port] [-n connections] rules\n");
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
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    perror("vvrel_server");
    return 1;
  }
  printf("port %d\n", ntohs(a.sin_port));
  fflush(stdout);
  for (long served = 0; connections < 0 || served < connections; ++served) {
    int s = accept(listener, nullptr, nullptr);
    if (s < 0) {
      if (errno == EINTR) continue;
      perror("vvrel_server: accept");
      return 1;
    }
    serve(s, rules);
    close(s);
  }
  close(listener);
  return 0;
}
