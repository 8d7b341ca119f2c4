// The launcher's task-information socket: answers the front end's request for the hosts of
// the tasks, one line per task.
#pragma once

#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

namespace zeltrun {

class HostListServer {
 public:
  // Serves one line per task naming its host (`task_hosts`, in rank order) on `path` (0600,
  // this user only) from a thread of its own. The socket appears under its name only once it
  // accepts connections, and the name goes once the host list has been given, so that no
  // launcher leaves it behind.
  HostListServer(std::string path, std::vector<std::string> task_hosts);
  ~HostListServer();  // removes the socket name if still there
  HostListServer(const HostListServer &) = delete;
  HostListServer &operator=(const HostListServer &) = delete;

  // Empty when serving, else what failed.
  const std::string &error() const { return error_; }

 private:
  void serve();
  void answer(int client);

  std::string path_, error_;
  std::vector<std::string> task_hosts_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  bool name_removed_ = false;  // touched by the serving thread only while it runs
};

}  // namespace zeltrun
