# Data filter plug-ins: the agents of the tree merge the tasks' texts, keep each task's
# records until their subtree has ended, and in a large subtree pass on only the
# exceptional tasks: the lowest and highest exception metric, the median, and task 0.
step "Filters: eight tasks, --excount 1: only the exceptional tasks' files reach the front end"
if [ ! -x "$ZOVZELTK_BASE/bin/dyrn_trell_fe" ] || [ ! -e "$ZOVZELTK_BASE/lib64/common_flt.so" ] ||
   [ ! -e "$ZOVZELTK_BASE/include/dyrn_records.h" ]; then
  skip "dyrn_trell_fe, the filter plug-ins or the record header are not installed"
elif ! command -v cc >/dev/null; then
  skip "no C compiler"
else
  # A task: names its file, sends its file-name record and its exception metric (rank 2 is
  # the fastest, rank 1 the slowest), then ends its stream.
  cat > flt_demo_task.c <<'C'
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include "dyrn_records.h"
int main(void) {
  static const double secs[8] = {3.5, 9, 1, 6, 2, 7, 5, 8};
  char lib[4096];
  snprintf(lib, sizeof lib, "%s/lib64/libdyrn.so", getenv("ZOVZELTK_BASE"));
  void *h = dlopen(lib, RTLD_NOW);
  if (!h) { fprintf(stderr, "%s\n", dlerror()); return 1; }
  int (*init)(int) = (int (*)(int))dlsym(h, "DYRN_Init");
  down_filter_data *(*get)(void) = (down_filter_data *(*)(void))dlsym(h, "DYRN_Get_param");
  int (*send)(int, void *, int *) = (int (*)(int, void *, int *))dlsym(h, "DYRN_Send");
  int (*str)(const char *, int, int, int) =
      (int (*)(const char *, int, int, int))dlsym(h, "DYRN_get_string_index");
  int (*term)(void) = (int (*)(void))dlsym(h, "DYRN_Terminate");
  int rank = atoi(getenv("MP_CHILD"));
  if (init(rank) != 0) return 2;
  get();
  char name[64];
  snprintf(name, sizeof name, "flt_demo.task%d.viz", rank);
  dyrn_filename_dataRecord fn = {DYRN_FILENAME_DATA, 0, rank, rank,
                                 DYRN_KORV_RUSAGE_COUNTER_FILE, str(name, 0, rank, rank)};
  dyrn_metric_dataRecord m = {DYRN_METRIC_DATA, 0, rank, rank, DYRN_TOOL_KORV, ELAPSED_TIME,
                              secs[rank % 8]};
  void *bufs[1];
  int sizes[1];
  bufs[0] = &fn; sizes[0] = sizeof fn; send(-1, bufs, sizes);
  bufs[0] = &m; sizes[0] = sizeof m; send(-1, bufs, sizes);
  return term();
}
C
  if cc -I"$ZOVZELTK_BASE/include" -o flt_demo_task flt_demo_task.c -ldl; then
    echo "exception metric by rank: 0:3.5 1:9 2:1 3:6 4:2 5:7 6:5 7:8"
    flt_rc=0
    dyrn_trell_fe --excount 1 zeltrun -procs 8 ./flt_demo_task >/dev/null || flt_rc=$?
    echo "front end exit status: $flt_rc; files written (lowest 2, highest 1, median 3, task 0):"
    ls flt_demo.task*.viz 2>/dev/null | sed 's/^/  /'
    rm -f flt_demo.task*.viz
    step "Filters: the same job with --excount 10: every task's file"
    flt_rc=0
    dyrn_trell_fe zeltrun -procs 8 ./flt_demo_task >/dev/null || flt_rc=$?
    echo "front end exit status: $flt_rc; $(ls flt_demo.task*.viz 2>/dev/null | wc -l) files written"
  else
    skip "the demo task did not compile"
  fi
fi
