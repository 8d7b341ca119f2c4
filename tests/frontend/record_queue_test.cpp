// The hand-over of records from the runtime's thread to the dispatch thread: order, the
// bound on waiting bytes, and the end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "record_queue.h"

namespace {

using dyrn::RecordQueue;

// A record whose bytes say its number; sizes vary, one is larger than the queue's bound.
std::string record(int i) {
  const size_t size = i == 5000 ? 8192 : 4 + static_cast<size_t>(i % 97);
  std::string r(size, static_cast<char>(i));
  std::memcpy(r.data(), &i, 4);
  return r;
}

TEST(RecordQueue, RecordsArriveWholeInOrderWithinTheBound) {
  constexpr int kRecords = 20000;
  constexpr size_t kBound = 1024;
  RecordQueue q(kBound);
  std::thread producer([&] {
    for (int i = 0; i < kRecords; ++i) {
      const std::string r = record(i);
      ASSERT_TRUE(q.push(r.data(), static_cast<int>(r.size())));
    }
    q.close();
  });
  int next = 0;
  std::string batch;
  while (q.take(batch)) {
    // Only a record larger than the bound makes a batch larger than the bound.
    EXPECT_TRUE(batch.size() <= kBound || next <= 5000) << batch.size();
    for (size_t at = 0; at < batch.size();) {
      const char *r = nullptr;
      int size = 0;
      at = RecordQueue::entry(batch, at, &r, &size);
      ASSERT_EQ(std::string(r, static_cast<size_t>(size)), record(next)) << next;
      ++next;
    }
  }
  producer.join();
  EXPECT_EQ(next, kRecords);
}

// A producer waiting for room is let go when the queue closes, and records after the close
// are refused.
TEST(RecordQueue, CloseReleasesAWaitingProducer) {
  RecordQueue q(16);
  const char rec[12] = {};
  ASSERT_TRUE(q.push(rec, sizeof rec));
  std::atomic<bool> refused{false};
  std::thread producer([&] { refused = !q.push(rec, sizeof rec); });  // no room: waits
  q.close();
  producer.join();
  EXPECT_TRUE(refused);
  std::string batch;
  EXPECT_TRUE(q.take(batch));  // what came before the close is still delivered
  EXPECT_EQ(batch.size(), 4 + sizeof rec);
  EXPECT_FALSE(q.take(batch));
}

}  // namespace
