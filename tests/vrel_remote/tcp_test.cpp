// TCP helpers on loopback: client start (blocking and timed), refused connections, the
// exact-length loops on short and closed streams, buffer sizes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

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

TEST(TcpServer, FindPortListensAndAcceptsAClient) {
  Listener base;
  int fresh = -1;
  const int port = SCK_FindPort(base.fd, &fresh);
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
