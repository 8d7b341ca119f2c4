// A task of the front end's end-to-end tests: joins the collection through libdyrn, writes
// what it sees (the broadcast parameters, the store files, its environment) into
// $FE_TEST_OUT/task_<rank>.txt, sends one record of its own, and ends its stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dyrn.h"
#ifdef FE_TASK_MPI
#include <mpi.h>
#endif

#if defined(FE_TASK_MPI) && defined(__SANITIZE_ADDRESS__)
// Open MPI keeps blocks past MPI_Finalize in components that it has unloaded by the time the
// leak check runs, so they cannot be told from ours; the same task without MPI is
// leak-checked in the other runs.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

namespace {

long size_of(const char *path) {
  struct stat st {};
  return path[0] && stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

const char *env(const char *n) {
  const char *v = std::getenv(n);
  return v ? v : "-";
}

}  // namespace

int main() {
  const char *out = std::getenv("FE_TEST_OUT");
  const char *child = std::getenv("MP_CHILD");
  if (!out || !child) return 2;
  const int rank = std::atoi(child);
#ifdef FE_TASK_MPI
  // A real MPI program: its rank must be the task identity the launcher gave it.
  MPI_Init(nullptr, nullptr);
  int mpi_rank = -1;
  MPI_Comm_rank(MPI_COMM_WORLD, &mpi_rank);
  if (mpi_rank != rank) return 8;
  MPI_Barrier(MPI_COMM_WORLD);
#endif
  if (DYRN_Init(rank) != 0) return 3;
  int agent = -1;
  DYRN_Query(DYRN_QUERY_AGENT_ID, &agent);
  down_filter_data *p = DYRN_Get_param();
  if (!p) return 4;

  std::string name = std::string(out) + "/task_" + std::to_string(rank) + ".txt";
  std::FILE *f = std::fopen(name.c_str(), "w");
  if (!f) return 5;
  std::fprintf(f, "exmetric=%d\nexcount=%d\ntotal_num_be=%d\ntrace_store=%d\n", p->exmetric,
               p->excount, p->total_num_be, p->trace_store);
  std::fprintf(f, "mpi_fname=%s\nvrel_fname=%s\nmpi_size=%ld\nvrel_size=%ld\n", p->mpi_fname,
               p->vrel_fname, size_of(p->mpi_fname), size_of(p->vrel_fname));
  for (const char *v : {"ZELT_DATA_MODE", "TRELL_USE_EXTLAUNCHER", "TRELL_JOB_KEY",
                        "OUTPUT_ALL_RANKS", "MP_DBG_TASKINFO", "MP_PROCS", "OMPI_COMM_WORLD_RANK"})
    std::fprintf(f, "%s=%s\n", v, env(v));
  std::fclose(f);

  // A record kind no plug-in of the table handles, so it reaches the front end unchanged:
  // the head, then a marker text with the rank.
  struct __attribute__((packed)) {
    int32_t data_id, world_id, task_id, agent_id;
    char text[16];
  } rec{DYRN_OMP_DATA, 0, rank, agent, {}};
  std::snprintf(rec.text, sizeof rec.text, "fe-task-%d", rank);
  void *bufs[1] = {&rec};
  int sizes[1] = {static_cast<int>(sizeof rec)};
  if (DYRN_Send(-1, bufs, sizes) != 0) return 6;
  if (const char *delay = std::getenv("FE_TASK_DELAY_MS")) usleep(1000u * std::atoi(delay));
  const int rc = DYRN_Terminate() == 0 ? 0 : 7;
#ifdef FE_TASK_MPI
  MPI_Finalize();
#endif
  return rc;
}
