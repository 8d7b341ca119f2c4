// The binary trace files of the front end, assembled from hand-built records and store files
// and compared byte by byte with layouts built here from the file formats.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <tuple>
#include <vector>

#include "dispatch_records.h"
#include "store_files.h"
#include "temp_dir.h"

using namespace fe_test;
using dyrn::RecordDispatch;

namespace {

// Expected file contents, appended in order and patched in place.
struct Bytes {
  std::string b;
  template <class T>
  Bytes &put(T v) {
    b.append(reinterpret_cast<const char *>(&v), sizeof v);
    return *this;
  }
  Bytes &raw(const std::string &s) {
    b += s;
    return *this;
  }
  Bytes &text(const std::string &s) {  // one length byte, then the text
    put(static_cast<uint8_t>(s.size()));
    return raw(s);
  }
  template <class T>
  void patch(size_t pos, T v) {
    b.replace(pos, sizeof v, reinterpret_cast<const char *>(&v), sizeof v);
  }
  int32_t pos() const { return static_cast<int32_t>(b.size()); }
  // An open information of open n at time t, appended; its position.
  int32_t open_info(int n, float t, const std::string &name) {
    const int32_t at = pos();
    put<uint8_t>(4).put<uint8_t>(uint8_t(n)).put<uint8_t>(uint8_t(n)).put<uint8_t>(20);
    put(t).put(t).put<int32_t>(-1).text(name);
    return at;
  }
};

dyrn::DispatchSetup backends(int count_bes, int store = MEMORY_STORE) {
  dyrn::DispatchSetup s;
  s.count_bes = count_bes;
  s.trace_store = store;
  return s;
}

class TraceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(old_cwd_.c_str()), 0); }

  static dyrn::DispatchSetup setup(int count_bes, int store = MEMORY_STORE) {
    return backends(count_bes, store);
  }

  TempDir dir_;
  std::string old_cwd_;
};

dyrn_mpi_caller_start tstart(int task, double t) {
  auto r = head<dyrn_mpi_caller_start>(DYRN_MPI_CALLER_TSTART_DATA, task);
  r.tstart = t;
  return r;
}

eventRecord event(int task, int ev, double tbeg, double tend, int bytes, int caller) {
  auto r = head<eventRecord>(DYRN_TRACE_DATA, task);
  r.event = ev, r.tbeg = tbeg, r.tend = tend, r.bytes = bytes, r.caller = caller;
  r.parent = 77, r.src = 1, r.dest = 2;  // not carried into the trace file
  return r;
}

// The 32-byte trace event: tbeg, tend, bytes, event, caller, task.
void put_event(Bytes &b, const eventRecord &e) {
  b.put(e.tbeg).put(e.tend).put(e.bytes).put(e.event).put(e.caller).put(e.task_id);
}

TEST_F(TraceFilesTest, MpiTraceFromInterimFiles) {
  RecordDispatch d(setup(4));
  text(d, 1, "job.mpt");
  text(d, 2, "src/a.c");
  text(d, 3, std::string(250, 'n'));
  file_name(d, 0, DYRN_MPI_TRACE_FILE, 1);

  const auto e1 = event(1, 5, 0.5, 0.75, 64, 1), e2 = event(1, 6, 1.0, 1.5, 0, 0);
  const auto e3 = event(3, 7, 2.0, 2.25, 8, 2);
  auto count = head<dyrn_mpi_caller_count>(DYRN_MPI_CALLER_COUNT_DATA, 1);
  count.caller_count = 2;
  auto info = head<dyrn_mpi_caller_info>(DYRN_MPI_CALLER_INFO_DATA, 1);
  info.file_index = 2, info.line_num = 42;
  auto unknown = head<dyrn_mpi_caller_info>(DYRN_MPI_CALLER_INFO_DATA, 3);
  unknown.file_index = 99, unknown.line_num = 7;
  auto longname = head<dyrn_mpi_caller_info>(DYRN_MPI_CALLER_INFO_DATA, 3);
  longname.file_index = 3, longname.line_num = 8;

  send(d, tstart(3, 0.25));
  send(d, tstart(1, 0.125));
  send(d, count);
  send(d, info);
  send(d, e1);
  send(d, e3);
  send(d, unknown);
  send(d, longname);
  send(d, e2);
  send(d, tstart(9, 1.0));  // no slot for task 9: dropped
  // The interim files live in a directory of their own, private to the run.
  const std::string interim = d.traces().interim_dir();
  ASSERT_FALSE(interim.empty());
  struct stat st {};
  ASSERT_EQ(lstat(interim.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(access((interim + "/tmp_mpi_0_1.tr").c_str(), F_OK), 0);
  EXPECT_EQ(access((interim + "/tmp_mpi_0_3.tr").c_str(), F_OK), 0);
  EXPECT_NE(access((interim + "/tmp_mpi_0_9.tr").c_str(), F_OK), 0);
  d.complete_trace_files(nullptr);

  Bytes want;
  want.put<int32_t>(90).put<int32_t>(79).put<int32_t>(86).put<int32_t>(4);
  want.put<int64_t>(0).put<int64_t>(2).put<int64_t>(0).put<int64_t>(1);
  // Task 1, then task 3, each in arrival order.
  want.put<int32_t>(1).put(0.125).put<int32_t>(2);
  want.raw("src/a.c").raw(std::string(200 - 7, '\0')).put<int32_t>(42);
  put_event(want, e1);
  put_event(want, e2);
  want.put<int32_t>(3).put(0.25);
  put_event(want, e3);
  want.raw("Invalid filename").raw(std::string(200 - 16, '\0')).put<int32_t>(7);
  want.raw(std::string(199, 'n')).raw(std::string(1, '\0')).put<int32_t>(8);
  EXPECT_EQ(slurp("job.mpt"), want.b);
  EXPECT_NE(access(interim.c_str(), F_OK), 0);  // files and directory are gone
}

// The interim files are no fixed names in the working directory: a link planted under the
// old name leads nowhere, and two runs in one directory keep their tasks' data apart.
TEST_F(TraceFilesTest, InterimFilesArePrivateToTheRun) {
  std::ofstream("victim") << "precious";
  ASSERT_EQ(symlink("victim", "tmp_mpi_0_1.tr"), 0);
  RecordDispatch a(setup(2)), b(setup(2));
  text(a, 1, "a.mpt");
  text(b, 1, "b.mpt");
  file_name(a, 0, DYRN_MPI_TRACE_FILE, 1);
  file_name(b, 0, DYRN_MPI_TRACE_FILE, 1);
  const auto ea = event(1, 5, 1.0, 2.0, 64, 0), eb = event(1, 6, 3.0, 4.0, 32, 0);
  send(a, tstart(1, 0.5));
  send(b, tstart(1, 0.25));
  send(a, ea);
  send(b, eb);
  ASSERT_NE(a.traces().interim_dir(), b.traces().interim_dir());
  a.complete_trace_files(nullptr);
  b.complete_trace_files(nullptr);
  for (auto [file, start, e] : {std::tuple{"a.mpt", 0.5, ea}, std::tuple{"b.mpt", 0.25, eb}}) {
    Bytes want;
    want.put<int32_t>(90).put<int32_t>(79).put<int32_t>(86).put<int32_t>(2);
    want.put<int64_t>(0).put<int64_t>(1).put<int32_t>(1).put(start);
    put_event(want, e);
    EXPECT_EQ(slurp(file), want.b) << file;
  }
  EXPECT_EQ(slurp("victim"), "precious");
  EXPECT_TRUE(a.traces().interim_dir().empty());
  EXPECT_TRUE(b.traces().interim_dir().empty());
}

TEST_F(TraceFilesTest, MpiTraceFromStoreRegions) {
  // The MPI store as the agents leave it: back end 3 and back end 0 wrote their regions.
  std::FILE *store = std::tmpfile();
  ASSERT_TRUE(store);
  const auto e3 = event(3, 9, 3.0, 3.5, 16, 1);
  Bytes r3;
  r3.put<int32_t>(3).put(0.5);
  put_event(r3, e3);
  Bytes r0;
  r0.put<int32_t>(4);  // a caller count
  auto region = [&](int b, const Bytes &data, int64_t events) {
    Bytes h;
    h.put<int64_t>(16 + data.b.size()).put(events);
    fseeko(store, static_cast<off_t>(b) * dyrn::kStoreRegionBytes, SEEK_SET);
    std::fwrite(h.b.data(), 1, h.b.size(), store);
    std::fwrite(data.b.data(), 1, data.b.size(), store);
  };
  region(3, r3, 1);
  region(0, r0, 0);
  region(1, r0, 5);  // not listed: not copied
  fseeko(store, 4L * dyrn::kStoreRegionBytes, SEEK_SET);
  const int32_t end_mark = -1;
  std::fwrite(&end_mark, 4, 1, store);
  std::fflush(store);

  RecordDispatch d(setup(4, FILE_STORE));
  text(d, 1, "store.mpt");
  file_name(d, 0, DYRN_MPI_TRACE_FILE, 1);
  for (int agent : {3, 0}) {
    auto m = head<dyrn_metric_dataRecord>(DYRN_MPI_TRACE_METRIC_DATA, agent);
    send(d, m);
  }
  // Task 2's records passed agents that do not write the store.
  const auto e2 = event(2, 1, 0.0, 0.5, 0, 0);
  send(d, tstart(2, 0.0));
  send(d, e2);
  d.complete_trace_files(store);
  std::fclose(store);

  Bytes want;
  want.put<int32_t>(90).put<int32_t>(79).put<int32_t>(86).put<int32_t>(4);
  want.put<int64_t>(0).put<int64_t>(0).put<int64_t>(1).put<int64_t>(1);
  want.raw(r3.b).raw(r0.b);
  want.put<int32_t>(2).put(0.0);
  put_event(want, e2);
  EXPECT_EQ(slurp("store.mpt"), want.b);
  EXPECT_TRUE(d.traces().interim_dir().empty());
}

// Records of one task's I/O trace, as the trace module sends them.
struct IoRecords {
  RecordDispatch &d;
  int task;
  void header4() {
    auto r = head<dyrn_vrel_trace_header4>(DYRN_VREL_TR_FILE_DATA4, task);
    r.code = 7, r.version = 'A', r.bigendian = 0, r.group_levels = 3;
    r.first_open_pos = r.last_open_pos = r.first_member_pos = r.last_member_pos = -1;
    send(d, r);
  }
  void table(int level, int max, int name) {
    auto r = head<dyrn_vrel_trace_table>(DYRN_VREL_TR_TABLE_DATA, task);
    r.code = 2, r.level = uint8_t(level), r.ival_max = uint8_t(max), r.name_index = name;
    send(d, r);
  }
  void desc(int level, int ival, int entries, int name, int formulas, int colours) {
    auto r = head<dyrn_vrel_trace_table_desc>(DYRN_VREL_TR_TABLE_DESC_DATA, task);
    r.code = 3, r.level = uint8_t(level), r.ival = uint8_t(ival), r.num_entry = uint8_t(entries);
    r.name_index = name, r.num_formula = uint8_t(formulas), r.num_color = uint8_t(colours);
    send(d, r);
  }
  void column(int name, int type, int ex0 = 0, int ex1 = 0, int ex2 = 0) {
    auto r = head<dyrn_vrel_trace_column_desc>(DYRN_VREL_TR_TABLE_COLUMN_DESC_DATA, task);
    r.name_index = name, r.type = uint8_t(type);
    r.compute_ex0 = uint8_t(ex0), r.compute_ex1 = uint8_t(ex1), r.compute_ex2 = uint8_t(ex2);
    send(d, r);
  }
  void open(int n, float start, int date_index) {
    auto r = head<dyrn_vrel_open>(DYRN_VREL_TR_OPEN_DATA, task);
    r.offset_index = n, r.code = 4, r.file = r.mod_pos = uint8_t(n), r.type = 20;
    r.start = r.finish = start, r.next_open_pos = -1, r.date_stamp_index = date_index;
    send(d, r);
  }
  void update(int n) {
    auto r = head<dyrn_vrel_tr_update>(DYRN_VREL_TR_UPDATE_DATA, task);
    r.offset_index = n, r.nskip = 146, r.ntypes = 8;
    send(d, r);
  }
  void stuff(int n, int array_offset, int count, float time, int code, int name) {
    auto r = head<dyrn_vrel_tr_stuff>(DYRN_VREL_TR_STUFF_DATA, task);
    r.offset_index = n, r.array_offset = array_offset, r.count = count, r.time = time;
    r.code = uint8_t(code), r.name_index = name;
    send(d, r);
  }
};

TEST_F(TraceFilesTest, IoTraceFileRebuiltFromRecords) {
  RecordDispatch d(setup(2));
  const char *names[] = {"", "t0.iot", "file name", "data.in", "read", "start", "new_pos",
                         "rate", "data.in [01:02:03  04-05-2026]", "preread", "second [x]"};
  for (int i = 1; i < 11; ++i) text(d, i, names[i]);
  file_name(d, 0, DYRN_VREL_TRACE_FILE, 1);
  IoRecords io{d, 0};
  Bytes want;

  io.header4();
  want.put<uint8_t>(7).put<uint8_t>('A').put<uint8_t>(0).put<uint8_t>(3);
  want.put<int32_t>(0).put<int32_t>(-1).put<int32_t>(-1).put<int32_t>(-1).put<int32_t>(-1);
  io.table(0, 127, 2);
  want.put<uint8_t>(2).put<uint8_t>(0).put<uint8_t>(0).put<uint8_t>(127).text("file name");

  // Two table descriptions, chained through the header and their next fields.
  const int32_t desc1 = want.pos();
  io.desc(0, 0, 0, 3, 0, 0);
  want.put<uint8_t>(3).put<uint8_t>(0).put<uint8_t>(0).put<uint8_t>(0).put<int32_t>(0);
  want.put<uint8_t>(0).put<uint8_t>(0).text("data.in");
  const int32_t desc2 = want.pos();
  io.desc(2, 0, 2, 4, 1, 1);
  want.put<uint8_t>(3).put<uint8_t>(2).put<uint8_t>(0).put<uint8_t>(2).put<int32_t>(0);
  want.put<uint8_t>(1).put<uint8_t>(1).text("read");
  want.patch(desc1 + 4, desc2);
  want.patch(16, desc1);  // first_member_pos
  want.patch(20, desc2);  // last_member_pos

  // Columns: a computed one (type 9) carries three more bytes.
  io.column(5, 3);
  want.text("start").put<uint8_t>(3);
  io.column(6, 9, 10, 2, 3);
  want.text("new_pos").put<uint8_t>(9).put<uint8_t>(10).put<uint8_t>(2).put<uint8_t>(3);
  auto formula = head<dyrn_vrel_trace_formula>(DYRN_VREL_TR_FORMULA_DATA, 0);
  formula.name_index = 7, formula.data_len = 3;
  formula.data[0] = 1, formula.data[1] = 2, formula.data[2] = 3;
  send(d, formula);
  want.text("rate").put<uint8_t>(3).raw("\x01\x02\x03");
  auto colour = head<dyrn_vrel_trace_color>(DYRN_VREL_TR_RGB_DATA, 0);
  colour.red = 255, colour.green = 0, colour.blue = 9;
  send(d, colour);
  want.put<int32_t>(255).put<int32_t>(0).put<int32_t>(9);

  // The first open with its summary block.
  io.open(0, 1.5f, 8);
  const int32_t open1 = want.open_info(0, 1.5f, names[8]);
  want.patch(4, int32_t{1});
  want.patch(8, open1);
  want.patch(12, open1);
  const size_t summary = want.b.size();
  io.update(0);
  want.put<int64_t>(146).put<int32_t>(8);
  io.stuff(0, 12, 5, 0.5f, 0, 4);
  want.put<int32_t>(5).put(0.5f).put<uint8_t>(0).text("read");
  io.stuff(0, 26, 1, 0.25f, 10, 9);
  want.put<int32_t>(1).put(0.25f).put<uint8_t>(10).text("preread");
  ASSERT_EQ(want.b.size(), summary + 26 + 17);

  // Events: the times come before position and count in the file entries.
  auto e1 = head<dyrn_vrel_trc1_dataRecord>(DYRN_VREL_TRC1_DATA, 0);
  e1.code = 4, e1.type = 0, e1.offset = 4096, e1.nbytes = 512, e1.queue = 2.0f;
  e1.queue_delta = 0.125f;
  send(d, e1);
  want.put<uint8_t>(4).put<uint8_t>(0).put<uint8_t>(0).put<uint8_t>(0);
  want.put(2.0f).put(0.125f).put<int64_t>(4096).put<int64_t>(512);
  auto e2 = head<dyrn_vrel_trc2_dataRecord>(DYRN_VREL_TRC2_DATA, 0);
  e2.code = 4, e2.type = 10, e2.offset = 8192, e2.nbytes = 1024, e2.queue = 3.0f;
  e2.queue_delta = 0.5f, e2.suspend_start = 3.25f, e2.suspend_delta = 0.25f;
  e2.async_start = 3.5f, e2.async_delta = 1.0f;
  send(d, e2);
  want.put<uint8_t>(4).put<uint8_t>(0).put<uint8_t>(0).put<uint8_t>(10);
  want.put(3.0f).put(0.5f).put<int64_t>(8192).put<int64_t>(1024);
  want.put(3.25f).put(0.25f).put(3.5f).put(1.0f);
  auto e3 = head<dyrn_vrel_trc3_dataRecord>(DYRN_VREL_TRC3_DATA, 0);
  e3.code = 4, e3.type = 15, e3.old_size = 10, e3.new_size = 20, e3.last_size_time = 1.0f;
  e3.start = 4.0f, e3.finish = 4.5f;
  send(d, e3);
  want.put<uint8_t>(4).put<uint8_t>(0).put<uint8_t>(0).put<uint8_t>(15);
  want.put(1.0f).put(4.0f).put(4.5f).put<int64_t>(10).put<int64_t>(20);

  // A description whose name is unknown: only the marker text, and no link.
  testing::internal::CaptureStderr();
  io.desc(0, 1, 0, 999, 0, 0);
  want.raw("Invalid string");
  // The second open links behind the first and raises the open count.
  io.open(1, 5.0f, 10);
  const int32_t open2 = want.open_info(1, 5.0f, "second [x]");
  want.patch(open1 + 12, open2);
  want.patch(4, int32_t{2});
  want.patch(12, open2);
  io.update(1);
  want.put<int64_t>(146).put<int32_t>(8);
  io.stuff(1, 12, 2, 1.0f, 0, 4);
  want.put<int32_t>(2).put(1.0f).put<uint8_t>(0).text("read");
  // The close rewrites the first open's summary in place.
  io.stuff(0, 12, 6, 0.75f, 0, 4);
  want.patch(summary + 12, int32_t{6});
  want.patch(summary + 16, 0.75f);
  // A task without a trace file, and one without a slot, write nothing here.
  text(d, 11, "t5.iot");
  file_name(d, 5, DYRN_VREL_TRACE_FILE, 11);
  IoRecords{d, 1}.open(0, 1.0f, 8);
  IoRecords{d, 5}.open(0, 1.0f, 8);
  // An open number seen before is linked and written, but keeps its first summary position.
  io.open(1, 6.0f, 10);
  const int32_t open3 = want.open_info(1, 6.0f, "second [x]");
  want.patch(open2 + 12, open3);
  want.patch(4, int32_t{3});
  want.patch(12, open3);
  const std::string err = testing::internal::GetCapturedStderr();
  d.close_dyrn_viz_files();

  EXPECT_EQ(slurp("t0.iot"), want.b);
  EXPECT_NE(err.find("7316-994 Task 0: open_file_num 1 exists!!"), std::string::npos) << err;
  EXPECT_EQ(slurp("t5.iot"), "");
}

// Positions that come from a task are held to the file: a header whose last positions lie
// near 2^31 (linking there would overflow and land elsewhere), a summary entry two gigabytes
// past its block or over the block's head, a summary whose length no layout has. The links
// start anew at the entries really written, the bad entries are dropped with a message, and
// the file keeps its size.
TEST_F(TraceFilesTest, PositionsFromTheTaskStayInTheFile) {
  RecordDispatch d(setup(1));
  text(d, 1, "t.iot");
  text(d, 2, "data.in");
  text(d, 3, "read");
  file_name(d, 0, DYRN_VREL_TRACE_FILE, 1);
  IoRecords io{d, 0};
  auto h = head<dyrn_vrel_trace_header4>(DYRN_VREL_TR_FILE_DATA4, 0);
  h.code = 7, h.version = 'A', h.group_levels = 3;
  h.first_open_pos = h.first_member_pos = -1;
  h.last_member_pos = 0x7ffffffd, h.last_open_pos = 0x7ffffff0;
  send(d, h);
  Bytes want;
  want.put<uint8_t>(7).put<uint8_t>('A').put<uint8_t>(0).put<uint8_t>(3);
  want.put<int32_t>(0).put<int32_t>(-1).put<int32_t>(0x7ffffff0).put<int32_t>(-1);
  want.put<int32_t>(0x7ffffffd);

  testing::internal::CaptureStderr();
  const int32_t desc = want.pos();
  io.desc(0, 0, 0, 2, 0, 0);
  want.put<uint8_t>(3).put<uint8_t>(0).put<uint8_t>(0).put<uint8_t>(0).put<int32_t>(0);
  want.put<uint8_t>(0).put<uint8_t>(0).text("data.in");
  want.patch(16, desc);
  want.patch(20, desc);
  io.open(0, 1.0f, 2);
  const int32_t open = want.open_info(0, 1.0f, "data.in");
  want.patch(4, int32_t{1});
  want.patch(8, open);
  want.patch(12, open);
  const size_t summary = want.b.size();
  io.update(0);
  want.put<int64_t>(146).put<int32_t>(8);
  io.stuff(0, 2000000000, 1, 1.0f, 0, 3);  // two gigabytes past the block
  io.stuff(0, 0, 1, 1.0f, 0, 3);           // over nskip
  io.stuff(0, 145, 1, 1.0f, 0, 3);         // running past the block's end
  auto bad = head<dyrn_vrel_tr_update>(DYRN_VREL_TR_UPDATE_DATA, 0);
  bad.offset_index = 0, bad.nskip = 1LL << 40, bad.ntypes = 8;
  send(d, bad);
  io.stuff(0, 12, 5, 0.5f, 0, 3);  // in its place
  want.put<int32_t>(5).put(0.5f).put<uint8_t>(0).text("read");
  // An entry of the block not written yet reads as zeros.
  io.stuff(0, 40, 1, 0.25f, 1, 3);
  want.raw(std::string(summary + 40 - want.b.size(), '\0'));
  want.put<int32_t>(1).put(0.25f).put<uint8_t>(1).text("read");
  d.close_dyrn_viz_files();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(slurp("t.iot"), want.b);
  EXPECT_EQ(count(err, "7316-984 Invalid Header/Data 1037.\n"), 1u) << err;  // once per kind
  EXPECT_EQ(count(err, "7316-984 Invalid Header/Data 1036.\n"), 1u) << err;
  for (int id : {1031, 1035})
    EXPECT_NE(err.find("Record of task 0 of world 0 not linked into its file's chain: type " +
                       std::to_string(id)),
              std::string::npos) << id << err;
  for (int id : {1036, 1037})
    EXPECT_NE(err.find("Record of task 0 of world 0 dropped: type " + std::to_string(id)),
              std::string::npos) << id << err;
  EXPECT_NE(err.find("3 records of task 0 of world 0 dropped in all: type 1037."),
            std::string::npos) << err;
}

// A record for an unknown open, records before their task's start record, names that cannot
// be created: each costs only that record or that file, with the reason and a line naming
// the task and the record, once per task and kind, and a total at the end. The other task's
// files are whole, and the run goes on.
TEST_F(TraceFilesTest, OneTasksBadRecordsCostOnlyThoseRecords) {
  std::ofstream("blocker") << "x";  // a plain file where a directory would have to be
  RecordDispatch d(setup(2));
  text(d, 1, "blocker/job.mpt");
  text(d, 2, "blocker/t0.viz");
  text(d, 3, "t1.iot");
  text(d, 4, "t1.viz");
  text(d, 5, "read");
  testing::internal::CaptureStderr();
  file_name(d, 0, DYRN_MPI_TRACE_FILE, 1);
  file_name(d, 0, DYRN_KORV_RUSAGE_COUNTER_FILE, 2);
  file_name(d, 1, DYRN_VREL_TRACE_FILE, 3);
  file_name(d, 1, DYRN_KORV_RUSAGE_COUNTER_FILE, 4);
  for (int i = 0; i < 3; ++i) send(d, event(0, 1, 0, 1, 0, 0));  // task 0 never started
  IoRecords io{d, 1};
  io.header4();
  io.update(3);  // open 3 was never announced
  io.stuff(3, 12, 1, 1.0f, 0, 5);
  auto ru = head<dyrn_korv_getrusage_dataRecord>(DYRN_KORV_GETRUSAGE_DATA, 1);
  ru.label_index = ru.info_index = 5;
  send(d, ru);
  send(d, tstart(1, 0.5));
  send(d, event(1, 2, 0.5, 0.75, 8, 0));
  EXPECT_EQ(d.fatal_status(), 0);
  EXPECT_EQ(d.records_dropped(), 7);  // two file names, three events, the summary
  d.complete_trace_files(nullptr);
  d.close_dyrn_viz_files();
  const std::string err = testing::internal::GetCapturedStderr();

  for (const char *line : {"7316-993 fopen blocker/job.mpt failed... exiting.\n",
                           "7316-993 fopen blocker/t0.viz failed... exiting.\n",
                           "7316-981 get_interim_tracefd failed.\n",
                           "7316-971 Record of task 0 of world 0 dropped: type 1001.\n",
                           "7316-971 Record of task 0 of world 0 dropped: type 1042.\n",
                           "7316-971 Record of task 1 of world 0 dropped: type 1036.\n",
                           "7316-971 Record of task 1 of world 0 dropped: type 1037.\n",
                           "7316-971 3 records of task 0 of world 0 dropped in all: type 1001.\n"})
    EXPECT_EQ(count(err, line), 1u) << line << err;
  EXPECT_EQ(count(err, "7316-995 Task 1: No file open for open_file_num 3!!\n"), 2u);  // 1036, 1037
  EXPECT_EQ(access("job.mpt", F_OK), -1);
  const std::string korv = slurp("t1.viz");
  EXPECT_NE(korv.find("<ip task=\"1\""), std::string::npos) << korv;
  EXPECT_TRUE(well_formed("t1.viz"));
  EXPECT_EQ(slurp("t1.iot").size(), 24u);  // the header, nothing of the unknown open
  EXPECT_TRUE(d.traces().interim_dir().empty());
  EXPECT_EQ(std::system("test -z \"$(ls -A | grep -v -x -e blocker -e t1.viz -e t1.iot)\""), 0);
}

}  // namespace
