/* Start and wait of the command that zeltcount measures. */
#ifndef ZELTK_RUN_PROGRAM_H
#define ZELTK_RUN_PROGRAM_H

#include "korv_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forks and runs argv[0] with argv (NULL-terminated) on the search path. The parent gets the
 * child's process id, or -1 when fork fails; in the child a failing execvp gives
 * -(class 1 code with errno), and the caller must end the child with _exit. Standard output
 * and error are flushed before the fork, so nothing buffered is written twice. */
int run_program(char **argv);

/* Waits until the child has exited or was killed (a stop does not end the wait): 0 for exit
 * status 0, class 2 with a non-zero exit status, class 3 with the terminating signal. */
int wait_for_child(int pid);

/* Marks every counter descriptor of the status record close-on-exec, so that the measured
 * command does not inherit them as open files (inherited counting is kept by the kernel). */
void korv_counters_close_on_exec(korv_stat *status);

#ifdef __cplusplus
}
#endif

#endif
