/*
 * Prepares and tears down the directory through which the processes of one job find each other,
 * and handles the cookie that tells two jobs of the same key apart. Both make_job_dir and
 * join_job_dir go through private_job_dir, which checks the key, the ownership and the path length
 * before anything is emptied or written. make_job_dir then clears the directory without a lock,
 * while join_job_dir and leave_job_dir serialise on an flock of the directory itself, so nodes
 * sharing a host neither initialise it twice nor remove it under one another.
 */
#include "trell_rundir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace trell {

bool valid_job_key(std::string_view key) {
    // No '/' passes the loop below, so a key stays a single path component.
    if (key.empty() || key.size() > 64 || key == "." || key == "..") return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

static std::string base_dir() {
    const char *tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, since processes with different working directories would
    // resolve it differently.
    std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/trell-" + std::to_string(geteuid());
}

std::string job_dir_path(std::string_view key) {
    return base_dir() + "/job-" + std::string(key);
}

std::string backend_socket_path(const std::string &job_dir, int rank) {
    return job_dir + "/be-" + std::to_string(rank) + ".sock";
}

// A directory of ours that nobody else may enter: created when missing, refused when it is
// a link, someone else's, or open to others.
static bool private_dir(const std::string &path, std::string &err) {
    // EEXIST is no error here: whatever already has the name is judged by the checks below.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        err = "mkdir " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // lstat does not follow a link, so a link to a suitable directory still fails the S_ISDIR
    // test.
    if (lstat(path.c_str(), &st) != 0) {
        err = "stat " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        err = path + " is not a private directory of this user";
        return false;
    }
    return true;
}

// Unlinks plain entries only: with flags 0 unlinkat leaves subdirectories in place, and a later
// rmdir then fails. Errors are ignored.
static void empty_dir(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// The run directory of `key` under the user's private directory, both created when missing.
static std::string private_job_dir(std::string_view key, std::string &err) {
    if (!valid_job_key(key)) {
        err = "TRELL_JOB_KEY may hold only letters, digits, '_', '-' and '.'";
        return {};
    }
    std::string base = base_dir();
    if (!private_dir(base, err)) return {};
    std::string dir = job_dir_path(key);
    if (!private_dir(dir, err)) return {};
    // Tested with a six-digit rank, whose "/be-999999.sock" adds 15 characters. The >= keeps room
    // for the terminating NUL: with a sun_path of 108 bytes, dir may have at most 92 characters.
    if (backend_socket_path(dir, 999999).size() >= sizeof(sockaddr_un{}.sun_path)) {
        err = "run directory path too long for a socket: " + dir;
        return {};
    }
    return dir;
}

std::string make_job_dir(std::string_view key, std::string &err) {
    std::string dir = private_job_dir(key, err);
    if (!dir.empty()) empty_dir(dir);
    return dir;
}

void remove_job_dir(const std::string &dir) {
    if (dir.empty()) return;
    empty_dir(dir);
    rmdir(dir.c_str());
}

namespace {

// The run directory opened and locked; a directory that an earlier node removed between the
// open and the lock is opened anew.
int lock_job_dir(const std::string &dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st;
        // A link count of 0 means the directory was removed while we waited for the lock; locking
        // it would protect nothing that others can reach by name. On success the caller owns fd,
        // and closing it releases the lock.
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        close(fd);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    return -1;
}

bool holds_backend_socket(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        std::string_view n = e->d_name;
        // The prefix and suffix take 8 characters, so more than 8 requires something between them:
        // "be-0.sock" has 9.
        if (n.rfind("be-", 0) == 0 && n.size() > 8 && n.substr(n.size() - 5) == ".sock") found = true;
    }
    closedir(d);
    return found;
}

}  // namespace

std::string join_job_dir(std::string_view key, const std::string &cookie,
                         const std::string &settings, std::string &err) {
    std::string dir = private_job_dir(key, err);
    if (dir.empty()) return {};
    int fd = lock_job_dir(dir);
    if (fd < 0) {
        err = "cannot lock " + dir + ": " + std::strerror(errno);
        return {};
    }
    std::string have;
    bool ok = true;
    // The first node to get the lock finds no matching cookie and fills the directory; later nodes
    // of the job find their cookie and leave the contents alone.
    if (!read_small_file(dir + "/cookie", have) || have != cookie) {
        empty_dir(dir);  // nothing, or what an earlier job of the same key left
        ok = write_private_file(dir + "/cookie", cookie) &&
             write_private_file(dir + "/settings", settings);
    }
    close(fd);  // also releases the lock
    if (!ok) {
        err = "cannot write into " + dir;
        return {};
    }
    return dir;
}

void leave_job_dir(const std::string &dir) {
    if (dir.empty()) return;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // The check and the removal happen under one lock, so no joining node can slip in between. A
    // node already waiting in lock_job_dir then sees link count 0 and creates the directory anew.
    if (flock(fd, LOCK_EX) == 0 && !holds_backend_socket(dir)) remove_job_dir(dir);
    close(fd);
}

std::string new_cookie() {
    unsigned char raw[kCookieLen / 2];
    size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // what it has.
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();  // no randomness: refuse to run with a guessable cookie
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // High half first: byte 0xa7 becomes "a7", so 32 bytes give kCookieLen digits.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Writes beside the target and renames, so a reader sees the previous file or the complete new
// one. A short write counts as failure.
bool write_private_file(const std::string &path, std::string_view text) {
    std::string tmp = path + ".tmp";
    // O_EXCL refuses an existing name, links included, so the 0600 mode applies to a file made
    // here.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool read_small_file(const std::string &path, std::string &text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    text.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    close(fd);
    // n is 0 only at the end of the file; a read error, or data beyond 1 MiB, leaves it nonzero
    // and gives false.
    return n == 0;
}

// Both arguments must have kCookieLen readable bytes; no terminator is looked for. Differences are
// gathered without an early exit.
bool cookies_equal(const char *a, const char *b) {
    unsigned diff = 0;
    for (size_t i = 0; i < kCookieLen; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace trell
