// Where the entry of an output file's key is: an open-addressed table of keys and pointers,
// so that a record's lookup reads one slot (two when slots collide) instead of walking a
// chain of list nodes spread over the heap. The entries themselves live elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dyrn {

struct FileHandleMap;

// The key of an output file: (world id, task id, file type).
struct FileKey {
  int world_id, task_id, file_type;
  bool operator==(const FileKey &) const = default;
};
struct FileKeyHash {
  size_t operator()(const FileKey &k) const {
    const uint64_t v = (static_cast<uint64_t>(static_cast<uint32_t>(k.world_id)) << 32 |
                        static_cast<uint32_t>(k.task_id)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<size_t>(v ^ static_cast<uint32_t>(k.file_type));
  }
};

class FileIndex {
 public:
  FileHandleMap *find(const FileKey &k) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(k);; i = (i + 1) & mask()) {
      const Slot &s = slots_[i];
      if (!s.entry) return nullptr;
      if (s.key == k) return s.entry;
    }
  }
  // Adds a key that is not in the index yet; on std::bad_alloc the index is as it was.
  void insert(const FileKey &k, FileHandleMap *entry);
  // Forgets the key if it is there.
  void erase(const FileKey &k);
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  size_t size() const { return used_; }

 private:
  struct Slot {
    FileKey key{};
    FileHandleMap *entry = nullptr;  // null: the slot is free
  };
  size_t mask() const { return slots_.size() - 1; }
  // The top bits of a multiplicative hash: every bit of the key counts.
  size_t home(const FileKey &k) const {
    return static_cast<size_t>((FileKeyHash()(k) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void place(const Slot &s);

  std::vector<Slot> slots_;  // a power of two long, at most half of them in use
  size_t used_ = 0;
  int shift_ = 64;
};

}  // namespace dyrn
