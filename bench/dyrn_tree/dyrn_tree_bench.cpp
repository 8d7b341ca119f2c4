// Records per second from N tasks to the top of the tree, for N = 16 and 256 at two tree
// shapes, beside a plain socket relay that carries the same bytes (one process between
// the senders and the top). Each task sends R 32-byte metric records, one write each.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dyrn.h"
#include "trell.h"
#include "../common/top_counter.h"

// Measures how fast small metric records from many processes reach one reader, through the tree
// and through a socket relay. The program starts itself again as tasks, senders and relay: main
// checks for these modes first and otherwise runs the bench. In both measurements the children
// each report ready with a byte on a pipe, so process start and connecting stay outside the timed
// span. The parameter broadcast then lets the tasks go, and a callback counts their records; the
// senders are let go by closing a pipe, and the relay's output is counted in bytes.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
// A frame is a 12-byte prefix and the record: 12 + 32 = 44 bytes.
constexpr int kFrame = 12 + sizeof(dyrn_metric_dataRecord);

using bench::g_markers;
using bench::g_records;

// Starts this program in another mode. The pipe and socket ends it needs are passed as
// fds 10, 11, 12 (in the order of `keep`); every other descriptor of ours is close-on-exec.
pid_t spawn_self(const char *self, std::vector<std::string> args, const std::vector<int> &keep,
                 const std::vector<std::string> &env = {}) {
    std::vector<char *> av{const_cast<char *>(self)};
    for (auto &a : args) av.push_back(a.data());
    av.push_back(nullptr);
    // The added variables come before the inherited ones, because getenv takes the first match: a
    // task must see its own MP_CHILD even if the bench's environment has one.
    std::vector<std::string> envs = env;
    for (char **e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<char *> ev;
    for (auto &e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy that dup2 makes is not close-on-exec, so just these descriptors outlive the exec.
    for (size_t i = 0; i < keep.size(); ++i) posix_spawn_file_actions_adddup2(&fa, keep[i], 10 + i);
    pid_t pid;
    int rc = posix_spawn(&pid, self, &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

void wait_ready(int fd, int n) {
    char c;
    for (int got = 0; got < n;)
        if (read(fd, &c, 1) == 1) ++got;
}

// ---- task side ----
int run_task(int rank, int records, int ready_fd) {
    if (DYRN_Init(rank) != 0) return 1;
    char c = 1;
    // Written only after DYRN_Init succeeds, since the bench broadcasts the parameters once it
    // holds n such bytes.
    if (write(ready_fd, &c, 1) != 1) return 1;
    DYRN_Get_param();
    dyrn_metric_dataRecord r{DYRN_METRIC_DATA, 0, rank, rank, DYRN_TOOL_KORV, ELAPSED_TIME, 0};
    void *b[1] = {&r};
    int s[1] = {sizeof r};
    for (int i = 0; i < records; ++i) {
        r.metric_value = i;
        if (DYRN_Send(-1, b, s) != 0) return 1;
    }
    return DYRN_Terminate();
}

double run_tree(const char *self, int n, int fanout, int records) {
    // These variables must be set before TRELL_Initialize and before the tasks are spawned, which
    // inherit them. The key joins pid, task count and fanout, so successive runs in one process
    // get different keys.
    setenv("TRELL_FANOUT", std::to_string(fanout).c_str(), 1);
    setenv("TRELL_JOB_KEY", ("bench" + std::to_string(getpid()) + "_" + std::to_string(n) + "_" +
                             std::to_string(fanout)).c_str(), 1);
    setenv("TRELL_BACKEND_NUM", std::to_string(n).c_str(), 1);
    // The counters are global and outlast a run. A marker left from the previous one would end the
    // wait in broadcast_and_wait at once.
    g_records = 0;
    g_markers = 0;
    trell_info_t info{};
    info.type = TRELL_FRONT_END;
    info.fe.hndlr = bench::count_at_top;
    if (TRELL_Initialize(&info) != 0) return -1;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    std::vector<pid_t> tasks;
    for (int r = 0; r < n; ++r)
        tasks.push_back(spawn_self(self, {"--task", std::to_string(r), std::to_string(records), "10"},
                                   {ready[1]}, {"MP_CHILD=" + std::to_string(r)}));
    close(ready[1]);
    wait_ready(ready[0], n);
    close(ready[0]);
    double secs = bench::broadcast_and_wait(n);
    int rc = TRELL_Terminate();
    for (pid_t p : tasks) waitpid(p, nullptr, 0);
    // A rate counts only if every record arrived: 16 tasks with 20000 records each must give
    // exactly 320000.
    if (rc != 0 || g_records != static_cast<long>(n) * records) {
        std::fprintf(stderr, "tree run lost records: %ld of %ld (terminate %d)\n", g_records.load(),
                     static_cast<long>(n) * records, rc);
        return -1;
    }
    return g_records / secs;
}

// ---- plain relay ----
int run_sender(const char *path, int rank, int records, int ready_fd, int go_fd) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path);
    while (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) usleep(1000);
    char c = 1;
    if (write(ready_fd, &c, 1) != 1) return 1;
    if (read(go_fd, &c, 1) < 0) return 1;  // returns when the bench closes the pipe
    char frame[kFrame] = {};
    uint32_t len = sizeof(dyrn_metric_dataRecord);
    // The length fills the first 4 bytes of the prefix and the other 8 stay zero; only the record
    // part changes from frame to frame.
    std::memcpy(frame, &len, 4);
    dyrn_metric_dataRecord r{DYRN_METRIC_DATA, 0, rank, rank, DYRN_TOOL_KORV, ELAPSED_TIME, 0};
    for (int i = 0; i < records; ++i) {
        r.metric_value = i;
        std::memcpy(frame + 12, &r, sizeof r);
        // A stream socket may take only part of a frame, so the rest is sent from where the last
        // write stopped.
        for (size_t off = 0; off < sizeof frame;) {
            ssize_t w = write(fd, frame + off, sizeof frame - off);
            if (w <= 0) return 1;
            off += w;
        }
    }
    close(fd);
    return 0;
}

int run_relay(const char *path, int n, int out_fd) {
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path);
    // bind fails if the path already exists.
    unlink(path);
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 512) != 0) return 1;
    std::vector<pollfd> fds;
    while (static_cast<int>(fds.size()) < n) fds.push_back({accept(l, nullptr, nullptr), POLLIN, 0});
    int open_count = n;
    char buf[65536];
    while (open_count > 0) {
        poll(fds.data(), fds.size(), -1);
        for (auto &p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
            // Bytes are passed on as they come, without regard to frame borders, so frames of
            // different senders may mix. The reader only counts bytes, so this does not change its
            // total.
            ssize_t r = read(p.fd, buf, sizeof buf);
            if (r <= 0) {
                close(p.fd);
                // poll skips negative descriptors, so a finished sender drops out without moving
                // the others in the vector.
                p.fd = -1;
                --open_count;
                continue;
            }
            for (ssize_t off = 0; off < r;) {
                ssize_t w = write(out_fd, buf + off, r - off);
                if (w <= 0) return 1;
                off += w;
            }
        }
    }
    unlink(path);
    return 0;
}

double run_plain(const char *self, int n, int records) {
    char dir[] = "/tmp/dyrn_bench_XXXXXX";
    if (!mkdtemp(dir)) return -1;
    std::string path = std::string(dir) + "/relay.sock";
    int sv[2], ready[2], go[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || pipe2(ready, O_CLOEXEC) != 0 ||
        pipe2(go, O_CLOEXEC) != 0)
        return -1;
    pid_t relay = spawn_self(self, {"--relay", path, std::to_string(n), "10"}, {sv[1]});
    // With the bench's copy closed, the relay holds the only one, and its exit ends the read loop
    // below instead of leaving it blocked.
    close(sv[1]);
    std::vector<pid_t> senders;
    for (int r = 0; r < n; ++r)
        senders.push_back(spawn_self(self, {"--sender", path, std::to_string(r), std::to_string(records),
                                            "10", "11"}, {ready[1], go[0]}));
    close(ready[1]);
    close(go[0]);
    wait_ready(ready[0], n);
    auto t0 = Clock::now();
    // End of file reaches all senders at once, while a written byte would wake just one. It works
    // because go[1] is close-on-exec, so no child keeps the write end open.
    close(go[1]);
    // For 16 senders with 20000 records this is 16 * 20000 * 44 = 14080000 bytes.
    long want = static_cast<long>(n) * records * kFrame, got = 0;
    char buf[65536];
    while (got < want) {
        ssize_t r = read(sv[0], buf, sizeof buf);
        if (r <= 0) break;
        got += r;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (pid_t p : senders) waitpid(p, nullptr, 0);
    waitpid(relay, nullptr, 0);
    close(sv[0]);
    close(ready[0]);
    // rmdir needs an empty directory: the relay removes its socket before it exits, and it has
    // been waited for above.
    rmdir(dir);
    return got == want ? (got / kFrame) / secs : -1;
}

}  // namespace

int main(int argc, char **argv) {
    // The counts include the program name and must match the argument lists given to spawn_self: a
    // sender has its mode, path, rank, records and two descriptors, which makes 7.
    if (argc == 5 && std::strcmp(argv[1], "--task") == 0)
        return run_task(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 7 && std::strcmp(argv[1], "--sender") == 0)
        return run_sender(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    if (argc == 5 && std::strcmp(argv[1], "--relay") == 0)
        return run_relay(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));

    const char *self = "/proc/self/exe";
    char exe[4096];
    ssize_t len = readlink(self, exe, sizeof exe - 1);
    if (len <= 0) return 1;
    // readlink writes no terminator; the size passed to it leaves room for this one.
    exe[len] = '\0';
    std::printf("%-6s %-8s %-7s %12s %12s %7s\n", "tasks", "records", "fanout", "tree rec/s", "relay rec/s", "ratio");
    struct Case { int n, records; };
    for (Case c : {Case{16, 20000}, Case{256, 2000}}) {
        // The relay has no fanout, so one run per case serves as the baseline for both tree
        // shapes.
        double plain = run_plain(exe, c.n, c.records);
        for (int fanout : {4, 32}) {
            double tree = run_tree(exe, c.n, fanout, c.records);
            std::printf("%-6d %-8d %-7d %12.0f %12.0f %7.2f\n", c.n, c.records, fanout, tree, plain,
                        plain > 0 ? tree / plain : 0.0);
            std::fflush(stdout);
        }
    }
    return 0;
}
