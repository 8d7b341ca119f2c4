// Header and string tables of the front end.
#include "record_tables.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "dyrn_messages.h"
#include "text_format.h"

namespace dyrn {
namespace {
// Two tables that only grow, each a vector of entries with a hash index of positions beside it, so
// a lookup needs no scan. Inserts first look for a known key, then make room, then fill index and
// vector. Positions stay valid for the whole run, but a pointer to an entry's text lasts only
// until an insert makes the vector grow.
constexpr size_t kHeaderGrowth = 50, kStringGrowth = 500;

// Grows v by `step` entries when it is full; false when memory runs out.
template <class T>
bool make_room(std::vector<T> &v, size_t step) {
  if (v.size() < v.capacity()) return true;
  try {
    v.reserve(v.capacity() + step);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
  return true;
}
}  // namespace

int HeaderTable::fe_process_header(const dyrn_header &h) {
  // Header 2 with metric 5 gives 0x0000000200000005; the unsigned casts keep a negative metric id
  // from spilling into the header's half.
  const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(h.header_id)) << 32 |
                       static_cast<uint32_t>(h.metrics_id);
  if (known_.count(key)) return 0;
  // Room comes before the index entries, so that the push_back at the end needs no reallocation.
  if (!make_room(headers_, kHeaderGrowth)) return -1;
  try {
    known_.insert(key);
    // The first header of a metric gives its label; a later one with another header_id is stored
    // but leaves the label alone. headers_.size() is the position the push_back below will fill.
    if (!by_metric_.count(h.metrics_id))
      by_metric_.emplace(h.metrics_id,
                         Label{headers_.size(), xml_escape(std::string_view(
                                                    h.data_label,
                                                    strnlen(h.data_label, DYRN_LABEL_LEN)))});
  } catch (const std::bad_alloc &) {
    // Takes the key back, or a later try with this header would return 0 as if it were stored.
    known_.erase(key);
    errno = ENOMEM;
    return -1;
  }
  headers_.push_back(h);
  return 1;
}

const char *HeaderTable::get_header_descr(int metrics_id) const {
  auto it = by_metric_.find(metrics_id);
  return it == by_metric_.end() ? nullptr : headers_[it->second.header].data_label;
}

// strnlen stops at the array's end when a label fills it without a NUL.
std::string HeaderTable::label(int metrics_id) const {
  const char *l = get_header_descr(metrics_id);
  return l ? std::string(l, strnlen(l, DYRN_LABEL_LEN)) : std::string("NULL");
}

const std::string &HeaderTable::escaped_label(int metrics_id) const {
  static const std::string kNull = "NULL";
  auto it = by_metric_.find(metrics_id);
  return it == by_metric_.end() ? kNull : it->second.escaped;
}

int StringTable::update_string_table(const std::string &text, int index) {
  if (text.empty()) return -1;
  if (auto it = by_index_.find(index); it != by_index_.end()) return strings_[it->second].db_index;
  if (!make_room(strings_, kStringGrowth)) {
    dyrn_message(3, "update_string_table", errno);
    return -1;
  }
  const int pos = static_cast<int>(strings_.size());
  try {
    by_index_.emplace(index, strings_.size());
  } catch (const std::bad_alloc &) {
    dyrn_message(3, "update_string_table", ENOMEM);
    return -1;
  }
  strings_.push_back({index, pos, text, xml_escape(text)});
  return pos;
}

int StringTable::convert_index_to_string(int index, const std::string **text) const {
  return lookup(index, text, false);
}

int StringTable::convert_index_to_xml(int index, const std::string **text) const {
  return lookup(index, text, true);
}

int StringTable::lookup(int index, const std::string **text, bool escaped) const {
  static const std::string kNoText;
  // The table is asked before the special case, so a text stored under -1 wins over the empty one.
  if (auto it = by_index_.find(index); it != by_index_.end()) {
    const StringRec &r = strings_[it->second];
    *text = escaped ? &r.escaped : &r.string;
    return 0;
  }
  if (index == -1) {
    *text = &kNoText;
    return 0;
  }
  *text = nullptr;
  dyrn_message(10);
  return -1;
}

}  // namespace dyrn
