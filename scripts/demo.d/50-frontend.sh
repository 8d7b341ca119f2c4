# Data collection: dyrn_trell_fe starts a four-task job through our launcher zeltrun, gets the
# task hosts over the launcher's socket, starts the runtime's tree, broadcasts the collection
# parameters and waits for every task's end of data.
step "Front end: a four-task job in data-collection mode (zeltrun, plain processes)"
if [ ! -x "$ZOVZELTK_BASE/bin/dyrn_trell_fe" ] || [ ! -e "$ZOVZELTK_BASE/lib64/libdyrn.so" ]; then
  skip "dyrn_trell_fe or libdyrn.so is not installed"
else
  # A small task: joins through libdyrn (loaded as the toolkit loads it), prints the
  # parameters the front end broadcast, sends one record and ends its stream.
  cat > fe_demo_task.c <<'C'
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
typedef struct __attribute__((packed)) {
  int data_id, exmetric, excount, total_num_be, trace_store;
  char mpi_fname[4096], vrel_fname[4096];
} params;
int main(void) {
  char lib[4096];
  snprintf(lib, sizeof lib, "%s/lib64/libdyrn.so", getenv("ZOVZELTK_BASE"));
  void *h = dlopen(lib, RTLD_NOW);
  if (!h) { fprintf(stderr, "%s\n", dlerror()); return 1; }
  int (*init)(int) = (int (*)(int))dlsym(h, "DYRN_Init");
  params *(*get)(void) = (params *(*)(void))dlsym(h, "DYRN_Get_param");
  int (*send)(int, void *, int *) = (int (*)(int, void *, int *))dlsym(h, "DYRN_Send");
  int (*term)(void) = (int (*)(void))dlsym(h, "DYRN_Terminate");
  int rank = atoi(getenv("MP_CHILD"));
  if (init(rank) != 0) return 2;
  params *p = get();
  printf("task %d: exmetric %d excount %d back ends %d trace store %d\n", rank, p->exmetric,
         p->excount, p->total_num_be, p->trace_store);
  fflush(stdout);
  struct { int id, world, task, agent; char text[16]; } rec = {1002, 0, rank, rank, "demo"};
  void *bufs[1] = {&rec};
  int sizes[1] = {sizeof rec};
  send(-1, bufs, sizes);
  return term();
}
C
  if cc -o fe_demo_task fe_demo_task.c -ldl; then
    fe_rc=0
    TRELL_WRITE_ENABLE=1 dyrn_trell_fe --excount 2 --exmetric CPU_TIME zeltrun -procs 4 \
      ./fe_demo_task > fe_tasks.txt || fe_rc=$?
    sort fe_tasks.txt
    echo "front end exit status: $fe_rc"
    [ -e zeltk.mpi.mpt ] && echo "raw record dump: $(wc -c < zeltk.mpi.mpt) bytes (4 records of 32 bytes)"
    step "Front end: the same job through Open MPI's mpirun, in file-store mode"
    if command -v mpirun >/dev/null; then
      fe_rc=0
      OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 ZELTRUN_LAUNCHER=mpirun \
        dyrn_trell_fe --tracestore store/mpi.st,store/vrel.st zeltrun -procs 4 ./fe_demo_task \
        > fe_tasks.txt || fe_rc=$?
      sort fe_tasks.txt
      echo "front end exit status: $fe_rc; store files left behind: $(ls store 2>/dev/null | wc -l)"
    else
      skip "mpirun is not installed"
    fi
  else
    skip "no C compiler"
  fi
  step "Front end: a command that ends before any data (exit status -5)"
  fe_rc=0
  dyrn_trell_fe /bin/false || fe_rc=$?
  echo "front end exit status: $fe_rc (251 = -5)"
fi
