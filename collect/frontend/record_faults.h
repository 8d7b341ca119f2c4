// What the front end does with a record it cannot use. A record of one task that names an
// unknown open, comes before its start, or cannot be written costs only that record: the
// message that says why comes once per task and kind of record, with a line naming the task
// and the record; the totals of repeated drops come at the end of the run. A fault that
// ends the whole run is kept as the status the front end exits with; the front end's main
// thread ends the run, never the thread that dispatches the records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace dyrn {

class RecordFaults {
 public:
  // What became of the record: dropped, or written without the link into its file's chain
  // that its position would have needed.
  enum class Fate { kDropped, kUnlinked };

  // Notes a record of (world, task, data id) that met a fault. On the first of its kind,
  // prints the reason through `why` and then the line naming the task and the record.
  template <class Why>
  void drop(int world_id, int task_id, int data_id, Why why, Fate fate = Fate::kDropped) {
    if (note({world_id, task_id, data_id, fate})) {
      why();
      name({world_id, task_id, data_id, fate});
    }
  }
  // Records that met a fault so far.
  long dropped() const { return total_; }
  // The counts of the kinds dropped more than once.
  void report_totals() const;

  // The first fault that ends the run wins; 0 while the run goes on. Read by the main thread
  // while the dispatching thread runs.
  void end_run(int status) {
    int none = 0;
    fatal_.compare_exchange_strong(none, status);
  }
  int fatal() const { return fatal_.load(); }

 private:
  struct Key {
    int world_id, task_id, data_id;
    Fate fate;
    bool operator==(const Key &) const = default;
  };
  bool note(const Key &k);
  static void name(const Key &k);

  struct KeyHash {
    size_t operator()(const Key &k) const;
  };
  std::unordered_map<Key, long, KeyHash> counts_;
  long total_ = 0;
  std::atomic<int> fatal_{0};
};

}  // namespace dyrn
