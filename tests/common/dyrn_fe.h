// The common part of the tests' own data-collection front ends: runs a task command over one
// back end of our runtime, broadcasts the parameters, counts the header kinds and the
// end-of-data markers, and hands every other record to the test's own handler.
//   <front end> [--store N] [--metric M] -- command...
#ifndef ZELTK_TESTS_COMMON_DYRN_FE_H
#define ZELTK_TESTS_COMMON_DYRN_FE_H

#include <cstdint>
#include <functional>
#include <vector>

namespace dyrn_fe {

struct Result {
  std::vector<int> headers;  // header kinds announced, in arrival order, each once
  int markers = 0;           // end-of-data markers
  int task = -1;             // the task's exit status, -1 when it did not exit
  int terminate = 0;         // what the runtime's terminate call returned
};

struct Hooks {
  // Every record that is neither a header nor an end-of-data marker, with the lock held.
  std::function<void(const void *buf, int size, int32_t id)> record;
  // Once the run is over, with the lock held.
  std::function<void(const Result &)> report;
};

// Orders the task to send its trace events (the task waits for it after its end record).
void order_trace();

// The whole front end; returns main's exit status (2 without a command, 3 when the runtime
// does not start).
int run(int argc, char **argv, const Hooks &hooks);

}  // namespace dyrn_fe

#endif
