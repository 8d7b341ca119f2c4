// A misbehaving remote I/O server for the tests, built as "vrelserv.so" in a folder of its
// own and chosen with TROSH_PLUGIN_DIR. It answers the handshake (status FAKE_STATUS, default
// 0), writes every byte it received up to the open request into FAKE_RECORD, answers the open
// with descriptor 7 (later opens with 8, 9, ...), and then, by FAKE_MODE:
//   close    - closes the connection at once;
//   bigread  - answers every read with 100 bytes more than asked (and sends them), and every
//              other request with a plain reply {0, 0};
//   cut      - answers a read, or the suspend of an asynchronous read, with its full count but
//              sends only half the data, then closes; other requests get plain replies;
//   silent   - reads requests and answers none;
//   mute     - answers nothing from the first handshake byte on.
// Other requests get a plain reply {0, 0} (fstat: a zero status record). A fake that answers
// nothing gives up 10 s after its last byte, so that a client without time-outs ends too.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "remote_wire.h"

namespace {

int sock;
std::string seen;

bool get(void *p, size_t n, bool record = true) {
  auto *c = static_cast<char *>(p);
  size_t left = n;
  while (left > 0) {
    pollfd pfd{sock, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) return false;
    ssize_t r = recv(sock, c, left, 0);
    if (r <= 0) return false;
    c += r;
    left -= static_cast<size_t>(r);
  }
  if (record) seen.append(static_cast<char *>(p), n);
  return true;
}

bool put(const void *p, size_t n) {
  return send(sock, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

bool skip_text() {
  int32_t len;
  if (!get(&len, 4) || len < 0 || len > 4096) return false;
  std::vector<char> text(static_cast<size_t>(len));
  return len == 0 || get(text.data(), text.size());
}

}  // namespace

extern "C" int HandleChild(int s) {
  sock = s;
  const char *mode_env = getenv("FAKE_MODE");
  const std::string mode = mode_env != nullptr ? mode_env : "";
  const char *status_env = getenv("FAKE_STATUS");
  const int32_t status = status_env != nullptr ? atoi(status_env) : 0;
  unsigned char b;
  const int32_t stay = -1;
  if (mode == "mute") {
    while (get(&b, 1)) {
    }
    return 0;
  }
  if (!get(&b, 1) || !put(&stay, 4) || !get(&b, 1)) return 1;
  for (int i = 0; i < 4; ++i)
    if (!skip_text()) return 1;
  const char host[] = "fakehost";
  const int32_t hlen = sizeof host;
  if (!put(&hlen, 4) || !put(host, sizeof host) || !put(&status, 4)) return 1;
  remote_header h;
  remote_open_record rec;
  while (get(&h, sizeof h)) {
    if (h.code == 23) {
      std::vector<char> text(h.arg == 1 ? static_cast<size_t>(h.nbytes) : 0);
      if (!text.empty() && !get(text.data(), text.size())) return 1;
      continue;
    }
    if (h.code != 20) return 1;
    if (!get(&rec, sizeof rec)) return 1;
    if (const char *path = getenv("FAKE_RECORD")) std::ofstream(path, std::ios::binary) << seen;
    remote_reply r{7, 0};
    if (!put(&r, sizeof r)) return 1;
    break;
  }
  if (mode == "close") {
    close(sock);
    return 0;
  }
  int32_t aread_count = 0, next_fd = 8;
  while (get(&h, sizeof h, false)) {
    if (h.code == 20) {  // further opens: descriptors 8, 9, ...
      if (!get(&rec, sizeof rec, false)) return 1;
      const remote_reply r{next_fd++, 0};
      if (!put(&r, sizeof r)) return 1;
      continue;
    }
    if (mode == "silent") continue;
    if (mode == "cut" && (h.code == 0 || h.code == 18)) {
      const int32_t n = h.code == 0 ? h.nbytes : aread_count;
      std::vector<char> data(static_cast<size_t>(n) / 2, 'c');
      const remote_reply r{n, 0};
      const remote_suspend_reply sr{0, 0, n, 0};
      if (h.code == 0 ? !put(&r, sizeof r) : !put(&sr, sizeof sr)) return 1;
      put(data.data(), data.size());
      close(sock);
      return 0;
    }
    if (h.code == 2) aread_count = h.nbytes;
    if (h.code == 0) {
      std::vector<char> data(static_cast<size_t>(h.nbytes) + 100, 'x');
      remote_reply r{h.nbytes + 100, 0};
      if (!put(&r, sizeof r) || !put(data.data(), data.size())) return 1;
    } else if (h.code == 13 || h.code == 28) {
      remote_reply r{0, 0};
      remote_stat_record st{};
      if (!put(&r, sizeof r) || !put(&st, sizeof st)) return 1;
    } else {
      if (h.code == 1) {
        std::vector<char> data(static_cast<size_t>(h.nbytes));
        if (!get(data.data(), data.size(), false)) return 1;
      }
      remote_reply r{0, 0};
      if (!put(&r, sizeof r)) return 1;
    }
  }
  return 0;
}
