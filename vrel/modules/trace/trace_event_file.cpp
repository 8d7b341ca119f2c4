// The binary event file of the trace module (file mode): a self-describing file shared by
// every open of the process that names it. Header, value tables and table descriptions
// first, then one open-information record per open, with its summary block rewritten in
// place, and the events of all opens in time order. Little-endian, no padding; positions
// are 32-bit offsets from the start of the file, -1 for none. Every write is made under
// the tracked stream's lock.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dyrn_loader.h"
#include "trace_event_defs.h"
#include "trace_internal.h"

using namespace trace_ef;

namespace {

// Event-file number of the next open: one counter numbers the process's opens in every
// event file it writes, so that no two opens of one file share a number.
int ef_counter = 0;

struct Header {
  uint8_t code = kCodeHeader, version = 'A', bigendian = 0, group_levels = 3;
  int32_t open_count = 0;
  int32_t first_open_pos = -1, last_open_pos = -1;
  int32_t first_member_pos = -1, last_member_pos = -1;
} __attribute__((packed));
static_assert(sizeof(Header) == 24, "event-file header layout");

// Bytes of a record under construction.
struct Bytes {
  std::string b;
  template <typename T>
  void put(T v) {
    b.append(reinterpret_cast<const char *>(&v), sizeof v);
  }
  // One length byte and at most 255 bytes of text, so that both agree.
  void text(const char *s) {
    size_t n = strlen(s);
    if (n > 255) n = 255;
    put<uint8_t>(static_cast<uint8_t>(n));
    b.append(s, n);
  }
};

int32_t tell(FILE *f) { return static_cast<int32_t>(ftell(f)); }

Header read_header(FILE *f) {
  Header h;
  fseek(f, 0, SEEK_SET);
  if (fread(&h, sizeof h, 1, f) != 1) h = Header{};
  return h;
}

void write_header(FILE *f, const Header &h) {
  fseek(f, 0, SEEK_SET);
  fwrite(&h, sizeof h, 1, f);
}

void write_at(FILE *f, long pos, int32_t value) {
  fseek(f, pos, SEEK_SET);
  fwrite(&value, sizeof value, 1, f);
}

void write_value_tables(FILE *f) {
  for (const ValueTable &t : kValueTables) {
    Bytes r;
    r.put(kCodeValueTable);
    r.put(t.level);
    r.put<uint8_t>(0);
    r.put(t.ival_max);
    r.text(t.name);
    fwrite(r.b.data(), 1, r.b.size(), f);
  }
}

// Appends one table description and links it into the description chain.
void trace_ef_wrt(FILE *f, uint8_t level, uint8_t ival, const char *name,
                  const EventDef *def) {
  fseek(f, 0, SEEK_END);
  const int32_t pos = tell(f);
  Bytes r;
  r.put(kCodeTableDesc);
  r.put(level);
  r.put(ival);
  r.put<uint8_t>(def != nullptr ? static_cast<uint8_t>(def->columns.size()) : 0);
  r.put<int32_t>(0);
  r.put<uint8_t>(def != nullptr ? static_cast<uint8_t>(def->formulas.size()) : 0);
  r.put<uint8_t>(def != nullptr ? static_cast<uint8_t>(def->colors.size()) : 0);
  r.text(name);
  if (def != nullptr) {
    for (const Column &c : def->columns) {
      r.text(c.name);
      r.put(c.type);
      if (c.type == kColComputed)
        for (uint8_t v : c.compute) r.put(v);
    }
    for (const Formula &fm : def->formulas) {
      r.text(fm.name);
      r.put(fm.length);
      r.b.append(reinterpret_cast<const char *>(fm.data), fm.length);
    }
    for (const Color &c : def->colors) {
      r.put(c.red);
      r.put(c.green);
      r.put(c.blue);
    }
  }
  fwrite(r.b.data(), 1, r.b.size(), f);
  Header h = read_header(f);
  if (h.first_member_pos == -1) h.first_member_pos = pos;
  if (h.last_member_pos != -1) write_at(f, h.last_member_pos + 4, pos);
  h.last_member_pos = pos;
  write_header(f, h);
  fseek(f, 0, SEEK_END);
}

void write_summary_block(FILE *f, const trace_file *t) {
  Bytes r;
  r.put(kSummarySkip);
  r.put(kSummaryTypes);
  for (const SummaryKind &k : kSummaryKinds) {
    r.put(t->kinds[k.code].count);
    r.put(t->kinds[k.code].time);
    r.put(static_cast<uint8_t>(k.code));
    r.text(k.name);
  }
  fwrite(r.b.data(), 1, r.b.size(), f);
}

// Event entries wait in a buffer of the event file's own and go into the stream 64 KiB at
// a time: an entry is one copy instead of a pass through the stream's write code, and the
// file gets one write for some two thousand entries. The buffer is drained, under the
// tracked stream's lock like every use of the file, before anything else is written to the
// file (descriptions, open information, summaries), and at exit before the streams are
// released (or, for a stream that outlives that, when the library is unloaded).
struct EventBuffer {
  FILE *file;  // the stream it fills
  size_t used;
  char bytes[64 << 10];
};
// One per slot of the tracked streams, used again by a later stream of that slot.
EventBuffer *event_buffers[VREL_TRACKED_STREAMS];

void drain(EventBuffer *b) {
  if (b == nullptr || b->used == 0) return;
  fwrite_unlocked(b->bytes, 1, b->used, b->file);
  b->used = 0;
}

// One event entry: its head {4, N, N, type} and its body.
template <typename Body>
void write_event(trace_file *t, uint8_t type, const Body &body) {
  struct __attribute__((packed)) {
    uint8_t head[4];
    Body body;
  } entry{{kCodeEvent, static_cast<uint8_t>(t->ef_number), static_cast<uint8_t>(t->mod_pos), type},
          body};
  auto *b = static_cast<EventBuffer *>(t->ef_buffer);
  vrel_section_lock lock(&t->ef->lock);
  if (b == nullptr) {
    fwrite_unlocked(&entry, sizeof entry, 1, t->ef->file);
  } else {
    if (b->used + sizeof entry > sizeof b->bytes) drain(b);
    memcpy(b->bytes + b->used, &entry, sizeof entry);
    b->used += sizeof entry;
  }
}

// What still waits in the buffers of streams that stay open when the library is unloaded.
__attribute__((destructor)) void drain_at_unload() { tr_ef_drain_all(); }

struct __attribute__((packed)) Trc1 {
  float queue, queue_delta;
  int64_t offset, nbytes;
};
struct __attribute__((packed)) Trc2 {
  float queue, queue_delta;
  int64_t offset, nbytes;
  float suspend_start, suspend_delta, async_start, async_delta;
};
struct __attribute__((packed)) Trc3 {
  float last_size_time, start, finish;
  int64_t old_size, new_size;
};
static_assert(sizeof(Trc1) == 24 && sizeof(Trc2) == 40 && sizeof(Trc3) == 28,
              "event bodies (without the 4-byte head)");

// An event record with its head and its event head {4, N, N, type}.
template <typename Record>
Record event_record(const trace_file *t, int32_t data_id, int type) {
  Record r{};
  tr_dyrn_head(&r, data_id);
  r.code = kCodeEvent;
  r.file = static_cast<uint8_t>(t->ef_number);
  r.mod_pos = static_cast<uint8_t>(t->mod_pos);
  r.type = static_cast<uint8_t>(type);
  return r;
}

template <typename Record>
void send_event(Record &r, int header_id) {
  _vrel_lock(&_dyrn_send_lock);
  tr_dyrn_send(&r, sizeof r, header_id);
  _vrel_unlock(&_dyrn_send_lock);
}

}  // namespace

extern "C" {

void tr_module_pair(const trace_file *record, char *buffer, size_t size) {
  snprintf(buffer, size, "%s <-> %s", record->upper_name, record->lower_name);
}

void tr_open_info_text(const trace_file *record, char *buffer, size_t size) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  snprintf(buffer, size, "%s [%2.2d:%2.2d:%2.2d  %2.2d-%2.2d-%2.2d]", record->file_name,
           local.tm_hour, local.tm_min, local.tm_sec, local.tm_mon + 1, local.tm_mday,
           local.tm_year + 1900);
  if (size > 256) buffer[255] = '\0';
}

void tr_ef_buffer(trace_file *record, int shared) {
  vrel_tracked_stream *stream = record->ef;
  const ptrdiff_t slot = stream - VREL_F_track;
  if (slot < 0 || slot >= VREL_TRACKED_STREAMS || stream->file == nullptr) return;
  EventBuffer *&b = event_buffers[slot];
  if (b == nullptr) b = static_cast<EventBuffer *>(malloc(sizeof(EventBuffer)));
  if (b == nullptr) return;  // the entries go to the stream one by one
  if (!shared || b->file != stream->file) {
    b->file = stream->file;
    b->used = 0;
  }
  record->ef_buffer = b;
}

void tr_ef_drain_all(void) {
  for (int slot = 0; slot < VREL_TRACKED_STREAMS; ++slot) {
    EventBuffer *b = event_buffers[slot];
    if (b == nullptr || b->used == 0 || VREL_F_track[slot].file != b->file) continue;
    _vrel_lock(&VREL_F_track[slot].lock);
    drain(b);
    _vrel_unlock(&VREL_F_track[slot].lock);
  }
}

void tr_ef_init(trace_file *record) {
  FILE *f = record->ef->file;
  _vrel_lock(&record->ef->lock);
  drain(static_cast<EventBuffer *>(record->ef_buffer));
  fseek(f, 0, SEEK_END);
  const bool fresh = ftell(f) == 0;
  if (fresh) {
    write_header(f, Header{});
    write_value_tables(f);
  } else {
    // A file with more opens than this process has numbered goes on after its own; the
    // counter never goes back, or a file met again would number a second open as an earlier
    // one.
    const int32_t opens = read_header(f).open_count;
    if (opens > ef_counter) ef_counter = opens;
    fseek(f, 0, SEEK_END);
  }
  const int n = ef_counter++;
  record->ef_number = n;
  record->mod_pos = n;
  const auto ival = static_cast<uint8_t>(n);
  trace_ef_wrt(f, 0, ival, record->file_name, nullptr);
  char pair[2 * TR_MODNAME_LEN + 8];
  tr_module_pair(record, pair, sizeof pair);
  trace_ef_wrt(f, 1, ival, pair, nullptr);
  if (fresh)
    for (const EventDef &d : kEventDefs) trace_ef_wrt(f, 2, d.ival, d.name, &d);
  _tr_ef_open_info(record);
  _vrel_unlock(&record->ef->lock);
}

void _tr_ef_open_info(trace_file *record) {
  FILE *f = record->ef->file;
  fseek(f, 0, SEEK_END);
  const int32_t pos = tell(f);
  record->open_info_pos = pos;
  Header h = read_header(f);
  ++h.open_count;
  if (h.first_open_pos == -1) h.first_open_pos = pos;
  if (h.last_open_pos != -1) write_at(f, h.last_open_pos + 12, pos);
  h.last_open_pos = pos;
  write_header(f, h);
  fseek(f, pos, SEEK_SET);

  Bytes r;
  r.put(kCodeEvent);
  r.put(static_cast<uint8_t>(record->ef_number));
  r.put(static_cast<uint8_t>(record->mod_pos));
  r.put<uint8_t>(VREL_CODE_OPEN);
  r.put(static_cast<float>(tr_clock()));
  r.put(static_cast<float>(tr_clock()));
  r.put<int32_t>(-1);
  char name[TR_NAME_LEN + 64];
  tr_open_info_text(record, name, sizeof name);
  r.text(name);
  fwrite(r.b.data(), 1, r.b.size(), f);
  record->summary_pos = tell(f);
  _tr_ef_update(record);
}

void _tr_ef_update(trace_file *record) {
  FILE *f = record->ef->file;
  drain(static_cast<EventBuffer *>(record->ef_buffer));
  fseek(f, record->summary_pos, SEEK_SET);
  write_summary_block(f, record);
  fseek(f, 0, SEEK_END);
}

__attribute__((hot)) void tr_event_trc1(trace_file *record, int type, int64_t offset,
                                        int64_t nbytes, float queue, float queue_delta) {
  if (data_mode) {
    auto r = event_record<dyrn_vrel_trc1_dataRecord>(record, DYRN_VREL_TRC1_DATA, type);
    r.offset = offset;
    r.nbytes = nbytes;
    r.queue = queue;
    r.queue_delta = queue_delta;
    send_event(r, DYRN_VREL_TRC1_HEADER);
  } else if (record->ef != nullptr) {
    write_event(record, static_cast<uint8_t>(type), Trc1{queue, queue_delta, offset, nbytes});
  }
}

void tr_event_trc2(trace_file *record, int type, int64_t offset, int64_t nbytes, float queue,
                   float queue_delta, float suspend_start, float suspend_delta,
                   float async_start, float async_delta) {
  const Trc2 body{queue, queue_delta, offset, nbytes, suspend_start, suspend_delta,
                  async_start, async_delta};
  if (data_mode) {
    auto r = event_record<dyrn_vrel_trc2_dataRecord>(record, DYRN_VREL_TRC2_DATA, type);
    r.offset = offset;
    r.nbytes = nbytes;
    r.queue = queue;
    r.queue_delta = queue_delta;
    r.suspend_start = suspend_start;
    r.suspend_delta = suspend_delta;
    r.async_start = async_start;
    r.async_delta = async_delta;
    send_event(r, DYRN_VREL_TRC2_HEADER);
  } else if (record->ef != nullptr) {
    write_event(record, static_cast<uint8_t>(type), body);
  }
}

void tr_event_trc3(trace_file *record, int64_t old_size, int64_t new_size,
                   float last_size_time, float start, float finish) {
  if (data_mode) {
    auto r = event_record<dyrn_vrel_trc3_dataRecord>(record, DYRN_VREL_TRC3_DATA,
                                                     VREL_CODE_SIZE_CHANGE);
    r.old_size = old_size;
    r.new_size = new_size;
    r.last_size_time = last_size_time;
    r.start = start;
    r.finish = finish;
    send_event(r, DYRN_VREL_TRC3_HEADER);
  } else if (record->ef != nullptr) {
    write_event(record, VREL_CODE_SIZE_CHANGE,
                Trc3{last_size_time, start, finish, old_size, new_size});
  }
}

}  // extern "C"
