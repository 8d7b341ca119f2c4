// XML visualisation files of the front end, written from the records as they arrive. Each
// entry is built in its file's buffer; the templates are those of the printf formats the
// files have always had.
#include "viz_files.h"

#include <cstring>
#include <new>

#include "text_format.h"

namespace dyrn {
namespace {

// Stands in the file in place of a whole entry whose texts could not be found. The methods that
// write it look up their texts before they open the entry, so a failed lookup leaves this one line
// and no half-written element.
constexpr char kConvertError[] = "Error: Failed to convert string index to strings\n";

template <class R>
dyrn_record_head head_of(const R &r) {
  return {r.data_id, r.world_id, r.task_id, r.agent_id};
}

// For records that come as plain bytes: the head is copied out, so the pointer needs no particular
// alignment. The template above takes typed records and reads the fields by name.
dyrn_record_head head_of(const void *record) {
  dyrn_record_head h;
  std::memcpy(&h, record, sizeof h);
  return h;
}

// "%f" and the other fixed forms of the templates.
Fixed f6(double v) { return {v, 0, 6}; }
Fixed f15_3(double v) { return {v, 15, 3}; }
Padded d15(long long v) { return {v, 15}; }

}  // namespace

// Takes ownership of the file. Null means that the key is already known or that memory ran out; in
// both cases the file passed in is closed on return, and an earlier entry of the same key stays as
// it was.
FileHandleMap *VizFiles::insert_filehandle_map(const dyrn_filename_dataRecord &rec,
                                               std::unique_ptr<OutputFile> file) {
  const FileKey key{rec.world_id, rec.task_id, rec.file_type};
  try {
    auto [it, fresh] = files_.try_emplace(key);
    if (!fresh) return nullptr;
    // The index holds the address of the element inside files_, so a key has to leave index_
    // before files_ lets its element go. The handler below and close_dyrn_viz_files both keep that
    // order.
    index_.insert(key, &it->second);
    order_.push_back(key);
    FileHandleMap &f = it->second;
    f.world_id = rec.world_id;
    f.task_id = rec.task_id;
    f.file_type_id = rec.file_type;
    f.filename_index = rec.filename_index;
    f.file = std::move(file);
    return &f;
  } catch (const std::bad_alloc &) {
    // Undoes whichever steps were done; erasing a key that was not yet entered does nothing.
    // order_ needs no undoing, because its push_back is the last step here that can run out of
    // memory.
    index_.erase(key);
    files_.erase(key);
    return nullptr;
  }
}

FileHandleMap *VizFiles::get_file_handle(int world_id, int task_id, int file_type) {
  return index_.find({world_id, task_id, file_type});
}

// The gate of the record methods: null when the task has no such file, when the file is gone or
// when an earlier write failed. The callers then drop the record without a message.
FileHandleMap *VizFiles::file_for(const dyrn_record_head &h, int file_type) {
  FileHandleMap *f = get_file_handle(h.world_id, h.task_id, file_type);
  return f && f->file && !f->file->failed() ? f : nullptr;
}

// Fills out in the order of the indices, so t[0] belongs to the first one in the caller's braces,
// and out needs room for as many pointers. It stops at the first index that fails and leaves the
// later pointers unset; use them only after true.
bool VizFiles::texts(std::initializer_list<int> indices, const std::string **out) const {
  for (int index : indices)
    if (strings_.convert_index_to_xml(index, out++) != 0) return false;
  return true;
}

void VizFiles::write_opening(FileHandleMap &f, const std::string &mpi_trace_name) {
  TextBuffer &s = f.file->out();
  switch (f.file_type_id) {
    case DYRN_MPI_CALLSITE_SUMMARY_FILE:
      cat(s, "<mpidata appname=\"MPI_Application\" precision=\"Double\"  showsecondkey=\"NO\" "
             "trace=\"", xml_escape(mpi_trace_name), "\" summary=\"mpi_trace.0\" >\n");
      break;
    case DYRN_KORV_RUSAGE_COUNTER_FILE:
      cat(s, "<korvdata format=\"2.0\" appname=\"main\" node=\"", Padded{f.task_id, 4, true},
          "\" precision=\"Double\" mapping=\"NO\">\n<!-- ZOV ZELT Toolkit for Quell Varn -->\n");
      break;
    case DYRN_OMP_PROFILE_FILE:
      cat(s, "<pompdata format=\"2.0\" appname=\"main\" node=\"", f.task_id,
          "\" precision=\"Double\" mapping = \"NO\" threadname = \"Thread ID\">\n"
          "<!-- TAVIRO Toolkit version=\"1.0\" -->\n");
      break;
    case DYRN_VREL_SUMMARY_FILE:
      // The tag stays open here because the trace attribute depends on the task's I/O trace file.
      // That file must already be registered when the summary's opening is written; otherwise the
      // tag closes without the attribute.
      cat(s, "<vreldata format=\"2.0\" appname=\"VREL\" node=\"", f.task_id,
          "\" precision=\"Double\" showsecondkey=\"NO\" mapping=\"NO\"");
      // Every I/O trace file entry carries the name it was created with.
      if (FileHandleMap *trace = get_file_handle(f.world_id, f.task_id, DYRN_VREL_TRACE_FILE))
        cat(s, " trace=\"", xml_escape(trace->file->path()), "\" >\n");
      else
        cat(s, ">\n");
      break;
    default:
      break;
  }
  f.file->appended();
}

// Writes one call site as an <ip> element with three values. The definitions of ids 0 to 2 come
// from here alone; mpi_summary puts its totals into the same file under the same ids and writes no
// definitions.
void VizFiles::mpi_callsite(const dyrn_mpi_callsite_dataRecord &r) {
  FileHandleMap *f = file_for(head_of(r), DYRN_MPI_CALLSITE_SUMMARY_FILE);
  if (!f) return;
  TextBuffer &s = f->file->out();
  // The definitions wait for the first record, so a file without call sites has none. The flag is
  // set before the texts are looked up, so a first record with a bad index does not cause a second
  // block.
  if (!f->header_written) {
    cat(s, "<ipdef>\n");
    int id = 0;
    // The place in this list gives the id: count 0, time 1, bytes 2. The <d> lines below and those
    // in mpi_summary use these numbers as constants, so a new order here would put values under
    // the wrong label.
    for (int m : {MPI_CALL_COUNT, MPI_CALL_TIME, MPI_CALL_BYTES})
      cat(s, "<datadef label=\"", label(m), "\" id=\"", id++, "\" listDisplay=\"true\" />\n");
    cat(s, "</ipdef>\n");
    f->header_written = 1;
  }
  const std::string *t[4];
  if (!texts({r.thread_index, r.label_index, r.file_index, r.parent_index}, t)) {
    cat(s, kConvertError);
  } else {
    cat(s, "<ip task=\"", r.task_id, "\"     thread=\"", *t[0], "\"     label=\"", *t[1],
        "\"     file=\"", *t[2], "\"     path=\"\"     start=\"", r.start_line,
        "\"     end= \"", r.end_line, "\"     parent=\"", *t[3], "\">\n");
    cat(s, " <d  id=\"0\" v=\"", r.call_count, "\" />\n");
    cat(s, " <d  id=\"1\" v=\"", f6(r.call_time), "\" />\n");
    cat(s, " <d  id=\"2\" v=\"", f6(r.call_bytes), "\" />\n</ip>\n");
  }
  f->file->appended();
}

void VizFiles::mpi_summary(const dyrn_mpi_summary_dataRecord &r) {
  FileHandleMap *f = file_for(head_of(r), DYRN_MPI_CALLSITE_SUMMARY_FILE);
  if (!f) return;
  TextBuffer &s = f->file->out();
  const std::string *t[3];
  if (!texts({r.thread_index, r.label_index, r.parent_index}, t)) {
    cat(s, kConvertError);
  } else {
    cat(s, "<ip task=\"", r.task_id, "\" thread=\"", *t[0], "\" label=\"", *t[1],
        "\" file=\"\" start=\"0\" end= \"0\" parent=\"", *t[2], "\">\n");
    cat(s, " <d  id=\"0\" v=\"", r.func_count, "\" />\n");
    cat(s, " <d  id=\"1\" v=\"", f6(r.func_time), "\" />\n");
    cat(s, " <d  id=\"2\" v=\"", f6(r.func_bytes), "\" />\n</ip>\n");
  }
  f->file->appended();
}

void VizFiles::omp_region(const dyrn_omp_funcloop_dataRecord &r) {
  FileHandleMap *f = file_for(head_of(r), DYRN_OMP_PROFILE_FILE);
  if (!f) return;
  TextBuffer &s = f->file->out();
  if (!f->header_written) {
    cat(s, "<ipdef>\n");
    // Ids are distances from OMP_COUNT, which makes the order of the constants part of the file's
    // layout: a constant put in between shifts the ids of all that follow.
    for (int m = OMP_COUNT; m <= OMP_TO_RTL_TIME; ++m) {
      const bool list_only = m <= OMP_OVERHEAD || m == OMP_AVG_THREAD_TIME;
      const char *form =
          list_only              ? "\" listDisplay=\"true\" display=\"false\"/>\n"
          : m == OMP_IMBALANCE_PCT ? "\" listDisplay=\"true\" display=\"true\" />\n"
                                   : "\" listDisplay=\"false\" display=\"true\" />\n";
      cat(s, "<datadef label=\"", label(m), "\" id=\"", m - OMP_COUNT, form);
    }
    cat(s, "</ipdef>\n");
    f->header_written = 1;
  }
  const std::string *t[2];
  if (!texts({r.label_index, r.file_index}, t)) {
    cat(s, kConvertError);
  } else {
    cat(s, "<ip task=\"", r.task_id, "\" thread=\"", r.thread_id, "\" label=\"", *t[0],
        "\" file=\"", *t[1], "\" start=\"", r.region_start, "\" end=\"", r.region_end, "\" >\n");
    cat(s, " <d id=\"0\" v=\"", r.count, "\" />\n");
    // The order must be that of the metric constants after OMP_COUNT, since the value at place k
    // gets id k + 1. The eleven values take ids 1 to 11; load_imbalance, at place 6, gets id 7.
    const double times[] = {r.exclusive_time,  r.inclusive_time, r.percent_overhead,
                            r.master_time,     r.thread_time,    r.computation_time,
                            r.load_imbalance,  r.avg_thread_time, r.to_time,
                            r.to_barrier,      r.to_rtl};
    int id = 1;
    for (double v : times) cat(s, " <d id=\"", id++, "\" v=\"", Fixed{v, 15, 6}, "\" />\n");
    cat(s, "</ip>\n");
  }
  f->file->appended();
}

// Starts the numbering of the task's counter file afresh. KORVMetricID numbers definitions and
// KORVValueMetricID numbers values; they are separate counters that must run through the same
// metrics in the same order. korv_group_map carries on the first and korv_counter the second, so
// this record has to come before theirs.
void VizFiles::korv_rusage(const dyrn_korv_getrusage_dataRecord &r) {
  FileHandleMap *f = file_for(head_of(r), DYRN_KORV_RUSAGE_COUNTER_FILE);
  if (!f) return;
  TextBuffer &s = f->file->out();
  XmlNumbering &n = f->num;
  cat(s, "  <ipdef>\n");
  n.KORVMetricID = 0;
  cat(s, "    <datadef label=\"", label(KORV_USER_TIME), "\" id=\"", n.KORVMetricID++,
      "\" listDisplay=\"true\" />\n");
  for (int m = KORV_SYSTEM_TIME; m <= KORV_RU_NIVCSW; ++m)
    cat(s, "    <datadef label=\"", label(m), "\" id=\"", n.KORVMetricID++,
        "\" display=\"true\" />\n");
  cat(s, "  </ipdef>\n");
  // Remembers where the ids of the resource usage end. korv_counter goes back to this number when
  // its groups start over.
  n.GetrusageMetricCount = n.KORVMetricID;
  n.KORVValueMetricID = 0;
  const std::string *t[2];
  if (!texts({r.label_index, r.info_index}, t)) {
    // Moves the value ids on as if the values had been written, so that the next counter record
    // still starts after the resource usage.
    n.KORVValueMetricID = n.GetrusageMetricCount;
    cat(s, kConvertError);
  } else {
    cat(s, "  <ip task=\"", r.task_id, "\" thread=\"", r.thread_id, "\" label=\"", *t[0],
        "\" >\n  <extra_info>\n", *t[1], "</extra_info>\n");
    for (double v : {r.ru_utime, r.ru_stime})
      cat(s, "    <d id=\"", n.KORVValueMetricID++, "\" v=\"", f15_3(v), "\" />\n");
    const int64_t counts[] = {r.ru_maxrss, r.ru_ixrss,  r.ru_idrss,  r.ru_minflt,   r.ru_majflt,
                              r.ru_nswap,  r.ru_inblock, r.ru_oublock, r.ru_msgsnd, r.ru_msgrcv,
                              r.ru_nsignals, r.ru_nvcsw, r.ru_nivcsw};
    for (int64_t v : counts)
      cat(s, "    <d id=\"", n.KORVValueMetricID++, "\" v=\"", d15(v), "\" />\n");
    cat(s, "  </ip>\n");
  }
  f->file->appended();
}

// Defines three times, then the counters, then the derived metrics, going on from the last id
// given. From id 15 with two counters and one derived metric, the times take 15 to 17, counter 1
// takes 18, counter 0 takes 19 and the derived metric 20.
void VizFiles::korv_group_map(const dyrn_korv_group_map &r) {
  FileHandleMap *f = file_for(head_of(r), DYRN_KORV_RUSAGE_COUNTER_FILE);
  if (!f) return;
  TextBuffer &s = f->file->out();
  XmlNumbering &n = f->num;
  cat(s, "  <ipdef>\n    <datadef label=\"", label(KORV_EXEC_TIME), "\" id=\"",
      n.KORVMetricID++, "\" listDisplay=\"true\" />\n");
  for (int m : {KORV_INIT_TIME, KORV_OVERHEAD_TIME})
    cat(s, "    <datadef label=\"", label(m), "\" id=\"", n.KORVMetricID++,
        "\" display=\"false\" />\n");
  auto definition = [&](int index, const char *tail) {
    const std::string *t = nullptr;
    if (strings_.convert_index_to_xml(index, &t) == 0)
      cat(s, "    <datadef label=\"", *t, "\" id=\"", n.KORVMetricID, tail);
    else
      cat(s, "Error: Failed to convert string index to strings. id=\"", n.KORVMetricID,
          "\" \n");
    // The id is used up even when the label is missing, because korv_counter still writes a value
    // for that metric.
    ++n.KORVMetricID;
  };
  // Counters run from last to first, as they do in korv_counter; turning round one loop alone
  // would swap their labels.
  for (int c = r.num_counter - 1; c >= 0; --c)
    definition(r.cinfo[c].counter_label_index, "\" listDisplay=\"true\" />\n");
  for (int m = 0; m < r.num_derived_metrics; ++m)
    definition(r.minfo[m].metrics_label_index, "\" />\n");
  cat(s, "  </ipdef>\n");
  f->file->appended();
}

void VizFiles::korv_counter(const dyrn_korv_counter_dataRecord &r) {
  FileHandleMap *f = file_for(head_of(r), DYRN_KORV_RUSAGE_COUNTER_FILE);
  if (!f) return;
  TextBuffer &s = f->file->out();
  XmlNumbering &n = f->num;
  // The first group seen becomes the mark, with -1 for none yet. When it returns, a new round
  // begins and the value ids go back to the first after the resource usage; other groups count on.
  // With six ids a group from 15, groups 0, 1, 0 start at 15, 21 and 15.
  if (n.resetKORVValueMetricID == -1)
    n.resetKORVValueMetricID = r.counter_group;
  else if (r.counter_group == n.resetKORVValueMetricID)
    n.KORVValueMetricID = n.GetrusageMetricCount;
  const std::string *t[3];
  if (!texts({r.label_index, r.file_index, r.counter_info_index}, t)) {
    // The same number of ids as the branch below uses: three times, the counters and the derived
    // metrics.
    n.KORVValueMetricID += 3 + r.num_counter + r.num_derived_metrics;  // the ids stay in step
    cat(s, kConvertError);
  } else {
    cat(s, "  <ip task=\"", r.task_id, "\" thread=\"", r.thread_id, "\" label=\"", *t[0],
        "\" file=\"", *t[1], "\" start=\"", r.region_start, "\" end=\"", r.region_end,
        "\" >\n  <extra_info>\n", *t[2], "</extra_info>\n");
    for (double v : {r.exec_time, r.init_time, r.overhead_time})
      cat(s, "    <d id=\"", n.KORVValueMetricID++, "\" v=\"", f15_3(v), "\" />\n");
    for (int c = r.num_counter - 1; c >= 0; --c)
      cat(s, "    <d id=\"", n.KORVValueMetricID++, "\" v=\"", d15(r.counter[c]), "\" />\n");
    for (int m = 0; m < r.num_derived_metrics; ++m)
      cat(s, "    <d id=\"", n.KORVValueMetricID++, "\" v=\"", f15_3(r.derived_metrics[m]),
          "\" />\n");
    cat(s, "  </ip>\n");
  }
  f->file->appended();
}

// Fixes the ids that vrel_summary writes as constants: count 0, time 1, then 2 to 10 in the order
// of the second list, which puts the rate at 6 and the two seek averages at 9 and 10.
void VizFiles::vrel_definitions(FileHandleMap &f) {
  TextBuffer &s = f.file->out();
  XmlNumbering &n = f.num;
  n.VRELMetricID = 0;
  cat(s, "<ipdef>\n");
  for (int m : {VREL_COUNT, VREL_TIME})
    cat(s, "<datadef label=\"", label(m), "\" id=\"", n.VRELMetricID++,
        "\" listDisplay=\"true\" />\n");
  for (int m : {VREL_TOTAL_REQUESTED, VREL_TOTAL_DELIVERED, VREL_MIN_REQUEST, VREL_MAX_REQUEST,
                VREL_RATE, VREL_SUSPEND_COUNT, VREL_SUSPEND_TIME, VREL_FWD_SEEK_AVG,
                VREL_BACK_SEEK_AVG})
    cat(s, "<datadef label=\"", label(m), "\" id=\"", n.VRELMetricID++,
        "\" listDisplay=\"false\" />\n");
  cat(s, "</ipdef>\n");
  f.header_written = 1;
}

// data_id decides which layout the bytes are read as, so it must match the record; a value without
// a case is read as the fifth layout.
void VizFiles::vrel_summary(const void *record, int data_id) {
  const dyrn_record_head head = head_of(record);
  FileHandleMap *f = file_for(head, DYRN_VREL_SUMMARY_FILE);
  if (!f) return;
  TextBuffer &s = f->file->out();
  if (!f->header_written) vrel_definitions(*f);

  // "%10ld", "%8.2f" and "%10lld".
  auto t1 = [&s](int id, int32_t v) {
    cat(s, "<d id=\"", id, "\" v=\"", Padded{v, 10}, "\" />\n");
  };
  auto t2 = [&s](int id, float v) {
    cat(s, "<d id=\"", id, "\" v=\"", Fixed{v, 8, 2}, "\" />\n");
  };
  auto t3 = [&s](int id, int64_t v) {
    cat(s, "<d id=\"", id, "\" v=\"", Padded{v, 10}, "\" />\n");
  };
  // The five layouts share the head, event_count and cum_time; each ends with its label and
  // file indices.
  int label_index = -1, file_index = -1;
  // A first pass just for the two indices, which lie at a different place in each layout. The <ip>
  // line needs their texts before the second switch can write values.
  switch (data_id) {
    case DYRN_VREL_VIZ1_DATA: {
      auto &r = *static_cast<const dyrn_vrel_viz1_dataRecord *>(record);
      label_index = r.label_index, file_index = r.file_index;
      break;
    }
    case DYRN_VREL_VIZ2_DATA: {
      auto &r = *static_cast<const dyrn_vrel_viz2_dataRecord *>(record);
      label_index = r.label_index, file_index = r.file_index;
      break;
    }
    case DYRN_VREL_VIZ3_DATA: {
      auto &r = *static_cast<const dyrn_vrel_viz3_dataRecord *>(record);
      label_index = r.label_index, file_index = r.file_index;
      break;
    }
    case DYRN_VREL_VIZ4_DATA: {
      auto &r = *static_cast<const dyrn_vrel_viz4_dataRecord *>(record);
      label_index = r.label_index, file_index = r.file_index;
      break;
    }
    default: {
      auto &r = *static_cast<const dyrn_vrel_viz5_dataRecord *>(record);
      label_index = r.label_index, file_index = r.file_index;
      break;
    }
  }
  const std::string *t[2];
  if (!texts({label_index, file_index}, t)) {
    cat(s, kConvertError);
    f->file->appended();
    return;
  }
  cat(s, "<ip task=\"", head.task_id, "\" thread=\"\" label=\"", *t[0], "\" file=\"\" parent=\"",
      *t[1], "\" start=\"1\" end=\"1\">\n");
  switch (data_id) {
    case DYRN_VREL_VIZ1_DATA: {
      auto &r = *static_cast<const dyrn_vrel_viz1_dataRecord *>(record);
      t1(0, r.event_count), t2(1, r.cum_time);
      break;
    }
    case DYRN_VREL_VIZ2_DATA: {
      auto &r = *static_cast<const dyrn_vrel_viz2_dataRecord *>(record);
      t1(0, r.event_count), t2(1, r.cum_time), t3(2, r.cum_requested), t3(3, r.cum_delivered);
      t3(4, r.min_request), t3(5, r.max_request);
      break;
    }
    case DYRN_VREL_VIZ3_DATA: {
      auto &r = *static_cast<const dyrn_vrel_viz3_dataRecord *>(record);
      t1(0, r.event_count), t2(1, r.cum_time), t3(2, r.cum_requested), t3(3, r.cum_delivered);
      t3(4, r.min_request), t3(5, r.max_request);
      // The rate comes last but keeps id 6. A value is tied to its definition by id and not by its
      // place, so a layout may also leave ids out, as the fourth does with 2 to 8.
      t1(7, r.suspend_count), t2(8, r.suspend_time), t2(6, r.rate);
      break;
    }
    case DYRN_VREL_VIZ4_DATA: {
      auto &r = *static_cast<const dyrn_vrel_viz4_dataRecord *>(record);
      t1(0, r.event_count), t2(1, r.cum_time), t2(9, r.fwd_seek_avg), t2(10, r.back_seek_avg);
      break;
    }
    default:
      t1(0, static_cast<const dyrn_vrel_viz5_dataRecord *>(record)->event_count);
      break;
  }
  cat(s, "</ip>\n");
  f->file->appended();
}

// Passes the bytes after the 16-byte head on unchanged. A DYRN_GMON_SBUF_DATA record has one more
// byte in front of its data: when it is not zero, twelve zero bytes go into the file first. Such a
// record of 17 bytes adds those zeros at most.
void VizFiles::gmon(const unsigned char *record, int size) {
  // The cast picks the overload that copies bytes; a plain unsigned char pointer would match the
  // template, which needs named fields.
  const dyrn_record_head head = head_of(static_cast<const void *>(record));
  FileHandleMap *f = file_for(head, DYRN_GMON_FILE);
  if (!f) return;
  size_t from = 16;
  if (head.data_id == DYRN_GMON_SBUF_DATA) {
    if (size < 17) return;
    if (record[16] != 0) {
      static const unsigned char kZeros[12] = {};
      f->file->append(kZeros, sizeof kZeros);
    }
    from = 17;
  }
  // Compared before the subtraction, which is unsigned and would wrap to a huge length for a
  // record shorter than its head.
  if (static_cast<size_t>(size) > from)
    f->file->append(record + from, static_cast<size_t>(size) - from);
}

// Ends and closes the files in the order they were registered. Afterwards no key is known, so
// later records find no file and are dropped.
void VizFiles::close_dyrn_viz_files() {
  for (const FileKey &k : order_) {
    auto it = files_.find(k);
    if (it == files_.end() || !it->second.file) continue;
    OutputFile &f = *it->second.file;
    // The lengths count the characters of the tag without the terminating NUL. Types without a
    // case are closed as they are, with no end tag.
    switch (it->second.file_type_id) {
      case DYRN_MPI_CALLSITE_SUMMARY_FILE: f.append("</mpidata>", 10); break;
      case DYRN_KORV_RUSAGE_COUNTER_FILE: f.append("</korvdata>", 11); break;
      case DYRN_OMP_PROFILE_FILE: f.append("</pompdata>", 11); break;
      case DYRN_VREL_SUMMARY_FILE: f.append("</vreldata>", 11); break;
      default: break;
    }
    it->second.file.reset();  // written out and closed
  }
  // Emptied before files_, since it points into its elements.
  index_.clear();
  files_.clear();
  order_.clear();
}

}  // namespace dyrn
