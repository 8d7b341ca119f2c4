// Binary MPI and I/O trace files of the front end.
#include "trace_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "dyrn_messages.h"
#include "fe_status.h"
#include "store_files.h"

namespace dyrn {
namespace {

constexpr char kInvalidString[] = "Invalid string";  // written without terminator
constexpr size_t kCopyPiece = 64 * 1024;
constexpr size_t kHeaderBytes = 24;
// The summary block of an open: nskip, ntypes and up to eight entries of 10 bytes and a name
// of at most 255; nskip counts what follows it.
constexpr int64_t kMinSummarySkip = 4, kMaxSummarySkip = 4 + 8 * (10 + 255);

// The first bytes of a record, padded with zeros, so that a short record reads as zeros. The
// fields read lie in the first 128 bytes of every kind handled here.
struct Padded {
  static constexpr size_t kBytes = 128;
  unsigned char b[kBytes] = {};
  Padded(const unsigned char *record, int size) {
    std::memcpy(b, record, std::min(static_cast<size_t>(size), kBytes));
  }
  template <class T>
  T at(size_t off) const {
    static_assert(sizeof(T) <= kBytes);
    T v;
    std::memcpy(&v, b + off, sizeof v);
    return v;
  }
  const unsigned char *ptr(size_t off) const { return b + off; }
  dyrn_record_head head() const { return at<dyrn_record_head>(0); }
};

// Bytes of one file entry, built in order: at most a 16-byte body and a text of 255 bytes
// with its length, or a formula's 64 data bytes.
struct Entry {
  unsigned char b[320];
  size_t n = 0;
  void raw(const void *p, size_t len) {
    std::memcpy(b + n, p, len);
    n += len;
  }
  template <class T>
  void put(T v) { raw(&v, sizeof v); }
  // A text with its one-byte length, cut to 255 bytes so that length and text agree.
  void text(const std::string &t) {
    const size_t len = std::min<size_t>(t.size(), 255);
    put(static_cast<uint8_t>(len));
    raw(t.data(), len);
  }
  void invalid() { raw(kInvalidString, sizeof kInvalidString - 1); }
  const unsigned char *data() const { return b; }
  size_t size() const { return n; }
};

// The trace file's 24-byte header at offset 0.
struct __attribute__((packed)) FileHeader {
  uint8_t code, version, bigendian, group_levels;
  int32_t open_count, first_open_pos, last_open_pos, first_member_pos, last_member_pos;
};
static_assert(sizeof(FileHeader) == kHeaderBytes, "trace file header size");

// Links the entry at p into the header's chain of table descriptions (whose link field is
// 4 bytes into each) or of open informations (12 bytes into each), and writes the header
// back. The header comes from the task: its last position is linked only when it names a
// place inside the file, before p, where an entry's link field can be; a p beyond the 32-bit
// positions of the layout links nothing. False when nothing could be linked.
enum class Chain { kMembers, kOpens };
bool link_entry(OutputFile &f, FileHeader &h, Chain chain, uint64_t p) {
  if (p > static_cast<uint64_t>(INT32_MAX)) return false;
  const bool members = chain == Chain::kMembers;
  int32_t first = members ? h.first_member_pos : h.first_open_pos;
  const int32_t last = members ? h.last_member_pos : h.last_open_pos;
  const int64_t link = static_cast<int64_t>(last) + (members ? 4 : 12);
  const auto pos = static_cast<int32_t>(p);
  bool linked = true;
  if (last != -1) {
    linked = last >= static_cast<int32_t>(kHeaderBytes) &&
             link + static_cast<int64_t>(sizeof pos) <= static_cast<int64_t>(p) &&
             f.write_at(static_cast<uint64_t>(link), &pos, sizeof pos);
  }
  if (first == -1) first = pos;
  if (members)
    h.first_member_pos = first, h.last_member_pos = pos;
  else
    h.first_open_pos = first, h.last_open_pos = pos;
  return f.write_at(0, &h, sizeof h) && linked;
}

}  // namespace

TraceFiles::~TraceFiles() {
  DeleteTempMPITraceFile();
  close_mpi_trace();
}

TraceFiles::OpenKey TraceFiles::open_key(int world_id, int task_id, int open_file_num) {
  // 20 bits of world, 22 of task, 22 of open number: the tables are bounded by count_bes.
  return (static_cast<uint64_t>(static_cast<uint32_t>(world_id) & 0xfffff) << 44) |
         (static_cast<uint64_t>(static_cast<uint32_t>(task_id) & 0x3fffff) << 22) |
         (static_cast<uint32_t>(open_file_num) & 0x3fffff);
}

// ---- MPI ----

bool TraceFiles::make_interim_dir() {
  if (!interim_dir_.empty()) return true;
  char tmpl[] = "tmp_mpi.XXXXXX";
  if (!mkdtemp(tmpl)) {
    dyrn_message(20, "mkdtemp tmp_mpi.XXXXXX", errno);
    return false;
  }
  interim_dir_ = tmpl;
  return true;
}

void TraceFiles::start_interim(int world, int task) {
  const std::string name = "tmp_mpi_" + std::to_string(world) + "_" + std::to_string(task) + ".tr";
  Interim &i = interim_[static_cast<size_t>(task)];
  std::string path;
  if (make_interim_dir()) {
    path = interim_dir_ + "/" + name;
    i.file = pool_.create(path, FilePool::Create::kPrivate,
                          "the interim MPI trace file of task " + std::to_string(task));
  }
  if (!i.file) {
    const int err = errno;
    faults_.drop(world, task, DYRN_MPI_CALLER_TSTART_DATA, [&] {
      dyrn_message(23, path.empty() ? name.c_str() : path.c_str());
      dyrn_message(20, "open", err);
    });
    return;
  }
  i.world_id = world;
  i.event_count = 0;
}

OutputFile *TraceFiles::get_interim_tracefd(int world_id, int task_id, bool count_event) {
  if (!in_range(task_id) || interim_.empty()) return nullptr;
  Interim &i = interim_[static_cast<size_t>(task_id)];
  if (!i.file || i.world_id != world_id) return nullptr;
  if (count_event) ++i.event_count;
  return i.file.get();
}

void TraceFiles::mpi_record(const unsigned char *record, int size) {
  const Padded r(record, size);
  const dyrn_record_head h = r.head();
  if (!in_range(h.task_id)) return;  // no slot in the interim table
  Entry e;
  if (h.data_id == DYRN_MPI_CALLER_TSTART_DATA) {
    if (interim_.empty()) interim_.resize(static_cast<size_t>(count_bes_));
    const Interim &slot = interim_[static_cast<size_t>(h.task_id)];
    if (slot.file && slot.world_id != h.world_id) {  // the slot is another world's task's
      faults_.drop(h.world_id, h.task_id, h.data_id,
                   [] { dyrn_message(11, "update_interim_tracefd"); });
      return;
    }
    // A repeated start record goes on in the same file.
    if (!slot.file) start_interim(h.world_id, h.task_id);
    OutputFile *f = get_interim_tracefd(h.world_id, h.task_id, false);
    if (!f) return;
    e.put(h.task_id);
    e.put(r.at<double>(16));
    f->append(e.data(), e.size());
    return;
  }
  OutputFile *f = get_interim_tracefd(h.world_id, h.task_id, h.data_id == DYRN_TRACE_DATA);
  if (!f) {  // a record before its start record
    faults_.drop(h.world_id, h.task_id, h.data_id,
                 [] { dyrn_message(11, "get_interim_tracefd"); });
    return;
  }
  switch (h.data_id) {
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
                                 r.at<int32_t>(16), r.at<int32_t>(64), h.task_id};
      e.put(ev);
      break;
    }
  }
  f->append(e.data(), e.size());
}

void TraceFiles::open_mpi_trace(std::unique_ptr<OutputFile> file) {
  mpi_trace_ = std::move(file);
  mpi_trace_name_ = mpi_trace_->path();
  const int32_t head[4] = {90, 79, 86, count_bes_};
  mpi_trace_->append(head, sizeof head);
}

bool TraceFiles::append_interim(Interim &i) {
  bool whole = true;
  std::vector<unsigned char> piece(kCopyPiece);
  const uint64_t n = i.file->size();
  for (uint64_t at = 0; at < n;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - at, kCopyPiece));
    if (!i.file->read_at(at, piece.data(), want)) {
      whole = false;
      break;
    }
    mpi_trace_->append(piece.data(), want);
    at += want;
  }
  i.file->remove();
  i.file.reset();
  return whole;
}

void TraceFiles::create_final_tracefile() {
  if (!mpi_trace_) return;
  std::vector<int64_t> counts(static_cast<size_t>(std::max(count_bes_, 0)), 0);
  for (size_t t = 0; t < interim_.size(); ++t)
    if (interim_[t].file) counts[t] = interim_[t].event_count;
  if (!counts.empty())
    mpi_trace_->write_at(16, counts.data(), counts.size() * sizeof(int64_t));
  for (Interim &i : interim_)
    if (i.file) append_interim(i);
  mpi_trace_->flush();
}

void TraceFiles::ConvertStoreTraceFileIntoMPITraceFile(std::FILE *store,
                                                       const std::vector<int> &backends) {
  if (!mpi_trace_) return;
  // The count table at its full length, zero for every task until its data come.
  const uint64_t table_end = 16 + 8ULL * static_cast<unsigned>(std::max(count_bes_, 0));
  if (mpi_trace_->size() < table_end) {
    const std::vector<unsigned char> zeros(table_end - mpi_trace_->size(), 0);
    mpi_trace_->append(zeros.data(), zeros.size());
  }
  std::vector<unsigned char> piece(kCopyPiece);
  for (int b : backends) {
    if (!store || !in_range(b)) continue;
    int64_t head[2];  // used (this head included), count
    if (fseeko(store, static_cast<off_t>(b) * kStoreRegionBytes, SEEK_SET) != 0 ||
        std::fread(head, sizeof head, 1, store) != 1) {
      dyrn_message(20, "fread", errno);
      dyrn_message(11, "ConvertStoreTraceFileIntoMPITraceFile");
      continue;
    }
    // A region marked full (-1) or with a head beyond its end is taken whole; one that was
    // never written (below its head) gives nothing.
    int64_t used = head[0];
    if (used == -1 || used > kStoreRegionBytes) used = kStoreRegionBytes;
    if (used < 16) used = 16;
    mpi_trace_->write_at(16 + 8ULL * static_cast<unsigned>(b), &head[1], sizeof head[1]);
    for (int64_t left = used - 16; left > 0;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, kCopyPiece));
      const size_t got = std::fread(piece.data(), 1, want, store);
      mpi_trace_->append(piece.data(), got);
      if (got != want) {
        dyrn_message(20, "fread", errno);
        dyrn_message(11, "ConvertStoreTraceFileIntoMPITraceFile");
        break;
      }
      left -= static_cast<int64_t>(got);
    }
  }
  // Records that passed agents which do not write the store came up as they were.
  for (size_t t = 0; t < interim_.size(); ++t) {
    if (!interim_[t].file) continue;
    mpi_trace_->write_at(16 + 8ULL * t, &interim_[t].event_count, sizeof(int64_t));
    append_interim(interim_[t]);
  }
  mpi_trace_->flush();
}

void TraceFiles::DeleteTempMPITraceFile() {
  for (Interim &i : interim_) {
    if (!i.file) continue;
    i.file->remove();
    i.file.reset();
  }
  if (!interim_dir_.empty()) rmdir(interim_dir_.c_str());
  interim_dir_.clear();
}

void TraceFiles::close_mpi_trace() {
  mpi_trace_.reset();  // written out and closed
  // With the trace file complete, the interim directory has served.
  if (!interim_dir_.empty() && rmdir(interim_dir_.c_str()) == 0) interim_dir_.clear();
}

// ---- I/O ----

void TraceFiles::update_offset_table(int world_id, int task_id, int open_file_num,
                                     uint64_t pos) {
  try {
    auto [it, fresh] = offsets_.try_emplace(open_key(world_id, task_id, open_file_num));
    if (!fresh) {
      dyrn_message(26, task_id, open_file_num);
      return;
    }
    it->second.pos = pos;
  } catch (const std::bad_alloc &) {
    dyrn_message(3, "update_offset_table", ENOMEM);
    faults_.end_run(kExitOffsetTable);
  }
}

TraceFiles::OpenSummary *TraceFiles::get_offset(const dyrn_record_head &h, int open_file_num) {
  auto it = offsets_.find(open_key(h.world_id, h.task_id, open_file_num));
  if (it != offsets_.end()) return &it->second;
  faults_.drop(h.world_id, h.task_id, h.data_id,
               [&] { dyrn_message(27, h.task_id, open_file_num); });
  return nullptr;
}

void TraceFiles::io_record(OutputFile &f, const unsigned char *record, int size) {
  const Padded r(record, size);
  const dyrn_record_head h = r.head();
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
  // A record whose place in the file is not where the layout lets it be: dropped, or
  // written without its link.
  auto misplaced = [&](RecordFaults::Fate fate = RecordFaults::Fate::kDropped) {
    faults_.drop(h.world_id, h.task_id, h.data_id, [&] { dyrn_message(14, h.data_id); }, fate);
  };
  Entry e;
  const uint64_t p = f.size();  // every entry starts at the end of the file
  switch (h.data_id) {
    case DYRN_VREL_TR_FILE_DATA4:
      f.append(r.ptr(16), kHeaderBytes);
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
      f.append(e.data(), e.size());
      if (FileHeader hd; f.read_at(0, &hd, sizeof hd) && !link_entry(f, hd, Chain::kMembers, p))
        misplaced(RecordFaults::Fate::kUnlinked);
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
      if (!in_range(h.task_id)) return;
      bool linked = true;
      if (FileHeader hd; f.read_at(0, &hd, sizeof hd)) {
        ++hd.open_count;
        linked = link_entry(f, hd, Chain::kOpens, p);
      }
      e.raw(r.ptr(20), 16);
      text_of(36, e);
      f.append(e.data(), e.size());
      update_offset_table(h.world_id, h.task_id, r.at<int32_t>(16), p + e.size());
      if (!linked) misplaced(RecordFaults::Fate::kUnlinked);
      return;
    }
    case DYRN_VREL_TR_UPDATE_DATA: {
      if (!in_range(h.task_id)) return;
      OpenSummary *s = get_offset(h, r.at<int32_t>(16));
      if (!s) return;
      // The open's first summary fixes the block's length, within the layout.
      const int64_t nskip = r.at<int64_t>(20);
      if (nskip < kMinSummarySkip || nskip > kMaxSummarySkip) {
        misplaced();
        return;
      }
      if (!s->sized) s->length = 8 + static_cast<uint64_t>(nskip), s->sized = true;
      f.write_at(s->pos, r.ptr(20), 12);
      return;
    }
    case DYRN_VREL_TR_STUFF_DATA: {
      if (!in_range(h.task_id)) return;
      OpenSummary *s = get_offset(h, r.at<int32_t>(16));
      if (!s) return;
      e.raw(r.ptr(24), 9);
      text_of(33, e);
      // The entry lies after nskip and ntypes and inside the block; a place in the block
      // not written yet reads as zeros.
      const int64_t at = r.at<int32_t>(20);
      if (at < 12 || static_cast<uint64_t>(at) + e.size() > s->length) {
        misplaced();
        return;
      }
      const uint64_t pos = s->pos + static_cast<uint64_t>(at);
      if (f.size() < pos) {
        const std::vector<unsigned char> gap(pos - f.size(), 0);
        f.append(gap.data(), gap.size());
      }
      f.write_at(pos, e.data(), e.size());
      return;
    }
    case DYRN_VREL_TRC1_DATA:
    case DYRN_VREL_TRC2_DATA:
      e.raw(r.ptr(16), 4);
      e.raw(r.ptr(36), 8);   // queue, queue_delta
      e.raw(r.ptr(20), 16);  // offset, nbytes
      if (h.data_id == DYRN_VREL_TRC2_DATA) e.raw(r.ptr(44), 16);
      break;
    case DYRN_VREL_TRC3_DATA:
      e.raw(r.ptr(16), 4);
      e.raw(r.ptr(36), 12);  // last_size_time, start, finish
      e.raw(r.ptr(20), 16);  // old_size, new_size
      break;
    default:
      return;
  }
  f.append(e.data(), e.size());
}

void IoStoreWalk::walk(std::FILE *store, const std::vector<int> &backends, int count_bes,
                       const std::function<void(const unsigned char *, int)> &take) {
  if (!store) return;
  for (int b : backends) {
    if (b < 0 || b >= count_bes || !walked_.insert(b).second) continue;
    const off_t start = static_cast<off_t>(b) * kStoreRegionBytes, end = start + kStoreRegionBytes;
    if (fseeko(store, start, SEEK_SET) != 0) {
      dyrn_message(12);
      continue;
    }
    for (off_t pos = start; pos + 4 <= end;) {
      unsigned char rec[60];
      if (std::fread(rec, 4, 1, store) != 1) {
        dyrn_message(12);
        break;
      }
      int32_t id;
      std::memcpy(&id, rec, 4);
      const size_t rest = id == DYRN_VREL_TRC1_DATA   ? 40
                          : id == DYRN_VREL_TRC2_DATA ? 56
                          : id == DYRN_VREL_TRC3_DATA ? 44
                                                      : 0;
      if (rest == 0 || pos + 4 + static_cast<off_t>(rest) > end) break;  // the region's end
      if (std::fread(rec + 4, 1, rest, store) != rest) {
        dyrn_message(12);
        break;
      }
      take(rec, static_cast<int>(4 + rest));
      pos += static_cast<off_t>(4 + rest);
    }
  }
}

}  // namespace dyrn
