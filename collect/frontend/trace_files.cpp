// Binary MPI and I/O trace files of the front end.
#include "trace_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "dyrn_messages.h"
#include "fe_status.h"
#include "output_naming.h"
#include "store_files.h"

namespace dyrn {
namespace {

constexpr char kInvalidString[] = "Invalid string";  // written without terminator
constexpr size_t kCopyPiece = 512;
constexpr int kExitOffsetTable = -12, kExitNoOpen = -13;

// A record padded with zeros to at least `need` bytes, so a short record reads as zeros.
struct Padded {
  std::vector<unsigned char> b;
  Padded(const unsigned char *record, int size, size_t need)
      : b(std::max(static_cast<size_t>(size), need), 0) {
    std::memcpy(b.data(), record, static_cast<size_t>(size));
  }
  template <class T>
  T at(size_t off) const {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
  }
  const unsigned char *ptr(size_t off) const { return b.data() + off; }
};

// Bytes of one file entry, built in order.
struct Entry {
  std::vector<unsigned char> b;
  void raw(const void *p, size_t n) {
    auto c = static_cast<const unsigned char *>(p);
    b.insert(b.end(), c, c + n);
  }
  template <class T>
  void put(T v) { raw(&v, sizeof v); }
  // A text with its one-byte length, cut to 255 bytes so that length and text agree.
  void text(const std::string &t) {
    const size_t n = std::min<size_t>(t.size(), 255);
    put(static_cast<uint8_t>(n));
    raw(t.data(), n);
  }
  void invalid() { raw(kInvalidString, sizeof kInvalidString - 1); }
};

void write_at(std::FILE *f, long pos, const void *p, size_t n) {
  fseeko(f, pos, SEEK_SET);
  std::fwrite(p, 1, n, f);
}

long end_of(std::FILE *f) {
  fseeko(f, 0, SEEK_END);
  return static_cast<long>(ftello(f));
}

// The trace file's 24-byte header at offset 0.
struct __attribute__((packed)) FileHeader {
  uint8_t code, version, bigendian, group_levels;
  int32_t open_count, first_open_pos, last_open_pos, first_member_pos, last_member_pos;
};
static_assert(sizeof(FileHeader) == 24, "trace file header size");

bool read_header(std::FILE *f, FileHeader &h) {
  fseeko(f, 0, SEEK_SET);
  return std::fread(&h, sizeof h, 1, f) == 1;
}

// Links the entry at p into the header's chain of table descriptions (whose link field is
// 4 bytes into each) or of open informations (12 bytes into each), and writes the header back.
enum class Chain { kMembers, kOpens };
void link_entry(std::FILE *f, FileHeader &h, Chain chain, long p) {
  const bool members = chain == Chain::kMembers;
  int32_t first = members ? h.first_member_pos : h.first_open_pos;
  int32_t last = members ? h.last_member_pos : h.last_open_pos;
  const int32_t pos = static_cast<int32_t>(p);
  if (first == -1) first = pos;
  if (last != -1) write_at(f, last + (members ? 4 : 12), &pos, sizeof pos);
  last = pos;
  if (members)
    h.first_member_pos = first, h.last_member_pos = last;
  else
    h.first_open_pos = first, h.last_open_pos = last;
  write_at(f, 0, &h, sizeof h);
}

// Copies n bytes from `from` at its current position to the end of `to` in 512-byte pieces;
// false when a read comes up short.
bool copy_bytes(std::FILE *from, std::FILE *to, long n) {
  unsigned char piece[kCopyPiece];
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<long>(n, kCopyPiece));
    const size_t got = std::fread(piece, 1, want, from);
    std::fwrite(piece, 1, got, to);
    if (got != want) return false;
    n -= static_cast<long>(got);
  }
  return true;
}

}  // namespace

TraceFiles::~TraceFiles() {
  for (Interim &i : interim_)
    if (i.file_handle) std::fclose(i.file_handle);
  close_mpi_trace();
}

int TraceFiles::update_interim_tracefd(int task_id, std::FILE *stream, const std::string &name) {
  if (!in_range(task_id)) return -1;
  try {
    if (interim_.empty()) interim_.resize(static_cast<size_t>(count_bes_));
    interim_[task_id] = {0, stream, name};
  } catch (const std::bad_alloc &) {
    dyrn_message(3, "update_interim_fd_table", ENOMEM);
    return -1;
  }
  return 0;
}

std::FILE *TraceFiles::get_interim_tracefd(int task_id, bool count_event) {
  if (!in_range(task_id) || interim_.empty() || !interim_[task_id].file_handle) return nullptr;
  if (count_event) ++interim_[task_id].event_count;
  return interim_[task_id].file_handle;
}

void TraceFiles::mpi_record(const unsigned char *record, int size) {
  const Padded r(record, size, 68);
  const int32_t id = r.at<int32_t>(0), world = r.at<int32_t>(4), task = r.at<int32_t>(8);
  if (!in_range(task)) return;  // no slot in the interim table
  Entry e;
  if (id == DYRN_MPI_CALLER_TSTART_DATA) {
    std::FILE *f = get_interim_tracefd(task, false);
    if (!f) {  // a repeated start record goes on in the same file
      const std::string name =
          "tmp_mpi_" + std::to_string(world) + "_" + std::to_string(task) + ".tr";
      f = mkdir_fopen(name.c_str(), "w+");
      if (!f) {
        dyrn_message(23, name.c_str());
        std::exit(kExitOutputFile);
      }
      if (update_interim_tracefd(task, f, name) != 0) {
        std::fclose(f);
        unlink(name.c_str());
        return;
      }
    }
    e.put(task);
    e.put(r.at<double>(16));
    std::fwrite(e.b.data(), 1, e.b.size(), f);
    return;
  }
  std::FILE *f = get_interim_tracefd(task, id == DYRN_TRACE_DATA);
  if (!f) {
    dyrn_message(11, "get_interim_tracefd");
    std::exit(kExitOutputFile);
  }
  switch (id) {
    case DYRN_MPI_CALLER_COUNT_DATA:
      e.put(r.at<int32_t>(16));
      break;
    case DYRN_MPI_CALLER_INFO_DATA: {
      char field[kCallerNameField] = {};
      const std::string *t = nullptr;
      // The name keeps a terminating NUL inside its field.
      const std::string name =
          strings_.convert_index_to_string(r.at<int32_t>(16), &t) == 0 ? *t : "Invalid filename";
      std::memcpy(field, name.data(), std::min(name.size(), kCallerNameField - 1));
      e.raw(field, sizeof field);
      e.put(r.at<int32_t>(20));
      break;
    }
    default: {  // 1001
      const trace_eventRecord ev{r.at<double>(20), r.at<double>(28), r.at<int32_t>(52),
                                 r.at<int32_t>(16), r.at<int32_t>(64), task};
      e.put(ev);
      break;
    }
  }
  std::fwrite(e.b.data(), 1, e.b.size(), f);
}

void TraceFiles::open_mpi_trace(const std::string &name) {
  mpi_trace_ = mkdir_fopen(name.c_str(), "w+");
  if (!mpi_trace_) {
    DeleteTempMPITraceFile();
    dyrn_message(23, name.c_str());
    std::exit(kExitOutputFile);
  }
  mpi_trace_name_ = name;
  const int32_t head[4] = {90, 79, 86, count_bes_};
  std::fwrite(head, sizeof head, 1, mpi_trace_);
  std::fflush(mpi_trace_);
}

void TraceFiles::append_interim(int task_id) {
  Interim &i = interim_[task_id];
  std::fflush(i.file_handle);
  const long n = end_of(i.file_handle);
  fseeko(i.file_handle, 0, SEEK_SET);
  fseeko(mpi_trace_, 0, SEEK_END);
  copy_bytes(i.file_handle, mpi_trace_, n);
  std::fclose(i.file_handle);
  i.file_handle = nullptr;
  unlink(i.name.c_str());
}

void TraceFiles::create_final_tracefile() {
  if (!mpi_trace_) return;
  std::vector<int64_t> counts(static_cast<size_t>(std::max(count_bes_, 0)), 0);
  for (size_t t = 0; t < interim_.size(); ++t)
    if (interim_[t].file_handle) counts[t] = interim_[t].event_count;
  if (!counts.empty()) write_at(mpi_trace_, 16, counts.data(), counts.size() * sizeof(int64_t));
  for (size_t t = 0; t < interim_.size(); ++t)
    if (interim_[t].file_handle) append_interim(static_cast<int>(t));
  std::fflush(mpi_trace_);
}

void TraceFiles::ConvertStoreTraceFileIntoMPITraceFile(std::FILE *store,
                                                       const std::vector<int> &backends) {
  if (!mpi_trace_) return;
  const int64_t zero = 0;
  if (count_bes_ > 0) write_at(mpi_trace_, 8L * (count_bes_ + 1), &zero, sizeof zero);
  for (int b : backends) {
    if (!store || !in_range(b)) continue;
    int64_t head[2];  // used (this head included), count
    fseeko(store, static_cast<off_t>(b) * kStoreRegionBytes, SEEK_SET);
    if (std::fread(head, sizeof head, 1, store) != 1) {
      dyrn_message(20, "fread", errno);
      dyrn_message(11, "ConvertStoreTraceFileIntoMPITraceFile");
      continue;
    }
    // A region marked full (-1) or with a head beyond its end is taken whole; one that was
    // never written (below its head) gives nothing.
    int64_t used = head[0];
    if (used == -1 || used > kStoreRegionBytes) used = kStoreRegionBytes;
    if (used < 16) used = 16;
    write_at(mpi_trace_, 16 + 8L * b, &head[1], sizeof head[1]);
    fseeko(mpi_trace_, 0, SEEK_END);
    if (!copy_bytes(store, mpi_trace_, static_cast<long>(used - 16))) {
      dyrn_message(20, "fread", errno);
      dyrn_message(11, "ConvertStoreTraceFileIntoMPITraceFile");
    }
  }
  // Records that passed agents which do not write the store came up as they were.
  for (size_t t = 0; t < interim_.size(); ++t) {
    if (!interim_[t].file_handle) continue;
    write_at(mpi_trace_, 16 + 8L * static_cast<long>(t), &interim_[t].event_count,
             sizeof(int64_t));
    append_interim(static_cast<int>(t));
  }
  std::fflush(mpi_trace_);
}

void TraceFiles::DeleteTempMPITraceFile() {
  for (Interim &i : interim_) {
    if (!i.file_handle) continue;
    std::fclose(i.file_handle);
    i.file_handle = nullptr;
    unlink(i.name.c_str());
  }
}

void TraceFiles::close_mpi_trace() {
  if (mpi_trace_) std::fclose(mpi_trace_);
  mpi_trace_ = nullptr;
}

void TraceFiles::update_offset_table(int task_id, int open_file_num, long pos) {
  if (!in_range(task_id)) return;
  try {
    if (offsets_.empty()) offsets_.resize(static_cast<size_t>(count_bes_));
    auto &list = offsets_[task_id];
    for (const OpenFileHeaderOffset &o : list)
      if (o.open_file_num == open_file_num) {
        dyrn_message(26, task_id, open_file_num);
        return;
      }
    list.push_back({open_file_num, pos});
  } catch (const std::bad_alloc &) {
    dyrn_message(3, "update_offset_table", ENOMEM);
    std::exit(kExitOffsetTable);
  }
}

long TraceFiles::get_offset(int task_id, int open_file_num) {
  if (in_range(task_id) && !offsets_.empty())
    for (const OpenFileHeaderOffset &o : offsets_[task_id])
      if (o.open_file_num == open_file_num) return o.ev_stuff_pos;
  dyrn_message(27, task_id, open_file_num);
  std::exit(kExitNoOpen);
}

void TraceFiles::io_record(std::FILE *f, const unsigned char *record, int size) {
  const Padded r(record, size, 64);
  const int32_t id = r.at<int32_t>(0), task = r.at<int32_t>(8);
  // The text of a string index with its length, or "Invalid string".
  auto text_of = [&](size_t index_offset, Entry &e) {
    const std::string *t = nullptr;
    if (strings_.convert_index_to_string(r.at<int32_t>(index_offset), &t) == 0)
      e.text(*t);
    else
      e.invalid();
  };
  auto known = [&](size_t index_offset) {
    const std::string *t = nullptr;
    return strings_.convert_index_to_string(r.at<int32_t>(index_offset), &t) == 0;
  };
  Entry e;
  const long p = end_of(f);
  switch (id) {
    case DYRN_VREL_TR_FILE_DATA4:  // at the current position: where the file begins
      std::fwrite(r.ptr(16), 1, 24, f);
      return;
    case DYRN_VREL_TR_TABLE_DATA:
      if (!known(20)) {
        e.invalid();
        break;
      }
      e.raw(r.ptr(16), 4);
      text_of(20, e);
      break;
    case DYRN_VREL_TR_TABLE_DESC_DATA: {
      if (!known(24)) {  // not a table description: nothing to link
        e.invalid();
        break;
      }
      e.raw(r.ptr(16), 4);
      e.raw(r.ptr(20), 4);
      e.raw(r.ptr(28), 2);
      text_of(24, e);
      std::fwrite(e.b.data(), 1, e.b.size(), f);
      if (FileHeader h; read_header(f, h))
        link_entry(f, h, Chain::kMembers, p);
      fseeko(f, 0, SEEK_END);
      return;
    }
    case DYRN_VREL_TR_TABLE_COLUMN_DESC_DATA: {
      if (!known(16)) {
        e.invalid();
        break;
      }
      text_of(16, e);
      const uint8_t type = r.at<uint8_t>(20);
      e.put(type);
      if (type == 9) e.raw(r.ptr(21), 3);
      break;
    }
    case DYRN_VREL_TR_FORMULA_DATA: {
      if (!known(16)) {
        e.invalid();
        break;
      }
      text_of(16, e);
      // The data cannot run past its field or the record.
      const size_t carried = size > 21 ? static_cast<size_t>(size) - 21 : 0;
      const uint8_t n = static_cast<uint8_t>(std::min<size_t>(
          {r.at<uint8_t>(20), DYRN_FORMULA_DATA_LEN, carried}));
      e.put(n);
      e.raw(r.ptr(21), n);
      break;
    }
    case DYRN_VREL_TR_RGB_DATA:
      e.raw(r.ptr(16), 12);
      break;
    case DYRN_VREL_TR_OPEN_DATA: {
      if (!in_range(task)) return;
      if (FileHeader h; read_header(f, h)) {
        ++h.open_count;
        link_entry(f, h, Chain::kOpens, p);
      }
      e.raw(r.ptr(20), 16);
      text_of(36, e);
      write_at(f, p, e.b.data(), e.b.size());
      update_offset_table(task, r.at<int32_t>(16), p + static_cast<long>(e.b.size()));
      fseeko(f, 0, SEEK_END);
      return;
    }
    case DYRN_VREL_TR_UPDATE_DATA:
      if (!in_range(task)) return;
      write_at(f, get_offset(task, r.at<int32_t>(16)), r.ptr(20), 12);
      fseeko(f, 0, SEEK_END);
      return;
    case DYRN_VREL_TR_STUFF_DATA: {
      if (!in_range(task)) return;
      const long pos = get_offset(task, r.at<int32_t>(16)) + r.at<int32_t>(20);
      e.raw(r.ptr(24), 9);
      text_of(33, e);
      write_at(f, pos, e.b.data(), e.b.size());
      fseeko(f, 0, SEEK_END);
      return;
    }
    case DYRN_VREL_TRC1_DATA:
    case DYRN_VREL_TRC2_DATA:
      e.raw(r.ptr(16), 4);
      e.raw(r.ptr(36), 8);   // queue, queue_delta
      e.raw(r.ptr(20), 16);  // offset, nbytes
      if (id == DYRN_VREL_TRC2_DATA) e.raw(r.ptr(44), 16);
      break;
    case DYRN_VREL_TRC3_DATA:
      e.raw(r.ptr(16), 4);
      e.raw(r.ptr(36), 12);  // last_size_time, start, finish
      e.raw(r.ptr(20), 16);  // old_size, new_size
      break;
    default:
      return;
  }
  std::fwrite(e.b.data(), 1, e.b.size(), f);
}

long walk_io_store(std::FILE *store, const std::vector<int> &backends) {
  long events = 0;
  if (!store) return 0;
  for (int b : backends) {
    const off_t start = static_cast<off_t>(b) * kStoreRegionBytes, end = start + kStoreRegionBytes;
    if (b < 0 || fseeko(store, start, SEEK_SET) != 0) continue;
    for (off_t pos = start; pos + 4 <= end;) {
      int32_t id;
      if (std::fread(&id, sizeof id, 1, store) != 1) {
        dyrn_message(12);
        break;
      }
      const size_t rest = id == DYRN_VREL_TRC1_DATA   ? 40
                          : id == DYRN_VREL_TRC2_DATA ? 56
                          : id == DYRN_VREL_TRC3_DATA ? 44
                                                      : 0;
      if (rest == 0) break;  // the region's end record, or nothing more written
      unsigned char body[56];
      if (std::fread(body, 1, rest, store) != rest) {
        dyrn_message(12);
        break;
      }
      ++events;
      pos += static_cast<off_t>(4 + rest);
    }
  }
  return events;
}

}  // namespace dyrn
