// Our module-policy server against slow and silent clients on loopback: connections are
// served side by side, so that a client that trickles its request or sends nothing delays no
// other, and a connection that overstays its time is closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "policy_server.h"
#include "remote_wire.h"

using namespace vrel_test;

namespace {

// A loopback connection to the server whose receives wait at most `wait_s` seconds.
int connect_to(int port, int wait_s) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  timeval tv{wait_s, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

std::string wire_string(const std::string &text) {
  const auto len = static_cast<uint32_t>(text.size() + 1);
  return std::string(reinterpret_cast<const char *>(&len), 4) + text + '\0';
}

std::string request_for(const std::string &file) {
  return std::string("\1\1") + wire_string(REMOTE_VERSION_TEXT) + wire_string("host") +
         wire_string("user") + wire_string(file) + wire_string("program");
}

// Everything the server sends until it closes (or the wait runs out: then "<no end>").
std::string read_to_end(int s) {
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n == 0) return all;
    if (n < 0) return all + "<no end>";
    all.append(buf, static_cast<size_t>(n));
  }
}

// Sends a request one byte at a time, a byte every 300 ms, until told to stop.
class Trickler {
 public:
  explicit Trickler(int port) : sock_(connect_to(port, 1)) {
    thread_ = std::thread([this] {
      const std::string text = request_for("slow.dat");
      for (size_t i = 0; !stop_ && i < text.size(); ++i) {
        if (send(sock_, text.data() + i, 1, MSG_NOSIGNAL) != 1) break;
        for (int t = 0; t < 3 && !stop_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Trickler() {
    stop_ = true;
    thread_.join();
    close(sock_);
  }
  int sock() const { return sock_; }

 private:
  int sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PolicyServer, SlowAndSilentClientsDelayNoOther) {
  TempDir dir;
  spit(dir / "rules", "*.dat\tulvan/debug\tnew.dat\tchosen\n");
  PolicyServerProcess server(dir / "rules", {"-t", "60"});
  ASSERT_GT(server.port(), 0);
  std::vector<int> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(connect_to(server.port(), 1));
  Trickler slow(server.port());
  // The well-behaved client is answered while all of them are still connected.
  const int good = connect_to(server.port(), 20);
  ASSERT_GE(good, 0);
  const std::string request = request_for("a.dat");
  ASSERT_EQ(send(good, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_to_end(good),
            wire_string("ulvan/debug") + wire_string("new.dat") + wire_string("chosen"));
  close(good);
  for (int s : silent) close(s);
}

TEST(PolicyServer, AConnectionThatOverstaysItsTimeIsClosed) {
  TempDir dir;
  spit(dir / "rules", "*\tulvan\t\t\n");
  PolicyServerProcess server(dir / "rules", {"-t", "1"});
  ASSERT_GT(server.port(), 0);
  // Still sending, a byte at a time, when its second runs out.
  Trickler slow(server.port());
  timeval tv{30, 0};
  setsockopt(slow.sock(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(read_to_end(slow.sock()), "");
  // And the server goes on serving.
  const int good = connect_to(server.port(), 20);
  const std::string request = request_for("b.dat");
  ASSERT_EQ(send(good, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_to_end(good), wire_string("ulvan") + wire_string("") + wire_string(""));
  close(good);
}

}  // namespace
