// A small front end for the runtime tests: starts a command (the tasks), runs the tree over
// N back ends, broadcasts the parameters, and checks what reaches the top. The tasks of
// test_task send, per task, 1042 records numbered 0..K-1 whose file-name index must resolve
// to "task<rank>-text<seq % 5>". Prints one summary line per finding and "RESULT ok" when
// every task's records arrived exactly once, in order, with the marker last.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dyrn_records.h"
#include "trell.h"
#include "trell_rundir.h"

namespace {

// What has arrived from one task. next_seq is the number expected next, and the two flags start
// true and can only turn false, so a single slip stays visible in the final summary.
struct TaskSeen {
    int next_seq = 0;
    bool in_order = true;
    bool texts_ok = true;
    int trace = 0;
};

// Guards what the handler collects and main reads at the end. markers and param_sent are atomic
// because main polls or sets them without the lock; the option flags are written before the
// runtime starts and only read afterwards.
std::mutex mu;
// Index to text. Nothing is removed, so a record may refer to any text that arrived before it.
std::map<int, std::string> texts;
std::map<int, TaskSeen> tasks;
std::atomic<int> markers{0};
std::atomic<bool> param_sent{false};
// Records that reached the top before the parameters went out.
int early = 0;
int after_marker = 0, headers = 0, metric_ends = 0, orders_sent = 0;
bool send_orders = false, shared_texts = false;
int num_backends = 0, rest_rc = 0;

int handler(void *, trell_group_t, void *buf, int size) {
    std::lock_guard lk(mu);
    if (!param_sent) ++early;
    if (size == DYRN_END_OF_DATA_SIZE) {
        int32_t f[3];
        std::memcpy(f, buf, sizeof f);
        // Size alone does not identify the marker; all three integers must match. Another record
        // of the same size falls through and is treated as data.
        if (f[0] == -1 && f[1] == 0 && f[2] == -1) {
            ++markers;
            return 0;
        }
    }
    // A repeated marker has returned above, so this counts only data that came after the end.
    if (markers > 0) ++after_marker;
    int32_t id;
    std::memcpy(&id, buf, 4);
    if (id >= 1 && id <= 42 && size == sizeof(dyrn_header)) {
        ++headers;
    } else if (id == DYRN_STRING_DATA && size == sizeof(dyrn_string_dataRecord)) {
        auto *r = static_cast<dyrn_string_dataRecord *>(buf);
        texts.emplace(int{r->string_table_index}, std::string(r->string));
    } else if (id == DYRN_FILENAME_DATA && size == sizeof(dyrn_filename_dataRecord)) {
        auto *r = static_cast<dyrn_filename_dataRecord *>(buf);
        TaskSeen &t = tasks[r->task_id];
        // The test records carry their sequence number in file_type. After a gap the expectation
        // moves on from the number received: with 0, 1, 3 the flag drops at 3 and next_seq becomes
        // 4.
        if (r->file_type != t.next_seq) t.in_order = false;
        t.next_seq = r->file_type + 1;
        auto it = texts.find(r->filename_index);
        // For task 2 and number 7 the text must be task2-text2, or shared-text2 with shared texts.
        // An index that is not yet known fails as well, so the text has to arrive ahead of the
        // record using it.
        std::string want = (shared_texts ? "shared" : "task" + std::to_string(r->task_id)) + "-text" +
                           std::to_string(r->file_type % 5);
        if (it == texts.end() || it->second != want) t.texts_ok = false;
    } else if (id == DYRN_VREL_TRC1_DATA) {
        tasks[static_cast<int32_t *>(buf)[2]].trace++;
    } else if (id == DYRN_VREL_TRACE_METRIC_END && send_orders) {
        ++metric_ends;
        // Once, like the front end after the end records: the even ranks send their trace,
        // the rest discard it.
        if (metric_ends == 1) {
            // With 5 back ends this gives 0, 2 and 4, and the difference below leaves 1 and 3.
            std::vector<int> even;
            for (int r = 0; r < num_backends; r += 2) even.push_back(r);
            trell_group_t g = -1, rest = -1;
            trace_bcast o{DYRN_SEND_TRACE_DATA, VREL_TRACE};
            void *b[1] = {&o};
            int sz[1] = {sizeof o};
            if (TRELL_Group_create(static_cast<int>(even.size()), even.data(), &g) == 0 &&
                TRELL_Bcast(-1, g, 1, b, sz) == 0)
                ++orders_sent;
            rest_rc = TRELL_Group_operate(-1, g, TRELL_DIFFERENCE, &rest);
            // b still points to o, so changing the id is enough to turn the next broadcast into
            // the discard order. It goes out only if the remaining group could be formed; rest_rc
            // keeps the outcome for the summary.
            o.data_id = DYRN_DISCARD_TRACE_DATA;
            if (rest_rc == 0 && TRELL_Bcast(-1, rest, 1, b, sz) == 0) ++orders_sent;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int n = 1, records = 0;
    int store = MEMORY_STORE;
    bool kill_top = false;
    int kill_backend = -1;
    int delay_ms = 0;
    std::string host_spec;  // the host of every back end, separated by commas
    std::vector<trell_filter_info_t> filters;
    std::vector<std::string> filter_files;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Steps past the separator so that i is the first word of the command; without a command i
        // equals argc and nothing is started.
        if (a == "--") { ++i; break; }
        if (a == "--backends" && i + 1 < argc) n = std::atoi(argv[++i]);
        else if (a == "--records" && i + 1 < argc) records = std::atoi(argv[++i]);
        else if (a == "--realtime") store = REALTIME_STORE;
        else if (a == "--orders") send_orders = true;
        else if (a == "--shared") shared_texts = true;
        else if (a == "--kill-top") kill_top = true;
        else if (a == "--kill-backend" && i + 1 < argc) kill_backend = std::atoi(argv[++i]);
        else if (a == "--delay-param" && i + 1 < argc) delay_ms = std::atoi(argv[++i]);
        else if (a == "--hosts" && i + 1 < argc) host_spec = argv[++i];
        else if (a == "--filter" && i + 1 < argc) {
            std::string f = argv[++i];
            auto eq = f.find('=');
            filter_files.push_back(f.substr(eq + 1));
            filters.push_back({std::atoi(f.substr(0, eq).c_str()), nullptr});
        }
    }
    num_backends = n;
    // Set only after parsing, because a growing filter_files may move its strings and leave
    // earlier c_str() pointers dangling.
    for (size_t k = 0; k < filters.size(); ++k) filters[k].so_file = filter_files[k].c_str();
    // The environment is prepared before the fork so that the tasks inherit the same job key and
    // settings. A key given by the caller is kept.
    if (!std::getenv("TRELL_JOB_KEY")) setenv("TRELL_JOB_KEY", std::to_string(getpid()).c_str(), 1);
    setenv("ZELT_DATA_MODE", "DYRN", 1);
    setenv("TRELL_USE_EXTLAUNCHER", "yes", 1);
    setenv("TRELL_BACKEND_NUM", std::to_string(n).c_str(), 1);

    pid_t child = 0;
    if (i < argc) {
        child = fork();
        if (child == 0) {
            execvp(argv[i], argv + i);
            // Reached only if the command could not be started. _exit skips the exit handlers and
            // buffered output copied from the parent.
            _exit(127);
        }
    }
    std::vector<std::string> host_names(n, "localhost");
    // A given list should name a host for each back end, since every slot is overwritten: with
    // three back ends, "a,b" yields a, b and an empty name.
    for (size_t k = 0, start = 0; !host_spec.empty() && k < host_names.size(); ++k) {
        size_t comma = host_spec.find(',', start);
        host_names[k] = host_spec.substr(start, comma == std::string::npos ? comma : comma - start);
        start = comma == std::string::npos ? host_spec.size() : comma + 1;
    }
    std::vector<char *> hosts;
    // By reference, because the pointers must refer to the strings in host_names, which then may
    // not change while the runtime uses them.
    for (auto &h : host_names) hosts.push_back(h.data());
    hosts.push_back(nullptr);

    trell_info_t info{};
    info.type = TRELL_FRONT_END;
    info.fe.hndlr = handler;
    info.fe.filter_list = {static_cast<int>(filters.size()), filters.data()};
    info.fe.host_list = hosts.data();
    int rc = TRELL_Initialize(&info);
    if (rc != 0) {
        std::printf("initialize %d\n", rc);
        if (child > 0) kill(child, SIGKILL);
        return 3;
    }
    if (kill_top) {
        // The top agent is this process's child named trell_agent.
        for (int pid = 2; pid < 4194304 && kill_top; ++pid) {
            char path[64], buf[512];
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            FILE *f = std::fopen(path, "r");
            if (!f) continue;
            size_t got = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            buf[got] = '\0';
            // The command name in this file may itself contain blanks or parentheses, so the
            // fields are read from after the last closing one: first the state, then the parent's
            // id.
            const char *rp = std::strrchr(buf, ')');
            int ppid = 0;
            char state;
            if (std::strstr(buf, "(trell_agent)") && rp && std::sscanf(rp + 2, "%c %d", &state, &ppid) == 2 &&
                ppid == getpid()) {
                kill(pid, SIGKILL);
                kill_top = false;
            }
        }
    }
    if (kill_backend >= 0) {
        // The back end of that rank in this job: be_mpi --id <rank> ... --dir <this job's dir>.
        std::string want_id = std::string("--id") + '\0' + std::to_string(kill_backend) + '\0';
        std::string want_dir = std::string("--dir") + '\0' + trell::job_dir_path(std::getenv("TRELL_JOB_KEY"));
        for (int pid = 2; pid < 4194304; ++pid) {
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
            FILE *f = std::fopen(path, "r");
            if (!f) continue;
            std::string cmd(4096, '\0');
            cmd.resize(std::fread(cmd.data(), 1, cmd.size(), f));
            std::fclose(f);
            if (cmd.find("be_mpi") != std::string::npos && cmd.find(want_id) != std::string::npos &&
                cmd.find(want_dir) != std::string::npos) {
                kill(pid, SIGKILL);
                break;
            }
        }
    }
    int nbe = 0;
    TRELL_Query(TRELL_NUM_BACKENDS, &nbe);
    down_filter_data dfd{};
    dfd.data_id = COMMAND_PARAM_DATA_ID;
    dfd.exmetric = ELAPSED_TIME;
    dfd.excount = 10;
    dfd.total_num_be = nbe;
    dfd.trace_store = store;
    void *b[1] = {&dfd};
    int sz[1] = {sizeof dfd};
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // Set before the broadcast: a task may answer before the call returns, and its records would
    // otherwise be counted as early.
    param_sent = true;
    if (TRELL_Bcast(DYRN_COMMON_FILTER, -1, 1, b, sz) != 0) std::printf("bcast failed\n");

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Polls without the lock so the handler is never held up. If no marker comes within the
    // deadline, the run goes on to clean up and is reported as bad.
    while (markers == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    int command = -1;
    if (child > 0) {
        int st = 0;
        waitpid(child, &st, 0);
        // Follows the shell's convention, so a command killed by signal 9 is reported as 137.
        command = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    int term = TRELL_Terminate();

    std::lock_guard lk(mu);
    // With no records requested, no task may appear at all.
    bool ok = markers == 1 && after_marker == 0 && static_cast<int>(tasks.size()) == (records ? n : 0);
    for (auto &[task, t] : tasks) {
        // Order from 0 together with the final count proves completeness: for 1000 records the
        // last number is 999 and next_seq ends at 1000.
        bool good = t.in_order && t.texts_ok && t.next_seq == records;
        std::printf("task %d seq %d in_order %d texts %d %s\n", task, t.next_seq, t.in_order,
                    t.texts_ok, good ? "ok" : "bad");
        ok = ok && good;
    }
    int trace = 0;
    for (auto &[task, t] : tasks) trace += t.trace;
    std::printf("backends %d tasks %zu markers %d after_marker %d headers %d texts %zu trace %d orders %d\n",
                nbe, tasks.size(), markers.load(), after_marker, headers, texts.size(), trace, orders_sent);
    std::printf("terminate %d\n", term);
    std::printf("command %d\n", command);
    std::printf("early %d\n", early);
    std::printf("rest %d\n", rest_rc);
    std::printf("RESULT %s\n", ok ? "ok" : "bad");
    std::fflush(stdout);
    return ok ? 0 : 1;
}
