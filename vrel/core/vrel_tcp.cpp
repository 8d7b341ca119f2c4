// TCP helpers: client start with an optional connect time-out, buffer sizes, exact-length
// transfer loops, and the server-side helpers of the same family (exported, unused here).
#include "vrel_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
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

// A one-line failure text into the caller's buffer (cut to its size) and the log.
__attribute__((format(printf, 3, 4))) void fail_text(char *buffer, int size,
                                                     const char *format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (buffer != nullptr && size > 0) snprintf(buffer, static_cast<size_t>(size), "%s", line);
  if (_rt_log != nullptr) {
    fprintf(_rt_log, "%s\n", line);
    fflush(_rt_log);
  }
}

int close_socket(int sock) { return _vrel_kio()->close(sock); }

bool set_blocking(int sock, bool blocking) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(sock, F_SETFL, flags) == 0;
}

// The first IPv4 address of host with port, or false (errno set from h_errno's lookup).
bool resolve(const char *host, int port, sockaddr_in *address) {
  hostent *h = gethostbyname(host);
  if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
    if (errno == 0) errno = ENOENT;
    return false;
  }
  memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&address->sin_addr, h->h_addr_list[0], sizeof address->sin_addr);
  return true;
}

// Shared loop of SCK_Send and SCK_Recv.
template <typename Call>
int transfer_all(int count, Call call, int *passes, int *last) {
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
      continue;
    } else {
      break;
    }
  }
  return moved;
}

int last_port_tried = 10000;

}  // namespace

extern "C" {

int connect_w_to(int sock, const struct sockaddr *address, socklen_t length, int timeout) {
  if (!set_blocking(sock, false)) return -1;
  int result = 0;
  if (connect(sock, address, length) != 0) {
    if (errno != EINPROGRESS) {
      result = -1;
    } else {
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(sock, &writable);
      timeval tv{timeout, 0};
      int n = select(sock + 1, nullptr, &writable, nullptr, &tv);
      if (n < 1) {
        if (n == 0) errno = ETIMEDOUT;
        result = -1;
      } else {
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
          result = -1;
        else
          result = so_error;
      }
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
  _rt_log = log;
  if (host == nullptr) host = "";
  sockaddr_in address;
  errno = 0;
  if (!resolve(host, port, &address)) {
    *error = errno;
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
      &passes, &last);
  if (_remote_tcp_debug && _rt_log != nullptr) {
    fprintf(_rt_log, "SCK_Send : nb=%d np=%d ncopy=%d\n", count, passes, moved);
    fflush(_rt_log);
  }
  return moved;
}

int SCK_Recv(void *buffer, int count, int sock) {
  if (count <= 0) return 0;
  auto *p = static_cast<char *>(buffer);
  int passes, last;
  int moved = transfer_all(
      count, [&](int done, size_t rest) { return recv(sock, p + done, rest, 0); }, &passes,
      &last);
  if (_remote_tcp_debug && _rt_log != nullptr) {
    const int e = errno;
    fprintf(_rt_log, "SCK_Recv : nb=%d np=%d ncopy=%d\n", count, passes, moved);
    if (moved < count)
      fprintf(_rt_log, "Recv : ncopy=%d != nb=%d  n=%d np=%d errno=%d\n", moved, count, last,
              passes, e);
    fflush(_rt_log);
  }
  return moved;
}

void setBufferSize(int sock, int size) {
  if (_rt_log != nullptr) fprintf(_rt_log, " setBufferSize to %d\n", size);
  if (size >= 1) {
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
      printf(getmsg_zeltk_vrel(39), strerror(errno));
      return;
    }
  }
  if (_rt_log == nullptr) return;
  int rcv = 0, snd = 0;
  socklen_t len = sizeof rcv;
  if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) {
    printf(getmsg_zeltk_vrel(35), strerror(errno));
    return;
  }
  fprintf(_rt_log, " rcvBufferSize=%d\n", rcv);
  len = sizeof snd;
  if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) {
    printf(getmsg_zeltk_vrel(35), strerror(errno));
    return;
  }
  fprintf(_rt_log, " sndBufferSize=%d\n", snd);
  fflush(_rt_log);
}

int getBufferSize(int sock) {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return -1;
  return size;
}

int SCK_StartServer(const char *host, int port, int buffer_size, FILE *log) {
  _rt_log = log;
  sockaddr_in address;
  if (host == nullptr || !resolve(host, port, &address)) {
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
    hostent *h = gethostbyaddr(&peer.sin_addr, sizeof peer.sin_addr, AF_INET);
    strcpy(host_name, h != nullptr && h->h_name != nullptr ? h->h_name : dotted);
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
    if (getservbyport(htons(static_cast<uint16_t>(port)), "tcp") != nullptr ||
        getservbyport(htons(static_cast<uint16_t>(port)), "udp") != nullptr)
      continue;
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
