// The remote I/O server plug-in "vrelserv.so": HandleChild(sock) serves one connection of the
// remote module's wire protocol on a connected socket and returns when the client goes.
//
// What the server checks (its peer is whoever reaches the socket):
// - the handshake: the client's version text, and the client's login name and the asked-for
//   remote user (when not blank) must both be the user this server runs as; it refuses to
//   serve as the super-user unless VRELSERV_ALLOW_ROOT=1 is set in its environment;
// - every length read from the wire is bounded before anything is allocated; a request that
//   breaks a bound ends the connection;
// - only descriptors this connection opened are served; only regular files and directories
//   are opened, and never in a way that waits (a FIFO or a device is refused with EPERM);
// - the results of asynchronous requests that wait for their suspend are bounded per
//   connection (kMaxPending requests, kMaxPendingBytes of read data): beyond that a request
//   is refused with EAGAIN and not performed;
// - every wait is bounded: the next request within VRELSERV_IDLE seconds (default 3600),
//   every other transfer must progress within VRELSERV_STALL seconds (default 60); 0 waits
//   without a bound; a wait that runs out ends the connection;
// - with VRELSERV_ROOT set, every path (and the directory it is relative to) resolves inside
//   that directory; without it the server opens what its user may open.
// Files are served with plain system calls: the only server module list is "ulvan".
// Further settings: VRELSERV_ALLOW_ROOT, VRELSERV_NEW_PORT=1 (answer the first handshake byte
// with a new loopback port and move the connection there; the connection on that port is
// taken only from a process of the server's own user).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "remote_iov.h"
#include "remote_wire.h"

namespace {

constexpr int32_t kMaxData = 64 << 20;     // one request's data
constexpr int32_t kMaxText = 4096;         // handshake and environment texts
constexpr size_t kMaxPending = 1024;       // completed asynchronous requests kept
constexpr int64_t kMaxPendingBytes = kMaxData;  // their read data, all together
constexpr size_t kKeptBuffer = 4 << 20;    // transfer buffer kept between requests
constexpr int kDefaultIdle = 3600;         // seconds for the next request
constexpr int kDefaultStall = 60;          // seconds for progress within a request

// Milliseconds of a seconds setting for poll: unset or not a number gives the default, 0
// waits without a bound (-1).
int wait_setting(const char *name, int default_seconds) {
  const char *v = getenv(name);
  char *end = nullptr;
  long seconds = v != nullptr && *v != '\0' ? strtol(v, &end, 10) : default_seconds;
  if (v != nullptr && *v != '\0' && (*end != '\0' || seconds < 0 || seconds > 86400 * 365))
    seconds = default_seconds;
  return seconds == 0 ? -1 : static_cast<int>(seconds * 1000);
}

// Codes of the request header (the I/O library's packet codes).
enum {
  kRead = 0, kWrite = 1, kARead = 2, kAWrite = 3, kArSuspend = 6, kClose = 8, kSeek = 9,
  kFfinfo = 11, kTrunc = 12, kFstat64 = 13, kSync = 16, kSuspend = 18, kListio = 19,
  kOpen = 20, kFcntl = 21, kServerCmd = 23, kFlush = 27, kFstat = 28
};
enum { kGetVfsType = 4101, kUnlink = 4102, kGetAltName = 4103, kMarkAsUnlink = 4107 };

struct OpenFile {
  std::string path;       // as resolved for this server (inside the root when one is set)
  bool unlink_at_close = false;
  bool regular = false;   // a regular file (reads may go through the pipe)
};

struct Pending {
  int code;
  int32_t result, error;
  std::vector<char> data;
};

class Connection {
 public:
  explicit Connection(int sock)
      : sock_(sock),
        idle_ms_(wait_setting("VRELSERV_IDLE", kDefaultIdle)),
        stall_ms_(wait_setting("VRELSERV_STALL", kDefaultStall)) {
    if (const char *root = getenv("VRELSERV_ROOT"); root != nullptr && *root != '\0') {
      root_fd_ = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (root_fd_ < 0) root_fd_ = -2;  // a root that cannot be opened serves nothing
    }
  }
  ~Connection() {
    for (auto &[fd, f] : files_) close(fd);
    if (root_fd_ >= 0) close(root_fd_);
    for (int p : pipe_)
      if (p >= 0) close(p);
  }
  int run();

 private:
  // Exact-length transfers; false when the stream ended or a wait ran out. The first byte
  // of a request may take the idle time, every other wait the stall time.
  bool recv_all(void *p, size_t n, bool next_request = false);
  bool send_all(const void *p, size_t n, const void *more = nullptr, size_t n_more = 0);
  bool drop(int64_t n);
  bool wait(short events, int wait_ms);
  bool recv_text(std::string *out);
  // A transfer buffer of n bytes (not cleared), kept between requests up to kKeptBuffer.
  char *buffer(size_t n);
  void trim_buffer();
  bool send_reply(int32_t value, int32_t error) {
    remote_reply r{value, error};
    return send_all(&r, sizeof r);
  }
  bool handshake();
  bool serve(const remote_header &h);
  bool do_open();
  bool do_transfer(const remote_header &h, bool async);
  int spliced_read(const remote_header &h);
  bool do_suspend(const remote_header &h);
  bool do_listio(const remote_header &h);
  bool do_fcntl(const remote_header &h);
  bool do_status(const remote_header &h);
  bool known(int fd) const { return files_.count(fd) != 0; }
  int open_path(const std::string &path, int flags, int mode);
  int unlink_path(const std::string &path);
  int32_t io(int fd, bool write, char *buf, int32_t n, int64_t offset, int whence);

  int sock_;
  const int idle_ms_, stall_ms_;
  int root_fd_ = -1;
  bool devnull_ = false;
  std::map<int, OpenFile> files_;
  std::map<int32_t, Pending> pending_;
  int64_t pending_bytes_ = 0;
  struct Free {
    void operator()(char *p) const { free(p); }
  };
  std::unique_ptr<char, Free> buffer_;
  size_t buffer_size_ = 0;
  int pipe_[2] = {-1, -1};  // reads of regular files: file pages to the socket, not copied
  size_t pipe_size_ = 0;    // 0: not made yet; 1: not available
};

// The buffer starts one cache line into a page: copies between page-aligned page-cache pages
// and a page-aligned (or unaligned) buffer run markedly slower. A request of no bytes gets a
// buffer too (none may be made yet, or the last was given back): null means out of memory.
char *Connection::buffer(size_t n) {
  constexpr size_t kPage = 4096, kLine = 64;
  if (buffer_ == nullptr || n > buffer_size_) {
    buffer_.reset(static_cast<char *>(aligned_alloc(kPage, (n + kLine + kPage - 1) / kPage * kPage)));
    buffer_size_ = buffer_ != nullptr ? n : 0;
  }
  return buffer_ != nullptr ? buffer_.get() + kLine : nullptr;
}

void Connection::trim_buffer() {
  if (buffer_size_ > kKeptBuffer) {
    buffer_.reset();
    buffer_size_ = 0;
  }
}

bool would_block(ssize_t r) { return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }

// Waits until the socket can take the next step; false when the wait ran out.
bool Connection::wait(short events, int wait_ms) {
  pollfd pfd{sock_, events, 0};
  const int ready = poll(&pfd, 1, wait_ms);
  return ready > 0 || (ready < 0 && errno == EINTR);
}

bool Connection::recv_all(void *p, size_t n, bool next_request) {
  auto *c = static_cast<char *>(p);
  int wait_ms = next_request ? idle_ms_ : stall_ms_;
  while (n > 0) {
    const ssize_t r = recv(sock_, c, n, MSG_DONTWAIT);
    if (r > 0) {
      c += r;
      n -= static_cast<size_t>(r);
      wait_ms = stall_ms_;
    } else if (!(r < 0 && errno == EINTR) && (!would_block(r) || !wait(POLLIN, wait_ms))) {
      return false;
    }
  }
  return true;
}

// A client that does not read its replies is given the stall time, then dropped.
bool Connection::send_all(const void *p, size_t n, const void *more, size_t n_more) {
  iovec iov[2] = {{const_cast<void *>(p), n}, {const_cast<void *>(more), n_more}};
  for (int first = remote_iov_advance(iov, 0, 2, 0); first < 2;) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = static_cast<size_t>(2 - first);
    const ssize_t r = sendmsg(sock_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0)
      first = remote_iov_advance(iov, first, 2, static_cast<size_t>(r));
    else if (!(r < 0 && errno == EINTR) && (!would_block(r) || !wait(POLLOUT, stall_ms_)))
      return false;
  }
  return true;
}

// Reads and throws away n bytes of a request that is refused.
bool Connection::drop(int64_t n) {
  char scratch[65536];
  for (int64_t left = n; left > 0; left -= static_cast<int64_t>(sizeof scratch)) {
    if (!recv_all(scratch, static_cast<size_t>(std::min<int64_t>(left, sizeof scratch))))
      return false;
  }
  return true;
}

// A length (NUL counted) and its text; lengths outside 1..kMaxText are refused.
bool Connection::recv_text(std::string *out) {
  int32_t len = 0;
  if (!recv_all(&len, 4) || len < 1 || len > kMaxText) return false;
  std::string text(static_cast<size_t>(len), '\0');
  if (!recv_all(text.data(), text.size())) return false;
  text.resize(strnlen(text.c_str(), text.size()));
  *out = text;
  return true;
}

// The user id owning the other end of a loopback TCP connection, from the kernel's socket
// table; -1 when it cannot be found.
long peer_uid(int sock) {
  sockaddr_in me{}, peer{};
  socklen_t ml = sizeof me, pl = sizeof peer;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&me), &ml) != 0 ||
      getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &pl) != 0)
    return -1;
  char local[32], remote[32];
  snprintf(local, sizeof local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  snprintf(remote, sizeof remote, "%08X:%04X", me.sin_addr.s_addr, ntohs(me.sin_port));
  FILE *table = fopen("/proc/net/tcp", "r");
  if (table == nullptr) return -1;
  char line[512];
  long uid = -1;
  while (fgets(line, sizeof line, table) != nullptr) {
    char l[64], r[64];
    long u;
    if (sscanf(line, " %*d: %63s %63s %*x %*s %*s %*s %ld", l, r, &u) == 3 &&
        strcmp(l, local) == 0 && strcmp(r, remote) == 0) {
      uid = u;
      break;
    }
  }
  fclose(table);
  return uid;
}

std::string own_user() {
  passwd pw, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_name;
  return "UnknownUser";
}

bool Connection::handshake() {
  unsigned char first = 0;
  if (!recv_all(&first, 1)) return false;
  const char *new_port = getenv("VRELSERV_NEW_PORT");
  if (new_port != nullptr && strcmp(new_port, "1") == 0) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return false;
    const int32_t port = ntohs(a.sin_port);
    if (!send_all(&port, 4)) return false;
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) return false;
    int moved = accept(listener, nullptr, nullptr);
    close(listener);
    if (moved < 0) return false;
    // Anyone on this machine may reach the new port: only our own user is taken.
    if (peer_uid(moved) != static_cast<long>(getuid())) {
      close(moved);
      return false;
    }
    fcntl(moved, F_SETFL, fcntl(moved, F_GETFL) | O_NONBLOCK);
    sock_ = moved;  // the first socket stays open, unused
    const int32_t ignored = 0;
    if (!recv_all(&first, 1) || !send_all(&ignored, 4)) return false;
  } else {
    const int32_t stay = REMOTE_STAY_ON_SOCKET;
    if (!send_all(&stay, 4)) return false;
  }
  unsigned char zero = 1;
  std::string version, login, user, empty;
  if (!recv_all(&zero, 1) || !recv_text(&version) || !recv_text(&login)) return false;
  int32_t ulen = 0;
  if (!recv_all(&ulen, 4) || ulen < 1 || ulen > kMaxText) return false;
  user.assign(static_cast<size_t>(ulen), '\0');
  if (!recv_all(user.data(), user.size())) return false;
  for (int32_t i = 0; i + 1 < ulen; ++i)
    user[static_cast<size_t>(i)] =
        static_cast<char>(user[static_cast<size_t>(i)] ^ ((ulen + REMOTE_SCRAMBLE + i) & 0xff));
  user.resize(strnlen(user.c_str(), user.size()));
  if (!recv_text(&empty)) return false;

  char host[256] = "";
  gethostname(host, sizeof host - 1);
  const auto hlen = static_cast<int32_t>(strlen(host) + 1);
  if (!send_all(&hlen, 4) || !send_all(host, static_cast<size_t>(hlen))) return false;

  const std::string me = own_user();
  std::string wanted = user;
  wanted.erase(0, wanted.find_first_not_of(" \t"));
  wanted.erase(wanted.find_last_not_of(" \t") + 1);
  int32_t status = 0;
  const char *allow_root = getenv("VRELSERV_ALLOW_ROOT");
  if (version != REMOTE_VERSION_TEXT)
    status = REMOTE_VERSION_MISMATCH;
  else if (getuid() == 0 && (allow_root == nullptr || strcmp(allow_root, "1") != 0))
    status = REMOTE_SERVER_IS_ROOT;
  else if (login != me || (!wanted.empty() && wanted != me))
    status = REMOTE_ACCESS_DENIED;
  return send_all(&status, 4) && status >= 0;
}

int Connection::open_path(const std::string &path, int flags, int mode) {
  if (root_fd_ == -1) return open(path.c_str(), flags | O_CLOEXEC, mode);
  if (root_fd_ < 0) {
    errno = EACCES;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? static_cast<uint64_t>(mode & 07777) : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, root_fd_, path.c_str(), &how, sizeof how));
}

int Connection::unlink_path(const std::string &path) {
  if (root_fd_ == -1) return unlink(path.c_str());
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int d = open_path(dir, O_PATH | O_DIRECTORY, 0);
  if (d < 0) return -1;
  int r = unlinkat(d, base.c_str(), 0);
  const int e = errno;
  close(d);
  errno = e;
  return r;
}

int local_flags(int wire) {
  int f = O_RDONLY;
  if (wire & REMOTE_O_WRONLY) f |= O_WRONLY;
  if (wire & REMOTE_O_RDWR) f |= O_RDWR;
  if (wire & (REMOTE_O_NONBLOCK | REMOTE_O_NDELAY)) f |= O_NONBLOCK;
  if (wire & REMOTE_O_CREAT) f |= O_CREAT;
  if (wire & REMOTE_O_TRUNC) f |= O_TRUNC;
  if (wire & REMOTE_O_EXCL) f |= O_EXCL;
  if (wire & REMOTE_O_NOCTTY) f |= O_NOCTTY;
  if (wire & REMOTE_O_SYNC) f |= O_SYNC;
  if (wire & REMOTE_O_DIRECT) f |= O_DIRECT;
  return f;
}

bool only_ulvan(const char *modules) {
  if (*modules == '\0') return true;
  return strncmp(modules, "ulvan", 5) == 0 && (modules[5] == '\0' || modules[5] == '/');
}

bool Connection::do_open() {
  remote_open_record rec;
  if (!recv_all(&rec, sizeof rec)) return false;
  rec.path[REMOTE_PATH_MAX - 1] = rec.modules[REMOTE_PATH_MAX - 1] =
      rec.directory[REMOTE_PATH_MAX - 1] = '\0';
  if (!only_ulvan(rec.modules)) return send_reply(-1, ENOTSUP);
  std::string path = rec.path;
  if (path.empty()) return send_reply(-1, ENOENT);
  if (path[0] != '/') path = std::string(rec.directory) + "/" + path;
  // Opened without waiting (a FIFO would wait for its other end), and only what a file
  // server serves: a regular file or a directory.
  const int flags = local_flags(rec.flags);
  int fd = open_path(path, flags | O_NONBLOCK, rec.mode);
  if (fd < 0) return send_reply(-1, errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    close(fd);
    return send_reply(-1, EPERM);
  }
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  files_[fd].path = path;
  files_[fd].regular = S_ISREG(st.st_mode);
  return send_reply(fd, 0);
}

int32_t Connection::io(int fd, bool write, char *buf, int32_t n, int64_t offset, int whence) {
  if (devnull_) {
    if (!write) memset(buf, 0, static_cast<size_t>(n));
    return n;
  }
  ssize_t r;
  if (whence == 0) {
    r = write ? pwrite(fd, buf, static_cast<size_t>(n), offset)
              : pread(fd, buf, static_cast<size_t>(n), offset);
  } else {
    if ((whence == 1 || whence == 2) && lseek(fd, offset, whence) < 0) return -1;
    r = write ? ::write(fd, buf, static_cast<size_t>(n)) : read(fd, buf, static_cast<size_t>(n));
  }
  return static_cast<int32_t>(r);
}

// A synchronous read of a regular file moves the file's pages through a pipe to the socket
// without copying them: the pages go into the pipe first, so that the reply can say how many
// bytes follow; what the pipe cannot take is read into the buffer and sent after them.
// 1 when served, 0 when the request is left to the copying path, -1 when the connection
// failed.
int Connection::spliced_read(const remote_header &h) {
  if (devnull_ || h.nbytes <= 0 || !files_[h.fd].regular || pipe_size_ == 1) return 0;
  if (pipe_size_ == 0) {
    pipe_size_ = 1;
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
    const int size = fcntl(pipe_[1], F_GETPIPE_SZ);
    if (size < 65536) return 0;
    pipe_size_ = static_cast<size_t>(size);
  }
  const size_t n = static_cast<size_t>(h.nbytes < kMaxData ? h.nbytes : kMaxData);
  if (n > pipe_size_ + kKeptBuffer) return 0;
  loff_t offset = h.offset;
  loff_t *at = h.whence == 0 ? &offset : nullptr;
  if ((h.whence == 1 || h.whence == 2) && lseek(h.fd, h.offset, h.whence) < 0)
    return send_reply(-1, errno) ? 1 : -1;
  size_t in_pipe = 0;
  int error = 0;
  while (in_pipe < n) {
    const ssize_t r = splice(h.fd, at, pipe_[1], nullptr, n - in_pipe, SPLICE_F_NONBLOCK);
    if (r > 0) {
      in_pipe += static_cast<size_t>(r);
    } else if (r == 0 || (r < 0 && errno == EAGAIN)) {
      break;  // the end of the file, or a full pipe
    } else if (r < 0 && errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (in_pipe == 0 && (error == EINVAL || error == ENOSYS)) {
    pipe_size_ = 1;  // a file the pipe does not take: the copying path from now on
    return 0;
  }
  if (in_pipe == 0 && error != 0) return send_reply(-1, error) ? 1 : -1;
  // The rest of the count, when the pipe was full, is read the usual way.
  size_t rest = 0;
  char *buf = nullptr;
  if (in_pipe < n && error == 0) {
    buf = buffer(n - in_pipe);
    const ssize_t r = buf == nullptr ? -1
                      : at != nullptr ? pread(h.fd, buf, n - in_pipe, offset)
                                      : read(h.fd, buf, n - in_pipe);
    rest = r > 0 ? static_cast<size_t>(r) : 0;
  }
  const remote_reply reply{static_cast<int32_t>(in_pipe + rest), 0};
  if (!send_all(&reply, sizeof reply)) return -1;
  for (size_t left = in_pipe; left > 0;) {
    const ssize_t r = splice(pipe_[0], nullptr, sock_, nullptr, left, SPLICE_F_NONBLOCK);
    if (r > 0)
      left -= static_cast<size_t>(r);
    else if (!(r < 0 && errno == EINTR) && (!would_block(r) || !wait(POLLOUT, stall_ms_)))
      return -1;
  }
  const bool ok = rest == 0 || send_all(buf, rest);
  trim_buffer();
  return ok ? 1 : -1;
}

bool Connection::do_transfer(const remote_header &h, bool async) {
  if (h.nbytes < 0) return false;
  const bool write = (h.code & 1) != 0;
  if (!write && !async && known(h.fd)) {
    if (const int served = spliced_read(h); served != 0) return served > 0;
  }
  const size_t piece = static_cast<size_t>(h.nbytes < kMaxData ? h.nbytes : kMaxData);
  if (async) {
    // A result waits for its suspend; the waiting results of a connection are bounded, and
    // a request beyond the bound is refused before anything is done.
    Pending *old = nullptr;
    if (auto it = pending_.find(h.uid); it != pending_.end()) old = &it->second;
    const int64_t kept = pending_bytes_ - (old != nullptr ? static_cast<int64_t>(old->data.size()) : 0);
    if ((old == nullptr && pending_.size() >= kMaxPending) ||
        (!write && kept + static_cast<int64_t>(piece) > kMaxPendingBytes)) {
      if (write && !drop(h.nbytes)) return false;
      return send_reply(-1, EAGAIN);
    }
  }
  int32_t result = -1, error = EBADF;
  char *buf = buffer(piece);
  if (buf == nullptr) {
    if (write && !drop(h.nbytes)) return false;
    return send_reply(-1, ENOMEM);
  }
  if (!write) {
    // A read is served up to one piece: a shorter answer is a legal read result.
    if (known(h.fd)) {
      errno = 0;
      result = io(h.fd, false, buf, static_cast<int32_t>(piece), h.offset, h.whence);
      error = result < 0 ? errno : 0;
    }
  } else {
    // A write's data are taken and written in pieces, so that no request needs more memory
    // than one piece; after a failure the rest is read and dropped.
    int64_t offset = h.offset, written = 0, rest = h.nbytes;
    int whence = h.whence, first_error = 0;
    bool stopped = !known(h.fd);
    // One call also for a count of 0, so that it gets the system's answer.
    for (bool first = true; first || rest > 0; first = false) {
      const auto n = static_cast<int32_t>(rest < static_cast<int64_t>(piece)
                                              ? rest : static_cast<int64_t>(piece));
      if (n > 0 && !recv_all(buf, static_cast<size_t>(n))) return false;
      rest -= n;
      if (stopped) continue;
      errno = 0;
      const int32_t r = io(h.fd, true, buf, n, offset, whence);
      if (r < 0) {
        first_error = errno;
        stopped = true;
        continue;
      }
      written += r;
      if (whence == 0) offset += r; else whence = -1;  // go on from where the piece ended
      if (r < n) stopped = true;
    }
    if (!known(h.fd)) {
      result = -1, error = EBADF;
    } else if (written == 0 && first_error != 0) {
      result = -1, error = first_error;
    } else {
      result = static_cast<int32_t>(written), error = 0;
    }
  }
  bool ok;
  if (async) {
    Pending &p = pending_[h.uid];
    pending_bytes_ -= static_cast<int64_t>(p.data.size());
    p.code = h.code;
    p.result = result;
    p.error = error;
    p.data.assign(buf, buf + (!write && result > 0 ? result : 0));
    pending_bytes_ += static_cast<int64_t>(p.data.size());
    ok = send_reply(0, 0);
  } else {
    const remote_reply r{result, error};
    ok = send_all(&r, sizeof r, buf, !write && result > 0 ? static_cast<size_t>(result) : 0);
  }
  trim_buffer();
  return ok;
}

bool Connection::do_suspend(const remote_header &h) {
  if (h.arg < 1 || h.arg > REMOTE_LIST_MAX) return false;
  std::vector<int32_t> uids(static_cast<size_t>(h.arg));
  uids[0] = h.uid;
  if (h.arg > 1 && !recv_all(uids.data(), 4 * uids.size())) return false;
  for (size_t i = 0; i < uids.size(); ++i) {
    auto it = pending_.find(uids[i]);
    if (it == pending_.end()) continue;
    Pending p = std::move(it->second);
    pending_.erase(it);
    pending_bytes_ -= static_cast<int64_t>(p.data.size());
    const remote_suspend_reply r{static_cast<int32_t>(i), 0, p.result, p.error};
    const bool data = (p.code == kARead || p.code == kArSuspend) && p.result > 0;
    return send_all(&r, sizeof r, p.data.data(), data ? p.data.size() : 0);
  }
  const remote_suspend_reply none{-1, 0, -1, EINVAL};
  return send_all(&none, sizeof none);
}

bool Connection::do_listio(const remote_header &h) {
  const int m = h.whence;
  if (m < 0 || m > REMOTE_LIST_MAX) return false;
  std::vector<remote_header> subs(static_cast<size_t>(m));
  if (m > 0 && !recv_all(subs.data(), subs.size() * sizeof(remote_header))) return false;
  int64_t total = 0, read_total = 0;
  for (const remote_header &s : subs) {
    if (s.nbytes < 0 || s.nbytes > kMaxData) return false;
    total += s.nbytes;
    if (!(s.code & 1)) read_total += s.nbytes;
  }
  if (total > kMaxData) return false;
  std::vector<std::vector<char>> bufs(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    const remote_header &s = subs[static_cast<size_t>(i)];
    bufs[static_cast<size_t>(i)].resize(static_cast<size_t>(s.nbytes));
    if ((s.code & 1) && s.nbytes > 0 &&
        !recv_all(bufs[static_cast<size_t>(i)].data(), static_cast<size_t>(s.nbytes)))
      return false;
  }
  std::vector<remote_reply> results(static_cast<size_t>(m));
  int32_t value = 0, first_error = 0;
  for (int i = 0; i < m; ++i) {
    const remote_header &s = subs[static_cast<size_t>(i)];
    remote_reply &r = results[static_cast<size_t>(i)];
    if (!known(s.fd)) {
      r = {-1, EBADF};
    } else {
      errno = 0;
      r.value = io(s.fd, s.code & 1, bufs[static_cast<size_t>(i)].data(), s.nbytes, s.offset,
                   s.whence);
      r.error = r.value < 0 ? errno : 0;
    }
    if (r.value < 0 && value == 0) value = -1, first_error = r.error;
  }
  if (!send_reply(value, first_error)) return false;
  if (h.arg != 0) return true;
  if (m > 0 && !send_all(results.data(), results.size() * sizeof(remote_reply))) return false;
  const bool scatter = h.nbytes >= 0 && read_total <= REMOTE_GATHER_MAX;
  if (scatter) {
    std::vector<char> block(static_cast<size_t>(read_total));
    size_t at = 0;
    for (int i = 0; i < m; ++i) {
      const remote_header &s = subs[static_cast<size_t>(i)];
      const int32_t got = results[static_cast<size_t>(i)].value;
      if ((s.code & 1) || got <= 0) continue;
      memcpy(block.data() + at, bufs[static_cast<size_t>(i)].data(), static_cast<size_t>(got));
      at += static_cast<size_t>(s.nbytes);
    }
    return block.empty() || send_all(block.data(), block.size());
  }
  for (int i = 0; i < m; ++i) {
    const remote_header &s = subs[static_cast<size_t>(i)];
    const int32_t got = results[static_cast<size_t>(i)].value;
    if ((s.code & 1) || got <= 0) continue;
    if (!send_all(bufs[static_cast<size_t>(i)].data(), static_cast<size_t>(got))) return false;
  }
  return true;
}

bool Connection::do_fcntl(const remote_header &h) {
  int32_t value = -1;
  if (known(h.fd)) {
    OpenFile &f = files_[h.fd];
    switch (h.arg) {
      case kGetVfsType: {
        struct statfs fs;
        value = fstatfs(h.fd, &fs) == 0 ? static_cast<int32_t>(fs.f_type) : -1;
        break;
      }
      case kUnlink:
        value = unlink_path(f.path);
        break;
      case kMarkAsUnlink:
        f.unlink_at_close = true;
        value = 0;
        break;
      case kGetAltName: {
        const auto len = static_cast<int32_t>(f.path.size() + 1);
        return send_all(&len, 4) && send_all(f.path.c_str(), static_cast<size_t>(len));
      }
      default:
        break;
    }
  }
  return send_all(&value, 4);
}

bool Connection::do_status(const remote_header &h) {
  if (!known(h.fd)) return send_reply(-1, EBADF);
  if (h.code == kFfinfo) {
    remote_ffinfo_record r{{4096, 4096, 4096, 2097152}};
    return send_reply(0, 0) && send_all(&r, sizeof r);
  }
  struct stat st;
  if (fstat(h.fd, &st) != 0) return send_reply(-1, errno);
  remote_stat_record r{{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                        st.st_mode, static_cast<int64_t>(st.st_nlink), st.st_uid, st.st_gid,
                        st.st_size, st.st_atime, st.st_mtime, st.st_ctime, st.st_blksize,
                        st.st_blocks}};
  return send_reply(0, 0) && send_all(&r, sizeof r);
}

bool Connection::serve(const remote_header &h) {
  switch (h.code) {
    case kRead:
    case kWrite:
      return do_transfer(h, false);
    case kARead:
    case kAWrite:
      return do_transfer(h, true);
    case kSuspend:
      return do_suspend(h);
    case kListio:
      return do_listio(h);
    case kOpen:
      return do_open();
    case kClose: {
      if (!known(h.fd)) return send_reply(-1, EBADF);
      OpenFile f = files_[h.fd];
      files_.erase(h.fd);
      int r = close(h.fd);
      int e = r < 0 ? errno : 0;
      if (f.unlink_at_close) unlink_path(f.path);
      return send_reply(r, e);
    }
    case kSeek: {
      remote_seek_reply r{-1, EBADF, 0};
      if (known(h.fd)) {
        r.value = lseek(h.fd, h.offset, h.whence);
        r.error = r.value < 0 ? errno : 0;
      }
      return send_all(&r, sizeof r);
    }
    case kTrunc: {
      if (!known(h.fd)) return send_reply(-1, EBADF);
      int r = ftruncate(h.fd, h.offset);
      return send_reply(r, r < 0 ? errno : 0);
    }
    case kFstat64:
    case kFstat:
    case kFfinfo:
      return do_status(h);
    case kSync: {
      if (!known(h.fd)) return send_reply(-1, EBADF);
      int r = fsync(h.fd);
      return send_reply(r, r < 0 ? errno : 0);
    }
    case kFlush:
      return known(h.fd) ? send_reply(0, 0) : send_reply(-1, EBADF);
    case kFcntl:
      return do_fcntl(h);
    case kServerCmd:
      if (h.arg == REMOTE_CMD_ENVIRONMENT) {
        if (h.nbytes < 1 || h.nbytes > kMaxText) return false;
        std::string item(static_cast<size_t>(h.nbytes), '\0');
        if (!recv_all(item.data(), item.size())) return false;
        item.resize(strnlen(item.c_str(), item.size()));
        if (size_t eq = item.find('='); eq != std::string::npos && eq > 0)
          setenv(item.substr(0, eq).c_str(), item.c_str() + eq + 1, 1);
      } else if (h.arg == REMOTE_CMD_DEVNULL) {
        devnull_ = true;
      }
      return true;  // server commands have no answer
    default:
      return send_reply(-1, ENOSYS);
  }
}

int Connection::run() {
  if (!handshake()) return 1;
  remote_header h;
  while (recv_all(&h, sizeof h, true)) {
    if (!serve(h)) return 2;
  }
  return 0;
}

}  // namespace

extern "C" int HandleChild(int sock) {
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Every wait is the server's own poll with its bound: no call on the socket may block.
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  Connection c(sock);
  return c.run();
}
