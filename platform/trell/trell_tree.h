// Shape of the agent tree over N back ends with at most `fanout` successors per agent.
// Back ends have the ids 0..N-1 (id = rank); agents have the ids N, N+1, ... in breadth-first
// order, the top agent being N. The depth d is the smallest with fanout^d >= N (at least 1);
// an agent of level L covers a range of back ends and splits it into pieces of fanout^(L-1).
#pragma once

#include <vector>

namespace trell {

constexpr int kDefaultFanout = 32;

struct TreeNode {
    int id = 0;
    int parent = -1;  // -1: the front end
    int level = 0;    // 0 back end, 1 agent over back ends, ...
    int first_be = 0; // back ends below: [first_be, end_be)
    int end_be = 0;
    std::vector<int> successors;
};

struct Tree {
    int num_backends = 0;
    int fanout = kDefaultFanout;
    int depth = 0;
    std::vector<TreeNode> nodes;  // indexed by id

    const TreeNode *find(int id) const {
        return id >= 0 && id < static_cast<int>(nodes.size()) ? &nodes[id] : nullptr;
    }
    int top() const { return num_backends; }
};

// fanout < 2 is taken as the default. num_backends must be >= 1.
Tree build_tree(int num_backends, int fanout);

}  // namespace trell
