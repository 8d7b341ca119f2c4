// The per-task record store of an agent and the choice of the exceptional tasks. Tasks are
// told apart by world and task id, and found by a hash lookup, so that storing a record
// costs the same for any number of tasks.
#include "flt_data.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "flt_plugin.h"

extern "C" {
down_filter_data agent_dfd;
int is_io_node = 0;
}

namespace {

constexpr int kBufferStep = 10000;
constexpr int kLengthBytes = sizeof(int32_t);

task_data_store *data_store_buf = nullptr;
task_data_store **list_end = &data_store_buf;
int task_count = 0;
std::unordered_map<uint64_t, task_data_store *> by_task;
std::vector<flt_task_key> md;

uint64_t key_of(int world_id, int task_id) {
  return (uint64_t{static_cast<uint32_t>(world_id)} << 32) | static_cast<uint32_t>(task_id);
}

int release_task(const task_data_store &t) {
  for (const char *p = t.buf_ptr; p < t.write_ptr;) {
    int32_t len;
    std::memcpy(&len, p, sizeof len);
    p += kLengthBytes;
    if (flt_routed_kind(flt_i32(p, 0)))
      if (int rc = flt_upload(-1, TRELL_ALL_BACKENDS, p, len); rc != 0) return rc;
    p += len;
  }
  return 0;
}

}  // namespace

extern "C" task_data_store *get_store_location(int world_id, int task_id) {
  const uint64_t key = key_of(world_id, task_id);
  if (auto it = by_task.find(key); it != by_task.end()) return it->second;
  auto *t = static_cast<task_data_store *>(std::calloc(1, sizeof(task_data_store)));
  if (!t) return nullptr;
  t->buf_ptr = static_cast<char *>(std::malloc(kBufferStep));
  try {
    if (t->buf_ptr) by_task.emplace(key, t);
  } catch (const std::bad_alloc &) {
    std::free(t->buf_ptr);
    t->buf_ptr = nullptr;
  }
  if (!t->buf_ptr) {
    std::free(t);
    return nullptr;
  }
  t->world_id = world_id;
  t->task_id = task_id;
  t->size = kBufferStep;
  t->write_ptr = t->buf_ptr;
  *list_end = t;
  list_end = &t->next;
  ++task_count;
  return t;
}

extern "C" task_data_store *store_data(const void *record, int size) {
  if (!record || size < static_cast<int>(sizeof(dyrn_record_head))) return nullptr;
  const int32_t id = flt_i32(record, 0);
  if (id == DYRN_METRIC_DATA && size < static_cast<int>(sizeof(dyrn_metric_dataRecord)))
    return nullptr;
  task_data_store *t = get_store_location(flt_i32(record, 4), flt_i32(record, 8));
  if (!t) return nullptr;
  const long used = t->write_ptr - t->buf_ptr;
  const long need = used + kLengthBytes + size;
  if (need > t->size) {
    long room = t->size;
    while (room < need) room += kBufferStep;
    if (room > INT32_MAX) return nullptr;
    auto *grown = static_cast<char *>(std::realloc(t->buf_ptr, static_cast<size_t>(room)));
    if (!grown) return nullptr;
    t->buf_ptr = grown;
    t->write_ptr = grown + used;
    t->size = static_cast<int32_t>(room);
  }
  const int32_t len = size;
  std::memcpy(t->write_ptr, &len, sizeof len);
  std::memcpy(t->write_ptr + kLengthBytes, record, static_cast<size_t>(size));
  t->write_ptr += kLengthBytes + size;
  if (id == DYRN_METRIC_DATA) {
    t->metric_value = flt_f64(record, 24);
    t->has_metric = 1;
  }
  return t;
}

extern "C" int compare_metric_value(const void *a, const void *b) {
  return flt_order(static_cast<const metric_data *>(a)->metric_value,
                   static_cast<const metric_data *>(b)->metric_value);
}

extern "C" const flt_task_key *sort_metric_data(void) {
  try {
    std::vector<metric_data> ranked;
    const task_data_store *zero = nullptr;  // task 0 of the lowest world
    for (const task_data_store *t = data_store_buf; t; t = t->next) {
      if (t->has_metric) ranked.push_back({t->task_id, t->metric_value, t->world_id});
      if (t->task_id == 0 && (!zero || t->world_id < zero->world_id)) zero = t;
    }
    const int n = static_cast<int>(ranked.size());
    if (n == 0) return nullptr;
    // More than n from each end names every task: the list stays small whatever excount is.
    const int x = std::clamp(agent_dfd.excount, 0, n);
    std::stable_sort(ranked.begin(), ranked.end(), [](const metric_data &a, const metric_data &b) {
      return compare_metric_value(&a, &b) < 0;
    });
    md.assign(static_cast<size_t>(2 * x + 2), flt_task_key{-1, -1});
    bool has_zero = false;
    auto pick = [&](size_t slot, int pos) {
      const metric_data &m = ranked[static_cast<size_t>(std::clamp(pos, 0, n - 1))];
      md[slot] = {m.world_id, m.task_id};
      has_zero = has_zero || (zero && m.world_id == zero->world_id && m.task_id == 0);
    };
    for (int i = 0; i < x; ++i) {
      pick(static_cast<size_t>(i), i);
      pick(static_cast<size_t>(x + i), n - 1 - i);
    }
    pick(static_cast<size_t>(2 * x), n / 2);
    if (zero && !has_zero) md[static_cast<size_t>(2 * x + 1)] = {zero->world_id, 0};
    return md.data();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

extern "C" int send_data(const int *sizes) {
  // The walk follows the length each record was stored with. It equals the size the
  // headers give (sizes) whenever a kind's headers reached this agent, and keeps the walk
  // going for the kinds whose header plug-ins are not loaded here.
  (void)sizes;
  if (!data_store_buf) return -1;
  int ranked = 0;
  for (const task_data_store *t = data_store_buf; t; t = t->next) ranked += t->has_metric;
  const int x = agent_dfd.excount;
  std::unordered_set<uint64_t> selected;
  bool select = false;
  // Without room for the selection every task is released: nothing is lost.
  if (x > 0 && 2LL * x + 2 < ranked) {
    if (const flt_task_key *sel = sort_metric_data()) {
      try {
        for (int i = 0; i < 2 * x + 2; ++i)
          if (sel[i].task_id != -1 || sel[i].world_id != -1)
            selected.insert(key_of(sel[i].world_id, sel[i].task_id));
        select = true;
      } catch (const std::bad_alloc &) {
        selected.clear();
      }
    }
  }
  for (const task_data_store *t = data_store_buf; t; t = t->next) {
    // A task without a metric record cannot be ranked; its records are never dropped.
    const bool wanted =
        !select || !t->has_metric || selected.count(key_of(t->world_id, t->task_id));
    if (wanted)
      if (int rc = release_task(*t); rc != 0) return rc;
  }
  md.clear();
  return 0;
}
