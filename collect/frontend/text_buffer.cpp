// Growth of the output files' text buffers.
#include "text_buffer.h"

#include <algorithm>

namespace dyrn {

void TextBuffer::grow(size_t n) {
  const size_t want = std::max({size_ + n, 2 * cap_, size_t{256}});
  std::unique_ptr<char[]> bigger(new char[want]);  // not zeroed: only written bytes count
  if (size_) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  cap_ = want;
}

}  // namespace dyrn
