// The front end's output files per (world id, task id, file type), opened by the tasks'
// file-name records, and the XML visualisation files written into them: MPI call sites and
// summaries (mpidata), resource usage and counters (korvdata), OpenMP regions (pompdata) and
// I/O summaries (vreldata), plus the raw call-graph profile file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dyrn_records.h"
#include "file_index.h"
#include "output_file.h"
#include "record_tables.h"

namespace dyrn {

// Numbering of the counter and I/O definition blocks and of the counter values. Each file
// keeps its own, so that the records of several tasks may arrive interleaved and every
// file's values still carry the ids of its own definitions.
struct XmlNumbering {
  int VRELMetricID = 0;
  int KORVMetricID = 0;
  int KORVValueMetricID = 0;
  int resetKORVValueMetricID = -1;  // counter group of the file's first counter record
  int GetrusageMetricCount = 0;
};

struct FileHandleMap {
  int world_id = 0;
  int task_id = 0;
  int file_type_id = 0;     // dyrn_file_type
  int header_written = 0;   // 1 once the file's definition block is out
  int filename_index = -1;  // string index of the file's name
  std::unique_ptr<OutputFile> file;
  XmlNumbering num;
};

class VizFiles {
 public:
  VizFiles(const HeaderTable &headers, const StringTable &strings)
      : headers_(headers), strings_(strings) {}
  VizFiles(const VizFiles &) = delete;
  VizFiles &operator=(const VizFiles &) = delete;
  ~VizFiles() { close_dyrn_viz_files(); }

  // Makes the entry of the file-name record's task and type with its file; null without
  // memory or when the entry exists.
  FileHandleMap *insert_filehandle_map(const dyrn_filename_dataRecord &rec,
                                       std::unique_ptr<OutputFile> file);
  // The entry of the task and type, or null.
  FileHandleMap *get_file_handle(int world_id, int task_id, int file_type);
  size_t size() const { return files_.size(); }

  // The opening text of a new XML file (types 1, 3, 4 and 5; nothing for the others).
  void write_opening(FileHandleMap &f, const std::string &mpi_trace_name);

  // Entries, each written to the file of the record's task and kind (dropped without one).
  void mpi_callsite(const dyrn_mpi_callsite_dataRecord &r);
  void mpi_summary(const dyrn_mpi_summary_dataRecord &r);
  void omp_region(const dyrn_omp_funcloop_dataRecord &r);
  void korv_rusage(const dyrn_korv_getrusage_dataRecord &r);
  // num_counter and num_derived_metrics already bounded by what the record carries.
  void korv_group_map(const dyrn_korv_group_map &r);
  void korv_counter(const dyrn_korv_counter_dataRecord &r);
  // Records 1015 to 1019 (the record copied into its full layout).
  void vrel_summary(const void *record, int data_id);
  // Records 1038 to 1040 of the call-graph profile file.
  void gmon(const unsigned char *record, int size);

  // Closing root tags (without a newline), close, forget every entry.
  void close_dyrn_viz_files();

 private:
  FileHandleMap *file_for(const dyrn_record_head &h, int file_type);
  // The escaped texts of the indices into out; false (message 10) when one is unknown.
  bool texts(std::initializer_list<int> indices, const std::string **out) const;
  const std::string &label(int metrics_id) const { return headers_.escaped_label(metrics_id); }
  void vrel_definitions(FileHandleMap &f);

  const HeaderTable &headers_;
  const StringTable &strings_;
  std::unordered_map<FileKey, FileHandleMap, FileKeyHash> files_;  // owns the entries
  FileIndex index_;  // finds them
  std::vector<FileKey> order_;  // in order of creation
};

}  // namespace dyrn
