// The files the front end writes, and the pool that bounds how many of them hold a
// descriptor at once. A job of thousands of tasks has several files per task: each file keeps
// its text in a buffer of its own and needs a descriptor only while the buffer is written out
// or the file is read or patched in place; the pool closes the least recently used descriptor
// when it is full and the file is opened again (without truncation) on its next use.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>

#include "text_buffer.h"

namespace dyrn {

// Which file a name stands for, so that two names of one file are seen as one.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity &) const = default;
};
struct FileIdentityHash {
  size_t operator()(const FileIdentity &id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 0x9e3779b97f4a7c15ULL ^
                                 static_cast<uint64_t>(id.dev));
  }
};

// The identity of an existing file (following links); false when there is none.
bool identity_of(const std::string &path, FileIdentity &out);

class FilePool;

class OutputFile {
 public:
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();  // writes out the buffer and closes

  const std::string &path() const { return path_; }
  const FileIdentity &identity() const { return id_; }
  // Who writes the file, in words ("task 3 of world 0").
  const std::string &owner() const { return owner_; }

  // Text appended to the buffer goes to the end of the file; call appended() after each
  // record so that a full buffer is written out.
  TextBuffer &out() { return buf_; }
  void appended();
  void append(const void *data, size_t n);

  // Bytes in the file, the buffered ones included.
  uint64_t size() const { return written_ + buf_.size(); }

  // Positioned writes and reads inside the file: a write may end past the end but never
  // begins past it, so no hole is ever made. False, after a message for a failing call, when
  // the range is outside the file or the call fails.
  bool write_at(uint64_t pos, const void *data, size_t n);
  bool read_at(uint64_t pos, void *data, size_t n);

  // Writes out the buffer. False when the file has failed (reported once).
  bool flush();
  bool failed() const { return failed_; }

  // Closes the descriptor and removes the file.
  void remove();

 private:
  friend class FilePool;
  OutputFile(FilePool &pool, std::string path, std::string owner, int fd,
             const FileIdentity &id);
  bool ensure_open();
  void fail(const char *call, int err);
  void close_descriptor();

  FilePool &pool_;
  std::string path_, owner_;
  FileIdentity id_;
  int fd_ = -1;
  uint64_t written_ = 0;  // bytes in the file below the buffer
  TextBuffer buf_;
  bool failed_ = false;
  bool removed_ = false;
  std::list<OutputFile *>::iterator lru_;  // valid while fd_ >= 0
};

class FilePool {
 public:
  // max_open: descriptors held at once (at least 1).
  explicit FilePool(size_t max_open);
  FilePool(const FilePool &) = delete;
  FilePool &operator=(const FilePool &) = delete;

  enum class Create {
    kTruncate,   // as fopen "w+": an existing file is emptied
    kExclusive,  // a new file only; fails with EEXIST
    kPrivate,    // a new file only, 0600, never through a symbolic link
  };
  // Creates the file (and, but for kPrivate, the missing directories of its name) for
  // `owner`. Null with errno set when it cannot.
  std::unique_ptr<OutputFile> create(const std::string &path, Create how,
                                     const std::string &owner);

  // The owner of the file that `path` names, when it is one of the pool's files or one
  // reserved; null otherwise.
  const std::string *holder(const std::string &path) const;
  // Files written outside the pool (the store files, the raw dump) that no output file may
  // take over.
  void reserve(const std::string &path, const std::string &owner);

  size_t max_open() const { return max_open_; }
  size_t open_count() const { return open_.size(); }
  // The room of a file's buffer, which is written out once three quarters full: the buffer
  // budget shared by the live files, within bounds.
  size_t buffer_limit() const { return buffer_limit_; }

 private:
  friend class OutputFile;
  void track(OutputFile &f);    // f holds a descriptor now
  void touch(OutputFile &f);    // f was just used
  void untrack(OutputFile &f);  // f's descriptor is closed
  void make_room();             // below max_open_ descriptors
  void file_count_changed(int delta);

  size_t max_open_;
  size_t live_ = 0;
  size_t buffer_limit_;
  std::list<OutputFile *> open_;  // most recently used first
  std::unordered_map<FileIdentity, std::string, FileIdentityHash> held_;  // -> owner
};

// Descriptors for output files under the current limit, leaving room for the runtime, the
// standard streams and the store files.
size_t output_descriptor_budget();

}  // namespace dyrn
