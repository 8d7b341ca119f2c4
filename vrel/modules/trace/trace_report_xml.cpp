// XML summary of the trace module: a ".viz" document with root element vreldata, its
// heading written by the open that created the stream, one body per close (several opens
// may share the document) and the trailer written at exit. Texts that come from outside
// (file and event-file names) are escaped so that the document stays well formed.
#include <cstring>
#include <string>

#include "trace_internal.h"

namespace {

// The position in this array is the id that ties a datadef in the heading to the d elements in the
// bodies. Reordering entries would mislabel the values, and a new entry also needs the loop bound
// in trace_xml_heading_print raised.
constexpr const char *kMetrics[11] = {
    "EVENT COUNT",
    "CUMULATIVE TIME",
    "CUMULATIVE BYTES REQUESTED",
    "CUMULATIVE BYTES DELIVERED",
    "MINIMUM REQUEST SIZE[BYTES]",
    "MAXIMUM REQUEST SIZE{BYTES]",
    "RATE",
    "SUSPEND WAIT COUNT",
    "SUSPEND WAIT TIME",
    "FORWARD SEEKS AVERAGE",
    "BACKWARD SEEKS AVERAGE",
};

// Replaces the five characters special to XML by their entities, one input character at a time, so
// an ampersand it has just written is not escaped again. Text must not be null. Apply it once per
// text, since a second pass would escape the entities themselves.
std::string escaped(const char *text) {
  std::string out;
  for (const char *c = text; *c != '\0'; ++c) {
    switch (*c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += *c; break;
    }
  }
  return out;
}

void d_count(FILE *s, int id, long v) { fprintf(s, "<d id=\"%d\" v=\"%10ld\" />\n", id, v); }
void d_bytes(FILE *s, int id, long long v) { fprintf(s, "<d id=\"%d\" v=\"%10lld\" />\n", id, v); }
void d_float(FILE *s, int id, double v) { fprintf(s, "<d id=\"%d\" v=\"%8.2f\" />\n", id, v); }

// Writes the opening ip tag when constructed and the closing tag when destroyed, so the scope of
// the variable sets which d elements lie inside. The stream is borrowed and stays open.
struct Element {
  FILE *s;
  // Label and parent are written as they come; parent has to be escaped by the caller.
  Element(FILE *stream, const char *label, const std::string &parent) : s(stream) {
    fprintf(s, "<ip task=\"%d\" thread=\"\" label=\"%s\" file=\"\" parent=\"%s\" start=\"1\" end=\"1\">\n",
            mp_i_world_rank, label, parent.c_str());
  }
  ~Element() { fputs("</ip>\n", s); }
};

// The d elements 0-5 of a transfer group.
void transfer_values(FILE *s, const trace_file *r, int kind, int group) {
  const tr_bytes &b = r->bytes[group];
  d_count(s, 0, r->kinds[kind].count);
  d_float(s, 1, r->kinds[kind].time);
  d_bytes(s, 2, trace_units(r, b.requested));
  d_bytes(s, 3, trace_units(r, b.delivered));
  // Request sizes go out in bytes, as the labels of ids 4 and 5 say, without passing through
  // trace_units.
  d_bytes(s, 4, b.min_request);
  d_bytes(s, 5, b.max_request);
}

}  // namespace

extern "C" {

// Leaves the root element open for the bodies; trace_xml_trailer_print closes it. The heading
// therefore has to be written once per document, before the first body.
void trace_xml_heading_print(trace_file *r) {
  FILE *s = r->xml;
  if (s == nullptr) return;
  // Stays empty when there is no event file, so the trace attribute is then missing altogether.
  // Otherwise it starts with a blank that separates it from the attribute before it.
  std::string extra;
  if (r->ef != nullptr && r->ef->path != nullptr && r->ef->path[0] != '\0')
    extra = " trace=\"" + escaped(r->ef->path) + "\" ";
  fprintf(s,
          "<vreldata format=\"2.0\" appname=\"VREL\" node=\"0000\" precision=\"Double\" "
          "showsecondkey=\"NO\" mapping=\"NO\"%s>\n",
          extra.c_str());
  fputs("<ipdef>\n", s);
  for (int id = 0; id <= 10; ++id) {
    // Ids 1 and 6 get their unit added here; the rate's unit depends on the divisor of r, so it
    // can't be part of the fixed label.
    if (id == 1)
      fprintf(s, "<datadef label=\"%s[SECS]\" id=\"%d\" listDisplay=", kMetrics[id], id);
    else if (id == 6)
      fprintf(s, "<datadef label=\"%s[%s]\" id=\"%d\" listDisplay=", kMetrics[id],
              tr_unit_name(r->divisor), id);
    else
      fprintf(s, "<datadef label=\"%s\" id=\"%d\" listDisplay=", kMetrics[id], id);
    fputs(id <= 1 ? "\"true\"/>\n" : "\"false\"/>\n", s);
  }
  fputs("</ipdef>\n", s);
}

void xml_trace_stats_out_data(trace_file *r, int64_t, FILE *s) {
  // Escaped once here and reused as the parent of every element in this body.
  const std::string parent = escaped(r->file_name);
  const tr_kind *k = r->kinds;
  // For kinds with just a count and a time. The Element closes its tag when the lambda returns.
  auto simple = [&](const char *label, int kind) {
    Element e(s, label, parent);
    d_count(s, 0, k[kind].count);
    d_float(s, 1, k[kind].time);
  };
  if (k[VREL_CODE_OPEN].count != 0) simple("open", VREL_CODE_OPEN);
  if (k[VREL_CODE_LISTIO].count != 0) simple("listio", VREL_CODE_LISTIO);
  for (const tr_transfer &t : tr_transfers) {
    if (k[t.kind].count == 0) continue;
    Element e(s, t.name, parent);
    transfer_values(s, r, t.kind, t.group);
    // Leaving the iteration here still runs the destructor of e, so the closing tag is written for
    // transfers without a wait kind too.
    if (t.wait_kind < 0) continue;
    const float wait_time = k[t.wait_kind].time;
    d_count(s, 7, k[t.wait_kind].count);
    d_float(s, 8, wait_time);
    // Id 6 follows 7 and 8; readers match values by id. The divisor is call time plus wait time,
    // as in the suspend line of the text report.
    d_float(s, 6, static_cast<double>(trace_units(r, r->bytes[t.group].delivered)) /
                      static_cast<double>(k[t.kind].time + wait_time));
  }
  for (int code : tr_summary_kinds) {
    // As in the text report, a close is written even when its count is zero.
    if (k[code].count == 0 && code != VREL_CODE_CLOSE) continue;
    Element e(s, k[code].name, parent);
    d_count(s, 0, k[code].count);
    d_float(s, 1, k[code].time);
    if (code != VREL_CODE_SEEK) continue;
    // A direction without seeks gets no element at all, which also avoids dividing by zero.
    if (r->fwd_count != 0) d_float(s, 9, static_cast<double>(r->fwd_distance / r->fwd_count));
    if (r->back_count != 0) d_float(s, 10, static_cast<double>(r->back_distance / r->back_count));
  }
  // These kinds carry a count only, so no time element is written.
  for (const tr_counter &c : tr_counters) {
    if (k[c.kind].count == 0) continue;
    Element e(s, c.label, parent);
    d_count(s, 0, k[c.kind].count);
  }
}

void trace_xml_out(trace_file *r, const char *) {
  if (r->xml == nullptr) return;
  // Keeps a stamp already set by the text report and takes the clock only when there is none.
  if (r->report_stamp == 0) r->report_stamp = static_cast<float>(tr_clock());
  xml_trace_stats_out_data(r, tr_total_bytes(r), r->xml);
  fflush(r->xml);
}

// Has to come after the last body, since nothing may follow the closing root tag. It flushes the
// stream but does not close it.
void trace_xml_trailer_print(FILE *stream) {
  if (stream == nullptr) return;
  fputs("</vreldata>\n", stream);
  fflush(stream);
}

}  // extern "C"
