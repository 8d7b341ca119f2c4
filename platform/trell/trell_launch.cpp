// The parent's side of starting nodes on other hosts: ssh with the handshake on its standard
// input, the node's port from its standard output, the TCP link and the proof of the cookie.
#include "trell_launch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "trell_hosts.h"
#include "trell_rundir.h"

extern char **environ;

namespace trell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSshAtOnce = 64;    // ssh starts in flight
constexpr int kSshPerHost = 8;       // and to one host: sshd refuses bursts of many
constexpr int kConnectMs = 10000;    // one TCP connect, one step of the proof
constexpr size_t kPortLineMax = 64;  // "port <n>\n"
// How long reap_successor() lets an ssh end by itself before killing it.
constexpr auto kRemoteExitGrace = std::chrono::seconds(5);

// Clamped at 0 because poll takes a negative timeout as no limit at all.
int ms_left(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// Makes one word for a POSIX shell. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string sh_quote(const std::string &word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Splits at blanks and tabs only, without any quoting: "ssh -p 2222" gives three words, and a path
// with a blank in it cannot be written.
std::vector<std::string> words(const char *text) {
    std::vector<std::string> out;
    std::string w;
    for (const char *p = text; *p; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!w.empty()) out.push_back(std::move(w));
            // A moved-from string has no specified content, so it is emptied explicitly before the
            // next word.
            w.clear();
        } else {
            w += *p;
        }
    }
    if (!w.empty()) out.push_back(std::move(w));
    return out;
}

// ssh with its standard input and output on pipes of ours; its standard error stays ours, so
// that ssh's and the node's messages reach the front end's log.
pid_t spawn_ssh(const std::vector<std::string> &argv, int &to_ssh, int &from_ssh) {
    int in[2], out[2];
    // Close-on-exec keeps other children from holding copies of these ends, which would hide the
    // end of input from a node. The dup2 copies on 0 and 1 do not inherit the flag.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    std::vector<char *> av;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // An ignored signal stays ignored across exec, so ssh would otherwise start with SIGPIPE
        // ignored if this process ignores it.
        signal(SIGPIPE, SIG_DFL);
        execvp(av[0], av.data());
        // Leaves without running the parent's exit handlers or flushing its copied stdio buffers.
        // The parent notices a failed exec as output that ends without a port line.
        _exit(127);
    }
    // The parent must drop the child's ends, or reading from ssh would never report the end of its
    // output.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return -1;
    }
    // One loop serves many ssh processes, so none of them may block it on a full or an empty pipe.
    set_nonblocking(in[1], true);
    set_nonblocking(out[0], true);
    to_ssh = in[1];
    from_ssh = out[0];
    return pid;
}

// A non-blocking TCP connection to host:port within the time left.
int connect_tcp(const std::string &host, int port, Clock::time_point deadline, std::string &why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
        why = std::string("cannot resolve the host: ") + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    why = "no address answers";
    // Addresses are tried in the resolver's order until one connects. Each attempt gets at most
    // kConnectMs, and less when the common deadline is nearer; why keeps the last connection
    // error.
    for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // Preset so that a poll that runs out of time reads as a timeout; getsockopt
            // overwrites it with the real outcome.
            int err = ETIMEDOUT;
            socklen_t len = sizeof err;
            if (poll(&p, 1, std::min(ms_left(deadline), kConnectMs)) == 1)
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            // The message below is made from errno, also for a connection that failed only after
            // waiting.
            errno = err;
        }
        if (rc != 0) {
            why = std::string("connect: ") + std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

// One frame of the proof, read to its last byte and not beyond: what the node sends right
// after its answer (its first report) must stay in the socket for the parent's own loop.
bool read_proof_frame(int fd, int32_t filter, size_t size, std::string &payload) {
    // The limit covers the whole frame, so a peer that sends single bytes cannot stretch it.
    auto deadline = Clock::now() + std::chrono::milliseconds(kConnectMs);
    std::string buf(sizeof(FrameHead) + size, '\0');
    size_t got = 0;
    while (got < buf.size()) {
        // The head first: a frame of another length must not be read past.
        size_t want = got < sizeof(FrameHead) ? sizeof(FrameHead) - got : buf.size() - got;
        ssize_t n = recv(fd, buf.data() + got, want, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            if (got == sizeof(FrameHead)) {
                FrameHead h;
                std::memcpy(&h, buf.data(), sizeof h);
                // Checked as soon as the head is complete, before any payload is read. A frame of
                // another kind or length ends the proof.
                if (h.filter != filter || h.length != size) return false;
            }
            continue;
        }
        // A return of 0 means that the peer closed the link. An interrupted or empty read goes on
        // to poll for more.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0) return false;
    }
    payload.assign(buf, sizeof(FrameHead), size);
    return true;
}

// The parent's half of the proof on a fresh connection to node `id`.
bool prove_link(int fd, int id, const std::string &cookie, std::string &why) {
    // The node speaks first with its nonce, the parent answers with its own nonce and proof, and
    // the node's proof comes last. Both sides thus show that they know the cookie without sending
    // it over this link.
    std::string data;
    if (!read_proof_frame(fd, kCtlNodeChallenge, sizeof(Nonce), data)) {
        why = "the node sent no challenge";
        return false;
    }
    Nonce node_nonce;
    std::memcpy(node_nonce.data(), data.data(), node_nonce.size());
    NodeHello h{};
    h.magic = kNodeHelloMagic;
    h.node_id = id;
    h.parent_nonce = new_nonce();
    // The proof covers the node's id and both nonces, which ties it to this exchange. The labels
    // "parent" and "node" differ so that sending the parent's proof back does not serve as an
    // answer.
    h.parent_proof = link_proof(cookie, "parent", id, node_nonce, h.parent_nonce);
    if (!write_frame(fd, kCtlNodeHello, -1, &h, sizeof h)) {
        why = "the link broke during the proof";
        return false;
    }
    Digest answer;
    if (!read_proof_frame(fd, kCtlNodeAccept, answer.size(), data)) {
        why = "the node refused the link";
        return false;
    }
    std::memcpy(answer.data(), data.data(), answer.size());
    if (!digests_equal(answer, link_proof(cookie, "node", id, node_nonce, h.parent_nonce))) {
        why = "the node does not know the job's cookie";
        return false;
    }
    return true;
}

// One ssh start in flight. index points into both the successor list and the results, and written
// counts the handshake bytes already passed on. A pid of -1 marks an entry that start_remote() can
// drop.
struct Pending {
    size_t index = 0;
    pid_t pid = -1;
    int to_ssh = -1, from_ssh = -1;
    size_t written = 0;
    std::string line;
};

// Resets the descriptor, so a second call, as after give_up(), does nothing and cannot close a
// number that was reused meanwhile.
void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Also takes a Pending that never got a process: it then only logs and marks the result as not
// started. Waiting after the kill leaves no zombie, and s.pid = -1 makes a later reap_successor()
// return at once.
void give_up(Pending &p, Started &s, const Successor &who, const std::string &why) {
    log_line("trell", who.id, "cannot start node %d on %s: %s", who.id, who.host.c_str(), why.c_str());
    close_fd(p.to_ssh);
    close_fd(p.from_ssh);
    if (p.pid > 0) {
        kill(p.pid, SIGKILL);
        while (waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
    s.pid = -1;
    p.pid = -1;
}

// Reads what ssh printed; true once the port line is complete (or the output ended).
bool read_port_line(Pending &p, bool &ended) {
    char buf[kPortLineMax];
    for (;;) {
        ssize_t n = read(p.from_ssh, buf, sizeof buf);
        if (n > 0) {
            p.line.append(buf, static_cast<size_t>(n));
            // The line may arrive in pieces. More than kPortLineMax bytes without a newline also
            // end the reading, and port_of() then refuses the text.
            if (p.line.find('\n') != std::string::npos || p.line.size() > kPortLineMax) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        ended = true;
        return true;
    }
}

// "port 40123\n" gives 40123. A missing newline, other text after the number, 0 or 70000 give -1.
int port_of(const std::string &line) {
    if (line.rfind("port ", 0) != 0) return -1;
    char *end = nullptr;
    long v = std::strtol(line.c_str() + 5, &end, 10);
    return (end && *end == '\n' && v > 0 && v < 65536) ? static_cast<int>(v) : -1;
}

// Drives all ssh starts from one poll loop: feed the handshake, read the port, connect, prove the
// link. On return each listed node has either an open link and its ssh's pid, or pid -1 and a
// logged reason.
void start_remote(const JobSettings &s, const std::string &cookie,
                  const std::vector<Successor> &list, std::vector<Started> &out,
                  const std::vector<size_t> &remote) {
    // The cookie, the environment the node takes over, and the run's settings; all over ssh's
    // standard input, none of it on a command line.
    std::string handshake = "trell-node 1\ncookie " + cookie + "\n";
    for (const std::string &e : travelling_environment()) handshake += "fwd " + e + "\n";
    handshake += format_settings(s) + "end\n";
    int limit = env_int("TRELL_START_TIMEOUT", 120);
    // One deadline for all nodes together, so those that wait for a free slot use up the same
    // time.
    auto deadline = Clock::now() + std::chrono::seconds(limit > 0 ? limit : 120);
    std::vector<Pending> live;
    std::vector<size_t> waiting = remote;
    std::map<std::string, int> starting;  // ssh starts in flight per host
    while (!waiting.empty() || !live.empty()) {
        for (auto it = waiting.begin(); it != waiting.end() && live.size() < kSshAtOnce;) {
            const Successor &who = list[*it];
            // A host at its limit is passed over, not waited for, so later hosts still get slots.
            // Twenty nodes on one host begin with eight; the others follow as those finish.
            if (starting[who.host] >= kSshPerHost) {
                ++it;
                continue;
            }
            Pending p;
            p.index = *it;
            it = waiting.erase(it);
            out[p.index].remote = true;
            p.pid = out[p.index].pid =
                spawn_ssh(ssh_command(who.host, who.program, who.id), p.to_ssh, p.from_ssh);
            if (p.pid < 0) {
                give_up(p, out[p.index], who, std::string("ssh: ") + std::strerror(errno));
            } else {
                ++starting[who.host];
                live.push_back(std::move(p));
            }
        }
        // Every start tried in this round failed at once, so there is nothing to poll.
        if (live.empty()) continue;
        std::vector<pollfd> fds;
        for (auto &p : live) {
            fds.push_back({p.from_ssh, POLLIN, 0});
            // Entry k owns slots 2k (output) and 2k+1 (input). poll ignores a negative descriptor,
            // so a handshake already sent does not keep waking the loop through a writable pipe.
            fds.push_back({p.written < handshake.size() ? p.to_ssh : -1, POLLOUT, 0});
        }
        int r = poll(fds.data(), fds.size(), ms_left(deadline));
        // An interrupted poll counts as a round without events; the deadline is still checked
        // below.
        if (r < 0 && errno == EINTR) r = 0;
        for (size_t k = 0; k < live.size(); ++k) {
            Pending &p = live[k];
            const Successor &who = list[p.index];
            Started &st = out[p.index];
            // The node's standard input stays open until its link is up: its end tells a
            // node whose parent gave up to give up too.
            if (fds[2 * k + 1].revents & (POLLOUT | POLLERR | POLLHUP)) {
                ssize_t n = write(p.to_ssh, handshake.data() + p.written, handshake.size() - p.written);
                if (n > 0) p.written += static_cast<size_t>(n);
                // If ssh no longer reads, writing stops, but the verdict is left to its output,
                // which gives the better message.
                if (n < 0 && errno != EAGAIN && errno != EINTR) p.written = handshake.size();
            }
            if (!(fds[2 * k].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            bool ended = false;
            if (!read_port_line(p, ended)) continue;
            close_fd(p.from_ssh);
            int port = port_of(p.line);
            if (port < 0) {
                // Silence points to ssh itself failing; any other text means that something ran
                // but did not report as a node should.
                give_up(p, st, who, ended && p.line.empty() ? "ssh ended before the node listened"
                                                            : "the node did not report a port");
                continue;
            }
            std::string why;
            int fd = connect_tcp(who.host, port, deadline, why);
            if (fd >= 0) {
                tune_tcp_link(fd);
                if (prove_link(fd, who.id, cookie, why)) st.link = Link(fd);
                else close(fd);
            }
            // On success st.pid keeps the ssh process, which goes on carrying the node's messages
            // until reap_successor() collects it.
            if (!st.link.open()) give_up(p, st, who, why);
            close_fd(p.to_ssh);
            p.pid = -1;  // done, one way or the other
        }
        // Entries are removed only after the loop, because the positions in fds match those in
        // live. Each removal frees a slot for its host.
        std::erase_if(live, [&](const Pending &p) {
            if (p.pid >= 0) return false;
            --starting[list[p.index].host];
            return true;
        });
        // Tested after the events were handled, so a link completed in this last round still
        // counts.
        if (Clock::now() >= deadline || r < 0) {
            const char *why = r < 0 ? "the start was interrupted" : "no link within TRELL_START_TIMEOUT";
            for (auto &p : live) give_up(p, out[p.index], list[p.index], why);
            for (size_t i : waiting) {
                // These never had an ssh process, so an empty Pending is enough to log and mark
                // them.
                Pending p;
                give_up(p, out[i], list[i], why);
            }
            return;
        }
    }
}

}  // namespace

void tune_tcp_link(int fd) {
    int on = 1;
    int limit = env_int("TRELL_LINK_TIMEOUT", 60);
    if (limit <= 0) limit = 60;
    // Half the limit idle plus three probes a sixth apart add up to the limit: 60 gives 30 + 3 *
    // 10 seconds. The lower bound of 1 matters for small limits, where the division yields 0.
    int idle = std::max(1, limit / 2), intvl = std::max(1, limit / 6), count = 3;
    unsigned user_timeout = static_cast<unsigned>(limit) * 1000u;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    // Keepalive probes cover an idle link; this covers sent data that is never acknowledged. The
    // option takes milliseconds.
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// Batch mode keeps ssh from asking for a password, as nobody is there to answer, and "--" keeps
// the host from being read as an option. The remote shell parses the last argument, hence the
// quoting; exec replaces that shell with the node.
std::vector<std::string> ssh_command(const std::string &host, const std::string &program, int id) {
    const char *ssh = std::getenv("TRELL_SSH");
    std::vector<std::string> argv = words(ssh && *ssh ? ssh : "ssh");
    // Reached when TRELL_SSH holds nothing but blanks.
    if (argv.empty()) argv.push_back("ssh");
    for (const char *a : {"-T", "-x", "-a", "-o", "BatchMode=yes", "--"}) argv.push_back(a);
    argv.push_back(host);
    argv.push_back("exec " + sh_quote(program) + " --remote --id " + std::to_string(id));
    return argv;
}

// The result has one entry per successor in the same order, and a failed start is logged without
// stopping the others. Local nodes are started at once with a socket pair, remote ones are
// collected and started together afterwards.
std::vector<Started> start_successors(const JobSettings &s, const std::string &dir,
                                      const std::string &self_host,
                                      const std::vector<Successor> &list) {
    static const std::vector<std::string> none;
    std::vector<Started> out(list.size());
    std::vector<size_t> remote;
    for (size_t i = 0; i < list.size(); ++i) {
        out[i].id = list[i].id;
        // Plain string comparison: an empty host means this one, and aliases must have been
        // replaced before the list is made.
        if (!list[i].host.empty() && list[i].host != self_host) {
            remote.push_back(i);
            continue;
        }
        int fd = -1;
        out[i].pid = spawn_node(list[i].program, list[i].id, dir, list[i].env ? *list[i].env : none, fd);
        if (out[i].pid < 0)
            log_line("trell", list[i].id, "cannot start node %d: %s", list[i].id, std::strerror(errno));
        else
            out[i].link = Link(fd);
    }
    if (remote.empty()) return out;
    std::string cookie;
    // A cookie of the wrong length is treated like a missing one. Only the remote nodes are given
    // up; local ones started above are kept.
    if (!read_small_file(dir + "/cookie", cookie) || cookie.size() != kCookieLen) {
        for (size_t i : remote) log_line("trell", list[i].id, "cannot start node %d: no job cookie in %s",
                                         list[i].id, dir.c_str());
        return out;
    }
    start_remote(s, cookie, list, out, remote);
    return out;
}

// Returns the raw wait status, to be read with WIFEXITED and the like, or 0 when there was no
// process. A local node is waited for without limit.
int reap_successor(pid_t pid, bool remote, bool lost) {
    int st = 0;
    if (pid <= 0) return 0;
    if (remote) {
        // Over a cut link ssh could wait for hours: it only carries the node's messages now.
        auto until = Clock::now() + (lost ? std::chrono::seconds(0) : kRemoteExitGrace);
        for (;;) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            // Any error but an interruption, such as a child already reaped elsewhere, ends the
            // wait with status 0.
            if (r == pid || (r < 0 && errno != EINTR)) return st;
            if (Clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The status collected below then shows death by SIGKILL, unless ssh ended just before.
        kill(pid, SIGKILL);
    }
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return st;
}

}  // namespace trell
