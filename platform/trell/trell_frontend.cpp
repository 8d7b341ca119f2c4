// Front-end side of the runtime: starts the top agent (which starts the rest of the tree),
// runs the thread that calls the front end's callback once per record reaching the top,
// sends records and group definitions down, and ends and reaps the tree.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "trell_hosts.h"
#include "trell_internal.h"
#include "trell_link.h"
#include "trell_rundir.h"
#include "trell_tree.h"

namespace trell {
namespace {

// State of the one run this process can have at a time. The application's threads and the receive
// thread share it: write_mu guards the sending side of the link, group_mu guards groups and
// next_group, and flags and done are atomic because the receive thread sets them. The handler and
// its parameter are set before that thread starts.
struct FrontEnd {
    bool running = false;
    int num_backends = 0;
    Tree tree;
    std::string dir;
    // Above 0 once an agent was started; fail() uses this to decide whether there is a child to
    // stop and reap.
    pid_t top_pid = -1;
    Link link;
    std::mutex write_mu;
    std::thread rx;
    TRELL_msg_hndlr hndlr = nullptr;
    void *param = nullptr;
    std::mutex group_mu;
    std::map<int, std::set<int>> groups;
    // Guarded by group_mu like the map. Numbers are not reused within a run, and each successful
    // TRELL_Initialize starts again at 1.
    int next_group = 1;
    std::atomic<int> flags{0};
    // Set by the final report. It tells an orderly end of the link from a top agent that vanished.
    std::atomic<bool> done{false};
    // A process that ends without TRELL_Terminate (or from inside the callback) must not be
    // aborted by a still joinable receive thread; the thread ends with the process.
    ~FrontEnd() {
        if (rx.joinable()) rx.detach();
    }
};

FrontEnd g_fe;

// Falls back to the path as given when realpath cannot resolve it.
std::string absolute(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Body of fe->rx. The user's callback runs on this thread, so no further frame is read until it
// returns. The loop ends only when read_frame yields no frame; TRELL_Terminate relies on that when
// it joins.
void receive_loop(FrontEnd *fe) {
    bool marker = false;
    // One frame is reused for all reads, so the data pointer given to the callback must not be
    // kept after it returns.
    Frame f;
    for (;;) {
        int r = read_frame(fe->link, f, -1);
        if (r <= 0) break;
        if (f.filter == kCtlDone) {
            // A report of another size still counts as the end of the run, but adds no flags.
            if (f.data.size() == 4) {
                int32_t fl;
                std::memcpy(&fl, f.data.data(), 4);
                fe->flags |= fl;
            }
            fe->done = true;
            continue;
        }
        if (is_control(f.filter)) continue;
        // Remembered so that a top agent lost after the marker does not make the front end see a
        // second one.
        if (is_end_of_data(f.data.data(), f.data.size())) marker = true;
        fe->hndlr(fe->param, f.group, f.data.data(), static_cast<int>(f.data.size()));
    }
    if (!fe->done) {
        // The top agent is gone before the end of the run: report it, and end the data so
        // that a front end waiting for the marker does not wait for ever.
        fe->flags |= kDoneProcessDied;
        std::fprintf(stderr, "libtrell_de: the tree's top agent ended unexpectedly\n");
        if (!marker) {
            std::string eod = end_of_data_record();
            fe->hndlr(fe->param, -1, eod.data(), static_cast<int>(eod.size()));
        }
    }
}

// Undoes a partly done TRELL_Initialize and passes rc through, so that callers can return its
// result directly. It works at any stage from the creation of the run directory on. The agent is
// reaped before the directory is removed, as it may still be using the files there.
int fail(FrontEnd &fe, int rc, const char *what) {
    std::fprintf(stderr, "libtrell_de: TRELL_Initialize: %s\n", what);
    if (fe.top_pid > 0) {
        kill(fe.top_pid, SIGTERM);
        waitpid(fe.top_pid, nullptr, 0);
        fe.top_pid = -1;
    }
    fe.link.close();
    remove_job_dir(fe.dir);
    fe.dir.clear();
    return rc;
}

// The lock is held for the whole frame: two threads that broadcast or define groups at once would
// otherwise mix their bytes on the link.
int send_down(int filter, int group, const void *data, size_t size) {
    FrontEnd &fe = g_fe;
    std::lock_guard lk(fe.write_mu);
    return write_frame(fe.link.fd(), filter, group, data, size) ? 0 : TRELL_EPROTO;
}

// Registers the set here and announces it to the tree. The caller learns the id only after the
// definition was written, so a broadcast to the new group follows its definition on the link. On
// failure *out stays unchanged.
int define_group(const std::set<int> &ids, trell_group_t *out) {
    FrontEnd &fe = g_fe;
    int g;
    {
        std::lock_guard lk(fe.group_mu);
        g = fe.next_group++;
        fe.groups[g] = ids;
    }
    // Layout is id, count, then the members in ascending order: group 3 with back ends 0 and 2
    // becomes 3, 2, 0, 2, which is 16 bytes.
    std::vector<int32_t> msg{g, static_cast<int32_t>(ids.size())};
    msg.insert(msg.end(), ids.begin(), ids.end());
    int rc = send_down(kCtlGroup, -1, msg.data(), msg.size() * 4);
    if (rc == 0) *out = g;
    return rc;
}

// Copies the members out, so callers work on the set without holding group_mu. TRELL_ALL_BACKENDS
// is not in the map and is built from the count; an unknown group gives false and an empty set.
bool members(trell_group_t g, std::set<int> &out) {
    FrontEnd &fe = g_fe;
    out.clear();
    if (g == TRELL_ALL_BACKENDS) {
        for (int i = 0; i < fe.num_backends; ++i) out.insert(i);
        return true;
    }
    std::lock_guard lk(fe.group_mu);
    auto it = fe.groups.find(g);
    if (it == fe.groups.end()) return false;
    out = it->second;
    return true;
}

}  // namespace

// The front end has no node id of its own, hence -1, and its single successor is the top agent.
int fe_query(int code, void *out) {
    FrontEnd &fe = g_fe;
    if (!fe.running) return TRELL_ENOTINIT;
    if (!out) return TRELL_EINVAL;
    int *o = static_cast<int *>(out);
    switch (code) {
    case TRELL_NUM_BACKENDS: *o = fe.num_backends; return 0;
    case TRELL_AGENT_ID: *o = -1; return 0;
    case TRELL_NUM_SUCCESSORS: *o = 1; return 0;
    case TRELL_SUCCESSOR_IDLIST: *o = fe.tree.top(); return 0;
    default: return TRELL_EINVAL;
    }
}

}  // namespace trell

using namespace trell;

// The order matters: arguments and hosts are checked while there is nothing to undo, the run
// directory is filled before the agent that reads it starts, and the receive thread comes last.
// Once the directory step is reached, every error return goes through fail().
extern "C" int TRELL_Initialize(trell_info_t *info) {
    FrontEnd &fe = g_fe;
    if (!info || info->type != TRELL_FRONT_END || !info->fe.hndlr) return TRELL_EINVAL;
    if (fe.running) return TRELL_EINVAL;
    // This holds for the whole process: a write to a link whose other end is gone then returns an
    // error instead of killing the front end.
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> hosts;
    if (info->fe.host_list) {
        for (char **h = info->fe.host_list; *h; ++h) hosts.emplace_back(*h);
    } else if (const char *hf = info->fe.hostfile ? info->fe.hostfile : std::getenv("TRELL_HOST_FILE")) {
        if (!read_host_file(hf, hosts)) {
            std::fprintf(stderr, "libtrell_de: TRELL_Initialize: cannot read the host file %s\n", hf);
            return TRELL_EINVAL;
        }
    }
    // A count of 0 is what a front end without a task count exports: the hosts decide.
    const char *count = std::getenv("TRELL_BACKEND_NUM");
    // env_int accepts positive numbers only, so "0" needs its own test. With three hosts named,
    // "0" or an unset variable gives 3, while "abc" gives -1 and is refused below.
    int n = count && std::strcmp(count, "0") == 0 ? static_cast<int>(hosts.size())
                                                  : env_int("TRELL_BACKEND_NUM", static_cast<int>(hosts.size()));
    if (n <= 0) {
        std::fprintf(stderr, "libtrell_de: TRELL_Initialize: no back ends (host list, "
                             "TRELL_HOST_FILE or a valid TRELL_BACKEND_NUM needed)\n");
        return TRELL_EINVAL;
    }
    // Every back end runs on its task's host; names of this host become one name.
    const std::string top_host = this_host_name();
    for (std::string &h : hosts) {
        if (!valid_host_name(h)) {
            std::fprintf(stderr, "libtrell_de: TRELL_Initialize: unusable host name \"%.80s\"\n", h.c_str());
            return TRELL_EINVAL;
        }
        // start_successors() compares host names as plain strings, so an alias left here would
        // make it use ssh to reach this very host.
        if (is_this_host(h)) h = top_host;
    }
    if (!hosts.empty() && static_cast<int>(hosts.size()) < n) {
        std::fprintf(stderr, "libtrell_de: TRELL_Initialize: %d back ends but only %zu hosts named\n",
                     n, hosts.size());
        return TRELL_EINVAL;
    }
    // Surplus hosts are dropped: five hosts and n = 3 keep the first three. An empty list must
    // stay empty, since that means everything runs on this host.
    hosts.resize(hosts.empty() ? 0 : n);
    int fanout = env_int("TRELL_FANOUT", kDefaultFanout);
    if (fanout < 2) {
        std::fprintf(stderr, "libtrell_de: TRELL_FANOUT must be 2 or more; using %d\n", kDefaultFanout);
        fanout = kDefaultFanout;
    }

    std::string key;
    if (const char *k = std::getenv("TRELL_JOB_KEY"); k && *k) {
        key = k;
    } else {
        key = std::to_string(getpid());
        // Processes started from here inherit the key, and a later TRELL_Initialize in this
        // process finds it set and uses it again.
        setenv("TRELL_JOB_KEY", key.c_str(), 1);
    }
    std::string err;
    fe.dir = make_job_dir(key, err);
    if (fe.dir.empty()) return fail(fe, TRELL_EINVAL, err.c_str());

    JobSettings s;
    s.num_backends = n;
    s.fanout = fanout;
    s.agent_path = find_program(std::getenv("TRELL_AGENT_PATH") ? std::getenv("TRELL_AGENT_PATH") : "",
                                "trell_agent");
    s.backend_path = find_program(info->fe.bepath ? info->fe.bepath : "", "be_mpi");
    if (s.agent_path.empty() || s.backend_path.empty())
        return fail(fe, TRELL_ENOAGENT, "the agent program or be_mpi cannot be found");
    s.agent_path = absolute(s.agent_path);  // the same path on every host
    s.backend_path = absolute(s.backend_path);
    s.job_key = key;
    s.top_host = top_host;
    s.hosts = hosts;
    for (int i = 0; i < info->fe.filter_list.num; ++i) {
        const trell_filter_info_t &r = info->fe.filter_list.filters[i];
        // A bad filter row ends the start, whereas unusable environment entries further down are
        // skipped without a message.
        if (!r.so_file || !*r.so_file || std::strchr(r.so_file, '\n'))
            return fail(fe, TRELL_EINVAL, "a filter row has no usable file name");
        s.filters.emplace_back(r.filter_id, r.so_file);
    }
    for (char **e = info->fe.beenvp; e && *e; ++e)
        if (std::strchr(*e, '=') && !std::strchr(*e, '\n')) s.backend_env.emplace_back(*e);

    // The cookie is what start_successors() later reads to prove links to nodes on other hosts.
    if (!write_private_file(fe.dir + "/cookie", new_cookie()) ||
        !write_private_file(fe.dir + "/settings", format_settings(s)))
        return fail(fe, TRELL_ESYS, "cannot write into the run directory");

    fe.tree = build_tree(n, fanout);
    fe.num_backends = n;
    int fd = -1;
    fe.top_pid = spawn_node(s.agent_path, fe.tree.top(), fe.dir, {}, fd);
    if (fe.top_pid < 0) return fail(fe, TRELL_ESYS, "cannot start the top agent");
    // The link holds the descriptor from here on, so fail() can close it.
    fe.link = Link(fd);

    // Wait until every agent and back end runs (back ends listening, plug-ins loaded).
    Frame f;
    int wait_ms = env_int("TRELL_START_TIMEOUT", 120) * 1000;
    // A setting that env_int refuses gives -1, thus -1000 ms, and is replaced by 120000. Reading
    // here is possible because no receive thread competes for the link yet.
    int r = read_frame(fe.link, f, wait_ms < 0 ? 120000 : wait_ms);
    if (r != 1 || f.filter != kCtlReady) return fail(fe, TRELL_EPROTO, "the tree did not start");

    fe.hndlr = info->fe.hndlr;
    fe.param = info->fe.param;
    // Results and groups of an earlier run in this process must not show up in this one.
    fe.flags = 0;
    fe.done = false;
    fe.groups.clear();
    fe.next_group = 1;
    fe.running = true;
    set_role(Role::FrontEnd);
    // Started after all the fields it reads are set; the first callback may come before this
    // function returns.
    fe.rx = std::thread(receive_loop, &fe);
    return 0;
}

// Takes exactly one non-empty buffer. Control ids are refused because the tree would take such a
// frame for one of its own messages.
extern "C" int TRELL_Bcast(int filter_id, trell_group_t group, int num_bufs, void **bufs, int *sizes) {
    FrontEnd &fe = g_fe;
    if (!fe.running) return TRELL_ENOTINIT;
    if (num_bufs != 1 || !bufs || !bufs[0] || !sizes || sizes[0] <= 0 || is_control(filter_id))
        return TRELL_EINVAL;
    // Filled only to find out whether the group exists; the frame carries the group's id, not its
    // members.
    std::set<int> m;
    if (!members(group, m)) return TRELL_EINVAL;
    return send_down(filter_id, group, bufs[0], static_cast<size_t>(sizes[0]));
}

// Repeated ids collapse, so 2, 2, 5 defines a group of two. One id out of range refuses the whole
// call.
extern "C" int TRELL_Group_create(int count, const int *ids, trell_group_t *out) {
    FrontEnd &fe = g_fe;
    if (!fe.running) return TRELL_ENOTINIT;
    if (count <= 0 || !ids || !out) return TRELL_EINVAL;
    std::set<int> set;
    for (int i = 0; i < count; ++i) {
        if (ids[i] < 0 || ids[i] >= fe.num_backends) return TRELL_EINVAL;
        set.insert(ids[i]);
    }
    return define_group(set, out);
}

// The operands stay as they are and the result gets a new id. With a = {0,1,2} and b = {1,2,3},
// TRELL_DIFFERENCE gives {0}. The set algorithms need sorted input, which std::set provides.
extern "C" int TRELL_Group_operate(trell_group_t a, trell_group_t b, int op, trell_group_t *out) {
    if (!g_fe.running) return TRELL_ENOTINIT;
    if (!out) return TRELL_EINVAL;
    std::set<int> sa, sb, res;
    if (!members(a, sa) || !members(b, sb)) return TRELL_EINVAL;
    switch (op) {
    case TRELL_UNION: std::set_union(sa.begin(), sa.end(), sb.begin(), sb.end(), std::inserter(res, res.end())); break;
    case TRELL_INTERSECTION: std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::inserter(res, res.end())); break;
    case TRELL_DIFFERENCE: std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::inserter(res, res.end())); break;
    default: return TRELL_EINVAL;
    }
    // An empty result is a return code of its own; no group is defined and *out is not written.
    if (res.empty()) return TRELL_GROUP_EMPTY;
    return define_group(res, out);
}

extern "C" int TRELL_Terminate(void) {
    FrontEnd &fe = g_fe;
    if (!fe.running) return TRELL_ENOTINIT;
    // The receive thread cannot wait for itself: the run is ended from another thread.
    if (std::this_thread::get_id() == fe.rx.get_id()) return TRELL_EINVAL;
    // The result can be ignored: if the link is already broken, the receive thread ends by itself
    // and records the loss.
    send_down(kCtlShutdown, -1, nullptr, 0);
    // Joined before the link is closed, because the thread reads from it until the top agent
    // closes its end.
    if (fe.rx.joinable()) fe.rx.join();
    int st = 0;
    pid_t r;
    while ((r = waitpid(fe.top_pid, &st, 0)) < 0 && errno == EINTR) {}
    // With SIGCHLD ignored the agent is reaped by the kernel; its report then stands alone.
    if (r == fe.top_pid && (!WIFEXITED(st) || WEXITSTATUS(st) != 0)) fe.flags |= kDoneProcessDied;
    fe.link.close();
    remove_job_dir(fe.dir);
    fe.dir.clear();
    fe.running = false;
    set_role(Role::None);
    int fl = fe.flags;
    // A dead process outranks a lost task: with both flags set the result is 1.
    if (fl & kDoneProcessDied) return 1;
    if (fl & kDoneTaskLost) return 2;
    return 0;
}
