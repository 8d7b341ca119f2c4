// A filter plug-in for the runtime tests: passes the parameter record down to every
// successor, forwards every other record upward unchanged, sends one end-of-data marker up
// once all successors have sent theirs, and at the end writes how many records it saw into
// $TEST_FLT_DIR/agent-<id>-<pid>.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "dyrn_records.h"
#include "trell.h"

namespace {
int seen = 0, markers = 0;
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
    }
    return TRELL_Filter_upload(-1, group, 1, b, s);
}

extern "C" int filter_terminate(void *) {
    const char *dir = std::getenv("TEST_FLT_DIR");
    if (!dir) return 0;
    int id = -1;
    TRELL_Query(TRELL_AGENT_ID, &id);
    std::string path = std::string(dir) + "/agent-" + std::to_string(id) + "-" + std::to_string(getpid());
    if (FILE *f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%d\n", seen);
        std::fclose(f);
    }
    return 0;
}
