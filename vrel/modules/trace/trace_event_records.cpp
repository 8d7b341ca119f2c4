// The data-collection counterpart of the trace event file: its header, value tables, table
// descriptions, open information and summaries as records 1029-1037, from which the front
// end rebuilds one event file per task; and the send helper every trace record uses.
#include <cstring>

#include "dyrn_loader.h"
#include "trace_event_defs.h"
#include "trace_internal.h"

using namespace trace_ef;

namespace {

// Turns the event-file description of an open into records for the data-collection library.
// dyrn_tr_ef_init numbers the open and sends its descriptions, then hands over to
// _dyrn_tr_ef_open_info, which ends in _dyrn_tr_ef_update; trace_close calls that last step again
// for the final totals. A record is built zeroed, headed by tr_dyrn_head, given string indexes in
// place of texts and passed to tr_dyrn_send. The flags and the counter here are plain process-wide
// state, so the senders run under _dyrn_send_lock.
bool announced[64];        // header ids announced by this process
bool descriptions_sent = false;
int dyrn_counter = 0;      // event-file number of the next open with events

// Ids outside 0 to 63 are ignored, which lets a caller pass -1 to send a record without an
// announcement, as make_dyrn_names does.
void announce(int header_id) {
  if (header_id < 0 || header_id >= 64 || announced[header_id]) return;
  announced[header_id] = true;
  if (DYRN_Header_output_ptr != nullptr) DYRN_Header_output_ptr(DYRN_TOOL_VREL, header_id);
}

// A null def stands for a table level without an event layout: its column, formula and colour
// counts are sent as 0.
void send_table_desc(uint8_t level, uint8_t ival, const char *name, const EventDef *def) {
  dyrn_vrel_trace_table_desc r{};
  tr_dyrn_head(&r, DYRN_VREL_TR_TABLE_DESC_DATA);
  r.code = kCodeTableDesc;
  r.level = level;
  r.ival = ival;
  r.num_entry = def != nullptr ? static_cast<uint8_t>(def->columns.size()) : 0;
  r.next = 0;
  r.name_index = tr_dyrn_string(name);
  r.num_formula = def != nullptr ? static_cast<uint8_t>(def->formulas.size()) : 0;
  r.num_color = def != nullptr ? static_cast<uint8_t>(def->colors.size()) : 0;
  tr_dyrn_send(&r, sizeof r, DYRN_VREL_TR_TABLE_DESC_HEADER);
}

// One event definition: its description, then its columns, formulas and colours.
void dyrn_trace_ef_wrt(const EventDef &def) {
  // The description goes first because it carries the numbers of column, formula and colour
  // records that follow it.
  send_table_desc(2, def.ival, def.name, &def);
  for (const Column &c : def.columns) {
    dyrn_vrel_trace_column_desc r{};
    tr_dyrn_head(&r, DYRN_VREL_TR_TABLE_COLUMN_DESC_DATA);
    r.name_index = tr_dyrn_string(c.name);
    r.type = c.type;
    // For other column types the three compute values stay at the zeros of the initialiser.
    if (c.type == kColComputed) {
      r.compute_ex0 = c.compute[0];
      r.compute_ex1 = c.compute[1];
      r.compute_ex2 = c.compute[2];
    }
    tr_dyrn_send(&r, sizeof r, DYRN_VREL_TR_TABLE_COLUMN_DESC_HEADER);
  }
  for (const Formula &f : def.formulas) {
    dyrn_vrel_trace_formula r{};
    tr_dyrn_head(&r, DYRN_VREL_TR_FORMULA_DATA);
    r.name_index = tr_dyrn_string(f.name);
    r.data_len = f.length;
    // The length must fit the data array of the record. The record goes out at its full size, with
    // zeros after a shorter formula.
    memcpy(r.data, f.data, f.length);
    tr_dyrn_send(&r, sizeof r, DYRN_VREL_TR_FORMULA_HEADER);
  }
  for (const Color &c : def.colors) {
    dyrn_vrel_trace_color r{};
    tr_dyrn_head(&r, DYRN_VREL_TR_RGB_DATA);
    r.red = c.red;
    r.green = c.green;
    r.blue = c.blue;
    tr_dyrn_send(&r, sizeof r, DYRN_VREL_TR_RGB_HEADER);
  }
}

}  // namespace

extern "C" {

// Copies the head over the first bytes of the record, so a record type passed here must begin with
// the layout of dyrn_record_head.
void tr_dyrn_head(void *record, int32_t data_id) {
  dyrn_record_head h{data_id, mp_i_world_id, mp_i_world_rank, agent_id};
  memcpy(record, &h, sizeof h);
}

// Gives -1 when the library has no string function loaded; a null text is looked up as an empty
// one.
int32_t tr_dyrn_string(const char *text) {
  if (DYRN_get_string_index_ptr == nullptr) return -1;
  return DYRN_get_string_index_ptr(text != nullptr ? text : "", mp_i_world_id, mp_i_world_rank,
                                   agent_id);
}

void tr_dyrn_send(void *record, int size, int header_id) {
  announce(header_id);
  if (DYRN_Send_ptr == nullptr) return;
  void *bufs[1] = {record};
  int sizes[1] = {size};
  DYRN_Send_ptr(-1, bufs, sizes);
}

// Takes the send lock itself and keeps it to the end, so the records of two opens do not mix and
// the first-open test cannot succeed twice.
void dyrn_tr_ef_init(trace_file *record) {
  _vrel_lock(&_dyrn_send_lock);
  const int n = dyrn_counter++;
  record->ef_number = n;
  record->mod_pos = n;
  const bool first = !descriptions_sent;
  if (first) {
    // Announces the whole id range in ascending order up front; the sends below then find their
    // flags already set.
    for (int id = DYRN_VREL_TR_FILE_HEADER4; id <= DYRN_VREL_TR_STUFF_HEADER; ++id) announce(id);
    dyrn_vrel_trace_header4 h{};
    tr_dyrn_head(&h, DYRN_VREL_TR_FILE_DATA4);
    h.code = kCodeHeader;
    h.version = 'A';
    h.bigendian = 0;
    h.group_levels = 3;
    h.open_count = 0;
    h.first_open_pos = h.last_open_pos = h.first_member_pos = h.last_member_pos = -1;
    tr_dyrn_send(&h, sizeof h, DYRN_VREL_TR_FILE_HEADER4);
    for (const ValueTable &t : kValueTables) {
      dyrn_vrel_trace_table r{};
      tr_dyrn_head(&r, DYRN_VREL_TR_TABLE_DATA);
      r.code = kCodeValueTable;
      r.level = t.level;
      r.ival_min = 0;
      r.ival_max = t.ival_max;
      r.name_index = tr_dyrn_string(t.name);
      tr_dyrn_send(&r, sizeof r, DYRN_VREL_TR_TABLE_HEADER);
    }
  }
  // Keeps the low eight bits: open 3 gives 3, open 256 gives 0. The full number travels as
  // offset_index.
  const auto ival = static_cast<uint8_t>(n);
  send_table_desc(0, ival, record->file_name, nullptr);
  char pair[2 * TR_MODNAME_LEN + 8];
  tr_module_pair(record, pair, sizeof pair);
  send_table_desc(1, ival, pair, nullptr);
  if (first) {
    for (const EventDef &d : kEventDefs) dyrn_trace_ef_wrt(d);
    descriptions_sent = true;
  }
  _dyrn_tr_ef_open_info(record);
  _vrel_unlock(&_dyrn_send_lock);
}

// Call with _dyrn_send_lock held. The summary sent at the end gives the open a first set of
// totals.
void _dyrn_tr_ef_open_info(trace_file *record) {
  dyrn_vrel_open r{};
  tr_dyrn_head(&r, DYRN_VREL_TR_OPEN_DATA);
  r.offset_index = record->ef_number;
  r.code = kCodeEvent;
  r.file = static_cast<uint8_t>(record->ef_number);
  r.mod_pos = static_cast<uint8_t>(record->mod_pos);
  r.type = VREL_CODE_OPEN;
  r.start = static_cast<float>(tr_clock());
  r.finish = static_cast<float>(tr_clock());
  r.next_open_pos = -1;
  char name[TR_NAME_LEN + 64];
  tr_open_info_text(record, name, sizeof name);
  r.date_stamp_index = tr_dyrn_string(name);
  tr_dyrn_send(&r, sizeof r, DYRN_VREL_TR_OPEN_HEADER);
  _dyrn_tr_ef_update(record);
}

// Call with _dyrn_send_lock held. It reads the current totals and changes nothing in the record,
// so it can be repeated for the same open.
void _dyrn_tr_ef_update(trace_file *record) {
  dyrn_vrel_tr_update u{};
  tr_dyrn_head(&u, DYRN_VREL_TR_UPDATE_DATA);
  u.offset_index = record->ef_number;
  u.nskip = kSummarySkip;
  u.ntypes = kSummaryTypes;
  tr_dyrn_send(&u, sizeof u, DYRN_VREL_TR_UPDATE_HEADER);
  for (const SummaryKind &k : kSummaryKinds) {
    dyrn_vrel_tr_stuff s{};
    tr_dyrn_head(&s, DYRN_VREL_TR_STUFF_DATA);
    s.offset_index = record->ef_number;
    s.array_offset = k.array_offset;
    s.count = record->kinds[k.code].count;
    s.time = record->kinds[k.code].time;
    s.code = static_cast<uint8_t>(k.code);
    s.name_index = tr_dyrn_string(k.name);
    tr_dyrn_send(&s, sizeof s, DYRN_VREL_TR_STUFF_HEADER);
  }
}

}  // extern "C"
