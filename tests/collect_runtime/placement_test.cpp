// Where the nodes of a job run, and which host names the runtime and our launcher accept,
// take for this host, or pass on to the other hosts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "trell_hosts.h"
#include "trell_placement.h"

namespace {

using Hosts = std::vector<std::string>;

// Hosts of the agents (ids after the back ends) for N back ends on `backend_hosts`.
Hosts agents_of(const Hosts &backend_hosts, int fanout, const std::string &top) {
    trell::Tree t = trell::build_tree(static_cast<int>(backend_hosts.size()), fanout);
    Hosts where = trell::place_nodes(t, backend_hosts, top);
    // Back ends must stay exactly where the caller put them; only agents are placed by choice.
    EXPECT_EQ(Hosts(where.begin(), where.begin() + t.num_backends), backend_hosts);
    // Ids below num_backends are back ends and top() is the first id after them, so this slice
    // holds the agents alone, top first.
    return Hosts(where.begin() + t.top(), where.end());
}

TEST(Placement, AgentsGoWhereTheirBackEndsAreAndSpreadOnTies) {
    struct Case {
        const char *what;
        Hosts backends;
        int fanout;
        Hosts agents;  // top first, then breadth-first
    };
    const Hosts a4 = {"a", "a", "a", "a"}, b4 = {"b", "b", "b", "b"};
    Hosts blocks = a4;
    blocks.insert(blocks.end(), b4.begin(), b4.end());
    // In the round-robin case two level-1 agents each cover one a and one b: the first takes a,
    // the second takes b because a then has more agents. In the last case the top already counts
    // for fe, so the first agent over fe and x goes to x, and the second finds one agent on each
    // and goes to fe.
    const Case cases[] = {
        {"depth 1: only the top, on the front end's host", {"a", "b", "c"}, 32, {"fe"}},
        {"one agent per host of four tasks", blocks, 4, {"fe", "a", "b"}},
        {"round-robin: ties go to the host with the fewest agents",
         {"a", "b", "c", "d", "a", "b", "c", "d"}, 2,
         {"fe", "a", "b", "a", "c", "b", "d"}},
        {"the majority wins over fewer agents", {"a", "a", "b", "c"}, 4, {"fe"}},
        {"the front end's host counts its top agent", {"fe", "x", "fe", "x"}, 2, {"fe", "x", "fe"}},
    };
    for (const Case &c : cases) {
        // Names the case in every failure below, including one raised inside agents_of.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(agents_of(c.backends, c.fanout, "fe"), c.agents);
    }
}

TEST(Placement, WithoutHostsEverythingRunsOnTheFrontEndsHost) {
    trell::Tree t = trell::build_tree(9, 2);
    Hosts where = trell::place_nodes(t, {}, "fe");
    EXPECT_EQ(where, Hosts(t.nodes.size(), "fe"));
}

TEST(HostNames, ThisHostUnderItsNames) {
    const std::string me = trell::this_host_name();
    // Without a dot, find gives npos and substr returns the whole name, which is how the test
    // below recognises a host name with no domain.
    const std::string short_me = me.substr(0, me.find('.'));
    EXPECT_TRUE(trell::is_this_host("localhost"));
    EXPECT_TRUE(trell::is_this_host("127.0.0.1"));
    EXPECT_TRUE(trell::is_this_host(me));
    EXPECT_TRUE(trell::is_this_host(short_me));
    // A bare host name has no domain to contradict, so any domain after it is accepted; with a
    // known domain, a different one means another host.
    if (me == short_me) {
        EXPECT_TRUE(trell::is_this_host(me + ".cluster.example"));
    } else {
        EXPECT_FALSE(trell::is_this_host(short_me + ".elsewhere.example"));
    }
    EXPECT_FALSE(trell::is_this_host(me + "x"));
    EXPECT_FALSE(trell::is_this_host("127.0.0.2"));
}

TEST(HostNames, OnlyPlainNamesReachSsh) {
    for (const char *ok : {"node1", "node-1.cluster.example", "10.0.0.7", "fe80::1", "a_b"})
        EXPECT_TRUE(trell::valid_host_name(ok)) << ok;
    // A leading dash would be read by ssh as an option, and blanks, quotes or shell characters
    // could split or alter the command.
    for (const char *bad : {"", "-oProxyCommand=touch x", "node1 node2", "a;b", "a$(b)", "a'b",
                            "a\nb", "user@node1"})
        EXPECT_FALSE(trell::valid_host_name(bad)) << bad;
    EXPECT_FALSE(trell::valid_host_name(std::string(256, 'a')));
}

TEST(HostNames, HostFileTakesTheFirstWordOfEveryLine) {
    char path[] = "/tmp/hostfile_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << "# the job\nnode1 slots=4\n\n  node2\t# second\nnode1\r\n";
    Hosts hosts;
    EXPECT_TRUE(trell::read_host_file(path, hosts));
    // Order and duplicates are kept, since a repeated name stands for another back end there; the
    // carriage return is not part of the name.
    EXPECT_EQ(hosts, (Hosts{"node1", "node2", "node1"}));
    unlink(path);
    EXPECT_FALSE(trell::read_host_file(path, hosts));
}

TEST(HostNames, WhatTravelsToTheOtherHosts) {
    for (const char *yes : {"PATH", "LD_LIBRARY_PATH", "TRELL_JOB_KEY", "ZOVZELTK_BASE", "HOME"})
        EXPECT_TRUE(trell::travels_to_other_hosts(yes)) << yes;
    for (const char *no : {"TMPDIR", "HOSTNAME", "PWD", "SSH_CONNECTION", "OMPI_COMM_WORLD_RANK",
                           "PMIX_RANK", "BASH_FUNC_f%%", "1X", ""})
        EXPECT_FALSE(trell::travels_to_other_hosts(no)) << no;
}

}  // namespace
