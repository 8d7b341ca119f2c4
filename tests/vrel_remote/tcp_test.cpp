// TCP helpers on loopback: client start (blocking and timed), refused and timed-out
// connections, descriptors above 1024, names resolved in many threads at once, the
// exact-length loops on short and closed streams, buffer sizes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "vrel_tcp.h"

namespace {

// A loopback listener on a free port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

// A port with nothing listening on it.
int closed_port() {
  Listener l;
  return l.port;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A listener that never accepts, with its queue full: a further connect stays in progress
// (the kernel drops its handshake) until the client gives up.
struct FullListener {
  int fd = -1;
  int port = 0;
  std::vector<int> queued;
  bool full = false;
  FullListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 8 && !full; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      full = poll(&p, 1, 300) == 0;  // this one is not let in
      queued.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : queued) close(c);
    close(fd);
  }
};

// Raises the soft descriptor limit so that descriptor `fd` can exist; false when the hard
// limit forbids it.
bool allow_descriptor(int fd) {
  rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur > static_cast<rlim_t>(fd)) return true;
  if (r.rlim_max <= static_cast<rlim_t>(fd)) return false;
  r.rlim_cur = static_cast<rlim_t>(fd) + 1;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

TEST(TcpClient, ConnectsBlockingAndTimed) {
  Listener l;
  for (int timeout : {0, 2}) {
    char text[128] = "untouched";
    int error = -1;
    int s = SCK_StartClient("127.0.0.1", l.port, timeout, 0, nullptr, text, sizeof text, &error);
    ASSERT_GE(s, 0) << "timeout " << timeout;
    EXPECT_EQ(error, 0);
    int a = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(a, 0);
    EXPECT_EQ(SCK_Send("ping", 4, s), 4);
    char got[4];
    EXPECT_EQ(SCK_Recv(got, 4, a), 4);
    EXPECT_EQ(memcmp(got, "ping", 4), 0);
    close(a);
    close(s);
  }
}

TEST(TcpClient, RefusedConnectionReportsTheError) {
  const int port = closed_port();
  for (int timeout : {0, 1}) {
    char text[128] = "";
    int error = 0;
    EXPECT_EQ(SCK_StartClient("127.0.0.1", port, timeout, 0, nullptr, text, sizeof text, &error),
              -1);
    EXPECT_EQ(error, ECONNREFUSED) << "timeout " << timeout;
    EXPECT_NE(strstr(text, "SCK_StartClient : Unable to connect to 127.0.0.1:"), nullptr) << text;
  }
}

// A timed connect that the peer never completes fails with ETIMEDOUT, also on a descriptor
// that no fd_set could hold; one that the peer completes is really connected.
TEST(TcpClient, TimedConnectOnAHighDescriptor) {
  if (!allow_descriptor(3002)) GTEST_SKIP() << "the descriptor limit stays below 3002";
  FullListener full;
  ASSERT_TRUE(full.full) << "the listener's queue did not fill";
  Listener open_listener;
  struct Case {
    int port;
    int result;
  } cases[] = {{full.port, -1}, {open_listener.port, 0}};
  for (const Case &c : cases) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(dup2(s, 3001), 3001);
    close(s);
    sockaddr_in a = loopback(c.port);
    errno = 0;
    EXPECT_EQ(connect_w_to(3001, reinterpret_cast<sockaddr *>(&a), sizeof a, 1), c.result)
        << c.port;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (c.result == 0) {
      EXPECT_EQ(getpeername(3001, reinterpret_cast<sockaddr *>(&peer), &len), 0);
      int accepted = accept(open_listener.fd, nullptr, nullptr);
      EXPECT_GE(accepted, 0);
      close(accepted);
    } else {
      EXPECT_EQ(errno, ETIMEDOUT);
      EXPECT_NE(getpeername(3001, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    }
    close(3001);
  }
  // The client start reports the time-out in its error word.
  char text[128] = "";
  int error = 0;
  EXPECT_EQ(SCK_StartClient("127.0.0.1", full.port, 1, 0, nullptr, text, sizeof text, &error), -1);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_NE(strstr(text, "errno=110"), nullptr) << text;
}

// Names are resolved safely in any thread: many threads released together each connect
// to an address of their own, by name and by number, and each reaches its own.
TEST(TcpClient, NamesResolveInAnyThreadAtOnce) {
  int any = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(any, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(any, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  listen(any, 256);
  getsockname(any, reinterpret_cast<sockaddr *>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      pollfd p{any, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) close(accept(any, nullptr, nullptr));
    }
  });
  constexpr int kThreads = 8, kRounds = 150;
  std::barrier start(kThreads);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string host = t == 0 ? "localhost" : "127.0.0." + std::to_string(t + 1);
      const uint32_t want = htonl(INADDR_LOOPBACK + (t == 0 ? 0 : static_cast<uint32_t>(t)));
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        int error = 0;
        int s = SCK_StartClient(host.c_str(), port, 0, 0, nullptr, nullptr, 0, &error);
        if (s < 0) {
          ++failed;
          continue;
        }
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        getpeername(s, reinterpret_cast<sockaddr *>(&peer), &plen);
        if (peer.sin_addr.s_addr != want) ++wrong;
        close(s);
      }
    });
  }
  for (auto &t : threads) t.join();
  done = true;
  acceptor.join();
  close(any);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  // A name that does not resolve.
  char text[128] = "";
  int error = 0;
  EXPECT_EQ(SCK_StartClient("no-such-host.invalid", port, 0, 0, nullptr, text, sizeof text, &error),
            -1);
  EXPECT_NE(error, 0);
  EXPECT_STREQ(text, "SCK_StartClient : unknown server \"no-such-host.invalid\"\n");
}

TEST(TcpClient, ErrorTextIsCutToItsBuffer) {
  char text[16];
  memset(text, 'z', sizeof text);
  int error = 0;
  EXPECT_EQ(SCK_StartClient("127.0.0.1", closed_port(), 0, 0, nullptr, text, 10, &error), -1);
  EXPECT_EQ(strlen(text), 9u);
  EXPECT_EQ(text[10], 'z');
}

TEST(TcpTransfer, ShortStreamAndZeroCounts) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "abc", 3), 3);
  close(sv[1]);
  char buf[8];
  EXPECT_EQ(SCK_Recv(buf, 8, sv[0]), 3);
  EXPECT_EQ(SCK_Recv(buf, 0, sv[0]), 0);
  EXPECT_EQ(SCK_Send(buf, 0, sv[0]), 0);
  EXPECT_EQ(SCK_Send(buf, -5, sv[0]), 0);
  close(sv[0]);
}

TEST(TcpTransfer, SendToAClosedPeerFailsWithoutASignal) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  std::vector<char> big(1 << 20, 'q');
  EXPECT_LT(SCK_Send(big.data(), static_cast<int>(big.size()), sv[0]), static_cast<int>(big.size()));
  close(sv[0]);
}

TEST(TcpTransfer, LargeTransferArrivesWhole) {
  Listener l;
  int error = 0;
  int s = SCK_StartClient("127.0.0.1", l.port, 1, 65536, nullptr, nullptr, 0, &error);
  ASSERT_GE(s, 0);
  int a = accept(l.fd, nullptr, nullptr);
  std::vector<char> out(3 << 20), in(out.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
  std::thread sender([&] { SCK_Send(out.data(), static_cast<int>(out.size()), s); });
  EXPECT_EQ(SCK_Recv(in.data(), static_cast<int>(in.size()), a), static_cast<int>(in.size()));
  sender.join();
  EXPECT_EQ(in, out);
  close(a);
  close(s);
}

TEST(TcpBuffers, ZeroLeavesTheSystemSizeAndAPositiveSizeIsSet) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  const int before = getBufferSize(s);
  setBufferSize(s, 0);
  EXPECT_EQ(getBufferSize(s), before);
  setBufferSize(s, 65536);
  EXPECT_EQ(getBufferSize(s), 2 * 65536);  // the kernel doubles what it is given
  close(s);
  EXPECT_EQ(getBufferSize(-1), -1);
}

// The port search asks the services database for every port it passes over; the entry the
// application holds from its own getservbyport stays as it was.
TEST(TcpServer, FindPortListensAndAcceptsAClient) {
  Listener base;
  int fresh = -1;
  const servent *held = getservbyport(htons(22), "tcp");
  const std::string held_name = held != nullptr ? held->s_name : "";
  const int port = SCK_FindPort(base.fd, &fresh);
  if (held != nullptr) {
    EXPECT_EQ(held->s_name, held_name);
    EXPECT_EQ(held->s_port, htons(22));
  }
  ASSERT_GT(port, 10000);
  ASSERT_GE(fresh, 0);
  int error = 0;
  int c = SCK_StartClient("127.0.0.1", port, 1, 0, nullptr, nullptr, 0, &error);
  ASSERT_GE(c, 0);
  char host[256], address[32];
  int a = SCK_ServerAccept(fresh, host, nullptr, address);
  EXPECT_STREQ(address, "127.0.0.1");
  close(a);
  close(c);
  close(fresh);
}

}  // namespace
