// Settings file, program lookup and process start of the runtime.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "trell_internal.h"
#include "trell_launch.h"
#include "trell_link.h"

// Carries a run's settings between processes as text and starts the node processes.
// format_settings writes what parse_settings reads back in each agent. find_program locates a
// node's program, spawn_node starts it with one end of a socket pair, and start_node picks that
// end up again in the new process from its arguments.
extern char **environ;

namespace trell {

// Stays None until the process sets its role, and until then the TRELL_ calls answer
// TRELL_ENOTINIT.
static Role g_role = Role::None;
Role current_role() { return g_role; }
void set_role(Role r) { g_role = r; }

std::string format_settings(const JobSettings &s) {
    std::ostringstream o;
    o << "backends " << s.num_backends << "\n"
      << "fanout " << s.fanout << "\n"
      << "agent " << s.agent_path << "\n"
      << "backend " << s.backend_path << "\n";
    for (auto &[id, file] : s.filters) o << "filter " << id << " " << file << "\n";
    for (auto &e : s.backend_env) o << "env " << e << "\n";
    if (!s.job_key.empty()) o << "key " << s.job_key << "\n";
    if (!s.top_host.empty()) o << "top " << s.top_host << "\n";
    for (auto &h : s.hosts) o << "host " << h << "\n";
    return o.str();
}

// Each line is split at its first space, so values may contain spaces. A filter value is split
// once more: "filter 43 a b.so" gives id 43 and file "a b.so". Repeated env, host and filter lines
// add up in order, for other keys the last line wins, and unknown keys are skipped.
bool parse_settings(const std::string &text, JobSettings &s) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        std::string key = line.substr(0, sp), val = line.substr(sp + 1);
        if (key == "backends") s.num_backends = std::atoi(val.c_str());
        else if (key == "fanout") s.fanout = std::atoi(val.c_str());
        else if (key == "agent") s.agent_path = val;
        else if (key == "backend") s.backend_path = val;
        else if (key == "env") s.backend_env.push_back(val);
        else if (key == "key") s.job_key = val;
        else if (key == "top") s.top_host = val;
        else if (key == "host") s.hosts.push_back(val);
        else if (key == "filter") {
            auto sp2 = val.find(' ');
            if (sp2 == std::string::npos) return false;
            s.filters.emplace_back(std::atoi(val.substr(0, sp2).c_str()), val.substr(sp2 + 1));
        }
    }
    // Back end i runs on host i, so a host list must match the number of back ends; an empty list
    // is accepted.
    return s.num_backends > 0 && !s.agent_path.empty() && !s.backend_path.empty() &&
           (s.hosts.empty() || static_cast<int>(s.hosts.size()) == s.num_backends);
}

// Unset or empty gives the fallback. Anything but a whole number from 1 to 1048576 gives -1, so
// "32x" is reported as bad and not read as 32.
int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (*end == '\0' && n > 0 && n <= 1 << 20) ? static_cast<int>(n) : -1;
}

// Looks up the file that holds this very function, so the programs are found relative to the
// installed library and not the working directory.
std::string library_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&library_dir), &info) == 0 || !info.dli_fname) return {};
    std::string p = info.dli_fname;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// Tries the preferred path, then the library's directory, then the bin directory beside it; an
// empty result means that none is executable.
std::string find_program(const std::string &preferred, const char *name) {
    if (!preferred.empty() && access(preferred.c_str(), X_OK) == 0) return preferred;
    std::string dir = library_dir();
    for (std::string c : {dir + "/" + name, dir + "/../bin/" + name})
        if (!dir.empty() && access(c.c_str(), X_OK) == 0) return c;
    return {};
}

// Returns the child's pid and sets link_fd, or returns -1. The argument and environment arrays are
// built before the fork, so the child only clears one flag and calls execve.
pid_t spawn_node(const std::string &program, int id, const std::string &dir,
                 const std::vector<std::string> &extra_env, int &link_fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::string ids = std::to_string(id), fds = std::to_string(sv[1]);
    std::vector<const char *> argv{program.c_str(), "--id", ids.c_str(), "--fd", fds.c_str(),
                                   "--dir", dir.c_str(), nullptr};
    std::vector<const char *> envp;  // the extra entries first: they win over inherited ones
    for (auto &e : extra_env) envp.push_back(e.c_str());
    for (char **e = environ; e && *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fl = fcntl(sv[1], F_GETFD);
        fcntl(sv[1], F_SETFD, fl & ~FD_CLOEXEC);
        execve(program.c_str(), const_cast<char **>(argv.data()), const_cast<char **>(envp.data()));
        // _exit skips the exit handlers and stdio buffers copied from the parent. The caller still
        // gets a pid and notices the failure by the closed link and status 127.
        _exit(127);
    }
    // If the parent kept this end open, it would not see the link close when the child dies.
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        return -1;
    }
    link_fd = sv[0];
    return pid;
}

bool start_node(int argc, char **argv, const char *who, int &id, std::string &dir, Link &parent) {
    // Writing to a closed link then fails with an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);  // a front end may ignore it; this process reaps its successors
    int fd = -1;
    id = -1;
    bool remote = false;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        // This flag has no value, so it is tested before the check that a value follows.
        if (k == "--remote") remote = true;
        else if (i + 1 >= argc) break;
        else if (k == "--id") id = std::atoi(argv[++i]);
        else if (k == "--fd") fd = std::atoi(argv[++i]);
        else if (k == "--dir") dir = argv[++i];
    }
    if (remote && id >= 0) return start_remote_node(who, id, dir, parent);
    if (id < 0 || fd < 0 || dir.empty()) {
        std::fprintf(stderr, "%s: started without --id, --fd and --dir\n", who);
        return false;
    }
    parent = Link(fd);
    // spawn_node cleared this flag to get the descriptor through execve. Set again, it keeps this
    // node's own successors from inheriting the link to its parent.
    set_cloexec(fd, true);
    set_nonblocking(fd, true);
    return true;
}

void log_line(const char *who, int id, const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s %d: %s\n", who, id, msg);
    std::fflush(stderr);
}

}  // namespace trell
