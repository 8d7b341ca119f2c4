// The host-list request to the job launcher.
#include "host_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "dyrn_messages.h"
#include "fe_status.h"
#include "taskinfo.h"

namespace dyrn {
namespace {

constexpr useconds_t kSocketPollMicros = 10000;  // between tests for the launcher's socket
constexpr size_t kLineMax = 4096;                // longer answer lines are cut to this size

// Set by set_host_list_launcher, because the extern "C" entry points have no parameters for them.
// A pid of 0 means that the front end started no command.
pid_t g_launcher_pid = 0;
bool (*g_give_up)() = nullptr;

// Closes its descriptor at the end of the scope; -1 means there is none. A copy would close the
// same descriptor twice.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The socket must be a socket of this user: its name in the shared directory is predictable.
bool socket_file_is_ours(const std::string &path) {
  // lstat examines the name itself, so a symbolic link is refused even if it leads to a socket.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// The kernel supplies these credentials, not the peer's own data. With a launcher_pid of 0 only
// the user id is compared.
bool peer_is_launcher(int fd, pid_t launcher_pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid() && (launcher_pid <= 0 || cred.pid == launcher_pid);
}

bool write_all(int fd, const char *data, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the process.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int fail19(const char *what, int err, int status) {
  dyrn_message(19, what, err);
  return status;
}


// Waits for the launcher's socket, checks who serves it, connects and sends the request.
// Returns the connected socket, or -1 with *status set (message printed).
int open_launcher_socket(const HostListQuery &q, std::string_view request, int *status) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL needs a byte of sun_path too, so a path as long as the field is refused.
  if (q.socket_path.size() >= sizeof addr.sun_path) {
    *status = fail19("path", ENAMETOOLONG, kExitSocketCreate);
    return -1;
  }
  std::memcpy(addr.sun_path, q.socket_path.c_str(), q.socket_path.size() + 1);

  struct stat st {};
  // Any lstat failure counts as "not there yet", so only give_up can end the wait; without that
  // callback it has no limit. Giving up prints no message.
  while (lstat(q.socket_path.c_str(), &st) != 0) {  // the launcher creates it after its start
    if (q.give_up && q.give_up()) {
      *status = kExitCommandEnded;
      return -1;
    }
    usleep(kSocketPollMicros);
  }
  if (!socket_file_is_ours(q.socket_path)) {
    *status = fail19("owner", EPERM, kExitSocketConnect);
    return -1;
  }
  Fd s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) {
    *status = fail19("create", errno, kExitSocketCreate);
    return -1;
  }
  if (connect(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    *status = fail19("connect", errno, kExitSocketConnect);
    return -1;
  }
  // The name may have come to mean another socket since the file check, so the connection itself
  // is checked, before the request goes out.
  if (!peer_is_launcher(s.fd, q.launcher_pid)) {
    *status = fail19("peer", EPERM, kExitSocketConnect);
    return -1;
  }
  if (!write_all(s.fd, request.data(), request.size())) {
    *status = fail19("write", errno, kExitSocketConnect);
    return -1;
  }
  // Ownership passes to the caller: without the -1, the destructor of s would close the descriptor
  // being returned.
  int fd = s.fd;
  s.fd = -1;
  return fd;
}

// One byte at a time; false when the connection ends or fails (message 20 printed).
bool read_byte(int fd, char &c) {
  for (;;) {
    ssize_t r = read(fd, &c, 1);
    if (r == 1) return true;
    if (r < 0 && errno == EINTR) continue;
    dyrn_message(20, "read", r == 0 ? 0 : errno);
    return false;
  }
}

}  // namespace

// Drops the first two characters without looking at them: "xxnode7" gives "node7".
bool host_from_answer_line(std::string_view line, std::string &host) {
  if (line.size() < 2) return false;
  host.assign(line.substr(2));
  return true;
}

// Each host line adds one entry in order of arrival, and repeated hosts are kept, since the caller
// takes the list's length as the task count.
HostListAnswer request_task_hosts(const HostListQuery &q) {
  HostListAnswer out;
  Fd s{open_launcher_socket(q, {kTaskHostRequest, sizeof kTaskHostRequest - 1}, &out.status)};
  if (s.fd < 0) return out;
  std::string line;
  for (;;) {
    char c;
    // A last line without its newline is dropped, and the status stays as it was.
    if (!read_byte(s.fd, c)) break;  // ended before the empty line: keep what arrived
    if (c != '\n') {
      // Bytes beyond the limit are discarded but still read up to the newline, so the next line
      // starts in the right place.
      if (line.size() < kLineMax) line.push_back(c);
      continue;
    }
    if (line.empty()) break;
    std::string host;
    if (host_from_answer_line(line, host)) out.hosts.push_back(std::move(host));
    line.clear();
  }
  return out;
}

// Keeps a connection of its own and reads until it ends; an empty line does not stop it, unlike in
// request_task_hosts. A failed connection ends the whole process.
static void *dynamic_task_notifier_body() {
  const char *dir = std::getenv("MP_DBG_TASKINFO_DIR");
  HostListQuery q;
  // For launcher pid 1234 and no directory set, this is /tmp/.ostra.1234.socket.
  q.socket_path = std::string(dir ? dir : "/tmp") + "/.ostra." + std::to_string(g_launcher_pid) +
                  ".socket";
  q.launcher_pid = g_launcher_pid;
  q.give_up = g_give_up;
  static constexpr char kRequest[] = "[TASK:%t,%w,%r,%p,%H]-1\n";
  static_assert(sizeof kRequest - 1 == 24);
  int status = 0;
  Fd s{open_launcher_socket(q, {kRequest, sizeof kRequest - 1}, &status)};
  if (s.fd < 0) std::exit(status);
  std::vector<std::string> notices;  // lines of created tasks; not used further
  std::string line;
  char c;
  while (read_byte(s.fd, c)) {
    if (c != '\n') {
      if (line.size() < kLineMax) line.push_back(c);
      continue;
    }
    if (!line.empty() && line[0] == '2') notices.push_back(line);
    line.clear();
  }
  return nullptr;
}

// Has to run before either extern "C" function below, and after the fork, when the pid is known.
void set_host_list_launcher(pid_t launcher_pid, bool (*give_up)()) {
  g_launcher_pid = launcher_pid;
  g_give_up = give_up;
}

}  // namespace dyrn

extern "C" void *dynamic_task_notifier(void *) { return dyrn::dynamic_task_notifier_body(); }

// Returns a null-terminated array that the caller frees, first each string and then the array.
// Failures exit, so the result itself is not null.
extern "C" char **GenerateTRELLHostList(int *num_tasks) {
  // The zeroed buffer and the size less one keep a NUL at the end even if the name is cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    std::fputs("gehostname failed\n", stderr);
    std::exit(dyrn::kExitHostList);
  }
  auto path = dyrn::launcher_socket_path(host, dyrn::g_launcher_pid);
  if (!path) {
    dyrn_message(19, "path", ENAMETOOLONG);
    std::exit(dyrn::kExitSocketCreate);
  }
  dyrn::HostListAnswer a =
      dyrn::request_task_hosts({*path, dyrn::g_launcher_pid, dyrn::g_give_up});
  if (a.status != 0) std::exit(a.status);

  // The extra zeroed slot is the terminator; with no hosts it is the only element.
  auto **list = static_cast<char **>(std::calloc(a.hosts.size() + 1, sizeof(char *)));
  if (!list) {
    dyrn_message(3, "GenerateTRELLHostList", errno);
    std::exit(dyrn::kExitHostList);
  }
  for (size_t i = 0; i < a.hosts.size(); ++i) {
    list[i] = strdup(a.hosts[i].c_str());
    if (!list[i]) {
      dyrn_message(3, "GenerateTRELLHostList", errno);
      std::exit(dyrn::kExitHostList);
    }
  }
  *num_tasks = static_cast<int>(a.hosts.size());
  return list;
}
