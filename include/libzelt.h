/* libzelt: counts and times code sections of the program that links it.
 *
 * Call the start-up once, bracket code sections with start and stop calls carrying a
 * section id (>= 0), and end with the end-of-run call, which writes the reports (or, in a
 * data-collection run, sends the measurements). Link with -lzelt -ldl -lpthread and the C++
 * run-time library.
 *
 * Parent argument of a start: -1 no parent, -2 the innermost active section of the same
 * thread and context, -3 the same and the new section keeps exclusive values, or the id of
 * an explicit parent. Counting context: 1 thread, 2 process.
 *
 * Fortran callers pass every argument by reference; character arguments carry their lengths
 * as the trailing hidden arguments the compiler adds. */
#ifndef LIBZELT_H
#define LIBZELT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORV_COUNT_THREAD 1
#define KORV_COUNT_PROCESS 2

/* C entry points. file and label are taken as their first sz_file and sz_label characters;
 * progName as its first sz_progName characters. */
void korv_init(int my_ID);
void _korvInit_(int my_ID, const char *progName, int sz_progName);
void _korv_start_(int inst_ID, int par_id, int line, const char *file, const char *label,
                  int sz_file, int sz_label, int count_context);
void _korv_stop_(int inst_ID, int line, int count_context);
void _korv_terminate_(int my_ID);
/* 1 once any error has been reported, else 0. */
int f_korv_error(void);
int f_korv_error_(void);

/* Fortran entry points. */
void f_korvinit(const int *id, const char *name, size_t name_len);
void f_korvinit_(const int *id, const char *name, size_t name_len);
void _f_korvinit_i8_(const int64_t *id, const char *name, size_t name_len);
void _f_korv_init_i8_(const int64_t *id, const char *name, size_t name_len);
void f_korv_init(const int *id);
void f_korv_init_(const int *id);
void f_korv_init__(const int *id);

/* Process context, parent -2. */
void f_korv_start_(const int *id, const int *line, const char *file, const char *label,
                   size_t file_len, size_t label_len);
void f_korv_start__(const int *id, const int *line, const char *file, const char *label,
                    size_t file_len, size_t label_len);
void f_korv_start_i8_(const int64_t *id, const int64_t *line, const char *file,
                      const char *label, size_t file_len, size_t label_len);
/* Process context, explicit parent argument. */
void f_korv_startx_(const int *id, const int *par_id, const int *line, const char *file,
                    const char *label, size_t file_len, size_t label_len);
void f_korv_startx__(const int *id, const int *par_id, const int *line, const char *file,
                     const char *label, size_t file_len, size_t label_len);
void f_korv_startx_i8_(const int64_t *id, const int64_t *par_id, const int64_t *line,
                       const char *file, const char *label, size_t file_len, size_t label_len);
/* Thread context, parent -2. */
void f_korv_tstart_(const int *id, const int *line, const char *file, const char *label,
                    size_t file_len, size_t label_len);
void f_korv_tstart__(const int *id, const int *line, const char *file, const char *label,
                     size_t file_len, size_t label_len);
void _f_korv_tstart_i8_(const int64_t *id, const int64_t *line, const char *file,
                        const char *label, size_t file_len, size_t label_len);
/* Thread context, explicit parent argument. */
void f_korv_tstartx_(const int *id, const int *par_id, const int *line, const char *file,
                     const char *label, size_t file_len, size_t label_len);
void f_korv_tstartx__(const int *id, const int *par_id, const int *line, const char *file,
                      const char *label, size_t file_len, size_t label_len);
void f_korv_tstartx_i8_(const int64_t *id, const int64_t *par_id, const int64_t *line,
                        const char *file, const char *label, size_t file_len, size_t label_len);

void f_korv_stop_(const int *id, const int *line);
void f_korv_stop__(const int *id, const int *line);
void f_korv_stop_i8_(const int64_t *id, const int64_t *line);
void f_korv_tstop_(const int *id, const int *line);
void f_korv_tstop__(const int *id, const int *line);
void f_korv_tstop_i8_(const int64_t *id, const int64_t *line);

void f_korv_terminate(const int *id);
void f_korv_terminate_(const int *id);
void f_korv_terminate__(const int *id);
void f_korvterminate(const int *id);
void f_korvterminate_(const int *id);
void f_korvterminate__(const int *id);
void f_korv_terminate_i8_(const int64_t *id);
void f_korvterminate_i8_(const int64_t *id);

#ifdef __cplusplus
}
#endif

#endif
