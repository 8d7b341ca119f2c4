/*
 * Assigns a host to each tree node in one pass over the agents, after the back ends are set. The
 * running count of agents per host makes each choice depend on the earlier ones, so the id order
 * must stay the same wherever the placement is computed.
 */
#include "trell_placement.h"

#include <map>

namespace trell {

std::vector<std::string> place_nodes(const Tree &tree, const std::vector<std::string> &backend_hosts,
                                     const std::string &top_host) {
    std::vector<std::string> where(tree.nodes.size(), top_host);
    for (int be = 0; be < tree.num_backends && be < static_cast<int>(backend_hosts.size()); ++be)
        where[be] = backend_hosts[be];
    std::map<std::string, int> agents_on{{top_host, 1}};
    // Agents have the ids after the back ends, parents before their successors.
    for (size_t id = tree.top() + 1; id < tree.nodes.size(); ++id) {
        const TreeNode &n = tree.nodes[id];
        std::map<std::string, int> count;
        std::vector<std::string> order;  // hosts in back-end order, each once
        for (int be = n.first_be; be < n.end_be; ++be)
            if (count[where[be]]++ == 0) order.push_back(where[be]);
        const std::string *best = nullptr;
        // With two back ends each on A and B and the top agent on A, the counts tie at 2 and B
        // wins with 0 agents against 1. On a full tie the host seen first stays.
        for (const std::string &h : order) {
            if (!best || count[h] > count[*best] ||
                (count[h] == count[*best] && agents_on[h] < agents_on[*best]))
                best = &h;
        }
        if (best) where[id] = *best;
        ++agents_on[where[id]];
    }
    return where;
}

}  // namespace trell
