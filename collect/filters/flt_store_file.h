// The store files of file-store mode, as the trace-store plug-ins write them: one region of
// 1,000,000 bytes per back end, region n at n * 1,000,000; every write is flushed so that
// the front end can read the regions after the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>

#include "flt_plugin.h"
#include "output_naming.h"

constexpr int64_t kStoreRegionBytes = 1000000;
constexpr int kTruncationBytes = sizeof(dyrn_short_record);

class FltStoreFile {
 public:
  // Opens the file the front end created at first need; an agent that cannot write its
  // store cannot do its work, and ends with status 2. The name may lie in a shared
  // directory of a node the front end never wrote on: a link or another user's file
  // planted there is refused (with a message), never written through.
  std::FILE *stream(const char *name) {
    if (!f_) {
      f_ = safe_fopen(name, "r+");
      if (!f_) std::exit(2);
    }
    return f_;
  }
  bool write_at(const char *name, int64_t pos, const void *data, size_t n) {
    std::FILE *f = stream(name);
    if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) return false;
    if (n && std::fwrite(data, 1, n, f) != n) return false;
    return std::fflush(f) == 0;
  }

 private:
  std::FILE *f_ = nullptr;
};

// The truncation record {id, world_id, task_id} of a record that no longer fits.
inline dyrn_short_record flt_truncation(const void *rec, int32_t id) {
  return {id, flt_i32(rec, 4), flt_i32(rec, 8)};
}
