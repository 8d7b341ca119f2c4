// Fuzz target: the front end's record dispatch. An input is a stream of records (see
// fuzz::Records) as the runtime's callback hands them over from the tasks of a 4-task job;
// at its end the trace files are completed and the XML files closed, as at the end of a
// run, and every XML file written must be well formed.
//
// File names are the harness's own: a file-name record is pointed at a name made here
// (string indices from kNameBase on are the harness's), so the files land in the working
// directory whatever the input; every other text stays the input's, for the escaping.
#include <libxml/parser.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dyrn_records.h"
#include "fuzz_support.h"
#include "record_dispatch.h"

namespace {

constexpr int kTasks = 4;
constexpr int32_t kNameBase = 0x40000000;

int32_t i32(const std::vector<uint8_t> &r, size_t off) {
  int32_t v = 0;
  if (off + 4 <= r.size()) std::memcpy(&v, r.data() + off, 4);
  return v;
}

bool is_xml_type(int type) {
  return type == DYRN_MPI_CALLSITE_SUMMARY_FILE || type == DYRN_KORV_RUSAGE_COUNTER_FILE ||
         type == DYRN_OMP_PROFILE_FILE || type == DYRN_VREL_SUMMARY_FILE;
}

// The runtime's send and discard orders, answered as by a runtime with no back end left
// after the group.
int group_create(int, const int *, int *group) { return *group = 1, 0; }
int bcast(int, int, int, void **, int *) { return 0; }
int group_operate(int, int, int, int *) { return dyrn::kNoBackendLeft; }

void send_name(int32_t index, const std::string &name) {
  dyrn_string_dataRecord s{};
  s.data_id = DYRN_STRING_DATA;
  s.string_table_index = index;
  std::memcpy(s.string, name.data(), name.size());
  dyrn::process_data(&s, sizeof s);
}

struct Run {
  std::vector<std::pair<std::string, int>> files;  // name, type
  std::string last_io_trace;

  // A file-name record pointed at a name of the harness.
  void name_file(std::vector<uint8_t> &r) {
    r.resize(sizeof(dyrn_filename_dataRecord), 0);
    dyrn_filename_dataRecord f;
    std::memcpy(&f, r.data(), sizeof f);
    const int type = f.file_type;
    std::string name;
    if (f.filename_index != -1) {
      static const std::map<int, const char *> ext = {
          {DYRN_MPI_CALLSITE_SUMMARY_FILE, ".mpi.viz"}, {DYRN_MPI_TRACE_FILE, ".mpt"},
          {DYRN_KORV_RUSAGE_COUNTER_FILE, ".korv.viz"}, {DYRN_OMP_PROFILE_FILE, ".omp.viz"},
          {DYRN_VREL_SUMMARY_FILE, ".vrel.viz"},      {DYRN_VREL_TRACE_FILE, ".iot"},
          {DYRN_GMON_FILE, ".gmon"}};
      const auto e = ext.find(type);
      name = "f" + std::to_string(files.size()) + (e != ext.end() ? e->second : ".bin");
      f.filename_index = kNameBase + static_cast<int32_t>(files.size());
      send_name(f.filename_index, name);
    } else if (type == DYRN_VREL_TRACE_FILE) {
      name = last_io_trace;  // "the previous name"
    }
    if (!name.empty()) {
      files.emplace_back(name, type);
      if (type == DYRN_VREL_TRACE_FILE) last_io_trace = name;
    }
    std::memcpy(r.data(), &f, sizeof f);
  }
};

// A file the front end did not create (a second file-name record of a task and kind is
// refused) has nothing to check.
void check_well_formed(const std::string &name) {
  if (access(name.c_str(), F_OK) != 0) return;
  xmlDocPtr doc = xmlReadFile(name.c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc != nullptr) {
    xmlFreeDoc(doc);
    return;
  }
  std::string text;
  if (FILE *f = std::fopen(name.c_str(), "r")) {
    char buf[2048];
    text.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  fuzz::fault("%s is not well-formed XML; it begins:\n%s", name.c_str(), text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz::enter_work_dir("dispatch", argc, argv);
  xmlInitParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dyrn::DispatchSetup setup;
  setup.count_bes = kTasks;
  setup.excount = 1;
  setup.orders = {group_create, bcast, group_operate};
  dyrn::dispatch_setup(setup);
  Run run;
  fuzz::Records records(data, size);
  for (std::span<const uint8_t> r; records.next(r);) {
    std::vector<uint8_t> rec(r.begin(), r.end());
    const int32_t id = i32(rec, 0);
    if (id == DYRN_STRING_DATA && i32(rec, 16) >= kNameBase) continue;
    if (id == DYRN_FILENAME_DATA) run.name_file(rec);
    dyrn::process_data(rec.data(), static_cast<int>(rec.size()));
  }
  dyrn::complete_trace_files(nullptr);
  dyrn::close_dyrn_viz_files();
  for (const auto &[name, type] : run.files)
    if (is_xml_type(type)) check_well_formed(name);
  fuzz::empty_work_dir();
  return 0;
}
