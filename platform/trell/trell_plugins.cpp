/*
 * Turns rows of filter id and file name into callable plug-ins. Each name is resolved to a path,
 * opened, checked for its three entry points and initialised; only a plug-in that passes all of
 * this enters the table that find and terminate_all use.
 */
#include "trell_plugins.h"

#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

#include "trell_internal.h"

namespace trell {

std::string resolve_plugin(const std::string &name) {
    if (name.find('/') != std::string::npos) return name;
    std::vector<std::string> dirs;
    if (const char *p = std::getenv("TRELL_FILTER_PATH")) {
        std::string s = p;
        size_t start = 0;
        // Empty parts are skipped: "a::b" yields a and b. The last part ends at the string's size,
        // which puts start one past it and ends the loop.
        while (start <= s.size()) {
            size_t c = s.find(':', start);
            if (c == std::string::npos) c = s.size();
            if (c > start) dirs.push_back(s.substr(start, c - start));
            start = c + 1;
        }
    }
    if (const char *b = std::getenv("ZOVZELTK_BASE")) dirs.push_back(std::string(b) + "/lib64");
    if (std::string d = library_dir(); !d.empty()) dirs.push_back(d);
    for (auto &d : dirs) {
        std::string c = d + "/" + name;
        if (access(c.c_str(), R_OK) == 0) return c;
    }
    return name;  // left to the loader's own search
}

void PluginTable::load(const std::vector<std::pair<int, std::string>> &rows, int agent_id) {
    const bool debug = std::getenv("TRELL_DEBUG") != nullptr;
    for (auto &[id, file] : rows) {
        // A row that failed is not in the map, so a later row with the same id still gets its try.
        if (by_id_.count(id)) continue;  // the first row of a filter id wins
        std::string path = resolve_plugin(file);
        // RTLD_NOW makes unresolved functions fail here rather than in the middle of a run, and
        // RTLD_LOCAL keeps the equally named entry points of the plug-ins apart.
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            if (debug) log_line("trell_agent", agent_id, "filter %d: %s", id, dlerror());
            continue;
        }
        auto init = reinterpret_cast<trell_filter_initialize_fn>(dlsym(h, "filter_initialize"));
        Plugin p;
        p.filter_id = id;
        p.file = path;
        p.handle = h;
        p.input = reinterpret_cast<trell_filter_input_fn>(dlsym(h, "filter_input"));
        p.terminate = reinterpret_cast<trell_filter_terminate_fn>(dlsym(h, "filter_terminate"));
        if (!init || !p.input || !p.terminate) {
            log_line("trell_agent", agent_id, "filter %d: %s lacks a filter entry point; not used",
                     id, path.c_str());
            continue;
        }
        // The plug-in's own state lands in p before p is copied into the table, and later goes to
        // its terminate function.
        if (int rc = init(&p.user_param); rc != 0) {
            log_line("trell_agent", agent_id, "filter %d: filter_initialize of %s returned %d", id,
                     path.c_str(), rc);
            continue;
        }
        by_id_.emplace(id, p);
    }
}

Plugin *PluginTable::find(int filter_id) {
    auto it = by_id_.find(filter_id);
    return it == by_id_.end() ? nullptr : &it->second;
}

// Runs in ascending filter id, not load order. Entries stay in the table, so a second call would
// terminate each plug-in again.
void PluginTable::terminate_all() {
    for (auto &[id, p] : by_id_) p.terminate(p.user_param);
}

}  // namespace trell
