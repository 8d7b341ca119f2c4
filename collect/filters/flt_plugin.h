// Small helpers shared by the filter plug-ins and their libraries: reading and writing the
// unaligned little-endian fields of a record, one-buffer uploads, and integer queries.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dyrn_records.h"
#include "trell.h"

constexpr int kFltHeadBytes = sizeof(dyrn_record_head);

// True when `len` bytes at `off` lie inside a record of `size` bytes. Written so that no
// offset or length read from a record can overflow the check.
inline bool flt_fits(int off, int len, int size) {
  return off >= 0 && len >= 0 && size >= len && off <= size - len;
}

inline int32_t flt_i32(const void *rec, int off) {
  int32_t v;
  std::memcpy(&v, static_cast<const char *>(rec) + off, sizeof v);
  return v;
}

inline void flt_set_i32(void *rec, int off, int32_t v) {
  std::memcpy(static_cast<char *>(rec) + off, &v, sizeof v);
}

inline double flt_f64(const void *rec, int off) {
  double v;
  std::memcpy(&v, static_cast<const char *>(rec) + off, sizeof v);
  return v;
}

inline int flt_upload(int filter_id, trell_group_t group, const void *rec, int size) {
  void *bufs[1] = {const_cast<void *>(rec)};
  int sizes[1] = {size};
  return TRELL_Filter_upload(filter_id, group, 1, bufs, sizes);
}

// This agent's id, or -1 when the query fails.
inline int flt_agent_id() {
  int id = -1;
  return TRELL_Query(TRELL_AGENT_ID, &id) == 0 ? id : -1;
}

// The record kinds that the common plug-in routes to their own plug-in in the parent agent
// and that a release of the record store passes upward.
inline bool flt_routed_kind(int id) {
  switch (id) {
    case DYRN_OMP_FUNCLOOP_DATA: case DYRN_MPI_CALLSITE_DATA: case DYRN_MPI_SUMMARY_DATA:
    case DYRN_KORV_GETRUSAGE_DATA: case DYRN_KORV_COUNTER_DATA: case DYRN_KORV_GROUP_MAP:
    case DYRN_METRIC_DATA: case DYRN_FILENAME_DATA:
      return true;
    default:
      return id >= DYRN_VREL_VIZ1_DATA && id <= DYRN_VREL_VIZ5_DATA;
  }
}

// Exact order of two metric values, -1, 0 or 1; a value that is not a number goes last, so
// that sorting by it is always a consistent order.
inline int flt_order(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return int{std::isnan(x)} - int{std::isnan(y)};
  return x < y ? -1 : (x > y ? 1 : 0);
}
