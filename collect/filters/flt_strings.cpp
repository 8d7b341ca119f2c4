// The merged string table of an agent and the index maps of its successors. Every lookup
// is a hash lookup, so the cost of a record does not grow with the job's tasks or texts.
#include "flt_strings.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "trell.h"

namespace {

constexpr int kTableGrowth = 256;

std::deque<std::string> flt_str_table;  // merged index -> text (stable addresses)
std::unordered_map<std::string_view, int> by_text;  // text -> merged index
int flt_total_index = 0;  // the table's room: a multiple of kTableGrowth
int num_successor = 0;
std::unordered_set<int> successors;  // agent ids of this agent's successors
std::unordered_map<int, int> slot_of;  // agent id -> slot, in order of first use
std::vector<std::unordered_map<int, int>> index_maps;  // per slot: its index -> merged
std::vector<std::vector<int>> rows;  // get_array_address's view of index_maps
std::vector<int *> row_ptrs;

// The successor ids, asked once; false while the runtime cannot tell them.
bool know_successors() {
  if (!successors.empty()) return true;
  int n = 0;
  if (TRELL_Query(TRELL_NUM_SUCCESSORS, &n) != 0 || n <= 0) return false;
  std::vector<int> ids(static_cast<size_t>(n));
  if (TRELL_Query(TRELL_SUCCESSOR_IDLIST, ids.data()) != 0) return false;
  successors.insert(ids.begin(), ids.end());
  return true;
}

}  // namespace

extern "C" int get_filter_string_index(const char *text, int *is_new) {
  if (is_new) *is_new = 0;
  if (!text || !*text) return -1;
  if (int rc = TRELL_Query(TRELL_NUM_SUCCESSORS, &num_successor); rc != 0) return rc;
  try {
    if (auto it = by_text.find(text); it != by_text.end()) return it->second;
    const int merged = static_cast<int>(flt_str_table.size());
    flt_str_table.emplace_back(text);
    try {
      by_text.emplace(flt_str_table.back(), merged);
    } catch (...) {
      flt_str_table.pop_back();
      throw;
    }
    if (merged == flt_total_index) flt_total_index += kTableGrowth;
    if (is_new) *is_new = 1;
    return merged;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

extern "C" int get_map_id(int agent_id, int add) try {
  if (auto it = slot_of.find(agent_id); it != slot_of.end()) return it->second;
  if (!add || !know_successors() || !successors.count(agent_id)) return -1;
  index_maps.emplace_back();
  const int slot = static_cast<int>(index_maps.size()) - 1;
  try {
    slot_of.emplace(agent_id, slot);
  } catch (...) {
    index_maps.pop_back();
    throw;
  }
  return slot;
} catch (const std::bad_alloc &) {
  return -1;
}

extern "C" int set_map_index(int slot, int merged, int index) {
  if (slot < 0 || slot >= static_cast<int>(index_maps.size()) || merged < 0 ||
      merged >= static_cast<int>(flt_str_table.size()) || index < 0)
    return -1;
  try {
    index_maps[static_cast<size_t>(slot)].emplace(index, merged);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

extern "C" void update_index(int *index, int agent_id) {
  if (!index || *index == -1) return;
  const int slot = get_map_id(agent_id, 0);
  if (slot < 0) {
    *index = -1;
    return;
  }
  const auto &map = index_maps[static_cast<size_t>(slot)];
  const auto it = map.find(*index);
  *index = it == map.end() ? -1 : it->second;
}

extern "C" void filter_index_to_string(int index, char *buffer) {
  if (!buffer) return;
  buffer[0] = '\0';
  if (index < 0 || index >= static_cast<int>(flt_str_table.size())) return;
  const std::string &t = flt_str_table[static_cast<size_t>(index)];
  const size_t n = t.size() < FLT_NAME_LEN - 1 ? t.size() : FLT_NAME_LEN - 1;
  std::memcpy(buffer, t.data(), n);
  buffer[n] = '\0';
}

extern "C" int get_array_address(int ***map, int **size) {
  try {
    rows.assign(index_maps.size(), std::vector<int>(static_cast<size_t>(flt_total_index), -1));
    row_ptrs.clear();
    for (size_t s = 0; s < index_maps.size(); ++s) {
      for (auto [index, merged] : index_maps[s]) rows[s][static_cast<size_t>(merged)] = index;
      row_ptrs.push_back(rows[s].data());
    }
  } catch (const std::bad_alloc &) {
    rows.clear();
    row_ptrs.clear();
  }
  if (map) *map = row_ptrs.empty() ? nullptr : row_ptrs.data();
  if (size) *size = &flt_total_index;
  std::fprintf(stderr, "CommonFlt: %p %p\n", static_cast<void *>(row_ptrs.data()),
               static_cast<void *>(&flt_total_index));
  std::fprintf(stderr, "CommonFlt: %p %d\n", static_cast<void *>(row_ptrs.data()),
               flt_total_index);
  return 0;
}
