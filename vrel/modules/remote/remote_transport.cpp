// The remote module's transport on a server connection: exact-length sends and receives
// whose every wait is bounded by the request time-out, the locked exchange every request
// makes, and the loss of a connection, after which its requests fail at once.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "remote.h"
#include "remote_iov.h"

namespace {

constexpr long kDefaultTimeout = 300;

long timeout_seconds = -1;  // read once per process

// errno of a send or receive that moved nothing: a time-out or a broken stream.
int transfer_error(ssize_t r) {
  if (r == 0) return EIO;
  return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : EIO;
}

}  // namespace

extern "C" {

int remote_request_timeout(void) {
  if (timeout_seconds < 0) {
    const char *v = _vrel_kio()->getenv("VREL_REMOTE_TIMEOUT");
    const long n = v != nullptr && *v != '\0' ? VREL_str_to_long(v) : kDefaultTimeout;
    timeout_seconds = n < 0 || n > 86400 * 365 ? kDefaultTimeout : n;
  }
  return static_cast<int>(timeout_seconds);
}

void remote_bound_waits(int sock) {
  const timeval tv{remote_request_timeout(), 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int remote_send_all(int sock, const void *a, size_t na, const void *b, size_t nb) {
  iovec iov[2] = {{const_cast<void *>(a), na}, {const_cast<void *>(b), nb}};
  for (int first = remote_iov_advance(iov, 0, 2, 0); first < 2;) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = static_cast<size_t>(2 - first);
    const ssize_t r = sendmsg(sock, &m, MSG_NOSIGNAL);
    if (r > 0)
      first = remote_iov_advance(iov, first, 2, static_cast<size_t>(r));
    else if (!(r < 0 && errno == EINTR))
      return transfer_error(r);
  }
  return 0;
}

int remote_recv_all(int sock, void *buffer, size_t n) {
  auto *p = static_cast<char *>(buffer);
  while (n > 0) {
    ssize_t r = recv(sock, p, n, MSG_WAITALL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return transfer_error(r);
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

void remote_connection_lost(remote_file *rf, int error) {
  remote_server *sv = rf->server;
  if (__atomic_exchange_n(&sv->lost, 1, __ATOMIC_ACQ_REL) != 0) return;
  // The stream is out of step for good: the server is told at once that the client went.
  shutdown(sv->sock, SHUT_RDWR);
  char line[512];
  snprintf(line, sizeof line,
           "Remote module : connection to server %s:%d on socket %d lost: %s; every later "
           "request on it fails with EIO\n",
           sv->hostname, sv->actual_port, sv->sock, strerror(error));
  FILE *out = VREL_file != nullptr ? VREL_file : stderr;
  fputs(line, out);
  fflush(out);
  if (rf->stats != nullptr && rf->stats != out) {
    fputs(line, rf->stats);
    fflush(rf->stats);
  }
}

}  // extern "C"

RemoteExchange::RemoteExchange(remote_file *rf) : rf_(rf), sv_(rf->server) {
  const double start = rtc_vrel();
  remote_lock(sv_);
  rf->lock_wait += rtc_vrel() - start;
  ++rf->exchanges;
  if (__atomic_load_n(&sv_->lost, __ATOMIC_ACQUIRE) != 0) error_ = EIO;
}

RemoteExchange::~RemoteExchange() { remote_unlock(sv_); }

bool RemoteExchange::failed(int error) {
  if (error_ == 0) {
    error_ = error;
    remote_connection_lost(rf_, error);
  }
  return false;
}

bool RemoteExchange::send(const void *a, size_t na, const void *b, size_t nb) {
  if (error_ != 0) return false;
  const int e = remote_send_all(sv_->sock, a, na, b, nb);
  return e == 0 || failed(e);
}

bool RemoteExchange::recv(void *data, size_t n) {
  if (error_ != 0) return false;
  const int e = remote_recv_all(sv_->sock, data, n);
  return e == 0 || failed(e);
}

bool RemoteExchange::drain(int64_t n) {
  char scratch[4096];
  for (; n > 0 && recv(scratch, static_cast<size_t>(std::min<int64_t>(n, sizeof scratch)));
       n -= static_cast<int64_t>(sizeof scratch)) {
  }
  return n <= 0;
}
