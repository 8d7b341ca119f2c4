/* Debug log of the counter engine, switched on by ZELTKLOG. Lines are written whole and
 * flushed at once:  "%05ld:[TAG  |file:line|function] tid=%d message". */
#ifndef KORV_LOG_H
#define KORV_LOG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum LoggingLevel {
  LogOff = 0,
  LogError = 1,
  LogWarning = 2,
  LogInfo = 3,
  LogEntryExit = 4,
  LogDebug = 5
} LoggingLevel;

/* Log stream (NULL while the log is off) and level, process-wide. */
extern FILE *logFP;
extern LoggingLevel logLevel;

/* Longest log path, terminating NUL included. */
#define KORV_LOG_PATH_MAX 1032

/* Opens the log "<dir>/<user>.<program>.log" when ZELTKLOG is set. */
void log_setup(const char *pgmname);
/* Closes an open log, sets the level to 0 and opens filename afresh: 0, or 1 on failure.
 * Symbolic links, other users' files and anything but a regular file are refused. */
int log_open(const char *filename);
/* Closes the log if open and sets the level to 0; returns 0. */
int log_close(void);
/* Sets the level; returns 0. */
int log_setlevel(int level);

/* Writes one line: tag is "ERROR", "INFO " or "DEBUG"; a newline is added when the
 * message lacks one. Use the KLOG_* macros, which check the stream and the level. */
void korv_log_write(const char *tag, const char *file, int line, const char *func,
                    const char *fmt, ...) __attribute__((format(printf, 5, 6)));

#define KLOG_AT(level, tag, ...)                                             \
  do {                                                                       \
    if (logFP != NULL && logLevel >= (level))                                \
      korv_log_write(tag, __FILE__, __LINE__, __func__, __VA_ARGS__);        \
  } while (0)

#define KLOG_ERROR(...) KLOG_AT(LogError, "ERROR", __VA_ARGS__)
#define KLOG_INFO(...) KLOG_AT(LogInfo, "INFO ", __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG_AT(LogDebug, "DEBUG", __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
