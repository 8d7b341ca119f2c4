// The launcher library: starts a server plug-in on this machine and hands back the client
// end of a loopback TCP connection to it (see trosh.h).
#include "trosh.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string own_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&remote_ssh), &info) == 0 || info.dli_fname == nullptr)
    return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool is_this_machine(const char *host) {
  if (host == nullptr || *host == '\0' || strcmp(host, "localhost") == 0) return true;
  char me[256] = "";
  if (gethostname(me, sizeof me - 1) == 0 && strcmp(host, me) == 0) return true;
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

bool is_own_user(const char *user) {
  if (user == nullptr || *user == '\0') return true;
  passwd pw, *found = nullptr;
  char buffer[4096];
  return getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
         strcmp(found->pw_name, user) == 0;
}

// A connected loopback TCP pair: client end and server end.
bool loopback_pair(int *client, int *server) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  *client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && *client >= 0 &&
       connect(*client, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  *server = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  int e = errno;
  // Another local process may have connected first: the accepted end must be our client.
  sockaddr_in mine{}, peer{};
  socklen_t mlen = sizeof mine, plen = sizeof peer;
  if (*server >= 0 &&
      (getsockname(*client, reinterpret_cast<sockaddr *>(&mine), &mlen) != 0 ||
       getpeername(*server, reinterpret_cast<sockaddr *>(&peer), &plen) != 0 ||
       mine.sin_port != peer.sin_port || mine.sin_addr.s_addr != peer.sin_addr.s_addr)) {
    close(*server);
    *server = -1;
    e = ECONNREFUSED;
  }
  close(listener);
  if (*server < 0) {
    if (*client >= 0) close(*client);
    errno = e;
    return false;
  }
  int on = 1;
  setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

}  // namespace

extern "C" int remote_ssh(const char *user, const char *, const char *host, int,
                          const char *plugin, const char *entry, int, char **, int, int) {
  if (!is_this_machine(host)) {
    errno = EHOSTUNREACH;
    return -1;
  }
  if (!is_own_user(user)) {
    errno = EACCES;
    return -1;
  }
  if (plugin == nullptr || *plugin == '\0' || strchr(plugin, '/') != nullptr ||
      entry == nullptr || *entry == '\0') {
    errno = EINVAL;
    return -1;
  }
  const char *dir_setting = getenv("TROSH_PLUGIN_DIR");
  const std::string here = own_directory();
  const std::string plugin_path =
      (dir_setting != nullptr && *dir_setting != '\0' ? std::string(dir_setting) : here) + "/" +
      plugin;
  const std::string helper = here + "/vrelserv_run";
  if (access(plugin_path.c_str(), R_OK) != 0 || access(helper.c_str(), X_OK) != 0) {
    errno = ECONNREFUSED;
    return -1;
  }
  int client, server;
  if (!loopback_pair(&client, &server)) return -1;
  pid_t child = fork();
  if (child == 0) {
    // The server runs detached from the caller: a second fork leaves it to init.
    if (fork() != 0) _exit(0);
    // The server end goes to descriptor 3 without its close-on-exec mark; it may already be
    // 3 (a caller without standard input and output), where dup2 would leave the mark on.
    if (server == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(server, 3) != 3) _exit(127);
    close_range(4, ~0U, 0);
    execl(helper.c_str(), helper.c_str(), plugin_path.c_str(), entry,
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(server);
  if (child < 0) {
    close(client);
    return -1;
  }
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return client;
}
