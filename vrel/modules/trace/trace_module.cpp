// The trace module's open and slots: every request passes unchanged to the module below
// and is measured on the way (time of each child call, counts per operation kind, byte and
// size statistics, the file position and size), with events inside a byte window.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "output_naming.h"
#include "child_call.h"
#include "pf_page_event.h"
#include "trace_internal.h"
#include "dyrn_loader.h"

extern "C" {

// Implements a measuring layer in a stack of I/O modules. trace_open opens the module below first,
// then fills a trace_file that hangs on info->priv; the slots listed in trace_ep forward their
// packets through timed_call and update that record, and trace_close reports, releases and frees
// it. Asynchronous requests are measured in two halves: trace_arw stamps the packet and
// trace_suspend64 counts it once it has completed. Position and file size are followed outside the
// byte window too. This table seeds the counters of a new record and is indexed by operation code,
// so a row must stand at its own code.
const tr_kind tr_st_gl[TR_KINDS] = {
    {0, 0, 0, "read"},        {0, 0, 1, "write"},           {0, 0, 2, "aread"},
    {0, 0, 3, "awrite"},      {0, 0, 4, "sr_suspend"},      {0, 0, 5, "sw_suspend"},
    {0, 0, 6, "ar_suspend"},  {0, 0, 7, "aw_suspend"},      {0, 0, 8, "close"},
    {0, 0, 9, "seek"},        {0, 0, 10, "preread"},        {0, 0, 11, "ffinfo"},
    {0, 0, 12, "trunc"},      {0, 0, 13, "fstat64"},        {0, 0, 14, "preread_suspend"},
    {0, 0, 15, "size change"}, {0, 0, 16, "sync"},          {0, 0, 17, "page info"},
    {0, 0, 18, "suspend"},    {0, 0, 19, "listio"},         {0, 0, 20, "open"},
    {0, 0, 21, "fcntl"},      {0, 0, 22, "async sock"},     {0, 0, 23, "server cmd"},
    {0, 0, 24, "nwait"},      {0, 0, 25, "persistent page"}, {0, 0, 26, "fallocate"},
    {0, 0, 27, "flush"},      {0, 0, 28, "fstat"},
};

char *vrel_viz_filename = nullptr;
char *vrel_trace_filename = nullptr;

}  // extern "C"

namespace {

bool dyrn_names_made = false;

// The parent slot of a printed stack's first entry: no module above.
constexpr int kNoModule = 20;

trace_file *tf_of(VREL_info *info) { return static_cast<trace_file *>(info->priv); }

// The low bound is inside and the high bound outside: with a window of 0 to 100, position 99
// counts and 100 does not.
bool in_window(const trace_file *t, int64_t pos) {
  return t->window_lo <= pos && pos < t->window_hi;
}

const char *str_or_empty(const char *s) { return s != nullptr ? s : ""; }

// A zeroed trace record on whole cache lines, so that the fields every request reads share
// the few lines its layout puts them on. NULL when there is no memory.
trace_file *new_record() {
  // The size is rounded up to whole lines, as aligned_alloc may demand a multiple of the
  // alignment: 130 bytes would become 192. The block is released with plain free.
  constexpr size_t kLine = 64;
  constexpr size_t size = (sizeof(trace_file) + kLine - 1) / kLine * kLine;
  void *t = aligned_alloc(kLine, size);
  if (t != nullptr) memset(t, 0, size);
  return static_cast<trace_file *>(t);
}
// The read and write byte groups fill bytes 64 to 127. The kinds start at 224, so the read count
// there and the write time at 252 share the line from 192 to 255. A field added further up stops
// the build here.
static_assert(offsetof(trace_file, bytes) == 64 && offsetof(trace_file, bytes[2]) == 128 &&
                  offsetof(trace_file, kinds[0].count) / 64 ==
                      offsetof(trace_file, kinds[1].time) / 64,
              "the fields of a read or write lie on three cache lines of the record");

// One timed call into the module below: t0 before the child's lock is taken, t1 after it
// is released and the statistics stream flushed.
template <typename R>
inline __attribute__((always_inline)) R timed_call(VREL_info *child,
                                                   R (*VREL_ep::*slot)(VREL_info *, VREL_packet *),
                                                   VREL_packet *p, int line, double &t0,
                                                   double &t1) {
  // Both clock reads lie outside vrel_child_call, so a wait for the child's lock is part of the
  // measured time.
  t0 = tr_clock();
  R r = vrel_child_call(child, slot, p, "trace", line);
  t1 = tr_clock();
  return r;
}

// Exactly one unit bit must be set to scale: 0x4000 gives 1048576. The bit for bytes, no bit or a
// mixture gives 1.
int64_t divisor_of(int64_t flags) {
  switch (flags & TR_OPT_UNITS) {
    case 0x2000: return int64_t{1} << 10;
    case 0x4000: return int64_t{1} << 20;
    case 0x8000: return int64_t{1} << 30;
    case 0x10000: return int64_t{1} << 40;
    default: return 1;
  }
}

// The copy is cut to the buffer and terminated; a null source leaves an empty string.
void copy_name(char *dst, size_t size, const char *src) {
  snprintf(dst, size, "%s", str_or_empty(src));
}

// Gives an empty string for a slot outside the table or one without a definition. The returned
// name belongs to the definition and is not to be freed.
const char *module_name(int slot) {
  if (slot < 0 || slot >= VREL_TABLE_SLOTS || VREL_table[slot] == nullptr ||
      VREL_table[slot]->definition == nullptr)
    return "";
  return VREL_table[slot]->definition->name;
}

// Keeps what follows the last slash, so "/usr/bin/sort" becomes "sort"; a name without a slash is
// taken whole.
void program_name(char *dst, size_t size) {
  const char *arg0 = _VREL_getarg(0);
  if (arg0 == nullptr) {
    copy_name(dst, size, "program");
    return;
  }
  const char *slash = strrchr(arg0, '/');
  copy_name(dst, size, slash != nullptr ? slash + 1 : arg0);
}

// Empty requests leave the extremes alone, or the minimum would drop to 0 for good. The minimum
// starts at 2^60 and the maximum at 0, so a first request of 4096 bytes sets both.
void note_request_size(tr_bytes &b, uint64_t n) {
  if (n == 0) return;
  if (n < static_cast<uint64_t>(b.min_request)) b.min_request = static_cast<int64_t>(n);
  if (n > static_cast<uint64_t>(b.max_request)) b.max_request = static_cast<int64_t>(n);
}

// Forward and backward seek accounting from the position to a target.
void account_seek(trace_file *t, int64_t target) {
  // Call this before the position is changed, because the distance is taken from the old one; the
  // caller does the move. Going from 100 to 40 adds one backward seek of 60, and an equal target
  // adds nothing.
  if (target > t->position) {
    ++t->fwd_count;
    t->fwd_distance += target - t->position;
  } else if (target < t->position) {
    ++t->back_count;
    t->back_distance += t->position - target;
  }
}

// The ill-formed and misaligned counts. Only the report of an O_DIRECT open shows them, so
// the other opens leave the two divisions out of every request.
void note_alignment(trace_file *t, int64_t pos, uint64_t n, const volatile void *buf) {
  if (!(t->flags & TR_DIRECT)) return;
  const int64_t sector = t->sector_size > 0 ? t->sector_size : 0x40000;
  // A request counts once even if both its offset and its length are off. With a sector of 512,
  // offset 1024 and length 700 are ill-formed because 700 leaves 188.
  if (pos % sector != 0 || static_cast<int64_t>(n % static_cast<uint64_t>(sector)) != 0)
    ++t->ill_formed;
  // The buffer address is judged separately, so one request can raise both counters.
  if (reinterpret_cast<uintptr_t>(buf) % 4096 != 0) ++t->misaligned;
}

// A grown file: size notification, then current and maximum size follow.
void grow_to(trace_file *t, int64_t end, double start, double finish) {
  // trace_size needs the old size, so the fields are changed after it. Growing from 1000 to 1500
  // reports that pair and then stores 1500; an end at or below the current size does nothing.
  if (end <= t->current_size) return;
  trace_size(t, t->current_size, end, start, finish);
  t->current_size = end;
  if (t->current_size > t->max_size) t->max_size = t->current_size;
}

// Once per process in data-collection mode: the names of the summary and event files.
void make_dyrn_names(trace_file *t, const VREL_stack_entry *entry) {
  // Only the first caller gets past this test, so the option strings of that open name both files
  // for the process.
  if (dyrn_names_made) return;
  dyrn_names_made = true;
  vrel_viz_filename = unique_fname("zeltk", "vrel", str_or_empty(entry->strs[TR_STR_XML]), "viz", 0);
  vrel_trace_filename =
      unique_fname("zeltk", "vrel", str_or_empty(entry->strs[TR_STR_EVENTS]), "iot", 0);
  _vrel_lock(&_dyrn_send_lock);
  if (DYRN_Header_output_ptr != nullptr) DYRN_Header_output_ptr(DYRN_TOOL_ALL, DYRN_FILENAME_HEADER);
  if (t->flags & TR_EVENTS) {
    dyrn_filename_dataRecord r{};
    tr_dyrn_head(&r, DYRN_FILENAME_DATA);
    r.file_type = DYRN_VREL_TRACE_FILE;
    r.filename_index = tr_dyrn_string(str_or_empty(vrel_trace_filename));
    // The header for this record was put out just above for all tools, so -1 keeps tr_dyrn_send
    // from announcing it under this tool.
    tr_dyrn_send(&r, sizeof r, -1);
  }
  _vrel_unlock(&_dyrn_send_lock);
}

// Opens the text, event and XML outputs of file mode. A name that cannot be made or a file that
// cannot be opened leaves its stream null, and the traced open still goes on. The names belong to
// this function and are freed after use.
void open_streams(trace_file *t, const VREL_stack_entry *entry) {
  int shared = 0;
  char *name = unique_fname("zeltk", "vrel", str_or_empty(entry->strs[TR_STR_STATS]), "txt", 0);
  if (name != nullptr) {
    // Kept until exit like the other output streams: a report file of its own would
    // otherwise be closed with its last open and emptied by the next one.
    t->report = VREL_fopen(name, "w", &shared, 1);
    // A shared stream already has its heading from the open that created it, so a second one would
    // land in the middle of the reports.
    if (t->report != nullptr && !shared) _VREL_heading_print(t->report);
    free(name);
  }
  if (t->flags & TR_EVENTS) {
    name = unique_fname("zeltk", "vrel", str_or_empty(entry->strs[TR_STR_EVENTS]), "iot", 0);
    if (name != nullptr) {
      t->ef = VREL_fopen_locked(name, "w+", &shared, 1);
      if (t->ef != nullptr) {
        // The buffer has to be in place before tr_ef_init produces the first entries of this open.
        tr_ef_buffer(t, shared);
        tr_ef_init(t);
      }
      free(name);
    }
  }
  if (t->flags & TR_XML) {
    name = unique_fname("zeltk", "vrel", str_or_empty(entry->strs[TR_STR_XML]), "viz", 0);
    if (name != nullptr) {
      t->xml = VREL_fopen(name, "w", &shared, 1);
      if (t->xml != nullptr && !shared) trace_xml_heading_print(t);
      free(name);
    }
  }
}

// Allocates both blocks before touching the file, so running out of memory leaves no child open
// behind. Null is returned when memory is short or the child cannot be opened; otherwise the info
// owns the record until trace_close.
VREL_info *trace_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                      vrel_extra *extra) {
  auto *info = static_cast<VREL_info *>(calloc(1, sizeof(VREL_info)));
  trace_file *t = new_record();
  // One of the two may have been allocated; free accepts the null of the other.
  if (info == nullptr || t == nullptr) {
    free(info);
    free(t);
    return nullptr;
  }
  info->ep = &trace_ep;
  info->priv = t;
  // Gives the counters their names and codes, with counts and times at zero.
  memcpy(t->kinds, tr_st_gl, sizeof t->kinds);
  const double t_open = tr_clock();
  t->last_size_time = t_open;
  t->open_stamp = static_cast<float>(t_open);

  // The next stack entry describes the module below. The clock was read before this call, so the
  // open time covers the opens of the modules further down as well.
  VREL_info *child = VRELVREL_open(entry + 1, name, flags, mode, extra);
  if (child == nullptr) {
    free(t);
    free(info);
    return nullptr;
  }
  const double t_opened = tr_clock();
  if (flags & O_DIRECT) t->flags |= TR_DIRECT;
  if (extra != nullptr && (extra->flags & VREL_EXTRA_STAT_OPEN)) t->flags |= TR_NOREPORT;
  info->child = child;
  child->parent = info;
  // With the library itself or nothing above this module, the running program is shown as the
  // upper neighbour.
  if (entry->parent == VREL_SLOT_VREL || entry->parent == kNoModule)
    program_name(t->upper_name, sizeof t->upper_name);
  else
    copy_name(t->upper_name, sizeof t->upper_name, module_name(entry->parent));
  copy_name(t->lower_name, sizeof t->lower_name, module_name(entry->child));

  // What the child knows of the file.
  double t0, t1;
  {
    struct stat64 st;
    memset(&st, 0, sizeof st);
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_FSTAT64);
    p.stat_buf = &st;
    // The times of these queries are dropped, so the module's own questions do not appear in the
    // statistics. If the call fails, the sizes and the inode stay 0.
    int r = timed_call(child, &VREL_ep::fstat64, &p, __LINE__, t0, t1);
    if (r == 0) {
      t->current_size = t->open_size = t->max_size = st.st_size;
      t->inode = static_cast<int64_t>(st.st_ino);
    }
  }
  {
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_FCNTL);
    p.cmd = VREL_FCNTL_GET_VFSTYPE;
    t->fs_type = child->ep->fcntl(child, &p);
  }
  {
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_FCNTL);
    p.cmd = VREL_FCNTL_GET_ALT_NAME;
    p.arg = t->alt_name;
    p.length = sizeof t->alt_name;
    // An answer below 1 means no alternative name. The terminator is set in either case, since the
    // child filled the buffer.
    if (child->ep->fcntl(child, &p) < 1) t->alt_name[0] = '\0';
    t->alt_name[sizeof t->alt_name - 1] = '\0';
  }
  {
    int32_t answer[4] = {0, 0, 0, 0};
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_FFINFO);
    p.ffinfo_cmd = 0x10000;
    p.ffinfo_buf = answer;
    p.ffinfo_len = sizeof answer;
    int r = timed_call(child, &VREL_ep::ffinfo, &p, __LINE__, t0, t1);
    // A child that answers no positive sector size gets the default one.
    t->sector_size = (r == 0 && answer[2] > 0) ? answer[2] : 0x40000;
  }

  t->ef_format = 4;
  t->divisor = divisor_of(entry->flags);
  if (entry->flags & TR_OPT_XML) t->flags |= TR_XML;
  if (entry->flags & TR_OPT_STATS) t->flags |= TR_STATS;
  if (entry->flags & TR_OPT_EVENTS) t->flags |= TR_EVENTS;
  if (entry->flags & TR_OPT_GLOBAL) t->flags |= TR_GLOBAL;
  if (entry->flags & TR_OPT_INTER) t->flags |= TR_INTER;
  if (entry->flags & TR_OPT_SIZEEV) t->flags |= TR_SIZEEV;
  copy_name(t->file_name, sizeof t->file_name, name);
  // Has to run before the first request: in a zeroed record the minimum would be 0 and no request
  // could lower it.
  tr_init_minimums(t);
  t->open_flags = flags;
  // The mode has a meaning only when the open may create the file, so it is stored as 0 otherwise.
  t->creation_mode = (flags & O_CREAT) ? mode : 0;
  t->kinds[VREL_CODE_OPEN].count += 1;
  t->kinds[VREL_CODE_OPEN].time = static_cast<float>(t_opened - t_open);
  // The module's own option wins when it is not 0, then the buffer size handed in by the caller,
  // then 0.
  t->buffer_size = entry->ints[0] != 0 ? entry->ints[0] : (extra != nullptr ? extra->bufsiz : 0);
  long window[2];
  // A window of "0:4096" covers bytes 0 to 4095; the default starts at -1 and so takes in position
  // 0.
  VREL_str_to_long_vector(entry->strs[TR_STR_WINDOW], window, 2);
  t->window_lo = window[0];
  t->window_hi = window[1];

  // Both branches read the module flags, and the entries they write carry the names, so this comes
  // after those are set.
  if (data_mode) {
    make_dyrn_names(t, entry);
    if (t->flags & TR_EVENTS) dyrn_tr_ef_init(t);
  } else {
    open_streams(t, entry);
  }
  // The group takes over the divisor of the open when its own is larger, so the divisor must be
  // known by now.
  if (t->flags & TR_GLOBAL) tr_join_group(t, str_or_empty(entry->strs[TR_STR_GLOBAL]));
  // In file mode the event stream is null when events are off or its file could not be opened, and
  // trace_rw then skips the event work.
  t->events_out = data_mode || t->ef != nullptr;
  _vrel_mutex_init(&t->mutex);
  return info;
}

// The position a sequential transfer with a seek origin starts at, with the seek counted
// when the position lies inside the window; the position becomes it.
__attribute__((noinline)) int64_t seek_for_transfer(trace_file *t, const VREL_packet *p) {
  int64_t target;
  switch (p->aio_whence) {
    case 0: target = p->acb->aio_offset; break;
    case 1: target = t->position + p->acb->aio_offset; break;
    case 2: target = t->current_size + p->acb->aio_offset; break;
    default: target = t->position; break;
  }
  // The old position is tested, not the target. With position 400, size 1000 and an offset of -100
  // from the end, the target is 900 and a forward seek of 500 is added; an unchanged position
  // still counts as a seek, without distance.
  if (in_window(t, t->position)) {
    account_seek(t, target);
    ++t->kinds[VREL_CODE_SEEK].count;
  }
  t->position = target;
  return target;
}

// Serves reads and writes alike, told apart by the low bit of the code. The request position is
// fixed before the child runs; the counters, the size and the new position follow from the child's
// result.
__attribute__((hot)) int trace_rw(VREL_info *info, VREL_packet *p) {
  trace_file *t = tf_of(info);
  VREL_info *child = info->child;
  const bool write = (p->code & 1) != 0;
  const bool positioned = p->cmd == 1;
  const bool at_position = p->aio_whence == -1;
  // trace_suspend64 divides the queue time by this weight, so a plain request counts in full.
  p->trace_weight = 1.0f;
  // A positioned request is at its offset; a sequential one at the position, moved first
  // when the request has a seek origin.
  const int64_t req_pos = positioned    ? p->acb->aio_offset
                          : at_position ? t->position
                                        : seek_for_transfer(t, p);
  double t0, t1;
  int r = timed_call(child, write ? &VREL_ep::write : &VREL_ep::read, p, __LINE__, t0, t1);
  // Taken after the child has returned, so a slow transfer does not hold this mutex.
  vrel_section_lock lock(&t->mutex);
  // Puts the real offset into a packet that asked for the current position; the event below takes
  // its offset from there.
  if (p->aio_whence == -1) p->acb->aio_offset = req_pos;
  const uint64_t n = p->acb->aio_nbytes;
  // Every request is judged by its own position: a positioned one by its offset, whatever
  // the sequential position is.
  if (in_window(t, req_pos)) {
    note_alignment(t, req_pos, n, p->acb->aio_buf);
    const int kind = write ? VREL_CODE_WRITE : VREL_CODE_READ;
    ++t->kinds[kind].count;
    t->kinds[kind].time += static_cast<float>(t1 - t0);
    if (t->events_out)
      tr_event_trc1(t, kind, p->acb->aio_offset, static_cast<int64_t>(n),
                    static_cast<float>(t0), static_cast<float>(t1 - t0));
    tr_bytes &b = t->bytes[write ? TR_B_WRITE : TR_B_READ];
    // A short or failed transfer still counts as requested in full: 4096 asked and 1000 returned
    // adds 4096 and 1000, while an error adds nothing to the delivered bytes.
    if (r > 0) b.delivered += r;
    b.requested += static_cast<int64_t>(n);
    note_request_size(b, n);
  }
  // This runs whatever the window is, so later requests start from the right position. 4096 bytes
  // at 8192 end at 12288; a positioned request leaves the sequential position alone, and a read
  // does not grow the file.
  if (r > 0) {
    const int64_t end = req_pos + r;
    if (write) grow_to(t, end, t0, t1);
    if (!positioned) t->position = end;
  }
  return r;
}

// Works out the target on its own from the tracked position and size, then compares it with the
// child's answer.
int64_t trace_lseek64(VREL_info *info, VREL_packet *p) {
  trace_file *t = tf_of(info);
  VREL_info *child = info->child;
  int64_t target;
  bool account = true;
  switch (p->aio_whence) {
    case 0: target = p->acb->aio_offset; break;
    case 1: target = t->position + p->acb->aio_offset; break;
    case 2: target = t->current_size + p->acb->aio_offset; break;
    // An unknown origin is left to the child to judge and adds no seek distance.
    default: target = t->position; account = false; break;
  }
  if (account) account_seek(t, target);
  double t0, t1;
  int64_t r = timed_call(child, &VREL_ep::lseek64, p, __LINE__, t0, t1);
  ++t->kinds[VREL_CODE_SEEK].count;
  t->kinds[VREL_CODE_SEEK].time += static_cast<float>(t1 - t0);
  // A failed seek has been counted but leaves the tracked position where it was.
  if (r < 0) return r;
  if (r != target && VREL_file != nullptr) {
    fprintf(VREL_file, "Trouble in trace_lseek64(name=%s) : trace reports %lld child returned %lld\n",
            t->file_name, static_cast<long long>(target), static_cast<long long>(r));
    fprintf(VREL_file, "          start_pos=%lld aio_offset=%lld,%d\n",
            static_cast<long long>(t->position), static_cast<long long>(p->acb->aio_offset),
            p->aio_whence);
  }
  // The child's answer is stored even when it differs from the computed target, so tracking
  // continues from the real position.
  t->position = r;
  return r;
}

// Page events end here without reaching the child; the other commands are passed down and timed.
// Allocation and statistics dumps have accounting of their own, and the rest count as fcntl.
int trace_fcntl(VREL_info *info, VREL_packet *p) {
  trace_file *t = tf_of(info);
  VREL_info *child = info->child;
  double t0 = tr_clock(), t1;
  switch (p->cmd) {
    case VREL_FCNTL_PAGE_INFO: {
      const auto *ev = static_cast<const pf_page_event *>(p->arg);
      if (ev == nullptr) return 1;
      if (ev->code == VREL_CODE_PAGE_INFO || ev->code == VREL_CODE_PERSISTENT_PAGE) {
        // The high bound itself counts as inside for page events.
        if (ev->offset < t->window_lo || ev->offset > t->window_hi) return 1;
        ++t->kinds[ev->code].count;
      }
      // Codes other than the two page kinds come here without a window test or a count. Load and
      // unload time travel in the event's two queue fields.
      tr_event_trc1(t, ev->code, ev->offset, ev->size, ev->load_time, ev->unload_time);
      return 1;
    }
    case VREL_FCNTL_ALLOCATE: {
      int r = timed_call(child, &VREL_ep::fcntl, p, __LINE__, t0, t1);
      if (r == 0) {
        const int64_t end = p->acb->aio_offset + p->length;
        // An allocation inside the file, such as 4096 bytes at offset 0 of a file of 8192, changes
        // no size and is not counted.
        if (end > t->current_size) {
          const double now = tr_clock();
          trace_size(t, t->current_size, end, t0, now);
          ++t->kinds[VREL_CODE_SIZE_CHANGE].count;
          t->kinds[VREL_CODE_SIZE_CHANGE].time += static_cast<float>(now - t0);
          t->current_size = end;
          if (end > t->max_size) t->max_size = end;
        }
        return 0;
      }
      ++t->kinds[VREL_CODE_FCNTL].count;
      t->kinds[VREL_CODE_FCNTL].time += static_cast<float>(t1 - t0);
      return r;
    }
    case VREL_FCNTL_DUMP_STATS: {
      // The level is raised while the child works and lowered afterwards. The start value -1 is
      // read as 0, so the child sees 1 and the caller gets 0 back.
      p->printed = (p->printed == -1 ? 0 : p->printed) + 1;
      timed_call(child, &VREL_ep::fcntl, p, __LINE__, t0, t1);
      const bool forced = p->mode == 1024;
      // The child was called first, so modules below print ahead of this one. Unless the dump is
      // forced, the open needs the option for intermediate reports.
      if (forced || (t->flags & TR_INTER)) trace_stats_out(t, p->label);
      if (forced && t->group != nullptr) trace_stats_copy(t);
      p->printed -= 1;
      return 1;
    }
    default: {
      int r = timed_call(child, &VREL_ep::fcntl, p, __LINE__, t0, t1);
      ++t->kinds[VREL_CODE_FCNTL].count;
      t->kinds[VREL_CODE_FCNTL].time += static_cast<float>(t1 - t0);
      return r;
    }
  }
}

// The order matters: the child closes first so that its time can enter the report, then come the
// reports, the last size event, the event-file summary and the group totals, and the memory goes
// last.
int trace_close(VREL_info *info, VREL_packet *p) {
  trace_file *t = tf_of(info);
  VREL_info *child = info->child;
  p->printed = (p->printed == -1 ? 0 : p->printed) + 1;
  double t0, t1;
  t0 = tr_clock();
  int r = vrel_child_close(child, p, "trace", __LINE__);  // the child releases its lock
  t1 = tr_clock();
  p->printed -= 1;
  ++t->kinds[VREL_CODE_CLOSE].count;
  t->kinds[VREL_CODE_CLOSE].time = static_cast<float>(t1 - t0);
  t->report_stamp = static_cast<float>(t1);
  // Bit 0x80 of the command suppresses the reports of this close, as the flag set at open does;
  // the streams and the group are still dealt with.
  if (!(p->cmd & 0x80) && !(t->flags & TR_NOREPORT)) {
    if (data_mode) {
      trace_dyrn_viz_out(t);
    } else {
      const char *label = (p->cmd & 0x200) ? "pf_atexit_close" : "close";
      trace_stats_out(t, label);
      trace_xml_out(t, label);
    }
  }
  // Old and new size are equal on purpose of the last event: with size events on, it closes the
  // interval since the previous size change. It follows the reports, so they do not include it,
  // and precedes the release of the event file.
  trace_size(t, t->current_size, t->current_size, t0, t1);
  if (data_mode) {
    // Only an open with events has its own number and open information at the front end;
    // a summary numbered 0 from any other open would land on the first open's.
    if (t->flags & TR_EVENTS) {
      _vrel_lock(&_dyrn_send_lock);
      _dyrn_tr_ef_update(t);
      _vrel_unlock(&_dyrn_send_lock);
    }
  } else {
    VREL_fclose(t->report, 0);
    VREL_fclose(t->xml, 0);
    if (t->ef != nullptr) {
      // Released under the tracked stream's lock, as every other use of the event file is.
      _vrel_lock(&t->ef->lock);
      _tr_ef_update(t);
      VREL_fclose(t->ef->file, 0);
      _vrel_unlock(&t->ef->lock);
    }
  }
  // Reads the finished totals, so it must stand before the record is freed.
  if (t->group != nullptr) trace_stats_copy(t);
  free(t);
  info->priv = nullptr;
  // The close slot gives back the lock on its own info, as the child's close did for the child.
  // That has to happen before the info holding the pointer is freed.
  if (info->lock != nullptr) _vrel_unlock(info->lock);
  free(info);
  return r;
}

// The new length arrives in aio_offset. Cutting 8192 to 4096 reports the change and stores 4096,
// while the maximum size stays at 8192; a failed call changes no size.
int trace_trunc(VREL_info *info, VREL_packet *p) {
  trace_file *t = tf_of(info);
  VREL_info *child = info->child;
  double t0, t1;
  int r = timed_call(child, &VREL_ep::trunc, p, __LINE__, t0, t1);
  ++t->kinds[VREL_CODE_TRUNC].count;
  // Holds the latest call's time and is not a sum, although the count does add up.
  t->kinds[VREL_CODE_TRUNC].time = static_cast<float>(t1 - t0);
  if (r == 0) {
    const int64_t length = p->acb->aio_offset;
    if (length < t->current_size) {
      trace_size(t, t->current_size, length, t0, t1);
      t->current_size = length;
    } else if (length > t->current_size) {
      // A growing truncate records no size event, but the file has the new size.
      t->current_size = length;
      if (length > t->max_size) t->max_size = length;
    }
    // Truncation never moves the file position: the next write lands where the last ended.
  }
  return r;
}

int trace_fstat64(VREL_info *info, VREL_packet *p) {
  trace_file *t = tf_of(info);
  VREL_info *child = info->child;
  double t0, t1;
  int r = timed_call(child, &VREL_ep::fstat64, p, __LINE__, t0, t1);
  // Both stat forms use this slot; the packet code decides which of the two rows is counted.
  const int kind = p->code == VREL_CODE_FSTAT ? VREL_CODE_FSTAT : VREL_CODE_FSTAT64;
  ++t->kinds[kind].count;
  t->kinds[kind].time = static_cast<float>(t1 - t0);
  return r;
}

// Passes the query on and drops the measured times, so it leaves no trace in the statistics.
int trace_ffinfo(VREL_info *info, VREL_packet *p) {
  VREL_info *child = info->child;
  double t0, t1;
  return timed_call(child, &VREL_ep::ffinfo, p, __LINE__, t0, t1);
}

// Sync and flush: one count, the latest call's time.
int counted_latest(VREL_info *info, VREL_packet *p, VREL_op_fn VREL_ep::*slot, int kind,
                   int line) {
  // The line comes from the wrapper, so the child call is made under the place of the sync or the
  // flush and not of this helper.
  trace_file *t = tf_of(info);
  VREL_info *child = info->child;
  double t0, t1;
  int r = timed_call(child, slot, p, line, t0, t1);
  ++t->kinds[kind].count;
  t->kinds[kind].time = static_cast<float>(t1 - t0);
  return r;
}

int trace_fsync(VREL_info *info, VREL_packet *p) {
  return counted_latest(info, p, &VREL_ep::sync, VREL_CODE_SYNC, __LINE__);
}

int trace_flush(VREL_info *info, VREL_packet *p) {
  return counted_latest(info, p, &VREL_ep::flush, VREL_CODE_FLUSH, __LINE__);
}

// Covers the start of a request. The kind's count, its time and the delivered bytes wait for
// trace_suspend64, which reads the two time stamps left in the packet here.
int trace_arw(VREL_info *info, VREL_packet *p) {
  trace_file *t = tf_of(info);
  VREL_info *child = info->child;
  const bool write = (p->code & 1) != 0;
  const bool async = (p->code & 2) != 0;
  p->trace_weight = 1.0f;
  if (p->aio_whence == -1) {
    p->acb->aio_offset = t->position;
  } else {
    ++t->kinds[VREL_CODE_SEEK].count;
    int64_t target;
    switch (p->aio_whence) {
      case 0:
      case 1: target = p->acb->aio_offset; break;
      // From the end: a size of 1000 and an offset of -200 give 800.
      case 2: target = t->current_size + p->acb->aio_offset; break;
      default:
        if (VREL_file != nullptr) {
          fputs("Trouble in trace_arw : bad seek\n", VREL_file);
          fflush(VREL_file);
        }
        // Unlike trace_lseek64, which lets the child judge an unknown origin, this ends the whole
        // process.
        exit(-1);
    }
    account_seek(t, target);
    t->position = target;
  }
  note_alignment(t, p->acb->aio_offset, p->acb->aio_nbytes, p->acb->aio_buf);
  double t0, t1;
  int r = timed_call(child, write ? &VREL_ep::awrite : &VREL_ep::aread, p, __LINE__, t0, t1);
  // A read ahead by a cache module (code 8 + 2) has a group of its own, as at its completion.
  const int group = (p->code & 8) && !write ? TR_B_PREREAD
                    : write ? (async ? TR_B_AWRITE : TR_B_WRITE)
                            : (async ? TR_B_AREAD : TR_B_READ);
  // Requested bytes are added at the start of the request whatever the window is. Code 10 goes to
  // the preread group, code 3 to the asynchronous writes and code 0 to the reads.
  t->bytes[group].requested += static_cast<int64_t>(p->acb->aio_nbytes);
  p->trace_start = t0;
  p->trace_finish = t1;
  return r;
}

int trace_suspend64(VREL_info *info, VREL_packet *p) {
  trace_file *t = tf_of(info);
  VREL_info *child = info->child;
  double t0, t1;
  int r = timed_call(child, &VREL_ep::suspend, p, __LINE__, t0, t1);
  // The result is the index of the completed request in the list. An error, a missing list or an
  // index past the number of entries leaves nothing to count.
  if (r < 0 || p->list == nullptr || r >= p->cmd) return r;
  VREL_packet *q = p->list[r];
  if (q == nullptr) return r;
  // A caching module marks a request it waits for with the wait bit (code | 4) before the
  // suspend; the request is counted under its own code.
  const int c = q->code & ~4;
  if (c != 0 && c != 1 && c != 2 && c != 3 && c != 10) return r;
  const int64_t offset = q->acb->aio_offset;
  const uint64_t n = q->acb->aio_nbytes;
  if (in_window(t, offset)) {
    const float duration = static_cast<float>(t1 - t0);
    // Setting the bit again selects the wait row: 0 gives 4, 3 gives 7 and 10 gives 14.
    ++t->kinds[c | 4].count;
    t->kinds[c | 4].time += duration;
    // The two low bits of the code equal the byte group numbers, so only the preread needs a case
    // of its own.
    const int group = (c & 8) ? TR_B_PREREAD : (c & 3);
    tr_bytes &b = t->bytes[group];
    if (q->aio_return > 0) b.delivered += q->aio_return;
    const int64_t where = (c == 0 || c == 1) ? t->position : offset;
    if (in_window(t, where)) {
      // A packet that never received a weight holds 0 and is treated as 1. With a weight of 4, a
      // queue time of 0.008 seconds adds 0.002.
      const float weight = q->trace_weight != 0.0f ? q->trace_weight : 1.0f;
      const float queue = static_cast<float>(q->trace_start);
      const float queue_delta = static_cast<float>(q->trace_finish - q->trace_start);
      ++t->kinds[c].count;
      t->kinds[c].time += queue_delta / weight;
      if (c == 0 || c == 1) {
        tr_event_trc1(t, c, offset, static_cast<int64_t>(n), queue, queue_delta);
      } else {
        const float s_start = static_cast<float>(t0);
        float a_start, a_delta;
        // Without work times in the packet, the transfer is taken to run from the end of the queue
        // call to the end of the wait. Queued at 10.0 for 0.1 and waited for from 10.5 for 0.5, it
        // starts at 10.1 and lasts 0.9.
        if (q->work_start != 0.0) {
          a_start = static_cast<float>(q->work_start);
          a_delta = static_cast<float>(q->work_finish - q->work_start);
        } else {
          a_start = queue + queue_delta;
          a_delta = s_start + duration - a_start;
        }
        tr_event_trc2(t, c, offset, static_cast<int64_t>(n), queue, queue_delta, s_start,
                      duration, a_start, a_delta);
      }
    }
    note_request_size(b, n);
  }
  // Stands outside the window test so that the file size stays current; the low bit is set for the
  // write codes 1 and 3 alone.
  if ((c & 1) && n != 0) grow_to(t, offset + static_cast<int64_t>(n), q->trace_start, t1);
  return r;
}

int trace_listio(VREL_info *info, VREL_packet *p) {
  trace_file *t = tf_of(info);
  VREL_info *child = info->child;
  double t0, t1;
  int r = timed_call(child, &VREL_ep::listio, p, __LINE__, t0, t1);
  ++t->kinds[VREL_CODE_LISTIO].count;
  t->kinds[VREL_CODE_LISTIO].time += static_cast<float>(t1 - t0);
  // The members are tallied by code apart from the kinds, where the list counts as one call. The
  // range test keeps the index inside the four counters.
  for (int i = 0; i < p->nent && p->list != nullptr; ++i) {
    const VREL_packet *q = p->list[i];
    if (q != nullptr && q->code >= 0 && q->code <= 3) ++t->list_members[q->code];
  }
  return r;
}

// The bit values repeat the TR_OPT_ masks, and the slot numbers of the string options the TR_STR_
// values, by which trace_open reads them; both sides must change together. The unit options share
// the mask 0x1f000 that divisor_of switches on.
VREL_option trace_options[] = {
    {'S', "xml", 0x20000, 0x20000, 4, 0, 0, nullptr, "Output xml formatted statistics on close"},
    {'F', "noxml", 0, 0x20000, 0, 0, 0, nullptr, "Do not output xml formatted statistics on close"},
    {'S', "stats", 0x1, 0x1, 0, 0, 0, nullptr, "Output statistics on close"},
    {'F', "nostats", 0, 0x1, 0, 0, 0, nullptr, "Do not output statistics on close"},
    {'S', "events", 0x2, 0x2, 1, 0, 0, nullptr, "Generate a binary events file"},
    {'F', "noevents", 0, 0x2, 0, 0, 0, nullptr, "Do not generate a binary events file"},
    {'S', "global", 0x10, 0x10, 2, 0, 0, nullptr, "global summary group"},
    {'F', "noglobal", 0, 0x10, 0, 0, 0, nullptr, "not part of a global summary group"},
    {'F', "sizeevents", 0x4, 0x4, 0, 0, 0, nullptr, "Put size events in events file"},
    {'F', "nosizeevents", 0, 0x4, 0, 0, 0, nullptr, "Do not put size events in events file"},
    {'S', "window", 0, 0, 3, 0, 0, "-1:0x7fffffffffffffff", "byte range window for events tracing"},
    {'F', "bytes", 0x1000, 0x1f000, 0, 0, 0, nullptr, "Output statistics in units of bytes"},
    {'F', "kbytes", 0x2000, 0x1f000, 0, 0, 0, nullptr, "Output statistics in units of kilobytes"},
    {'F', "mbytes", 0x4000, 0x1f000, 0, 0, 0, nullptr, "Output statistics in units of megabytes"},
    {'F', "gbytes", 0x8000, 0x1f000, 0, 0, 0, nullptr, "Output statistics in units of gigabytes"},
    {'F', "tbytes", 0x10000, 0x1f000, 0, 0, 0, nullptr, "Output statistics in units of terabytes"},
    {'F', "inter", 0x8, 0x8, 0, 10, 10, "30", "Output intermediate trace statistics on kill -USR1"},
    {'F', "nointer", 0, 0x8, 0, 0, 0, nullptr, "Do not output intermediate statistics"},
    {'I', ".buffsize", 0, 0, 0, 0, 1000000, "0", nullptr},
};
// trace_definition repeats this number as its option count, so a new option means changing both
// places.
static_assert(sizeof trace_options / sizeof trace_options[0] == 19);

}  // namespace

extern "C" {

// The entries are matched to the slots by position alone. Functions that serve several slots tell
// the operations apart by the packet code.
VREL_ep trace_ep = {
    trace_open,  trace_rw,    trace_rw,      trace_lseek64, trace_fcntl,
    trace_close, trace_trunc, trace_fstat64, trace_ffinfo,  trace_fsync,
    trace_arw,   trace_arw,   trace_suspend64, trace_listio, trace_rw,
    trace_rw,    trace_rw,    trace_rw,      trace_flush,
};

VREL_module_definition trace_definition = {
    "trace", 0, VREL_SLOT_TRACE,
    "/stats/bytes/events/noevents/inter/window=-1:0x7fffffffffffffff/nosizeevents/global=all/"
    "noglobal/xml/noxml",
    nullptr, 19, trace_options};

VREL_module_table VREL_trace_table = {&trace_ep, &trace_definition};

// The division drops the remainder: 1500 bytes with a divisor of 1024 give 1. A divisor of 0 or
// less counts as 1.
int64_t trace_units(const trace_file *record, int64_t n) {
  const int64_t d = record->divisor > 0 ? record->divisor : 1;
  return n / d;
}

// Reports a size change but does not store it; callers set current_size themselves afterwards. An
// event needs the size-event flag and both sizes inside the window.
void trace_size(trace_file *record, int64_t old_size, int64_t new_size, double start,
                double finish) {
  if ((record->flags & TR_SIZEEV) && in_window(record, old_size) && in_window(record, new_size)) {
    ++record->kinds[VREL_CODE_SIZE_CHANGE].count;
    tr_event_trc3(record, old_size, new_size, static_cast<float>(record->last_size_time),
                  static_cast<float>(start), static_cast<float>(finish));
  }
  // Moves on even when no event was written, so the next event's interval starts at the latest
  // size change and not at the latest event.
  record->last_size_time = finish;
}

}  // extern "C"
