// The front end's side of the tree benchmarks: a callback that counts the records and the
// end-of-data markers reaching the top, and the broadcast of the parameters that lets the
// tasks' data go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <unistd.h>

#include "dyrn_records.h"
#include "trell.h"

namespace bench {

inline std::atomic<long> g_records{0};
inline std::atomic<int> g_markers{0};

inline int count_at_top(void *, trell_group_t, void *buf, int size) {
    if (size == DYRN_END_OF_DATA_SIZE && static_cast<int32_t *>(buf)[0] == -1) ++g_markers;
    else ++g_records;
    return 0;
}

// Sends the parameters (real-time store) down to n back ends and waits for the end-of-data
// marker, which stands for the whole tree; the seconds that took.
inline double broadcast_and_wait(int n) {
    down_filter_data dfd{};
    dfd.data_id = COMMAND_PARAM_DATA_ID;
    dfd.exmetric = ELAPSED_TIME;
    dfd.excount = 10;
    dfd.total_num_be = n;
    dfd.trace_store = REALTIME_STORE;
    void *b[1] = {&dfd};
    int s[1] = {sizeof dfd};
    auto t0 = std::chrono::steady_clock::now();
    TRELL_Bcast(DYRN_COMMON_FILTER, -1, 1, b, s);
    while (g_markers < 1) usleep(100);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
