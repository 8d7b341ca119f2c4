// Records handed over from the runtime's thread, which only receives them, to the front
// end's dispatch thread, which writes the files: so the two run at once. The records keep
// their order; the bytes waiting are bounded, and a full queue makes the runtime's thread
// wait, which holds the tree back instead of letting the front end grow without limit.
// The dispatch thread is woken for a batch, not for every record: when enough bytes wait,
// for a record that must not wait, or after a millisecond at most.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace dyrn {

class RecordQueue {
 public:
  explicit RecordQueue(size_t max_bytes) : max_bytes_(max_bytes) {}
  RecordQueue(const RecordQueue &) = delete;
  RecordQueue &operator=(const RecordQueue &) = delete;

  // Copies the record in; waits while the queue is full. `now` wakes the dispatch thread at
  // once. False once the queue is closed.
  bool push(const void *record, int size, bool now = false);

  // Takes every waiting record, in order, as a batch of {i32 size, bytes} entries, waiting
  // for at least one. False when the queue is closed and nothing is left.
  bool take(std::string &batch);

  // One entry of a batch at `at`: the record and its size; the offset of the next entry.
  static size_t entry(const std::string &batch, size_t at, const char **record, int *size);

  // No more records: push refuses, take returns what is left and then false.
  void close();

 private:
  const size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::string waiting_;
  bool closed_ = false;
  bool taker_waits_ = false, pusher_waits_ = false;
};

}  // namespace dyrn
