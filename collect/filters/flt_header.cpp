// The agent's header table: headers are kept once per (header_id, metrics_id).
#include "flt_header.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr size_t kHeaderGrowth = 50;
std::vector<dyrn_header> header_rec;  // capacity grows in steps of kHeaderGrowth

bool carries_string_indices(int id) {
  switch (id) {
    case DYRN_OMP_FUNCLOOP_DATA: case DYRN_MPI_CALLSITE_DATA: case DYRN_MPI_SUMMARY_DATA:
    case DYRN_KORV_GETRUSAGE_DATA: case DYRN_KORV_COUNTER_DATA: case DYRN_KORV_GROUP_MAP:
    case DYRN_MPI_CALLER_INFO_DATA: case DYRN_VREL_TR_OPEN_DATA: case DYRN_VREL_TR_STUFF_DATA:
    case DYRN_FILENAME_DATA:
      return true;
    default:
      return (id >= DYRN_VREL_VIZ1_DATA && id <= DYRN_VREL_VIZ5_DATA) ||
             (id >= DYRN_VREL_TR_TABLE_DATA && id <= DYRN_VREL_TR_FORMULA_DATA);
  }
}

}  // namespace

extern "C" int process_header(const dyrn_header *header) {
  if (!header) return -1;
  for (const dyrn_header &h : header_rec)
    if (h.header_id == header->header_id && h.metrics_id == header->metrics_id) return 0;
  try {
    if (header_rec.size() == header_rec.capacity())
      header_rec.reserve(header_rec.capacity() + kHeaderGrowth);
    header_rec.push_back(*header);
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
  for (const dyrn_header &h : header_rec)
    if (h.data_id == data_id && h.data_type == DYRN_STRING_INDEX && n < FLT_MAX_STR_FIELDS - 1)
      offsets[n++] = h.data_offset;
  offsets[n] = -1;
  return n;
}

extern "C" int get_string_index_offset(const void *record, int *offsets) {
  if (!record || !offsets) return -1;
  int32_t id;
  std::memcpy(&id, record, sizeof id);
  return carries_string_indices(id) ? get_str_indx_fields(id, offsets) : -1;
}

extern "C" void get_datarecord_size(int *sizes) {
  if (!sizes) return;
  for (int i = 0; i < FLT_NUM_HEADER_IDS; ++i) sizes[i] = 0;
  for (const dyrn_header &h : header_rec)
    if (h.tool_id != -1 && h.header_id >= 0 && h.header_id < FLT_NUM_HEADER_IDS)
      sizes[h.header_id] = h.data_offset + h.data_length;
  sizes[DYRN_MPI_LOST_RECORD_HEADER] = 0;
  sizes[DYRN_KORV_GROUP_MAP_HEADER] = static_cast<int>(sizeof(dyrn_korv_group_map));
}
