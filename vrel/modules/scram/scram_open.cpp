// scram open and close: the main file (partition 0) through the module's own child stack,
// the other partitions through stacks of their own, and the meta file that keeps the layout
// (partitions and blocks) so that a later open finds the data again. Also the module's
// private fcntl commands and its option table.
//
// Decisions of this module:
// - Names made from the file name (partition names, the meta name) are expanded with
//   variables only: back-quoted commands never run from them, since the file name comes from
//   the application.
// - Lists are split without cutting items; a partition name or a joined partition text
//   beyond 2047 bytes, or a meta name beyond 511 bytes, fails the open.
// - The meta file is checked when it is read: an empty one (left by an open that failed) is
//   taken as a new logical file; one that is cut short, names more than 16 partitions or
//   names a partition out of range in a block fails the open.
// - Every partition of a new logical file needs a name of its own (after expansion): a layout
//   that names one file twice fails the open instead of striping two partitions into one
//   file.
// - A new logical file over a main file that already holds data keeps those bytes: the first
//   block covers them, so that a later write does not zero them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_call.h"
#include "output_naming.h"
#include "scram.h"
#include "vrel_runtime.h"

namespace {

constexpr const char *kStem = "scram";
constexpr size_t kNameMax = 2047;

FILE *out(scram_state *s) { return s->stats != nullptr ? s->stats : (VREL_file ? VREL_file : stderr); }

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

void put_vars(scram_state *s, scram_part *p) {
  for (int k = 0; k < s->nvars; ++k)
    _vrel_putenv(s->var_names[k], p->values[k] != nullptr ? p->values[k] : "");
}

void unput_vars(scram_state *s) {
  for (int k = 0; k < s->nvars; ++k) _vrel_unputenv(s->var_names[k]);
}

// Expands a name made from the file name: per-file variables of `file`, no commands.
bool expand_from_file(char *buf, size_t size, const char *file) {
  VREL_env_var table[VREL_FILE_VARS + 1];
  vrel_per_file_table(table);
  _vrel_init_env(table, file);
  _VREL_expand_text(buf, size, table, VREL_EXP_NO_COMMANDS);
  return strlen(buf) <= kNameMax;
}

int64_t fstat_size(VREL_info *child) {
  struct stat64 st;
  VREL_packet pk;
  VREL_packet_prepare(&pk, VREL_CODE_FSTAT64);
  pk.stat_buf = &st;
  return vrel_child_call(child, &VREL_ep::fstat64, &pk, kStem, __LINE__) == 0 ? st.st_size : 0;
}

int child_fcntl(VREL_info *child, int cmd, void *arg, int64_t length) {
  VREL_packet pk;
  VREL_packet_prepare(&pk, VREL_CODE_FCNTL);
  pk.cmd = cmd;
  pk.arg = arg;
  pk.length = length;
  return vrel_child_call(child, &VREL_ep::fcntl, &pk, kStem, __LINE__);
}

void free_part_texts(scram_part *p) {
  free(p->name);
  free(p->modules);
  free(p->altname);
  for (char *&v : p->values) free(v);
  p->name = p->modules = p->altname = nullptr;
}

void init_part_extra(scram_part *p) {
  memset(&p->extra, 0, sizeof p->extra);
  p->extra.marker = VREL_EXTRA_MARKER;
  p->extra.bufsiz = 1;
  p->extra.flags = VREL_EXTRA_IGNORE_FILES;
  p->extra.modules = p->modules;
}

// ---- Meta file ----

class MetaWriter {
 public:
  void i32(int32_t v) { bytes_.append(reinterpret_cast<const char *>(&v), sizeof v); }
  void i64(int64_t v) { bytes_.append(reinterpret_cast<const char *>(&v), sizeof v); }
  void text(const char *t) {
    const size_t n = t != nullptr ? strlen(t) : 0;
    i32(static_cast<int32_t>(n));
    if (n > 0) bytes_.append(t, n);
  }
  const std::string &bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class MetaReader {
 public:
  explicit MetaReader(const std::string &bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  int32_t i32() { return take<int32_t>(); }
  int64_t i64() { return take<int64_t>(); }
  char *text() {
    const int32_t n = i32();
    if (!ok_ || n < 0 || static_cast<size_t>(n) > bytes_.size() - at_) {
      ok_ = false;
      return strdup("");
    }
    std::string t = bytes_.substr(at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return dup(t);
  }

 private:
  template <typename T>
  T take() {
    T v{};
    if (!ok_ || bytes_.size() - at_ < sizeof v) {
      ok_ = false;
      return v;
    }
    memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  const std::string &bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

bool read_whole(int fd, std::string &bytes) {
  VREL_kio_table *k = _vrel_kio();
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = k->pread64(fd, buf, sizeof buf, at);
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

extern "C" {

void _scram_write_meta(scram_state *s) {
  if (scram_block *last = scram_last_block(s)) scram_update_part_npages(s, last);
  MetaWriter w;
  w.i32(1);
  w.i32(s->npart);
  w.i32(s->npb_first);
  w.i64(s->size);
  w.i64(s->page_size);
  w.i32(s->nvars);
  for (int k = 0; k < s->nvars; ++k) w.text(s->var_names[k]);
  for (int i = 0; i < s->npart; ++i) {
    const scram_part &p = s->parts[i];
    w.i32(p.state);
    w.i32(p.full);
    w.i64(p.size);
    w.i64(p.cap);
    w.text(p.name);
    w.text(p.modules);
    for (int k = 0; k < s->nvars; ++k) w.text(p.values[k]);
  }
  w.i32(s->nblocks);
  for (scram_block *b = s->first; b != nullptr; b = b->next) {
    w.i64(b->base);
    w.i64(b->size);
    w.i32(b->n);
    for (int i = 0; i < b->n; ++i) {
      const int k = b->parts[i]->index;
      w.i32(k);
      w.i64(b->base_page[k]);
      w.i64(b->pages[k]);
    }
  }
  const std::string &bytes = w.bytes();
  _vrel_kio()->pwrite64(s->meta_fd, bytes.data(), bytes.size(), 0);
}

// 0 read, 1 the file is empty, -1 it is not a layout this module wrote.
int _scram_read_meta(scram_state *s) {
  std::string bytes;
  if (!read_whole(s->meta_fd, bytes)) return -1;
  if (bytes.empty()) return 1;
  MetaReader r(bytes);
  r.i32();  // version, not checked
  const int npart = r.i32();
  const int npb = r.i32();
  const int64_t size = r.i64();
  const int64_t page_size = r.i64();
  const int nvars = r.i32();
  if (!r.ok() || npart < 1 || npart > SCRAM_MAX_PARTS || nvars < 0 || nvars > SCRAM_MAX_VARS ||
      page_size <= 0 || size < 0)
    return -1;
  s->npart = npart;
  s->npb_first = npb > 0 ? npb : 1;
  s->size = size;
  s->page_size = page_size;
  s->nvars = nvars;
  for (int k = 0; k < nvars; ++k) s->var_names[k] = r.text();
  s->parts = static_cast<scram_part *>(calloc(static_cast<size_t>(npart), sizeof(scram_part)));
  if (s->parts == nullptr) return -1;
  s->nparts_alloc = npart;
  for (int i = 0; i < npart; ++i) {
    scram_part &p = s->parts[i];
    p.index = i;
    p.stack[0].module = -1;
    p.state = r.i32();
    p.full = r.i32() != 0;
    p.size = r.i64();
    p.cap = r.i64();
    p.name = r.text();
    p.modules = r.text();
    for (int k = 0; k < nvars; ++k) p.values[k] = r.text();
    init_part_extra(&p);
    if (p.state < -1 || p.state > 1) return -1;
  }
  const int nblocks = r.i32();
  if (!r.ok() || nblocks < 1) return -1;
  scram_block *prev = nullptr;
  for (int id = 0; id < nblocks; ++id) {
    auto *b = static_cast<scram_block *>(calloc(1, sizeof(scram_block)));
    if (b == nullptr) return -1;
    b->id = id;
    b->prev = prev;
    if (prev != nullptr)
      prev->next = b;
    else
      s->first = b;
    prev = b;
    s->nblocks = id + 1;
    b->base = r.i64();
    b->size = r.i64();
    b->n = r.i32();
    if (!r.ok() || b->n < 1 || b->n > SCRAM_MAX_PARTS) return -1;
    for (int i = 0; i < b->n; ++i) {
      const int k = r.i32();
      if (!r.ok() || k < 0 || k >= npart || s->parts[k].state != 1) return -1;
      b->parts[i] = &s->parts[k];
      b->base_page[k] = r.i64();
      b->pages[k] = r.i64();
    }
    if (!r.ok()) return -1;
  }
  s->current = prev;
  return 0;
}

void _scram_get_part_altname(scram_part *p) {
  char buf[SCRAM_ALT_NAME] = "";
  if (child_fcntl(p->child, VREL_FCNTL_GET_ALT_NAME, buf, sizeof buf) < 1) buf[0] = '\0';
  free(p->altname);
  p->altname = strdup(buf);
}

void _scram_get_part_size(scram_part *p, int unlink_switch) {
  p->size = fstat_size(p->child);
  _scram_get_part_altname(p);
  if (unlink_switch) child_fcntl(p->child, VREL_FCNTL_MARK_AS_UNLINK, nullptr, 0);
}

int _scram_open_partition_child(scram_state *s, scram_part *p) {
  put_vars(s, p);
  _VREL_clear_stack(p->stack, VREL_STACK_MAX);
  int built;
  if (p->modules == nullptr || p->modules[0] == '\0' || strcmp(p->modules, " ") == 0) {
    _VREL_copy_stack(p->stack, s->child_stack, VREL_STACK_MAX);
    built = _vrel_reload_stack(p->stack, p->name);
  } else {
    init_part_extra(p);
    built = _VREL_get_stack(p->name, p->stack, &p->extra, nullptr, 0) > 0 ? 0 : -1;
  }
  VREL_info *child = nullptr;
  if (built == 0) {
    p->stack[0].parent = s->slot;
    p->extra.error = 0;
    child = VRELVREL_open(p->stack, p->name, s->oflags | (p->isnew ? O_TRUNC : 0), s->mode,
                          &p->extra);
  }
  p->isnew = 0;
  unput_vars(s);
  if (child != nullptr) {
    p->child = child;
    child->parent = s->self;
    _scram_get_part_altname(p);
    return 0;
  }
  fprintf(out(s), "scram module : open failure : partition %d of file %s errno=%d\n", p->index,
          s->altname, p->extra.error);
  fprintf(out(s), "     partition name   =%s\n", p->name != nullptr ? p->name : "");
  fprintf(out(s), "     partition modules=%s\n", p->modules != nullptr ? p->modules : "");
  p->state = -1;
  return -1;
}

int scram_open_part(scram_part *p, scram_state *s, int first) {
  if (first) {
    p->state = 1;
    p->child = s->main;
    free(p->name);
    p->name = strdup(s->altname);
  } else if (_scram_open_partition_child(s, p) != 0) {
    return -1;
  }
  _scram_get_part_size(p, s->unlink_remembered);
  p->state = 1;
  return 0;
}

// -2 the meta file cannot be created, -1 a new one was created (or an empty one found), 0 an
// existing one was read, -3 it is not valid, -4 a recorded partition cannot be opened again.
int _scram_reopen_meta(scram_state *s, const char *name) {
  char buf[2 * VREL_NAME_MAX];
  snprintf(buf, sizeof buf, "%s", s->meta_name != nullptr ? s->meta_name : "");
  expand_from_file(buf, sizeof buf, name);
  if (buf[0] == '\0' || strlen(buf) > SCRAM_META_NAME_MAX) {
    fprintf(out(s), "Unable to create scram meta file %s\n", buf);
    errno = ENAMETOOLONG;
    return -2;
  }
  s->meta_expanded = strdup(buf);
  VREL_kio_table *k = _vrel_kio();
  int fd = k->open(buf, O_RDWR, 0666);
  if (fd < 0) {
    if (s->stats_on) fprintf(out(s), "_scram_reopen_meta : did not find an old meta file %s\n", buf);
    fd = k->open(buf, O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
      const int e = errno;
      fprintf(out(s), "Unable to create scram meta file %s\n", buf);
      errno = e;
      return -2;
    }
    s->meta_fd = fd;
    return -1;
  }
  if (s->stats_on) fprintf(out(s), "_scram_reopen_meta : found an old meta file %s\n", buf);
  s->meta_fd = fd;
  const int r = _scram_read_meta(s);
  if (r == 1) return -1;
  if (r != 0) {
    fprintf(out(s), "scram meta file %s is not valid\n", buf);
    errno = EINVAL;
    return -3;
  }
  scram_part &p0 = s->parts[0];
  p0.child = s->main;
  p0.state = 1;
  _scram_get_part_altname(&p0);
  for (int i = 1; i < s->npart; ++i) {
    scram_part &p = s->parts[i];
    if (p.state != 0 && _scram_open_partition_child(s, &p) != 0) {
      errno = p.extra.error != 0 ? p.extra.error : EIO;
      return -4;
    }
  }
  scram_dump(s, "scram_read_meta");
  return 0;
}

}  // extern "C"

namespace {

// Releases everything an open or a close has set up; the result is the main child's close.
int release(VREL_info *info, scram_state *s, VREL_packet *packet) {
  VREL_packet local;
  if (packet == nullptr) {
    VREL_packet_prepare(&local, VREL_CODE_CLOSE);
    local.printed = -1;
    packet = &local;
  }
  for (int i = s->npart - 1; i >= 0 && s->parts != nullptr; --i) {
    scram_part &p = s->parts[i];
    if (i >= 1) {
      _VREL_clear_stack(p.stack, VREL_STACK_MAX);
      if (p.state == 1 && p.child != nullptr) vrel_child_close(p.child, packet, kStem, __LINE__);
    }
    free_part_texts(&p);
  }
  scram_free_blocks(s);
  int r = 0;
  if (s->main != nullptr) r = vrel_child_close(s->main, packet, kStem, __LINE__);
  _VREL_clear_stack(s->child_stack, VREL_STACK_MAX);
  if (s->meta_fd >= 0) _vrel_kio()->close(s->meta_fd);
  if (s->stats_owned) VREL_fclose(s->stats, 0);
  for (char *&n : s->var_names) free(n);
  free(s->page);
  free(s->parts);
  free(s->meta_name);
  free(s->meta_expanded);
  free(s);
  if (info->lock != nullptr) _vrel_unlock(info->lock);
  free(info);
  return r;
}

VREL_info *open_failed(VREL_info *info, scram_state *s, vrel_extra *extra, int err) {
  release(info, s, nullptr);
  if (extra != nullptr) extra->error = err;
  errno = err;
  return nullptr;
}

// Lays out a new logical file from the options.
int new_layout(scram_state *s, VREL_stack_entry *entry, const char *name, int T) {
  s->parts = static_cast<scram_part *>(calloc(static_cast<size_t>(T), sizeof(scram_part)));
  if (s->parts == nullptr) return ENOMEM;
  s->nparts_alloc = T;
  s->npart = T;
  const std::string joined =
      std::string(name) + ":" + (entry->strs[SCRAM_S_PARTITION] ? entry->strs[SCRAM_S_PARTITION] : "");
  if (joined.size() > kNameMax) return ENAMETOOLONG;
  const std::vector<std::string> names = split_list(joined.c_str(), ':', T, name);
  const std::vector<std::string> caps =
      split_list(entry->strs[SCRAM_S_PSIZES] ? entry->strs[SCRAM_S_PSIZES] : "-1", ':', T, "-1");
  const char *modules = entry->strs[SCRAM_S_MODULES] ? entry->strs[SCRAM_S_MODULES] : "ulvan";
  for (int i = 0; i < T; ++i) {
    scram_part &p = s->parts[i];
    p.index = i;
    p.stack[0].module = -1;
    std::string n = names[i], list = modules;
    const size_t open = n.find('[');
    if (open != std::string::npos && n.back() == ']') {
      list = n.substr(open + 1, n.size() - open - 2);
      n.resize(open);
    }
    p.name = dup(n);
    p.modules = dup(i == 0 ? " " : list);
    p.cap = VREL_str_to_long(caps[i].c_str());
  }
  if (s->npb_first > T) s->npb_first = T;
  if (s->npb_first < 1) s->npb_first = s->npart;
  if ((entry->flags & 0x8) && entry->strs[SCRAM_S_VARIABLE] != nullptr) {
    for (const std::string &item : split_list(entry->strs[SCRAM_S_VARIABLE], ';', SCRAM_MAX_VARS, nullptr)) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos || s->nvars >= SCRAM_MAX_VARS) continue;
      const int k = s->nvars++;
      s->var_names[k] = dup(item.substr(0, eq));
      const std::vector<std::string> values = split_list(item.c_str() + eq + 1, ':', T, "");
      for (int i = 0; i < T; ++i) s->parts[i].values[k] = dup(values[i]);
    }
  }
  for (int i = 1; i < T; ++i) {
    scram_part &p = s->parts[i];
    init_part_extra(&p);
    char buf[2 * VREL_NAME_MAX];
    snprintf(buf, sizeof buf, "%s", p.name);
    put_vars(s, &p);
    const bool fits = expand_from_file(buf, sizeof buf, name);
    unput_vars(s);
    if (!fits) return ENAMETOOLONG;
    free(p.name);
    p.name = strdup(buf);
    p.isnew = 1;
  }
  // Two partitions in one file would overwrite each other (and a new partition is emptied
  // when it is opened): every partition needs a name of its own.
  for (int i = 1; i < T; ++i) {
    for (int j = 0; j < i; ++j) {
      if (strcmp(s->parts[i].name, j == 0 ? name : s->parts[j].name) != 0) continue;
      fprintf(out(s), "scram module : partition %d has the name of partition %d : %s\n", i, j,
              s->parts[i].name);
      return EINVAL;
    }
  }
  scram_block *b = scram_open_block(s);
  if (b == nullptr) return ENOSPC;
  s->position = 0;
  s->size = fstat_size(s->main);
  b->size = s->size;
  scram_update_part_npages(s, b);
  _scram_write_meta(s);
  return 0;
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
  _vrel_mutex_init(&s->lock);
  s->oflags = flags;
  s->mode = mode;
  s->slot = entry->module;
  s->meta_fd = -1;
  s->child_stack[0].module = -1;
  s->meta_name = strdup(entry->strs[SCRAM_S_META] != nullptr ? entry->strs[SCRAM_S_META] : "");

  s->page_size = entry->ints[SCRAM_I_PAGE_SIZE];
  long npb[2] = {0, 0};
  VREL_str_to_long_vector(entry->strs[SCRAM_S_NPB] != nullptr ? entry->strs[SCRAM_S_NPB] : "1", npb, 2);
  s->npb_first = npb[0] > 0 ? static_cast<int>(npb[0]) : 1;
  s->npb_later = npb[1] > 0 ? static_cast<int>(npb[1]) : s->npb_first;
  int T = SCRAM_MAX_PARTS;
  if ((entry->flags & SCRAM_OPT_NPART) && entry->ints[SCRAM_I_NPART] < T)
    T = entry->ints[SCRAM_I_NPART] > 1 ? static_cast<int>(entry->ints[SCRAM_I_NPART]) : 1;

  s->stats_on = (entry->flags & SCRAM_OPT_STATS) != 0;
  static const struct {
    int64_t bit, unit;
    char letter;
  } units[] = {{0x1000, int64_t{1} << 10, 'k'}, {0x2000, int64_t{1} << 20, 'm'},
               {0x4000, int64_t{1} << 30, 'g'}, {0x8000, int64_t{1} << 40, 't'}};
  s->unit = 1;
  s->unit_letter = ' ';
  for (const auto &u : units) {
    if (entry->flags & u.bit) {
      s->unit = u.unit;
      s->unit_letter = u.letter;
    }
  }
  char *path = unique_fname("zeltk", "vrel", entry->strs[SCRAM_S_STATS], "txt", 0);
  int shared = 0;
  if (path != nullptr) s->stats = VREL_fopen(path, "w", &shared, 0);
  free(path);
  s->stats_owned = s->stats != nullptr;
  if (s->stats == nullptr) s->stats = VREL_file;
  s->compress = (entry->flags & SCRAM_OPT_COMPRESS) != 0;

  if (s->page_size <= 0) {
    fprintf(out(s), "scram module : page_size=%lld is not a page size\n",
            static_cast<long long>(s->page_size));
    return open_failed(info, s, extra, EINVAL);
  }
  _VREL_copy_stack(s->child_stack, entry + 1, VREL_STACK_MAX);
  if (extra != nullptr) extra->error = 0;
  s->main = VRELVREL_open(entry + 1, name, flags, mode, extra);
  if (s->main == nullptr) {
    const int err = extra != nullptr && extra->error != 0 ? extra->error : (errno != 0 ? errno : EIO);
    return open_failed(info, s, extra, err);
  }
  info->child = s->main;
  s->main->parent = info;
  if (child_fcntl(s->main, VREL_FCNTL_GET_ALT_NAME, s->altname, sizeof s->altname) < 1)
    s->altname[0] = '\0';

  const int meta = _scram_reopen_meta(s, name);
  if (meta == -2) {
    const int err = errno;
    fprintf(out(s), "Unable to create meta file\n");
    return open_failed(info, s, extra, err != 0 ? err : EIO);
  }
  if (meta < -2) return open_failed(info, s, extra, errno != 0 ? errno : EIO);
  if (meta == -1) {
    const int err = new_layout(s, entry, name, T);
    if (err != 0) {
      _vrel_kio()->unlink(s->meta_expanded);  // the layout was never written
      return open_failed(info, s, extra, err);
    }
  } else if (flags & O_TRUNC) {
    s->size = 0;
    for (int i = 0; i < s->npart; ++i) {
      s->parts[i].size = 0;
      s->parts[i].full = 0;
    }
    for (scram_block *b = s->first->next; b != nullptr;) {
      scram_block *next = b->next;
      free(b);
      b = next;
    }
    s->first->next = nullptr;
    s->first->size = 0;
    scram_update_part_npages(s, s->first);
    s->current = s->first;
    s->nblocks = 1;
  }
  if (posix_memalign(reinterpret_cast<void **>(&s->page), 4096, static_cast<size_t>(s->page_size)) != 0) {
    s->page = nullptr;
    return open_failed(info, s, extra, ENOMEM);
  }
  for (int i = 0; i < SCRAM_NSAP; ++i) {
    VREL_packet_prepare(&s->saps[i].pkt, VREL_CODE_READ);
    s->saps[i].slot = i;
    s->saps[i].parent = nullptr;
  }
  s->next_sap = 0;
  return info;
}

extern "C" int scram_close(VREL_info *info, VREL_packet *p) {
  scram_state *s = static_cast<scram_state *>(info->priv);
  scram_dump(s, "scram_close");
  scram_sync_all(s);
  if (s->meta_fd >= 0) _scram_write_meta(s);
  return release(info, s, p);
}

extern "C" int scram_fcntl(VREL_info *info, VREL_packet *p) {
  scram_state *s = static_cast<scram_state *>(info->priv);
  scram_caller one(&s->lock);
  auto each_open = [&](auto fn) {
    for (int i = 0; i < s->npart; ++i)
      if (s->parts[i].state == 1 && s->parts[i].child != nullptr) fn(s->parts[i]);
  };
  switch (p->cmd) {
    case VREL_FCNTL_UNLINK:
      each_open([&](scram_part &part) { child_fcntl(part.child, VREL_FCNTL_UNLINK, part.name, 0); });
      if (s->meta_fd >= 0 && s->meta_expanded != nullptr) _vrel_kio()->unlink(s->meta_expanded);
      return 0;
    case VREL_FCNTL_MARK_AS_UNLINK:
      s->unlink_remembered = 1;
      each_open([&](scram_part &part) {
        vrel_child_call(part.child, &VREL_ep::fcntl, p, kStem, __LINE__);
      });
      return 0;
    case VREL_FCNTL_DUMP_STATS:
      each_open([&](scram_part &part) {
        vrel_child_call(part.child, &VREL_ep::fcntl, p, kStem, __LINE__);
      });
      scram_dump(s, p->label != nullptr ? p->label : "scram signal");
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
    {'S', "variable", 0x8, 0x8, SCRAM_S_VARIABLE, 0, 0, "%{FFN}", "List of variables for each partition"},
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
