// An agent of the tree: starts its successors, hands every arriving record to the plug-in
// registered under the record's filter id (on this one thread), forwards records of filter
// ids without a plug-in unchanged, and ends its subtree when the front end ends the run.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trell_internal.h"
#include "trell_launch.h"
#include "trell_link.h"
#include "trell_placement.h"
#include "trell_plugins.h"
#include "trell_rundir.h"
#include "trell_tree.h"

namespace trell {
namespace {

constexpr int kCommonFilter = 43;              // where a task's end-of-data marker enters
constexpr size_t kUpwardHighWater = 8u << 20;  // stop reading successors above this backlog

struct Child {
    int id = 0;
    pid_t pid = -1;
    bool remote = false;  // started over ssh on another host; pid is the ssh
    Link link;
    bool ready = false, done = false, closed = false, marker = false;
};

struct Agent {
    int id = 0;
    Tree tree;
    JobSettings settings;
    std::string dir;
    Link parent;
    std::vector<Child> children;
    PluginTable plugins;
    int current_filter = -1;
    std::map<int, std::vector<int>> groups;
    int flags = 0;
    bool shutting = false;
    bool ready_sent = false;
};

Agent *g_agent = nullptr;

bool group_reaches(const Agent &a, int group, const TreeNode &child) {
    if (group == TRELL_ALL_BACKENDS) return true;
    auto it = a.groups.find(group);
    if (it == a.groups.end()) return false;
    auto lo = std::lower_bound(it->second.begin(), it->second.end(), child.first_be);
    return lo != it->second.end() && *lo < child.end_be;
}

void dispatch_up(Agent &a, int filter, int group, std::string &data) {
    if (Plugin *p = a.plugins.find(filter)) {
        a.current_filter = filter;
        p->input(p->user_param, group, data.data(), static_cast<int>(data.size()));
    } else {
        a.parent.queue(filter, group, data);
    }
}

// A successor's end-of-data marker. The common plug-in, when the agent has one under the
// marker's filter id, ends the agent's data itself; without it the agent passes one marker
// up once every successor has ended, so that at every level one marker stands for the whole
// subtree below. A successor's repeated marker is dropped.
void marker_from(Agent &a, Child &c, int filter, int group, std::string &data) {
    if (a.plugins.find(filter)) {
        c.marker = true;
        dispatch_up(a, filter, group, data);
        return;
    }
    if (c.marker) return;
    c.marker = true;
    // The marker that goes up stands for this agent's whole subtree: it names this agent.
    if (std::all_of(a.children.begin(), a.children.end(), [](const Child &k) { return k.marker; }))
        a.parent.queue(filter, group, end_of_data_record(a.id));
}

void forward_down(Agent &a, int filter, int group, const std::string &data) {
    for (auto &c : a.children)
        if (!c.closed && group_reaches(a, group, a.tree.nodes[c.id]))
            c.link.queue(filter, group, data);
}

void handle_down(Agent &a, Frame &f) {
    if (f.filter == kCtlShutdown) {
        a.shutting = true;
        for (auto &c : a.children) c.link.queue(kCtlShutdown, -1, nullptr, 0);
        return;
    }
    if (f.filter == kCtlGroup) {
        if (f.data.size() >= 8) {
            int32_t g, n;
            std::memcpy(&g, f.data.data(), 4);
            std::memcpy(&n, f.data.data() + 4, 4);
            if (n >= 0 && f.data.size() == 8 + 4 * static_cast<size_t>(n)) {
                std::vector<int> ids(n);
                std::memcpy(ids.data(), f.data.data() + 8, 4 * static_cast<size_t>(n));
                std::sort(ids.begin(), ids.end());
                a.groups[g] = std::move(ids);
            }
        }
        for (auto &c : a.children)
            if (a.tree.nodes[c.id].level > 0) c.link.queue(f.filter, f.group, f.data);
        return;
    }
    if (is_control(f.filter)) return;
    if (Plugin *p = a.plugins.find(f.filter)) {
        a.current_filter = f.filter;
        p->input(p->user_param, f.group, f.data.data(), static_cast<int>(f.data.size()));
    } else {
        forward_down(a, f.filter, f.group, f.data);
    }
}

// A successor's link closed. Before its end-of-run report that means it died: its part of
// the data ends here, and the marker it owed is made up so that the run still completes.
void child_closed(Agent &a, Child &c) {
    c.closed = true;
    c.ready = true;
    c.link.close();
    if (c.done) return;
    a.flags |= kDoneProcessDied;
    const TreeNode &n = a.tree.nodes[c.id];
    log_line("trell_agent", a.id, "%s %d ended unexpectedly", n.level == 0 ? "back end" : "agent",
             c.id);
    if (!c.marker && !a.shutting) {
        std::string eod = end_of_data_record(c.id);
        marker_from(a, c, kCommonFilter, -1, eod);
    }
}

void handle_child_frame(Agent &a, Child &c, Frame &f) {
    if (f.filter == kCtlReady) {
        c.ready = true;
    } else if (f.filter == kCtlDone) {
        c.done = true;
        if (f.data.size() == 4) {
            int32_t fl;
            std::memcpy(&fl, f.data.data(), 4);
            a.flags |= fl;
        }
    } else if (!is_control(f.filter)) {
        if (is_end_of_data(f.data.data(), f.data.size()))
            marker_from(a, c, f.filter, f.group, f.data);
        else
            dispatch_up(a, f.filter, f.group, f.data);
    }
}

int finish(Agent &a) {
    a.plugins.terminate_all();
    for (auto &c : a.children) {
        if (c.pid <= 0) continue;
        int st = reap_successor(c.pid, c.remote, !c.done);
        if (!c.done || !WIFEXITED(st) || WEXITSTATUS(st) != 0) a.flags |= kDoneProcessDied;
    }
    int32_t fl = a.flags;
    a.parent.queue(kCtlDone, -1, &fl, sizeof fl);
    a.parent.flush_all();
    return 0;
}

int run(Agent &a) {
    std::vector<pollfd> fds;
    for (;;) {
        if (!a.ready_sent && std::all_of(a.children.begin(), a.children.end(),
                                         [](const Child &c) { return c.ready; })) {
            a.parent.queue(kCtlReady, -1, nullptr, 0);
            a.ready_sent = true;
            // Successors that could not be started are reported now: the end of data made up
            // for them must not reach the parent before this node's report that it runs.
            for (auto &c : a.children)
                if (c.pid < 0 && !c.closed) child_closed(a, c);
        }
        if (a.shutting && std::all_of(a.children.begin(), a.children.end(),
                                      [](const Child &c) { return c.closed; }))
            return finish(a);

        fds.clear();
        short pin = a.parent.open() ? POLLIN : 0;
        fds.push_back({a.parent.fd(), static_cast<short>(pin | (a.parent.pending_out() ? POLLOUT : 0)), 0});
        bool take_up = a.parent.pending_out() < kUpwardHighWater || !a.parent.open();
        for (auto &c : a.children) {
            short ev = 0;
            if (!c.closed) {
                if (take_up) ev |= POLLIN;
                if (c.link.pending_out()) ev |= POLLOUT;
            }
            fds.push_back({c.closed ? -1 : c.link.fd(), ev, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            bool alive = a.parent.read_some();
            Frame f;
            bool bad = false;
            while (a.parent.next_frame(f, bad)) handle_down(a, f);
            if (!alive || bad) {
                // The front end is gone: end the subtree.
                a.parent.close();
                if (!a.shutting) {
                    Frame stop;
                    stop.filter = kCtlShutdown;
                    handle_down(a, stop);
                }
            }
        }
        if (fds[0].revents & POLLOUT) a.parent.flush_some();
        for (size_t i = 0; i < a.children.size(); ++i) {
            Child &c = a.children[i];
            short rev = fds[i + 1].revents;
            if (c.closed) continue;
            if (rev & (POLLIN | POLLHUP | POLLERR)) {
                bool alive = c.link.read_some();
                Frame f;
                bool bad = false;
                while (c.link.next_frame(f, bad)) handle_child_frame(a, c, f);
                if (!alive || bad) child_closed(a, c);
            }
            if (!c.closed && (rev & POLLOUT) && !c.link.flush_some()) child_closed(a, c);
        }
        for (auto &c : a.children)
            if (!c.closed && c.link.pending_out()) c.link.flush_some();
        if (a.parent.open() && a.parent.pending_out() && !a.parent.flush_some()) a.parent.close();
    }
}

}  // namespace

int agent_query(int code, void *out) {
    Agent *a = g_agent;
    if (!a) return TRELL_ENOTINIT;
    if (!out) return TRELL_EINVAL;
    const TreeNode &n = a->tree.nodes[a->id];
    switch (code) {
    case TRELL_NUM_BACKENDS: *static_cast<int *>(out) = n.end_be - n.first_be; return 0;
    case TRELL_AGENT_ID: *static_cast<int *>(out) = a->id; return 0;
    case TRELL_NUM_SUCCESSORS: *static_cast<int *>(out) = static_cast<int>(n.successors.size()); return 0;
    case TRELL_SUCCESSOR_IDLIST:
        std::copy(n.successors.begin(), n.successors.end(), static_cast<int *>(out));
        return 0;
    default: return TRELL_EINVAL;
    }
}

int agent_upload(int filter_id, trell_group_t group, const void *buf, int size) {
    Agent *a = g_agent;
    if (!a) return TRELL_ENOTINIT;
    if (!a->parent.open()) return TRELL_EPROTO;
    a->parent.queue(filter_id == -1 ? a->current_filter : filter_id, group, buf, size);
    return 0;
}

int agent_bcast(int filter_id, int n, const int *ids, const void *buf, int size) {
    Agent *a = g_agent;
    if (!a) return TRELL_ENOTINIT;
    int f = filter_id == -1 ? a->current_filter : filter_id;
    for (int i = 0; i < n; ++i) {
        auto it = std::find_if(a->children.begin(), a->children.end(),
                               [&](const Child &c) { return c.id == ids[i]; });
        if (it == a->children.end()) return TRELL_EINVAL;
        if (!it->closed) it->link.queue(f, -1, buf, size);
    }
    return 0;
}

}  // namespace trell

using namespace trell;

extern "C" int trell_agent_main(int argc, char **argv) {
    static Agent a;
    if (!start_node(argc, argv, "trell_agent", a.id, a.dir, a.parent)) return 2;
    std::string text;
    if (!read_small_file(a.dir + "/settings", text) || !parse_settings(text, a.settings)) {
        log_line("trell_agent", a.id, "cannot read the run's settings in %s", a.dir.c_str());
        return 2;
    }
    a.tree = build_tree(a.settings.num_backends, a.settings.fanout);
    const TreeNode *self = a.tree.find(a.id);
    if (!self || self->level == 0) {
        log_line("trell_agent", a.id, "no agent of this id in the tree");
        return 2;
    }
    g_agent = &a;
    set_role(Role::Agent);
    const std::vector<std::string> where = place_nodes(a.tree, a.settings.hosts, a.settings.top_host);
    std::vector<Successor> successors;
    for (int sid : self->successors) {
        bool be = a.tree.nodes[sid].level == 0;
        successors.push_back({sid, be ? a.settings.backend_path : a.settings.agent_path, where[sid],
                              be ? &a.settings.backend_env : nullptr});
    }
    for (Started &st : start_successors(a.settings, a.dir, where[a.id], successors)) {
        Child c;
        c.id = st.id;
        c.pid = st.pid;
        c.remote = st.remote;
        if (c.pid >= 0) {
            c.link = std::move(st.link);
            set_nonblocking(c.link.fd(), true);
        }
        a.children.push_back(std::move(c));
    }
    a.plugins.load(a.settings.filters, a.id);
    for (auto &c : a.children)
        if (c.pid < 0) c.ready = true;  // reported once this node runs (see run)
    int rc = run(a);
    g_agent = nullptr;
    return rc;
}
