// A task for the runtime tests. Loads libdyrn through the loader, sends K file-name records
// 0..K-1 whose texts repeat every five records, optionally I/O trace events and their end
// record, and ends. With --spawn N it starts N such tasks with MP_CHILD 0..N-1 instead.
// With --end-after-order R, rank R sends its trace end record only once its send order came.
// With --extra-marker R, rank R sends a record shaped like the end-of-data marker after its
// records, before the one DYRN_Terminate sends.
// With --hold-ms T it waits T ms once connected, before it sends anything.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dyrn_loader.h"

static int send(void *rec, int size) {
    void *b[1] = {rec};
    int s[1] = {size};
    return DYRN_Send_ptr(-1, b, s);
}

int main(int argc, char **argv) {
    int records = 0, trace = 0, spawn = 0;
    bool die = false, param_last = false, shared = false;
    int die_rank = -1, end_after_order = -1, extra_marker = -1, hold_ms = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--records" && i + 1 < argc) records = std::atoi(argv[++i]);
        else if (a == "--trace" && i + 1 < argc) trace = std::atoi(argv[++i]);
        else if (a == "--spawn" && i + 1 < argc) spawn = std::atoi(argv[++i]);
        else if (a == "--die") die = true;
        else if (a == "--param-last") param_last = true;
        else if (a == "--shared") shared = true;
        else if (a == "--die-rank" && i + 1 < argc) die_rank = std::atoi(argv[++i]);
        else if (a == "--end-after-order" && i + 1 < argc) end_after_order = std::atoi(argv[++i]);
        else if (a == "--extra-marker" && i + 1 < argc) extra_marker = std::atoi(argv[++i]);
        else if (a == "--hold-ms" && i + 1 < argc) hold_ms = std::atoi(argv[++i]);
    }
    if (spawn > 0) {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], "--spawn") == 0) ++i;
            else args.push_back(argv[i]);
        std::vector<pid_t> kids;
        for (int r = 0; r < spawn; ++r) {
            pid_t p = fork();
            if (p == 0) {
                setenv("MP_CHILD", std::to_string(r).c_str(), 1);
                std::vector<char *> av{argv[0]};
                for (auto &s : args) av.push_back(s.data());
                av.push_back(nullptr);
                execv(argv[0], av.data());
                _exit(127);
            }
            kids.push_back(p);
        }
        int bad = 0;
        for (pid_t p : kids) {
            int st = 0;
            waitpid(p, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++bad;
        }
        return bad ? 1 : 0;
    }

    if (dyrn_load_and_init(dyrn_library_name) != 0) return 3;
    const char *r = std::getenv("MP_CHILD");
    int rank = r ? std::atoi(r) : 0;
    // Two users of the library in one process: one stream, one marker.
    if (DYRN_Init_ptr(rank) != 0 || DYRN_Init_ptr(rank) != 0) return 4;
    int agent = -1;
    DYRN_Query_ptr(2, &agent);
    if (!param_last) DYRN_Get_param_ptr();
    if (hold_ms > 0) usleep(1000u * static_cast<unsigned>(hold_ms));
    DYRN_Header_output_ptr(DYRN_TOOL_ALL, DYRN_FILENAME_HEADER);
    DYRN_Header_output_ptr(DYRN_TOOL_ALL, DYRN_FILENAME_HEADER);  // once per process
    for (int j = 0; j < records; ++j) {
        std::string text = (shared ? "shared" : "task" + std::to_string(rank)) + "-text" + std::to_string(j % 5);
        dyrn_filename_dataRecord rec{DYRN_FILENAME_DATA, 0, rank, agent, j, 0};
        rec.filename_index = DYRN_get_string_index_ptr(text.c_str(), 0, rank, agent);
        if (send(&rec, sizeof rec) != 0) return 5;
    }
    if (trace > 0) {
        DYRN_Header_output_ptr(DYRN_TOOL_VREL, DYRN_VREL_TRC1_HEADER);
        for (int j = 0; j < trace; ++j) {
            dyrn_vrel_trc1_dataRecord ev{};
            ev.data_id = DYRN_VREL_TRC1_DATA;
            ev.task_id = rank;
            ev.agent_id = agent;
            ev.offset = j;
            send(&ev, sizeof ev);
        }
        // This rank's send order comes (from another task's end record) before its own end;
        // a poll that does not wait must see it arrive.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rank == end_after_order && !DYRN_Is_send_data_ptr(VREL_TRACE)) {
            if (std::chrono::steady_clock::now() > deadline) return 8;
            DYRN_Poll_ptr(0);
            usleep(1000);
        }
        dyrn_metric_dataRecord end{DYRN_VREL_TRACE_METRIC_END, 0, rank, agent, DYRN_TOOL_VREL, -1, -1.0};
        send(&end, sizeof end);
        DYRN_Poll_ptr(-1);
    }
    if (param_last) DYRN_Get_param_ptr();
    if (rank == extra_marker) {
        int32_t marker[17] = {-1, 0, -1};
        if (send(marker, sizeof marker) != 0) return 9;
    }
    if (die || die_rank == rank) _exit(0);  // without DYRN_Terminate
    DYRN_Terminate_ptr();
    if (DYRN_Terminate_ptr() != 0) return 6;
    // The stream has ended with its one marker: a late user of the library is refused.
    return DYRN_Init_ptr(rank) == -1 && DYRN_Terminate_ptr() == 0 ? 0 : 7;
}
