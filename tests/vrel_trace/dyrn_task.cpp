// A task of the trace module's data-collection test: real file I/O through traced stacks
// (two opens with events and the XML summary, one with neither), then a normal exit. With
// the argument "plain-first" the open without events comes first.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "vrel.h"

int main(int argc, char **argv) {
  char buf[16] = "0123456789";
  if (argc > 1 && std::strcmp(argv[1], "plain-first") == 0) {
    int fd = VREL_open64("first.plain", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    if (fd < 0 || VREL_close(fd) != 0) return 5;
  }
  int fd = VREL_open64("a.ev", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  if (fd < 0 || VREL_write(fd, buf, 10) != 10 || VREL_lseek64(fd, 2, SEEK_SET) != 2) return 1;
  if (VREL_read(fd, buf, 4) != 4 || VREL_close(fd) != 0) return 2;
  fd = VREL_open64("b.plain", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  if (fd < 0 || VREL_write(fd, buf, 3) != 3 || VREL_close(fd) != 0) return 3;
  fd = VREL_open64("c.ev", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  if (fd < 0 || VREL_write(fd, buf, 1) != 1 || VREL_close(fd) != 0) return 4;
  return 0;
}
