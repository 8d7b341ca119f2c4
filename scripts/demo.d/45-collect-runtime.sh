# The communication runtime on its own: a small front end of ours runs a job of eight plain
# task processes through trees of depth 1, 2 and 3 (TRELL_FANOUT 8, 3, 2), then a job in
# which one task dies before it ends its stream.
step "Runtime: eight tasks through trees of depth 1, 2 and 3"
if [ ! -e "$ZOVZELTK_BASE/lib64/libtrell_de.so" ] || [ ! -e "$ZOVZELTK_BASE/lib64/libdyrn.so" ]; then
  skip "libtrell_de.so or libdyrn.so is not installed"
elif ! command -v cc >/dev/null; then
  skip "no C compiler"
else
  cat > rt_demo_fe.c <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include "dyrn.h"
#include "trell.h"
static int records[64], markers;
static int on_record(void *p, trell_group_t g, void *buf, int size) {
  (void)p; (void)g;
  if (size == DYRN_END_OF_DATA_SIZE && ((int *)buf)[0] == -1) { __atomic_add_fetch(&markers, 1, 0); return 0; }
  if (((int *)buf)[0] == DYRN_METRIC_DATA) records[((int *)buf)[2] & 63]++;
  return 0;
}
int main(int argc, char **argv) {
  int n = atoi(argv[1]);
  char *hosts[65];
  for (int i = 0; i < n; ++i) hosts[i] = "localhost";
  hosts[n] = NULL;
  trell_info_t info;
  memset(&info, 0, sizeof info);
  info.fe.hndlr = on_record;
  info.fe.host_list = hosts;
  int rc = TRELL_Initialize(&info);
  if (rc != 0) { printf("TRELL_Initialize: %d\n", rc); return 1; }
  down_filter_data dfd;
  memset(&dfd, 0, sizeof dfd);
  dfd.data_id = COMMAND_PARAM_DATA_ID; dfd.exmetric = ELAPSED_TIME; dfd.excount = 10;
  dfd.total_num_be = n; dfd.trace_store = REALTIME_STORE;
  void *b[1] = {&dfd}; int s[1] = {sizeof dfd};
  TRELL_Bcast(DYRN_COMMON_FILTER, -1, 1, b, s);
  /* The tree ends the data with one end marker at the top, once every back end has ended. */
  for (int waited = 0; __atomic_load_n(&markers, 0) < 1 && waited < 120000; ++waited) usleep(500);
  rc = TRELL_Terminate();
  int total = 0;
  for (int i = 0; i < n; ++i) total += records[i];
  printf("  fanout %-2s: %d tasks, %d records at the top, %d end marker, TRELL_Terminate %d\n",
         getenv("TRELL_FANOUT"), n, total, markers, rc);
  return markers == 1 ? 0 : 1;
}
C
  cat > rt_demo_task.c <<'C'
#include <stdlib.h>
#include "dyrn.h"
int main(int argc, char **argv) {
  int rank = atoi(getenv("MP_CHILD"));
  if (DYRN_Init(rank) != 0) return 1;
  DYRN_Get_param();
  dyrn_metric_dataRecord r = {DYRN_METRIC_DATA, 0, rank, rank, DYRN_TOOL_KORV, ELAPSED_TIME, 0};
  void *b[1] = {&r}; int s[1] = {sizeof r};
  for (int i = 0; i < 100; ++i) { r.metric_value = i; DYRN_Send(-1, b, s); }
  if (argc > 1 && atoi(argv[1]) == rank) return 0; /* dies without DYRN_Terminate */
  return DYRN_Terminate();
}
C
  inc=$ZOVZELTK_BASE/include
  if cc -I"$inc" -o rt_demo_fe rt_demo_fe.c -L"$ZOVZELTK_BASE/lib64" -ltrell_de -Wl,-rpath,"$ZOVZELTK_BASE/lib64" &&
     cc -I"$inc" -o rt_demo_task rt_demo_task.c -L"$ZOVZELTK_BASE/lib64" -ldyrn -Wl,-rpath,"$ZOVZELTK_BASE/lib64"; then
    rt_job() {  # fanout, task to kill or -1
      export TRELL_JOB_KEY=rtdemo$$_$1
      for i in 0 1 2 3 4 5 6 7; do MP_CHILD=$i ./rt_demo_task "$2" & done
      TRELL_FANOUT=$1 ./rt_demo_fe 8
      wait
      unset TRELL_JOB_KEY
    }
    for f in 8 3 2; do rt_job $f -1; done
    step "Runtime: task 5 dies before DYRN_Terminate; the job still ends and the loss is reported"
    rt_job 8 5 2>&1
  else
    skip "the demo programs did not build"
  fi
fi
