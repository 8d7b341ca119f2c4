// Task-information socket of the launcher.
#include "host_list_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "taskinfo.h"

namespace zeltrun {
namespace {

std::string errtext(const std::string &what) { return what + ": " + std::strerror(errno); }

bool send_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

HostListServer::HostListServer(std::string path, std::vector<std::string> task_hosts)
    : path_(std::move(path)), task_hosts_(std::move(task_hosts)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Bound under a temporary name, renamed once listening, so that a client never meets a
  // name that refuses connections.
  const std::string tmp = path_ + ".new";
  if (tmp.size() >= sizeof addr.sun_path) {
    error_ = "socket name too long: " + path_;
    return;
  }
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0) {
    // A leftover of an earlier launcher with the same process id may go; anything else
    // is not ours to remove.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid() || unlink(path_.c_str()) != 0) {
      error_ = "socket name taken: " + path_;
      return;
    }
  }
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error_ = errtext("socket");
    return;
  }
  mode_t old = umask(077);
  int b = bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  umask(old);
  if (b != 0) {
    error_ = errtext("bind " + tmp);
    return;
  }
  if (listen(listen_fd_, 16) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    error_ = errtext("listen");
    unlink(tmp.c_str());
    return;
  }
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
    error_ = errtext("rename " + path_);
    unlink(tmp.c_str());
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

HostListServer::~HostListServer() {
  if (thread_.joinable()) {
    char c = 0;
    if (write(stop_pipe_[1], &c, 1) == 1) thread_.join();
    else thread_.detach();
    if (!name_removed_) unlink(path_.c_str());
  }
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) close(fd);
}

void HostListServer::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    answer(c);
    close(c);
  }
}

void HostListServer::answer(int client) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    std::fprintf(stderr, "zeltrun: task-information request of another user refused\n");
    return;
  }
  timeval tv{5, 0};  // a client that never finishes its request does not hold the socket
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char ch;
  while (req.size() < 256) {
    ssize_t r = read(client, &ch, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    req.push_back(ch);
    if (ch == '\n') break;
  }
  std::string reply;
  const bool host_request = req == dyrn::kTaskHostRequest;
  if (host_request) {
    // One line per task in rank order: a two-character prefix, then the host name.
    for (const std::string &host : task_hosts_) reply += "H:" + host + "\n";
  }
  reply += "\n";  // an empty line ends every answer
  if (send_all(client, reply) && host_request && !name_removed_) {
    unlink(path_.c_str());
    name_removed_ = true;
  }
}

}  // namespace zeltrun
