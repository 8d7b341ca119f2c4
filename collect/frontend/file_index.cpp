// Growth and removal in the output files' key index (linear probing).
#include "file_index.h"

#include <utility>

namespace dyrn {

void FileIndex::place(const Slot &s) {
  size_t i = home(s.key);
  while (slots_[i].entry) i = (i + 1) & mask();
  slots_[i] = s;
}

void FileIndex::insert(const FileKey &k, FileHandleMap *entry) {
  if (2 * (used_ + 1) > slots_.size()) {
    const size_t n = slots_.empty() ? 64 : 2 * slots_.size();
    std::vector<Slot> bigger(n);  // may throw: nothing has changed yet
    std::swap(slots_, bigger);
    shift_ = 64 - __builtin_ctzll(n);
    for (const Slot &s : bigger)
      if (s.entry) place(s);
  }
  place(Slot{k, entry});
  ++used_;
}

void FileIndex::erase(const FileKey &k) {
  if (slots_.empty()) return;
  size_t i = home(k);
  while (slots_[i].entry && !(slots_[i].key == k)) i = (i + 1) & mask();
  if (!slots_[i].entry) return;
  slots_[i] = Slot{};
  --used_;
  // The keys after the hole in its run may have passed it on their way: placed again, each
  // lands where a lookup finds it.
  for (size_t j = (i + 1) & mask(); slots_[j].entry; j = (j + 1) & mask()) {
    const Slot s = slots_[j];
    slots_[j] = Slot{};
    place(s);
  }
}

}  // namespace dyrn
