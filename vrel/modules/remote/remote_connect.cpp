// Server choice, connection sharing, the start of a server through the launcher library and
// the handshake of a new connection.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "remote.h"
#include "vrel_tcp.h"

namespace {

using remote_ssh_fn = int (*)(const char *user, const char *authfile, const char *host,
                              int port, const char *plugin, const char *entry, int flags,
                              char **argv, int wait, int verbose);

// An item longer than this is skipped with a message and the next server is tried; it does not
// fail the whole open.
constexpr size_t kItemMax = 2047;
constexpr size_t kEnvItemMax = 1279;
constexpr int32_t kHostAnswerMax = 4096;

// Moves on by one for each server tried and keeps its value between calls, so successive opens
// start at different items of the list.
int selection_counter = 0;
// Negative means the environment has not been read yet; read_max_para stores at least 1 here.
int max_para = -1;

FILE *stats_or_stderr() { return VREL_file != nullptr ? VREL_file : stderr; }

// How many shareable connections to one address and port are made before opens start to share
// them. An unset, empty or smaller value counts as 1. The variable is read once, so changing it
// after the first call has no effect.
int read_max_para() {
  if (max_para < 0) {
    const char *v = _vrel_kio()->getenv("VREL_MAX_PARA");
    long n = v != nullptr && *v != '\0' ? VREL_str_to_long(v) : 1;
    max_para = n < 1 ? 1 : static_cast<int>(n);
  }
  return max_para;
}

struct ServerItem {
  std::string user, host;
  long port;
};

// "user@host:port", each part but the host optional.
ServerItem split_item(const std::string &item, int previous_port) {
  // The whole item starts out as the host and the other parts are cut from it. The user goes
  // first, so a colon before the "@" is not taken for the port. "ann@node7:5001" gives ann, node7
  // and 5001; "node7" gives an empty user and previous_port.
  ServerItem out{"", item, previous_port};
  if (auto at = out.host.find('@'); at != std::string::npos) {
    out.user = out.host.substr(0, at);
    out.host.erase(0, at + 1);
  }
  if (auto colon = out.host.find(':'); colon != std::string::npos) {
    out.port = VREL_str_to_long(out.host.c_str() + colon + 1);
    out.host.erase(colon);
  }
  return out;
}

// The result has at least one item: without a server text it is this machine's own name. Empty
// pieces are kept, so "a;" yields "a" and "".
std::vector<std::string> split_servers(const char *servers) {
  std::vector<std::string> items;
  std::string text = servers != nullptr ? servers : "";
  if (text.empty()) {
    char host[256] = "";
    // The zeroed buffer and the size less one keep a final NUL even when a long name is cut.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') strcpy(host, "localhost");
    items.emplace_back(host);
    return items;
  }
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    items.push_back(text.substr(start, semi == std::string::npos ? std::string::npos
                                                                 : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return items;
}

// Finds an entry with no users, beginning with the static head, or appends a fresh one; null means
// out of memory. The entry still counts as free until the caller sets use_count, and its next
// pointer must survive whatever the caller does to the rest.
remote_server *new_entry() {
  remote_server *last = &_VREL_servers;
  for (remote_server *s = &_VREL_servers; s != nullptr; s = s->next) {
    if (s->use_count == 0) return s;
    last = s;
  }
  auto *s = static_cast<remote_server *>(calloc(1, sizeof(remote_server)));
  if (s != nullptr) last->next = s;
  return s;
}

// Closes the connection but leaves the entry linked, so that new_entry can hand it out again. The
// lost mark is not reset here; _remote_init clears it when it reuses the entry.
void free_entry(remote_server *sv) {
  // A live entry owns its socket, whatever its number (0 included).
  _vrel_kio()->close(sv->sock);
  if (sv->launch_sock >= 0) _vrel_kio()->close(sv->launch_sock);
  sv->use_count = 0;
  sv->private_ = 0;
  sv->address = 0;
  sv->port = sv->actual_port = 0;
  sv->sock = 0;
  sv->launch_sock = -1;
}

// Takes a long so that a configured port is checked before it is narrowed to int.
bool valid_port(long port) { return port >= 1 && port <= 65535; }

// The steps of a handshake on one socket; after the first failed transfer every step fails
// and error says why (ETIMEDOUT or EIO).
struct Steps {
  int sock;
  int error = 0;
  bool send(const void *p, size_t n) {
    if (error == 0) error = remote_send_all(sock, p, n, nullptr, 0);
    return error == 0;
  }
  bool recv(void *p, size_t n) {
    if (error == 0) error = remote_recv_all(sock, p, n);
    return error == 0;
  }
  bool send_byte(unsigned char b) { return send(&b, 1); }
  bool send_int(int32_t v) { return send(&v, 4); }
  bool recv_int(int32_t *v) { return recv(v, 4); }
  // A length that counts the NUL, then the text and its NUL.
  bool send_text(const char *text, int32_t length) {
    return send_int(length) && send(text, static_cast<size_t>(length));
  }
};

// XORs each byte but the final NUL with a value made from the length and the index, so a second
// pass with the same length restores the text. A scrambled byte can become zero, so the length has
// to be passed along and cannot be measured again with strlen.
void scramble(char *text, int32_t length) {
  for (int32_t i = 0; i + 1 < length; ++i)
    text[i] = static_cast<char>(text[i] ^ ((length + REMOTE_SCRAMBLE + i) & 0xff));
}

// The environment items of the option text: ";" separated, leading blanks skipped; a braced
// item ends the list. Names without "=" take their value from the process environment.
std::vector<std::string> environment_items(const char *text) {
  std::vector<std::string> items;
  if (text == nullptr) return items;
  const char *p = text;
  while (*p != '\0') {
    while (*p == ';' || *p == ' ' || *p == '\t' || *p == '\n') ++p;
    if (*p == '\0') break;
    std::string item;
    if (*p == '{') {
      const char *close = _vrel_matching_brace(p);
      const char *semi = strchr(p, ';');
      const char *end = close != nullptr ? close : (semi != nullptr ? semi : p + strlen(p));
      // A semicolon before the closing brace ends the item: "{A=1;B=2}" yields "A=1" and nothing
      // after it. Braced text is taken as it stands, without a look into the environment.
      if (semi != nullptr && semi < end) end = semi;
      item.assign(p + 1, end);
      if (!item.empty()) items.push_back(item);
      break;
    }
    const char *end = strchr(p, ';');
    if (end == nullptr) end = p + strlen(p);
    item.assign(p, end);
    p = end;
    // With HOME set to /u/a, "HOME;X=1" becomes "HOME=/u/a" and "X=1". A name that is not set
    // stays in the list bare.
    if (item.find('=') == std::string::npos) {
      const char *value = _vrel_kio()->getenv(item.c_str());
      if (value != nullptr) item += std::string("=") + value;
    }
    items.push_back(item);
  }
  return items;
}

// A handshake transfer that failed: the message, and the open's error when it timed out.
bool broken(const Steps &steps, int *error) {
  fprintf(stats_or_stderr(), "Remote module : handshake with the server failed: %s\n",
          steps.error == ETIMEDOUT ? "no answer in time" : "connection closed");
  // A closed connection leaves *error alone; if it is still 0, _remote_init reports the failure as
  // ECONNREFUSED.
  if (steps.error == ETIMEDOUT) *error = ETIMEDOUT;
  return false;
}

// The server named another port: the connection moves to a new socket on it; the launcher's
// socket is kept until the connection ends.
bool move_to_port(remote_server *sv, int32_t port, const char *host, int timeout, int buffsize,
                  FILE *debug, FILE *st, int *error) {
  if (!valid_port(port)) {
    fprintf(stats_or_stderr(), "Remote module : the server named port %d, outside 1-65535\n",
            port);
    return false;
  }
  char text[1024] = "";
  const int s = SCK_StartClient(host, port, timeout, buffsize, debug, text, sizeof text, error);
  if (s < 0) {
    fprintf(stats_or_stderr(), "Remote module : %s", text);
    return false;
  }
  // Set before the first transfer, so that a silent server cannot hold the greeting beyond the
  // request time-out.
  remote_bound_waits(s);
  Steps moved{s};
  int32_t ignored;
  // The new socket gets the same greeting byte as the first one; the answer has to be read off the
  // stream, but its value is not used.
  if (!moved.send_byte(1) || !moved.recv_int(&ignored)) {
    _vrel_kio()->close(s);
    return broken(moved, error);
  }
  // The entry is switched only after the greeting worked. On an earlier failure it still holds the
  // launcher's socket alone, which free_entry then closes. The configured port is not overwritten,
  // because later opens search by it.
  sv->launch_sock = sv->sock;
  sv->sock = s;
  sv->actual_port = port;
  if (st != nullptr)
    fprintf(st, "Reconnecting to server %s:%d:%d on socket %d\n", host, sv->port, port, s);
  return true;
}

// The handshake of a new connection; false after its message when it is refused.
bool handshake(remote_file *rf, remote_server *sv, const char *user_text, const char *host,
               int timeout, int buffsize, FILE *debug, const char *environment, int *error) {
  FILE *st = rf->stats;
  int32_t port = 0;
  {
    Steps first{sv->sock};
    // The answer to the greeting is either the mark to stay on this socket or the port to move to.
    if (!first.send_byte(1) || !first.recv_int(&port)) return broken(first, error);
  }
  if (port != REMOTE_STAY_ON_SOCKET &&
      !move_to_port(sv, port, host, timeout, buffsize, debug, st, error))
    return false;
  // Read only now, since move_to_port may have replaced the entry's socket.
  const int sock = sv->sock;
  Steps steps{sock};
  const char *login = getusername();
  // The results of these sends need no test here: Steps remembers the first error, the reads below
  // then fail too, and the check after the status reports it.
  steps.send_byte(0) && steps.send_text(REMOTE_VERSION_TEXT, REMOTE_VERSION_LENGTH) &&
      steps.send_text(login, static_cast<int32_t>(strlen(login) + 1));
  // The user text travels scrambled, from a copy: the option text itself is never changed.
  std::string user(user_text);
  const auto ulen = static_cast<int32_t>(user.size() + 1);
  scramble(user.data(), ulen);
  steps.send_text(user.c_str(), ulen) && steps.send_text("", 1);
  int32_t name_len = 0, status = 0;
  // The length is checked before it drives the loop. When the read itself fails, name_len stays 0,
  // the loop is skipped and the status read reports the error.
  if (steps.recv_int(&name_len) && (name_len < 0 || name_len > kHostAnswerMax)) {
    fprintf(stats_or_stderr(), "Remote module : the server sent a host name of %d bytes\n",
            name_len);
    return false;
  }
  // The server's own name is read and dropped: the file's peer name is kept instead.
  for (char discard[256]; steps.error == 0 && name_len > 0;) {
    // A name of 600 bytes is read as 256, 256 and 88. Every byte must be taken, or the status
    // would be read from the middle of the name.
    const int32_t part = name_len < static_cast<int32_t>(sizeof discard) ? name_len
                                                                         : sizeof discard;
    steps.recv(discard, static_cast<size_t>(part));
    name_len -= part;
  }
  if (!steps.recv_int(&status)) return broken(steps, error);
  // Relies on _remote_init having filled rf->hostname before the handshake. Files that share this
  // connection later copy the name from here.
  snprintf(sv->hostname, sizeof sv->hostname, "%.*s", static_cast<int>(sizeof sv->hostname - 1),
           rf->hostname);
  fprintf(stderr, "sv->hostname=%s\n", sv->hostname);
  snprintf(sv->short_hostname, sizeof sv->short_hostname, "%s", sv->hostname);
  if (char *dot = strchr(sv->short_hostname, '.')) *dot = '\0';
  FILE *out = st != nullptr ? st : stats_or_stderr();
  if (status == REMOTE_ACCESS_DENIED || status == REMOTE_SERVER_IS_ROOT ||
      status == REMOTE_VERSION_MISMATCH) {
    // The user text is never printed: its scramble hides nothing, so it is kept out of logs.
    if (status == REMOTE_ACCESS_DENIED)
      fprintf(out, "Remote module : error : access denied as the user of the user option\n");
    else if (status == REMOTE_SERVER_IS_ROOT)
      fprintf(out, "Remote module : error : vrelservd running as root\n");
    else
      fprintf(out, "Remote module : error : client/server version mismatch\n");
    fflush(out);
    return false;
  }
  if (st != nullptr) {
    if (sv->actual_port != sv->port)
      fprintf(st, "Remote module : %s:%d:%d Socket=%d\n", host, sv->port, sv->actual_port, sock);
    else
      fprintf(st, "Remote module : %s:%d Socket=%d\n", host, sv->port, sock);
    fflush(st);
  }
  for (const std::string &item : environment_items(environment)) {
    // An oversized item is left out and the handshake goes on with the next one.
    if (item.size() > kEnvItemMax) {
      fprintf(out, "Remote : environment item too long, not sent: %.40s...\n", item.c_str());
      continue;
    }
    if (rf->f_debug && st != nullptr) fprintf(st, "_remote_putenv(%s)\n", item.c_str());
    if (st != nullptr)
      fprintf(st, "Remote : send env[%d]\"%s\"\n", static_cast<int>(item.size()), item.c_str());
    remote_header h{};
    h.code = VREL_CODE_SERVER_CMD;
    h.arg = REMOTE_CMD_ENVIRONMENT;
    // The count includes the NUL, which is sent with the text right behind the header. No reply is
    // read for these commands.
    h.nbytes = static_cast<int32_t>(item.size() + 1);
    if (steps.error == 0) steps.error = remote_send_all(sock, &h, sizeof h, item.c_str(), item.size() + 1);
  }
  return steps.error == 0 || broken(steps, error);
}

// Falls back to the configured host name when the peer's address is not IPv4 or cannot be turned
// into a name.
void peer_name(int sock, char *out, size_t size, const char *fallback) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
      peer.sin_family == AF_INET) {
    if (_vrel_peer_host(&peer, out, size) == 0) return;
  }
  snprintf(out, size, "%s", fallback);
}

}  // namespace

// Returns 0 for a new connection, the socket of a shared one, or -1 with *error saying why where a
// cause is known. On either success rf->server is the connection, with this file counted among its
// users.
extern "C" int _remote_init(const char *user, const char *authfile, remote_file *rf,
                            const char *servers, int port, int timeout, int buffsize,
                            FILE *debug, const char *environment, int private_, int *error) {
  int scratch = 0;
  if (error == nullptr) error = &scratch;
  const std::vector<std::string> items = split_servers(servers);
  const int n = static_cast<int>(items.size());
  bool refused = false;
  int sock = -1;
  ServerItem chosen;
  uint32_t address = 0;
  int start_port = port;
  for (int attempt = 0; attempt < n; ++attempt) {
    // With 3 items, a counter of 4 and a random start of 0, the tries go to items 1, 2 and 0. The
    // unsigned sum keeps the index in range even if a term is negative.
    const int index = static_cast<int>(
        (static_cast<unsigned>(selection_counter) + static_cast<unsigned>(rf->random_start)) %
        static_cast<unsigned>(n));
    ++selection_counter;
    if (items[index].size() > kItemMax) {
      fprintf(stats_or_stderr(), "Remote module : server item too long\n");
      continue;
    }
    chosen = split_item(items[index], port);
    if (!valid_port(chosen.port)) {
      fprintf(stats_or_stderr(), "Remote module : port %ld for server %s is outside 1-65535\n",
              chosen.port, chosen.host.c_str());
      continue;
    }
    // Carried over to the next try: after "a:5001" fails, a following item without a port is tried
    // on 5001 too.
    port = static_cast<int>(chosen.port);
    if (chosen.user.empty()) chosen.user = getusername();
    address = 0;
    // A name that does not resolve leaves the address at 0 and rules out sharing, but the launcher
    // is still given the name.
    if (sockaddr_in resolved; _vrel_resolve_ipv4(chosen.host.c_str(), port, &resolved, nullptr) == 0) {
      address = ntohl(resolved.sin_addr.s_addr);
      const int limit = read_max_para();
      if (!private_) {
        int count = 0;
        remote_server *least = nullptr;
        for (remote_server *s = &_VREL_servers; s != nullptr; s = s->next) {
          // Free, private and lost connections are neither counted nor shared, so a lost one does
          // not use up a place under the limit.
          if (s->use_count == 0 || s->private_ || s->address != address || s->port != port ||
              __atomic_load_n(&s->lost, __ATOMIC_ACQUIRE) != 0)
            continue;
          ++count;
          if (least == nullptr || s->use_count < least->use_count) least = s;
        }
        // With a limit of 2, the first two opens to a server each make a connection, and the third
        // joins the one with fewer users, the earlier in the list on a tie.
        if (least != nullptr && count >= limit) {
          // Paired with the decrement in remote_release_connection; without it the socket would be
          // closed while this file still uses it.
          ++least->use_count;
          rf->server = least;
          snprintf(rf->hostname, sizeof rf->hostname, "%s", least->hostname);
          return least->sock;
        }
      }
    }
    start_port = port;
    // If a live connection to this server was moved, say from 5001 to 6001, the launcher is sent
    // straight to 6001.
    for (remote_server *s = &_VREL_servers; s != nullptr; s = s->next) {
      if (s->use_count > 0 && s->address == address && s->port == port &&
          s->actual_port != s->port) {
        start_port = s->actual_port;
        break;
      }
    }
    void *lib = dlopen("libtrosh.so", RTLD_NOW);
    remote_ssh_fn ssh = nullptr;
    if (lib == nullptr) {
      fprintf(stderr, getmsg_zeltk_vrel(37), "libtrosh.so", dlerror());
    } else {
      ssh = reinterpret_cast<remote_ssh_fn>(dlsym(lib, "remote_ssh"));
      if (ssh == nullptr) fprintf(stderr, getmsg_zeltk_vrel(38), dlerror());
    }
    int r = -1;
    if (ssh != nullptr) {
      // Cleared so that an old errno is not mistaken for the cause of this call's failure.
      errno = 0;
      r = ssh(chosen.user.c_str(), authfile, chosen.host.c_str(), start_port, "vrelserv.so",
              "HandleChild", 0, nullptr, 1, 0);
      if (r < 0 && errno != 0) *error = errno;
      fprintf(stderr, "after  remote_ssh(%s@%s:%d)=%d\n", chosen.user.c_str(),
              chosen.host.c_str(), start_port, r);
    }
    // The function pointer must not be used after this point; each try loads the library again.
    if (lib != nullptr) dlclose(lib);
    if (r >= 0) {
      sock = r;
      *error = 0;
      break;
    }
    fprintf(stats_or_stderr(), "Remote module : %s\n", *error != 0 ? strerror(*error) : "");
    if (*error == ECONNREFUSED) refused = true;
  }
  if (sock < 0) {
    // One refusal among the tries outweighs the error of a later one. The recov module retries an
    // open only on this code.
    if (refused) *error = ECONNREFUSED;
    return -1;
  }
  remote_bound_waits(sock);
  remote_server *sv = new_entry();
  if (sv == nullptr) {
    _vrel_kio()->close(sock);
    *error = ENOMEM;
    return -1;
  }
  // Has to come before the handshake, which copies this name into the entry.
  peer_name(sock, rf->hostname, sizeof rf->hostname, chosen.host.c_str());
  // The link is saved around the memset, which would otherwise cut off every entry behind this
  // one. The lock is set up only after the clearing, for the same reason.
  remote_server *next = sv->next;
  memset(sv, 0, sizeof *sv);
  sv->next = next;
  sv->use_count = 1;
  sv->private_ = private_;
  remote_lock_init(sv);
  sv->address = address;
  sv->port = port;
  sv->actual_port = start_port;
  sv->sock = sock;
  // Set before the handshake, because free_entry would take the 0 left by the memset for a socket
  // to close.
  sv->launch_sock = -1;
  rf->server = sv;
  if (rf->stats != nullptr)
    fprintf(rf->stats, "Remote : Created connection to server %s:%d on socket %d\n",
            chosen.host.c_str(), port, sock);
  if (!handshake(rf, sv, user, chosen.host.c_str(), timeout, buffsize, debug, environment,
                 error)) {
    free_entry(sv);
    rf->server = nullptr;
    // A more exact cause, such as a time-out, is kept; a plain refusal by the server has set none.
    if (*error == 0) *error = ECONNREFUSED;
    return -1;
  }
  if (rf->stats != nullptr) {
    int count = 0;
    // Counts the whole list, entries without users included.
    for (remote_server *s = &_VREL_servers; s != nullptr; s = s->next) ++count;
    fprintf(rf->stats, "Remote : %d servers\n", count);
  }
  return 0;
}

extern "C" int64_t do_remote_open(remote_file *rf, remote_open_record *record,
                                  remote_server *) {
  // Holds the connection's lock until the function returns, so request and reply stay together on
  // a shared socket.
  RemoteExchange x(rf);
  remote_header h{};
  h.code = VREL_CODE_OPEN;
  remote_reply reply{-1, EIO};
  if (!x.send(&h, sizeof h, record, sizeof *record) || !x.recv(&reply, sizeof reply))
    reply = x.failure();
  if (reply.value < 0) errno = reply.error;
  // The server's value fills the low half and its error the high half: 7 and 0 give 7, -1 and 2
  // give 0x2FFFFFFFF. Without the unsigned casts the sign of -1 would overwrite the error.
  return (static_cast<int64_t>(static_cast<uint32_t>(reply.error)) << 32) |
         static_cast<uint32_t>(reply.value);
}

// Closes the connection of a file whose open failed after the connection was made (shared
// entries only lose the file's use).
extern "C" void remote_release_connection(remote_server *sv) {
  if (sv == nullptr) return;
  // The entry's memory stays in the list after the last use; only its sockets are closed.
  if (--sv->use_count <= 0) free_entry(sv);
}
