// Output files with buffers of their own over a bounded pool of descriptors.
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dyrn_messages.h"
#include "output_naming.h"

namespace dyrn {
namespace {

constexpr size_t kBufferBudget = 32u << 20;  // all files' buffers together, roughly
constexpr size_t kMinBuffer = 4u << 10, kMaxBuffer = 64u << 10;
constexpr size_t kReservedDescriptors = 64;

bool identity_of_fd(int fd, FileIdentity &out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

// Takes the descriptor out of a stream opened by mkdir_fopen (close-on-exec), closing it.
int take_descriptor(std::FILE *f) {
  const int fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
  const int err = errno;
  std::fclose(f);
  errno = err;
  return fd;
}

// pwrite or pread of the whole range; 0, or the errno of the call that failed (EIO for one
// that did nothing).
template <class Call, class Byte>
int whole_range(Call call, int fd, Byte *data, size_t n, uint64_t pos) {
  for (size_t done = 0; done < n;) {
    const ssize_t r = call(fd, data + done, n - done, static_cast<off_t>(pos + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? errno : EIO;
    done += static_cast<size_t>(r);
  }
  return 0;
}

}  // namespace

bool identity_of(const std::string &path, FileIdentity &out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

size_t output_descriptor_budget() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 256;
  const rlim_t soft = rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : rl.rlim_cur;
  if (soft <= 2 * kReservedDescriptors) return std::max<size_t>(4, static_cast<size_t>(soft / 2));
  return static_cast<size_t>(std::min<rlim_t>(soft - kReservedDescriptors, 1u << 20));
}

// ---- OutputFile ----

OutputFile::OutputFile(FilePool &pool, std::string path, std::string owner, int fd,
                       const FileIdentity &id)
    : pool_(pool), path_(std::move(path)), owner_(std::move(owner)), id_(id), fd_(fd) {
  pool_.track(*this);
  pool_.file_count_changed(1);
}

OutputFile::~OutputFile() {
  if (!removed_) flush();
  close_descriptor();
  pool_.held_.erase(id_);
  pool_.file_count_changed(-1);
}

void OutputFile::fail(const char *call, int err) {
  if (!failed_) dyrn_message(20, (std::string(call) + " " + path_).c_str(), err);
  failed_ = true;
  buf_.clear();
}

void OutputFile::close_descriptor() {
  if (fd_ < 0) return;
  pool_.untrack(*this);
  if (close(fd_) != 0 && !failed_) fail("close", errno);
  fd_ = -1;
}

bool OutputFile::ensure_open() {
  if (failed_ || removed_) return false;
  if (fd_ >= 0) {
    pool_.touch(*this);
    return true;
  }
  pool_.make_room();
  const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fail("open", errno);
    return false;
  }
  FileIdentity now;
  if (!identity_of_fd(fd, now) || !(now == id_)) {  // the name has been given to another file
    close(fd);
    fail("open", ESTALE);
    return false;
  }
  fd_ = fd;
  pool_.track(*this);
  return true;
}

// A buffer is written out once three quarters of the limit are used, so that the lines of
// the next record fit in the room left: a buffer filled to the limit itself would double for
// the line that crosses it, and with thousands of files those buffers are most of the front
// end's memory, every page of it touched for the first time.
void OutputFile::appended() {
  if (failed_) buf_.clear();
  else if (buf_.size() >= pool_.buffer_limit() - pool_.buffer_limit() / 4) flush();
}

void OutputFile::append(const void *data, size_t n) {
  buf_.append(data, n);
  appended();
}

bool OutputFile::flush() {
  if (failed_ || removed_) return false;
  if (buf_.empty()) return true;
  if (!ensure_open()) return false;
  if (int err = whole_range(pwrite, fd_, buf_.data(), buf_.size(), written_)) {
    fail("write", err);
    return false;
  }
  written_ += buf_.size();
  buf_.clear();
  if (buf_.capacity() > 4 * kMaxBuffer) buf_.release();  // after one very long record
  return true;
}

bool OutputFile::write_at(uint64_t pos, const void *data, size_t n) {
  if (pos > size() || !flush() || !ensure_open()) return false;
  if (int err = whole_range(pwrite, fd_, static_cast<const char *>(data), n, pos)) {
    fail("write", err);
    return false;
  }
  written_ = std::max(written_, pos + n);
  return true;
}

bool OutputFile::read_at(uint64_t pos, void *data, size_t n) {
  if (pos + n > size() || pos + n < pos || !flush() || !ensure_open()) return false;
  if (int err = whole_range(pread, fd_, static_cast<char *>(data), n, pos)) {
    fail("read", err);
    return false;
  }
  return true;
}

void OutputFile::remove() {
  close_descriptor();
  if (!removed_) unlink(path_.c_str());
  removed_ = true;
  buf_.clear();
}

// ---- FilePool ----

FilePool::FilePool(size_t max_open)
    : max_open_(std::max<size_t>(1, max_open)), buffer_limit_(kMaxBuffer) {}

void FilePool::track(OutputFile &f) {
  open_.push_front(&f);
  f.lru_ = open_.begin();
}

void FilePool::touch(OutputFile &f) {
  if (f.lru_ != open_.begin()) open_.splice(open_.begin(), open_, f.lru_);
}

void FilePool::untrack(OutputFile &f) { open_.erase(f.lru_); }

void FilePool::make_room() {
  while (open_.size() >= max_open_) open_.back()->close_descriptor();  // its buffer stays
}

void FilePool::file_count_changed(int delta) {
  live_ = static_cast<size_t>(static_cast<long>(live_) + delta);
  buffer_limit_ = std::clamp(kBufferBudget / std::max<size_t>(live_, 1), kMinBuffer, kMaxBuffer);
}

const std::string *FilePool::holder(const std::string &path) const {
  FileIdentity id;
  if (!identity_of(path, id)) return nullptr;
  auto it = held_.find(id);
  return it == held_.end() ? nullptr : &it->second;
}

void FilePool::reserve(const std::string &path, const std::string &owner) {
  FileIdentity id;
  if (identity_of(path, id)) held_[id] = owner;
}

std::unique_ptr<OutputFile> FilePool::create(const std::string &path, Create how,
                                             const std::string &owner) {
  make_room();
  int fd = -1;
  if (how == Create::kPrivate) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    std::FILE *f = mkdir_fopen(path.c_str(), how == Create::kExclusive ? "w+xe" : "w+e");
    if (!f) return nullptr;
    fd = take_descriptor(f);
  }
  if (fd < 0) return nullptr;
  FileIdentity id;
  if (!identity_of_fd(fd, id)) {
    const int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  try {
    held_[id] = owner;
    return std::unique_ptr<OutputFile>(new OutputFile(*this, path, owner, fd, id));
  } catch (const std::bad_alloc &) {
    held_.erase(id);
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
}

}  // namespace dyrn
