// The agent's header table: headers are kept once per (header_id, metrics_id), and only
// those that describe a field of their kind's layout.
#include "flt_header.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr size_t kHeaderGrowth = 50;
constexpr int kHeadBytes = sizeof(dyrn_record_head);
// Kinds whose layout is not fixed here (payloads of variable length, kinds the system does
// not read) take a field anywhere below this bound, which keeps offset + length in range.
constexpr int kOpenLayoutBytes = 1 << 24;

// What the filters know of a record kind's layout: its full size and, for the kinds that
// carry string indices, the fields that hold them.
struct Layout {
  int bytes = kOpenLayoutBytes;
  bool carries_strings = false;
  std::array<int, 5> strings{};
  int num_strings = 0;
};

template <class T>
Layout kind(std::initializer_list<int> strings = {}, bool carries = false) {
  Layout l;
  l.bytes = static_cast<int>(sizeof(T));
  l.carries_strings = carries || strings.size() > 0;
  for (int o : strings) l.strings[static_cast<size_t>(l.num_strings++)] = o;
  return l;
}

#define AT(T, field) static_cast<int>(offsetof(T, field))

// The trace-file records with one name.
template <class R>
Layout named() {
  return kind<R>({AT(R, name_index)});
}

// The five I/O summary kinds name a file and a label.
template <class R>
Layout io_summary() {
  return kind<R>({AT(R, file_index), AT(R, label_index)});
}

Layout layout_of(int data_id) {
  switch (data_id) {
    case DYRN_TRACE_DATA: return kind<eventRecord>();
    case DYRN_OMP_FUNCLOOP_DATA:
      return kind<dyrn_omp_funcloop_dataRecord>({AT(dyrn_omp_funcloop_dataRecord, label_index),
                                                 AT(dyrn_omp_funcloop_dataRecord, file_index)});
    case DYRN_STRING_DATA: return kind<dyrn_string_dataRecord>();
    case DYRN_MPI_CALLSITE_DATA: {
      using R = dyrn_mpi_callsite_dataRecord;
      return kind<R>({AT(R, thread_index), AT(R, label_index), AT(R, file_index),
                      AT(R, srcdir_index), AT(R, parent_index)});
    }
    case DYRN_MPI_SUMMARY_DATA: {
      using R = dyrn_mpi_summary_dataRecord;
      return kind<R>({AT(R, thread_index), AT(R, label_index), AT(R, parent_index)});
    }
    case DYRN_KORV_GETRUSAGE_DATA: {
      using R = dyrn_korv_getrusage_dataRecord;
      return kind<R>({AT(R, label_index), AT(R, info_index)});
    }
    case DYRN_KORV_COUNTER_DATA: {
      using R = dyrn_korv_counter_dataRecord;
      return kind<R>({AT(R, label_index), AT(R, file_index), AT(R, counter_info_index)});
    }
    // The label fields of a group map follow its own counts (korv_groupmap_data_flt).
    case DYRN_KORV_GROUP_MAP: return kind<dyrn_korv_group_map>({}, true);
    case DYRN_VREL_VIZ1_DATA: return io_summary<dyrn_vrel_viz1_dataRecord>();
    case DYRN_VREL_VIZ2_DATA: return io_summary<dyrn_vrel_viz2_dataRecord>();
    case DYRN_VREL_VIZ3_DATA: return io_summary<dyrn_vrel_viz3_dataRecord>();
    case DYRN_VREL_VIZ4_DATA: return io_summary<dyrn_vrel_viz4_dataRecord>();
    case DYRN_VREL_VIZ5_DATA: return io_summary<dyrn_vrel_viz5_dataRecord>();
    case DYRN_VREL_TRC1_DATA: return kind<dyrn_vrel_trc1_dataRecord>();
    case DYRN_VREL_TRC2_DATA: return kind<dyrn_vrel_trc2_dataRecord>();
    case DYRN_VREL_TRC3_DATA: return kind<dyrn_vrel_trc3_dataRecord>();
    case DYRN_METRIC_DATA:
    case DYRN_MPI_TRACE_METRIC_DATA:
    case DYRN_VREL_TRACE_METRIC_DATA:
    case DYRN_GMON_METRIC_DATA: return kind<dyrn_metric_dataRecord>();
    case DYRN_MPI_CALLER_TSTART_DATA: return kind<dyrn_mpi_caller_start>();
    case DYRN_MPI_CALLER_COUNT_DATA: return kind<dyrn_mpi_caller_count>();
    case DYRN_MPI_CALLER_INFO_DATA:
      return kind<dyrn_mpi_caller_info>({AT(dyrn_mpi_caller_info, file_index)});
    case DYRN_VREL_TR_FILE_DATA4: return kind<dyrn_vrel_trace_header4>();
    case DYRN_VREL_TR_TABLE_DATA: return named<dyrn_vrel_trace_table>();
    case DYRN_VREL_TR_TABLE_DESC_DATA: return named<dyrn_vrel_trace_table_desc>();
    case DYRN_VREL_TR_TABLE_COLUMN_DESC_DATA: return named<dyrn_vrel_trace_column_desc>();
    case DYRN_VREL_TR_FORMULA_DATA: return named<dyrn_vrel_trace_formula>();
    case DYRN_VREL_TR_RGB_DATA: return kind<dyrn_vrel_trace_color>();
    case DYRN_VREL_TR_OPEN_DATA:
      return kind<dyrn_vrel_open>({AT(dyrn_vrel_open, date_stamp_index)});
    case DYRN_VREL_TR_UPDATE_DATA: return kind<dyrn_vrel_tr_update>();
    case DYRN_VREL_TR_STUFF_DATA: return named<dyrn_vrel_tr_stuff>();
    case DYRN_GMON_FUN_COUNTER_DATA: return kind<dyrn_gmon_fun_counter>();
    case DYRN_FILENAME_DATA:
      return kind<dyrn_filename_dataRecord>({AT(dyrn_filename_dataRecord, filename_index)});
    default: return {};
  }
}

#undef AT

std::vector<dyrn_header> header_rec;  // capacity grows in steps of kHeaderGrowth
std::unordered_set<uint64_t> known;   // (header_id, metrics_id) of every stored header
std::unordered_map<int, std::vector<int>> string_fields;  // data id -> offsets, table order

uint64_t key_of(const dyrn_header &h) {
  return (uint64_t{static_cast<uint32_t>(h.header_id)} << 32) | static_cast<uint32_t>(h.metrics_id);
}

// A header describes one field of its kind: inside the layout, behind the common head, and,
// for a string index, 4 bytes at a field of the layout that holds one.
bool describes_a_field(const dyrn_header &h) {
  if (h.header_id < 1 || h.header_id >= FLT_NUM_HEADER_IDS || h.data_id != 1000 + h.header_id)
    return false;
  const Layout l = layout_of(h.data_id);
  if (h.data_offset < kHeadBytes || h.data_length < 1 || h.data_length > l.bytes ||
      h.data_offset > l.bytes - h.data_length)
    return false;
  if (h.data_type != DYRN_STRING_INDEX) return true;
  if (h.data_length != 4) return false;
  // Kinds without fixed string fields: the group map (its own counts say where its labels
  // are) and kinds whose string fields no filter reads.
  if (l.num_strings == 0) return true;
  for (int i = 0; i < l.num_strings; ++i)
    if (l.strings[static_cast<size_t>(i)] == h.data_offset) return true;
  return false;
}

}  // namespace

extern "C" int process_header(const dyrn_header *header) {
  if (!header) return -1;
  if (!describes_a_field(*header)) return FLT_HEADER_REFUSED;
  const uint64_t key = key_of(*header);
  if (known.count(key)) return 0;
  try {
    if (header_rec.size() == header_rec.capacity())
      header_rec.reserve(header_rec.capacity() + kHeaderGrowth);
    std::vector<int> *fields = nullptr;
    if (header->data_type == DYRN_STRING_INDEX) {
      fields = &string_fields[header->data_id];
      fields->reserve(fields->size() + 1);
    }
    known.insert(key);
    // Room was made above: nothing below can fail.
    header_rec.push_back(*header);
    if (fields) fields->push_back(header->data_offset);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 1;
}

extern "C" int read_header(void) {
  std::fprintf(stderr, "read_header: currentHdr_index %d\n", static_cast<int>(header_rec.size()));
  for (const dyrn_header &h : header_rec) {
    char label[DYRN_LABEL_LEN + 1] = {};
    std::memcpy(label, h.data_label, DYRN_LABEL_LEN);
    std::fprintf(stderr, "%d %d %d %d %d %d %d %s\n", h.header_id, h.data_id, h.data_type,
                 h.data_offset, h.data_length, h.tool_id, h.metrics_id, label);
  }
  return static_cast<int>(header_rec.size());
}

extern "C" int get_str_indx_fields(int data_id, int *offsets) {
  if (!offsets) return -1;
  int n = 0;
  if (auto it = string_fields.find(data_id); it != string_fields.end())
    for (int o : it->second)
      if (n < FLT_MAX_STR_FIELDS - 1) offsets[n++] = o;
  offsets[n] = -1;
  return n;
}

extern "C" int get_string_index_offset(const void *record, int *offsets) {
  if (!record || !offsets) return -1;
  int32_t id;
  std::memcpy(&id, record, sizeof id);
  const Layout l = layout_of(id);
  if (!l.carries_strings) return -1;
  if (int n = get_str_indx_fields(id, offsets); n > 0) return n;
  for (int i = 0; i < l.num_strings; ++i) offsets[i] = l.strings[static_cast<size_t>(i)];
  offsets[l.num_strings] = -1;
  return l.num_strings;
}

extern "C" void get_datarecord_size(int *sizes) {
  if (!sizes) return;
  for (int i = 0; i < FLT_NUM_HEADER_IDS; ++i) sizes[i] = 0;
  for (const dyrn_header &h : header_rec)
    if (h.tool_id != -1) sizes[h.header_id] = h.data_offset + h.data_length;
  sizes[DYRN_MPI_LOST_RECORD_HEADER] = 0;
  sizes[DYRN_KORV_GROUP_MAP_HEADER] = static_cast<int>(sizeof(dyrn_korv_group_map));
}
