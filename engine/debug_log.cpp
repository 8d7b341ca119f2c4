// Debug log switched on by ZELTKLOG: one file per user and program, lines flushed at once.
// The file usually lives in a world-writable directory under a predictable name and may be
// opened by the super-user, so it is never reached through a symbolic link, never another
// user's file and never anything but a regular file.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "korv_log.h"

extern "C" {
FILE *logFP = nullptr;
LoggingLevel logLevel = LogOff;
}

namespace {

// Opens path for writing without following a final symbolic link or blocking on a FIFO;
// an existing file is truncated only when it is a regular file of ours with one link.
int open_log_file(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_nlink != 1 || ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

extern "C" int log_close(void) {
  if (logFP != nullptr) {
    std::fclose(logFP);
    logFP = nullptr;
  }
  logLevel = LogOff;
  return 0;
}

extern "C" int log_setlevel(int level) {
  logLevel = static_cast<LoggingLevel>(level);
  return 0;
}

extern "C" int log_open(const char *filename) {
  log_close();
  if (filename == nullptr) return 1;
  const int fd = open_log_file(filename);
  if (fd < 0) return 1;
  logFP = fdopen(fd, "w");
  if (logFP == nullptr) {
    close(fd);
    return 1;
  }
  return 0;
}

extern "C" void log_setup(const char *pgmname) {
  const char *env = std::getenv("ZELTKLOG");
  if (env == nullptr) return;
  long level = std::strtol(env, nullptr, 10);
  if (level <= 0) level = LogError;
  if (level >= LogDebug) level = LogDebug;

  const char *name = pgmname ? pgmname : "";
  if (const char *slash = std::strrchr(name, '/')) name = slash + 1;
  const char *dir = std::getenv("ZELT_TEMPDIR");
  if (dir == nullptr) dir = "/tmp";

  char path[KORV_LOG_PATH_MAX];
  // getpwuid_r: getpwuid's record is the whole program's, and this may run on any thread.
  struct passwd entry;
  struct passwd *pw = nullptr;
  char work[4096];
  if (getpwuid_r(getuid(), &entry, work, sizeof work, &pw) != 0) pw = nullptr;
  const int n = pw ? std::snprintf(path, sizeof path, "%s/%s.%s.log", dir, pw->pw_name, name)
                   : std::snprintf(path, sizeof path, "%s/%s%d.%s.log", dir, "uid",
                                   static_cast<int>(getuid()), name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    // A cut name would open some other file: leave the log off and say why.
    std::fprintf(stderr, "log_setup: debug log name in %s is longer than %d characters; "
                 "no debug log is written\n", dir, KORV_LOG_PATH_MAX - 1);
    log_close();
    log_setlevel(static_cast<int>(level));
    return;
  }
  log_open(path);
  log_setlevel(static_cast<int>(level));
}

extern "C" void korv_log_write(const char *tag, const char *file, int line, const char *func,
                               const char *fmt, ...) {
  FILE *fp = logFP;
  if (fp == nullptr) return;
  char *msg = nullptr;
  va_list ap;
  va_start(ap, fmt);
  const int len = vasprintf(&msg, fmt, ap);
  va_end(ap);
  if (len < 0) return;
  const char *base = file ? std::strrchr(file, '/') : nullptr;
  base = base ? base + 1 : (file ? file : "");
  const bool has_newline = len > 0 && msg[len - 1] == '\n';
  std::fprintf(fp, "%05ld:[%s|%s:%04d|%s] tid=%d %s%s", static_cast<long>(getpid()), tag,
               base, line, func ? func : "", static_cast<int>(syscall(SYS_gettid)), msg,
               has_newline ? "" : "\n");
  std::fflush(fp);
  std::free(msg);
}
