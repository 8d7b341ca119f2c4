// The end of each successor, counted once. An end record (the end-of-data marker, a
// trace-metric end record) names its sender in the agent_id field of the head (offset 12):
// a task's own id (libdyrn writes it), an agent's id (the common and trace-metric plug-ins
// write theirs when they pass the end on), or the id of a successor the runtime ended for
// it. A second end from the same successor changes nothing. An end that names none of this
// agent's successors ends one successor not yet ended, so that the run still ends.
#pragma once

#include <unordered_set>

#include "flt_plugin.h"
#include "flt_strings.h"

class FltSuccessorEnds {
 public:
  // True once: when this end leaves no successor of `successors` that has not ended.
  bool end(const void *rec, int size, int successors) {
    const int sender = size >= kFltHeadBytes ? flt_i32(rec, 12) : -1;
    if (const int slot = get_map_id(sender, 1); slot >= 0) {
      if (!ended_.insert(slot).second) return false;
    } else {
      ++anonymous_;
    }
    if (done_ || static_cast<int>(ended_.size()) + anonymous_ < successors) return false;
    done_ = true;
    return true;
  }

 private:
  std::unordered_set<int> ended_;  // successor slots
  int anonymous_ = 0;
  bool done_ = false;
};
