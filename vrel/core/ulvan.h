/* The base module's per-open record and the work of its read and write slot without a
 * packet, for the entry points, which call it directly for a file whose top module is ulvan:
 * no packet is built, since nothing but the slot would read it (ulvan.cpp holds the rest).
 *
 * Bounds: a write loops until the whole count is written; the total of one request is
 * capped at the largest transfer the kernel makes in one call (0x7ffff000 bytes) so that it
 * fits the int result of a slot. A partial write followed by an error returns the bytes
 * written. A read is one real call. */
#ifndef ZELTK_VREL_ULVAN_H
#define ZELTK_VREL_ULVAN_H

#include <cstdint>

#include "vrel_runtime.h"

struct ulvan_file {
  int notrunc;
  int debug;
  int fd;
  int fs_type;
  int sector_size;
  float einprogress;
  int64_t file_size;
  int flags;        // bit 0: quiet close
  char *name;       // as opened
  char *abs_name;   // absolute form of a relative name (NULL when name is absolute)
};

namespace ulvan {

inline const ulvan_file *record_of(const VREL_info *info) {
  return static_cast<const ulvan_file *>(info->priv);
}

/* The system-call table of a file this module opened: the open bound it, and it stays
 * bound. */
inline VREL_kio_table *bound_kio() { return &_VREL_kio_ptr; }

/* One real read at the current position or at `offset`. errno stays as the real call left
 * it, which is what the slot puts into aio_errno when the result differs from the count. */
inline __attribute__((always_inline)) int64_t read_call(const ulvan_file *u, bool at_offset,
                                                        void *data, size_t n, off64_t offset) {
  VREL_kio_table *k = bound_kio();
  return at_offset ? k->pread64(u->fd, data, n, offset) : k->read(u->fd, data, n);
}

/* The slot's work for a request without a packet: its result, with errno as the slot
 * leaves it (whenever the slot sets aio_errno, errno holds the same value). */
inline __attribute__((always_inline)) int read_direct(const VREL_info *info, bool at_offset,
                                                      void *buf, size_t n, off64_t offset) {
  return static_cast<int>(read_call(record_of(info), at_offset, buf, n, offset));
}

/* A write at the current position or (kAtOffset) at `offset`, its int result in the
 * caller's type R; a call of its own, so that a caller keeps nothing for the write loop.
 * Made for R ssize_t at the position and int at an offset. */
template <typename R, bool kAtOffset>
__attribute__((visibility("hidden"))) R write_direct(const VREL_info *info, const void *buf,
                                                     size_t n, off64_t offset);

}  // namespace ulvan

#endif
