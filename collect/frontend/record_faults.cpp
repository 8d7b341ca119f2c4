// Dropped records: one report per task and kind, totals at the end.
#include "record_faults.h"

#include <new>
#include <string>

#include "dyrn_messages.h"

namespace dyrn {

// Counts faulty records by world, task, data id and fate, so that the header's drop prints the
// reason and the naming line only when note sees the first of a kind. report_totals later walks
// the same map for the kinds that came again. The hash folds the four fields of a key into one
// 64-bit value.
size_t RecordFaults::KeyHash::operator()(const Key &k) const {
  const uint64_t v = (static_cast<uint64_t>(static_cast<uint32_t>(k.world_id)) << 32 |
                      static_cast<uint32_t>(k.task_id)) * 0x9e3779b97f4a7c15ULL;
  return std::hash<uint64_t>()(v ^ static_cast<uint32_t>(k.data_id) ^
                               (static_cast<uint64_t>(k.fate) << 40));
}

namespace {
const char *fate_words(RecordFaults::Fate f) {
  return f == RecordFaults::Fate::kDropped ? "dropped" : "not linked into its file's chain";
}
}  // namespace

bool RecordFaults::note(const Key &k) {
  ++total_;
  try {
    return ++counts_[k] == 1;
  } catch (const std::bad_alloc &) {
    // Without memory for a new entry the record counts in total_ alone: no message names it.
    return false;
  }
}

void RecordFaults::name(const Key &k) {
  const std::string who = "Record of task " + std::to_string(k.task_id) + " of world " +
                          std::to_string(k.world_id) + " " + fate_words(k.fate);
  dyrn_message(1, who.c_str(), k.data_id);
}

void RecordFaults::report_totals() const {
  for (const auto &[k, n] : counts_) {
    // A single record was already told by drop.
    if (n < 2) continue;
    const std::string who = std::to_string(n) + " records of task " + std::to_string(k.task_id) +
                            " of world " + std::to_string(k.world_id) + " " +
                            fate_words(k.fate) + " in all";
    dyrn_message(1, who.c_str(), k.data_id);
  }
}

}  // namespace dyrn
