# Counter reports: derived metrics computed from a counter item, the resource usage of a real
# child, and the text and XML report files (the XML checked with xmllint).
step "Reports: derived metrics, resource usage, text and XML report files"
engine_lib=${build:-$ZELTK_TOP/build}/engine/libzeltk_engine.a
if [ ! -e "$engine_lib" ]; then
  skip "the engine library is not built ($engine_lib)"
else
  cat > report_demo.cpp <<'CPP'
// A counting run's report: a child does some work, its resource usage heads the vector, and
// one Sandy Bridge group-0 item carries sample counts (this machine has no counter unit).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <vector>
#include "korv_report.h"
#include "korv_tables.h"
int main() {
  if (pid_t pid = fork(); pid == 0) {
    std::vector<char> v(32 << 20, 1);
    for (int i = 0; i < 5; ++i) usleep(2000);
    _exit(v[12345] == 1 ? 0 : 1);
  } else {
    waitpid(pid, nullptr, 0);
  }
  korv_stat st{};
  st.context = 0x403;
  st.cur_arch = KORV_ARCH_SANDYBRIDGE;
  st.cycle_time = 1e-6 / 2400;
  st.program_name = const_cast<char *>("demo");
  korv_event_vector vec = nullptr;
  int len = 0;
  if (initialize_event_vector(&vec, &len, 0, 4, "0")) return 1;
  const char *names[4][2] = {{"PM_BR_MPRED", "Mispredicted branch instructions retired"},
                             {"PM_BRU_FIN", "Branch instructions retired"},
                             {"PM_INST_CMPL", "Instructions retired"},
                             {"PM_CYC", "Unhalted core cycles"}};
  const long long counts[4] = {1200000, 48000000, 900000000, 600000000};
  for (int k = 0; k < 4; ++k) {
    vec[0].data[k].short_name = names[k][0];
    vec[0].data[k].name = names[k][1];
    vec[0].data[k].value = counts[k];
  }
  vec[0].times[0] = 0.5;
  vec[0].xml_element_id = 1;
  if (korv_getrusage(&vec, &len, st.cur_arch, RUSAGE_CHILDREN)) return 1;
  FILE *files[KORV_NUM_STREAMS];
  if (open_korv_output_files(&st, "demo", files)) return 1;
  korv_print_XML_control ctl{};
  for (int i = 0; i < len; ++i) korv_print_XML_control_init(&vec[i], &ctl);
  for (FILE *f : {stdout, files[KORV_STREAM_TEXT]}) {
    if (!f) continue;
    print_korv_header(&st, vec, f);
    for (int i = 0; i < len; ++i) {
      print_resource_utilization(&st, &vec[i], f);
      print_counter_values(&st, &vec[i], f);
      print_derived_metrics(&st, &vec[i], f);
    }
  }
  if (FILE *x = files[KORV_STREAM_XML]) {
    print_korv_header_xml(&st, vec, x, &ctl);
    for (int i = 0; i < len; ++i) {
      print_rusage_values_xml(&st, &vec[i], x, &ctl);
      print_counter_values_xml(&st, &vec[i], x, &ctl);
    }
    std::fputs("</korvdata>\n", x);
  }
  for (FILE *f : files)
    if (f) std::fclose(f);
  korv_print_XML_control_free(&ctl);
  free_event_vector(&vec, len);
  return 0;
}
CPP
  if g++ -std=c++20 -O1 -I"$ZELTK_TOP/engine" report_demo.cpp "$engine_lib" -ldl -pthread \
       -o report_demo; then
    KORV_ASC_OUTPUT=1 KORV_VIZ_OUTPUT=1 ./report_demo
    ls -l zeltk.korv.demo.txt zeltk.korv.demo.viz
    xmllint --noout zeltk.korv.demo.viz && echo "zeltk.korv.demo.viz is well-formed XML:"
    head -12 zeltk.korv.demo.viz
  else
    skip "the report demo did not build"
  fi
fi
if command -v zeltlist >/dev/null 2>&1; then
  echo "Derived metrics of a (forced) Sandy Bridge processor:"
  KORV_TEST_FAMILY=6 KORV_TEST_MODEL=42 zeltlist -m | head -8 || true
fi
if command -v zeltcount >/dev/null 2>&1; then
  echo "A metric request by an unknown name is refused:"
  KORV_TEST_FAMILY=6 KORV_TEST_MODEL=42 KORV_DERIVED_METRIC_STR=mips zeltcount true \
    || echo "(exit status $?)"
fi
