// Where the nodes of the tree run. Every back end runs on its task's host and the top agent
// on the front end's host; every other agent runs on the host that most of the back ends
// below it share, a tie going to the host with the fewest agents so far (so agents spread
// over the hosts when the tasks are dealt out round-robin). Every agent computes the same
// placement from the run's settings.
#pragma once

#include <string>
#include <vector>

#include "trell_tree.h"

namespace trell {

// One host per node id. `backend_hosts` names the host of every back end (empty: all on
// `top_host`).
std::vector<std::string> place_nodes(const Tree &tree, const std::vector<std::string> &backend_hosts,
                                     const std::string &top_host);

}  // namespace trell
