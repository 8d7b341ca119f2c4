// Data-collection summary of one traced open (records 1015-1019 per operation kind, at
// close, with the xml option), and once per process the metric record 1023 and the
// file-name record 1042 of the XML summary.
#include <sys/resource.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "dyrn_loader.h"
#include "trace_internal.h"

namespace {

// Set before the first send in send_once_per_process, so later traced closes in the same process
// skip both the metric and file-name records.
bool once_sent = false;

// Each record goes out under the send lock, with its header announced first.
template <typename Record>
void send_locked(Record &r, int header_id) {
  _vrel_lock(&_dyrn_send_lock);
  // The size comes from the deduced Record type, so callers must pass the concrete record; a
  // reference to a shared base would send only the base part.
  tr_dyrn_send(&r, sizeof r, header_id);
  _vrel_unlock(&_dyrn_send_lock);
}

// Called from trace_dyrn_viz_out ahead of the per-file records. The metric record depends on the
// collector's settings, while the file-name record goes out regardless of them.
void send_once_per_process() {
  if (once_sent) return;
  once_sent = true;
  // The loader pointer can be null, and so can the result; either case just leaves out the metric
  // record.
  const down_filter_data *dfd = DYRN_Get_param_ptr != nullptr ? DYRN_Get_param_ptr() : nullptr;
  if (dfd != nullptr && (dfd->exmetric == ELAPSED_TIME || dfd->exmetric == CPU_TIME)) {
    dyrn_metric_dataRecord m{};
    tr_dyrn_head(&m, DYRN_METRIC_DATA);
    m.tool_id = DYRN_TOOL_VREL;
    m.metric_id = dfd->exmetric;
    if (dfd->exmetric == ELAPSED_TIME) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      // The microsecond difference may be negative and then borrows from the seconds: from 10 s
      // 900000 us to 12 s 100000 us gives 2 - 0.8 = 1.2.
      m.metric_value = static_cast<double>(now.tv_sec - tm.tv_sec) +
                       static_cast<double>(now.tv_usec - tm.tv_usec) / 1e6;
    } else {
      struct rusage ru;
      // Zeroed so that a failed getrusage, which is only reported, still yields a metric of 0
      // rather than stack garbage.
      memset(&ru, 0, sizeof ru);
      if (getrusage(RUSAGE_SELF, &ru) != 0)
        fprintf(stderr, getmsg_zeltk_vrel(42), "getrusage", errno);
      // User plus system time in whole milliseconds, each microsecond part truncated on its own: 1
      // s 250900 us and 0 s 100900 us give 1000 + 250 + 100 = 1350.
      const long ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
                      ru.ru_utime.tv_usec / 1000 + ru.ru_stime.tv_usec / 1000;
      m.metric_value = static_cast<double>(ms);
    }
    send_locked(m, DYRN_METRIC_HEADER);
  }
  dyrn_filename_dataRecord f{};
  tr_dyrn_head(&f, DYRN_FILENAME_DATA);
  f.file_type = DYRN_VREL_SUMMARY_FILE;
  f.filename_index = tr_dyrn_string(vrel_viz_filename);
  // Passes -1 where the other sends name a header constant.
  send_locked(f, -1);
  if (DYRN_Header_output_ptr != nullptr) DYRN_Header_output_ptr(DYRN_TOOL_VREL, DYRN_VREL_VIZ_HEADER);
}

// Covers kinds that need only a count and a time. It does not test for a zero count; the caller
// decides whether an unused kind is reported.
void send_simple(const trace_file *r, int32_t file_index, const char *label, int kind) {
  dyrn_vrel_viz1_dataRecord v{};
  tr_dyrn_head(&v, DYRN_VREL_VIZ1_DATA);
  v.event_count = r->kinds[kind].count;
  v.cum_time = r->kinds[kind].time;
  v.file_index = file_index;
  v.label_index = tr_dyrn_string(label);
  send_locked(v, DYRN_VREL_VIZ1_HEADER);
}

// Fills the fields that the viz2 and viz3 records share. Count and time are looked up by kind,
// byte figures by group, so both must come from the same tr_transfers row. Totals are scaled by
// trace_units, but the smallest and largest request are copied unscaled.
template <typename Record>
void fill_transfer(Record &v, const trace_file *r, int kind, int group) {
  const tr_bytes &b = r->bytes[group];
  v.event_count = r->kinds[kind].count;
  v.cum_requested = trace_units(r, b.requested);
  v.cum_delivered = trace_units(r, b.delivered);
  v.min_request = b.min_request;
  v.max_request = b.max_request;
  v.cum_time = r->kinds[kind].time;
  v.units = tr_unit_letter(r->divisor);
}

}  // namespace

extern "C" {

void trace_dyrn_viz_out(trace_file *r) {
  if (!(r->flags & TR_XML)) return;
  // A stamp that is already set is kept, so this takes the clock only when nothing has stamped the
  // report before.
  if (r->report_stamp == 0) r->report_stamp = static_cast<float>(tr_clock());
  send_once_per_process();
  const int32_t file_index = tr_dyrn_string(r->file_name);
  const tr_kind *k = r->kinds;
  if (k[VREL_CODE_OPEN].count != 0) send_simple(r, file_index, "open", VREL_CODE_OPEN);
  if (k[VREL_CODE_LISTIO].count != 0) send_simple(r, file_index, "listio", VREL_CODE_LISTIO);
  for (const tr_transfer &t : tr_transfers) {
    // Tests the operation's own count, so waits recorded without a matching operation produce no
    // record.
    if (k[t.kind].count == 0) continue;
    // A negative wait_kind marks a synchronous transfer, and must be caught here because the other
    // branch uses it as an index into kinds.
    if (t.wait_kind < 0) {
      dyrn_vrel_viz2_dataRecord v{};
      tr_dyrn_head(&v, DYRN_VREL_VIZ2_DATA);
      fill_transfer(v, r, t.kind, t.group);
      v.file_index = file_index;
      v.label_index = tr_dyrn_string(t.name);
      send_locked(v, DYRN_VREL_VIZ2_HEADER);
    } else {
      dyrn_vrel_viz3_dataRecord v{};
      tr_dyrn_head(&v, DYRN_VREL_VIZ3_DATA);
      fill_transfer(v, r, t.kind, t.group);
      v.suspend_count = k[t.wait_kind].count;
      v.suspend_time = k[t.wait_kind].time;
      // Scaled delivered amount over call time plus wait time: 300 units with 1 in the calls and 2
      // in suspend give 100.
      v.rate = static_cast<float>(trace_units(r, r->bytes[t.group].delivered)) /
               (k[t.kind].time + k[t.wait_kind].time);
      v.file_index = file_index;
      v.label_index = tr_dyrn_string(t.name);
      send_locked(v, DYRN_VREL_VIZ3_HEADER);
    }
  }
  for (int code : tr_summary_kinds) {
    // Close is exempt from the zero-count skip, so a traced file gets a close record even if
    // nothing else was counted.
    if (k[code].count == 0 && code != VREL_CODE_CLOSE) continue;
    if (code != VREL_CODE_SEEK) {
      send_simple(r, file_index, k[code].name, code);
      continue;
    }
    dyrn_vrel_viz4_dataRecord v{};
    tr_dyrn_head(&v, DYRN_VREL_VIZ4_DATA);
    v.event_count = k[code].count;
    v.cum_time = k[code].time;
    // The count test guards the division and reports 0 without forward seeks; a distance of 8192
    // over 4 seeks gives 2048.
    v.fwd_seek_avg = r->fwd_count != 0 ? static_cast<float>(r->fwd_distance / r->fwd_count) : 0;
    v.back_seek_avg =
        r->back_count != 0 ? static_cast<float>(r->back_distance / r->back_count) : 0;
    v.file_index = file_index;
    v.label_index = tr_dyrn_string("seek");
    send_locked(v, DYRN_VREL_VIZ4_HEADER);
  }
  for (const tr_counter &c : tr_counters) {
    if (k[c.kind].count == 0) continue;
    dyrn_vrel_viz5_dataRecord v{};
    tr_dyrn_head(&v, DYRN_VREL_VIZ5_DATA);
    v.event_count = k[c.kind].count;
    v.file_index = file_index;
    v.label_index = tr_dyrn_string(c.label);
    send_locked(v, DYRN_VREL_VIZ5_HEADER);
  }
}

}  // extern "C"
