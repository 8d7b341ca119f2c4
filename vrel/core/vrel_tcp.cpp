// TCP helpers: client start with an optional connect time-out, buffer sizes, exact-length
// transfer loops, and the server-side helpers of the same family (exported, unused here).
// Also the pieces every client of the library shares: the thread-safe resolver and the
// transfers bounded by a deadline.
//
// - Names are resolved with getaddrinfo and getnameinfo, which are safe in any thread (the
//   library resolves outside its global lock); services are looked up with getservbyport_r.
// - Waits use poll, never select: a program may have thousands of descriptors open, and a
//   descriptor of 1024 or above does not fit an fd_set.
// - A connect time-out sets ETIMEDOUT; sends never raise SIGPIPE.
#include "vrel_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vrel_module.h"

extern "C" {
FILE *_rt_log = nullptr;
int _remote_tcp_debug = 0;
}

namespace {

// _rt_log is one process-wide word that client starts in any thread set (the last one
// wins): it is read and written atomically, and each helper reads it once.
FILE *rt_log() { return __atomic_load_n(&_rt_log, __ATOMIC_RELAXED); }
void set_rt_log(FILE *log) { __atomic_store_n(&_rt_log, log, __ATOMIC_RELAXED); }

// A one-line failure text into the caller's buffer (cut to its size) and the log.
__attribute__((format(printf, 3, 4))) void fail_text(char *buffer, int size,
                                                     const char *format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (buffer != nullptr && size > 0) snprintf(buffer, static_cast<size_t>(size), "%s", line);
  if (FILE *log = rt_log()) {
    fprintf(log, "%s\n", line);
    fflush(log);
  }
}

int close_socket(int sock) { return _vrel_kio()->close(sock); }

bool set_blocking(int sock, bool blocking) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(sock, F_SETFL, flags) == 0;
}

// Waits until sock is ready for `events` or timeout_ms passes: 1 ready, 0 time-out (errno
// ETIMEDOUT), -1 failure.
int wait_for(int sock, short events, int64_t timeout_ms) {
  pollfd p{sock, events, 0};
  const int ms = timeout_ms < 0 ? 0 : timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
  int n = poll(&p, 1, ms);
  if (n == 0) errno = ETIMEDOUT;
  return n;
}

// Shared loop of every transfer: `call` moves bytes at an offset; `wait` is asked before
// a retry after EAGAIN or EINTR and returns false to give up.
template <typename Call, typename Wait>
int transfer_all(int count, Call call, Wait wait, int *passes, int *last) {
  int moved = 0;
  *passes = 0;
  *last = 0;
  while (moved < count) {
    ++*passes;
    ssize_t r = call(moved, static_cast<size_t>(count - moved));
    *last = static_cast<int>(r);
    if (r > 0) {
      moved += static_cast<int>(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait()) break;
    } else {
      break;
    }
  }
  return moved;
}

// Blocking sockets: EAGAIN and EINTR are tried again at once.
bool retry_at_once() { return true; }

// One transfer against a deadline: every call is non-blocking and every wait is bounded by
// the time left.
template <typename Call>
int transfer_by(int sock, int count, short events, int64_t deadline_ms, Call call) {
  if (count <= 0) return 0;
  auto wait = [&] {
    const int64_t left = deadline_ms - _vrel_now_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    return wait_for(sock, events, left) > 0;
  };
  // The end of the stream leaves errno 0, so that a caller can tell it from a failure.
  auto call_once = [&](int done, size_t rest) {
    const ssize_t r = call(done, rest);
    if (r == 0) errno = 0;
    return r;
  };
  int passes, last;
  return transfer_all(count, call_once, wait, &passes, &last);
}

int last_port_tried = 10000;

// Whether the services database names the port for the protocol; looked up into a record of
// our own (getservbyport's is the whole program's).
bool named_service(int port, const char *protocol) {
  servent entry, *found = nullptr;
  char work[4096];
  return getservbyport_r(htons(static_cast<uint16_t>(port)), protocol, &entry, work, sizeof work,
                         &found) == 0 &&
         found != nullptr;
}

}  // namespace

extern "C" {

int _vrel_resolve_ipv4(const char *host, int port, struct sockaddr_in *address, int *error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int r = getaddrinfo(host != nullptr ? host : "", nullptr, &hints, &found);
  if (r != 0 || found == nullptr || found->ai_addrlen < sizeof(sockaddr_in)) {
    int e = ENOENT;
    if (r == EAI_SYSTEM && errno != 0) e = errno;
    if (r == EAI_AGAIN) e = EAGAIN;
    if (r == EAI_MEMORY) e = ENOMEM;
    if (found != nullptr) freeaddrinfo(found);
    if (error != nullptr) *error = e;
    errno = e;
    return -1;
  }
  memcpy(address, found->ai_addr, sizeof *address);
  address->sin_port = htons(static_cast<uint16_t>(port));
  freeaddrinfo(found);
  if (error != nullptr) *error = 0;
  return 0;
}

int _vrel_peer_host(const struct sockaddr_in *peer, char *out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  if (getnameinfo(reinterpret_cast<const sockaddr *>(peer), sizeof *peer, out,
                  static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD) == 0)
    return 0;
  const auto *b = reinterpret_cast<const unsigned char *>(&peer->sin_addr);
  snprintf(out, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return -1;
}

int64_t _vrel_now_ms(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int _vrel_send_by(int sock, const void *buffer, int count, int64_t deadline_ms) {
  const auto *p = static_cast<const char *>(buffer);
  return transfer_by(sock, count, POLLOUT, deadline_ms, [&](int done, size_t rest) {
    return send(sock, p + done, rest, MSG_NOSIGNAL | MSG_DONTWAIT);
  });
}

int _vrel_recv_by(int sock, void *buffer, int count, int64_t deadline_ms) {
  auto *p = static_cast<char *>(buffer);
  return transfer_by(sock, count, POLLIN, deadline_ms, [&](int done, size_t rest) {
    return recv(sock, p + done, rest, MSG_DONTWAIT);
  });
}

int connect_w_to(int sock, const struct sockaddr *address, socklen_t length, int timeout) {
  if (!set_blocking(sock, false)) return -1;
  int result = 0;
  if (connect(sock, address, length) != 0) {
    if (errno != EINPROGRESS) {
      result = -1;
    } else if (wait_for(sock, POLLOUT, static_cast<int64_t>(timeout) * 1000) < 1) {
      result = -1;  // time-out (ETIMEDOUT) or a failed wait, EINTR included
    } else {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
        result = -1;
      else
        result = so_error;
    }
  }
  const int saved = errno;
  if (!set_blocking(sock, true)) return -1;
  errno = saved;
  return result;
}

int SCK_StartClient(const char *host, int port, int timeout, int buffer_size, FILE *log,
                    char *error_text, int error_size, int *error) {
  int scratch = 0;
  if (error == nullptr) error = &scratch;
  *error = 0;
  set_rt_log(log);
  if (host == nullptr) host = "";
  sockaddr_in address;
  if (_vrel_resolve_ipv4(host, port, &address, error) != 0) {
    fail_text(error_text, error_size, "SCK_StartClient : unknown server \"%s\"\n", host);
    return -1;
  }
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    *error = errno;
    fail_text(error_text, error_size, "SCK_StartClient : socket error : %s:%d errno=%d\n", host,
              port, *error);
    return -1;
  }
  int on = 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    *error = errno;
    fail_text(error_text, error_size, "SCK_StartClient : setsockopt error : %s:%d errno=%d\n",
              host, port, *error);
    close_socket(sock);
    return -1;
  }
  setBufferSize(sock, buffer_size);
  int r;
  if (timeout <= 0) {
    r = connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address);
  } else {
    r = connect_w_to(sock, reinterpret_cast<sockaddr *>(&address), sizeof address, timeout);
  }
  if (r == 0) return sock;
  *error = r > 0 ? r : errno;
  fail_text(error_text, error_size, "SCK_StartClient : Unable to connect to %s:%d errno=%d\n",
            host, port, *error);
  close_socket(sock);
  return -1;
}

int SCK_Send(const void *buffer, int count, int sock) {
  if (count <= 0) return 0;
  const auto *p = static_cast<const char *>(buffer);
  int passes, last;
  int moved = transfer_all(
      count, [&](int done, size_t rest) { return send(sock, p + done, rest, MSG_NOSIGNAL); },
      retry_at_once, &passes, &last);
  FILE *log = rt_log();
  if (_remote_tcp_debug && log != nullptr) {
    fprintf(log, "SCK_Send : nb=%d np=%d ncopy=%d\n", count, passes, moved);
    fflush(log);
  }
  return moved;
}

int SCK_Recv(void *buffer, int count, int sock) {
  if (count <= 0) return 0;
  auto *p = static_cast<char *>(buffer);
  int passes, last;
  int moved = transfer_all(
      count, [&](int done, size_t rest) { return recv(sock, p + done, rest, 0); },
      retry_at_once, &passes, &last);
  FILE *log = rt_log();
  if (_remote_tcp_debug && log != nullptr) {
    const int e = errno;
    fprintf(log, "SCK_Recv : nb=%d np=%d ncopy=%d\n", count, passes, moved);
    if (moved < count)
      fprintf(log, "Recv : ncopy=%d != nb=%d  n=%d np=%d errno=%d\n", moved, count, last, passes,
              e);
    fflush(log);
  }
  return moved;
}

void setBufferSize(int sock, int size) {
  FILE *log = rt_log();
  if (log != nullptr) fprintf(log, " setBufferSize to %d\n", size);
  if (size >= 1) {
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
      printf(getmsg_zeltk_vrel(39), strerror(errno));
      return;
    }
  }
  if (log == nullptr) return;
  int rcv = 0, snd = 0;
  socklen_t len = sizeof rcv;
  if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) {
    printf(getmsg_zeltk_vrel(35), strerror(errno));
    return;
  }
  fprintf(log, " rcvBufferSize=%d\n", rcv);
  len = sizeof snd;
  if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) {
    printf(getmsg_zeltk_vrel(35), strerror(errno));
    return;
  }
  fprintf(log, " sndBufferSize=%d\n", snd);
  fflush(log);
}

int getBufferSize(int sock) {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return -1;
  return size;
}

int SCK_StartServer(const char *host, int port, int buffer_size, FILE *log) {
  set_rt_log(log);
  sockaddr_in address;
  if (host == nullptr || _vrel_resolve_ipv4(host, port, &address, nullptr) != 0) {
    fprintf(stderr, getmsg_zeltk_vrel(11), host != nullptr ? host : "");
    return -1;
  }
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    perror("socket");
    return -1;
  }
  if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    perror("bind");
    close_socket(sock);
    return -1;
  }
  setBufferSize(sock, buffer_size);
  if (listen(sock, 128) != 0) {
    perror("listen");
    exit(errno);
  }
  return sock;
}

int SCK_ServerAccept(int listener, char *host_name, void *, char *address_text) {
  sockaddr_in peer;
  socklen_t len;
  int sock;
  do {
    len = sizeof peer;
    sock = accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
  } while (sock < 0 && errno == EINTR);
  if (sock < 0) {
    perror("accept");
    exit(errno);
  }
  const auto *b = reinterpret_cast<const unsigned char *>(&peer.sin_addr);
  char dotted[32];
  snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  if (address_text != nullptr) strcpy(address_text, dotted);
  if (host_name != nullptr) {
    // The callers' buffers are the traditional 256 bytes (NI_MAXHOST would be 1025).
    _vrel_peer_host(&peer, host_name, 256);
  }
  int on = 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) perror("setsockopt");
  return sock;
}

int SCK_FindPort(int sock, int *new_sock) {
  sockaddr_in address;
  socklen_t len = sizeof address;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&address), &len) != 0) {
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    perror("socket");
    return -1;
  }
  for (int tries = 0; tries < 50000; ++tries) {
    int port = ++last_port_tried;
    if (port > 65535) port = last_port_tried = 10001;
    if (named_service(port, "tcp") || named_service(port, "udp")) continue;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) continue;
    if (listen(s, 128) != 0) {
      perror("listen");
      exit(errno);
    }
    int size = getBufferSize(sock);
    if (size > 0) {
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    *new_sock = s;
    return port;
  }
  close_socket(s);
  *new_sock = -1;
  return -1;
}

void SCK_Finalize(int sock) {
  fprintf(stderr, getmsg_zeltk_vrel(2), sock);
  close_socket(sock);
  fprintf(stderr, "SCK_Finalize : after  close(%d)\n", sock);
}

void SCK_Wait(void) {}

}  // extern "C"
