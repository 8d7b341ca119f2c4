// The private environment, the program's own arguments, the environment file and the
// variable tables.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "vrel_module.h"

namespace {

// Keeps a private list of variables that hides the real environment, reads the program's
// arguments, applies the environment file and fills the variable tables. A lookup goes through the
// private list, then the real environment, then the caller's table. VREL_env_init applies the
// file's settings and then stores the arguments in the same list under argv(i) names. Removed
// nodes stay linked with a NULL name, so walks over the list must test the name before comparing
// it.
struct EnvNode {
  char *name;  // NULL once removed; the node is reused by the next new name
  char *value;
  EnvNode *next;
};
EnvNode *env_chain = nullptr;

// Program arguments from /proc/PID/cmdline.
char arg_text[4097];
// Points into arg_text, so reading the arguments again overwrites strings that _VREL_getarg
// returned earlier.
char *arg_ptr[2049];
// -1 means not read yet. A failed read leaves 0, so it is not tried again until _vrel_reset_args.
int arg_count = -1;

void read_args() {
  arg_count = 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(getpid()));
  VREL_kio_table *kio = _vrel_kio();
  int fd = kio->open != nullptr ? kio->open(path, O_RDONLY) : -1;
  if (fd < 0) return;
  ssize_t total = 0;
  // One read may return only a part, so it repeats until end of file, an error or 4096 bytes. The
  // extra byte of arg_text takes the NUL that ends an argument cut there.
  while (total < 4096) {
    ssize_t n = kio->read(fd, arg_text + total, static_cast<size_t>(4096 - total));
    if (n <= 0) break;
    total += n;
  }
  kio->close(fd);
  arg_text[total] = '\0';
  // Arguments are separated by NULs: "ls", NUL, "-l", NUL is 6 bytes and gives pointers at offsets
  // 0 and 3.
  for (ssize_t i = 0; i < total && arg_count < 2048;) {
    arg_ptr[arg_count++] = arg_text + i;
    i += static_cast<ssize_t>(strlen(arg_text + i)) + 1;
  }
}

// Skips the private list, which lets callers tell a real variable from one set here.
const char *real_getenv(const char *name) {
  VREL_kio_table *kio = _vrel_kio();
  return kio->getenv != nullptr ? kio->getenv(name) : getenv(name);
}

void copy_value(VREL_env_var &v, const char *text) {
  snprintf(v.value, sizeof v.value, "%s", text);
  v.set = 1;
}

const char *const process_names[VREL_PROCESS_VARS] = {
    "DATE", "TIME", "$", "PID", "PROGRAM", "HOST", "TID", "TASKID", "VREL_COUNT"};
const char *const file_names[4] = {"FN", "FFN", "FD", "FS"};

}  // namespace

extern "C" {
VREL_env_var _VREL_mod_env[VREL_PROCESS_VARS + 1] = {
    {"DATE", 0, ""}, {"TIME", 0, ""}, {"$", 0, ""},      {"PID", 0, ""},        {"PROGRAM", 0, ""},
    {"HOST", 0, ""}, {"TID", 0, ""},  {"TASKID", 0, ""}, {"VREL_COUNT", 0, ""}, {nullptr, 0, ""}};
int _VREL_COUNT = 0;
}

// The four file names must come first and in this order, because _vrel_init_env fills them by
// position starting at FN. The table needs room for the closing NULL entry too.
extern "C" void vrel_per_file_table(VREL_env_var table[VREL_FILE_VARS + 1]) {
  int i = 0;
  for (const char *n : file_names) table[i++] = VREL_env_var{n, 0, ""};
  for (const char *n : process_names) table[i++] = VREL_env_var{n, 0, ""};
  table[i] = VREL_env_var{nullptr, 0, ""};
}

// The result is not the caller's to free. One from the private list is valid only until that name
// is set again or removed.
extern "C" char *_vrel_getenv(const char *name, VREL_env_var *table) {
  if (name == nullptr) return nullptr;
  for (EnvNode *n = env_chain; n != nullptr; n = n->next) {
    if (n->name != nullptr && strcmp(n->name, name) == 0) return n->value;
  }
  if (const char *v = real_getenv(name)) return const_cast<char *>(v);
  if (table == nullptr) return nullptr;
  for (VREL_env_var *v = table; v->name != nullptr; ++v) {
    if (strcmp(v->name, name) == 0) {
      if (!v->set) return nullptr;
      // Handing out the table's value advances the counter, but the text changes only at the next
      // _vrel_init_env: with "3" in the table, 3 is returned and the counter becomes 4.
      if (strcmp(name, "VREL_COUNT") == 0) ++_VREL_COUNT;
      return v->value;
    }
  }
  return nullptr;
}

// Stores copies of both strings, with a NULL value kept as an empty one. A known name gets its
// value replaced in place; a new name takes the first removed node, or else a new node at the
// head.
extern "C" void _vrel_putenv(const char *name, const char *value) {
  if (name == nullptr) return;
  EnvNode *free_node = nullptr;
  for (EnvNode *n = env_chain; n != nullptr; n = n->next) {
    if (n->name != nullptr && strcmp(n->name, name) == 0) {
      free(n->value);
      n->value = strdup(value != nullptr ? value : "");
      return;
    }
    if (n->name == nullptr && free_node == nullptr) free_node = n;
  }
  if (free_node == nullptr) {
    free_node = static_cast<EnvNode *>(calloc(1, sizeof(EnvNode)));
    if (free_node == nullptr) return;
    free_node->next = env_chain;
    env_chain = free_node;
  }
  free_node->name = strdup(name);
  free_node->value = strdup(value != nullptr ? value : "");
}

// Returns 1 when a private entry was removed. Later lookups of the name then reach the real
// environment again.
extern "C" int _vrel_unputenv(const char *name) {
  if (name == nullptr) return 0;
  for (EnvNode *n = env_chain; n != nullptr; n = n->next) {
    if (n->name != nullptr && strcmp(n->name, name) == 0) {
      free(n->name);
      free(n->value);
      n->name = nullptr;
      n->value = nullptr;
      return 1;
    }
  }
  return 0;
}

extern "C" char *_VREL_getarg(int i) {
  if (arg_count < 0) read_args();
  if (i < 0 || i >= arg_count) return nullptr;
  return arg_ptr[i];
}

extern "C" void _vrel_reset_args(void) { arg_count = -1; }

namespace {

// One line of the environment file: NAME=VALUE, NAME?=VALUE, NAME<=VALUE, NAME>=VALUE.
void apply_line(const std::string &line) {
  // Splits at the first '=', so the value may contain more of them; a line without one is ignored.
  // With A holding "a", "A>=:b" gives "a:b" and "A<=b:" gives "b:a".
  size_t eq = line.find('=');
  if (line.empty() || eq == std::string::npos) return;
  std::string name = line.substr(0, eq);
  std::string value = line.substr(eq + 1);
  char op = '=';
  if (!name.empty() && (name.back() == '?' || name.back() == '<' || name.back() == '>')) {
    op = name.back();
    name.pop_back();
  }
  const char *current = _vrel_getenv(name.c_str(), nullptr);
  std::string result;
  switch (op) {
    case '?':
      // Only the real environment counts here; a value in the private list does not stop the
      // assignment.
      if (real_getenv(name.c_str()) != nullptr) return;
      result = value;
      break;
    case '<':
      result = current != nullptr ? value + current : value;
      break;
    case '>':
      result = current != nullptr ? std::string(current) + value : value;
      break;
    default:
      result = value;
  }
  // Keeps the value to 2047 characters, the most a table value can hold.
  if (result.size() > VREL_VALUE_MAX - 1) result.resize(VREL_VALUE_MAX - 1);
  _vrel_putenv(name.c_str(), result.c_str());
}

void read_environment_file() {
  const char *file = real_getenv("VREL_ENVIRONMENT");
  if (file == nullptr) return;
  char path[VREL_NAME_MAX];
  snprintf(path, sizeof path, "%s", file);
  // The table has to be filled before the path is expanded, since the path may refer to its
  // variables.
  _vrel_init_env(_VREL_mod_env, nullptr);
  _VREL_expand_string(path, sizeof path, _VREL_mod_env, 0);
  // Its settings are configuration whose commands run: a file planted by someone else is
  // refused like an include.
  VREL_kio_table *kio = _vrel_kio();
  int fd = _vrel_open_trusted_config(path, "environment file");
  // Covers both a file that does not exist and a refused one; either way no setting is applied.
  if (fd < 0) return;
  char text[4096];
  ssize_t total = 0;
  while (total < static_cast<ssize_t>(sizeof text)) {
    ssize_t n = kio->read(fd, text + total, sizeof text - static_cast<size_t>(total));
    if (n <= 0) break;
    total += n;
  }
  kio->close(fd);
  if (total == static_cast<ssize_t>(sizeof text)) --total;
  std::string line;
  for (ssize_t i = 0; i < total; ++i) {
    char c = text[i];
    if (c == '\\') {
      // A backslash takes the next character literally, so an escaped newline becomes part of the
      // value instead of ending the line.
      if (i + 1 < total) line += text[++i];
      continue;
    }
    if (c == '\n') {
      apply_line(line);
      line.clear();
      continue;
    }
    line += c;
  }
  // Applies a last line that has no newline; an empty one is ignored by apply_line.
  apply_line(line);
}

}  // namespace

// The file comes first, so an argv(i) setting in it is replaced by the real argument of that
// number.
extern "C" void VREL_env_init(void) {
  read_environment_file();
  for (int i = 0;; ++i) {
    const char *arg = _VREL_getarg(i);
    if (arg == nullptr) break;
    char name[32];
    snprintf(name, sizeof name, "argv(%d)", i);
    _vrel_putenv(name, arg);
  }
}

extern "C" void _vrel_init_env(VREL_env_var *table, const char *file_name) {
  if (table == nullptr) return;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[128];
  for (VREL_env_var *v = table; v->name != nullptr; ++v) {
    const char *n = v->name;
    if (strcmp(n, "$") == 0 || strcmp(n, "PID") == 0) {
      snprintf(buf, sizeof buf, "%d", static_cast<int>(getpid()));
      copy_value(*v, buf);
    } else if (strcmp(n, "PROGRAM") == 0) {
      const char *arg0 = _VREL_getarg(0);
      const char *slash = arg0 != nullptr ? strrchr(arg0, '/') : nullptr;
      copy_value(*v, slash != nullptr ? slash + 1 : "");
    } else if (strcmp(n, "TID") == 0) {
      snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(_vrel_thread_id()));
      copy_value(*v, buf);
    } else if (strcmp(n, "TASKID") == 0) {
      snprintf(buf, sizeof buf, "%d", _vrel_get_taskid());
      copy_value(*v, buf);
    } else if (strcmp(n, "VREL_COUNT") == 0) {
      snprintf(buf, sizeof buf, "%d", _VREL_COUNT);
      copy_value(*v, buf);
    } else if (strcmp(n, "HOST") == 0) {
      char host[81] = "";
      gethostname(host, 80);
      // gethostname need not end a cut name with a NUL. The name is then shortened at its first
      // dot: "node1.site" becomes "node1".
      host[80] = '\0';
      if (char *dot = strchr(host, '.')) *dot = '\0';
      copy_value(*v, host);
    } else if (strcmp(n, "DATE") == 0) {
      // tm_mon counts from 0 and tm_year from 1900: 5 March 2024 has 2 and 124, and gives
      // 03-05-24.
      snprintf(buf, sizeof buf, "%2.2d-%2.2d-%2.2d", local.tm_mon + 1, local.tm_mday,
               local.tm_year % 100);
      copy_value(*v, buf);
    } else if (strcmp(n, "TIME") == 0) {
      snprintf(buf, sizeof buf, "%2.2d:%2.2d:%2.2d", local.tm_hour, local.tm_min, local.tm_sec);
      copy_value(*v, buf);
    } else if (strcmp(n, "FN") == 0 && file_name != nullptr) {
      const char *slash = strrchr(file_name, '/');
      const char *fn = slash != nullptr ? slash + 1 : file_name;
      // Fills FN and the three entries after it by position, stopping if the table ends early.
      // "out/a.b.dat" gives FN "a.b.dat", FFN the whole name, FD "out" and FS "dat".
      copy_value(v[0], fn);
      if (v[1].name == nullptr) break;
      copy_value(v[1], file_name);
      if (v[2].name == nullptr) break;
      if (slash == nullptr) {
        copy_value(v[2], "./");
      } else {
        std::string dir(file_name, static_cast<size_t>(slash - file_name));
        copy_value(v[2], dir.c_str());
      }
      if (v[3].name == nullptr) break;
      // Searches only the last path component, so a dot in a directory name is not taken for a
      // suffix.
      const char *dot = strrchr(fn, '.');
      copy_value(v[3], dot != nullptr ? dot + 1 : "");
      // Steps over the three entries just filled; the loop's own increment moves past FS.
      v += 3;
    }
  }
}
