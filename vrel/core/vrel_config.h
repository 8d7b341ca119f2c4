/* Configuration texts of the I/O library: the private environment, variable tables,
 * percent-brace expansion with back-quoted commands, includes, the tokenizer and the
 * file-name pattern matcher.
 *
 * Commands: back-quoted commands run only in configuration the user writes (VREL_FILES,
 * VREL_DEFAULTS, VREL_ENVIRONMENT and included files the user owns, module option texts,
 * the module list of vrel_extra). Text that arrives as data is expanded with
 * VREL_EXP_NO_COMMANDS: file names an application passes (_VREL_expand_name), paths of
 * the tracked output streams, answers of the module-policy server, texts a module reads
 * from its own files. A value substituted for a variable is never expanded again: where a
 * text is expanded twice (a module list, then each option) the first pass escapes the
 * values it substituted, and a value pasted into a back-quoted command is quoted for the
 * shell. */
#ifndef ZELTK_VREL_CONFIG_H
#define ZELTK_VREL_CONFIG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VREL_VALUE_MAX 2048   /* one variable value, NUL included */

/* One (name, value) pair of a variable table; a NULL name ends the table. */
typedef struct VREL_env_var {
  const char *name;
  int set;                    /* value holds a value */
  char value[VREL_VALUE_MAX];
} VREL_env_var;

#define VREL_PROCESS_VARS 9   /* DATE TIME $ PID PROGRAM HOST TID TASKID VREL_COUNT */
#define VREL_FILE_VARS    13  /* FN FFN FD FS and the nine above */

/* The process-wide table (filled on demand by _vrel_init_env). */
extern VREL_env_var _VREL_mod_env[VREL_PROCESS_VARS + 1];
/* Sets up a per-file table (FN, FFN, FD, FS first, then the process-wide names). */
void vrel_per_file_table(VREL_env_var table[VREL_FILE_VARS + 1]);
/* Fills the values of a table; file_name NULL leaves FN, FFN, FD and FS as they are. */
void _vrel_init_env(VREL_env_var *table, const char *file_name);

extern int _VREL_COUNT;

char *_vrel_getenv(const char *name, VREL_env_var *table);
void _vrel_putenv(const char *name, const char *value);
int _vrel_unputenv(const char *name);
char *_VREL_getarg(int i);
void VREL_env_init(void);
/* Reads the program arguments again (tests run several programs in one process). */
void _vrel_reset_args(void);

/* Runs a command through the shell, keeps its first output line in buffer; NULL when the
 * command cannot be run or ends with a non-zero status. */
char *_vrel_popen(const char *command, char *buffer, int length);

/* Expansion flags of _VREL_expand_text. */
#define VREL_EXP_DOLLAR      0x1  /* ${name} is a reference too */
#define VREL_EXP_NO_COMMANDS 0x2  /* back-quotes are plain characters */
#define VREL_EXP_PROTECT     0x4  /* escape substituted values, keep every backslash */
#define VREL_EXP_BRACE_ONLY  0x8  /* only %{ (or ${) starts a reference */
#define VREL_EXP_QUOTE_DATA  0x10 /* values of the table's FN, FFN, FD, FS pasted as one
                                     single-quoted shell word (a text a shell will run) */

/* Expands text in place (size bytes of room); 1 when every reference resolved, else 0. */
int _VREL_expand_text(char *text, size_t size, VREL_env_var *table, int flags);
int _VREL_expand_string(char *text, size_t size, VREL_env_var *table, int dollar);
/* Expansion of a file name that came from the application: variables only, no commands. */
int _VREL_expand_name(char *name, size_t size, VREL_env_var *table);
char *module_expand_string(const char *text);

/* Tokenizer: the next token of *cursor into token (token_size bytes), up to one of the
 * delimiters; length of the token, or -1 for an unbalanced brace. */
int VREL_get_next(char *token, size_t token_size, char **cursor, const char *delimiters,
                  char *found);
/* The '}' matching the '{' at open (escaped characters skipped), or NULL. */
const char *_vrel_matching_brace(const char *open);
char **VREL_get_strings(int n, const char *text, const char *def, char separator);
void VREL_free_strings(char **strings, int n);

/* Includes. */
#define VREL_INCLUDE_PARAMS 16
#define VREL_INCLUDE_DEPTH  8   /* nesting of included files */
typedef struct VREL_include_param {
  char key[32];    /* "%{name}" */
  char value[128];
} VREL_include_param;

int _VREL_open_install_file(const char *name, const char *directories, char *found,
                            int length);
/* Opens a configuration file whose commands will run (an include, the environment file):
 * a regular file, opened without waiting, that the user (or the super-user) owns and nobody
 * else may write. The descriptor; -1 when there is no such file; VREL_CONFIG_REFUSED, after
 * a message naming `kind` and the path, for a file that may not be trusted. */
#define VREL_CONFIG_REFUSED (-2)
int _vrel_open_trusted_config(const char *path, const char *kind);
int _VREL_append_string(char *out, const char *text, int room, VREL_include_param *params,
                        int nparams);
void _VREL_expand_include_params(char *text, size_t size, VREL_include_param *params,
                                 int nparams);
char *_VREL_expand_include_string(const char *value, int expand);

typedef struct VREL_cached_env {
  const char *name;
  char *value;
} VREL_cached_env;
extern VREL_cached_env files_env, defaults_env, debug_env;
char *getenv_vrel_included(VREL_cached_env *record, int expand);
/* Forgets a cached value (the library never does; tests start over with it). */
void _vrel_forget_cached(VREL_cached_env *record);

int VREL_file_match(const char *name, const char *pattern);

#ifdef __cplusplus
}
#endif

#endif
