// A task of the jobs across hosts: a real MPI program measured with libzelt and doing its I/O
// through libzeltvrel, both in data-collection mode. Rank r spends 4 s + r x 60 ms of wall
// time in a section, longer than the job takes to start on every host (until then a task's
// elapsed time would also count its wait for the parameters), so that the elapsed times, and
// with them the exception selection, are in rank order in every run. It writes and reads back
// the file "data.%{HOST}.%{TASKID}", whose name carries the task's real host into its I/O
// summary, and once its whole stream has ended it leaves the file done.<rank>. On the host
// named by HOSTS_TASK_HOLD the ranks stop before their I/O library ends (its end records and
// the end of data still owed) and wait there, at most 120 s, to be killed.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "libzelt.h"
#include "vrel.h"

namespace {

int g_rank = -1;

// Runs after the I/O library's own exit work (registered before it started).
void leave_done_file() {
  std::string name = "done." + std::to_string(g_rank);
  if (std::FILE *f = std::fopen(name.c_str(), "w")) std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
  std::atexit(leave_done_file);
  char host[256] = {};
  gethostname(host, sizeof host - 1);

  _korvInit_(0, "hosts job", 9);
  _korv_start_(1, -1, 10, "job.c", "work", 5, 4, KORV_COUNT_PROCESS);
  usleep(4000000u + 60000u * static_cast<unsigned>(g_rank));
  char buf[4096];
  std::memset(buf, 'a' + g_rank % 26, sizeof buf);
  int fd = VREL_open64("data.%{HOST}.%{TASKID}", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  int rc = 0;
  if (fd < 0) rc = 2;
  for (int i = 0; fd >= 0 && i < 4; ++i)
    if (VREL_write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) rc = 3;
  if (fd >= 0 && (VREL_lseek64(fd, 0, SEEK_SET) != 0 || VREL_read(fd, buf, 100) != 100)) rc = 4;
  if (fd >= 0 && VREL_close(fd) != 0) rc = 5;
  _korv_stop_(1, 11, KORV_COUNT_PROCESS);
  _korv_terminate_(0);
  MPI_Finalize();

  const char *hold = std::getenv("HOSTS_TASK_HOLD");
  if (hold && std::strcmp(hold, host) == 0) {
    for (int i = 0; i < 1200; ++i) usleep(100000);
    _exit(9);  // nobody came: not the ending of a normal task
  }
  return rc ? rc : f_korv_error();
}
