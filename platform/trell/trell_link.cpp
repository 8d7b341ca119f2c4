/*
 * Moves framed messages over a stream socket through two byte buffers, each with an offset that
 * marks what is already used. Incoming bytes go from read_some into the input buffer, and
 * next_frame cuts whole frames from it; outgoing frames are gathered by queue and leave through
 * flush_some or flush_all. read_frame joins poll, read_some and next_frame into one timed wait,
 * while write_frame sends straight to a descriptor, past the output buffer of a Link. Used bytes
 * are dropped lazily, so buffer positions hold only together with their offset.
 */
#include "trell_link.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace trell {

// Only the first three integers decide; the sender at offset 12 is not compared, so a marker
// counts whichever node it names. The copy avoids an unaligned read from the caller's buffer.
bool is_end_of_data(const void *buf, size_t size) {
    if (size != 68 || buf == nullptr) return false;
    int32_t f[3];
    std::memcpy(f, buf, sizeof f);
    return f[0] == -1 && f[1] == 0 && f[2] == -1;
}

std::string end_of_data_record(int32_t sender) {
    std::string rec(68, '\0');
    const int32_t f[4] = {-1, 0, -1, sender};
    std::memcpy(rec.data(), f, sizeof f);
    return rec;
}

// The member initialisers have already set fd_ to -1, so the close() inside the assignment finds
// nothing to close.
Link::Link(Link &&other) noexcept { *this = std::move(other); }

Link &Link::operator=(Link &&other) noexcept {
    if (this != &other) {
        close();
        // The descriptor changes owner: with -1 left in the source, its destructor cannot close
        // the socket now held here. The offsets move with their buffers, so a half-received frame
        // or half-sent output continues where it stopped.
        fd_ = other.fd_;
        other.fd_ = -1;
        in_ = std::move(other.in_);
        in_off_ = other.in_off_;
        out_ = std::move(other.out_);
        out_off_ = other.out_off_;
    }
    return *this;
}

Link::~Link() { close(); }

void Link::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Makes one successful read of at most 64 KiB, so true does not promise a whole frame. On a
// non-blocking socket it also returns true when nothing has arrived.
bool Link::read_some() {
    if (fd_ < 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            if (in_off_ > 0 && in_off_ == in_.size()) {
                in_.clear();
                in_off_ = 0;
            }
            in_.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// False with `bad` unset means that more bytes are needed, and nothing is consumed. With a length
// of 5 a frame takes 12 + 5 = 17 bytes, so 15 buffered bytes leave the offset as it was.
bool Link::next_frame(Frame &out, bool &bad) {
    bad = false;
    size_t avail = in_.size() - in_off_;
    if (avail < sizeof(FrameHead)) return false;
    FrameHead h;
    std::memcpy(&h, in_.data() + in_off_, sizeof h);
    // Checked before waiting for the payload, otherwise a senseless length would keep the caller
    // collecting input for a frame that never completes.
    if (h.length > kMaxPayload) {
        bad = true;
        return false;
    }
    if (avail < sizeof h + h.length) return false;
    out.filter = h.filter;
    out.group = h.group;
    out.data.assign(in_.data() + in_off_ + sizeof h, h.length);
    in_off_ += sizeof h + h.length;
    // Erasing moves the unread rest to the front, so it waits until more than 1 MiB is used and
    // that is over half the buffer. With 1.5 MiB used of 2 MiB, 0.5 MiB is moved; with 1.5 of 4
    // MiB nothing is.
    if (in_off_ > (1u << 20) && in_off_ * 2 > in_.size()) {
        in_.erase(0, in_off_);
        in_off_ = 0;
    }
    return true;
}

void Link::queue(int32_t filter, int32_t group, const void *data, size_t size) {
    FrameHead h{static_cast<uint32_t>(size), filter, group};
    if (out_off_ > 0 && out_off_ == out_.size()) {
        out_.clear();
        out_off_ = 0;
    }
    out_.append(reinterpret_cast<const char *>(&h), sizeof h);
    if (size) out_.append(static_cast<const char *>(data), size);
}

// A full socket ends the loop without an error, so true can leave bytes pending; callers look at
// pending_out() to know whether to wait for POLLOUT.
bool Link::flush_some() {
    while (fd_ >= 0 && out_off_ < out_.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return here instead of a SIGPIPE that
        // could end the process.
        ssize_t n = ::send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
        if (n > 0) {
            out_off_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (out_off_ == out_.size()) {
        out_.clear();
        out_off_ = 0;
    } else if (out_off_ > (1u << 20) && out_off_ * 2 > out_.size()) {
        out_.erase(0, out_off_);
        out_off_ = 0;
    }
    return fd_ >= 0;
}

bool Link::flush_all() {
    while (pending_out() > 0) {
        if (!flush_some()) return false;
        if (pending_out() == 0) break;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    }
    return true;
}

static bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{fd, POLLOUT, 0};
            ::poll(&pf, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

bool write_frame(int fd, int32_t filter, int32_t group, const void *data, size_t size) {
    if (size > kMaxPayload) return false;
    FrameHead h{static_cast<uint32_t>(size), filter, group};
    // Head and small payload are joined so that they normally go out in one send; a larger payload
    // is not copied and follows its head separately.
    if (size <= 4096) {
        char buf[sizeof h + 4096];
        std::memcpy(buf, &h, sizeof h);
        if (size) std::memcpy(buf + sizeof h, data, size);
        return write_all(fd, buf, sizeof h + size);
    }
    return write_all(fd, reinterpret_cast<const char *>(&h), sizeof h) &&
           write_all(fd, static_cast<const char *>(data), size);
}

int read_frame(Link &link, Frame &out, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a frame arriving in many small pieces cannot extend the wait.
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        bool bad = false;
        if (link.next_frame(out, bad)) return 1;
        if (bad) return -1;
        int wait = -1;
        if (timeout_ms >= 0) {
            // Once the time is up the socket is still asked, without waiting: a zero timeout
            // takes what has arrived instead of nothing.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{link.fd(), POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        if (!link.read_some()) {
            // Frames already buffered are still delivered before the end is reported.
            if (link.next_frame(out, bad)) return 1;
            return -1;
        }
    }
}

void set_nonblocking(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

void set_cloexec(int fd, bool on) {
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, on ? (fl | FD_CLOEXEC) : (fl & ~FD_CLOEXEC));
}

}  // namespace trell
