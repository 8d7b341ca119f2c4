// Fuzz target: the remote I/O server's decoding of what a client sends. Each input is the
// byte stream of one connection: with an even first byte a correct handshake comes first
// (the rest are the requests), with an odd one the input is the whole stream, handshake
// included. The server serves a directory of its own with two small files; what it answers
// is read and dropped.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "remote_wire.h"

extern "C" int HandleChild(int sock);

namespace {

std::string g_root;
std::vector<std::string> g_environment;

void put_text(std::string &out, const std::string &text) {
  const int32_t n = static_cast<int32_t>(text.size() + 1);
  out.append(reinterpret_cast<const char *>(&n), 4);
  out.append(text.c_str(), text.size() + 1);
}

std::string handshake() {
  passwd *pw = getpwuid(getuid());
  const std::string me = pw != nullptr ? pw->pw_name : "UnknownUser";
  std::string out(1, '\0');  // the first byte
  out += '\0';
  put_text(out, REMOTE_VERSION_TEXT);
  put_text(out, me);
  std::string user = me + '\0';
  const int32_t ulen = static_cast<int32_t>(user.size());
  for (int32_t i = 0; i + 1 < ulen; ++i)
    user[static_cast<size_t>(i)] ^= static_cast<char>((ulen + REMOTE_SCRAMBLE + i) & 0xff);
  out.append(reinterpret_cast<const char *>(&ulen), 4);
  out += user;
  put_text(out, "");
  return out;
}

void fresh_root() {
  std::filesystem::remove_all(g_root);
  std::filesystem::create_directories(g_root + "/sub");
  std::ofstream(g_root + "/a.dat") << std::string(5000, 'a');
  std::ofstream(g_root + "/sub/b.dat") << "bbbb";
}

// A server command may set the server's environment: each input starts from the first one.
void restore_environment() {
  clearenv();
  for (std::string &e : g_environment) putenv(e.data());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  g_root = fuzz::enter_work_dir("remote_server", argc, argv) + "/root";
  setenv("VRELSERV_ROOT", g_root.c_str(), 1);
  if (getuid() == 0) setenv("VRELSERV_ALLOW_ROOT", "1", 1);  // the corpus run of the tests
  unsetenv("VRELSERV_NEW_PORT");
  unsetenv("VRELSERV_IDLE");
  for (char **e = environ; *e != nullptr; ++e) g_environment.emplace_back(*e);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fresh_root();
  std::string stream = (data[0] & 1) ? std::string() : handshake();
  stream.append(reinterpret_cast<const char *>(data) + 1, size - 1);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fuzz::fault("socketpair failed");
  // The client's side: every byte of the input, then the end of the stream; whatever the
  // server answers is read and dropped.
  std::thread client([fd = sv[1], &stream] {
    size_t sent = 0;
    std::thread reader([fd] {
      char sink[65536];
      while (read(fd, sink, sizeof sink) > 0) {
      }
    });
    while (sent < stream.size()) {
      const ssize_t n = send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    reader.join();
    close(fd);
  });
  HandleChild(sv[0]);
  close(sv[0]);
  client.join();
  restore_environment();
  return 0;
}
