// Output-file naming: unique_fname builds report names from ZELT_OUTPUT_NAME, the task
// identity and the name parts; mkdir_fopen creates missing directories, then opens the file
// so that a planted link or another user's file is never written; fclose_output closes it
// and says so when its bytes did not all arrive.
// Self-contained (libc and this header only): other deliverables compile this file in.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

#include "output_naming.h"

namespace {

const char *env(const char *name) { return std::getenv(name); }

int decimal(const char *text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

bool names_directory(std::string_view v) {
  return v == "." || v == ".." || v.ends_with("/") || v.ends_with("/.") || v.ends_with("/..");
}

// Directory and base name of a path, as dirname(3) and basename(3) give them.
void split_path(std::string_view path, std::string &dir, std::string &base) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) {
    dir = ".";
    base = ".";
    return;
  }
  if (path == "/") {
    dir = "/";
    base = "/";
    return;
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    dir = ".";
    base = path;
    return;
  }
  base = path.substr(slash + 1);
  std::string_view d = path.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  dir = d.empty() ? "/" : std::string(d);
}

std::string build_name(const char *prefix, const char *tool, const char *subtype,
                       const char *type, int set_rankid_to_zero) {
  std::string p = prefix ? prefix : "";
  const char *out = env("ZELT_OUTPUT_NAME");
  if (out != nullptr && *out != '\0') {
    std::string_view v = out;
    if (names_directory(v))
      p = std::string(v) + (v.ends_with("/") ? "" : "/") + p;
    else
      p = v;
  }
  const char *uniq = env("ZELT_UNIQUE_FILE_NAME");
  const bool unique = uniq && (*uniq == 'y' || *uniq == 'Y' || *uniq == '1');

  int world = 0, rank = 0;
  bool parallel = zeltk_task_identity(&world, &rank) != 0;
  for (const char *name : {"MPIRUN_RANK", "OMPI_MCA_ns_nds_vpid", "GMPI_ID", "PMPI_RANK"}) {
    if (const char *v = env(name)) {
      rank = decimal(v);
      parallel = true;
    }
  }
  if (const char *v = env("GMPI_OPTS")) {
    rank = *v ? decimal(v + 1) : 0;
    parallel = true;
  }
  if (env("SORN_SIZE") != nullptr) {
    rank -= 100;
    parallel = true;
  }
  const char *trask = env("MP_I_TRASK_PID");
  const int job = trask ? decimal(trask) : static_cast<int>(getpid());
  const std::string job_mark = unique ? "_" + std::to_string(job) : "";

  std::string dir, base;
  split_path(p, dir, base);
  std::string name;
  if (dir == "." || dir == "..")
    name = dir + "/" + base + job_mark;
  else if (dir == "/")
    name = "/" + base + job_mark;
  else
    name = dir + job_mark + "/" + base;

  if (parallel)
    name += "_" + std::to_string(world) + "_" + std::to_string(set_rankid_to_zero ? 0 : rank);
  else if (unique && rank != job)
    name += "_" + std::to_string(rank);

  for (const char *part : {tool, subtype, type})
    if (part != nullptr && *part != '\0') name += std::string(".") + part;
  return name;
}

// Open flags of an fopen mode ("r", "w", "a", each with '+'; 'x' and 'e' as glibc reads
// them); false for a mode that is none of these.
bool open_flags(const char *mode, int &flags, bool &truncate) {
  const bool update = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': flags = update ? O_RDWR : O_RDONLY; truncate = false; break;
    case 'w': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT; truncate = true; break;
    case 'a': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; truncate = false; break;
    default: return false;
  }
  if (std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  if (std::strchr(mode, 'e') != nullptr) flags |= O_CLOEXEC;
  return true;
}

bool is_null_device(const struct stat &st) {
  return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// Why the file at a name is no place for our output, or NULL when it is: only a regular file
// of our own with no other name is written (or the null device, which keeps nothing).
const char *refusal(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link, which is never followed";
  if (is_null_device(st)) return nullptr;
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != geteuid()) return "it belongs to another user";
  if (st.st_nlink > 1) return "it has other hard links";
  return nullptr;
}

FILE *refuse(const char *name, const char *why, int err) {
  std::fprintf(stderr, "Output file %s not opened: %s.\n", name, why);
  errno = err;
  return nullptr;
}

FILE *fail_closing(int fd) {
  const int err = errno;
  close(fd);
  errno = err;
  return nullptr;
}

// Opens an output file without ever following a symbolic link at its name, and writes only
// into a regular file of our own: a name planted in a shared directory (a link to another
// file, another user's file, a FIFO or a device) is refused with a message that says why,
// and a file is truncated only after these checks. A new file gets mode 0644 less the umask.
FILE *open_output(const char *name, const char *mode) {
  int flags = 0;
  bool truncate = false;
  if (!open_flags(mode, flags, truncate)) {
    errno = EINVAL;
    return nullptr;
  }
  // What is there now is refused before it is opened (opening a device may act on it); the
  // descriptor's own status below decides, whatever replaced the name in between.
  struct stat st;
  if (lstat(name, &st) == 0)
    if (const char *why = refusal(st))
      return refuse(name, why, S_ISLNK(st.st_mode) ? ELOOP : EPERM);
  // Non-blocking, so that opening a FIFO cannot hang; the flag is taken away again below.
  const int fd = open(name, flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int err = errno;
    if ((err == ELOOP || err == ENXIO) && lstat(name, &st) == 0)
      if (const char *why = refusal(st)) return refuse(name, why, err);
    errno = err;
    return nullptr;
  }
  if (fstat(fd, &st) != 0) return fail_closing(fd);
  if (const char *why = refusal(st)) {
    close(fd);
    return refuse(name, why, EPERM);
  }
  if (truncate && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) return fail_closing(fd);
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return fail_closing(fd);
  FILE *f = fdopen(fd, mode);
  return f != nullptr ? f : fail_closing(fd);
}

}  // namespace

extern "C" int fclose_output(FILE *stream, const char *name) {
  if (stream == nullptr) return 0;
  // The flush and the close say what the last bytes met (a full disk, a quota, an I/O
  // error); a write that failed earlier left only the stream's error mark.
  int err = std::fflush(stream) != 0 ? errno : 0;
  const bool marked = std::ferror(stream) != 0;
  if (std::fclose(stream) != 0 && err == 0) err = errno;
  if (err == 0 && !marked) return 0;
  std::fprintf(stderr, "Error - File %s could not be written: %s\n", name ? name : "",
               err != 0 ? std::strerror(err) : "a write to it failed");
  return -1;
}

extern "C" int zeltk_task_identity(int *world_id, int *rank) {
  const char *wid = env("MP_I_WORLD_ID");
  const char *wrank = env("MP_I_WORLD_RANK");
  if (wid != nullptr && wrank != nullptr) {
    *world_id = decimal(wid);
    *rank = decimal(wrank);
    return 1;
  }
  *world_id = 0;
  if (const char *child = env("MP_CHILD")) {
    *rank = decimal(child);
    return 1;
  }
  *rank = static_cast<int>(getpid());
  return 0;
}

extern "C" char *unique_fname(const char *prefix, const char *tool, const char *subtype,
                              const char *type, int set_rankid_to_zero) {
  try {
    const std::string name = build_name(prefix, tool, subtype, type, set_rankid_to_zero);
    return strdup(name.c_str());
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" FILE *mkdir_fopen(const char *name, const char *mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  try {
    std::string dir, base;
    split_path(name, dir, base);
    if (dir != "." && dir != "..") {
      // Create every missing directory from the top down; the open reports what failed.
      for (size_t pos = dir.find('/', 1); ; pos = dir.find('/', pos + 1)) {
        const std::string part = dir.substr(0, pos);
        if (!part.empty()) mkdir(part.c_str(), 0777);
        if (pos == std::string::npos) break;
      }
    }
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return open_output(name, mode);
}

extern "C" FILE *safe_fopen(const char *name, const char *mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  return open_output(name, mode);
}
