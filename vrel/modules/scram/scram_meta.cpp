// The scram meta file: the layout of a logical file (partitions and blocks) read from it and
// written into it, in the packed native-order format of the module, and the file's opening.
//
// Decisions of this module:
// - The meta file is data. It is opened without following a symbolic link, only for reading
//   (it is replaced whole when written), and used only when it is a regular file of the
//   user's own.
// - It is replaced whole: a temporary file beside it is written, synced and renamed over it,
//   so that a program that ends at any point leaves the old layout or the new one. A write
//   that would not change what the file holds does nothing (an fsync still syncs the file
//   and its directory). An existing meta file keeps its permission bits.
// - It is checked when it is read: an empty one (left by an open that failed) is taken as a
//   new logical file; one that is cut short, names more than 16 partitions, names a
//   partition out of range in a block, or records sizes, positions or page counts from which
//   an offset could overflow fails the open. A partition recorded as failed at its
//   creation holds nothing and is created again when it is needed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scram.h"
#include "vrel_runtime.h"

namespace {

// Bounds of what a meta file may record, so that no offset the layout computes from it can
// overflow: byte counts below 2^52, a page size up to 1 GiB.
constexpr int64_t kMaxBytes = int64_t{1} << 52;
constexpr int64_t kMaxPageSize = int64_t{1} << 30;

bool bytes_ok(int64_t v) { return v >= 0 && v < kMaxBytes; }

FILE *out(scram_state *s) { return scram_out(s->lay); }

char *dup(const std::string &s) { return strdup(s.c_str()); }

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

std::string serialize(scram_state *s) {
  scram_layout *L = s->lay;
  if (scram_block *last = scram_last_block(L)) scram_update_part_npages(s, last);
  MetaWriter w;
  w.i32(1);
  w.i32(L->npart);
  w.i32(L->npb_first);
  w.i64(L->size);
  w.i64(L->page_size);
  w.i32(L->nvars);
  for (int k = 0; k < L->nvars; ++k) w.text(L->var_names[k]);
  for (int i = 0; i < L->npart; ++i) {
    const scram_part &p = L->parts[i];
    w.i32(p.state);
    w.i32(p.full);
    w.i64(p.size);
    w.i64(p.cap);
    w.text(p.name);
    w.text(p.modules);
    for (int k = 0; k < L->nvars; ++k) w.text(p.values[k]);
  }
  w.i32(L->nblocks);
  for (scram_block *b = L->first; b != nullptr; b = b->next) {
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
  return w.bytes();
}

void remember_bytes(scram_layout *L, const std::string &bytes) {
  free(L->meta_bytes);
  L->meta_bytes = static_cast<char *>(malloc(bytes.size() + 1));
  L->meta_len = L->meta_bytes != nullptr ? bytes.size() : 0;
  if (L->meta_bytes != nullptr) memcpy(L->meta_bytes, bytes.data(), bytes.size());
}

std::string directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int sync_directory(const std::string &dir) {
  VREL_kio_table *k = _vrel_kio();
  const int fd = k->open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = k->fsync(fd) == 0 ? 0 : errno;
  k->close(fd);
  return r;
}

bool write_all(int fd, const std::string &bytes) {
  VREL_kio_table *k = _vrel_kio();
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = k->write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" {

int _scram_write_meta(scram_state *s, int durable) {
  scram_layout *L = s->lay;
  if (L->meta_fd < 0 || L->unlinked || L->meta_expanded == nullptr) return 0;
  const std::string bytes = serialize(s);
  VREL_kio_table *k = _vrel_kio();
  const std::string target = L->meta_expanded, dir = directory_of(target);
  if (bytes.size() == L->meta_len && L->meta_bytes != nullptr &&
      memcmp(bytes.data(), L->meta_bytes, bytes.size()) == 0) {
    if (!durable) return 0;
    if (k->fsync(L->meta_fd) != 0) return errno;
    return sync_directory(dir);
  }
  static std::atomic<unsigned> seq{0};
  std::string temp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    temp = dir + "/.scram_meta." + std::to_string(getpid()) + "." + std::to_string(seq++);
    const int mode = L->meta_mode >= 0 ? L->meta_mode : L->create_mode;
    fd = k->open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else if ((L->meta_mode >= 0 && fchmod(fd, static_cast<mode_t>(L->meta_mode)) != 0) ||
             !write_all(fd, bytes) || k->fsync(fd) != 0 || rename(temp.c_str(), target.c_str()) != 0) {
    err = errno != 0 ? errno : EIO;
    k->close(fd);
    k->unlink(temp.c_str());
  }
  if (err != 0) {
    fprintf(out(s), "scram module : cannot write the meta file %s : %s\n", target.c_str(), strerror(err));
    return err;
  }
  k->close(L->meta_fd);
  L->meta_fd = fd;
  remember_bytes(L, bytes);
  return durable ? sync_directory(dir) : 0;
}

// 0 read, 1 the file is empty, -1 it is not a layout this module wrote.
int _scram_read_meta(scram_state *s) {
  scram_layout *L = s->lay;
  std::string bytes;
  if (!read_whole(L->meta_fd, bytes)) return -1;
  if (bytes.empty()) return 1;
  MetaReader r(bytes);
  r.i32();  // version, not checked
  const int npart = r.i32();
  const int npb = r.i32();
  const int64_t size = r.i64();
  const int64_t page_size = r.i64();
  const int nvars = r.i32();
  if (!r.ok() || npart < 1 || npart > SCRAM_MAX_PARTS || nvars < 0 || nvars > SCRAM_MAX_VARS ||
      page_size <= 0 || page_size > kMaxPageSize || !bytes_ok(size))
    return -1;
  const int64_t max_pages = kMaxBytes / page_size;
  L->npart = npart;
  L->npb_first = npb > 0 ? npb : 1;
  L->size = size;
  L->page_size = page_size;
  L->nvars = nvars;
  for (int k = 0; k < nvars; ++k) L->var_names[k] = r.text();
  L->parts = static_cast<scram_part *>(calloc(static_cast<size_t>(npart), sizeof(scram_part)));
  if (L->parts == nullptr) return -1;
  L->nparts_alloc = npart;
  for (int i = 0; i < npart; ++i) {
    scram_part &p = L->parts[i];
    p.index = i;
    p.state = r.i32();
    p.full = r.i32() != 0;
    p.size = r.i64();
    p.cap = r.i64();
    if (!bytes_ok(p.size) || p.cap < -1) return -1;
    p.name = r.text();
    p.modules = r.text();
    p.modules_read = 1;
    for (int k = 0; k < nvars; ++k) p.values[k] = r.text();
    if (p.state < -1 || p.state > 1) return -1;
    // A partition whose creation failed holds nothing: it is created when next needed.
    if (p.state == -1) p.state = 0;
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
      L->first = b;
    prev = b;
    L->nblocks = id + 1;
    b->base = r.i64();
    b->size = r.i64();
    if (!bytes_ok(b->base) || !bytes_ok(b->size) || !bytes_ok(b->base + b->size)) return -1;
    b->n = r.i32();
    if (!r.ok() || b->n < 1 || b->n > SCRAM_MAX_PARTS) return -1;
    for (int i = 0; i < b->n; ++i) {
      const int k = r.i32();
      if (!r.ok() || k < 0 || k >= npart || L->parts[k].state != 1) return -1;
      b->parts[i] = &L->parts[k];
      b->base_page[k] = r.i64();
      b->pages[k] = r.i64();
      if (b->base_page[k] < 0 || b->base_page[k] > max_pages || b->pages[k] < 0 ||
          b->pages[k] > max_pages)
        return -1;
    }
    if (!r.ok()) return -1;
  }
  L->current = prev;
  remember_bytes(L, bytes);
  return 0;
}

int _scram_reopen_meta(scram_state *s, const char *name) {
  scram_layout *L = s->lay;
  const std::string path = scram_meta_path(L->meta_name, name);
  const char *buf = path.c_str();
  if (path.empty() || path.size() > SCRAM_META_NAME_MAX) {
    fprintf(out(s), "Unable to create scram meta file %s\n", buf);
    errno = ENAMETOOLONG;
    return -2;
  }
  L->meta_expanded = strdup(buf);
  VREL_kio_table *k = _vrel_kio();
  // The file is only read through this descriptor: it is replaced whole when written.
  int fd = k->open(buf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    if (e != ENOENT) {
      fprintf(out(s), "scram module : cannot open the meta file %s : %s\n", buf,
              e == ELOOP ? "it is a symbolic link" : strerror(e));
      errno = e;
      return -2;
    }
    if (s->stat_only) return -5;
    if (L->stats_on) fprintf(out(s), "_scram_reopen_meta : did not find an old meta file %s\n", buf);
    fd = k->open(buf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, L->create_mode);
    if (fd < 0) {
      const int e2 = errno;
      fprintf(out(s), "Unable to create scram meta file %s\n", buf);
      errno = e2;
      return -2;
    }
    L->meta_fd = fd;
    return -1;
  }
  struct stat64 st;
  if (_vrel_real_fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    fprintf(out(s), "scram module : the meta file %s is not a regular file of this user : refused\n", buf);
    k->close(fd);
    errno = EACCES;
    return -3;
  }
  L->meta_mode = static_cast<int>(st.st_mode & 07777);
  if (L->stats_on) fprintf(out(s), "_scram_reopen_meta : found an old meta file %s\n", buf);
  L->meta_fd = fd;
  const int r = _scram_read_meta(s);
  if (r == 1) return -1;
  if (r != 0) {
    fprintf(out(s), "scram meta file %s is not valid\n", buf);
    errno = EINVAL;
    return -3;
  }
  scram_part &p0 = L->parts[0];
  s->kids[0] = s->main;
  p0.state = 1;
  _scram_get_part_altname(s, &p0);
  return 0;
}

}  // extern "C"
