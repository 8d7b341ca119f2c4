# Data collection into files: two tasks send MPI call sites, resource usage and MPI trace
# events through libdyrn; dyrn_trell_fe writes one XML visualisation file per task and kind
# and assembles the job's binary MPI trace file.
step "Front end: XML visualisation files and the MPI trace file of a two-task job"
if [ ! -x "$ZOVZELTK_BASE/bin/dyrn_trell_fe" ] || [ ! -e "$ZOVZELTK_BASE/lib64/libdyrn.so" ]; then
  skip "dyrn_trell_fe or libdyrn.so is not installed"
elif ! command -v cc >/dev/null; then
  skip "no C compiler"
else
  cat > ff_demo_task.c <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "dyrn.h"
static int rank, agent;
static int idx(const char *t) { return DYRN_get_string_index(t, 0, rank, agent); }
static void send(void *r, int size) { void *b[1] = {r}; int s[1] = {size}; DYRN_Send(-1, b, s); }
static void file_name(int type, const char *name) {
  dyrn_filename_dataRecord f = {DYRN_FILENAME_DATA, 0, rank, agent, type, idx(name)};
  send(&f, sizeof f);
}
int main(void) {
  char name[64], label[64];
  rank = atoi(getenv("MP_CHILD"));
  if (DYRN_Init(rank) != 0) return 1;
  DYRN_Query(DYRN_QUERY_AGENT_ID, &agent);
  DYRN_Get_param();
  DYRN_Header_output(DYRN_TOOL_MPI, 8);
  DYRN_Header_output(DYRN_TOOL_KORV, 11);
  file_name(DYRN_MPI_TRACE_FILE, "demo.mpt");
  snprintf(name, sizeof name, "demo.mpi.%d.viz", rank);
  file_name(DYRN_MPI_CALLSITE_SUMMARY_FILE, name);
  snprintf(name, sizeof name, "demo.korv.%d.viz", rank);
  file_name(DYRN_KORV_RUSAGE_COUNTER_FILE, name);
  snprintf(label, sizeof label, "MPI_Allreduce <task %d>", rank);
  dyrn_mpi_callsite_dataRecord cs = {DYRN_MPI_CALLSITE_DATA, 0, rank, agent, 4 + rank, 0.125,
                                     8192, 17, 17, idx("0"), idx(label), idx("solver.c"), -1,
                                     idx("main")};
  send(&cs, sizeof cs);
  dyrn_korv_getrusage_dataRecord ru;
  memset(&ru, 0, sizeof ru);
  ru.data_id = DYRN_KORV_GETRUSAGE_DATA; ru.task_id = rank; ru.agent_id = agent;
  ru.ru_utime = 0.25; ru.ru_maxrss = 3000; ru.label_index = idx("whole run");
  ru.info_index = idx("rusage of the task");
  send(&ru, sizeof ru);
  dyrn_mpi_caller_start ts = {DYRN_MPI_CALLER_TSTART_DATA, 0, rank, agent, 0.0};
  send(&ts, sizeof ts);
  for (int e = 0; e < 3; ++e) {
    eventRecord ev;
    memset(&ev, 0, sizeof ev);
    ev.data_id = DYRN_TRACE_DATA; ev.task_id = rank; ev.agent_id = agent;
    ev.event = 50 + e; ev.tbeg = e; ev.tend = e + 0.5;
    send(&ev, sizeof ev);
  }
  return DYRN_Terminate();
}
C
  lib=$ZOVZELTK_BASE/lib64
  if cc -I"$ZOVZELTK_BASE/include" -o ff_demo_task ff_demo_task.c -L"$lib" -ldyrn -Wl,-rpath,"$lib"; then
    # The agents load the front end's whole plug-in table from lib64/ (the toolkit's own
    # and the stand-ins of the outside ones): each task's call sites and resource usage wait
    # in its agent with its file-name record and reach the front end behind it.
    echo "plug-in files installed: $(ls "$lib"/*_flt.so | wc -l) of the table's 54"
    fe_rc=0
    ZELT_TRACE_STORE=realtime dyrn_trell_fe zeltrun -procs 2 ./ff_demo_task || fe_rc=$?
    echo "front end exit status: $fe_rc; files: $(ls demo.* | tr '\n' ' ')"
    echo "--- demo.mpi.1.viz"
    cat demo.mpi.1.viz; echo
    if command -v xmllint >/dev/null; then
      for f in demo.*.viz; do xmllint --noout "$f" && echo "$f: well-formed"; done
    fi
    echo "--- demo.mpt: head (Z O V, back ends) and the event count of each task"
    od -A d -t d4 -N 16 demo.mpt
    od -A d -t d8 -j 16 -N 16 demo.mpt
  else
    skip "the demo task did not build"
  fi
fi
