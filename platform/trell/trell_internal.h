// Pieces of the runtime shared by the front-end side, the agents and the back ends.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "trell.h"

namespace trell {

// Settings of one run, written by the front end into the run directory ("settings") and
// read by every agent and back end.
struct JobSettings {
    int num_backends = 0;
    int fanout = 0;
    std::string agent_path;
    std::string backend_path;
    std::vector<std::pair<int, std::string>> filters;  // filter id, plug-in file
    std::vector<std::string> backend_env;              // NAME=value
    // For a job over several hosts: the job key (names the run directory on every host), the
    // front end's host, and the host of every back end (empty: all on the front end's host).
    std::string job_key;
    std::string top_host;
    std::vector<std::string> hosts;
};

std::string format_settings(const JobSettings &s);
bool parse_settings(const std::string &text, JobSettings &s);

// Directory of the loaded libtrell_de.so, or empty.
std::string library_dir();
// First executable of: `preferred`, <lib dir>/<name>, <lib dir>/../bin/<name>.
std::string find_program(const std::string &preferred, const char *name);

// A whole positive number of an environment variable; `fallback` when unset or empty, -1 when
// set to anything else.
int env_int(const char *name, int fallback);

// Starts `program --id <id> --fd <n> --dir <dir>` with one end of a new stream socket pair
// as its link; returns the child's pid (or -1) and this side's end in `link_fd`.
pid_t spawn_node(const std::string &program, int id, const std::string &dir,
                 const std::vector<std::string> &extra_env, int &link_fd);

// Which part of the runtime runs in this process.
enum class Role { None, FrontEnd, Agent, Backend };
Role current_role();
void set_role(Role r);

int fe_query(int code, void *out);
int agent_query(int code, void *out);
int agent_upload(int filter_id, trell_group_t group, const void *buf, int size);
int agent_bcast(int filter_id, int n, const int *ids, const void *buf, int size);

class Link;
// Start of an agent or back end: reads --id, --fd and --dir, makes the inherited socket the
// (non-blocking) link to the parent; with --remote (a node started over ssh) the link and the
// run directory come from the launch layer instead. False, after a message, when the
// arguments are missing or the link cannot be made.
bool start_node(int argc, char **argv, const char *who, int &id, std::string &dir, Link &parent);

void log_line(const char *who, int id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace trell

extern "C" {
int trell_agent_main(int argc, char **argv);
int trell_backend_main(int argc, char **argv);
}
