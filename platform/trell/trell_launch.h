// Starting the nodes of the tree on the hosts of the job. A successor on its parent's own
// host is started as today, with a socket pair as its link. A successor on another host is
// started through ssh:
//
//   parent                                   ssh                 node (--remote --id N)
//   ssh [TRELL_SSH words] host 'program' --remote --id N  ---->  reads on standard input:
//   writes "trell-node 1", "cookie <hex>", the run's settings, "end"     (never on a command line)
//                                                                joins the host's run directory,
//                                                                listens on a port the kernel
//   reads "port <p>" on ssh's standard output  <---------------  chooses and prints it
//   connects to host:p over TCP  ------------------------------> sends a challenge
//   answers it and sends its own  ------------------------------> checks the answer (the cookie)
//   checks the node's answer     <------------------------------- answers; the link is up
//
// The cookie itself never travels: both sides prove it with HMAC-SHA-256 over both
// challenges. A node's listening socket takes one link and closes; connections that fail the
// proof are refused and logged. Links are TCP with keep-alive and a user time-out of
// TRELL_LINK_TIMEOUT seconds (default 60), so a host that vanishes from the network breaks
// its links like a process that dies.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "trell_auth.h"
#include "trell_internal.h"
#include "trell_link.h"

namespace trell {

// Control frames of a link's start (below kControlBase like every control frame).
constexpr int32_t kCtlNodeChallenge = -3040;  // node -> parent: Nonce
constexpr int32_t kCtlNodeHello = -3041;      // parent -> node: NodeHello
constexpr int32_t kCtlNodeAccept = -3042;     // node -> parent: Digest
constexpr uint32_t kNodeHelloMagic = 0x4c455254;  // "TREL"

struct __attribute__((packed)) NodeHello {
    uint32_t magic;
    int32_t node_id;
    Nonce parent_nonce;
    Digest parent_proof;
};
static_assert(sizeof(NodeHello) == 72);

struct Successor {
    int id = 0;
    std::string program;
    std::string host;                          // empty: this node's host
    const std::vector<std::string> *env = nullptr;  // extra NAME=value entries, or none
};

struct Started {
    int id = 0;
    pid_t pid = -1;  // the node (same host) or its ssh (another host); -1: not started
    bool remote = false;
    Link link;
};

// Starts the successors of the node running on `self_host`; those on other hosts in parallel
// (a few ssh starts at a time), each within TRELL_START_TIMEOUT seconds (default 120). A
// successor that cannot be started or linked is reported and has pid -1.
std::vector<Started> start_successors(const JobSettings &s, const std::string &dir,
                                      const std::string &self_host,
                                      const std::vector<Successor> &list);

// Reaps a successor's process and returns its wait status. A remote successor's ssh is given
// a few seconds to follow the node's end and is then killed; when the successor was lost
// (no end-of-run report), at once.
int reap_successor(pid_t pid, bool remote, bool lost);

// The node side of an ssh start (--remote): the handshake on standard input, the host's run
// directory (returned in `dir`), and the parent's link. False after a message.
bool start_remote_node(const char *who, int id, std::string &dir, Link &parent);

// Keep-alive, user time-out and no delay on a TCP link.
void tune_tcp_link(int fd);

// The argument vector of ssh that starts `program` as node `id` on `host`.
std::vector<std::string> ssh_command(const std::string &host, const std::string &program, int id);

}  // namespace trell
