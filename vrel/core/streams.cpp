// Tracked output streams: every statistics, report and trace file of the I/O library is
// opened here and shared by path among its users (20 slots), and the statistics file can be
// replaced by a new one at any time.
//
// - A path is often made from a file name the application gave (a report named after the
//   file): it is expanded for variables only, never with commands.
// - Every file is created through the engine's mkdir_fopen, the one safe create of the
//   toolkit's writers; the probe of a "+" path opens nothing that could block or follow a
//   link.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "output_naming.h"
#include "vrel_runtime.h"

extern "C" {
vrel_tracked_stream VREL_F_track[VREL_TRACKED_STREAMS];
}

namespace {

// Opens or shares one tracked stream. A file that cannot be created ends the process when
// `fatal` is set (message 45, exit 4) and gives NULL otherwise.
vrel_tracked_stream *open_tracked(const char *path, const char *mode, int *shared, int keep,
                                  bool fatal) {
  if (shared != nullptr) *shared = 0;
  VREL_kio_table *k = _vrel_kio();
  if (path == nullptr || mode == nullptr) return nullptr;

  char work[VREL_TRACKED_PATH_MAX];
  if (strlen(path) >= sizeof work) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  strcpy(work, path);
  VREL_env_var table[VREL_FILE_VARS + 1];
  vrel_per_file_table(table);
  _vrel_init_env(table, "a.b");
  const int flags = VREL_EXP_NO_COMMANDS | VREL_EXP_BRACE_ONLY;
  if (_VREL_expand_text(work, sizeof work, table, flags) == 0 && work[0] == '\0') return nullptr;

  char *name = work;
  const char *use_mode = mode;
  if (name[0] == '+') {
    ++name;
    if (strcmp(mode, "w+") == 0) {
      int fd = k->open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0);
      if (fd >= 0) {
        k->close(fd);
        use_mode = "r+";  // rewrite the existing file from its start, keep what follows
      }
    } else {
      use_mode = "a+";
    }
  }

  vrel_tracked_stream *free_slot = nullptr;
  for (auto &slot : VREL_F_track) {
    if (slot.path != nullptr && strcmp(slot.path, name) == 0) {
      ++slot.use_count;
      if (shared != nullptr) *shared = 1;
      return &slot;
    }
    if (slot.path == nullptr && free_slot == nullptr) free_slot = &slot;
  }
  if (free_slot == nullptr) return nullptr;

  FILE *file;
  if (strcmp(name, "stdout") == 0) {
    file = stdout;
  } else if (strcmp(name, "stderr") == 0) {
    file = stderr;
  } else {
    file = mkdir_fopen(name, use_mode);
    if (file == nullptr) {
      if (!fatal) return nullptr;
      fprintf(stderr, getmsg_zeltk_vrel(45), name);
      exit(4);
    }
  }
  char *copy = strdup(name);
  if (copy == nullptr) {
    if (file != stdout && file != stderr) fclose(file);
    return nullptr;
  }
  free_slot->file = file;
  free_slot->path = copy;
  free_slot->use_count = 1;
  free_slot->keep = keep;
  _vrel_mutex_init(&free_slot->lock);
  return free_slot;
}

}  // namespace

extern "C" {

vrel_tracked_stream *VREL_fopen_locked(const char *path, const char *mode, int *shared,
                                       int keep) {
  return open_tracked(path, mode, shared, keep, true);
}

vrel_tracked_stream *_vrel_fopen_soft(const char *path, const char *mode, int *shared,
                                      int keep) {
  return open_tracked(path, mode, shared, keep, false);
}

FILE *VREL_fopen(const char *path, const char *mode, int *shared, int keep) {
  vrel_tracked_stream *slot = VREL_fopen_locked(path, mode, shared, keep);
  return slot != nullptr ? slot->file : nullptr;
}

int VREL_fclose(FILE *stream, int force) {
  if (stream == nullptr) return 0;
  if (stream == stdout || stream == stderr) {
    fflush(stream);
    return 0;
  }
  for (auto &slot : VREL_F_track) {
    if (slot.file != stream) continue;
    if (!force) {
      --slot.use_count;
      if (slot.keep || slot.use_count > 0) {
        fflush(stream);
        return 0;
      }
    }
    slot.use_count = 0;
    // A report or trace file whose bytes did not all arrive is said so by name.
    fclose_output(stream, slot.path);
    free(slot.path);
    slot.path = nullptr;
    slot.file = nullptr;
    // Writers that still use the statistics stream find standard error instead.
    if (VREL_file == stream) VREL_file = stderr;
    return 0;
  }
  return 0;
}

void VREL_reopen_stats(void) {
  if (VREL_file == nullptr) return;
  FILE *old = VREL_file;
  VREL_fclose(old, 1);
  VREL_file = nullptr;
  VREL_stats_init();
  if (VREL_file != nullptr) {
    pf_reassign_stats(old);
    trace_reassign_stats(old);
  }
}

}  // extern "C"
