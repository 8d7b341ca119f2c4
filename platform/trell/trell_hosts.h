// Host names of a job: the host file, which names stand for this host, and which names may be
// handed to ssh. Shared by the runtime and our job launcher.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trell {

// One host per line: the first word of every line that is not blank and not a '#' comment.
// False when the file cannot be read.
bool read_host_file(const std::string &path, std::vector<std::string> &hosts);

// This host's name (gethostname), or "localhost" when it has none.
std::string this_host_name();

// True for names of this host: "localhost", "127.0.0.1", "::1", the host name, and a short
// name against a full one ("node1" and "node1.cluster").
bool is_this_host(std::string_view name);

// A name that can be handed to ssh and to the resolver as it is: letters, digits, '.', '-',
// '_' and ':' (IPv6), at most 255, not beginning with '-' (which ssh would take as an option).
bool valid_host_name(std::string_view name);

// True for the environment variables that a process started on another host of the job
// takes over from its starter: all but those that belong to one host (TMPDIR, HOSTNAME, PWD,
// the ssh session's, ...) or to the MPI launcher itself (OMPI_, PMIX_, ...), and names that
// are not plain words.
bool travels_to_other_hosts(std::string_view name);

// The NAME=value entries of this process's environment that travel, without those holding
// a newline.
std::vector<std::string> travelling_environment();

}  // namespace trell
