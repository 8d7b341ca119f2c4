// libdyrn: carries one task's records to its back end. One stream per process: Init and
// Terminate are counted, so two libraries of one task can share it, and the stream ends
// with exactly one end-of-data marker, after all the task's records. Every record that names
// its sender names this task's agent id, whose map in the agent above reads its indices.
#include "dyrn.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "dyrn_attr.h"
#include "dyrn_entry.h"
#include "dyrn_header_table.h"
#include "trell_link.h"
#include "trell_rundir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxTextsPerTask = 1 << 16;
constexpr int kAgentIdAt = 12;  // agent_id in the head of a data record and the marker

struct State {
    std::recursive_mutex mu;
    int init_count = 0;
    pid_t pid = 0;
    int rank = -1;
    int agent_id = -1;
    trell::Link link;
    bool connected = false;
    bool ended = false;  // the end-of-data marker has gone out
    bool lost_reported = false;
    bool have_param = false;
    bool defaults_reported = false;
    down_filter_data dfd{};
    std::unordered_map<std::string, int> strings;
    int next_text = 0;
    bool texts_full_reported = false;
    std::bitset<64> headers_sent;
    std::vector<std::string> held[3];  // trace records kept in memory, by trace type
    int order[3] = {0, 0, 0};          // last order per trace type: 0, 1046 or 1047
    bool awaiting[3] = {false, false, false};
    int gmon_order = 0;
};

State &st() {
    static State s;
    return s;
}

int env_seconds(const char *name, int fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v) return fallback;
    long n = std::strtol(v, nullptr, 10);
    return n > 0 ? static_cast<int>(n) : fallback;
}

int trace_type(int data_id) {
    if (data_id == DYRN_TRACE_DATA) return MPI_TRACE;
    if (data_id >= DYRN_VREL_TRC1_DATA && data_id <= DYRN_VREL_TRC3_DATA) return VREL_TRACE;
    return 0;
}

bool usable(State &s) { return s.init_count > 0 && s.connected && s.pid == getpid(); }

// Records that name their sender: the data and store-file records (their head) and the
// end-of-data marker. Header records (1 to 42) have no head.
bool names_sender(int32_t id) { return id == -1 || (id >= DYRN_TRACE_DATA && id <= DYRN_VREL_TRUNC_TRACE); }

// The record as it goes out: a record that names its sender names this task, whatever the
// caller wrote there, so that its string indices are read with this task's map.
std::string as_sent(const State &s, const void *rec, size_t size) {
    std::string r(static_cast<const char *>(rec), size);
    int32_t id;
    std::memcpy(&id, r.data(), sizeof id);
    if (names_sender(id) && size >= sizeof(dyrn_record_head))
        std::memcpy(r.data() + kAgentIdAt, &s.agent_id, sizeof s.agent_id);
    return r;
}

void lost(State &s, const char *what) {
    s.connected = false;
    s.link.close();
    if (!s.lost_reported) {
        std::fprintf(stderr, "libdyrn: task %d: the link to its back end broke (%s); "
                             "further records are lost\n", s.rank, what);
        s.lost_reported = true;
    }
}

bool send_raw(State &s, int filter, int group, const void *data, size_t size) {
    if (!s.connected) return false;
    if (!trell::write_frame(s.link.fd(), filter, group, data, size)) {
        lost(s, "write");
        return false;
    }
    return true;
}

void carry_out_order(State &s, int id, int type) {
    if (id == DYRN_SEND_GMON_DATA || id == DYRN_DISCARD_GMON_DATA) {
        s.gmon_order = id;
        return;
    }
    if (type != MPI_TRACE && type != VREL_TRACE) return;
    s.order[type] = id;
    s.awaiting[type] = false;
    if (id == DYRN_SEND_TRACE_DATA)
        for (auto &r : s.held[type]) {
            int32_t rid;
            std::memcpy(&rid, r.data(), 4);
            send_raw(s, dyrn::entry_filter(rid), -1, r.data(), r.size());
        }
    s.held[type].clear();
}

void take_down(State &s, const trell::Frame &f) {
    if (trell::is_control(f.filter) || f.data.size() < 4) return;
    int32_t id;
    std::memcpy(&id, f.data.data(), 4);
    if (id == COMMAND_PARAM_DATA_ID && f.data.size() == sizeof(down_filter_data)) {
        std::memcpy(&s.dfd, f.data.data(), sizeof s.dfd);
        s.dfd.mpi_fname[DYRN_STORE_NAME_LEN - 1] = '\0';
        s.dfd.vrel_fname[DYRN_STORE_NAME_LEN - 1] = '\0';
        s.have_param = true;
    } else if (id >= DYRN_SEND_TRACE_DATA && id <= DYRN_DISCARD_GMON_DATA &&
               f.data.size() == sizeof(trace_bcast)) {
        trace_bcast o;
        std::memcpy(&o, f.data.data(), sizeof o);
        carry_out_order(s, o.data_id, o.trace_type);
    }
}

// Takes what the back end sent: waits up to timeout_ms for the first frame, then takes
// whatever else is already there.
void drain(State &s, int timeout_ms) {
    trell::Frame f;
    int wait = timeout_ms;
    while (s.connected) {
        int r = trell::read_frame(s.link, f, wait);
        if (r < 0) {
            lost(s, "read");
            return;
        }
        if (r == 0) return;
        take_down(s, f);
        wait = 0;
    }
}

void wait_for_param(State &s) {
    auto deadline = Clock::now() + std::chrono::seconds(env_seconds("DYRN_PARAM_TIMEOUT", 120));
    while (usable(s) && !s.have_param && Clock::now() < deadline) drain(s, 100);
    if (!s.have_param) {
        s.dfd = down_filter_data{};
        s.dfd.data_id = COMMAND_PARAM_DATA_ID;
        s.dfd.exmetric = ELAPSED_TIME;
        s.dfd.excount = 10;
        s.dfd.trace_store = REALTIME_STORE;
        if (!s.defaults_reported && s.init_count > 0)
            std::fprintf(stderr, "libdyrn: task %d: no parameters came from the front end; "
                                 "using the defaults\n", s.rank);
        s.defaults_reported = true;
    }
}

int connect_backend(State &s, int rank, std::string &why) {
    const char *key = std::getenv("TRELL_JOB_KEY");
    if (!key || !trell::valid_job_key(key)) {
        why = "TRELL_JOB_KEY is not set to a valid job key";
        return -1;
    }
    std::string dir = trell::job_dir_path(key);
    std::string path = trell::backend_socket_path(dir, rank);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        why = "socket path too long";
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    auto deadline = Clock::now() + std::chrono::seconds(env_seconds("DYRN_CONNECT_TIMEOUT", 120));
    int fd = -1;
    std::string cookie;
    for (;;) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = std::strerror(errno);
            return -1;
        }
        if (trell::read_small_file(dir + "/cookie", cookie) && cookie.size() == trell::kCookieLen &&
            connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            break;
        close(fd);
        if (Clock::now() > deadline) {
            why = "no back end listens on " + path;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.link = trell::Link(fd);
    trell::HelloPayload h{};
    h.magic = trell::kHelloMagic;
    h.rank = rank;
    h.pid = getpid();
    std::memcpy(h.cookie, cookie.data(), trell::kCookieLen);
    if (!trell::write_frame(fd, trell::kCtlHello, -1, &h, sizeof h)) {
        why = "cannot write to the back end";
        s.link.close();
        return -1;
    }
    trell::Frame f;
    int r = trell::read_frame(s.link, f, 10000);
    if (r != 1 || f.filter != trell::kCtlAccept || f.data.size() != 4) {
        why = "the back end refused the connection";
        s.link.close();
        return -1;
    }
    std::memcpy(&s.agent_id, f.data.data(), 4);
    s.connected = true;
    return 0;
}

}  // namespace

extern "C" int DYRN_Init(int rank) {
    State &s = st();
    std::lock_guard lk(s.mu);
    if (s.init_count++ > 0) return 0;
    if (s.ended && s.pid == getpid()) {
        std::fprintf(stderr, "libdyrn: DYRN_Init(%d): this task's stream has already ended\n", rank);
        return -1;
    }
    s.pid = getpid();
    s.rank = rank;
    std::string why;
    if (rank < 0 || connect_backend(s, rank, why) != 0) {
        if (rank < 0) why = "negative rank";
        std::fprintf(stderr, "libdyrn: DYRN_Init(%d): %s\n", rank, why.c_str());
        return -1;
    }
    return 0;
}

extern "C" int DYRN_Terminate(void) {
    State &s = st();
    std::lock_guard lk(s.mu);
    if (s.init_count == 0) return -1;
    if (--s.init_count > 0) return 0;
    if (s.pid != getpid()) return -1;
    if (s.connected) {
        s.init_count = 1;  // keep the stream usable while the last orders are awaited
        bool waiting = false;
        for (int t = 1; t <= 2; ++t) waiting |= s.awaiting[t] && !s.held[t].empty();
        if (waiting) DYRN_Poll(-1);
        s.init_count = 0;
        for (int t = 1; t <= 2; ++t)
            if (!s.held[t].empty()) {
                std::fprintf(stderr, "libdyrn: task %d: %zu trace records were never asked for; "
                                     "dropped\n", s.rank, s.held[t].size());
                s.held[t].clear();
            }
        std::string eod = trell::end_of_data_record(s.agent_id);
        send_raw(s, DYRN_COMMON_FILTER, -1, eod.data(), eod.size());
        s.link.close();
        s.connected = false;
        s.ended = true;
    }
    return 0;
}

extern "C" int DYRN_Send(int group, void *bufs, int *sizes) {
    if (!bufs || !sizes) return -1;
    const void *rec = static_cast<void **>(bufs)[0];
    int size = sizes[0];
    if (!rec || size < 4 || static_cast<uint32_t>(size) > trell::kMaxPayload) return -1;
    State &s = st();
    std::lock_guard lk(s.mu);
    if (!usable(s)) return -1;
    drain(s, 0);
    int32_t id;
    std::memcpy(&id, rec, 4);
    // A marker too short to name its sender could pass for another task's end.
    if (id == -1 && size < static_cast<int>(sizeof(dyrn_record_head))) return -1;
    const std::string r = as_sent(s, rec, static_cast<size_t>(size));
    if (int t = trace_type(id)) {
        if (!s.have_param) wait_for_param(s);
        if (s.dfd.trace_store == MEMORY_STORE && s.order[t] != DYRN_SEND_TRACE_DATA) {
            if (s.order[t] == 0) s.held[t].push_back(r);
            return 0;  // kept until the front end's order, or discarded by it
        }
    }
    if (id == DYRN_MPI_TRACE_METRIC_END || id == DYRN_VREL_TRACE_METRIC_END) {
        // In memory mode the front end answers the end records with an order per task; it
        // may answer another task's end record first, so the order can be here already.
        if (!s.have_param) wait_for_param(s);
        const int t = id == DYRN_MPI_TRACE_METRIC_END ? MPI_TRACE : VREL_TRACE;
        if (s.dfd.trace_store == MEMORY_STORE && s.order[t] == 0) s.awaiting[t] = true;
    }
    return send_raw(s, dyrn::entry_filter(id), group, r.data(), r.size()) ? 0 : -1;
}

extern "C" int DYRN_Header_output(int tool_id, int header_id) {
    State &s = st();
    std::lock_guard lk(s.mu);
    if (!usable(s) || header_id < 1 || header_id > DYRN_FILENAME_HEADER) return -1;
    if (s.headers_sent.test(header_id)) return 0;
    s.headers_sent.set(header_id);
    for (const auto &row : dyrn::header_fields(header_id)) {
        dyrn_header h{};
        h.header_id = header_id;
        h.data_id = 1000 + header_id;
        h.data_type = row.data_type;
        h.data_offset = row.offset;
        h.data_length = row.length;
        h.tool_id = tool_id;
        h.metrics_id = row.metrics_id;
        std::strncpy(h.data_label, row.label, DYRN_LABEL_LEN - 1);
        if (!send_raw(s, header_id, -1, &h, sizeof h)) return -1;
    }
    return 0;
}

extern "C" int DYRN_get_string_index(const char *text, int world_id, int task_id, int agent_id) {
    State &s = st();
    std::lock_guard lk(s.mu);
    if (!usable(s) || !text || !*text) return -1;
    std::string key(text, strnlen(text, DYRN_STRING_LEN - 1));
    if (auto it = s.strings.find(key); it != s.strings.end()) return it->second;
    (void)agent_id;  // the record names this task's own agent id
    if (s.next_text >= kMaxTextsPerTask) {
        if (!s.texts_full_reported)
            std::fprintf(stderr, "libdyrn: task %d: more than %d distinct texts; further texts "
                                 "are sent as 'no text'\n", s.rank, kMaxTextsPerTask);
        s.texts_full_reported = true;
        return -1;
    }
    // Indices are unique in the job (the rank in the high half, the task's count below), so
    // that agents which only forward keep them apart; the toolkit's common plug-in renumbers
    // any numbering into its table positions.
    int index = ((s.rank & 0x7fff) << 16) | s.next_text++;
    s.strings.emplace(key, index);
    dyrn_string_dataRecord r{};
    r.data_id = DYRN_STRING_DATA;
    r.world_id = world_id;
    r.task_id = task_id;
    r.agent_id = s.agent_id;
    r.string_table_index = index;
    std::memcpy(r.string, key.data(), key.size());
    send_raw(s, DYRN_COMMON_FILTER, -1, &r, sizeof r);
    return index;
}

extern "C" int DYRN_find_string(const char *text, descr_index *index, int world_id, int task_id,
                                int agent_id) {
    if (!index) return -1;
    *index = descr_index{-1, -1, -1, -1, -1};
    if (!text) return -1;
    dyrn::AttrParts a = dyrn::parse_attributes(text);
    auto idx = [&](const std::optional<std::string> &t) {
        return t ? DYRN_get_string_index(t->c_str(), world_id, task_id, agent_id) : -1;
    };
    index->label_index = idx(a.label);
    index->file_index = idx(a.file);
    index->start = a.start;
    index->end = a.end;
    index->extra_info_index = idx(a.extra);
    return 0;
}

extern "C" int DYRN_Query(int code, void *out) {
    State &s = st();
    std::lock_guard lk(s.mu);
    if (code != DYRN_QUERY_AGENT_ID || !out || s.init_count == 0 || s.agent_id < 0) return -1;
    *static_cast<int *>(out) = s.agent_id;
    return 0;
}

extern "C" down_filter_data *DYRN_Get_param(void) {
    State &s = st();
    std::lock_guard lk(s.mu);
    if (usable(s)) drain(s, 0);
    if (!s.have_param) wait_for_param(s);
    return &s.dfd;
}

extern "C" int DYRN_Is_send_data(int trace_type) {
    State &s = st();
    std::lock_guard lk(s.mu);
    if (trace_type == MPI_TRACE || trace_type == VREL_TRACE)
        return s.order[trace_type] == DYRN_SEND_TRACE_DATA;
    return s.gmon_order == DYRN_SEND_GMON_DATA;
}

extern "C" int DYRN_Poll(int timeout_ms) {
    State &s = st();
    std::lock_guard lk(s.mu);
    if (!usable(s)) return -1;
    auto limit = timeout_ms < 0 ? std::chrono::milliseconds(1000LL * env_seconds("DYRN_POLL_TIMEOUT", 600))
                                : std::chrono::milliseconds(timeout_ms);
    auto deadline = Clock::now() + limit;
    for (;;) {
        drain(s, 0);
        if (!s.awaiting[MPI_TRACE] && !s.awaiting[VREL_TRACE]) return 0;
        if (!usable(s)) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        drain(s, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    if (timeout_ms < 0)
        std::fprintf(stderr, "libdyrn: task %d: no send or discard order came in time\n", s.rank);
    return 1;
}
