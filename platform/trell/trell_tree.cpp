/*
 * Builds the agent tree from the top down: back ends get their nodes first, then a queue splits
 * each agent's range until level 1 agents take back ends directly. Ids are positions in nodes, so
 * the order of appending fixes them.
 */
#include "trell_tree.h"

#include <deque>

namespace trell {

Tree build_tree(int num_backends, int fanout) {
    Tree t;
    t.num_backends = num_backends < 1 ? 1 : num_backends;
    t.fanout = fanout < 2 ? kDefaultFanout : fanout;
    long long cover = t.fanout;
    t.depth = 1;
    // For 100 back ends and fanout 32, cover goes from 32 to 1024 and depth becomes 2.
    while (cover < t.num_backends) {
        cover *= t.fanout;
        ++t.depth;
    }
    t.nodes.resize(t.num_backends);
    for (int i = 0; i < t.num_backends; ++i) {
        t.nodes[i].id = i;
        t.nodes[i].first_be = i;
        t.nodes[i].end_be = i + 1;
    }
    TreeNode top;
    top.id = t.num_backends;
    top.level = t.depth;
    top.first_be = 0;
    top.end_be = t.num_backends;
    t.nodes.push_back(top);

    std::deque<int> todo{top.id};
    while (!todo.empty()) {
        int id = todo.front();
        todo.pop_front();
        // Worked on as a copy, because push_back below may move the vector's storage; the
        // successors are stored back at the end.
        TreeNode node = t.nodes[id];
        if (node.level == 1) {
            for (int be = node.first_be; be < node.end_be; ++be) {
                t.nodes[be].parent = id;
                node.successors.push_back(be);
            }
        } else {
            long long piece = 1;
            for (int l = 1; l < node.level; ++l) piece *= t.fanout;
            // With those numbers piece is 32, and top agent 100 gets children 101 to 104, the last
            // covering only [96, 100).
            for (long long lo = node.first_be; lo < node.end_be; lo += piece) {
                TreeNode child;
                child.id = static_cast<int>(t.nodes.size());
                child.parent = id;
                child.level = node.level - 1;
                child.first_be = static_cast<int>(lo);
                child.end_be = static_cast<int>(lo + piece < node.end_be ? lo + piece : node.end_be);
                node.successors.push_back(child.id);
                t.nodes.push_back(child);
                todo.push_back(child.id);
            }
        }
        t.nodes[id].successors = node.successors;
    }
    return t;
}

}  // namespace trell
