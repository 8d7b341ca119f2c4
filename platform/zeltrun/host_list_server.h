// The launcher's task-information socket: answers the front end's request for the hosts of
// the tasks, one line per task.
#pragma once

#include <string>
#include <thread>
#include <sys/types.h>

namespace zeltrun {

class HostListServer {
 public:
  // Serves `tasks` lines naming `host` on `path` (0600, this user only) from a thread of its
  // own. The socket appears under its name only once it accepts connections, and the name
  // goes once the host list has been given, so that no launcher leaves it behind.
  HostListServer(std::string path, std::string host, int tasks);
  ~HostListServer();  // removes the socket name if still there
  HostListServer(const HostListServer &) = delete;
  HostListServer &operator=(const HostListServer &) = delete;

  // Empty when serving, else what failed.
  const std::string &error() const { return error_; }

 private:
  void serve();
  void answer(int client);

  std::string path_, host_, error_;
  int tasks_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  bool name_removed_ = false;  // touched by the serving thread only while it runs
};

}  // namespace zeltrun
