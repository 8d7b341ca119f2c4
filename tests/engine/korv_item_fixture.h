// Hand-built counter items and status records for the derived-metric and report tests.
#ifndef KORV_ITEM_FIXTURE_H
#define KORV_ITEM_FIXTURE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korv_status.h"

struct CounterSpec {
  const char *short_name;
  int64_t value;
  const char *name = "a counter";
  int group = 0;
};

// One korv_data_item owning its counters. Not copyable: item.data points into counters.
struct TestItem {
  std::vector<korv_event_info> counters;
  korv_data_item item{};

  explicit TestItem(std::vector<CounterSpec> specs, double wall = 1.0) {
    for (size_t k = 0; k < specs.size(); ++k) {
      korv_event_info e{};
      e.group_id = specs[k].group;
      e.group_pos = static_cast<int>(k);
      e.short_name = specs[k].short_name;
      e.name = specs[k].name;
      e.value = specs[k].value;
      counters.push_back(e);
    }
    item.num_data = static_cast<int>(counters.size());
    item.data = counters.empty() ? nullptr : counters.data();
    item.times[0] = wall;
    item.instr_id = -1;
    item.mpi_task_id = -1;
  }
  TestItem(const TestItem &) = delete;
  TestItem &operator=(const TestItem &) = delete;
};

inline korv_stat make_status(int cur_arch, double cycle_time = 5e-10, int context = 0x403) {
  korv_stat s{};
  s.context = context;
  s.cur_arch = cur_arch;
  s.cycle_time = cycle_time;
  s.world_rank = 0;
  s.my_tid = 0;
  return s;
}

// Everything written to a stream by fn.
template <class Fn>
std::string capture(Fn fn) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

#endif
