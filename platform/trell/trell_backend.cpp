// The back end "be_mpi" of one task: listens in the job's run directory, accepts only its
// own task (same user by the socket's peer credentials, the job's cookie, its rank), passes
// the task's records upward once the parameter record 2001 has come down, and delivers
// 2001 and the send and discard orders to the task.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "trell_internal.h"
#include "trell_link.h"
#include "trell_rundir.h"

namespace trell {
namespace {

// Runs a single poll loop between the parent agent's link and the task's local socket. An accepted
// connection waits in a list until its hello passes the checks and then becomes the task's link.
// Frames travel up from it through send_up and records come down through handle_down, each side
// with a queue for what arrives too early. When the loop ends, the flags gathered on the way go up
// as the last report.
constexpr int kCommonFilter = 43;
constexpr int kHelloTimeoutMs = 5000;

// A connection that has not yet proved to be the task. The deadline is fixed when it is accepted,
// so a silent peer cannot stay.
struct Pending {
    Link link;
    std::chrono::steady_clock::time_point deadline;
};

struct Backend {
    int rank = 0;
    std::string dir, sock_path, cookie;
    Link parent;
    int listen_fd = -1;
    Link task;
    // task_seen also becomes true when the wait for the task runs out: it means that no further
    // connection is taken. task_ended makes task_gone act once.
    bool task_seen = false, task_ended = false, marker = false, have_param = false;
    std::deque<Frame> held;      // upward frames waiting for 2001
    std::deque<std::string> to_task;  // downward records waiting for the task
    std::vector<Pending> pending;
    int flags = 0;
    bool shutting = false;
};

// The held frames are queued to the parent in the same step that sets have_param, so later frames
// cannot overtake them.
void send_up(Backend &b, int filter, int group, const std::string &data) {
    if (!b.have_param) {
        b.held.push_back(Frame{filter, group, data});
        return;
    }
    b.parent.queue(filter, group, data);
}

void refuse(Backend &b, Link &l, const char *why, int pid, int uid) {
    log_line("be_mpi", b.rank, "refused connection from pid %d (uid %d): %s", pid, uid, why);
    l.close();
}

// Turns a waiting connection into the task's link or closes it. The user check rests on what the
// kernel recorded about the peer, not on the hello, whose fields are read only after its size
// matches exactly.
void check_hello(Backend &b, Pending &p, const Frame &f) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(p.link.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        refuse(b, p.link, "no peer credentials", -1, -1);
        return;
    }
    int pid = static_cast<int>(cred.pid), uid = static_cast<int>(cred.uid);
    if (cred.uid != geteuid()) return refuse(b, p.link, "not the job's user", pid, uid);
    HelloPayload h;
    if (f.filter != kCtlHello || f.data.size() != sizeof h)
        return refuse(b, p.link, "no task hello", pid, uid);
    std::memcpy(&h, f.data.data(), sizeof h);
    if (h.magic != kHelloMagic || !cookies_equal(h.cookie, b.cookie.c_str()))
        return refuse(b, p.link, "wrong job cookie", pid, uid);
    if (h.rank != b.rank) return refuse(b, p.link, "task of another rank", pid, uid);
    if (b.task_seen) return refuse(b, p.link, "the task is already connected", pid, uid);
    b.task = std::move(p.link);
    b.task_seen = true;
    int32_t agent_id = b.rank;
    b.task.queue(kCtlAccept, -1, &agent_id, sizeof agent_id);
    // Records that came down early follow the accept frame, in arrival order, so the task reads
    // the accept first.
    for (auto &r : b.to_task) b.task.queue(0, -1, r);
    b.to_task.clear();
}

// The task's stream ended; without its marker the task died, and the marker is made up.
void task_gone(Backend &b, const char *why) {
    if (b.task_ended) return;
    b.task_ended = true;
    b.task.close();
    // The made-up marker goes through send_up so that it lands behind records still held. During
    // shutdown none is needed.
    if (!b.marker && !b.shutting) {
        log_line("be_mpi", b.rank, "task %d %s before DYRN_Terminate; its data end here", b.rank, why);
        b.flags |= kDoneTaskLost;
        send_up(b, kCommonFilter, -1, end_of_data_record(b.rank));
    }
}

void handle_down(Backend &b, Frame &f) {
    if (f.filter == kCtlShutdown) {
        b.shutting = true;
        return;
    }
    if (is_control(f.filter) || f.data.size() < 4) return;
    int32_t id;
    std::memcpy(&id, f.data.data(), 4);
    // A record starts with its id, and id and size must both fit: id 1046 with 8 bytes passes,
    // with 12 bytes it is dropped.
    bool param = id == 2001 && f.data.size() == 8212;
    bool order = id >= 1046 && id <= 1049 && f.data.size() == 8;
    if (!param && !order) return;
    if (param && !b.have_param) {
        b.have_param = true;
        for (auto &h : b.held) b.parent.queue(h.filter, h.group, h.data);
        b.held.clear();
    }
    // With no task yet, the record waits in to_task; once the task's stream has ended, it is
    // dropped.
    if (b.task.open()) b.task.queue(0, -1, f.data);
    else if (!b.task_ended) b.to_task.push_back(f.data);
}

int listen_socket(Backend &b) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, b.sock_path.c_str(), sizeof addr.sun_path - 1);
    unlink(b.sock_path.c_str());
    // The mask makes bind create the socket file for its owner alone. It applies to the whole
    // process, so the old value is put back at once.
    mode_t old = umask(077);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Turns seconds into milliseconds: 30 gives 30000. Unset, zero, negative or non-numeric values
// give 600 seconds.
int task_timeout_ms() {
    const char *t = std::getenv("TRELL_TASK_TIMEOUT");
    long s = t ? std::strtol(t, nullptr, 10) : 600;
    return static_cast<int>((s > 0 ? s : 600) * 1000);
}

int run(Backend &b) {
    using clock = std::chrono::steady_clock;
    auto task_deadline = clock::now() + std::chrono::milliseconds(task_timeout_ms());
    std::vector<pollfd> fds;
    for (;;) {
        if (b.shutting || !b.parent.open()) break;
        fds.clear();
        fds.push_back({b.parent.fd(), static_cast<short>(POLLIN | (b.parent.pending_out() ? POLLOUT : 0)), 0});
        // poll skips negative descriptors, so the slots stay fixed even when one is out of use: 0
        // parent, 1 listener, 2 task, 3 onward the waiting connections.
        fds.push_back({b.task_seen ? -1 : b.listen_fd, POLLIN, 0});
        // With 8 MiB or more queued for the parent the task is not read, so its data back up in
        // the socket instead of in this queue.
        bool take_up = b.parent.pending_out() < (8u << 20);
        fds.push_back({b.task.open() ? b.task.fd() : -1,
                       static_cast<short>((take_up ? POLLIN : 0) | (b.task.pending_out() ? POLLOUT : 0)), 0});
        for (auto &p : b.pending) fds.push_back({p.link.fd(), POLLIN, 0});
        // The deadlines are checked after poll returns, so it must wake at least once a second
        // even without traffic.
        int wait = 1000;
        if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) return 1;

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            bool alive = b.parent.read_some();
            Frame f;
            bool bad = false;
            while (b.parent.next_frame(f, bad)) handle_down(b, f);
            if (!alive || bad) {
                b.parent.close();
                break;
            }
        }
        const size_t polled = b.pending.size();  // connections accepted below have no slot in fds
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int c = accept4(b.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) break;
                b.pending.push_back({Link(c), clock::now() + std::chrono::milliseconds(kHelloTimeoutMs)});
            }
        }
        if (b.task.open() && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            bool alive = b.task.read_some();
            Frame f;
            bool bad = false;
            while (b.task.next_frame(f, bad)) {
                // The agent would act on a control frame, for example take kCtlDone as this node's
                // final report, so the task's own are dropped.
                if (is_control(f.filter)) continue;
                if (is_end_of_data(f.data.data(), f.data.size())) b.marker = true;
                send_up(b, f.filter, f.group, f.data);
            }
            if (bad) task_gone(b, "sent a malformed frame");
            else if (!alive) task_gone(b, "ended");
        }
        for (size_t i = 0; i < b.pending.size(); ++i) {
            Pending &p = b.pending[i];
            // Entry i was polled in slot 3 + i, which is why closed entries are erased only after
            // this loop.
            if (i < polled && (fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR))) {
                bool alive = p.link.read_some();
                Frame f;
                bool bad = false;
                if (p.link.next_frame(f, bad)) check_hello(b, p, f);
                else if (bad || !alive) refuse(b, p.link, "no task hello", -1, -1);
            }
            if (p.link.open() && clock::now() > p.deadline) refuse(b, p.link, "no hello in time", -1, -1);
        }
        std::erase_if(b.pending, [](const Pending &p) { return !p.link.open(); });
        if (!b.task_seen && !b.task_ended && clock::now() > task_deadline) {
            // Takes the listener out of the poll set, and check_hello now refuses a task that
            // comes too late.
            b.task_seen = true;
            task_gone(b, "did not connect in time");
        }
        if (b.task.open() && b.task.pending_out() && !b.task.flush_some()) task_gone(b, "ended");
        if (b.parent.pending_out() && !b.parent.flush_some()) {
            b.parent.close();
            break;
        }
    }
    if (b.listen_fd >= 0) close(b.listen_fd);
    unlink(b.sock_path.c_str());
    if (b.task.open() && !b.marker) b.task.close();
    // The agent counts a link that closes without this report as a dead back end, so it is flushed
    // before the process returns.
    int32_t fl = b.flags;
    if (b.parent.open()) {
        b.parent.queue(kCtlDone, -1, &fl, sizeof fl);
        b.parent.flush_all();
    }
    return 0;
}

}  // namespace
}  // namespace trell

using namespace trell;

// Returns 2 when the node could not start, 1 when poll failed and 0 otherwise; the agent takes any
// status but 0 as a process that died.
extern "C" int trell_backend_main(int argc, char **argv) {
    static Backend b;
    if (!start_node(argc, argv, "be_mpi", b.rank, b.dir, b.parent)) return 2;
    set_role(Role::Backend);
    if (!read_small_file(b.dir + "/cookie", b.cookie) || b.cookie.size() != kCookieLen) {
        log_line("be_mpi", b.rank, "cannot read the job cookie in %s", b.dir.c_str());
        return 2;
    }
    b.sock_path = backend_socket_path(b.dir, b.rank);
    b.listen_fd = listen_socket(b);
    if (b.listen_fd < 0) {
        log_line("be_mpi", b.rank, "cannot listen on %s: %s", b.sock_path.c_str(), std::strerror(errno));
        return 2;
    }
    // Sent only after the socket listens, because the agent holds back its own ready report until
    // its successors are ready.
    b.parent.queue(kCtlReady, -1, nullptr, 0);
    b.parent.flush_all();
    return run(b);
}
