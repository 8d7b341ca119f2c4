// The node's side of a start over ssh (`--remote --id N`): takes the handshake from standard
// input, joins this host's run directory of the job, listens on a port the kernel chooses,
// reports it on standard output and takes the one link whose peer proves the job's cookie.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "trell_launch.h"
#include "trell_rundir.h"

namespace trell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHandshakeMax = 16u << 20;
constexpr auto kHandshakeTime = std::chrono::seconds(60);
constexpr auto kProofTime = std::chrono::seconds(10);  // per connection
constexpr size_t kMaxPendingLinks = 16;

std::string g_joined_dir;  // left at exit, so that the last node of the job here removes it

void leave_at_exit() { leave_job_dir(g_joined_dir); }

void set_environment(const std::vector<std::string> &entries) {
    for (const std::string &e : entries) {
        auto eq = e.find('=');
        if (eq != std::string::npos && eq > 0) setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
}

int ms_until(Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// Everything up to the line "end"; false on a timeout, an early end or too much.
bool read_handshake(std::string &text) {
    auto deadline = Clock::now() + kHandshakeTime;
    char buf[65536];
    for (;;) {
        if (text.rfind("end\n", 0) == 0 || text.find("\nend\n") != std::string::npos) return true;
        if (text.size() > kHandshakeMax) return false;
        pollfd p{0, POLLIN, 0};
        int r = poll(&p, 1, ms_until(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
    }
}

// "trell-node 1", "cookie <hex>", the "fwd NAME=value" lines, the settings, "end".
bool parse_handshake(const std::string &text, std::string &cookie, std::vector<std::string> &env,
                     std::string &settings_text, JobSettings &s) {
    constexpr std::string_view head = "trell-node 1\ncookie ";
    if (text.compare(0, head.size(), head) != 0) return false;
    size_t at = head.size();
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos || nl - at != kCookieLen) return false;
    cookie = text.substr(at, kCookieLen);
    at = nl + 1;
    while (text.compare(at, 4, "fwd ") == 0 && (nl = text.find('\n', at)) != std::string::npos) {
        env.push_back(text.substr(at + 4, nl - at - 4));
        at = nl + 1;
    }
    size_t end = text.find("\nend\n", at - 1);  // the first line "end" ends it
    if (end == std::string::npos) return false;
    settings_text = text.substr(at, end + 1 - at);
    return parse_settings(settings_text, s) && valid_job_key(s.job_key);
}

int listen_tcp(int &port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {  // no IPv6 on this host
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0 || listen(fd, 8) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    set_nonblocking(fd, true);
    return fd;
}

std::string peer_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char host[128] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return host;
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, host, sizeof host);
    } else {
        const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) inet_ntop(AF_INET, a.s6_addr + 12, host, sizeof host);  // an IPv4 peer
        else inet_ntop(AF_INET6, &a, host, sizeof host);
    }
    return host;
}

struct Candidate {
    Link link;
    Nonce nonce;
    Clock::time_point deadline;
    std::string peer;
    std::string got;  // of the hello frame, never more: the peer is not trusted yet
};

// Takes what has arrived of the candidate's hello: 1 complete, 0 not yet, -1 the peer sent
// something else or went.
int read_hello(Candidate &c, NodeHello &h) {
    constexpr size_t kFrame = sizeof(FrameHead) + sizeof(NodeHello);
    while (c.got.size() < kFrame) {
        char buf[kFrame];
        ssize_t n = recv(c.link.fd(), buf, kFrame - c.got.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n <= 0) return -1;
        c.got.append(buf, static_cast<size_t>(n));
        if (c.got.size() >= sizeof(FrameHead)) {
            FrameHead head;
            std::memcpy(&head, c.got.data(), sizeof head);
            if (head.filter != kCtlNodeHello || head.length != sizeof(NodeHello)) return -1;
        }
    }
    std::memcpy(&h, c.got.data() + sizeof(FrameHead), sizeof h);
    return 1;
}

// The first connection whose peer proves the cookie for this node's id becomes the link.
bool accept_parent(int lfd, const char *who, int id, const std::string &cookie, Link &parent) {
    int limit = env_int("TRELL_START_TIMEOUT", 120);
    auto deadline = Clock::now() + std::chrono::seconds(limit > 0 ? limit : 120);
    std::vector<Candidate> cands;
    auto refuse = [&](Candidate &c, const char *why) {
        log_line(who, id, "refused a link from %s: %s", c.peer.c_str(), why);
        c.link.close();
    };
    while (Clock::now() < deadline) {
        // Standard input stays open while the parent waits for this link; its end means that
        // the parent gave up (or its ssh went), and so does this node.
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 0) == 1) {
            char c;
            if (read(0, &c, 1) <= 0) {
                log_line(who, id, "the parent went before the link was made");
                return false;
            }
        }
        std::vector<pollfd> fds{{lfd, POLLIN, 0}, {0, POLLIN, 0}};
        auto wake = deadline;
        for (auto &c : cands) {
            fds.push_back({c.link.fd(), POLLIN, 0});
            wake = std::min(wake, c.deadline);
        }
        int r = poll(fds.data(), fds.size(), ms_until(wake) + 1);
        if (r < 0 && errno != EINTR) return false;
        if (fds[0].revents & POLLIN) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) {
                if (cands.size() >= kMaxPendingLinks) {
                    refuse(cands.front(), "too many connections wait for their proof");
                    cands.erase(cands.begin());
                }
                tune_tcp_link(c);
                Candidate cand{Link(c), new_nonce(), Clock::now() + kProofTime, peer_of(c), {}};
                cand.link.queue(kCtlNodeChallenge, -1, cand.nonce.data(), cand.nonce.size());
                if (!cand.link.flush_some()) cand.link.close();
                else cands.push_back(std::move(cand));
            }
        }
        const size_t polled = fds.size() - 2;
        for (size_t i = 0; i < cands.size() && i < polled; ++i) {
            Candidate &c = cands[i];
            if (!c.link.open() || !(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            NodeHello h;
            int got = read_hello(c, h);
            if (got == 0) continue;
            if (got < 0) {
                refuse(c, "not a link of the tree");
                continue;
            }
            if (h.magic != kNodeHelloMagic || h.node_id != id ||
                !digests_equal(h.parent_proof, link_proof(cookie, "parent", id, c.nonce, h.parent_nonce))) {
                refuse(c, "wrong proof of the job's cookie");
                continue;
            }
            Digest answer = link_proof(cookie, "node", id, c.nonce, h.parent_nonce);
            c.link.queue(kCtlNodeAccept, -1, answer.data(), answer.size());
            if (!c.link.flush_all()) {
                refuse(c, "the link broke during the proof");
                continue;
            }
            parent = std::move(c.link);
            return true;
        }
        for (auto &c : cands)
            if (c.link.open() && Clock::now() > c.deadline) refuse(c, "no proof in time");
        std::erase_if(cands, [](const Candidate &c) { return !c.link.open(); });
    }
    log_line(who, id, "no parent linked within TRELL_START_TIMEOUT");
    return false;
}

}  // namespace

bool start_remote_node(const char *who, int id, std::string &dir, Link &parent) {
    std::string text, cookie, settings_text;
    std::vector<std::string> env;
    JobSettings s;
    if (!read_handshake(text) || !parse_handshake(text, cookie, env, settings_text, s)) {
        log_line(who, id, "no valid start on standard input");
        return false;
    }
    text.assign(text.size(), '\0');
    set_environment(env);
    if (std::strcmp(who, "be_mpi") == 0) set_environment(s.backend_env);
    std::string err;
    dir = join_job_dir(s.job_key, cookie, settings_text, err);
    if (dir.empty()) {
        log_line(who, id, "%s", err.c_str());
        return false;
    }
    g_joined_dir = dir;
    std::atexit(leave_at_exit);
    int port = 0;
    int lfd = listen_tcp(port);
    if (lfd < 0) {
        log_line(who, id, "cannot listen: %s", std::strerror(errno));
        return false;
    }
    // The port goes to the parent over ssh; everything this node prints afterwards goes to
    // standard error, which ssh still carries.
    std::printf("port %d\n", port);
    std::fflush(stdout);
    dup2(2, 1);
    bool ok = accept_parent(lfd, who, id, cookie, parent);
    close(lfd);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        close(null);
    }
    cookie.assign(cookie.size(), '\0');
    if (!ok) return false;
    set_cloexec(parent.fd(), true);
    set_nonblocking(parent.fd(), true);
    return true;
}

}  // namespace trell
