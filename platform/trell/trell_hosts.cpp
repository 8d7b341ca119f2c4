/*
 * Decides which hosts a job uses and what a process started on another host inherits. Host names
 * come from a text file and are compared with the name gethostname reports; a separate character
 * check covers names meant for ssh. The environment is filtered entry by entry, first by its form
 * and then by its variable name. The functions keep no state, so the host name and environment are
 * read afresh on each call.
 */
#include "trell_hosts.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <unistd.h>

extern char **environ;

namespace trell {

bool read_host_file(const std::string &path, std::vector<std::string> &hosts) {
    hosts.clear();
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Carriage returns count as blanks, so files with CRLF line ends work. The line "  node1
        // slots=4" yields "node1".
        auto b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        auto e = line.find_first_of(" \t\r", b);
        hosts.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
    }
    return !in.bad();
}

std::string this_host_name() {
    char host[256] = {};
    // One byte less is offered than the buffer has, so a name cut short still ends in a zero byte.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
    return host;
}

bool is_this_host(std::string_view name) {
    if (name == "localhost" || name == "127.0.0.1" || name == "::1") return true;
    const std::string me = this_host_name();
    if (name == me) return true;
    const bool name_full = name.find('.') != std::string_view::npos;
    const bool me_full = me.find('.') != std::string::npos;
    // Past this point exactly one name has a dot: "node1" matches "node1.cluster", but "node1.a"
    // never matches "node1.b".
    if (name_full == me_full) return false;  // two full names (or two short ones) must be equal
    auto short_name = [](std::string_view s) { return s.substr(0, s.find('.')); };
    return short_name(name) == short_name(me);
}

bool valid_host_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '-') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

bool travels_to_other_hosts(std::string_view name) {
    static constexpr std::array<std::string_view, 15> kHostOwn = {
        "HOSTNAME", "PWD", "OLDPWD", "SHLVL", "_", "TMPDIR", "TMP", "TEMP", "DISPLAY",
        "XAUTHORITY", "XDG_RUNTIME_DIR", "SSH_AUTH_SOCK", "SSH_CONNECTION", "SSH_CLIENT",
        "SSH_TTY"};
    static constexpr std::array<std::string_view, 6> kLauncherOwn = {"OMPI_", "PMIX_", "OPAL_",
                                                                     "ORTE_", "PRTE_", "HWLOC_"};
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    if (std::find(kHostOwn.begin(), kHostOwn.end(), name) != kHostOwn.end()) return false;
    // rfind from position 0 is a prefix test, so OMPI_X stays behind while MY_OMPI_X travels.
    return std::none_of(kLauncherOwn.begin(), kLauncherOwn.end(),
                        [&](std::string_view p) { return name.rfind(p, 0) == 0; });
}

std::vector<std::string> travelling_environment() {
    std::vector<std::string> out;
    for (char **e = environ; e && *e; ++e) {
        std::string_view v = *e;
        size_t eq = v.find('=');
        if (eq == std::string_view::npos || v.find('\n') != std::string_view::npos) continue;
        if (travels_to_other_hosts(v.substr(0, eq))) out.emplace_back(v);
    }
    return out;
}

}  // namespace trell
