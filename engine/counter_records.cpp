// Senders of the counter data records 1011, 1012 and 1013.
#include "counter_records.h"

#include <cstddef>
#include <cstring>

#include "dyrn_services.h"
#include "korv_metrics.h"

// The position of a name in this table is sent as counter_enum in record 1013, so inserting or
// reordering entries changes the numbers that go out. "PM_L2_LD", for example, is 6.
extern "C" const char *const korv_event_short_name[KORV_NUM_EVENT_SHORT_NAMES] = {
    "PM_CYC",          "PM_INST_CMPL",      "PM_BRU_FIN",        "PM_BR_MPRED",
    "PM_L2_LD_HIT",    "PM_L2_LD_MISS",     "PM_L2_LD",          "PM_INST_FROM_L1",
    "PM_L1_ICACHE_MISS", "PM_ITLB_MISS",    "PM_BR_INST_DECODED", "PM_L2_PREF",
    "PM_L2_DISP_ALL",  "PM_DATA_FROM_RMEM", "PM_DATA_FROM_LMEM"};

namespace {

bool has_slot(const korv_data_item *item, const korv_print_XML_control *control) {
  // The null test has to come first because control is read right after it. With num_status 5, ids
  // 0 to 3 pass and 4 is refused.
  return control != nullptr && item->xml_element_id >= 0 &&
         item->xml_element_id < control->num_status - 1;
}

int32_t low_thread_id(const korv_stat *s) {
  // The step through uint32_t keeps just the low 32 bits, so a thread id of 0x100000005 is sent as
  // 5.
  return static_cast<int32_t>(static_cast<uint32_t>(s->my_tid));
}

int send(void *record, int size) {
  void *bufs[1] = {record};
  int sizes[1] = {size};
  return DYRN_Send_ptr(-1, bufs, sizes);
}

int string_index(const char *text, const korv_stat *s) {
  // -1 is the records' value for "no text", so a null text is answered without asking the library.
  if (text == nullptr) return -1;
  return DYRN_get_string_index_ptr(text, static_cast<int>(s->world_id),
                                   static_cast<int>(s->world_rank), agent_id);
}

template <typename Record>
void fill_head(Record &r, int32_t id, const korv_stat *s) {
  r.data_id = id;
  r.world_id = static_cast<int32_t>(s->world_id);
  r.task_id = static_cast<int32_t>(s->world_rank);
  r.agent_id = agent_id;
}

// A NaN fails the comparison too and becomes 0, just like a negative time.
double positive(double t) { return t > 0 ? t : 0; }

}  // namespace

extern "C" int korv_event_short_name_index(const char *name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < KORV_NUM_EVENT_SHORT_NAMES; ++i)
    if (std::strcmp(korv_event_short_name[i], name) == 0) return i;
  return -1;
}

extern "C" int send_rusage_values_dyrn(korv_stat *status, korv_data_item *item, FILE *,
                                       korv_print_XML_control *control) {
  if (item->group_type != KORV_GROUP_TYPE_RUSAGE || !has_slot(item, control)) return 0;
  dyrn_korv_getrusage_dataRecord r{};
  fill_head(r, DYRN_KORV_GETRUSAGE_DATA, status);
  r.thread_id = low_thread_id(status);
  r.ru_utime = positive(item->times[KORV_TIME_RU_USER]);
  r.ru_stime = positive(item->times[KORV_TIME_RU_SYSTEM]);
  // The 13 counts lie one after another from ru_maxrss to ru_nivcsw, in entry order.
  static_assert(offsetof(dyrn_korv_getrusage_dataRecord, ru_nivcsw) -
                    offsetof(dyrn_korv_getrusage_dataRecord, ru_maxrss) ==
                8 * (KORV_RUSAGE_ENTRIES - 1));
  // Zero-filled so that an item with fewer entries than KORV_RUSAGE_ENTRIES sends 0 for the rest;
  // surplus entries are ignored.
  int64_t counts[KORV_RUSAGE_ENTRIES] = {};
  for (int k = 0; k < KORV_RUSAGE_ENTRIES && k < item->num_data; ++k)
    counts[k] = item->data[k].value;
  // Copied as bytes because the packed record puts ru_maxrss at offset 36, which is not a multiple
  // of 8.
  std::memcpy(reinterpret_cast<char *>(&r) + offsetof(dyrn_korv_getrusage_dataRecord, ru_maxrss),
              counts, sizeof counts);
  r.label_index = r.info_index = -1;
  if (item->xml_descr != nullptr) {
    // Every index starts at -1, so one that the lookup leaves alone is sent as absent.
    descr_index idx{-1, -1, -1, -1, -1};
    DYRN_find_string_ptr(item->xml_descr, &idx, r.world_id, r.task_id, agent_id);
    r.label_index = idx.label_index;
    r.info_index = idx.extra_info_index;
  }
  return send(&r, sizeof r);
}

extern "C" int send_counter_values_dyrn(korv_stat *status, korv_data_item *item, FILE *,
                                        korv_print_XML_control *control) {
  if (item->group_type == KORV_GROUP_TYPE_RUSAGE || !has_slot(item, control)) return 0;
  // Must be read before the slot gets its number below. -1 means that no group map has gone out
  // for the slot, and only then are names looked up.
  const bool new_slot = control->status[item->xml_element_id] == -1;
  dyrn_korv_counter_dataRecord c{};
  dyrn_korv_group_map g{};
  fill_head(c, DYRN_KORV_COUNTER_DATA, status);
  // Stays constant even when the item has fewer counts; the record starts zeroed, so unused
  // counters are sent as 0.
  c.num_counter = DYRN_KORV_NUM_COUNTERS;
  c.counter_group = item->num_data > 0 ? item->data[0].group_id : KORV_GROUP_NOT_SET;
  c.exec_time = positive(item->times[KORV_TIME_WALL]);
  c.init_time = positive(item->times[KORV_TIME_INIT]);
  c.overhead_time = positive(item->times[KORV_TIME_OVERHEAD]);
  c.thread_id = low_thread_id(status);
  c.region_start = c.region_end = c.label_index = c.file_index = c.counter_info_index = -1;
  if (item->xml_descr != nullptr) {
    descr_index idx{-1, -1, -1, -1, -1};
    DYRN_find_string_ptr(item->xml_descr, &idx, c.world_id, c.task_id, agent_id);
    c.region_start = idx.start;
    c.region_end = idx.end;
    c.label_index = idx.label_index;
    c.file_index = idx.file_index;
    c.counter_info_index = idx.extra_info_index;
  }
  for (int k = 0; k < DYRN_KORV_NUM_COUNTERS && k < item->num_data; ++k) {
    c.counter[k] = item->data[k].value;
    if (new_slot) {
      g.cinfo[k].counter_enum = korv_event_short_name_index(item->data[k].short_name);
      g.cinfo[k].counter_label_index = string_index(item->data[k].short_name, status);
    }
  }
  double value[KORVDM_NUM_METRICS];
  int computed[KORVDM_NUM_METRICS];
  // Sets value only where computed becomes nonzero; the other elements stay uninitialised and must
  // not be read. The call may also raise the item's user time.
  compute_derived_metrics(status, item, value, computed);
  int n = 0;
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m) {
    if (computed[m] == 0) continue;
    // Computed metrics are packed without gaps. If only metrics 2 and 5 were computed, their
    // values land at positions 0 and 1, and on a first send minfo[0] and minfo[1] name them.
    c.derived_metrics[n] = value[m];
    if (new_slot) g.minfo[n] = {m, string_index(korvdm_abbrev[m], status)};
    ++n;
  }
  c.num_derived_metrics = n;
  if (new_slot) {
    fill_head(g, DYRN_KORV_GROUP_MAP, status);
    g.thread_id = c.thread_id;
    g.counter_group = c.counter_group;
    g.num_counter = DYRN_KORV_NUM_COUNTERS;
    g.num_derived_metrics = n;
    send(&g, DYRN_KORV_GROUP_MAP_SENT_SIZE(n));
    // Raised before it is stored: with max_id 3 the slot gets 4. The slot then no longer reads -1,
    // so later sends skip the map.
    control->max_id += 1;
    control->status[item->xml_element_id] = control->max_id;
  }
  // Only the n filled metrics travel: n = 3 gives 108 + 24 = 132 bytes instead of the full 1204.
  return send(&c, DYRN_KORV_COUNTER_SENT_SIZE(n));
}
