// Text reports of the trace module: one per open (at close, on statistics dumps that ask
// for it, at exit for files still open) and one per global summary group.
#include <cstdlib>
#include <cstring>

#include "trace_internal.h"

namespace {

// One row of the table that turns a statfs magic number into a printable file-system name.
struct FsName {
  // Points at a string literal, so what fs_name returns stays valid for the whole run and needs no
  // freeing.
  const char *name;
  int32_t magic;
};
// File-system names by statfs magic, searched in order; the first match wins.
constexpr FsName kFsNames[] = {
    {"UNKNOWN", -1},          {"NFS", 0x12},           {"AFFS", 0xadff},
    {"EXT", 0x137d},          {"EXT2_OLD", 0xef51},    {"EXT2", 0xef53},
    {"ISOFS", 0x9660},        {"MINIX", 0x137f},       {"MINIX2", 0x138f},
    {"MINIX2", 0x2468},       {"MINIX22", 0x2478},     {"MSDOS", 0x4d44},
    {"NCP", 0x564c},          {"NFS", 0x6969},         {"PROC", 0x9fa0},
    {"SMB", 0x517b},          {"XENIX", 0x12ff7b4},    {"SYSV4", 0x12ff7b5},
    {"SYSV2", 0x12ff7b6},     {"COH", 0x12ff7b7},      {"UFS", 0x11954},
    {"_XIAFS", 0x12fd16d},
};

// One open flag and its printed name. Each name ends in a blank and the oflags line adds another,
// so flags come out two blanks apart.
struct FlagName {
  const char *name;
  // Tested as a bit mask, so two rows with the same bits both print: open flags holding 0x800 show
  // NONBLOCK and NDELAY.
  int value;
};
// Open-flag names in print order; rows with value 0 never print.
constexpr FlagName kFlagNames[] = {
    {"RDONLY ", 0},       {"WRONLY ", 0x1},  {"RDWR ", 0x2},    {"NONBLOCK ", 0x800},
    {"CREAT ", 0x40},     {"TRUNC ", 0x200}, {"EXCL ", 0x80},   {"NOCTTY ", 0x100},
    {"SYNC ", 0x1000},    {"NDELAY ", 0x800}, {"DIRECT ", 0x4000}, {"LARGEFILE ", 0},
};

// Linear search that doesn't return null, so the result can go straight to a %s. A stored -1 gives
// "UNKNOWN" from the table, while a magic without a row gives "Unknown"; the spelling tells the
// two cases apart.
const char *fs_name(int32_t magic) {
  for (const FsName &f : kFsNames)
    if (f.magic == magic) return f.name;
  return "Unknown";
}

// True only for the exact, case-sensitive value "yes"; an unset variable counts as no.
// trace_stats_out_data asks once per report, so all labels within one report agree.
bool zeltst_labels() {
  const char *v = getenv("VREL_4ZELTST");
  return v != nullptr && strcmp(v, "yes") == 0;
}

// A label of the open, transfer and kind lines, with the test prefix when asked for.
const char *label_of(const char *name, char *buffer, size_t size, bool prefix) {
  // Without the prefix the caller's own string comes back and the buffer stays untouched. With it
  // the result lives in the buffer and lasts only until the next call that uses the same buffer;
  // "open" becomes "ZELTSTopen", and snprintf cuts a label that does not fit.
  if (!prefix) return name;
  snprintf(buffer, size, "ZELTST%s", name);
  return buffer;
}

double ratio(double num, double den) { return num / den; }

// kind indexes r->kinds (count and time) while group indexes r->bytes (sizes). The two numberings
// are separate, so callers take both from the same tr_transfers row. The == or != mark compares
// the unscaled byte counts, so a short transfer is marked even if both scaled numbers print alike.
// The smallest and largest request are printed without scaling.
void transfer_line(const trace_file *r, FILE *s, const char *label, int kind, int group) {
  const tr_bytes &b = r->bytes[group];
  fprintf(s, "  %-7s  %10ld %8.2f %10lld %2s %10lld %10lld %10lld\n", label,
          static_cast<long>(r->kinds[kind].count), static_cast<double>(r->kinds[kind].time),
          static_cast<long long>(trace_units(r, b.requested)),
          b.delivered == b.requested ? "==" : "!=",
          static_cast<long long>(trace_units(r, b.delivered)),
          static_cast<long long>(b.min_request), static_cast<long long>(b.max_request));
}

// Second line of an asynchronous transfer. Its rate divides the delivered units by the time in the
// transfer calls plus the time spent waiting for them: 100 units with 0.5 s in calls and 1.5 s in
// waits give 50.00.
void suspend_line(const trace_file *r, FILE *s, int kind, int wait_kind, int group) {
  const float wait_time = r->kinds[wait_kind].time;
  const double rate = ratio(static_cast<double>(trace_units(r, r->bytes[group].delivered)),
                            static_cast<double>(r->kinds[kind].time + wait_time));
  fprintf(s, " %-6s %10d %8.2f    %8.2f %s/s\n", "  suspend", r->kinds[wait_kind].count,
          static_cast<double>(wait_time), rate, tr_unit_name(r->divisor));
}

}  // namespace

extern "C" {

// Detail part shared by the per-file report and the global summary; it reads only the counters in
// r and leaves flushing to the caller. Kinds that never occurred are left out, apart from close.
void trace_stats_out_data(trace_file *r, int64_t, FILE *s) {
  const bool prefix = zeltst_labels();
  // One buffer serves all labels. This works because each fprintf below uses a single label and
  // has finished with it before the next label_of call overwrites it.
  char buf[64];
  const tr_kind *k = r->kinds;
  if (k[VREL_CODE_OPEN].count != 0)
    fprintf(s, "  %-6s   %10ld %8.2f\n", label_of("open", buf, sizeof buf, prefix),
            static_cast<long>(k[VREL_CODE_OPEN].count), static_cast<double>(k[VREL_CODE_OPEN].time));
  if (r->flags & TR_DIRECT)
    fprintf(s, "  ill form %10d   mem misaligned %d\n", r->ill_formed, r->misaligned);
  if (k[VREL_CODE_LISTIO].count != 0) {
    fprintf(s, "  listio   %10ld %8.2f", static_cast<long>(k[VREL_CODE_LISTIO].count),
            static_cast<double>(k[VREL_CODE_LISTIO].time));
    // The order here must match the indexes of r->list_members.
    static const char *const members[4] = {"read", "write", "aread", "awrite"};
    // Prints each synchronous count beside its asynchronous partner: read, aread, write, awrite.
    // Zero counts are dropped.
    for (int m : {0, 2, 1, 3})
      if (r->list_members[m] != 0) fprintf(s, " %6d %s", r->list_members[m], members[m]);
    fputc('\n', s);
  }
  for (const tr_transfer &t : tr_transfers) {
    if (k[t.kind].count == 0) continue;
    transfer_line(r, s, label_of(t.name, buf, sizeof buf, prefix), t.kind, t.group);
    // A negative wait_kind marks a transfer without a wait counterpart; it must not be used as an
    // index into r->kinds.
    if (t.wait_kind >= 0) suspend_line(r, s, t.kind, t.wait_kind, t.group);
  }
  for (int code : {VREL_CODE_SUSPEND, VREL_CODE_SEEK, VREL_CODE_FCNTL, VREL_CODE_FSTAT,
                   VREL_CODE_FSTAT64, VREL_CODE_TRUNC, VREL_CODE_SYNC, VREL_CODE_FLUSH,
                   VREL_CODE_CLOSE}) {
    // The close line is printed even with a count of zero, so a file that is still open gets one
    // too.
    if (k[code].count == 0 && code != VREL_CODE_CLOSE) continue;
    fprintf(s, "  %-8s %10ld %8.2f\n", label_of(k[code].name, buf, sizeof buf, prefix),
            static_cast<long>(k[code].count), static_cast<double>(k[code].time));
    // Only seek has the extra average lines below. Each direction is tested for a zero count
    // first, since the count is the divisor: 3 forward seeks over a distance of 3000 give an
    // average of 1000.
    if (code != VREL_CODE_SEEK) continue;
    if (r->fwd_count != 0)
      fprintf(s, "           %10lld forward  seeks average=%lld\n",
              static_cast<long long>(r->fwd_count),
              static_cast<long long>(r->fwd_distance / r->fwd_count));
    if (r->back_count != 0)
      fprintf(s, "           %10lld backward seeks average=%lld\n",
              static_cast<long long>(r->back_count),
              static_cast<long long>(r->back_distance / r->back_count));
  }
  if (k[VREL_CODE_SIZE_CHANGE].count != 0)
    fprintf(s, "  size     %10ld %8.2f\n", static_cast<long>(k[VREL_CODE_SIZE_CHANGE].count),
            static_cast<double>(k[VREL_CODE_SIZE_CHANGE].time));
  // Persistent pages are part of the printed sum and are repeated in brackets: 4 and 2 give "6  (2
  // persistent)".
  const long pages = static_cast<long>(k[VREL_CODE_PAGE_INFO].count) +
                     static_cast<long>(k[VREL_CODE_PERSISTENT_PAGE].count);
  if (pages != 0) {
    fprintf(s, "  pages    %10ld", pages);
    if (k[VREL_CODE_PERSISTENT_PAGE].count != 0)
      fprintf(s, "  (%lld persistent)\n",
              static_cast<long long>(k[VREL_CODE_PERSISTENT_PAGE].count));
    else
      fputc('\n', s);
  }
}

// Writes the whole report of one open: headline, rates, sizes, flags, then the shared detail part.
// Does nothing unless TR_STATS is set. A null label prints as an empty text.
void trace_stats_out(trace_file *r, const char *label) {
  if (!(r->flags & TR_STATS)) return;
  FILE *s = r->report != nullptr ? r->report : stderr;
  const float now = static_cast<float>(tr_clock());
  // Must be set before the demand rate is worked out, which measures from open_stamp to this
  // stamp. trace_xml_out also keeps this value when it finds it nonzero.
  r->report_stamp = now;
  const float total_time = tr_total_time(r);
  const int64_t total = tr_total_bytes(r);
  const int64_t units = trace_units(r, total);
  // Rate over the time total from tr_total_time; it is 0.0 when nothing was moved or no time was
  // counted, which avoids a division by zero.
  const double rate = (total_time != 0 && total != 0)
                          ? ratio(static_cast<double>(units), static_cast<double>(total_time))
                          : 0.0;
  const char *unit = tr_unit_name(r->divisor);
  fputc('\n', s);
  if (VREL_DEBUG_ON(VREL_DBG_TIMESTAMP)) VREL_timestamp(s);
  fprintf(s, "Trace %s : %s <-> %s : %s : %lld : (%lld/%.2f)=%.2f %s/s\n",
          label != nullptr ? label : "", r->upper_name, r->lower_name, r->file_name,
          static_cast<long long>(trace_units(r, r->max_size)), static_cast<long long>(units),
          static_cast<double>(total_time), rate, unit);
  if (strcmp(r->alt_name, r->file_name) != 0) fprintf(s, "   altname=%s\n", r->alt_name);
  // Elapsed time since the open, unlike the time total in the headline. With 500 units, an open at
  // 2.00 and a report at 12.00 the demand rate is 50.00, while a time total of 2.00 gives a
  // headline rate of 250.00.
  const double span = static_cast<double>(r->report_stamp) - static_cast<double>(r->open_stamp);
  // The lower bound on span keeps out a zero or negative divisor when the report follows the open
  // at once.
  const double demand = (total != 0 && span > 1e-10) ? ratio(static_cast<double>(units), span) : 0.0;
  fprintf(s, "     demand rate=%.2f %s/s=%lld/(%.2f-%.2f))\n", demand, unit,
          static_cast<long long>(units), static_cast<double>(r->report_stamp),
          static_cast<double>(r->open_stamp));
  fprintf(s, "     open_size=%lld, current_size=%lld   max_size=%lld\n",
          static_cast<long long>(trace_units(r, r->open_size)),
          static_cast<long long>(trace_units(r, r->current_size)),
          static_cast<long long>(trace_units(r, r->max_size)));
  fprintf(s, "  mode =0%o  FileSystemType=%s sector size=%lld  inode=%lld\n",
          static_cast<unsigned>(r->creation_mode), fs_name(r->fs_type),
          static_cast<long long>(r->sector_size), static_cast<long long>(r->inode));
  fprintf(s, "  oflags =0x%x=", static_cast<unsigned>(r->open_flags));
  // Zero needs its own case because no mask test can match it. In the other branch 0x241 prints
  // WRONLY, CREAT and TRUNC, in table order.
  if (r->open_flags == 0) {
    fprintf(s, "%s ", "O_RDONLY");
  } else {
    for (const FlagName &f : kFlagNames)
      if (f.value != 0 && (r->open_flags & f.value) != 0) fprintf(s, "%s ", f.name);
  }
  fputc('\n', s);
  // A negative lower bound means there is no window to show.
  if (r->window_lo >= 0)
    fprintf(s, "  window=%lld:%lld\n", static_cast<long long>(r->window_lo),
            static_cast<long long>(r->window_hi));
  trace_stats_out_data(r, total, s);
  fflush(s);
}

void _trace_global_stats_out(const char *label) {
  // At exit this comes before the streams are released: the events that wait go first.
  tr_ef_drain_all();
  FILE *s = VREL_file;
  // Tested only after the drain above, so waiting events are written even when there is no stream
  // for the summary.
  if (s == nullptr) return;
  for (trace_group *g : _GBL_trace) {
    // Slots of the table may be empty.
    if (g == nullptr) continue;
    // The group's sums are held in an ordinary trace_file, so the same total and detail functions
    // work on them. Its file_name is what the headline shows for the group.
    trace_file *r = &g->body;
    const float total_time = tr_total_time(r);
    const int64_t total = tr_total_bytes(r);
    const int64_t units = trace_units(r, total);
    const double rate = (total_time != 0 && total != 0)
                            ? ratio(static_cast<double>(units), static_cast<double>(total_time))
                            : 0.0;
    fputc('\n', s);
    if (VREL_DEBUG_ON(VREL_DBG_TIMESTAMP)) VREL_timestamp(s);
    fprintf(s, "Trace %s : global_sum : %s : (%lld/%.2f)=%.2f %s/s\n",
            label != nullptr ? label : "", r->file_name, static_cast<long long>(units),
            static_cast<double>(total_time), rate, tr_unit_name(r->divisor));
    trace_stats_out_data(r, total, s);
    fflush(s);
  }
}

}  // extern "C"
