// The merged string table of an agent and the index maps of its successors.
#include "flt_strings.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "trell.h"

namespace {

constexpr int kTableGrowth = 256;

struct Entry {
  std::string text;
  int index = -1;  // the index records carry for the text: that of its first arrival
};

std::vector<Entry> flt_str_table;
int flt_total_index = 0;  // length of every map row: the table's room
std::unordered_map<std::string, int> by_text;  // text -> merged index
std::unordered_map<int, int> by_index;         // every index seen -> merged index
int num_successor = 0;
std::vector<int> slots;                  // agent id of each successor slot
std::vector<std::vector<int>> rows;      // one map row per successor slot
std::vector<int *> row_ptrs;             // the rows as get_array_address hands them out

void grow_rows(int room) {
  for (auto &r : rows) r.resize(static_cast<size_t>(room), -1);
  for (size_t i = 0; i < rows.size(); ++i) row_ptrs[i] = rows[i].data();
}

}  // namespace

extern "C" int get_filter_string_index(const char *text, int *is_new) {
  if (is_new) *is_new = 0;
  if (!text || !*text) return -1;
  if (int rc = TRELL_Query(TRELL_NUM_SUCCESSORS, &num_successor); rc != 0) return rc;
  try {
    if (auto it = by_text.find(text); it != by_text.end()) return it->second;
    const int merged = static_cast<int>(flt_str_table.size());
    if (merged == flt_total_index) {
      flt_str_table.reserve(static_cast<size_t>(flt_total_index + kTableGrowth));
      grow_rows(flt_total_index + kTableGrowth);
      flt_total_index += kTableGrowth;
    }
    flt_str_table.push_back({text, -1});
    try {
      by_text.emplace(text, merged);
    } catch (...) {
      flt_str_table.pop_back();
      throw;
    }
    if (is_new) *is_new = 1;
    return merged;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

extern "C" int get_map_id(int agent_id, int add) {
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i] == agent_id) return static_cast<int>(i);
  if (!add) return -1;
  int room = num_successor;
  if (room <= 0 && TRELL_Query(TRELL_NUM_SUCCESSORS, &room) != 0) return -1;
  if (static_cast<int>(slots.size()) >= room) return -1;
  try {
    rows.emplace_back(static_cast<size_t>(flt_total_index), -1);
    row_ptrs.push_back(rows.back().data());
    slots.push_back(agent_id);
  } catch (const std::bad_alloc &) {
    if (rows.size() > slots.size()) rows.pop_back();
    if (row_ptrs.size() > slots.size()) row_ptrs.pop_back();
    return -1;
  }
  // Growing `rows` may have moved the other rows' vectors, not their data.
  for (size_t i = 0; i < rows.size(); ++i) row_ptrs[i] = rows[i].data();
  return static_cast<int>(slots.size()) - 1;
}

extern "C" int set_map_index(int slot, int merged, int index) {
  if (merged < 0 || merged >= static_cast<int>(flt_str_table.size())) return -1;
  if (slot >= static_cast<int>(rows.size())) return -1;
  try {
    by_index.emplace(index, merged);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  Entry &e = flt_str_table[static_cast<size_t>(merged)];
  if (e.index == -1) e.index = index;
  if (slot >= 0) rows[static_cast<size_t>(slot)][static_cast<size_t>(merged)] = index;
  return 0;
}

extern "C" void update_index(int *index, int agent_id) {
  if (!index) return;
  const int slot = get_map_id(agent_id, 0);
  if (slot < 0) return;
  const std::vector<int> &row = rows[static_cast<size_t>(slot)];
  for (size_t m = 0; m < flt_str_table.size(); ++m) {
    if (row[m] == *index) {
      *index = flt_str_table[m].index;
      return;
    }
  }
}

extern "C" void filter_index_to_string(int index, char *buffer) {
  if (!buffer) return;
  buffer[0] = '\0';
  auto it = by_index.find(index);
  if (it == by_index.end()) return;
  const std::string &t = flt_str_table[static_cast<size_t>(it->second)].text;
  const size_t n = t.size() < FLT_NAME_LEN - 1 ? t.size() : FLT_NAME_LEN - 1;
  std::memcpy(buffer, t.data(), n);
  buffer[n] = '\0';
}

extern "C" int get_array_address(int ***map, int **size) {
  if (map) *map = row_ptrs.empty() ? nullptr : row_ptrs.data();
  if (size) *size = &flt_total_index;
  std::fprintf(stderr, "CommonFlt: %p %p\n", static_cast<void *>(row_ptrs.data()),
               static_cast<void *>(&flt_total_index));
  std::fprintf(stderr, "CommonFlt: %p %d\n", static_cast<void *>(row_ptrs.data()),
               flt_total_index);
  return 0;
}
