// The hand-over of records between the runtime's thread and the dispatch thread.
#include "record_queue.h"

#include <chrono>
#include <cstdint>
#include <cstring>

namespace dyrn {
namespace {
constexpr size_t kWakeBytes = 64u << 10;
constexpr auto kLongestWait = std::chrono::milliseconds(1);
}  // namespace

bool RecordQueue::push(const void *record, int size, bool now) {
  if (size < 0) return false;
  const int32_t n = size;
  std::unique_lock lk(mu_);
  // A record larger than the bound goes alone into an empty queue.
  while (!closed_ && !waiting_.empty() && waiting_.size() + sizeof n + n > max_bytes_) {
    pusher_waits_ = true;
    room_.wait(lk);
  }
  if (closed_) return false;
  waiting_.append(reinterpret_cast<const char *>(&n), sizeof n);
  waiting_.append(static_cast<const char *>(record), static_cast<size_t>(n));
  if (taker_waits_ && (now || waiting_.size() >= kWakeBytes)) {
    taker_waits_ = false;
    ready_.notify_one();
  }
  return true;
}

bool RecordQueue::take(std::string &batch) {
  batch.clear();
  std::unique_lock lk(mu_);
  // Until a push wakes this thread, or a wait ends with records waiting.
  taker_waits_ = waiting_.size() < kWakeBytes;
  while (!closed_ && (taker_waits_ || waiting_.empty())) {
    if (ready_.wait_for(lk, kLongestWait) == std::cv_status::timeout && !waiting_.empty()) break;
  }
  taker_waits_ = false;
  if (waiting_.empty()) return false;
  batch.swap(waiting_);  // the taker's emptied buffer is the next to fill
  if (pusher_waits_) {
    pusher_waits_ = false;
    room_.notify_all();
  }
  return true;
}

size_t RecordQueue::entry(const std::string &batch, size_t at, const char **record, int *size) {
  int32_t n;
  std::memcpy(&n, batch.data() + at, sizeof n);
  *record = batch.data() + at + sizeof n;
  *size = n;
  return at + sizeof n + static_cast<size_t>(n);
}

void RecordQueue::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  ready_.notify_all();
  room_.notify_all();
}

}  // namespace dyrn
