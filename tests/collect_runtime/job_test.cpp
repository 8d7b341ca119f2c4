// Real jobs: a test front end runs the tree over N back ends while plain task processes (or
// the ranks of an mpirun job) send records through libdyrn.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "trell_launch.h"
#include "trell_link.h"
#include "trell_rundir.h"

namespace fs = std::filesystem;

namespace {

struct JobResult {
    int status = -1;
    std::string out, err;
    std::string line(const std::string &prefix) const {
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind(prefix, 0) == 0) return l;
        return {};
    }
};

std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Job : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/collect_job_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "base/lib64");
        fs::create_directories(dir_ / "flt");
        fs::create_symlink(DYRN_LIB, dir_ / "base/lib64/libdyrn.so");
        key_ = "t" + std::to_string(getpid()) + "_" + std::to_string(counter_++);
        env_ = {"ZOVZELTK_BASE=" + (dir_ / "base").string(), "TMPDIR=" + dir_.string(),
                "TEST_FLT_DIR=" + (dir_ / "flt").string(), "TRELL_JOB_KEY=" + key_,
                "DYRN_CONNECT_TIMEOUT=30", "TRELL_TASK_TIMEOUT=60"};
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Starts the front end with `args`; returns its pid, output going to files.
    pid_t start(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {}) {
        pid_t pid = fork();
        if (pid == 0) {
            int o = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            for (const auto &kv : env_) putenv(strdup(kv.c_str()));
            std::vector<char *> av;
            for (auto &p : prefix) av.push_back(strdup(p.c_str()));
            av.push_back(strdup(TEST_FE));
            for (auto &a : args) av.push_back(strdup(a.c_str()));
            av.push_back(nullptr);
            execvp(av[0], av.data());
            _exit(127);
        }
        return pid;
    }
    JobResult finish(pid_t pid, int seconds = 120) {
        JobResult r;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                ADD_FAILURE() << "front end hung";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = slurp(dir_ / "out");
        r.err = slurp(dir_ / "err");
        return r;
    }
    JobResult run(const std::vector<std::string> &args) { return finish(start(args)); }

    std::vector<std::string> filters() {
        return {"--filter", std::string("43=") + TEST_FLT, "--filter", std::string("1042=") + TEST_FLT,
                "--filter", "1023=no_such_filter.so"};
    }
    std::vector<std::string> plain_job(int n, int records, std::vector<std::string> task_args = {}) {
        std::vector<std::string> a = filters();
        const std::vector<std::string> rest = {"--backends", std::to_string(n), "--records",
                                               std::to_string(records), "--", TEST_TASK, "--spawn",
                                               std::to_string(n), "--records", std::to_string(records)};
        a.insert(a.end(), rest.begin(), rest.end());
        a.insert(a.end(), task_args.begin(), task_args.end());
        return a;
    }
    int agent_reports() {
        int n = 0;
        for (auto &e : fs::directory_iterator(dir_ / "flt")) n += e.is_regular_file();
        return n;
    }
    fs::path job_dir() { return fs::path(dir_) / ("trell-" + std::to_string(geteuid())) / ("job-" + key_); }

    fs::path dir_;
    std::string key_;
    std::vector<std::string> env_;
    static inline int counter_ = 0;
};

// Records of every task reach the top once, in order, texts resolving, one marker last; the
// top sees the same whatever the depth, and every agent ran its plug-ins.
TEST_F(Job, EveryTaskArrivesOnceInOrderAtEveryDepth) {
    struct Case { int n, fanout, agents; };
    const Case cases[] = {{1, 32, 1}, {8, 8, 1}, {8, 3, 4}, {8, 2, 7}, {64, 4, 21}};
    std::string summary8;
    for (const Case &c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " fanout=" + std::to_string(c.fanout));
        fs::remove_all(dir_ / "flt");
        fs::create_directories(dir_ / "flt");
        env_.push_back("TRELL_FANOUT=" + std::to_string(c.fanout));
        JobResult r = run(plain_job(c.n, 12));
        env_.pop_back();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.line("RESULT"), "RESULT ok") << r.out;
        EXPECT_EQ(r.line("terminate"), "terminate 0");
        EXPECT_EQ(r.line("command"), "command 0") << r.err;  // every task's calls succeeded
        std::string s = r.line("backends");
        EXPECT_NE(s.find("tasks " + std::to_string(c.n) + " markers 1 after_marker 0 headers " +
                         std::to_string(2 * c.n) + " texts " + std::to_string(5 * c.n)),
                  std::string::npos) << s;
        EXPECT_EQ(agent_reports(), c.agents);
        if (c.n == 8) {
            if (summary8.empty()) summary8 = s;
            EXPECT_EQ(s, summary8);
        }
    }
}

// Without a plug-in under the marker's filter id the agents end their data themselves: one
// marker reaches the top, after every task's records, whatever the depth, also when a task
// sends a second marker of its own.
TEST_F(Job, OneMarkerStandsForTheTreeWithoutTheCommonPlugIn) {
    for (int fanout : {8, 3, 2}) {
        SCOPED_TRACE("fanout " + std::to_string(fanout));
        env_.push_back("TRELL_FANOUT=" + std::to_string(fanout));
        std::vector<std::string> a = plain_job(8, 6, {"--extra-marker", "5"});
        a[1] = "43=no_such_filter.so";
        JobResult r = run(a);
        env_.pop_back();
        EXPECT_EQ(r.line("RESULT"), "RESULT ok") << r.out << r.err;
        EXPECT_NE(r.line("backends").find("tasks 8 markers 1 after_marker 0"), std::string::npos)
            << r.out;
    }
}

// Texts shared by all tasks, merged in every agent by the documented rule: they resolve at
// depth 1 to 3 whether the file-name records are renumbered at every level (their plug-in
// loaded) or forwarded unchanged (no plug-in for them).
TEST_F(Job, MergedTextsResolveAtEveryDepth) {
    env_.push_back("TEST_FLT_MERGE=1");
    for (int fanout : {8, 3, 2})
      for (bool renumbered : {true, false}) {
        SCOPED_TRACE("fanout " + std::to_string(fanout) + (renumbered ? " renumbered" : " unchanged"));
        env_.push_back("TRELL_FANOUT=" + std::to_string(fanout));
        std::vector<std::string> a = plain_job(8, 10, {"--shared"});
        a.insert(a.begin(), "--shared");
        if (!renumbered) a[3] = "1042=no_such_filter.so";
        JobResult r = run(a);
        env_.pop_back();
        EXPECT_EQ(r.line("RESULT"), "RESULT ok") << r.out << r.err;
        EXPECT_NE(r.line("backends").find("texts 40"), std::string::npos) << r.out;
    }
}

TEST_F(Job, BackEndsHoldTheTasksDataUntilTheParametersPassed) {
    // The tasks send before they have read the parameters.
    std::vector<std::string> a = plain_job(2, 5, {"--param-last"});
    a.insert(a.begin(), {"--delay-param", "300"});
    JobResult r = run(a);
    EXPECT_EQ(r.line("RESULT"), "RESULT ok") << r.out << r.err;
    EXPECT_EQ(r.line("early"), "early 0");
}

TEST_F(Job, MemoryStoreHoldsTraceUntilTheOrder) {
    env_.push_back("DYRN_POLL_TIMEOUT=1");
    JobResult r = run(plain_job(4, 3, {"--trace", "5"}));
    std::vector<std::string> with_orders = plain_job(4, 3, {"--trace", "5", "--end-after-order", "2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Without an order the trace stays with the tasks (they give up after DYRN_POLL_TIMEOUT).
    EXPECT_NE(r.line("backends").find("trace 0"), std::string::npos) << r.out;
    with_orders.insert(with_orders.begin(), "--orders");
    // Every task gets its order now: waiting for it may take what a loaded machine needs.
    env_.back() = "DYRN_POLL_TIMEOUT=60";
    // Orders go to groups through a tree of depth 2: ranks 0 and 2 send, 1 and 3 discard.
    env_.push_back("TRELL_FANOUT=2");
    JobResult o = run(with_orders);
    EXPECT_EQ(o.line("RESULT"), "RESULT ok") << o.out << o.err;
    EXPECT_NE(o.line("backends").find("trace 10 orders 2"), std::string::npos) << o.out;
    EXPECT_EQ(o.line("rest"), "rest 0");
    // Rank 2 saw its order, which came before its own end record, and no task waited for an
    // order in vain.
    EXPECT_EQ(o.line("command"), "command 0") << o.err;
    EXPECT_EQ(o.err.find("no send or discard order came"), std::string::npos) << o.err;
    // One back end: nothing remains after taking the group away.
    std::vector<std::string> one = plain_job(1, 2, {"--trace", "3"});
    one.insert(one.begin(), "--orders");
    JobResult single = run(one);
    EXPECT_EQ(single.line("rest"), "rest -2012") << single.out << single.err;
    EXPECT_NE(single.line("backends").find("trace 3 orders 1"), std::string::npos) << single.out;
}

TEST_F(Job, ATaskThatDiesStillEndsTheJobAndIsReported) {
    JobResult r = run(plain_job(3, 4, {"--die-rank", "1"}));
    EXPECT_EQ(r.line("RESULT"), "RESULT ok") << r.out << r.err;  // its records came before it died
    EXPECT_EQ(r.line("terminate"), "terminate 2");
    EXPECT_NE(r.err.find("be_mpi 1: task 1 ended before DYRN_Terminate"), std::string::npos) << r.err;
}

TEST_F(Job, ADeadAgentEndsTheRunWithAFailure) {
    std::vector<std::string> a = filters();
    a.insert(a.end(), {"--backends", "2", "--kill-top"});
    JobResult r = run(a);
    EXPECT_EQ(r.line("terminate"), "terminate 1") << r.out << r.err;
    EXPECT_NE(r.err.find("top agent ended unexpectedly"), std::string::npos) << r.err;
}

TEST_F(Job, ADeadBackEndIsReportedByItsAgentAndTheRunEnds) {
    // The task of the killed back end may find no back end to connect to and give up; the
    // others must not give up while a loaded machine still starts the tree.
    env_.push_back("DYRN_CONNECT_TIMEOUT=10");
    env_.push_back("TRELL_FANOUT=2");
    std::vector<std::string> a = plain_job(4, 3);
    a.insert(a.begin(), {"--kill-backend", "2"});
    JobResult r = run(a);
    EXPECT_EQ(r.line("terminate"), "terminate 1") << r.out << r.err;
    EXPECT_NE(r.line("backends").find("tasks 3 markers 1 after_marker 0"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("back end 2 ended unexpectedly"), std::string::npos) << r.err;
}

// An ssh of the test's own for nodes "on another host" (127.0.0.2, which the runtime does not
// take for this host): logs its arguments and runs the remote command here, its standard
// input passed through `filter`.
void write_fake_ssh(const fs::path &path, const fs::path &log, const std::string &filter) {
    std::ofstream(path) << "#!/bin/sh\n"
                           "echo \"$*\" >> '" << log.string() << "'\n"
                           "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
                           "shift 2\n"
                        << filter << "sh -c \"$*\"\n";
    fs::permissions(path, fs::perms::owner_all);
}

// Nodes on another host than their parent's go through the ssh command, get the cookie on
// their standard input, link back over TCP, and the job runs as on one host.
TEST_F(Job, NodesOnAnotherHostAreStartedThroughSsh) {
    write_fake_ssh(dir_ / "ssh", dir_ / "ssh.log", "exec ");
    env_.push_back("TRELL_SSH=" + (dir_ / "ssh").string());
    env_.push_back("TRELL_FANOUT=2");
    // Agent 5 (back ends 0, 1) goes to the other host; agent 6 stays with back end 2 on this
    // host and starts back end 3 over there.
    std::vector<std::string> a = plain_job(4, 12);
    a.insert(a.begin(), {"--hosts", "127.0.0.2,127.0.0.2,localhost,127.0.0.2"});
    JobResult r = run(a);
    EXPECT_EQ(r.line("RESULT"), "RESULT ok") << r.out << r.err;
    EXPECT_EQ(r.line("terminate"), "terminate 0");
    const std::string log = slurp(dir_ / "ssh.log");
    const std::string opts = "-T -x -a -o BatchMode=yes -- 127.0.0.2 exec '";
    std::istringstream lines(log);
    std::set<std::string> started;
    for (std::string l; std::getline(lines, l);) {
        EXPECT_EQ(l.rfind(opts, 0), 0u) << l;
        started.insert(l.substr(l.rfind('/') + 1));
    }
    EXPECT_EQ(started, (std::set<std::string>{"be_mpi' --remote --id 3", "trell_agent' --remote --id 5"}));
    // No 64-digit cookie on any command line of ssh.
    size_t run = 0, longest = 0;
    for (char c : log) longest = std::max(longest, run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0);
    EXPECT_LT(longest, 64u) << log;
}

// A node that does not know the job's cookie refuses the link; its parent reports it, and
// the run ends at once with the failure.
TEST_F(Job, ANodeRefusesALinkThatDoesNotProveTheCookie) {
    write_fake_ssh(dir_ / "ssh", dir_ / "ssh.log",
                   "sed -u 's/^cookie .*/cookie " + std::string(64, '0') + "/' | ");
    env_.push_back("TRELL_SSH=" + (dir_ / "ssh").string());
    std::vector<std::string> a = filters();
    a.insert(a.end(), {"--backends", "1", "--hosts", "127.0.0.2"});
    JobResult r = run(a);
    EXPECT_EQ(r.line("terminate"), "terminate 1") << r.out << r.err;
    EXPECT_NE(r.err.find("be_mpi 0: refused a link from "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": wrong proof of the job's cookie"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot start node 0 on 127.0.0.2: the node refused the link"),
              std::string::npos) << r.err;
    // The refused node gave up with its parent instead of waiting for another link.
    EXPECT_NE(r.err.find("be_mpi 0: the parent went before the link was made"), std::string::npos)
        << r.err;
}

// Connects to a node's port over loopback and reads its challenge; -1 on failure.
int connect_node(int port, trell::Nonce &challenge) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    trell::Link l(fd);
    trell::Frame f;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || trell::read_frame(l, f, 5000) != 1 ||
        f.filter != trell::kCtlNodeChallenge || f.data.size() != challenge.size())
        return -1;
    std::memcpy(challenge.data(), f.data.data(), challenge.size());
    int out = dup(fd);
    return out;
}

// True when the node closes the connection (within 15 s) instead of answering.
bool closed_by_node(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    bool closed = poll(&p, 1, 15000) == 1 && recv(fd, &c, 1, 0) == 0;
    close(fd);
    return closed;
}

// A node started for another host takes the one parent that proves the job's cookie for its
// id; an oversized frame, a wrong proof and the proof for another node are refused without
// stopping it, and it ends when its parent does.
TEST_F(Job, ANodeTakesOnlyTheParentThatProvesTheCookie) {
    const std::string cookie = std::string(32, 'a') + std::string(32, '5');
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t node = fork();
    if (node == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int e = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        for (const auto &kv : env_) putenv(strdup(kv.c_str()));
        execl(BE_MPI, BE_MPI, "--remote", "--id", "3", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    const std::string start = "trell-node 1\ncookie " + cookie + "\nfwd TRELL_TASK_TIMEOUT=30\n"
                              "backends 4\nagent /bin/true\nbackend /bin/true\nkey " + key_ + "\nend\n";
    ASSERT_EQ(write(in[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    std::FILE *from = fdopen(out[0], "r");
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, from), nullptr) << slurp(dir_ / "err");
    int port = 0;
    ASSERT_EQ(std::sscanf(line, "port %d", &port), 1) << line;
    EXPECT_EQ(slurp(job_dir() / "cookie"), cookie);

    trell::Nonce challenge;
    auto hello = [&](int id, const std::string &key, const trell::Nonce &c) {
        trell::NodeHello h{};
        h.magic = trell::kNodeHelloMagic;
        h.node_id = id;
        h.parent_nonce = trell::new_nonce();
        h.parent_proof = trell::link_proof(key, "parent", id, c, h.parent_nonce);
        return h;
    };
    int fd = connect_node(port, challenge);  // announces a frame of 16 MiB
    ASSERT_GE(fd, 0);
    trell::FrameHead big{trell::kMaxPayload, trell::kCtlNodeHello, -1};
    EXPECT_EQ(send(fd, &big, sizeof big, 0), static_cast<ssize_t>(sizeof big));
    EXPECT_TRUE(closed_by_node(fd));
    fd = connect_node(port, challenge);
    trell::NodeHello wrong = hello(3, std::string(64, 'b'), challenge);
    trell::write_frame(fd, trell::kCtlNodeHello, -1, &wrong, sizeof wrong);
    EXPECT_TRUE(closed_by_node(fd));
    fd = connect_node(port, challenge);
    trell::NodeHello other = hello(4, cookie, challenge);
    trell::write_frame(fd, trell::kCtlNodeHello, -1, &other, sizeof other);
    EXPECT_TRUE(closed_by_node(fd));

    fd = connect_node(port, challenge);
    ASSERT_GE(fd, 0);
    trell::NodeHello good = hello(3, cookie, challenge);
    trell::write_frame(fd, trell::kCtlNodeHello, -1, &good, sizeof good);
    trell::Link parent(fd);
    trell::Frame f;
    ASSERT_EQ(trell::read_frame(parent, f, 10000), 1);
    ASSERT_EQ(f.filter, trell::kCtlNodeAccept);
    trell::Digest answer;
    ASSERT_EQ(f.data.size(), answer.size());
    std::memcpy(answer.data(), f.data.data(), answer.size());
    EXPECT_TRUE(trell::digests_equal(answer, trell::link_proof(cookie, "node", 3, challenge, good.parent_nonce)));
    ASSERT_EQ(trell::read_frame(parent, f, 10000), 1);
    EXPECT_EQ(f.filter, trell::kCtlReady);  // the back end listens for its task
    parent.close();
    close(in[1]);
    int st = 0;
    ASSERT_EQ(waitpid(node, &st, 0), node);
    std::fclose(from);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const std::string err = slurp(dir_ / "err");
    EXPECT_NE(err.find(": not a link of the tree"), std::string::npos) << err;
    size_t refusals = 0;
    for (size_t at = err.find("be_mpi 3: refused a link from 127.0.0.1"); at != std::string::npos;
         at = err.find("be_mpi 3: refused a link from 127.0.0.1", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 3u) << err;
    EXPECT_FALSE(fs::exists(job_dir())) << "the last node of the job here removes its directory";
}

// Connects to back end 0 as this process and says hello with `cookie`; true when accepted.
// The socket's name appears at bind, a moment before the back end listens: a refused
// connect is tried again (a back end that never listens fails the caller's log checks).
bool intrude(const fs::path &job, const std::string &cookie) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, trell::backend_socket_path(job.string(), 0).c_str());
    int fd = -1;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) break;
        const int err = errno;
        close(fd);
        if (err != ECONNREFUSED || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    trell::HelloPayload h{};
    h.magic = trell::kHelloMagic;
    h.rank = 0;
    std::memcpy(h.cookie, cookie.data(), std::min(cookie.size(), trell::kCookieLen));
    trell::write_frame(fd, trell::kCtlHello, -1, &h, sizeof h);
    trell::Link l(fd);
    trell::Frame f;
    return trell::read_frame(l, f, 5000) == 1 && f.filter == trell::kCtlAccept;
}

bool wait_for(const fs::path &p) {
    for (int i = 0; i < 1500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
}

pid_t start_task(const std::vector<std::string> &env, const std::vector<std::string> &prefix) {
    pid_t p = fork();
    if (p == 0) {
        for (const auto &kv : env) putenv(strdup(kv.c_str()));
        setenv("MP_CHILD", "0", 1);
        std::vector<char *> av;
        for (auto &s : prefix) av.push_back(strdup(s.c_str()));
        for (const char *s : {TEST_TASK, "--records", "2"}) av.push_back(strdup(s));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        _exit(127);
    }
    return p;
}

TEST_F(Job, TheBackEndRefusesAWrongCookie) {
    std::vector<std::string> a = filters();
    a.insert(a.end(), {"--backends", "1", "--records", "2"});
    pid_t fe = start(a);
    ASSERT_TRUE(wait_for(trell::backend_socket_path(job_dir().string(), 0)));
    EXPECT_FALSE(intrude(job_dir(), std::string(trell::kCookieLen, '0')));
    pid_t task = start_task(env_, {});
    int st;
    waitpid(task, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    JobResult r = finish(fe);
    EXPECT_EQ(r.line("RESULT"), "RESULT ok") << r.out << r.err;
    EXPECT_NE(r.err.find("be_mpi 0: refused connection from pid"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("wrong job cookie"), std::string::npos) << r.err;
}

TEST_F(Job, TheBackEndRefusesAnotherUser) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    std::string probe = std::string("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- /usr/bin/test -x ") +
                        TEST_FE + " -a -x " + TEST_TASK + " -a -r " + DYRN_LIB;
    if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "the build tree is not open to another user";
    // The job runs as nobody; this process (root) knows the cookie but is another user.
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups", "--"};
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(dir_ / "flt", fs::perms::all);
    std::vector<std::string> a = filters();
    a.insert(a.end(), {"--backends", "1", "--records", "2"});
    std::string saved = key_;
    pid_t fe = start(a, as_nobody);
    fs::path job = fs::path(dir_) / "trell-65534" / ("job-" + saved);
    ASSERT_TRUE(wait_for(trell::backend_socket_path(job.string(), 0))) << slurp(dir_ / "err");
    std::string cookie;
    ASSERT_TRUE(trell::read_small_file((job / "cookie").string(), cookie));
    EXPECT_FALSE(intrude(job, cookie));
    pid_t task = start_task(env_, as_nobody);
    int st;
    waitpid(task, &st, 0);
    JobResult r = finish(fe);
    EXPECT_EQ(r.line("RESULT"), "RESULT ok") << r.out << r.err;
    EXPECT_NE(r.err.find("(uid 0): not the job's user"), std::string::npos) << r.err;
}

TEST_F(Job, AnMpirunJobFlowsEndToEnd) {
    if (access("/usr/bin/mpirun", X_OK) != 0) GTEST_SKIP() << "Open MPI is not installed";
    env_.insert(env_.end(), {"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
                             "OMPI_MCA_plm_rsh_agent=", "OMPI_MCA_rmaps_base_oversubscribe=1"});
    std::vector<std::string> a = filters();
    std::string wrapper = "MP_CHILD=$OMPI_COMM_WORLD_RANK exec " + std::string(TEST_TASK) + " --records 6";
    a.insert(a.end(), {"--backends", "4", "--records", "6", "--", "/usr/bin/mpirun", "-np", "4",
                       "/bin/sh", "-c", wrapper});
    JobResult r = run(a);
    EXPECT_EQ(r.line("RESULT"), "RESULT ok") << r.out << r.err;
    EXPECT_EQ(r.line("terminate"), "terminate 0");
}

}  // namespace
