// Module-policy client: when VVREL_SERVER names a server, every stack build asks it for the
// file's module list (and a possible new name) over one TCP connection per open.
//
// The answers are text from outside: the stack builder uses them as data (expanded once,
// never run). Each answer string is cut to its 2047-byte buffer and the rest of it is read
// and dropped (up to a bound), so that the stream stays in step. The answer buffers belong
// to the asking thread: two threads asking at once do not overwrite each other's answers.
#include <netdb.h>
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

thread_local char answer_modules[kAnswerSize];
thread_local char answer_name[kAnswerSize];
thread_local char answer_message[kAnswerSize];

// Receives one string into a buffer of `size` bytes; false when the stream ended or the
// string is too long to read through.
bool recv_string(char *buffer, int size, int sock) {
  buffer[0] = '\0';
  uint32_t len = 0;
  if (SCK_Recv(&len, 4, sock) != 4) return false;
  if (len > kDrainMax) return false;
  const int keep = static_cast<int>(len) < size - 1 ? static_cast<int>(len) : size - 1;
  const int got = SCK_Recv(buffer, keep, sock);
  buffer[got > 0 ? got : 0] = '\0';
  if (got != keep) return false;
  char scratch[4096];
  for (int64_t rest = static_cast<int64_t>(len) - keep; rest > 0;) {
    const int part = rest < static_cast<int64_t>(sizeof scratch) ? static_cast<int>(rest)
                                                                 : static_cast<int>(sizeof scratch);
    if (SCK_Recv(scratch, part, sock) != part) return false;
    rest -= part;
  }
  return true;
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

}  // namespace

extern "C" {

int Send_string(const char *text, int sock) {
  const uint32_t len = static_cast<uint32_t>(strlen(text) + 1);
  int sent = SCK_Send(&len, 4, sock);
  if (sent != 4) return sent;
  return SCK_Send(text, static_cast<int>(len), sock);
}

// One string into a buffer of 2048 bytes; longer strings are cut. The length received.
int Recv_string(char *buffer, int sock) {
  return recv_string(buffer, kAnswerSize, sock) ? static_cast<int>(strlen(buffer) + 1) : -1;
}

int contact_vvrel_server(const char *host, int port, FILE *stream, char *error_text,
                         int error_size, int *error) {
  int scratch = 0;
  if (error == nullptr) error = &scratch;
  *error = 0;
  errno = 0;
  hostent *h = gethostbyname(host);
  if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
    *error = errno != 0 ? errno : ENOENT;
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
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&address.sin_addr, h->h_addr_list[0], sizeof address.sin_addr);
  if (connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    *error = errno;
    report(stream, error_text, error_size, getmsg_zeltk_vrel(32), host, port, *error);
    _vrel_kio()->close(sock);
    return -1;
  }
  return sock;
}

char *VREL_check_vvrel(const char *name, char **updated_name, char *message,
                       const char *program) {
  if (updated_name != nullptr) *updated_name = nullptr;
  if (VREL_file == nullptr) VREL_file = stderr;
  const char *setting = _vrel_getenv("VVREL_SERVER", nullptr);
  if (setting == nullptr || *setting == '\0') return nullptr;

  char host[256];
  snprintf(host, sizeof host, "%s", setting);
  int port = kDefaultPort;
  if (char *colon = strchr(host, ':')) {
    port = static_cast<int>(strtol(colon + 1, nullptr, 10));
    *colon = '\0';
  }
  answer_modules[0] = answer_name[0] = answer_message[0] = '\0';
  int error = 0;
  int sock = contact_vvrel_server(host, port, VREL_file, answer_message, kErrorTextSize, &error);
  if (sock < 0) {
    if (message != nullptr) snprintf(message, kAnswerSize, "%s", answer_message);
    return nullptr;
  }
  const unsigned char one = 1;
  const uint32_t version_length = sizeof kVersion;
  char this_host[256] = "";
  gethostname(this_host, sizeof this_host - 1);
  char user[256];
  const char *prog = program != nullptr ? program : _VREL_getarg(0);
  bool ok = SCK_Send(&one, 1, sock) == 1 && SCK_Send(&one, 1, sock) == 1 &&
            SCK_Send(&version_length, 4, sock) == 4 &&
            SCK_Send(kVersion, sizeof kVersion, sock) == static_cast<int>(sizeof kVersion) &&
            Send_string(this_host, sock) > 0 &&
            Send_string(real_user_name(user, sizeof user), sock) > 0 &&
            Send_string(name != nullptr ? name : "", sock) > 0 &&
            Send_string(prog != nullptr ? prog : "", sock) > 0;
  // A server that stops early leaves the answers as far as they came.
  ok = ok && recv_string(answer_modules, kAnswerSize, sock) &&
       recv_string(answer_name, kAnswerSize, sock) &&
       recv_string(answer_message, kAnswerSize, sock);
  _vrel_kio()->close(sock);
  if (message != nullptr) snprintf(message, kAnswerSize, "%s", answer_message);
  if (updated_name != nullptr && answer_name[0] != '\0') *updated_name = answer_name;
  return answer_modules[0] != '\0' ? answer_modules : nullptr;
}

}  // extern "C"
