// XML visualisation files of the front end, written from the records as they arrive.
#include "viz_files.h"

#include <cinttypes>
#include <cstring>
#include <new>

namespace dyrn {
namespace {

constexpr char kConvertError[] = "Error: Failed to convert string index to strings\n";

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid UTF-8.
size_t utf8_length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n < 2) return n;
  if (c == 0xc0 || c == 0xc1 || c > 0xf4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return n;
}

void put(std::FILE *f, const char *text) { std::fputs(text, f); }

template <class R>
dyrn_record_head head_of(const R &r) {
  return {r.data_id, r.world_id, r.task_id, r.agent_id};
}

dyrn_record_head head_of(const void *record) {
  dyrn_record_head h;
  std::memcpy(&h, record, sizeof h);
  return h;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const size_t n = utf8_length(text, i);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': case '\n': case '\r': out += c; break;
      default: out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    ++i;
  }
  return out;
}

int VizFiles::insert_filehandle_map(const dyrn_filename_dataRecord &rec, std::FILE *stream,
                                    const std::string &name) {
  try {
    auto f = std::make_unique<FileHandleMap>();
    f->world_id = rec.world_id;
    f->task_id = rec.task_id;
    f->file_type_id = rec.file_type;
    f->filename_index = rec.filename_index;
    f->name = name;
    f->file_handle = stream;
    files_.push_back(std::move(f));
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

FileHandleMap *VizFiles::get_file_handle(int world_id, int task_id, int file_type) {
  for (auto &f : files_)
    if (f->world_id == world_id && f->task_id == task_id && f->file_type_id == file_type)
      return f.get();
  return nullptr;
}

FileHandleMap *VizFiles::file_for(const dyrn_record_head &h, int file_type) {
  FileHandleMap *f = get_file_handle(h.world_id, h.task_id, file_type);
  return f && f->file_handle ? f : nullptr;
}

bool VizFiles::texts(std::initializer_list<int> indices, std::vector<std::string> &out) const {
  out.clear();
  for (int index : indices) {
    const std::string *t = nullptr;
    if (strings_.convert_index_to_string(index, &t) != 0) return false;
    out.push_back(xml_escape(*t));
  }
  return true;
}

void VizFiles::write_opening(FileHandleMap &f, const std::string &mpi_trace_name) {
  std::FILE *s = f.file_handle;
  switch (f.file_type_id) {
    case DYRN_MPI_CALLSITE_SUMMARY_FILE:
      std::fprintf(s,
                   "<mpidata appname=\"MPI_Application\" precision=\"Double\"  "
                   "showsecondkey=\"NO\" trace=\"%s\" summary=\"mpi_trace.0\" >\n",
                   xml_escape(mpi_trace_name).c_str());
      break;
    case DYRN_KORV_RUSAGE_COUNTER_FILE:
      put(s, "<korvdata format=\"2.0\" ");
      std::fprintf(s, "appname=\"main\" node=\"%04d\" ", f.task_id);
      put(s, "precision=\"Double\" mapping=\"NO\">\n");
      put(s, "<!-- ZOV ZELT Toolkit for Quell Varn -->\n");
      break;
    case DYRN_OMP_PROFILE_FILE:
      put(s, "<pompdata format=\"2.0\" ");
      std::fprintf(s, "appname=\"%s\" node=\"%d\" ", "main", f.task_id);
      put(s, "precision=\"Double\" mapping = \"NO\" threadname = \"Thread ID\">\n");
      put(s, "<!-- TAVIRO Toolkit version=\"1.0\" -->\n");
      break;
    case DYRN_VREL_SUMMARY_FILE:
      // Every I/O trace file entry carries the name it was created with.
      if (FileHandleMap *trace = get_file_handle(f.world_id, f.task_id, DYRN_VREL_TRACE_FILE))
        std::fprintf(s,
                     "<vreldata format=\"2.0\" appname=\"VREL\" node=\"%d\" precision=\"Double\" "
                     "showsecondkey=\"NO\" mapping=\"NO\" trace=\"%s\" >\n",
                     f.task_id, xml_escape(trace->name).c_str());
      else
        std::fprintf(s,
                     "<vreldata format=\"2.0\" appname=\"VREL\" node=\"%d\" precision=\"Double\" "
                     "showsecondkey=\"NO\" mapping=\"NO\">\n",
                     f.task_id);
      break;
    default:
      break;
  }
}

void VizFiles::mpi_callsite(const dyrn_mpi_callsite_dataRecord &r) {
  FileHandleMap *f = file_for(head_of(r),
                              DYRN_MPI_CALLSITE_SUMMARY_FILE);
  if (!f) return;
  std::FILE *s = f->file_handle;
  if (!f->header_written) {
    put(s, "<ipdef>\n");
    int id = 0;
    for (int m : {MPI_CALL_COUNT, MPI_CALL_TIME, MPI_CALL_BYTES})
      std::fprintf(s, "<datadef label=\"%s\" id=\"%d\" listDisplay=\"true\" />\n",
                   label(m).c_str(), id++);
    put(s, "</ipdef>\n");
    f->header_written = 1;
  }
  std::vector<std::string> t;
  if (!texts({r.thread_index, r.label_index, r.file_index, r.parent_index}, t)) {
    put(s, kConvertError);
    return;
  }
  std::fprintf(s,
               "<ip task=\"%d\"     thread=\"%s\"     label=\"%s\"     file=\"%s\"     "
               "path=\"\"     start=\"%d\"     end= \"%d\"     parent=\"%s\">\n",
               r.task_id, t[0].c_str(), t[1].c_str(), t[2].c_str(), r.start_line, r.end_line,
               t[3].c_str());
  std::fprintf(s, " <d  id=\"%d\" v=\"%lld\" />\n", 0, static_cast<long long>(r.call_count));
  std::fprintf(s, " <d  id=\"%d\" v=\"%f\" />\n", 1, r.call_time);
  std::fprintf(s, " <d  id=\"%d\" v=\"%f\" />\n", 2, r.call_bytes);
  put(s, "</ip>\n");
}

void VizFiles::mpi_summary(const dyrn_mpi_summary_dataRecord &r) {
  FileHandleMap *f = file_for(head_of(r),
                              DYRN_MPI_CALLSITE_SUMMARY_FILE);
  if (!f) return;
  std::FILE *s = f->file_handle;
  std::vector<std::string> t;
  if (!texts({r.thread_index, r.label_index, r.parent_index}, t)) {
    put(s, kConvertError);
    return;
  }
  std::fprintf(s,
               "<ip task=\"%d\" thread=\"%s\" label=\"%s\" file=\"\" start=\"0\" end= \"0\" "
               "parent=\"%s\">\n",
               r.task_id, t[0].c_str(), t[1].c_str(), t[2].c_str());
  std::fprintf(s, " <d  id=\"%d\" v=\"%lld\" />\n", 0, static_cast<long long>(r.func_count));
  std::fprintf(s, " <d  id=\"%d\" v=\"%f\" />\n", 1, r.func_time);
  std::fprintf(s, " <d  id=\"%d\" v=\"%f\" />\n", 2, r.func_bytes);
  put(s, "</ip>\n");
}

void VizFiles::omp_region(const dyrn_omp_funcloop_dataRecord &r) {
  FileHandleMap *f =
      file_for(head_of(r), DYRN_OMP_PROFILE_FILE);
  if (!f) return;
  std::FILE *s = f->file_handle;
  if (!f->header_written) {
    put(s, "<ipdef>\n");
    for (int m = OMP_COUNT; m <= OMP_TO_RTL_TIME; ++m) {
      const bool list_only = m <= OMP_OVERHEAD || m == OMP_AVG_THREAD_TIME;
      const char *form =
          list_only ? "<datadef label=\"%s\" id=\"%d\" listDisplay=\"true\" display=\"false\"/>\n"
          : m == OMP_IMBALANCE_PCT
              ? "<datadef label=\"%s\" id=\"%d\" listDisplay=\"true\" display=\"true\" />\n"
              : "<datadef label=\"%s\" id=\"%d\" listDisplay=\"false\" display=\"true\" />\n";
      std::fprintf(s, form, label(m).c_str(), m - OMP_COUNT);
    }
    put(s, "</ipdef>\n");
    f->header_written = 1;
  }
  std::vector<std::string> t;
  if (!texts({r.label_index, r.file_index}, t)) {
    put(s, kConvertError);
    return;
  }
  std::fprintf(s,
               "<ip task=\"%d\" thread=\"%d\" label=\"%s\" file=\"%s\" start=\"%d\" end=\"%d\" >\n",
               r.task_id, r.thread_id, t[0].c_str(), t[1].c_str(), r.region_start, r.region_end);
  std::fprintf(s, " <d id=\"%d\" v=\"%d\" />\n", 0, r.count);
  const double times[] = {r.exclusive_time,  r.inclusive_time, r.percent_overhead,
                          r.master_time,     r.thread_time,    r.computation_time,
                          r.load_imbalance,  r.avg_thread_time, r.to_time,
                          r.to_barrier,      r.to_rtl};
  int id = 1;
  for (double v : times) std::fprintf(s, " <d id=\"%d\" v=\"%15.6f\" />\n", id++, v);
  put(s, "</ip>\n");
}

void VizFiles::korv_rusage(const dyrn_korv_getrusage_dataRecord &r) {
  FileHandleMap *f =
      file_for(head_of(r), DYRN_KORV_RUSAGE_COUNTER_FILE);
  if (!f) return;
  std::FILE *s = f->file_handle;
  XmlNumbering &n = f->num;
  put(s, "  <ipdef>\n");
  n.KORVMetricID = 0;
  std::fprintf(s, "    <datadef label=\"%s\" id=\"%d\" listDisplay=\"true\" />\n",
               label(KORV_USER_TIME).c_str(), n.KORVMetricID++);
  for (int m = KORV_SYSTEM_TIME; m <= KORV_RU_NIVCSW; ++m)
    std::fprintf(s, "    <datadef label=\"%s\" id=\"%d\" display=\"true\" />\n",
                 label(m).c_str(), n.KORVMetricID++);
  put(s, "  </ipdef>\n");
  n.GetrusageMetricCount = n.KORVMetricID;
  n.KORVValueMetricID = 0;
  std::vector<std::string> t;
  if (!texts({r.label_index, r.info_index}, t)) {
    n.KORVValueMetricID = n.GetrusageMetricCount;
    put(s, kConvertError);
    return;
  }
  std::fprintf(s,
               "  <ip task=\"%d\" thread=\"%d\" label=\"%s\" >\n  <extra_info>\n%s</extra_info>\n",
               r.task_id, r.thread_id, t[0].c_str(), t[1].c_str());
  for (double v : {r.ru_utime, r.ru_stime})
    std::fprintf(s, "    <d id=\"%d\" v=\"%15.3f\" />\n", n.KORVValueMetricID++, v);
  const int64_t counts[] = {r.ru_maxrss, r.ru_ixrss,  r.ru_idrss,  r.ru_minflt,   r.ru_majflt,
                            r.ru_nswap,  r.ru_inblock, r.ru_oublock, r.ru_msgsnd, r.ru_msgrcv,
                            r.ru_nsignals, r.ru_nvcsw, r.ru_nivcsw};
  for (int64_t v : counts)
    std::fprintf(s, "    <d id=\"%d\" v=\"%15lld\" />\n", n.KORVValueMetricID++,
                 static_cast<long long>(v));
  put(s, "  </ip>\n");
}

void VizFiles::korv_group_map(const dyrn_korv_group_map &r) {
  FileHandleMap *f =
      file_for(head_of(r), DYRN_KORV_RUSAGE_COUNTER_FILE);
  if (!f) return;
  std::FILE *s = f->file_handle;
  XmlNumbering &n = f->num;
  put(s, "  <ipdef>\n");
  std::fprintf(s, "    <datadef label=\"%s\" id=\"%d\" listDisplay=\"true\" />\n",
               label(KORV_EXEC_TIME).c_str(), n.KORVMetricID++);
  for (int m : {KORV_INIT_TIME, KORV_OVERHEAD_TIME})
    std::fprintf(s, "    <datadef label=\"%s\" id=\"%d\" display=\"false\" />\n",
                 label(m).c_str(), n.KORVMetricID++);
  auto definition = [&](int index, const char *form) {
    const std::string *t = nullptr;
    if (strings_.convert_index_to_string(index, &t) == 0)
      std::fprintf(s, form, xml_escape(*t).c_str(), n.KORVMetricID);
    else
      std::fprintf(s, "Error: Failed to convert string index to strings. id=\"%d\" \n",
                   n.KORVMetricID);
    ++n.KORVMetricID;
  };
  for (int c = r.num_counter - 1; c >= 0; --c)
    definition(r.cinfo[c].counter_label_index,
               "    <datadef label=\"%s\" id=\"%d\" listDisplay=\"true\" />\n");
  for (int m = 0; m < r.num_derived_metrics; ++m)
    definition(r.minfo[m].metrics_label_index, "    <datadef label=\"%s\" id=\"%d\" />\n");
  put(s, "  </ipdef>\n");
}

void VizFiles::korv_counter(const dyrn_korv_counter_dataRecord &r) {
  FileHandleMap *f =
      file_for(head_of(r), DYRN_KORV_RUSAGE_COUNTER_FILE);
  if (!f) return;
  std::FILE *s = f->file_handle;
  XmlNumbering &n = f->num;
  if (n.resetKORVValueMetricID == -1)
    n.resetKORVValueMetricID = r.counter_group;
  else if (r.counter_group == n.resetKORVValueMetricID)
    n.KORVValueMetricID = n.GetrusageMetricCount;
  std::vector<std::string> t;
  if (!texts({r.label_index, r.file_index, r.counter_info_index}, t)) {
    n.KORVValueMetricID += 3 + r.num_counter + r.num_derived_metrics;  // the ids stay in step
    put(s, kConvertError);
    return;
  }
  std::fprintf(s,
               "  <ip task=\"%d\" thread=\"%d\" label=\"%s\" file=\"%s\" start=\"%d\" "
               "end=\"%d\" >\n",
               r.task_id, r.thread_id, t[0].c_str(), t[1].c_str(), r.region_start, r.region_end);
  std::fprintf(s, "  <extra_info>\n%s</extra_info>\n", t[2].c_str());
  for (double v : {r.exec_time, r.init_time, r.overhead_time})
    std::fprintf(s, "    <d id=\"%d\" v=\"%15.3f\" />\n", n.KORVValueMetricID++, v);
  for (int c = r.num_counter - 1; c >= 0; --c)
    std::fprintf(s, "    <d id=\"%d\" v=\"%15lld\" />\n", n.KORVValueMetricID++,
                 static_cast<long long>(r.counter[c]));
  for (int m = 0; m < r.num_derived_metrics; ++m)
    std::fprintf(s, "    <d id=\"%d\" v=\"%15.3f\" />\n", n.KORVValueMetricID++,
                 r.derived_metrics[m]);
  put(s, "  </ip>\n");
}

void VizFiles::vrel_definitions(FileHandleMap &f) {
  std::FILE *s = f.file_handle;
  XmlNumbering &n = f.num;
  n.VRELMetricID = 0;
  put(s, "<ipdef>\n");
  for (int m : {VREL_COUNT, VREL_TIME})
    std::fprintf(s, "<datadef label=\"%s\" id=\"%d\" listDisplay=\"true\" />\n",
                 label(m).c_str(), n.VRELMetricID++);
  for (int m : {VREL_TOTAL_REQUESTED, VREL_TOTAL_DELIVERED, VREL_MIN_REQUEST, VREL_MAX_REQUEST,
                VREL_RATE, VREL_SUSPEND_COUNT, VREL_SUSPEND_TIME, VREL_FWD_SEEK_AVG,
                VREL_BACK_SEEK_AVG})
    std::fprintf(s, "<datadef label=\"%s\" id=\"%d\" listDisplay=\"false\" />\n",
                 label(m).c_str(), n.VRELMetricID++);
  put(s, "</ipdef>\n");
  f.header_written = 1;
}

void VizFiles::vrel_summary(const void *record, int data_id) {
  const dyrn_record_head head = head_of(record);
  FileHandleMap *f = file_for(head, DYRN_VREL_SUMMARY_FILE);
  if (!f) return;
  std::FILE *s = f->file_handle;
  if (!f->header_written) vrel_definitions(*f);

  auto t1 = [s](int id, int32_t v) {
    std::fprintf(s, "<d id=\"%d\" v=\"%10ld\" />\n", id, static_cast<long>(v));
  };
  auto t2 = [s](int id, float v) { std::fprintf(s, "<d id=\"%d\" v=\"%8.2f\" />\n", id, v); };
  auto t3 = [s](int id, int64_t v) {
    std::fprintf(s, "<d id=\"%d\" v=\"%10lld\" />\n", id, static_cast<long long>(v));
  };
  // Label and file indices of the five layouts.
  int label_index = -1, file_index = -1;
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
  std::vector<std::string> t;
  if (!texts({label_index, file_index}, t)) {
    put(s, kConvertError);
    return;
  }
  std::fprintf(s,
               "<ip task=\"%d\" thread=\"\" label=\"%s\" file=\"\" parent=\"%s\" start=\"1\" "
               "end=\"1\">\n",
               head.task_id, t[0].c_str(), t[1].c_str());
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
  put(s, "</ip>\n");
}

void VizFiles::gmon(const unsigned char *record, int size) {
  const dyrn_record_head head = head_of(static_cast<const void *>(record));
  FileHandleMap *f = file_for(head, DYRN_GMON_FILE);
  if (!f) return;
  size_t from = 16;
  if (head.data_id == DYRN_GMON_SBUF_DATA) {
    if (size < 17) return;
    if (record[16] != 0) {
      static const unsigned char kZeros[12] = {};
      std::fwrite(kZeros, 1, sizeof kZeros, f->file_handle);
    }
    from = 17;
  }
  if (static_cast<size_t>(size) > from)
    std::fwrite(record + from, 1, static_cast<size_t>(size) - from, f->file_handle);
}

void VizFiles::close_dyrn_viz_files() {
  for (auto &f : files_) {
    if (!f->file_handle) continue;
    switch (f->file_type_id) {
      case DYRN_MPI_CALLSITE_SUMMARY_FILE: put(f->file_handle, "</mpidata>"); break;
      case DYRN_KORV_RUSAGE_COUNTER_FILE: put(f->file_handle, "</korvdata>"); break;
      case DYRN_OMP_PROFILE_FILE: put(f->file_handle, "</pompdata>"); break;
      case DYRN_VREL_SUMMARY_FILE: put(f->file_handle, "</vreldata>"); break;
      default: break;
    }
    std::fclose(f->file_handle);
    f->file_handle = nullptr;
  }
  files_.clear();
}

}  // namespace dyrn
