// A task of the data-collection test that links libzelt and libzeltvrel, as real tasks do.
// libzelt starts first; a while later the first file call starts the I/O library, which
// joins the same collection. libzelt's elapsed time must still run from its own start.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "libzelt.h"
#include "vrel.h"

int main() {
  _korvInit_(0, "task", 4);
  _korv_start_(1, -1, 10, "dir/task.c", "whole run", 10, 9, KORV_COUNT_PROCESS);
  usleep(400 * 1000);
  const std::string name = "io_after_start.dat";
  const int fd = VREL_open64(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644, nullptr);
  if (fd < 0) return 3;
  VREL_write(fd, "x", 1);
  VREL_close(fd);
  _korv_stop_(1, 11, KORV_COUNT_PROCESS);
  _korv_terminate_(0);
  return f_korv_error();
}
