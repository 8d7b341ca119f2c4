// Host list of the job: asked from the job launcher over its local stream socket.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asks the launcher for every task's host; *num_tasks (known count or 0) receives the number
// of hosts. Returns a null-terminated list of malloc'ed names. Ends the process on failure.
char **GenerateTRELLHostList(int *num_tasks);

// Listener for the launcher's notices about tasks created while the job runs (held, not
// started by the front end). The argument is unused.
void *dynamic_task_notifier(void *argument);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace dyrn {

struct HostListQuery {
  std::string socket_path;
  pid_t launcher_pid = 0;         // the socket's peer must be this process; 0: not started by us
  bool (*give_up)() = nullptr;    // asked while waiting for the socket; true ends the wait
};

struct HostListAnswer {
  int status = 0;  // 0, or the front end's exit status for the failure (message printed)
  std::vector<std::string> hosts;
};

// The whole exchange: wait for the socket, check who serves it, request, read the lines.
HostListAnswer request_task_hosts(const HostListQuery &query);

// The launcher that GenerateTRELLHostList asks, and what ends its wait for the socket.
void set_host_list_launcher(pid_t launcher_pid, bool (*give_up)());

// Parses one answer line (without its newline): the host after a two-character prefix.
// False for a line too short to hold a prefix.
bool host_from_answer_line(std::string_view line, std::string &host);

}  // namespace dyrn
#endif
