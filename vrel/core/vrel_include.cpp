// Inclusion of files into configuration values (<file> or ^file^, with parameters), and
// the cached readers of VREL_FILES, VREL_DEFAULTS and VREL_DEBUG.
//
// - An included file is configuration, and its back-quoted commands run: a file that
//   another user owns or may write (a file planted in a shared working directory) is
//   refused with a message, as shells and sudo refuse such files, and the search goes on
//   in the next directory. Only regular files are read; nothing that could block is opened.
//   The environment file (VREL_ENVIRONMENT) is opened by the same rule.
// - One configuration value reads at most kMaxIncludeFiles files and kMaxIncludeBytes
//   bytes, however its includes nest; past that its further includes are skipped with a
//   message.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "vrel_module.h"

extern "C" {
VREL_cached_env files_env = {"VREL_FILES", nullptr};
VREL_cached_env defaults_env = {"VREL_DEFAULTS", nullptr};
VREL_cached_env debug_env = {"VREL_DEBUG", nullptr};
}

namespace {

// Files being included, outermost first: an include of one of them is a cycle.
std::string including[VREL_INCLUDE_DEPTH];
int include_depth = 0;

// The work of one configuration value (an outermost _VREL_append_string).
constexpr int kMaxIncludeFiles = 256;
constexpr size_t kMaxIncludeBytes = 256 * 1024;
int append_depth = 0;
int files_left = 0;
size_t bytes_left = 0;
bool budget_reported = false;

int fstat_of(int fd, struct stat *st) {
  VREL_kio_table *kio = _vrel_kio();
  return kio->fstat != nullptr ? kio->fstat(fd, st) : fstat(fd, st);
}

// Whether the group of a group-writable file is the user's own: the user's primary group
// with nobody else in it.
bool private_group(gid_t gid) {
  if (gid != getgid()) return false;
  group g, *found = nullptr;
  char work[8192];
  if (getgrgid_r(gid, &g, work, sizeof work, &found) != 0 || found == nullptr) return false;
  return found->gr_mem == nullptr || found->gr_mem[0] == nullptr;
}

// Whether a configuration file may be trusted: owned by the user (or the super-user) and
// writable by nobody else.
bool trusted(const struct stat &st) {
  if (st.st_uid != getuid() && st.st_uid != geteuid() && st.st_uid != 0) return false;
  if (st.st_mode & S_IWOTH) return false;
  return !(st.st_mode & S_IWGRP) || private_group(st.st_gid);
}

}  // namespace

extern "C" int _vrel_open_trusted_config(const char *path, const char *kind) {
  VREL_kio_table *kio = _vrel_kio();
  int fd = kio->open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0640);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat_of(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    kio->close(fd);
    return -1;
  }
  if (!trusted(st)) {
    kio->close(fd);
    _vrel_message("VREL: %s %s refused: it is owned by another user or writable by others\n",
                  kind, path);
    return VREL_CONFIG_REFUSED;
  }
  return fd;
}

namespace {

enum class Candidate { none, refused, opened };

// Opens one candidate path of an include: a regular file that may be trusted.
Candidate open_path(const char *path, int *fd_out) {
  char expanded[VREL_NAME_MAX];
  snprintf(expanded, sizeof expanded, "%s", path);
  _vrel_init_env(_VREL_mod_env, nullptr);
  _VREL_expand_string(expanded, sizeof expanded, _VREL_mod_env, 0);
  const int fd = _vrel_open_trusted_config(expanded, "include file");
  if (fd == VREL_CONFIG_REFUSED) return Candidate::refused;
  if (fd < 0) return Candidate::none;
  *fd_out = fd;
  return Candidate::opened;
}

// Takes one include from the value's budget; false (with one message) when it is spent.
bool take_include_budget() {
  if (files_left > 0 && bytes_left > 0) {
    --files_left;
    return true;
  }
  if (!budget_reported) {
    budget_reported = true;
    _vrel_message(
        "VREL: a configuration value includes more than %d files or %d bytes: its further "
        "includes are skipped\n",
        kMaxIncludeFiles, static_cast<int>(kMaxIncludeBytes));
  }
  return false;
}

// Reads the whole of fd, at most limit bytes; false when the file is larger.
bool read_all(int fd, std::string &text, size_t limit) {
  struct stat st;
  int r = fstat_of(fd, &st);
  if (r != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) >= limit) {
    return false;
  }
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = _vrel_kio()->read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return true;
}

std::string strip_comments(const std::string &in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '#') {
      size_t nl = in.find('\n', i);
      if (nl == std::string::npos) break;
      i = nl;
      continue;
    }
    out += in[i];
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void include_message(const char *format, const char *a, int n = -1) {
  if (!VREL_DEBUG_ON(VREL_DBG_INCLUDE)) return;
  if (n >= 0) {
    _vrel_message(format, n, a);
  } else {
    _vrel_message(format, a);
  }
}

// Splits "name(k=v,k2=v2)" into the file name and its parameters (appended to params).
std::string parse_spec(const std::string &spec, VREL_include_param *params, int &nparams) {
  size_t open = spec.find('(');
  if (open == std::string::npos) return spec;
  std::string name = spec.substr(0, open);
  size_t close = spec.find(')', open);
  std::string list =
      spec.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  char *cursor = list.data();
  char item[VREL_VALUE_MAX];
  while (*cursor != '\0' && nparams < VREL_INCLUDE_PARAMS) {
    int n = VREL_get_next(item, sizeof item, &cursor, ",", nullptr);
    if (n < 0) break;
    if (n == 0) continue;
    char *eq = strchr(item, '=');
    if (eq != nullptr) *eq = '\0';
    VREL_include_param &p = params[nparams++];
    snprintf(p.key, sizeof p.key, "%%{%.28s}", item);
    snprintf(p.value, sizeof p.value, "%s", eq != nullptr ? eq + 1 : "");
  }
  return name;
}

}  // namespace

extern "C" int _VREL_open_install_file(const char *name, const char *directories, char *found,
                                       int length) {
  if (name == nullptr || *name == '\0') return -1;
  auto success = [&](int fd, const std::string &path) {
    if (found != nullptr && length > 0)
      snprintf(found, static_cast<size_t>(length), "%s", path.c_str());
    return fd;
  };
  int fd = -1;
  if (open_path(name, &fd) == Candidate::opened) return success(fd, name);
  char dirs[VREL_NAME_MAX];
  snprintf(dirs, sizeof dirs, "%s", directories != nullptr && *directories ? directories : "./");
  _vrel_init_env(_VREL_mod_env, nullptr);
  _VREL_expand_string(dirs, sizeof dirs, _VREL_mod_env, 0);
  std::string list(dirs);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir;
    for (size_t i = start; i < end; ++i) {
      if (list[i] != ' ' && list[i] != '\t') dir += list[i];
    }
    start = end + 1;
    if (dir.empty() || dir == "/") continue;
    if (dir.back() != '/') dir += '/';
    std::string path = dir + name;
    if (open_path(path.c_str(), &fd) == Candidate::opened) return success(fd, path);
  }
  return -1;
}

extern "C" void _VREL_expand_include_params(char *text, size_t size, VREL_include_param *params,
                                            int nparams) {
  if (text == nullptr || nparams <= 0 || size == 0) return;
  std::string out;
  for (const char *p = text; *p != '\0';) {
    bool replaced = false;
    if (*p == '%') {
      for (int i = 0; i < nparams; ++i) {
        size_t klen = strlen(params[i].key);
        if (klen > 0 && strncmp(p, params[i].key, klen) == 0) {
          out += params[i].value;
          p += klen;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += *p++;
  }
  snprintf(text, size, "%s", out.c_str());
}

namespace {
int append_string(char *out, const char *text, int room, VREL_include_param *params,
                  int nparams);
}  // namespace

extern "C" int _VREL_append_string(char *out, const char *text, int room,
                                   VREL_include_param *params, int nparams) {
  if (append_depth == 0) {
    files_left = kMaxIncludeFiles;
    bytes_left = kMaxIncludeBytes;
    budget_reported = false;
  }
  ++append_depth;
  const int n = append_string(out, text, room, params, nparams);
  --append_depth;
  return n;
}

namespace {

int append_string(char *out, const char *text, int room, VREL_include_param *params,
                  int nparams) {
  if (out == nullptr || room < 0) return 0;
  std::string source(text != nullptr ? text : "");
  if (nparams > 0) {
    std::string buf(source.size() + VREL_VALUE_MAX * 2, '\0');
    memcpy(buf.data(), source.c_str(), source.size() + 1);
    _VREL_expand_include_params(buf.data(), buf.size(), params, nparams);
    source = buf.c_str();
  }
  int n = 0;
  auto put = [&](char c) {
    if (n < room) out[n++] = c;
  };
  for (size_t i = 0; i < source.size() && n < room;) {
    char c = source[i];
    if (c != '<' && c != '^') {
      put(c);
      ++i;
      continue;
    }
    size_t end = source.find_first_of(">^", i + 1);
    std::string spec =
        source.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    i = end == std::string::npos ? source.size() : end + 1;
    VREL_include_param own[VREL_INCLUDE_PARAMS * 2];
    int nown = 0;
    std::string file = parse_spec(spec, own, nown);
    for (int k = 0; k < nparams && nown < VREL_INCLUDE_PARAMS * 2; ++k) own[nown++] = params[k];
    if (!take_include_budget()) continue;
    const char *dirs = _vrel_kio()->getenv("VREL_INCLUDE_PATH");
    char found[VREL_NAME_MAX] = "";
    int fd = _VREL_open_install_file(file.c_str(), dirs ? dirs : ".:%{HOME}:%{VREL_ROOT}", found,
                                     sizeof found);
    if (fd < 0) {
      include_message("Unable to include <%s>\n", spec.c_str());
      continue;
    }
    std::string body;
    bool fits = read_all(fd, body, static_cast<size_t>(room - n));
    _vrel_kio()->close(fd);
    bytes_left -= std::min(bytes_left, body.size());
    if (!fits) {
      include_message("Unable to include <%s>\n", spec.c_str());
      continue;
    }
    bool cycle = include_depth >= VREL_INCLUDE_DEPTH;
    for (int k = 0; k < include_depth && !cycle; ++k) cycle = including[k] == found;
    if (cycle) {
      _vrel_message(
          "VREL: include of <%s> skipped: included from itself or nested deeper "
          "than %d files\n",
          found, VREL_INCLUDE_DEPTH);
      continue;
    }
    body = strip_comments(body);
    include_message("Included %d bytes from <%s>\n", found, static_cast<int>(body.size()));
    including[include_depth++] = found;
    n += append_string(out + n, body.c_str(), room - n, own, nown);
    --include_depth;
  }
  if (n < room) out[n] = '\0';
  return n;
}

}  // namespace

extern "C" char *_VREL_expand_include_string(const char *value, int expand) {
  if (value == nullptr) return nullptr;
  if (!expand && strpbrk(value, "<^") == nullptr) return const_cast<char *>(value);
  char buffer[VREL_VALUE_MAX];
  buffer[0] = '\0';
  int n = _VREL_append_string(buffer, value, sizeof buffer - 1, nullptr, 0);
  buffer[n] = '\0';
  if (expand) {
    _vrel_init_env(_VREL_mod_env, nullptr);
    _VREL_expand_text(buffer, sizeof buffer, _VREL_mod_env, VREL_EXP_PROTECT);
  }
  if (strcmp(buffer, value) != 0) _vrel_message("Expanded\n%s\nto\n%s\n", value, buffer);
  return strdup(buffer);
}

extern "C" char *getenv_vrel_included(VREL_cached_env *record, int expand) {
  if (record->value != nullptr) return record->value;
  const char *value = _vrel_getenv(record->name, nullptr);
  if (value == nullptr) return nullptr;
  char *result = _VREL_expand_include_string(value, expand);
  record->value = result == value ? strdup(value) : result;
  return record->value;
}

extern "C" void _vrel_forget_cached(VREL_cached_env *record) {
  free(record->value);
  record->value = nullptr;
}
