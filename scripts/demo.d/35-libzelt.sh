# The instrumentation library: a C program and a gfortran program count and time their own
# nested code sections with libzelt and get the end-of-run text and XML reports. This machine
# has no counter unit, so the programs run under the test shim (raw events become software
# events: task clock, page faults, context switches) on a forced family-6 processor.
step "Instrumentation library: a C and a Fortran program measure their own sections"
zelt_lib=$ZOVZELTK_BASE/lib64/libzelt.a
zelt_shim=${build:-$ZELTK_TOP/build}/tests/shim/libkorv_perf_shim.so
if [ ! -e "$zelt_lib" ] || [ ! -e "$ZOVZELTK_BASE/include/libzelt.h" ]; then
  skip "libzelt is not installed ($zelt_lib)"
else
  cat > zelt_demo.c <<'C'
/* Two nested sections with exclusive values: the outer one's exclusive time leaves out the
 * inner one; a thread-context section counts the main thread only. */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include "libzelt.h"
static double work(int n) { double s = 0; for (int i = 1; i < n; ++i) s += sqrt((double)i); return s; }
#define START(id, par, label, ctx) \
  _korv_start_(id, par, __LINE__, __FILE__, label, (int)strlen(__FILE__), (int)strlen(label), ctx)
int main(void) {
  double s = 0;
  _korvInit_(0, "zelt_demo", 9);
  START(1, -3, "outer loop", KORV_COUNT_PROCESS);
  s += work(3000000);
  for (int i = 0; i < 3; ++i) {
    START(2, -2, "inner step", KORV_COUNT_PROCESS);
    s += work(2000000);
    _korv_stop_(2, __LINE__, KORV_COUNT_PROCESS);
  }
  _korv_stop_(1, __LINE__, KORV_COUNT_PROCESS);
  START(3, -1, "thread only", KORV_COUNT_THREAD);
  s += work(1000000);
  _korv_stop_(3, __LINE__, KORV_COUNT_THREAD);
  _korv_terminate_(0);
  return s < 0 || f_korv_error();
}
C
  cat > zelt_demo_f.f90 <<'F'
program zelt_demo_f
  implicit none
  integer :: i
  real(8) :: s
  call f_korvinit(0, 'zelt_demo_f')
  call f_korv_start(1, 5, 'zelt_demo_f.f90', 'fortran loop')
  s = 0
  do i = 1, 3000000
    s = s + sqrt(real(i, 8))
  end do
  call f_korv_stop(1, 9)
  call f_korv_terminate(0)
  if (s < 0) print *, s
end program zelt_demo_f
F
  zelt_link="$zelt_lib -lstdc++ -ldl -lpthread -lm"
  if gcc -O1 -I"$ZOVZELTK_BASE/include" zelt_demo.c $zelt_link -o zelt_demo; then
    if [ -e "$zelt_shim" ]; then
      echo "-- zelt_demo under the test shim, report on standard output too:"
      LD_PRELOAD=$zelt_shim KORV_TEST_FAMILY=6 KORV_TEST_MODEL=26 KORV_STDOUT=1 ./zelt_demo \
        | sed -n '/Instrumented section: 1/,/Instrumented section: 2/p' | head -40 || true
      ls -l zeltk.korv.zelt_demo.txt zeltk.korv.zelt_demo.viz || true
      xmllint --noout zeltk.korv.zelt_demo.viz && echo "zeltk.korv.zelt_demo.viz is well-formed XML"
      grep -o 'label="[^"]*" file="[^"]*" start="[0-9]*" end="[0-9]*"' zeltk.korv.zelt_demo.viz || true
    else
      echo "the test shim is not built ($zelt_shim): this machine has no counter unit, so the"
      echo "counters cannot open; the library reports that and goes on:"
      KORV_TEST_FAMILY=6 KORV_TEST_MODEL=26 ./zelt_demo 2>&1 | head -5 || true
    fi
  else
    skip "the C demo did not build"
  fi
  if command -v gfortran >/dev/null 2>&1 &&
     gfortran -O1 zelt_demo_f.f90 $zelt_link -o zelt_demo_f; then
    if [ -e "$zelt_shim" ]; then
      echo "-- zelt_demo_f (gfortran) under the test shim:"
      LD_PRELOAD=$zelt_shim KORV_TEST_FAMILY=6 KORV_TEST_MODEL=26 ./zelt_demo_f || true
      sed -n '/Instrumented section/,/^$/p;/Execution time/p;/PM_/p' zeltk.korv.zelt_demo_f.txt | head -14 || true
    else
      skip "the test shim is not built: the Fortran run is skipped (no counter unit here)"
    fi
  else
    skip "gfortran is missing or the Fortran demo did not build"
  fi
fi
