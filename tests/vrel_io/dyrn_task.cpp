// A task of the data-collection test: real file I/O through the I/O library, then a normal
// exit, which sends the library's end-of-run records.
#include <fcntl.h>

#include <cstdio>

#include "vrel.h"

int main() {
  int fd = VREL_open64("task.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  if (fd < 0 || VREL_write(fd, "data", 4) != 4 || VREL_close(fd) != 0) return 1;
  return 0;
}
