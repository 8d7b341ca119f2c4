/* Output-file naming: every report, statistics and trace file is named by unique_fname and
 * opened by mkdir_fopen. This pair is compiled into several deliverables. */
#ifndef OUTPUT_NAMING_H
#define OUTPUT_NAMING_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Newly allocated file name (free it), or NULL when memory runs out. tool, subtype and type
 * are appended with dots when not NULL or empty; set_rankid_to_zero writes the rank of a
 * parallel task as 0. */
char *unique_fname(const char *prefix, const char *tool, const char *subtype,
                   const char *type, int set_rankid_to_zero);

/* Creates the missing directories of name, then opens it as fopen(name, mode) would, except
 * that a symbolic link at name is never followed and only a regular file of the caller's own
 * with no other hard link (or the null device) is opened; such a file is truncated only after
 * these checks, a new one gets mode 0644 less the umask. A refused name gets a line on
 * standard error that says why. NULL on failure, with errno set. */
FILE *mkdir_fopen(const char *name, const char *mode);

/* The same open without creating directories: for a file that another program made and
 * this one writes into ("r+"), where a missing directory is an error, not a thing to make. */
FILE *safe_fopen(const char *name, const char *mode);

/* Closes a stream that carried output: 0 when all its bytes reached the file, else -1 after
 * "Error - File <name> could not be written: <why>" on standard error (a flush, the close or
 * an earlier write of the stream failed). */
int fclose_output(FILE *stream, const char *name);

/* Task identity from MP_I_WORLD_ID and MP_I_WORLD_RANK when both are set, else world 0 and
 * MP_CHILD, else world 0 and the process id. Returns 1 when the process is a parallel task
 * (one of those variables decided), else 0. */
int zeltk_task_identity(int *world_id, int *rank);

#ifdef __cplusplus
}
#endif

#endif
