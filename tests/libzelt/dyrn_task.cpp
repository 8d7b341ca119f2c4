// A task of the data-collection test: two nested sections measured with libzelt, then the end
// of run, which sends the task's records. With the argument "io" it also opens and closes a
// file through libzeltvrel once the outer section has run for 300 ms, as a program using both
// libraries does.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "libzelt.h"
#include "spin.h"
#include "vrel.h"

int main(int argc, char **argv) {
  _korvInit_(0, "task", 4);
  _korv_start_(1, -1, 10, "dir/task.c", "outer sec", 10, 9, KORV_COUNT_PROCESS);
  zelt_test::spin_ms(20, CLOCK_PROCESS_CPUTIME_ID);
  if (argc > 1 && std::strcmp(argv[1], "io") == 0) {
    usleep(300000);
    int fd = VREL_open64("io.out", O_CREAT | O_WRONLY | O_TRUNC, 0644, nullptr);
    if (fd < 0 || VREL_close(fd) != 0) return 9;
  }
  _korv_start_(2, -2, 20, "dir/task.c", "inner", 10, 5, KORV_COUNT_PROCESS);
  zelt_test::spin_ms(10, CLOCK_PROCESS_CPUTIME_ID);
  _korv_stop_(2, 21, KORV_COUNT_PROCESS);
  _korv_stop_(1, 11, KORV_COUNT_PROCESS);
  _korv_terminate_(0);
  return f_korv_error();
}
