// XML visualisation report (root element korvdata) of counter items and the resource-usage
// item, and the numbering of its definitions.
//
// Items that share an xml_element_id share one slot: one block of definitions, written by the
// first of them, under which every item of the slot writes its values. The slot defines each
// count and time field that is positive in any of its items (korv_print_XML_control_init sees
// them all before anything is written) and remembers what it defined, so each value is written
// under the id of its own definition: a field that is zero in one item leaves its id unused
// rather than shifting the later values, and a counter or metric the slot has no definition
// for is not written.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "korv_errors.h"
#include "korv_metrics.h"
#include "korv_report.h"

// Head fields of the two kinds of items, one bit each, in definition order.
enum : unsigned {
  kCount = 1u << 0,
  kWall = 1u << 1,     // counter items
  kInit = 1u << 2,     // counter items
  kOverhead = 1u << 3, // counter items
  kRuUser = 1u << 1,   // resource-usage item
  kRuSystem = 1u << 2, // resource-usage item
};

struct korv_xml_slot {
  int kind;                 // -1 until defined, else the group_type class that defined it
  unsigned seen_counters;   // head fields > 0 in any counter item of the slot
  unsigned seen_rusage;     // head fields > 0 in any resource-usage item of the slot
  unsigned head;            // head fields defined
  int num_entries;          // counters (or resource-usage entries) defined
  short metric_pos[KORVDM_NUM_METRICS];  // offset in the derived block, -1: not defined
};

namespace {

constexpr int kKindCounters = KORV_GROUP_TYPE_COUNTERS;
constexpr int kKindRusage = KORV_GROUP_TYPE_RUSAGE;

bool is_rusage(const korv_data_item *item) {
  return item->group_type == KORV_GROUP_TYPE_RUSAGE;
}

unsigned head_fields(const korv_data_item *item) {
  unsigned mask = item->count > 0 ? kCount : 0u;
  if (is_rusage(item)) {
    if (item->times[KORV_TIME_RU_USER] > 0) mask |= kRuUser;
    if (item->times[KORV_TIME_RU_SYSTEM] > 0) mask |= kRuSystem;
  } else {
    if (item->times[KORV_TIME_WALL] > 0) mask |= kWall;
    if (item->times[KORV_TIME_INIT] > 0) mask |= kInit;
    if (item->times[KORV_TIME_OVERHEAD] > 0) mask |= kOverhead;
  }
  return mask;
}

// The slot of an item that korv_print_XML_control_init has numbered, else nullptr.
korv_xml_slot *slot_of(const korv_data_item *item, const korv_print_XML_control *control) {
  if (item == nullptr || control == nullptr || control->status == nullptr ||
      control->slots == nullptr)
    return nullptr;
  const int x = item->xml_element_id;
  if (x < 0 || x % 2 != 0 || x >= control->num_status - 1) return nullptr;
  return &control->slots[x / 2];
}

// "%15.3f" in the C locale, whatever the process locale is.
std::string fixed3(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  std::string s = ec == std::errc() ? std::string(buf, end) : std::string("nan");
  if (s.size() < 15) s.insert(0, 15 - s.size(), ' ');
  return s;
}

void value_line(FILE *stream, int id, std::string_view v) {
  std::fprintf(stream, "    <d id=\"%d\" v=\"%.*s\" />\n", id, static_cast<int>(v.size()),
               v.data());
}

void value_line(FILE *stream, int id, double v) { value_line(stream, id, fixed3(v)); }

void value_line(FILE *stream, int id, long long v) {
  std::fprintf(stream, "    <d id=\"%d\" v=\"%15lld\" />\n", id, v);
}

void count_line(FILE *stream, int id, int count) {
  std::fprintf(stream, "    <d id=\"%d\" v=\"%ld\" />\n", id, static_cast<long>(count));
}

void datadef(FILE *stream, std::string_view label, const char *name_ext, int id,
             const char *attrs) {
  std::fprintf(stream, "    <datadef label=\"%s%s\" id=\"%d\"%s />\n",
               korv_xml_escape(label).c_str(),
               korv_xml_escape(name_ext != nullptr ? name_ext : "").c_str(), id, attrs);
}

void ip_line(korv_stat *status, const korv_data_item *item, FILE *stream,
             const char *default_label) {
  const int task = status != nullptr ? static_cast<int>(status->world_rank) : 0;
  const int thread =
      status != nullptr ? static_cast<int>(static_cast<uint32_t>(status->my_tid)) : 0;
  if (item->xml_descr != nullptr)
    std::fprintf(stream, "  <ip task=\"%d\" thread=\"%d\" %s>\n", task, thread, item->xml_descr);
  else
    std::fprintf(stream, "  <ip task=\"%d\" thread=\"%d\" label=\"%s\" >\n", task, thread,
                 default_label);
}

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// Writes the count and the times of an item under the head ids of its slot, from *id on; a
// field defined by the slot but not positive in this item leaves its id unused.
void head_values(FILE *stream, const korv_xml_slot &slot, const korv_data_item *item,
                 std::initializer_list<std::pair<unsigned, double>> times, int *id) {
  if (slot.head & kCount) {
    if (item->count > 0) count_line(stream, *id, item->count);
    ++*id;
  }
  for (const auto &[bit, v] : times) {
    if (!(slot.head & bit)) continue;
    if (v > 0) value_line(stream, *id, v);
    ++*id;
  }
}

}  // namespace

std::string korv_xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

extern "C" int korv_print_XML_control_init(korv_data_item *item,
                                           korv_print_XML_control *control) {
  if (item == nullptr || control == nullptr) return 0;
  int s = 0;
  while (s < control->num_table && control->table[s] != item->xml_element_id) ++s;
  if (s == control->num_table) {
    // Grow all arrays before any of them is replaced, so a failure leaves the record as it was.
    const int n = control->num_table + 1;
    auto *table = static_cast<int *>(std::malloc(sizeof(int) * n));
    auto *status = static_cast<int *>(std::malloc(sizeof(int) * 2 * n));
    auto *slots = static_cast<korv_xml_slot *>(std::malloc(sizeof(korv_xml_slot) * n));
    if (table == nullptr || status == nullptr || slots == nullptr) {
      const int err = errno;
      std::free(table);
      std::free(status);
      std::free(slots);
      return KORV_ERROR_CODE(KORV_ERR_PRINT_CTRL, err);
    }
    if (control->num_table > 0) {
      std::memcpy(table, control->table, sizeof(int) * control->num_table);
      std::memcpy(status, control->status, sizeof(int) * 2 * control->num_table);
      std::memcpy(slots, control->slots, sizeof(korv_xml_slot) * control->num_table);
    }
    table[s] = item->xml_element_id;
    status[2 * s] = status[2 * s + 1] = -1;
    korv_xml_slot &slot = slots[s];
    slot.kind = -1;
    slot.seen_counters = slot.seen_rusage = slot.head = 0;
    slot.num_entries = 0;
    std::fill(std::begin(slot.metric_pos), std::end(slot.metric_pos), short{-1});
    std::free(control->table);
    std::free(control->status);
    std::free(control->slots);
    control->table = table;
    control->status = status;
    control->slots = slots;
    control->num_table = n;
    control->num_status = 2 * n;
  }
  korv_xml_slot &slot = control->slots[s];
  (is_rusage(item) ? slot.seen_rusage : slot.seen_counters) |= head_fields(item);
  item->xml_element_id = 2 * s;
  return 0;
}

extern "C" void korv_print_XML_control_free(korv_print_XML_control *control) {
  if (control == nullptr) return;
  std::free(control->table);
  std::free(control->status);
  std::free(control->slots);
  *control = korv_print_XML_control{};
}

extern "C" int print_korv_header_xml(korv_stat *status, korv_data_item *, FILE *stream,
                                     korv_print_XML_control *) {
  const char *app = status != nullptr && status->program_name != nullptr ? status->program_name
                                                                         : "main";
  std::fprintf(stream, "<korvdata format=\"2.0\" appname=\"%s\" node=\"%04d\" ",
               korv_xml_escape(app).c_str(), status != nullptr ? status->program_id : 0);
  return std::fputs("precision=\"Double\" mapping=\"NO\">\n"
                    "<!-- ZOV ZELT Toolkit for Quell Varn -->\n",
                    stream);
}

// ---- counter items ----

extern "C" int print_derived_names_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                                       const char *name_ext, korv_print_XML_control *control) {
  korv_xml_slot *slot = slot_of(item, control);
  if (slot == nullptr || is_rusage(item)) return 0;
  const int x = item->xml_element_id;
  if (control->status[x + 1] != -1) return 0;  // already defined by an earlier item
  double value[KORVDM_NUM_METRICS];
  int formula[KORVDM_NUM_METRICS];
  compute_derived_metrics(status, item, value, formula);
  control->status[x + 1] = control->max_id;
  short pos = 0;
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m) {
    if (formula[m] == 0) continue;
    datadef(stream, korvdm_abbrev[m], name_ext, control->max_id++, "");
    slot->metric_pos[m] = pos++;
  }
  return 0;
}

extern "C" int print_counter_names_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                                       const char *name_ext, korv_print_XML_control *control) {
  korv_xml_slot *slot = slot_of(item, control);
  if (slot == nullptr || is_rusage(item) || slot->kind != -1) return 0;
  const int x = item->xml_element_id;
  slot->kind = kKindCounters;
  slot->head = slot->seen_counters | head_fields(item);
  slot->num_entries = std::max(item->num_data, 0);
  control->status[x] = control->max_id;

  std::fputs("  <ipdef>\n", stream);
  if (slot->head & kCount)
    datadef(stream, "Count", nullptr, control->max_id++, " listDisplay=\"true\"");
  if (slot->head & kWall)
    datadef(stream, "Execution time", name_ext, control->max_id++, " listDisplay=\"true\"");
  if (slot->head & kInit)
    datadef(stream, "Initialization time", name_ext, control->max_id++, " display=\"false\"");
  if (slot->head & kOverhead)
    datadef(stream, "Overhead time", name_ext, control->max_id++, " display=\"false\"");
  for (int k = slot->num_entries - 1; k >= 0; --k)
    datadef(stream, text_or_empty(item->data[k].short_name), name_ext, control->max_id++,
            " listDisplay=\"true\"");
  print_derived_names_xml(status, item, stream, name_ext, control);
  return std::fputs("  </ipdef>\n", stream);
}

extern "C" int print_derived_metrics_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                                         korv_print_XML_control *control) {
  korv_xml_slot *slot = slot_of(item, control);
  if (slot == nullptr || is_rusage(item)) return 0;
  const int base = control->status[item->xml_element_id + 1];
  if (base == -1) return 0;
  double value[KORVDM_NUM_METRICS];
  int formula[KORVDM_NUM_METRICS];
  compute_derived_metrics(status, item, value, formula);
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m)
    if (formula[m] != 0 && slot->metric_pos[m] >= 0)
      value_line(stream, base + slot->metric_pos[m], value[m]);
  return 0;
}

extern "C" int print_counter_values_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                                        korv_print_XML_control *control) {
  korv_xml_slot *slot = slot_of(item, control);
  if (slot == nullptr || is_rusage(item)) return 0;
  const int x = item->xml_element_id;
  if (control->status[x] == -1) print_counter_names_xml(status, item, stream, "", control);
  int id = control->status[x];
  if (id == -1 || slot->kind != kKindCounters) return 0;

  ip_line(status, item, stream, "korv");
  const double *t = item->times;
  head_values(stream, *slot, item,
              {{kWall, t[KORV_TIME_WALL]}, {kInit, t[KORV_TIME_INIT]},
               {kOverhead, t[KORV_TIME_OVERHEAD]}},
              &id);
  for (int k = slot->num_entries - 1; k >= 0; --k, ++id)
    if (k < item->num_data) value_line(stream, id, static_cast<long long>(item->data[k].value));
  print_derived_metrics_xml(status, item, stream, control);
  return std::fputs("  </ip>\n", stream);
}

// ---- the resource-usage item ----

extern "C" int print_rusage_defs_xml(korv_stat *, korv_data_item *item, FILE *stream,
                                     const char *name_ext, korv_print_XML_control *control) {
  korv_xml_slot *slot = slot_of(item, control);
  if (slot == nullptr || !is_rusage(item) || slot->kind != -1) return 0;
  slot->kind = kKindRusage;
  slot->head = slot->seen_rusage | head_fields(item);
  slot->num_entries = item->data != nullptr ? std::max(item->num_data, 0) : 0;
  control->status[item->xml_element_id] = control->max_id;

  std::fputs("  <ipdef>\n", stream);
  if (slot->head & kCount)
    datadef(stream, "Count", nullptr, control->max_id++, " listDisplay=\"true\"");
  if (slot->head & kRuUser)
    datadef(stream, "User time", name_ext, control->max_id++, " listDisplay=\"true\"");
  if (slot->head & kRuSystem)
    datadef(stream, "System time", name_ext, control->max_id++, " display=\"true\"");
  for (int k = 0; k < slot->num_entries; ++k) {
    const bool displayed = std::strstr(text_or_empty(item->data[k].name), "%ld") != nullptr;
    datadef(stream, text_or_empty(item->data[k].short_name), name_ext, control->max_id++,
            displayed ? " display=\"true\"" : " display=\"false\"");
  }
  return std::fputs("  </ipdef>\n", stream);
}

extern "C" int print_rusage_values_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                                       korv_print_XML_control *control) {
  korv_xml_slot *slot = slot_of(item, control);
  if (slot == nullptr || !is_rusage(item)) return 0;
  const int x = item->xml_element_id;
  if (control->status[x] == -1) print_rusage_defs_xml(status, item, stream, "", control);
  int id = control->status[x];
  if (id == -1 || slot->kind != kKindRusage) return 0;

  ip_line(status, item, stream, "rusage");
  head_values(stream, *slot, item,
              {{kRuUser, item->times[KORV_TIME_RU_USER]},
               {kRuSystem, item->times[KORV_TIME_RU_SYSTEM]}},
              &id);
  for (int k = 0; k < slot->num_entries; ++k, ++id)
    if (k < item->num_data && item->data != nullptr)
      value_line(stream, id, static_cast<long long>(item->data[k].value));
  return std::fputs("  </ip>\n", stream);
}
