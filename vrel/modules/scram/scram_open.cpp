// scram open and close: the main file (partition 0) through the module's own child stack,
// the other partitions through stacks of their own, and the layout that every open of a
// logical file in the process shares, new from the options or read from the meta file
// (scram_meta.cpp). Also the module's private fcntl commands and its option table.
//
// Decisions of this module:
// - The opens of one logical file in a process (the main file by device and inode number)
//   share one layout: a second open sees the data of the first, its O_TRUNC empties the file
//   for both, and each close writes the layout. Each open has children of its own.
// - Names made from the file name (partition names, the meta name) are expanded with
//   variables only: back-quoted commands never run from them, since the file name comes from
//   the application.
// - What a meta file records is data: a module list that holds a back-quote (or a variable
//   value that does) is refused, since modules expand some option values again; a partition
//   name that is an absolute path or climbs with ".." is used only when the configuration of
//   this open gives that very name for the partition.
// - The layout is written into the meta file at the open of a new logical file, at every
//   block change, fsync, flush, dump and close.
// - Files the layout creates (the meta file, partitions) get the permission bits of the main
//   file; an existing meta file keeps its own.
// - Every open opens its partitions in the open itself, and creates those never created yet
//   (an earlier open may have recorded them so): a transfer never builds a stack, since stack
//   building is serialised by the library's global lock, which a transfer holding the file's
//   lock cannot wait for. Only a layout made from the options here empties what it creates,
//   so that a meta file cannot empty a file by naming it. Only partitions that hold data must
//   open; one that does not and cannot be opened is skipped by later blocks.
// - Partitions never get O_APPEND, O_TRUNC or O_EXCL, nor the main file O_APPEND and O_TRUNC:
//   appends and truncation are placed by the layout, and nothing is emptied before the meta
//   file has been found sound. A write-only open asks for reading too (page moves read the
//   old partitions), falling back to write-only when that is refused.
// - Lists are split without cutting items; a partition name or a joined partition text
//   beyond 2047 bytes, or a meta name beyond 511 bytes, fails the open.
// - Every partition of a new logical file needs a name of its own (after expansion): a layout
//   that names one file twice fails the open instead of striping two partitions into one
//   file.
// - A new logical file over a main file that already holds data keeps those bytes: the first
//   block covers them, so that a later write does not zero them.
// - An open to stat or remove a file creates nothing: without a meta file the file is taken
//   as one partition.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "child_call.h"
#include "output_naming.h"
#include "scram.h"
#include "vrel_runtime.h"

namespace {
constexpr size_t kNameMax = 2047;
}  // namespace

bool scram_expand_name(char *buf, size_t size, const char *file) {
  VREL_env_var table[VREL_FILE_VARS + 1];
  vrel_per_file_table(table);
  _vrel_init_env(table, file);
  _VREL_expand_text(buf, size, table, VREL_EXP_NO_COMMANDS);
  return strlen(buf) <= kNameMax;
}

std::string scram_meta_path(const char *meta_text, const char *file) {
  char buf[2 * VREL_NAME_MAX];
  snprintf(buf, sizeof buf, "%s", meta_text != nullptr ? meta_text : "");
  scram_expand_name(buf, sizeof buf, file);
  return buf;
}

namespace {

constexpr const char *kStem = "scram";

// The process's layouts, and the lock of that list (taken before a layout's own lock).
scram_layout *g_layouts = nullptr;
pthread_mutex_t g_layouts_lock = PTHREAD_MUTEX_INITIALIZER;

FILE *out(scram_state *s) { return scram_out(s->lay); }

char *dup(const std::string &s) { return strdup(s.c_str()); }

// n items of text split at sep; an empty or missing item takes the default (when given), and
// each item given becomes the default for the ones after it.
std::vector<std::string> split_list(const char *text, char sep, int n, const char *def) {
  std::vector<std::string> items;
  std::string current = def != nullptr ? def : "";
  const char *p = text != nullptr ? text : "";
  for (int i = 0; i < n; ++i) {
    std::string item;
    while (*p != '\0' && *p != sep) item += *p++;
    if (*p == sep) ++p;
    if (item.empty()) {
      items.push_back(def != nullptr ? current : "");
    } else {
      items.push_back(item);
      if (def != nullptr) current = item;
    }
  }
  return items;
}

void put_vars(scram_layout *L, scram_part *p) {
  for (int k = 0; k < L->nvars; ++k)
    _vrel_putenv(L->var_names[k], p->values[k] != nullptr ? p->values[k] : "");
}

void unput_vars(scram_layout *L) {
  for (int k = 0; k < L->nvars; ++k) _vrel_unputenv(L->var_names[k]);
}

bool fstat_child(VREL_info *child, struct stat64 *st) {
  VREL_packet pk;
  VREL_packet_prepare(&pk, VREL_CODE_FSTAT64);
  pk.stat_buf = st;
  return vrel_child_call(child, &VREL_ep::fstat64, &pk, kStem, __LINE__) == 0;
}

int64_t fstat_size(VREL_info *child) {
  struct stat64 st;
  return fstat_child(child, &st) ? st.st_size : 0;
}

int child_fcntl(VREL_info *child, int cmd, void *arg, int64_t length, int *err = nullptr) {
  VREL_packet pk;
  VREL_packet_prepare(&pk, VREL_CODE_FCNTL);
  pk.cmd = cmd;
  pk.arg = arg;
  pk.length = length;
  errno = 0;
  const int r = vrel_child_call(child, &VREL_ep::fcntl, &pk, kStem, __LINE__);
  if (err != nullptr) *err = r < 0 ? (pk.aio_errno != 0 ? pk.aio_errno : (errno != 0 ? errno : EIO)) : 0;
  return r;
}

void free_part_texts(scram_part *p) {
  free(p->name);
  free(p->modules);
  free(p->altname);
  for (char *&v : p->values) {
    free(v);
    v = nullptr;
  }
  p->name = p->modules = p->altname = nullptr;
}

// The open flags of a partition's child: the application's, without the ones the layout
// places itself; a write-only open reads too when `read_too`; `create` adds O_CREAT, and
// `empty` O_TRUNC.
int partition_flags(int oflags, bool create, bool empty, bool read_too) {
  int f = oflags & ~(O_APPEND | O_TRUNC | O_CREAT | O_EXCL);
  if (read_too && (f & O_ACCMODE) == O_WRONLY) f = (f & ~O_ACCMODE) | O_RDWR;
  if (create) f |= O_CREAT;
  if (create && empty) f |= O_TRUNC;
  return f;
}

// The partitions of a new logical file as this open's options lay them out: names (after
// expansion with the partitions' variable values), module lists, caps and variables.
struct Plan {
  int err = 0;
  std::vector<std::string> names, modules, caps;
  std::vector<std::string> var_names;
  std::vector<std::vector<std::string>> values;  // by variable, then partition
};

Plan plan_partitions(const VREL_stack_entry *entry, const char *name, int T) {
  Plan plan;
  const char *partition = entry->strs[SCRAM_S_PARTITION] ? entry->strs[SCRAM_S_PARTITION] : "";
  const std::string joined = std::string(name) + ":" + partition;
  if (joined.size() > kNameMax) {
    plan.err = ENAMETOOLONG;
    return plan;
  }
  plan.names = split_list(joined.c_str(), ':', T, name);
  plan.caps = split_list(entry->strs[SCRAM_S_PSIZES] ? entry->strs[SCRAM_S_PSIZES] : "-1", ':', T, "-1");
  const char *modules = entry->strs[SCRAM_S_MODULES] ? entry->strs[SCRAM_S_MODULES] : "ulvan";
  for (int i = 0; i < T; ++i) {
    std::string &n = plan.names[i];
    std::string list = modules;
    const size_t open = n.find('[');
    if (open != std::string::npos && n.back() == ']') {
      list = n.substr(open + 1, n.size() - open - 2);
      n.resize(open);
    }
    plan.modules.push_back(i == 0 ? " " : list);
  }
  if ((entry->flags & SCRAM_OPT_VARIABLE) && entry->strs[SCRAM_S_VARIABLE] != nullptr) {
    for (const std::string &item : split_list(entry->strs[SCRAM_S_VARIABLE], ';', SCRAM_MAX_VARS, nullptr)) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos || plan.var_names.size() >= SCRAM_MAX_VARS) continue;
      plan.var_names.push_back(item.substr(0, eq));
      plan.values.push_back(split_list(item.c_str() + eq + 1, ':', T, ""));
    }
  }
  for (int i = 1; i < T; ++i) {
    char buf[2 * VREL_NAME_MAX];
    snprintf(buf, sizeof buf, "%s", plan.names[i].c_str());
    for (size_t k = 0; k < plan.var_names.size(); ++k)
      _vrel_putenv(plan.var_names[k].c_str(), plan.values[k][i].c_str());
    const bool fits = scram_expand_name(buf, sizeof buf, name);
    for (const std::string &v : plan.var_names) _vrel_unputenv(v.c_str());
    if (!fits) {
      plan.err = ENAMETOOLONG;
      return plan;
    }
    plan.names[i] = buf;
  }
  return plan;
}

// A name that reaches outside the working directory: absolute, or with a ".." component.
bool leaves_working_directory(std::string_view n) {
  if (!n.empty() && n.front() == '/') return true;
  for (size_t at = 0; at <= n.size();) {
    size_t end = n.find('/', at);
    if (end == std::string_view::npos) end = n.size();
    if (n.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" {

void _scram_get_part_altname(scram_state *s, scram_part *p) {
  VREL_info *child = s->kids[p->index];
  char buf[SCRAM_ALT_NAME] = "";
  if (child == nullptr || child_fcntl(child, VREL_FCNTL_GET_ALT_NAME, buf, sizeof buf) < 1) buf[0] = '\0';
  free(p->altname);
  p->altname = strdup(buf);
}

void _scram_get_part_size(scram_state *s, scram_part *p, int unlink_switch) {
  VREL_info *child = s->kids[p->index];
  if (child == nullptr) return;
  p->size = fstat_size(child);
  _scram_get_part_altname(s, p);
  if (unlink_switch) child_fcntl(child, VREL_FCNTL_MARK_AS_UNLINK, nullptr, 0);
}

int _scram_open_partition_child(scram_state *s, scram_part *p) {
  scram_layout *L = s->lay;
  const bool create = p->state == 0;
  auto *stack = static_cast<VREL_stack_entry *>(calloc(VREL_STACK_MAX, sizeof(VREL_stack_entry)));
  vrel_extra ex{};
  ex.marker = VREL_EXTRA_MARKER;
  ex.bufsiz = 1;
  // A list read back from a meta file is data: the core expands it without commands and
  // refuses options that would run a program.
  ex.flags = VREL_EXTRA_IGNORE_FILES | (p->modules_read ? VREL_EXTRA_DATA_MODULES : 0);
  ex.modules = p->modules;
  VREL_info *child = nullptr;
  if (stack != nullptr) {
    put_vars(L, p);
    stack[0].module = -1;
    int built;
    if (p->modules == nullptr || p->modules[0] == '\0' || strcmp(p->modules, " ") == 0) {
      _VREL_copy_stack(stack, s->child_stack, VREL_STACK_MAX);
      built = _vrel_reload_stack(stack, p->name);
    } else {
      built = _VREL_get_stack(p->name, stack, &ex, nullptr, 0) > 0 ? 0 : -1;
    }
    if (built == 0) {
      stack[0].parent = L->slot;
      const int mode = create ? L->create_mode : s->mode;
      const bool empty = L->fresh != 0;
      child = VRELVREL_open(stack, p->name, partition_flags(s->oflags, create, empty, true), mode, &ex);
      if (child == nullptr && ex.error == EACCES && (s->oflags & O_ACCMODE) == O_WRONLY) {
        ex.error = 0;
        child = VRELVREL_open(stack, p->name, partition_flags(s->oflags, create, empty, false), mode, &ex);
      }
    } else if (ex.error == 0) {
      ex.error = EINVAL;
    }
    _VREL_clear_stack(stack, VREL_STACK_MAX);
    free(stack);
    unput_vars(L);
  } else {
    ex.error = ENOMEM;
  }
  if (child != nullptr) {
    s->kids[p->index] = child;
    child->parent = s->self;
      if (create) {
      p->state = 1;
      p->size = L->fresh ? 0 : fstat_size(child);
    }
    if (p->altname == nullptr || p->altname[0] == '\0') _scram_get_part_altname(s, p);
    if (L->unlink_remembered) child_fcntl(child, VREL_FCNTL_MARK_AS_UNLINK, nullptr, 0);
    return 0;
  }
  fprintf(out(s), "scram module : open failure : partition %d of file %s errno=%d\n", p->index,
          L->altname, ex.error);
  fprintf(out(s), "     partition name   =%s\n", p->name != nullptr ? p->name : "");
  fprintf(out(s), "     partition modules=%s\n", p->modules != nullptr ? p->modules : "");
  s->kid_failed[p->index] = 1;
  if (create) p->state = -1;
  errno = ex.error != 0 ? ex.error : EIO;
  return -1;
}

VREL_info *scram_part_child(scram_state *s, scram_part *p) { return s->kids[p->index]; }

int scram_open_part(scram_part *p, scram_state *s, int first) {
  scram_layout *L = s->lay;
  if (first) {
    s->kids[0] = s->main;
    free(p->name);
    p->name = strdup(L->altname);
    p->state = 1;
    _scram_get_part_size(s, p, L->unlink_remembered);
    return 0;
  }
  return s->kids[p->index] != nullptr || _scram_open_partition_child(s, p) == 0 ? 0 : -1;
}

}  // extern "C"

namespace {

// Frees what the layout holds; its opens are gone.
void free_layout(scram_layout *L) {
  for (int i = 0; i < L->nparts_alloc && L->parts != nullptr; ++i) free_part_texts(&L->parts[i]);
  scram_free_blocks(L);
  if (L->meta_fd >= 0) _vrel_kio()->close(L->meta_fd);
  if (L->stats_owned) VREL_fclose(L->stats, 0);
  for (char *&n : L->var_names) free(n);
  free(L->page);
  free(L->parts);
  free(L->meta_name);
  free(L->meta_expanded);
  free(L->meta_bytes);
  free(L);
}

void unlink_open(scram_layout *L, scram_state *s) {
  for (scram_state **at = &L->opens; *at != nullptr; at = &(*at)->next) {
    if (*at == s) {
      *at = s->next;
      break;
    }
  }
  --L->users;
}

// Closes this open's children (the partitions' first, the main child last) and frees the
// open; the result is the main child's close. The caller holds the list lock.
int release_open(VREL_info *info, scram_state *s, VREL_packet *packet) {
  VREL_packet local;
  if (packet == nullptr) {
    VREL_packet_prepare(&local, VREL_CODE_CLOSE);
    local.printed = -1;
    packet = &local;
  }
  for (int i = SCRAM_MAX_PARTS - 1; i >= 1; --i)
    if (s->kids[i] != nullptr) vrel_child_close(s->kids[i], packet, kStem, __LINE__);
  int r = 0;
  if (s->main != nullptr) r = vrel_child_close(s->main, packet, kStem, __LINE__);
  _VREL_clear_stack(s->child_stack, VREL_STACK_MAX);
  scram_layout *L = s->lay;
  if (L != nullptr) {
    _vrel_lock(&L->lock);
    unlink_open(L, s);
    const bool last = L->users == 0;
    _vrel_unlock(&L->lock);
    if (last) {
      for (scram_layout **at = &g_layouts; *at != nullptr; at = &(*at)->next_layout) {
        if (*at == L) {
          *at = L->next_layout;
          break;
        }
      }
      free_layout(L);
    }
  }
  free(s);
  if (info->lock != nullptr) _vrel_unlock(info->lock);
  free(info);
  return r;
}

VREL_info *open_failed(VREL_info *info, scram_state *s, vrel_extra *extra, int err) {
  release_open(info, s, nullptr);
  if (extra != nullptr) extra->error = err;
  errno = err;
  return nullptr;
}

bool holds_data(scram_layout *L, const scram_part &p) {
  if (p.size > 0) return true;
  for (scram_block *b = L->first; b != nullptr; b = b->next)
    if (b->pages[p.index] > 0) return true;
  return false;
}

// Opens this open's children of the partitions, creating those never created yet: the
// stacks are built here, in the open, and never by a transfer (stack building shares the
// private environment with every open of the process and is serialised by the library's
// global lock, which a transfer holding the file's lock cannot wait for). A partition with
// cap 0 is never used; an open to stat opens none, one to remove the file creates none. Only
// a partition that holds data must open: 0, or an errno value.
int open_partitions(scram_state *s) {
  scram_layout *L = s->lay;
  if (s->stat_only && (s->oflags & O_PATH)) return 0;
  for (int i = 1; i < L->npart; ++i) {
    scram_part &p = L->parts[i];
    if (s->kids[i] != nullptr || s->kid_failed[i] || p.cap == 0 || p.state == -1) continue;
    if (p.state == 0 && s->stat_only) continue;
    if (_scram_open_partition_child(s, &p) != 0 && holds_data(L, p)) return errno != 0 ? errno : EIO;
  }
  return 0;
}

// Lays out a new logical file from the options.
int new_layout(scram_state *s, VREL_stack_entry *entry, const char *name, int T) {
  scram_layout *L = s->lay;
  Plan plan = plan_partitions(entry, name, T);
  if (plan.err != 0) return plan.err;
  L->fresh = 1;
  L->parts = static_cast<scram_part *>(calloc(static_cast<size_t>(T), sizeof(scram_part)));
  if (L->parts == nullptr) return ENOMEM;
  L->nparts_alloc = T;
  L->npart = T;
  for (size_t k = 0; k < plan.var_names.size(); ++k) L->var_names[k] = dup(plan.var_names[k]);
  L->nvars = static_cast<int>(plan.var_names.size());
  for (int i = 0; i < T; ++i) {
    scram_part &p = L->parts[i];
    p.index = i;
    p.name = dup(plan.names[i]);
    p.modules = dup(plan.modules[i]);
    p.cap = VREL_str_to_long(plan.caps[i].c_str());
    for (int k = 0; k < L->nvars; ++k) p.values[k] = dup(plan.values[k][i]);
  }
  if (L->npb_first > T) L->npb_first = T;
  if (L->npb_first < 1) L->npb_first = L->npart;
  // Two partitions in one file would overwrite each other (and a new partition is emptied
  // when it is created): every partition needs a name of its own.
  for (int i = 1; i < T; ++i) {
    for (int j = 0; j < i; ++j) {
      if (strcmp(L->parts[i].name, j == 0 ? name : L->parts[j].name) != 0) continue;
      fprintf(out(s), "scram module : partition %d has the name of partition %d : %s\n", i, j,
              L->parts[i].name);
      return EINVAL;
    }
  }
  scram_open_part(&L->parts[0], s, 1);
  open_partitions(s);
  scram_block *b = scram_open_block(s);
  if (b == nullptr) return ENOSPC;
  s->position = 0;
  L->size = fstat_size(s->main);
  b->size = L->size;
  scram_update_part_npages(s, b);
  const int err = _scram_write_meta(s, 0);
  return err;
}

// A layout read from a meta file: partition names that reach outside the working directory
// must be the ones this open's configuration gives; the partitions that hold data are
// opened. 0, or an errno value.
int check_and_open_recorded(scram_state *s, VREL_stack_entry *entry, const char *name, int T) {
  scram_layout *L = s->lay;
  Plan plan;
  for (int i = 1; i < L->npart; ++i) {
    scram_part &p = L->parts[i];
    // Option values reach modules that expand them again (statistics names): a recorded
    // module list or variable value holds no back-quote.
    bool quoted = p.modules != nullptr && strchr(p.modules, '`') != nullptr;
    for (int k = 0; k < L->nvars; ++k) quoted = quoted || (p.values[k] && strchr(p.values[k], '`'));
    if (quoted) {
      fprintf(out(s),
              "scram module : the meta file %s gives partition %d a module list or variable "
              "value that holds a back-quoted command : refused\n",
              L->meta_expanded, i);
      return EACCES;
    }
    if (p.name == nullptr || !leaves_working_directory(p.name)) continue;
    if (plan.names.empty()) plan = plan_partitions(entry, name, T);
    if (plan.err == 0 && i < static_cast<int>(plan.names.size()) && plan.names[i] == p.name) continue;
    fprintf(out(s),
            "scram module : the meta file %s names %s for partition %d, which the configuration "
            "does not give (an absolute path or ..) : refused\n",
            L->meta_expanded, p.name, i);
    return EACCES;
  }
  return 0;
}

// A layout for a file that has no meta file and gets none (an open to stat or remove it):
// the file itself is its one partition.
int plain_layout(scram_state *s) {
  scram_layout *L = s->lay;
  L->parts = static_cast<scram_part *>(calloc(1, sizeof(scram_part)));
  if (L->parts == nullptr) return ENOMEM;
  L->nparts_alloc = L->npart = 1;
  L->npb_first = L->npb_later = 1;
  L->parts[0].cap = -1;
  scram_open_part(&L->parts[0], s, 1);
  scram_block *b = scram_open_block(s);
  if (b == nullptr) return ENOSPC;
  L->size = b->size = L->parts[0].size;
  scram_update_part_npages(s, b);
  return 0;
}

// An open that empties the file: O_TRUNC with write access (POSIX leaves it open for a
// read-only open), not one to stat or remove.
bool truncating(const scram_state *s) {
  return (s->oflags & O_TRUNC) && (s->oflags & O_ACCMODE) != O_RDONLY && !s->stat_only;
}

// A new layout record from the options of the first open.
scram_layout *make_layout(VREL_stack_entry *entry) {
  auto *L = static_cast<scram_layout *>(calloc(1, sizeof(scram_layout)));
  if (L == nullptr) return nullptr;
  _vrel_mutex_init(&L->lock);
  L->slot = entry->module;
  L->meta_fd = -1;
  L->meta_mode = -1;
  L->create_mode = 0644;
  L->meta_name = strdup(entry->strs[SCRAM_S_META] != nullptr ? entry->strs[SCRAM_S_META] : "");
  L->page_size = entry->ints[SCRAM_I_PAGE_SIZE];
  long npb[2] = {0, 0};
  VREL_str_to_long_vector(entry->strs[SCRAM_S_NPB] != nullptr ? entry->strs[SCRAM_S_NPB] : "1", npb, 2);
  L->npb_first = npb[0] > 0 ? static_cast<int>(npb[0]) : 1;
  L->npb_later = npb[1] > 0 ? static_cast<int>(npb[1]) : L->npb_first;
  L->stats_on = (entry->flags & SCRAM_OPT_STATS) != 0;
  static const struct {
    int64_t bit, unit;
    char letter;
  } units[] = {{0x1000, int64_t{1} << 10, 'k'}, {0x2000, int64_t{1} << 20, 'm'},
               {0x4000, int64_t{1} << 30, 'g'}, {0x8000, int64_t{1} << 40, 't'}};
  L->unit = 1;
  L->unit_letter = ' ';
  for (const auto &u : units) {
    if (entry->flags & u.bit) {
      L->unit = u.unit;
      L->unit_letter = u.letter;
    }
  }
  char *path = unique_fname("zeltk", "vrel", entry->strs[SCRAM_S_STATS], "txt", 0);
  int shared = 0;
  if (path != nullptr) L->stats = VREL_fopen(path, "w", &shared, 0);
  free(path);
  L->stats_owned = L->stats != nullptr;
  if (L->stats == nullptr) L->stats = VREL_file;
  L->compress = (entry->flags & SCRAM_OPT_COMPRESS) != 0;
  for (int i = 0; i < SCRAM_NSAP; ++i) {
    VREL_packet_prepare(&L->saps[i].pkt, VREL_CODE_READ);
    L->saps[i].slot = i;
  }
  return L;
}

// The layout of the main file st whose meta file is the file at meta_path: the main file
// alone could be another one with the same numbers below a module such as remote.
scram_layout *find_layout(const struct stat64 &st, const std::string &meta_path) {
  struct stat64 m, held;
  if (meta_path.empty() || lstat64(meta_path.c_str(), &m) != 0) return nullptr;
  for (scram_layout *L = g_layouts; L != nullptr; L = L->next_layout) {
    if (!L->keyed || L->dev != st.st_dev || L->ino != st.st_ino) continue;
    if (_vrel_real_fstat64(L->meta_fd, &held) == 0 && held.st_dev == m.st_dev && held.st_ino == m.st_ino)
      return L;
  }
  return nullptr;
}

void join(scram_layout *L, scram_state *s) {
  s->lay = L;
  s->next = L->opens;
  L->opens = s;
  ++L->users;
}

// Sets up the layout of a file that no open in the process has: from its meta file, or new
// from the options. 0, or an errno value.
int first_open(scram_state *s, VREL_stack_entry *entry, const char *name, int T) {
  scram_layout *L = s->lay;
  if (L->page_size <= 0) {
    fprintf(out(s), "scram module : page_size=%lld is not a page size\n",
            static_cast<long long>(L->page_size));
    return EINVAL;
  }
  if (child_fcntl(s->main, VREL_FCNTL_GET_ALT_NAME, L->altname, sizeof L->altname) < 1)
    L->altname[0] = '\0';
  const int meta = _scram_reopen_meta(s, name);
  const int meta_errno = errno;
  if (meta == -2) {
    fprintf(out(s), "Unable to create meta file\n");
    return meta_errno != 0 ? meta_errno : EIO;
  }
  if (meta < -2 && meta != -5) return meta_errno != 0 ? meta_errno : EIO;
  if (posix_memalign(reinterpret_cast<void **>(&L->page), 4096, static_cast<size_t>(L->page_size)) != 0) {
    L->page = nullptr;
    return ENOMEM;
  }
  if (meta == -5) return plain_layout(s);
  if (meta == -1) {
    if (truncating(s)) {
      VREL_packet pk;
      VREL_packet_prepare(&pk, VREL_CODE_TRUNC);
      pk.acb->aio_offset = 0;
      vrel_child_call(s->main, &VREL_ep::trunc, &pk, kStem, __LINE__);
    }
    const int err = new_layout(s, entry, name, T);
    if (err != 0) _vrel_kio()->unlink(L->meta_expanded);  // the layout was never written
    return err;
  }
  int err = check_and_open_recorded(s, entry, name, T);
  if (err == 0) err = open_partitions(s);
  if (err == 0 && truncating(s)) err = scram_truncate_to(s, 0);
  if (err == 0) scram_dump(s, "scram_read_meta");
  return err;
}

// Opens the main child: the application's flags without O_APPEND and O_TRUNC (the layout
// places appends, and empties the file only once its meta file is found sound), a
// write-only open reading too when it may.
VREL_info *open_main(VREL_stack_entry *below, const char *name, int flags, int mode,
                     vrel_extra *extra) {
  const int plain = flags & ~(O_APPEND | O_TRUNC);
  if ((plain & O_ACCMODE) == O_WRONLY) {
    if (extra != nullptr) extra->error = 0;
    VREL_info *child = VRELVREL_open(below, name, (plain & ~O_ACCMODE) | O_RDWR, mode, extra);
    const int err = extra != nullptr ? extra->error : errno;
    if (child != nullptr || err != EACCES) return child;
  }
  if (extra != nullptr) extra->error = 0;
  return VRELVREL_open(below, name, plain, mode, extra);
}

}  // namespace

extern "C" VREL_info *scram_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                                 vrel_extra *extra) {
  auto *info = static_cast<VREL_info *>(calloc(1, sizeof(VREL_info)));
  auto *s = static_cast<scram_state *>(calloc(1, sizeof(scram_state)));
  if (info == nullptr || s == nullptr) {
    free(info);
    free(s);
    if (extra != nullptr) extra->error = ENOMEM;
    errno = ENOMEM;
    return nullptr;
  }
  info->ep = &scram_ep;
  info->priv = s;
  s->self = info;
  s->oflags = flags;
  s->mode = mode;
  s->append = (flags & O_APPEND) != 0;
  s->stat_only = extra != nullptr && (extra->flags & VREL_EXTRA_STAT_OPEN) != 0;
  int T = SCRAM_MAX_PARTS;
  if ((entry->flags & SCRAM_OPT_NPART) && entry->ints[SCRAM_I_NPART] < T)
    T = entry->ints[SCRAM_I_NPART] > 1 ? static_cast<int>(entry->ints[SCRAM_I_NPART]) : 1;

  s->child_stack[0].module = -1;
  _VREL_copy_stack(s->child_stack, entry + 1, VREL_STACK_MAX);
  s->main = open_main(entry + 1, name, flags, mode, extra);
  if (s->main == nullptr) {
    const int err = extra != nullptr && extra->error != 0 ? extra->error : (errno != 0 ? errno : EIO);
    return open_failed(info, s, extra, err);
  }
  info->child = s->main;
  s->main->parent = info;
  s->kids[0] = s->main;
  struct stat64 st;
  const bool keyed = fstat_child(s->main, &st);

  _vrel_lock(&g_layouts_lock);
  int err = 0;
  const std::string meta_path = keyed ? scram_meta_path(entry->strs[SCRAM_S_META], name) : "";
  if (scram_layout *L = keyed ? find_layout(st, meta_path) : nullptr) {
    _vrel_lock(&L->lock);
    join(L, s);
    err = open_partitions(s);
    if (err == 0 && truncating(s)) err = scram_truncate_to(s, 0);
    _vrel_unlock(&L->lock);
  } else if (scram_layout *nl = make_layout(entry)) {
    join(nl, s);
    if (keyed) nl->create_mode = static_cast<int>(st.st_mode & 0777);
    err = first_open(s, entry, name, T);
    // A file taken as one partition for a stat is not found by later opens: they read the
    // meta file or make one.
    if (err == 0 && nl->meta_fd >= 0 && keyed) {
      nl->keyed = 1;
      nl->dev = st.st_dev;
      nl->ino = st.st_ino;
      nl->next_layout = g_layouts;
      g_layouts = nl;
    }
  } else {
    err = ENOMEM;
  }
  if (err != 0) {
    VREL_info *r = open_failed(info, s, extra, err);
    _vrel_unlock(&g_layouts_lock);
    return r;
  }
  _vrel_unlock(&g_layouts_lock);
  return info;
}

extern "C" int scram_close(VREL_info *info, VREL_packet *p) {
  scram_state *s = static_cast<scram_state *>(info->priv);
  _vrel_lock(&g_layouts_lock);
  {
    scram_caller one(s);
    scram_dump(s, "scram_close");
    scram_sync_all(s);
    _scram_write_meta(s, 0);
  }
  const int r = release_open(info, s, p);
  _vrel_unlock(&g_layouts_lock);
  return r;
}

extern "C" int scram_fcntl(VREL_info *info, VREL_packet *p) {
  scram_state *s = static_cast<scram_state *>(info->priv);
  scram_layout *L = s->lay;
  scram_caller one(s);
  auto each_open = [&](auto fn) {
    for (int i = 0; i < L->npart; ++i)
      if (s->kids[i] != nullptr) fn(s->kids[i]);
  };
  switch (p->cmd) {
    case VREL_FCNTL_UNLINK: {
      // Every partition that exists goes, also those this open has not needed yet.
      int first_err = 0;
      for (int i = 0; i < L->npart; ++i) {
        scram_part &part = L->parts[i];
        VREL_info *child = part.state == 1 ? scram_part_child(s, &part) : nullptr;
        if (child == nullptr) continue;
        int err = 0;
        if (child_fcntl(child, VREL_FCNTL_UNLINK, part.name, 0, &err) < 0 && first_err == 0)
          first_err = err;
      }
      if (L->meta_fd >= 0 && L->meta_expanded != nullptr && !L->unlinked) {
        _vrel_kio()->unlink(L->meta_expanded);
        L->unlinked = 1;
      }
      if (first_err != 0) {
        p->aio_errno = first_err;
        errno = first_err;
        return -1;
      }
      return 0;
    }
    case VREL_FCNTL_MARK_AS_UNLINK:
      L->unlink_remembered = 1;
      each_open([&](VREL_info *child) { vrel_child_call(child, &VREL_ep::fcntl, p, kStem, __LINE__); });
      return 0;
    case VREL_FCNTL_DUMP_STATS:
      each_open([&](VREL_info *child) { vrel_child_call(child, &VREL_ep::fcntl, p, kStem, __LINE__); });
      scram_dump(s, p->label != nullptr ? p->label : "scram signal");
      _scram_write_meta(s, 0);
      return 1;
    default:
      return vrel_child_call(s->main, &VREL_ep::fcntl, p, kStem, __LINE__);
  }
}

namespace {

VREL_option scram_options[] = {
    {'I', "page_size", 0, 0x2, SCRAM_I_PAGE_SIZE, 0, 255, "0", "Page size of partition"},
    {'I', "npart", SCRAM_OPT_NPART, SCRAM_OPT_NPART, SCRAM_I_NPART, 0, 255, "0", "Number of partitions"},
    {'S', "npb", 0x20, 0x20, SCRAM_S_NPB, 0, 255, "0", "Number of partitions per block"},
    {'F', "compress", SCRAM_OPT_COMPRESS, SCRAM_OPT_COMPRESS, 0, 0, 0, nullptr,
     "Compress the partition files"},
    {'F', "nocompress", 0, SCRAM_OPT_COMPRESS, 0, 0, 0, nullptr,
     "Do not compress the partition files, used for fanning files together"},
    {'S', "meta", 0x40, 0x40, SCRAM_S_META, 0, 0, "", "The name for the meta file"},
    {'S', "nometa", 0, 0x40, SCRAM_S_META, 0, 0, "", "No meta file"},
    {'S', "stats", SCRAM_OPT_STATS, SCRAM_OPT_STATS, SCRAM_S_STATS, 0, 0, "stats_env",
     "Where to output statistics"},
    {'S', "nostats", 0, SCRAM_OPT_STATS, SCRAM_S_STATS, 0, 0, "stats_env", "Do not output statistics"},
    {'S', "variable", SCRAM_OPT_VARIABLE, SCRAM_OPT_VARIABLE, SCRAM_S_VARIABLE, 0, 0, "%{FFN}",
     "List of variables for each partition"},
    {'S', "partition", 0, 0, SCRAM_S_PARTITION, 0, 0, "%{FFN}", "Partition naming"},
    {'S', "modules", 0, 0, SCRAM_S_MODULES, 0, 0, "%{FFN}", "Modules string"},
    {'S', "psizes", 0, 0, SCRAM_S_PSIZES, 0, 0, "-1", "Maximum size of partitions"},
    {'F', "bytes", 0, 0xf000, 0, 0, 0, nullptr, "Output statistics in units of bytes"},
    {'F', "kbytes", 0x1000, 0xf000, 0, 0, 0, nullptr, "Output statistics in units of kilobytes"},
    {'F', "mbytes", 0x2000, 0xf000, 0, 0, 0, nullptr, "Output statistics in units of megabytes"},
    {'F', "gbytes", 0x4000, 0xf000, 0, 0, 0, nullptr, "Output statistics in units of gigabytes"},
    {'F', "tbytes", 0x8000, 0xf000, 0, 0, 0, nullptr, "Output statistics in units of terabytes"},
};
static_assert(sizeof scram_options / sizeof scram_options[0] == 18);

}  // namespace

extern "C" {

VREL_module_definition scram_definition = {
    "scram", 0, VREL_SLOT_SCRAM,
    "/stats=stats_env/nostats/page_size=1m/npart=1/npb=1/partition=%{FFN}/modules=ulvan/compress/"
    "psizes=-1/meta={%{FFN}.scram_meta}",
    nullptr, static_cast<int>(sizeof(scram_options) / sizeof(scram_options[0])), scram_options,
};

VREL_module_table VREL_scram_table = {&scram_ep, &scram_definition};

}  // extern "C"
