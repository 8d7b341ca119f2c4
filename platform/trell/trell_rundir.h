// The job's private run directory: <TMPDIR or /tmp>/trell-<uid>/job-<TRELL_JOB_KEY>, mode
// 0700, holding the job's cookie (mode 0600), the runtime's settings and the back ends'
// listening sockets. The tasks find it from TRELL_JOB_KEY and their own user id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trell {

constexpr size_t kCookieLen = 64;  // hex digits of 32 random bytes
constexpr uint32_t kHelloMagic = 0x4e525944;  // "DYRN"

// What a task sends first on its back end's socket.
struct __attribute__((packed)) HelloPayload {
    uint32_t magic;
    int32_t rank;
    int32_t pid;
    char cookie[kCookieLen];
};
static_assert(sizeof(HelloPayload) == 76);

// Job keys name a directory: letters, digits, '_', '-' and '.', at most 64, not "." or "..".
bool valid_job_key(std::string_view key);
std::string job_dir_path(std::string_view key);
std::string backend_socket_path(const std::string &job_dir, int rank);

// Creates the run directory (a stale one of the same key is emptied first). Empty on error,
// with the reason in `err`.
std::string make_job_dir(std::string_view key, std::string &err);
void remove_job_dir(const std::string &dir);

// The run directory of a node started on another host than the front end's: created when
// missing, emptied when it holds another job's cookie, the cookie and `settings` written
// when they are not there yet. The nodes of one job on one host share it (under a lock).
// Empty on error, with the reason in `err`.
std::string join_job_dir(std::string_view key, const std::string &cookie,
                         const std::string &settings, std::string &err);
// Removes a joined run directory once no back end of this host listens in it any more.
void leave_job_dir(const std::string &dir);

std::string new_cookie();
bool write_private_file(const std::string &path, std::string_view text);
bool read_small_file(const std::string &path, std::string &text);
bool cookies_equal(const char *a, const char *b);  // constant time over kCookieLen

}  // namespace trell
