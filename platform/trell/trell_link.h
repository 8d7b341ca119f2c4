// Framed messages over stream sockets: {length, filter id, group, payload}. A link keeps the
// order of its frames. Used by the front end, the agents, the back ends and the task side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trell {

// Frames whose filter id is below this value are the runtime's own control messages.
constexpr int32_t kControlBase = -3000;
constexpr int32_t kCtlHello = -3001;     // task -> back end: hello_payload
constexpr int32_t kCtlAccept = -3002;    // back end -> task: int32 agent id
constexpr int32_t kCtlGroup = -3010;     // down: int32 group, int32 count, int32 ids[count]
constexpr int32_t kCtlShutdown = -3020;  // down: end of the run
constexpr int32_t kCtlDone = -3021;      // up: int32 status flags of the subtree
constexpr int32_t kCtlReady = -3030;     // up: the subtree is running

// Status flags carried by kCtlDone.
constexpr int32_t kDoneProcessDied = 1;  // an agent or back end died
constexpr int32_t kDoneTaskLost = 2;     // a task ended without its end-of-data marker

constexpr uint32_t kMaxPayload = 16u << 20;

struct __attribute__((packed)) FrameHead {
    uint32_t length;  // payload bytes
    int32_t filter;
    int32_t group;
};
static_assert(sizeof(FrameHead) == 12);

struct Frame {
    int32_t filter = 0;
    int32_t group = -1;
    std::string data;
};

inline bool is_control(int32_t filter) { return filter <= kControlBase; }

// True for the 68-byte end-of-data marker (-1, 0, -1).
bool is_end_of_data(const void *buf, size_t size);
// The marker of the node `sender` (written where a record head has its agent_id, offset
// 12), whose end it is; -1 when no node is named.
std::string end_of_data_record(int32_t sender = -1);

// A link over one stream socket with an input and an output buffer. The agent and back-end
// loops use it on non-blocking sockets, driven by poll().
class Link {
public:
    Link() = default;
    explicit Link(int fd) : fd_(fd) {}
    Link(Link &&other) noexcept;
    Link &operator=(Link &&other) noexcept;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link();

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void close();

    // Reads what is available. False at end of file or on an error.
    bool read_some();
    // Takes the next complete frame from the input buffer. Sets `bad` on a malformed frame.
    bool next_frame(Frame &out, bool &bad);

    void queue(int32_t filter, int32_t group, const void *data, size_t size);
    void queue(int32_t filter, int32_t group, std::string_view data) {
        queue(filter, group, data.data(), data.size());
    }
    // Writes what the socket takes. False on an error.
    bool flush_some();
    // Writes everything queued, waiting as needed. False on an error.
    bool flush_all();
    size_t pending_out() const { return out_.size() - out_off_; }

private:
    int fd_ = -1;
    std::string in_;
    size_t in_off_ = 0;
    std::string out_;
    size_t out_off_ = 0;
};

// Blocking helpers for simple peers.
bool write_frame(int fd, int32_t filter, int32_t group, const void *data, size_t size);
// Waits up to timeout_ms (-1: no limit; 0: only what has arrived) for one frame. 1 frame
// read, 0 timeout, -1 error/EOF.
int read_frame(Link &link, Frame &out, int timeout_ms);

void set_nonblocking(int fd, bool on);
void set_cloexec(int fd, bool on);

}  // namespace trell
