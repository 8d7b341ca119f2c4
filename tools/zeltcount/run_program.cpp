// Start and wait of the measured command.
#include "run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "korv_errors.h"

extern "C" int run_program(char **argv) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid != 0) return pid;  // the child's id, or -1
  execvp(argv[0], argv);
  // Only the child gets here, since a successful execvp does not return.
  return -KORV_ERROR_CODE(KORV_ERR_EXECVP, errno);
}

extern "C" int wait_for_child(int pid) {
  int status = 0;
  for (;;) {
    // With options 0 waitpid reports only termination, so a stopped child keeps the loop waiting.
    const pid_t got = waitpid(pid, &status, 0);
    if (got == pid) break;
    // An interrupting signal just repeats the wait; another failure, such as a pid that is no
    // child, ends it.
    if (got == -1 && errno != EINTR) return KORV_ERROR_CODE(KORV_ERR_INVALID, 0);
  }
  if (WIFSIGNALED(status)) return KORV_ERROR_CODE(KORV_ERR_APP_SIGNAL, WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return KORV_ERROR_CODE(KORV_ERR_APP_FAILED, WEXITSTATUS(status));
  return 0;
}

extern "C" void korv_counters_close_on_exec(korv_stat *status) {
  if (status->event_fd == nullptr) return;
  for (int g = 0; g < status->ev_vec_section_len; ++g) {
    for (int k = 0; k < status->event_group_length; ++k) {
      const int fd = status->event_fd[g][k];
      // The present flags are read first so that they survive. Descriptors are copied at fork, so
      // the marking must come before it to reach the command.
      if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
}
