// A task of the data-collection test: two nested sections measured with libzelt, then the end
// of run, which sends the task's records.
#include "libzelt.h"
#include "spin.h"

int main() {
  _korvInit_(0, "task", 4);
  _korv_start_(1, -1, 10, "dir/task.c", "outer sec", 10, 9, KORV_COUNT_PROCESS);
  zelt_test::spin_ms(20, CLOCK_PROCESS_CPUTIME_ID);
  _korv_start_(2, -2, 20, "dir/task.c", "inner", 10, 5, KORV_COUNT_PROCESS);
  zelt_test::spin_ms(10, CLOCK_PROCESS_CPUTIME_ID);
  _korv_stop_(2, 21, KORV_COUNT_PROCESS);
  _korv_stop_(1, 11, KORV_COUNT_PROCESS);
  _korv_terminate_(0);
  return f_korv_error();
}
