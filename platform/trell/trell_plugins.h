// The filter plug-ins of one agent: every file of the front end's table, loaded by name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "trell.h"

namespace trell {

struct Plugin {
    int filter_id = 0;
    std::string file;
    void *handle = nullptr;
    void *user_param = nullptr;
    trell_filter_input_fn input = nullptr;
    trell_filter_terminate_fn terminate = nullptr;
};

class PluginTable {
public:
    // Loads every row; a file that cannot be found or lacks an entry point is skipped (a
    // filter id without a plug-in is then forwarded unchanged). With TRELL_DEBUG set the
    // skipped rows are reported.
    void load(const std::vector<std::pair<int, std::string>> &rows, int agent_id);
    Plugin *find(int filter_id);
    void terminate_all();
    size_t size() const { return by_id_.size(); }

private:
    std::map<int, Plugin> by_id_;
};

// Resolves a plain plug-in name: TRELL_FILTER_PATH directories, $ZOVZELTK_BASE/lib64, the
// runtime library's directory; a name with a '/' is used as it is.
std::string resolve_plugin(const std::string &name);

}  // namespace trell
