// Module-policy client: when VVREL_SERVER names a server, every stack build asks it for the
// file's module list (and a possible new name) over one TCP connection per open.
//
// - The answers are text from outside: the stack builder uses them as data (expanded once,
//   never run, no option that runs a program).
// - An answer is used whole or not at all: a request that cannot be sent, a string that
//   arrives shorter than announced, or a server that stops mid-answer discards all three
//   strings, and the open goes on as if no server had answered.
// - The connect and the whole exchange are bounded by VVREL_TIMEOUT seconds (default 5);
//   the open path asks with the global lock released (vrel_policy.h).
// - Each answer string is cut to its 2047-byte buffer and the rest of it is read and
//   dropped (up to a bound), so that the stream stays in step.
// - The answer buffers belong to the asking thread: two threads asking at once do not
//   overwrite each other's answers.
#include "vrel_policy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vrel_module.h"
#include "vrel_tcp.h"

namespace {

constexpr int kDefaultPort = 7250;
constexpr int kAnswerSize = 2048;
constexpr int kErrorTextSize = 1024;
constexpr int64_t kDrainMax = 1 << 20;  // longest answer string read through to its end
constexpr char kVersion[] = "libzeltvrel.a 3.2.0.052  xLinux  64 bit addressing";
static_assert(sizeof kVersion == 51, "version text with its NUL");

struct Answer {
  char modules[kAnswerSize];
  char name[kAnswerSize];
  char message[kAnswerSize];
};

// The answer the last ask of this thread left, and whether it waits for a stack build of
// the name in `kept_name` (a prefetch).
thread_local Answer answer;
thread_local bool kept = false;
thread_local bool kept_ok = false;
thread_local char kept_name[VREL_NAME_MAX];

int timeout_setting() {
  const char *v = _vrel_getenv("VVREL_TIMEOUT", nullptr);
  if (v == nullptr || *v == '\0') return VREL_POLICY_TIMEOUT_DEFAULT;
  char *end = nullptr;
  long n = strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 1 || n > 3600) return VREL_POLICY_TIMEOUT_DEFAULT;
  return static_cast<int>(n);
}

// Receives one string into a buffer of `size` bytes through `recv_exact` (a call that
// returns the bytes it moved); false when the stream ended early or the string is too long
// to read through.
template <typename Recv>
bool recv_string(char *buffer, int size, Recv recv_exact) {
  buffer[0] = '\0';
  uint32_t len = 0;
  if (recv_exact(&len, 4) != 4) return false;
  if (len > kDrainMax) return false;
  const int keep = static_cast<int>(len) < size - 1 ? static_cast<int>(len) : size - 1;
  const int got = recv_exact(buffer, keep);
  buffer[got > 0 ? got : 0] = '\0';
  if (got != keep) return false;
  char scratch[4096];
  for (int64_t rest = static_cast<int64_t>(len) - keep; rest > 0;) {
    const int part = rest < static_cast<int64_t>(sizeof scratch) ? static_cast<int>(rest)
                                                                 : static_cast<int>(sizeof scratch);
    if (recv_exact(scratch, part) != part) return false;
    rest -= part;
  }
  return true;
}

template <typename Send>
bool send_string(const char *text, Send send_exact) {
  const uint32_t len = static_cast<uint32_t>(strlen(text) + 1);
  return send_exact(&len, 4) == 4 && send_exact(text, static_cast<int>(len)) == static_cast<int>(len);
}

const char *real_user_name(char *buffer, size_t size) {
  passwd pw, *found = nullptr;
  char work[4096];
  if (getpwuid_r(getuid(), &pw, work, sizeof work, &found) == 0 && found != nullptr)
    snprintf(buffer, size, "%s", found->pw_name);
  else
    snprintf(buffer, size, "UnknownUser");
  return buffer;
}

__attribute__((format(printf, 4, 5))) void report(FILE *stream, char *buffer, int size,
                                                  const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  if (buffer != nullptr && size > 0) vsnprintf(buffer, static_cast<size_t>(size), format, ap);
  va_end(ap);
  if (stream != nullptr && buffer != nullptr) {
    fprintf(stream, "%s\n", buffer);
    fflush(stream);
  }
}

// contact_vvrel_server with an explicit connect time-out in seconds.
int connect_server(const char *host, int port, int timeout, FILE *stream, char *error_text,
                   int error_size, int *error) {
  int scratch = 0;
  if (error == nullptr) error = &scratch;
  *error = 0;
  sockaddr_in address;
  if (_vrel_resolve_ipv4(host, port, &address, error) != 0) {
    report(stream, error_text, error_size, getmsg_zeltk_vrel(33), host, *error);
    return -1;
  }
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    *error = errno;
    report(stream, error_text, error_size, getmsg_zeltk_vrel(20), "contact_vvrel_server", host,
           port, *error);
    return -1;
  }
  int on = 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    *error = errno;
    report(stream, error_text, error_size, getmsg_zeltk_vrel(19), "contact_vvrel_server", host,
           port, *error);
    _vrel_kio()->close(sock);
    return -1;
  }
  const int r =
      connect_w_to(sock, reinterpret_cast<sockaddr *>(&address), sizeof address, timeout);
  if (r != 0) {
    *error = r > 0 ? r : errno;
    report(stream, error_text, error_size, getmsg_zeltk_vrel(32), host, port, *error);
    _vrel_kio()->close(sock);
    return -1;
  }
  return sock;
}

// One exchange with the server into `out`; false (and `out` holding nothing but the error
// text in its message) when there is no complete answer.
bool ask(const vrel_policy_target &t, const char *name, const char *program, Answer &out) {
  out.modules[0] = out.name[0] = out.message[0] = '\0';
  FILE *stream = VREL_file != nullptr ? VREL_file : stderr;
  int error = 0;
  int sock = connect_server(t.host, t.port, t.timeout, stream, out.message, kErrorTextSize, &error);
  if (sock < 0) return false;

  const int64_t deadline = _vrel_now_ms() + static_cast<int64_t>(t.timeout) * 1000;
  auto send_exact = [&](const void *p, int n) { return _vrel_send_by(sock, p, n, deadline); };
  auto recv_exact = [&](void *p, int n) { return _vrel_recv_by(sock, p, n, deadline); };
  const unsigned char one = 1;
  const uint32_t version_length = sizeof kVersion;
  char this_host[256] = "";
  gethostname(this_host, sizeof this_host - 1);
  char user[256];
  real_user_name(user, sizeof user);
  const char *prog = program != nullptr ? program : _VREL_getarg(0);
  errno = 0;
  bool ok = send_exact(&one, 1) == 1 && send_exact(&one, 1) == 1 &&
            send_exact(&version_length, 4) == 4 &&
            send_exact(kVersion, sizeof kVersion) == static_cast<int>(sizeof kVersion) &&
            send_string(this_host, send_exact) && send_string(user, send_exact) &&
            send_string(name != nullptr ? name : "", send_exact) &&
            send_string(prog != nullptr ? prog : "", send_exact);
  ok = ok && recv_string(out.modules, kAnswerSize, recv_exact) &&
       recv_string(out.name, kAnswerSize, recv_exact) &&
       recv_string(out.message, kAnswerSize, recv_exact);
  const int e = errno;
  _vrel_kio()->close(sock);
  if (ok) return true;
  out.modules[0] = out.name[0] = '\0';
  report(stream, out.message, kErrorTextSize,
         "contact_vvrel_server : no complete answer :host=%s port=%d errno=%d : the open goes "
         "on without the server",
         t.host, t.port, e);
  return false;
}

}  // namespace

extern "C" {

int _vrel_policy_target(vrel_policy_target *t) {
  const char *setting = _vrel_getenv("VVREL_SERVER", nullptr);
  if (setting == nullptr || *setting == '\0') return 0;
  snprintf(t->host, sizeof t->host, "%s", setting);
  t->port = kDefaultPort;
  if (char *colon = strchr(t->host, ':')) {
    t->port = static_cast<int>(strtol(colon + 1, nullptr, 10));
    *colon = '\0';
  }
  t->timeout = timeout_setting();
  return 1;
}

void _vrel_policy_prefetch(const vrel_policy_target *t, const char *name) {
  if (name == nullptr || strlen(name) >= sizeof kept_name) return;
  kept_ok = ask(*t, name, nullptr, answer);
  strcpy(kept_name, name);
  kept = true;
}

void _vrel_policy_forget(void) { kept = false; }

int Send_string(const char *text, int sock) {
  const uint32_t len = static_cast<uint32_t>(strlen(text) + 1);
  int sent = SCK_Send(&len, 4, sock);
  if (sent != 4) return sent;
  return SCK_Send(text, static_cast<int>(len), sock);
}

// One string into a buffer of 2048 bytes; longer strings are cut. The length received, or
// -1 when the string did not arrive whole.
int Recv_string(char *buffer, int sock) {
  auto recv_exact = [&](void *p, int n) { return SCK_Recv(p, n, sock); };
  return recv_string(buffer, kAnswerSize, recv_exact) ? static_cast<int>(strlen(buffer) + 1) : -1;
}

int contact_vvrel_server(const char *host, int port, FILE *stream, char *error_text,
                         int error_size, int *error) {
  return connect_server(host, port, timeout_setting(), stream, error_text, error_size, error);
}

char *VREL_check_vvrel(const char *name, char **updated_name, char *message,
                       const char *program) {
  if (updated_name != nullptr) *updated_name = nullptr;
  if (VREL_file == nullptr) VREL_file = stderr;
  bool ok;
  if (kept && name != nullptr && strcmp(name, kept_name) == 0) {
    ok = kept_ok;  // asked just before, without the global lock
  } else {
    vrel_policy_target t;
    if (!_vrel_policy_target(&t)) return nullptr;
    ok = ask(t, name, program, answer);
  }
  kept = false;
  if (message != nullptr) snprintf(message, kAnswerSize, "%s", answer.message);
  if (!ok) return nullptr;
  if (updated_name != nullptr && answer.name[0] != '\0') *updated_name = answer.name;
  return answer.modules[0] != '\0' ? answer.modules : nullptr;
}

}  // extern "C"
