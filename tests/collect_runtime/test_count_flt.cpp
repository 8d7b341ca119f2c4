// A filter plug-in for the runtime tests: passes the parameter record down to every
// successor, forwards every other record upward unchanged, sends one end-of-data marker up
// once all successors have sent theirs, and at the end writes how many records it saw and on
// which host into $TEST_FLT_DIR/agent-<id>-<pid>. With TEST_FLT_MERGE set it merges texts the way a merging
// filter must keep one numbering (first-arrival index, every new index passed on) and
// renumbers the file-name records it forwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "dyrn_records.h"
#include "trell.h"

namespace {
int seen = 0, markers = 0;
std::map<std::string, int> first_index;           // text -> index of its first arrival
std::map<std::pair<int, int>, int> to_merged;     // (successor, its index) -> merged index
std::set<int> passed;                             // indices already sent upward

int own_id() {
    int id = -1;
    TRELL_Query(TRELL_AGENT_ID, &id);
    return id;
}

// Returns false when the record is not to be passed on.
bool merge(void *buf, int size) {
    int32_t id;
    std::memcpy(&id, buf, 4);
    if (id == DYRN_STRING_DATA && size == sizeof(dyrn_string_dataRecord)) {
        dyrn_string_dataRecord r;
        std::memcpy(&r, buf, sizeof r);
        auto [it, fresh] = first_index.emplace(std::string(r.string), int{r.string_table_index});
        to_merged[{int{r.agent_id}, int{r.string_table_index}}] = it->second;
        if (!passed.insert(int{r.string_table_index}).second) return false;
        r.agent_id = own_id();
        std::memcpy(buf, &r, sizeof r);
    } else if (id == DYRN_FILENAME_DATA && size == sizeof(dyrn_filename_dataRecord)) {
        dyrn_filename_dataRecord r;
        std::memcpy(&r, buf, sizeof r);
        auto it = to_merged.find({int{r.agent_id}, int{r.filename_index}});
        if (it != to_merged.end()) r.filename_index = it->second;
        r.agent_id = own_id();
        std::memcpy(buf, &r, sizeof r);
    }
    return true;
}
}

extern "C" int filter_initialize(void **) { return 0; }

extern "C" int filter_input(void *, trell_group_t group, void *buf, int size) {
    if (!buf || size <= 0) return -1;
    int32_t id;
    std::memcpy(&id, buf, 4);
    void *b[1] = {buf};
    int s[1] = {size};
    if (id == COMMAND_PARAM_DATA_ID) {
        int n = 0;
        TRELL_Query(TRELL_NUM_SUCCESSORS, &n);
        std::vector<int> ids(n);
        TRELL_Query(TRELL_SUCCESSOR_IDLIST, ids.data());
        return TRELL_Filter_bcast(-1, n, ids.data(), 1, b, s);
    }
    ++seen;
    if (id == -1) {
        int n = 0;
        TRELL_Query(TRELL_NUM_SUCCESSORS, &n);
        if (++markers != n) return 0;
    } else if (std::getenv("TEST_FLT_MERGE") && !merge(buf, size)) {
        return 0;
    }
    return TRELL_Filter_upload(-1, group, 1, b, s);
}

extern "C" int filter_terminate(void *) {
    const char *dir = std::getenv("TEST_FLT_DIR");
    if (!dir) return 0;
    int id = -1;
    TRELL_Query(TRELL_AGENT_ID, &id);
    std::string path = std::string(dir) + "/agent-" + std::to_string(id) + "-" + std::to_string(getpid());
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    if (FILE *f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%d %s\n", seen, host);
        std::fclose(f);
    }
    return 0;
}
