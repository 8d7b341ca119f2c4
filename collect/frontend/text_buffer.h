// The buffer a front-end output file keeps its text in until it is written out: room is made
// once for a whole line of text, which is then copied in without a check per piece.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace dyrn {

// The bytes a file has not written out yet. Grows by doubling; clear() keeps the room.
class TextBuffer {
 public:
  const char *data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  // Gives the room back (after one very long record).
  void release() {
    data_.reset();
    size_ = cap_ = 0;
  }

  // Room for n more bytes at the end; the bytes written there count from commit(end) on.
  char *room(size_t n) {
    if (cap_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void commit(const char *end) { size_ = static_cast<size_t>(end - data_.get()); }

  void append(const void *bytes, size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), bytes, n);
    size_ += n;
  }
  TextBuffer &operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }

 private:
  void grow(size_t n);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, cap_ = 0;
};

}  // namespace dyrn
