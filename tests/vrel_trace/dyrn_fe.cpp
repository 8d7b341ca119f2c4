// A front end for the data-collection test of the trace module: runs the task command over
// one back end with the memory trace store and the given exception metric, orders the task's
// trace events after its end record, and prints every record of the I/O library that
// arrived, one line each in arrival order, with its string indices resolved, then the
// header kinds announced and the number of end-of-data markers.
//   dyrn_fe [--metric M] -- command...
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dyrn_fe.h"
#include "dyrn_records.h"

namespace {

// Each std::string is used as a byte buffer: its length is the record's size as delivered, and
// zero bytes inside it are ordinary content.
std::vector<std::string> records;  // raw bytes in arrival order
// Texts by string table index, filled by record_seen and read by text(). A second definition of an
// index replaces the first.
std::map<int32_t, std::string> strings;

// Copies the bytes into a zeroed R, so a record shorter than R leaves its missing tail fields at
// zero, and the surplus of a longer one is ignored. Going through memcpy also avoids any demand on
// the alignment of the raw bytes; R has to be trivially copyable.
template <typename R>
R as(const std::string &raw) {
  R r{};
  std::memcpy(&r, raw.data(), std::min(raw.size(), sizeof r));
  return r;
}

// An index without a definition stays visible in the output instead of failing: 7 becomes "?7".
// The lookup uses find, so asking never adds an entry to the map.
std::string text(int32_t index) {
  auto it = strings.find(index);
  return it != strings.end() ? it->second : "?" + std::to_string(index);
}

// Picks the record layout by the id in the first four bytes, so raw must hold at least those four.
// The number after the slash is the size that arrived, not sizeof the struct, which makes a record
// of unexpected length show up in the line.
std::string describe(const std::string &raw) {
  int32_t id;
  std::memcpy(&id, raw.data(), 4);
  // snprintf cuts a longer line to 639 characters plus the terminator.
  char line[640];
  const int size = static_cast<int>(raw.size());
  switch (id) {
    case 1042: {
      auto r = as<dyrn_filename_dataRecord>(raw);
      // The string text() returns is a temporary that lives until the end of this full expression,
      // so its c_str() holds for the call.
      snprintf(line, sizeof line, "1042 type=%d name=%s", r.file_type, text(r.filename_index).c_str());
      break;
    }
    case 1020: {
      auto r = as<dyrn_vrel_trc1_dataRecord>(raw);
      snprintf(line, sizeof line, "1020/%d n=%d/%d type=%d offset=%lld bytes=%lld", size, r.file,
               r.mod_pos, r.type, static_cast<long long>(r.offset), static_cast<long long>(r.nbytes));
      break;
    }
    case 1022: {
      auto r = as<dyrn_vrel_trc3_dataRecord>(raw);
      snprintf(line, sizeof line, "1022/%d n=%d type=%d %lld->%lld", size, r.file, r.type,
               static_cast<long long>(r.old_size), static_cast<long long>(r.new_size));
      break;
    }
    case 1015: {
      auto r = as<dyrn_vrel_viz1_dataRecord>(raw);
      snprintf(line, sizeof line, "1015/%d %s %s count=%d", size, text(r.file_index).c_str(),
               text(r.label_index).c_str(), r.event_count);
      break;
    }
    case 1016: {
      auto r = as<dyrn_vrel_viz2_dataRecord>(raw);
      snprintf(line, sizeof line, "1016/%d %s %s count=%d req=%lld del=%lld min=%lld max=%lld units=%c",
               size, text(r.file_index).c_str(), text(r.label_index).c_str(), r.event_count,
               static_cast<long long>(r.cum_requested), static_cast<long long>(r.cum_delivered),
               static_cast<long long>(r.min_request), static_cast<long long>(r.max_request), r.units);
      break;
    }
    case 1018: {
      auto r = as<dyrn_vrel_viz4_dataRecord>(raw);
      snprintf(line, sizeof line, "1018/%d %s %s count=%d fwd=%g back=%g", size,
               text(r.file_index).c_str(), text(r.label_index).c_str(), r.event_count,
               static_cast<double>(r.fwd_seek_avg), static_cast<double>(r.back_seek_avg));
      break;
    }
    case 1019: {
      auto r = as<dyrn_vrel_viz5_dataRecord>(raw);
      snprintf(line, sizeof line, "1019/%d %s %s count=%d", size, text(r.file_index).c_str(),
               text(r.label_index).c_str(), r.event_count);
      break;
    }
    case 1023: {
      auto r = as<dyrn_metric_dataRecord>(raw);
      snprintf(line, sizeof line, "1023/%d tool=%d metric=%d", size, r.tool_id, r.metric_id);
      break;
    }
    case 1029: {
      auto r = as<dyrn_vrel_trace_header4>(raw);
      snprintf(line, sizeof line, "1029/%d %d %c %d %d %d %d %d %d %d", size, r.code, r.version,
               r.bigendian, r.group_levels, r.open_count, r.first_open_pos, r.last_open_pos,
               r.first_member_pos, r.last_member_pos);
      break;
    }
    case 1030: {
      auto r = as<dyrn_vrel_trace_table>(raw);
      snprintf(line, sizeof line, "1030/%d level=%d max=%d %s", size, r.level, r.ival_max,
               text(r.name_index).c_str());
      break;
    }
    case 1031: {
      auto r = as<dyrn_vrel_trace_table_desc>(raw);
      snprintf(line, sizeof line, "1031/%d level=%d ival=%d %s cols=%d formulas=%d colours=%d", size,
               r.level, r.ival, text(r.name_index).c_str(), r.num_entry, r.num_formula, r.num_color);
      break;
    }
    case 1035: {
      auto r = as<dyrn_vrel_open>(raw);
      snprintf(line, sizeof line, "1035/%d n=%d type=%d next=%d %s", size, r.offset_index, r.type,
               r.next_open_pos, text(r.date_stamp_index).c_str());
      break;
    }
    case 1036: {
      auto r = as<dyrn_vrel_tr_update>(raw);
      snprintf(line, sizeof line, "1036/%d n=%d %lld %d", size, r.offset_index,
               static_cast<long long>(r.nskip), r.ntypes);
      break;
    }
    case 1037: {
      auto r = as<dyrn_vrel_tr_stuff>(raw);
      snprintf(line, sizeof line, "1037/%d n=%d at=%d %s=%d", size, r.offset_index, r.array_offset,
               text(r.name_index).c_str(), r.count);
      break;
    }
    default:
      // An id without a case still gets its line, so no stored record vanishes: id 5 with 24 bytes
      // prints "5/24".
      snprintf(line, sizeof line, "%d/%d", id, size);
  }
  return line;
}

// Sorts arrivals: string definitions go into the map and get no output line, everything else is
// copied into records, so nothing here relies on buf after the return. A string record of another
// size counts as an ordinary record.
void record_seen(const void *buf, int size, int32_t id) {
  if (id == DYRN_STRING_DATA && size == sizeof(dyrn_string_dataRecord)) {
    const auto *s = static_cast<const dyrn_string_dataRecord *>(buf);
    // A text that fills the whole array has no terminating zero, hence the bounded length.
    strings[s->string_table_index] = std::string(s->string, strnlen(s->string, DYRN_STRING_LEN));
  } else {
    records.emplace_back(static_cast<const char *>(buf), static_cast<size_t>(size));
    // The end record is already stored at this point, so records that arrive as a result of this
    // call line up behind it.
    if (id == DYRN_VREL_TRACE_METRIC_END) dyrn_fe::order_trace();
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Lines are built only in this second callback, not on arrival, so a record may refer to a
  // string that was defined after it.
  return dyrn_fe::run(argc, argv, {record_seen, [](const dyrn_fe::Result &r) {
    for (const std::string &raw : records) std::printf("%s\n", describe(raw).c_str());
    std::printf("headers");
    // The set sorts the header kinds and drops repeats: 1036, 1020, 1036 prints as "1020 1036",
    // whatever the order or number of announcements.
    for (int h : std::set<int>(r.headers.begin(), r.headers.end())) std::printf(" %d", h);
    std::printf("\nmarkers %d\ntask %d\n", r.markers, r.task);
  }});
}
