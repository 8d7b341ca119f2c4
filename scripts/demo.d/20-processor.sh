# Processor tables, detection and the counter back end: what this machine is, the group
# listing of a (forced) supported processor, and counting through the back end.
step "Processor detection, group tables and the counter back end"
engine_lib=${build:-$ZELTK_TOP/build}/engine/libzeltk_engine.a
shim=${build:-$ZELTK_TOP/build}/tests/shim/libkorv_perf_shim.so
if [ ! -e "$engine_lib" ]; then
  skip "the engine library is not built ($engine_lib)"
else
  cat > processor_demo.cpp <<'CPP'
// Detects the processor, lists one group with its raw codes, reads the clock rate, and opens,
// starts and stops group 0 through the back end.
#include <unistd.h>
#include <cstdio>
#include <vector>
#include "korv_arch.h"
#include "korv_backend.h"
#include "korv_errors.h"
int main() {
  korv_stat s{};
  s.context = KORV_CONTEXT_ZELTCOUNT;
  initialize_status(&s);
  if (int rc = korv_counter_init(&s)) {
    std::printf("this processor has no tables here:\n");
    std::fflush(stdout);
    korv_error(rc);
    return 0;
  }
  std::printf("detected %s (code %d)\n", korv_arch_descr[KORV_ARCH_ROW(s.cur_arch)], s.cur_arch);
  if (korv_get_current_clock_speed(&s) == 0) std::printf("cycle time %.3g s\n", s.cycle_time);
  korv_event_vector ev = nullptr;
  int len = 0;
  initialize_event_vector(&ev, &len, 0, 4, "0");
  s.ev_vec_section_len = s.ev_vector_length = s.num_event_groups = len;
  int rc = korv_counter_set_events(&s, ev);
  if (rc == 0) rc = korv_counter_start(&s, ev);
  if (rc == 0) {
    static volatile long sink;
    for (long i = 0; i < 20000000; ++i) sink = i;
    std::vector<char> pages(8 << 20, 1);  // fresh pages: page faults
    sink = pages[4096];
    rc = korv_counter_stop_and_get_values(&s, ev);
  }
  if (rc) {
    std::fflush(stdout);
    korv_error(rc);
  } else {
    korv_counter_get_names(&s, ev);
    for (int k = 0; k < 4; ++k)
      std::printf("  %-14s %lld\n", ev[0].data[k].short_name, (long long)ev[0].data[k].value);
  }
  korv_counter_shutdown(&s);
  free_event_vector(&ev, len);
  return 0;
}
CPP
  if g++ -std=c++20 -O1 -I"$ZELTK_TOP/engine" processor_demo.cpp "$engine_lib" -ldl -pthread \
       -o processor_demo; then
    echo "-- this machine, as it is:"
    ./processor_demo
    echo "-- forced to family 6, model 45 (Sandy Bridge): raw events need a counter unit:"
    KORV_TEST_FAMILY=6 KORV_TEST_MODEL=45 ./processor_demo
    if [ -e "$shim" ]; then
      echo "-- the same under the test shim (raw events become software events: task clock,"
      echo "   page faults, context switches), to show the back end counting:"
      LD_PRELOAD=$shim KORV_TEST_FAMILY=6 KORV_TEST_MODEL=45 ./processor_demo
    fi
  else
    skip "the processor demo did not build"
  fi
fi
if command -v zeltlist >/dev/null 2>&1; then
  echo "-- group 0 and 1 of Ivy Bridge with raw codes (zeltlist -L):"
  KORV_TEST_FAMILY=6 KORV_TEST_MODEL=58 zeltlist -L | sed -n '1,16p' || true
fi
