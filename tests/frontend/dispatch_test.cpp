// Record dispatch into the XML visualisation files: hand-built records through one
// dispatcher, the files read back and checked with xmllint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "dispatch_records.h"
#include "temp_dir.h"

using namespace fe_test;
using dyrn::RecordDispatch;

namespace {

// Runs each test inside its own temporary directory. The file names in the tests' records are
// relative, so the dispatcher's output and the tests' own slurp and access calls all resolve
// there.
class Dispatch : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test writes its files into the
  // directory the program was started from.
  void SetUp() override {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  }
  // Runs before the members are destroyed, so the process has left dir_ by the time its destructor
  // runs. The saved path is absolute, so this also works from a subdirectory.
  void TearDown() override { EXPECT_EQ(chdir(old_cwd_.c_str()), 0); }

  // Static, so that a lambda without captures can call it too. Tests that care about the back-end
  // lists pass their own numbers; the others take the defaults.
  static dyrn::DispatchSetup setup(int count_bes = 4, int excount = 10) {
    dyrn::DispatchSetup s;
    s.count_bes = count_bes;
    s.excount = excount;
    return s;
  }

  TempDir dir_;
  std::string old_cwd_;
};

// The value ids of the <d> lines in a text, in order.
std::vector<int> value_ids(const std::string &text) {
  std::vector<int> ids;
  // Whitespace is required right after "<d", so <datadef> lines do not match, while both "<d id="
  // and "<d  id=" do. The pattern is compiled once and kept for later calls.
  static const std::regex d(R"re(<d\s+id="(\d+)")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), d); it != std::sregex_iterator();
       ++it)
    ids.push_back(std::stoi((*it)[1]));
  return ids;
}

// Checks a whole MPI file against a literal text: root element, definition block, one call-site
// entry, one summary entry and the closing tag, with markup characters in the label, file and
// parent texts.
TEST_F(Dispatch, MpiFileWholeWithEscapedTexts) {
  RecordDispatch d(setup());
  header(d, 8, MPI_CALL_COUNT, "Call Count", DYRN_TOOL_MPI);
  header(d, 8, MPI_CALL_TIME, "Call Time", DYRN_TOOL_MPI);
  header(d, 8, MPI_CALL_BYTES, "Call \"Bytes\"", DYRN_TOOL_MPI);
  text(d, 1, "T0");
  text(d, 2, "MPI_Send");
  text(d, 3, "a&b.c");
  text(d, 4, "<top>");
  text(d, 9, "trace.mpt");
  text(d, 10, "task0.mpi.viz");
  file_name(d, 0, DYRN_MPI_TRACE_FILE, 9);
  // The trace file is named first; its name has to turn up in the trace attribute of this file's
  // root element.
  file_name(d, 0, DYRN_MPI_CALLSITE_SUMMARY_FILE, 10);

  auto cs = head<dyrn_mpi_callsite_dataRecord>(DYRN_MPI_CALLSITE_DATA, 0);
  cs.call_count = 3, cs.call_time = 1.5, cs.call_bytes = 1024, cs.start_line = 10;
  cs.end_line = 12, cs.thread_index = 1, cs.label_index = 2, cs.file_index = 3;
  // An index of -1 means that there is no text: the entry is expected to have path="".
  cs.srcdir_index = -1, cs.parent_index = 4;
  send(d, cs);
  // This record sets no file and no line numbers, yet its entry has the attributes all the same,
  // as file="" with start and end "0".
  auto sum = head<dyrn_mpi_summary_dataRecord>(DYRN_MPI_SUMMARY_DATA, 0);
  sum.func_count = 2, sum.func_time = 0.25, sum.func_bytes = 8;
  sum.thread_index = 1, sum.label_index = 2, sum.parent_index = 4;
  send(d, sum);
  d.complete_trace_files(nullptr);
  // The files are read back only after this call, because the expected text ends with the closing
  // tag.
  d.close_dyrn_viz_files();

  // The comparison is byte for byte, so the uneven spacing counts: five blanks between the
  // attributes of the call-site entry, one in the summary entry, and a blank after "end=" in both.
  EXPECT_EQ(slurp("task0.mpi.viz"),
            "<mpidata appname=\"MPI_Application\" precision=\"Double\"  showsecondkey=\"NO\" "
            "trace=\"trace.mpt\" summary=\"mpi_trace.0\" >\n"
            "<ipdef>\n"
            "<datadef label=\"Call Count\" id=\"0\" listDisplay=\"true\" />\n"
            "<datadef label=\"Call Time\" id=\"1\" listDisplay=\"true\" />\n"
            "<datadef label=\"Call &quot;Bytes&quot;\" id=\"2\" listDisplay=\"true\" />\n"
            "</ipdef>\n"
            "<ip task=\"0\"     thread=\"T0\"     label=\"MPI_Send\"     file=\"a&amp;b.c\"     "
            "path=\"\"     start=\"10\"     end= \"12\"     parent=\"&lt;top&gt;\">\n"
            " <d  id=\"0\" v=\"3\" />\n"
            " <d  id=\"1\" v=\"1.500000\" />\n"
            " <d  id=\"2\" v=\"1024.000000\" />\n"
            "</ip>\n"
            "<ip task=\"0\" thread=\"T0\" label=\"MPI_Send\" file=\"\" start=\"0\" end= \"0\" "
            "parent=\"&lt;top&gt;\">\n"
            " <d  id=\"0\" v=\"2\" />\n"
            " <d  id=\"1\" v=\"0.250000\" />\n"
            " <d  id=\"2\" v=\"8.000000\" />\n"
            "</ip>\n"
            "</mpidata>");
  EXPECT_TRUE(well_formed("task0.mpi.viz"));
}

// Goes through the header and string tables, then the routing of call sites by task, and last the
// error lines for record ids that are not known.
TEST_F(Dispatch, TablesFilesAndUnknownRecords) {
  RecordDispatch d(setup());
  // Headers: tool -1 is not kept, a repeated (header, metric) pair is kept once.
  header(d, 8, MPI_CALL_COUNT, "Dropped", -1);
  header(d, 8, MPI_CALL_COUNT, "First");
  header(d, 8, MPI_CALL_COUNT, "Second");
  EXPECT_EQ(d.headers().size(), 1u);
  EXPECT_EQ(d.headers().label(MPI_CALL_COUNT), "First");
  // A metric that was never announced has the text NULL as its label, not an empty string.
  EXPECT_EQ(d.headers().label(MPI_CALL_TIME), "NULL");
  // Strings: a known index keeps its first text; an empty text is refused.
  text(d, 5, "one");
  text(d, 5, "two");
  text(d, 6, "");
  const std::string *t = nullptr;
  ASSERT_EQ(d.strings().convert_index_to_string(5, &t), 0);
  EXPECT_EQ(*t, "one");
  // Only index 5 counts: its second text added nothing and index 6 was refused.
  EXPECT_EQ(d.strings().size(), 1u);

  testing::internal::CaptureStderr();
  text(d, 7, "t1.viz");
  text(d, 8, "t2.viz");
  text(d, 11, "T");
  // A call site before its task's file-name record goes nowhere.
  auto cs = head<dyrn_mpi_callsite_dataRecord>(DYRN_MPI_CALLSITE_DATA, 1);
  cs.thread_index = cs.label_index = cs.file_index = cs.parent_index = 11;
  // The first of three identical sends for task 1. Only the two after the file-name record may
  // show up, hence the count of 2 for t1.viz further down.
  send(d, cs);
  file_name(d, 1, DYRN_MPI_CALLSITE_SUMMARY_FILE, 7);
  file_name(d, 2, DYRN_MPI_CALLSITE_SUMMARY_FILE, 8);
  send(d, cs);
  send(d, cs);
  // Task 2 has its own file, so this entry must go to t2.viz although the record is otherwise the
  // one just sent for task 1.
  cs.task_id = 2;
  send(d, cs);
  cs.label_index = 999;  // unknown text: the error line in place of the entry
  send(d, cs);
  // A header id of 43 and other unknown ids are refused.
  for (int id : {43, 13, 1014, 1046, 2001}) {
    // The id sits in the first four bytes; the other 64 bytes of the record are zero.
    int32_t rec[17] = {id};
    d.process_data(rec, sizeof rec);
  }
  // Capturing ends before the files are closed, so err holds just the messages that the records
  // themselves caused.
  const std::string err = testing::internal::GetCapturedStderr();
  d.close_dyrn_viz_files();

  EXPECT_NE(err.find("7316-980 string_index not found in the table."), std::string::npos);
  for (int id : {43, 13, 1014, 1046, 2001})
    EXPECT_NE(err.find("7316-984 Invalid Header/Data " + std::to_string(id) + "."),
              std::string::npos) << id;
  const std::string t1 = slurp("t1.viz"), t2 = slurp("t2.viz");
  // The definition block once per file, before its first entry; no trace file name known.
  EXPECT_EQ(count(t1, "<ipdef>"), 1u);
  EXPECT_EQ(count(t2, "<ipdef>"), 1u);
  EXPECT_EQ(count(t1, "<ip task=\"1\""), 2u);
  // Task 2 sent two call sites, but the one with index 999 leaves an error line and no entry, so
  // one is left.
  EXPECT_EQ(count(t2, "<ip task=\"2\""), 1u);
  EXPECT_NE(t1.find("trace=\"\""), std::string::npos);
  EXPECT_EQ(count(t2, "Error: Failed to convert string index to strings\n"), 1u);
  EXPECT_EQ(t1.substr(t1.size() - 11), "\n</mpidata>");  // no newline after the closing tag
  EXPECT_TRUE(well_formed("t1.viz"));
  // The error line is plain text inside the root element, so the file still parses.
  EXPECT_TRUE(well_formed("t2.viz"));
}

// Follows the value ids through one counter file: 15 resource-usage values take 0 to 14, then the
// group map takes 15 to 17 for the times, 18 to 21 for four counters and 22 to 23 for two derived
// metrics.
TEST_F(Dispatch, CounterFileNumbering) {
  RecordDispatch d(setup());
  // Relies on the metric ids being consecutive. The expected labels run from ru2002 to ru2016,
  // which makes the 15 definitions of a resource-usage block.
  for (int m = KORV_USER_TIME; m <= KORV_RU_NIVCSW; ++m)
    header(d, 11, m, ("ru" + std::to_string(m)).c_str());
  header(d, 12, KORV_EXEC_TIME, "Execution Time");
  header(d, 12, KORV_INIT_TIME, "Initialization Time");
  header(d, 12, KORV_OVERHEAD_TIME, "Overhead Time");
  text(d, 1, "zeltk.korv.prog.viz");
  text(d, 2, "main section");
  text(d, 3, "info <1> & more");
  text(d, 4, "loop.c");
  for (int c = 0; c < 4; ++c) text(d, 10 + c, "PM_C" + std::to_string(c));
  text(d, 20, "DM_A");
  text(d, 21, "DM_B");
  // Task 3 appears as node="0003" in the root element: this file kind pads the node to four
  // digits.
  file_name(d, 3, DYRN_KORV_RUSAGE_COUNTER_FILE, 1);

  auto ru = head<dyrn_korv_getrusage_dataRecord>(DYRN_KORV_GETRUSAGE_DATA, 3);
  ru.thread_id = 7, ru.ru_utime = 1.25, ru.ru_stime = 0.5, ru.ru_maxrss = 4096;
  ru.ru_nivcsw = 9, ru.label_index = 2, ru.info_index = 3;
  send(d, ru);
  // Sent twice on purpose: each resource-usage record writes its own definition block and starts
  // again at id 0, and the group map after them still begins at 15, not at 30.
  send(d, ru);

  auto gm = head<dyrn_korv_group_map>(DYRN_KORV_GROUP_MAP, 3);
  gm.thread_id = 7, gm.counter_group = 5, gm.num_counter = 4, gm.num_derived_metrics = 2;
  // The counters are given in the order 0 to 3 but are written from the last to the first, so
  // PM_C3 gets id 18 and PM_C0 id 21.
  for (int c = 0; c < 4; ++c) gm.cinfo[c] = {c, 10 + c};
  gm.cinfo[1].counter_label_index = 999;  // unknown: its id is used up all the same
  gm.minfo[0] = {0, 20};
  // The first field is 3, yet the expected id is 23, right after the 22 of the first derived
  // metric: ids follow the position in the array.
  gm.minfo[1] = {3, 21};
  send(d, gm, DYRN_KORV_GROUP_MAP_SENT_SIZE(2));

  auto cr = head<dyrn_korv_counter_dataRecord>(DYRN_KORV_COUNTER_DATA, 3);
  // The same group number as in the map above, which ties the values to the ids that the map
  // defined.
  cr.num_counter = 4, cr.num_derived_metrics = 2, cr.counter_group = 5;
  cr.exec_time = 2.5, cr.init_time = 0.125, cr.overhead_time = 0.001;
  cr.region_start = 10, cr.region_end = 20, cr.thread_id = 7;
  cr.label_index = 2, cr.file_index = 4, cr.counter_info_index = 3;
  // Counter values are written in the same reversed order as their definitions: counter[3] = 103
  // goes under id 18 and counter[0] = 100 under id 21.
  for (int c = 0; c < 4; ++c) cr.counter[c] = 100 + c;
  cr.derived_metrics[0] = 1.5, cr.derived_metrics[1] = 2.5;
  cr.derived_metrics[2] = 99;  // beyond the two sent: never read
  send(d, cr, DYRN_KORV_COUNTER_SENT_SIZE(2));
  // A second record of the group must repeat the ids 15 to 23 and not go on at 24.
  send(d, cr, DYRN_KORV_COUNTER_SENT_SIZE(2));
  d.close_dyrn_viz_files();

  const std::string f = slurp("zeltk.korv.prog.viz");
  EXPECT_EQ(f.rfind("<korvdata format=\"2.0\" appname=\"main\" node=\"0003\" precision=\"Double\" "
                    "mapping=\"NO\">\n<!-- ZOV ZELT Toolkit for Quell Varn -->\n  <ipdef>\n",
                    0),
            0u);
  // Two resource-usage blocks, each numbered from 0 to 14.
  EXPECT_EQ(count(f, "    <datadef label=\"ru2002\" id=\"0\" listDisplay=\"true\" />\n"), 2u);
  EXPECT_EQ(count(f, "    <datadef label=\"ru2016\" id=\"14\" display=\"true\" />\n"), 2u);
  // This entry has a label but no file or lines. Values are right-aligned in 15 columns, times
  // with three decimals and counts without, so the blanks are part of the check.
  EXPECT_EQ(count(f, "  <ip task=\"3\" thread=\"7\" label=\"main section\" >\n  <extra_info>\n"
                     "info &lt;1&gt; &amp; more</extra_info>\n"
                     "    <d id=\"0\" v=\"          1.250\" />\n"),
            2u);
  EXPECT_EQ(count(f, "    <d id=\"2\" v=\"           4096\" />\n"), 2u);
  // The group map goes on from 15: times, counters from the last, derived metrics.
  EXPECT_NE(f.find("  <ipdef>\n"
                   "    <datadef label=\"Execution Time\" id=\"15\" listDisplay=\"true\" />\n"
                   "    <datadef label=\"Initialization Time\" id=\"16\" display=\"false\" />\n"
                   "    <datadef label=\"Overhead Time\" id=\"17\" display=\"false\" />\n"
                   "    <datadef label=\"PM_C3\" id=\"18\" listDisplay=\"true\" />\n"
                   "    <datadef label=\"PM_C2\" id=\"19\" listDisplay=\"true\" />\n"
                   "Error: Failed to convert string index to strings. id=\"20\" \n"
                   "    <datadef label=\"PM_C0\" id=\"21\" listDisplay=\"true\" />\n"
                   "    <datadef label=\"DM_A\" id=\"22\" />\n"
                   "    <datadef label=\"DM_B\" id=\"23\" />\n"
                   "  </ipdef>\n"),
            std::string::npos)
      << f;
  // Both counter records of the first group start their values at 15.
  const std::string entry =
      "  <ip task=\"3\" thread=\"7\" label=\"main section\" file=\"loop.c\" start=\"10\" "
      "end=\"20\" >\n  <extra_info>\ninfo &lt;1&gt; &amp; more</extra_info>\n"
      "    <d id=\"15\" v=\"          2.500\" />\n"
      "    <d id=\"16\" v=\"          0.125\" />\n"
      "    <d id=\"17\" v=\"          0.001\" />\n"
      "    <d id=\"18\" v=\"            103\" />\n"
      "    <d id=\"19\" v=\"            102\" />\n"
      "    <d id=\"20\" v=\"            101\" />\n"
      "    <d id=\"21\" v=\"            100\" />\n"
      "    <d id=\"22\" v=\"          1.500\" />\n"
      "    <d id=\"23\" v=\"          2.500\" />\n"
      "  </ip>\n";
  // Id 20 has a value of 101 here even though its definition was replaced by an error line, so the
  // later values stay under their own definitions.
  EXPECT_EQ(count(f, entry), 2u) << f;
  EXPECT_EQ(f.substr(f.size() - 12), "\n</korvdata>");
  EXPECT_TRUE(well_formed("zeltk.korv.prog.viz"));
}

// Two tasks whose counter records arrive interleaved: each file numbers its definitions and
// values as if it had been alone.
TEST_F(Dispatch, CounterNumberingPerFile) {
  RecordDispatch d(setup());
  text(d, 1, "k0.viz");
  text(d, 2, "k1.viz");
  text(d, 3, "s");
  text(d, 4, "PM_X");
  file_name(d, 0, DYRN_KORV_RUSAGE_COUNTER_FILE, 1);
  file_name(d, 1, DYRN_KORV_RUSAGE_COUNTER_FILE, 2);
  // Both tasks send a record of one kind before either sends the next kind, so a counter shared by
  // the two files would give wrong ids at once.
  for (int task : {0, 1}) {
    auto ru = head<dyrn_korv_getrusage_dataRecord>(DYRN_KORV_GETRUSAGE_DATA, task);
    ru.label_index = ru.info_index = 3;
    send(d, ru);
  }
  for (int task : {0, 1}) {
    auto gm = head<dyrn_korv_group_map>(DYRN_KORV_GROUP_MAP, task);
    // No derived metrics here: three times and four counters take the ids 15 to 21.
    gm.counter_group = 2, gm.num_counter = 4;
    for (auto &c : gm.cinfo) c.counter_label_index = 4;
    send(d, gm, DYRN_KORV_GROUP_MAP_SENT_SIZE(0));
  }
  for (int round = 0; round < 2; ++round)
    for (int task : {0, 1}) {
      auto cr = head<dyrn_korv_counter_dataRecord>(DYRN_KORV_COUNTER_DATA, task);
      // Round 0 uses group 2, which has a map, and gets the ids 15 to 21. Round 1 uses group 3,
      // for which no map was sent, and its seven values go on with 22 to 28.
      cr.counter_group = 2 + round, cr.num_counter = 4;
      cr.label_index = cr.file_index = cr.counter_info_index = 3;
      send(d, cr, DYRN_KORV_COUNTER_SENT_SIZE(0));
    }
  d.close_dyrn_viz_files();
  const std::string k0 = slurp("k0.viz");
  // Task 1's entries are rewritten as task 0's, so that the two files can be compared as text.
  const std::string k1 =
      std::regex_replace(slurp("k1.viz"), std::regex("task=\"1\""), "task=\"0\"");
  // Cutting at the first newline drops the root line, the one that names the node.
  EXPECT_EQ(k0.substr(k0.find('\n')), k1.substr(k1.find('\n')));  // all but node and task
  // Three runs in a row: 0 to 14 from the resource usage, 15 to 21 from the first counter record,
  // 22 to 28 from the second.
  const std::vector<int> want = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
  EXPECT_EQ(value_ids(k0), want);
  // Id 21 is the last one of its definition block: the values 22 to 28 did not add to it.
  EXPECT_NE(k0.find("id=\"21\" listDisplay=\"true\" />\n  </ipdef>"), std::string::npos) << k0;
}

// Checks that twelve OpenMP metrics get the ids 0 to 11, each with its own form of display
// attributes.
TEST_F(Dispatch, OpenMpFileDefinitionForms) {
  RecordDispatch d(setup());
  // The metric ids are taken as consecutive: the expected label of id i is "omp" followed by
  // OMP_COUNT + i.
  for (int m = OMP_COUNT; m <= OMP_TO_RTL_TIME; ++m)
    header(d, 3, m, ("omp" + std::to_string(m)).c_str(), DYRN_TOOL_OMP);
  text(d, 1, "omp.viz");
  text(d, 2, "loop@12");
  text(d, 3, "k.f90");
  file_name(d, 1, DYRN_OMP_PROFILE_FILE, 1);
  auto r = head<dyrn_omp_funcloop_dataRecord>(DYRN_OMP_FUNCLOOP_DATA, 1);
  r.count = 4, r.exclusive_time = 0.5, r.to_rtl = 2.25, r.region_start = 12, r.region_end = 30;
  r.thread_id = 2, r.label_index = 2, r.file_index = 3;
  send(d, r);
  // Unlike resource-usage records, a second OpenMP record adds only an entry; the count of <ipdef>
  // below must stay at 1.
  send(d, r);
  d.close_dyrn_viz_files();

  const std::string f = slurp("omp.viz");
  EXPECT_EQ(f.rfind("<pompdata format=\"2.0\" appname=\"main\" node=\"1\" precision=\"Double\" "
                    "mapping = \"NO\" threadname = \"Thread ID\">\n"
                    "<!-- TAVIRO Toolkit version=\"1.0\" -->\n<ipdef>\n",
                    0),
            0u);
  const char *d1 = "\" listDisplay=\"true\" display=\"false\"/>\n";
  const char *d2 = "\" listDisplay=\"false\" display=\"true\" />\n";
  const char *d3 = "\" listDisplay=\"true\" display=\"true\" />\n";
  // Indexed by value id. Ids 0 to 3 and 8 are listed but not displayed, id 7 is both, and the
  // others are displayed only. The first form has no blank before "/>", which matters as the text
  // is matched exactly.
  const char *forms[12] = {d1, d1, d1, d1, d2, d2, d2, d3, d1, d2, d2, d2};
  for (int i = 0; i < 12; ++i)
    EXPECT_NE(f.find("<datadef label=\"omp" + std::to_string(OMP_COUNT + i) + "\" id=\"" +
                     std::to_string(i) + forms[i]),
              std::string::npos)
        << i;
  EXPECT_EQ(count(f, "<ipdef>"), 1u);
  EXPECT_EQ(count(f, "<ip task=\"1\" thread=\"2\" label=\"loop@12\" file=\"k.f90\" start=\"12\" "
                     "end=\"30\" >\n <d id=\"0\" v=\"4\" />\n"
                     " <d id=\"1\" v=\"       0.500000\" />\n"),
            2u);
  // to_rtl is the last value of an entry, so the closing tag must follow id 11 directly.
  EXPECT_NE(f.find(" <d id=\"11\" v=\"       2.250000\" />\n</ip>\n"), std::string::npos);
  EXPECT_TRUE(well_formed("omp.viz"));
}

// Sends the five kinds of I/O summary record to one task and checks which value ids each kind
// writes, and in which order.
TEST_F(Dispatch, IoSummaryValuesPerKind) {
  RecordDispatch d(setup());
  text(d, 1, "io0.viz");
  text(d, 2, "io1.viz");
  text(d, 3, "trace0.iot");
  text(d, 4, "read");
  text(d, 5, "data/in.dat");
  // Task 0 traces I/O (its summary names the trace file), task 1 does not.
  file_name(d, 0, DYRN_VREL_TRACE_FILE, 3);
  file_name(d, 0, DYRN_VREL_SUMMARY_FILE, 1);
  file_name(d, 1, DYRN_VREL_SUMMARY_FILE, 2);

  auto v1 = head<dyrn_vrel_viz1_dataRecord>(DYRN_VREL_VIZ1_DATA, 0);
  // The text of file_index comes out as the entry's parent attribute, while its file attribute
  // stays empty.
  v1.event_count = 5, v1.cum_time = 2.5f, v1.file_index = 5, v1.label_index = 4;
  auto v2 = head<dyrn_vrel_viz2_dataRecord>(DYRN_VREL_VIZ2_DATA, 0);
  v2.event_count = 1, v2.cum_requested = 4096, v2.file_index = 5, v2.label_index = 4;
  auto v3 = head<dyrn_vrel_viz3_dataRecord>(DYRN_VREL_VIZ3_DATA, 0);
  v3.rate = 12.5f, v3.suspend_count = 3, v3.file_index = 5, v3.label_index = 4;
  auto v4 = head<dyrn_vrel_viz4_dataRecord>(DYRN_VREL_VIZ4_DATA, 0);
  v4.fwd_seek_avg = 1.0f, v4.file_index = 5, v4.label_index = 4;
  auto v5 = head<dyrn_vrel_viz5_dataRecord>(DYRN_VREL_VIZ5_DATA, 0);
  v5.event_count = 7, v5.file_index = 5, v5.label_index = 4;

  send(d, v1);
  send(d, v2);
  send(d, v3);
  send(d, v4);
  send(d, v5);
  v5.task_id = 1;
  // Gives task 1 an entry of its own, which must not appear among the five of io0.viz.
  send(d, v5);
  d.close_dyrn_viz_files();

  const std::string f0 = slurp("io0.viz"), f1 = slurp("io1.viz");
  // One entry per record, each with the value ids of its kind.
  const std::vector<std::vector<int>> ids = {
      {0, 1}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 7, 8, 6}, {0, 1, 9, 10}, {0}};
  // Walks the file entry by entry: at is the start of the current one, next the start of the one
  // after it. In the third list, id 6 comes after 8 because the rate is written last.
  size_t at = f0.find("<ip task=");
  for (const std::vector<int> &want : ids) {
    ASSERT_NE(at, std::string::npos);
    const size_t next = f0.find("<ip task=", at + 1);
    // For the last entry next is npos, which as a length means the rest of the file. The closing
    // tags in it have no value ids, so the comparison still holds.
    const std::string entry = f0.substr(at, next == std::string::npos ? next : next - at);
    EXPECT_EQ(value_ids(entry), want) << entry;
    EXPECT_EQ(entry.rfind("<ip task=\"0\" thread=\"\" label=\"read\" file=\"\" "
                          "parent=\"data/in.dat\" start=\"1\" end=\"1\">\n", 0), 0u);
    at = next;
  }
  // No sixth entry may follow, so each record gave exactly one.
  EXPECT_EQ(at, std::string::npos);
  EXPECT_EQ(f0.rfind("<vreldata format=\"2.0\" appname=\"VREL\" node=\"0\" precision=\"Double\" "
                     "showsecondkey=\"NO\" mapping=\"NO\" trace=\"trace0.iot\" >\n<ipdef>\n", 0),
            0u);
  // Without a trace file the trace attribute is left out altogether, where the MPI file writes
  // trace="".
  EXPECT_EQ(f1.rfind("<vreldata format=\"2.0\" appname=\"VREL\" node=\"1\" precision=\"Double\" "
                     "showsecondkey=\"NO\" mapping=\"NO\">\n", 0),
            0u);
  EXPECT_EQ(count(f0, "<ipdef>"), 1u);
  EXPECT_NE(f0.find("<d id=\"0\" v=\"         5\" />\n<d id=\"1\" v=\"    2.50\" />\n"),
            std::string::npos);
  EXPECT_NE(f0.find("<d id=\"2\" v=\"      4096\" />\n"), std::string::npos);
  EXPECT_NE(f0.find("<d id=\"6\" v=\"   12.50\" />\n</ip>"), std::string::npos);
  EXPECT_EQ(f0.substr(f0.size() - 12), "\n</vreldata>");
  EXPECT_TRUE(well_formed("io0.viz"));
  EXPECT_TRUE(well_formed("io1.viz"));
  // The trace file of task 0 exists but took no record.
  EXPECT_EQ(slurp("trace0.iot"), "");
}

TEST_F(Dispatch, TextsThatAreNotXml) {
  RecordDispatch d(setup());
  text(d, 1, "odd.viz");
  // Hex escapes take as many hex digits as follow, so the blank after \xfe is needed: without it
  // the "ba" of "bad" would become part of the escape.
  text(d, 2, std::string("ctl\x01\x1f tab\t \xff\xfe bad utf8, ok \xc3\xa9 'q' ]]>"));
  file_name(d, 0, DYRN_MPI_CALLSITE_SUMMARY_FILE, 1);
  auto cs = head<dyrn_mpi_callsite_dataRecord>(DYRN_MPI_CALLSITE_DATA, 0);
  // One text for all four attributes, so the file parses only if each of them is escaped.
  cs.thread_index = cs.label_index = cs.file_index = cs.parent_index = 2;
  send(d, cs);
  d.close_dyrn_viz_files();
  const std::string f = slurp("odd.viz");
  EXPECT_NE(f.find("label=\"ctl?? tab\t ?? bad utf8, ok \xc3\xa9 &apos;q&apos; ]]&gt;\""),
            std::string::npos)
      << f;
  EXPECT_TRUE(well_formed("odd.viz"));
}

// Checks that call-graph records are written as bare bytes in order of arrival, without their
// 16-byte prefix.
TEST_F(Dispatch, CallGraphFileBytes) {
  RecordDispatch d(setup());
  text(d, 1, "gmon.out.0");
  file_name(d, 0, DYRN_GMON_FILE, 1);
  // Laid out by hand: the id in bytes 0 to 3, zeros up to byte 15, which gives world 0 and task 0,
  // the flag in byte 16 and the data from byte 17. The data length follows from the size sent: 20
  // - 17 = 3 bytes.
  unsigned char sbuf[20] = {};
  const int32_t id = DYRN_GMON_SBUF_DATA;
  std::memcpy(sbuf, &id, 4);
  sbuf[16] = 1;  // flag: 12 zero bytes first
  sbuf[17] = 'a', sbuf[18] = 'b', sbuf[19] = 'c';
  d.process_data(sbuf, sizeof sbuf);
  // With the flag at 0 the same three bytes are appended with no zeros before them.
  sbuf[16] = 0;
  d.process_data(sbuf, sizeof sbuf);
  unsigned char hbuf[18] = {};
  const int32_t hid = DYRN_GMON_HBUF_DATA;
  std::memcpy(hbuf, &hid, 4);
  // This kind has no flag byte, so its data starts at byte 16.
  hbuf[16] = 'x', hbuf[17] = 'y';
  d.process_data(hbuf, sizeof hbuf);
  auto arc = head<dyrn_gmon_fun_counter>(DYRN_GMON_FUN_COUNTER_DATA, 0);
  arc.from_pc = 0x1111, arc.to_pc = 0x2222, arc.arc_count = 3;
  send(d, arc);
  d.close_dyrn_viz_files();
  // 12 zeros, "abc" twice, "xy", then the 24 bytes after the arc record's prefix: 44 bytes in all.
  std::string want(12, '\0');
  want += "abcabcxy";
  want.append(reinterpret_cast<const char *>(&arc) + 16, 24);
  EXPECT_EQ(slurp("gmon.out.0"), want);
}

// A file-name record never empties a file that the front end is writing. Two tasks naming
// one file, an I/O trace name taken over from another task through index -1, a trace file
// named like another task's XML file, a name of the front end's own files: the second comes
// with a message and gets a name of its own, beside any file that already has that name.
// A second name for the same task and kind goes on in the first file.
TEST_F(Dispatch, NamesHeldByAnotherFileAreNeverTruncated) {
  auto s = setup();
  // The file has to exist with known content before the dispatcher starts, so that the check at
  // the end can tell whether it was overwritten.
  std::ofstream("store.st") << "store bytes";
  s.reserved_files = {"store.st"};
  RecordDispatch d(s);
  header(d, 8, MPI_CALL_COUNT, "Count", DYRN_TOOL_MPI);
  text(d, 1, "same.viz");
  text(d, 2, "t0.iot");
  text(d, 3, "job.mpt");
  text(d, 4, "store.st");
  text(d, 5, "other.viz");
  text(d, 6, "L");
  // A derived name is the stem, the world and the task: same_0_1.viz for task 1 of world 0. As
  // that file exists, another _1 is added.
  std::ofstream("same_0_1.viz") << "not ours";  // a derived name already taken
  testing::internal::CaptureStderr();
  file_name(d, 0, DYRN_MPI_CALLSITE_SUMMARY_FILE, 1);
  file_name(d, 1, DYRN_MPI_CALLSITE_SUMMARY_FILE, 1);   // -> same_0_1_1.viz
  file_name(d, 0, DYRN_MPI_CALLSITE_SUMMARY_FILE, 5);   // the same task and kind again
  file_name(d, 0, DYRN_VREL_TRACE_FILE, 2);
  file_name(d, 1, DYRN_VREL_TRACE_FILE, -1);            // "the previous name": t0.iot
  file_name(d, 0, DYRN_MPI_TRACE_FILE, 3);
  file_name(d, 2, DYRN_VREL_TRACE_FILE, 3);             // the MPI trace file's name
  file_name(d, 3, DYRN_KORV_RUSAGE_COUNTER_FILE, 4);    // the store file's name
  // Only tasks 0 and 1 send records. What is expected in the file of task 3 must therefore come
  // from naming and closing it alone.
  for (int task : {0, 1}) {
    auto cs = head<dyrn_mpi_callsite_dataRecord>(DYRN_MPI_CALLSITE_DATA, task);
    // The counts 100 and 101 tell the two tasks' entries apart, since their texts are all the
    // same.
    cs.call_count = 100 + task;
    cs.thread_index = cs.label_index = cs.file_index = cs.parent_index = 6;
    send(d, cs);
    auto h = head<dyrn_vrel_trace_header4>(DYRN_VREL_TR_FILE_DATA4, task);
    // The code of 7 is what the table below looks for in the two I/O trace files.
    h.code = 7, h.first_open_pos = h.last_open_pos = h.first_member_pos = h.last_member_pos = -1;
    send(d, h);
  }
  d.complete_trace_files(nullptr);
  d.close_dyrn_viz_files();
  const std::string err = testing::internal::GetCapturedStderr();

  struct Case {
    const char *file;
    std::string holds;  // a text only that file has
  } cases[] = {
      {"same.viz", "v=\"100\""},          {"same_0_1_1.viz", "v=\"101\""},
      {"same_0_1.viz", "not ours"},       {"t0.iot", std::string("\x07")},
      {"t0_0_1.iot", std::string("\x07")}, {"job.mpt", "ZOV"},
      {"job_0_2.mpt", ""},                 {"store.st", "store bytes"},
      {"store_0_3.st", "<korvdata"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(access(c.file, F_OK), 0);
    const std::string f = slurp(c.file);
    // The MPI trace file starts with three 32-bit numbers, so zero bytes stand between the letters
    // and a plain search for "ZOV" would fail. The explicit length of 12 keeps those zeros in the
    // expected string.
    if (c.file == std::string("job.mpt"))
      EXPECT_EQ(f.substr(0, 12), std::string("Z\0\0\0O\0\0\0V\0\0\0", 12));
    else
      EXPECT_NE(f.find(c.holds), std::string::npos) << f;
  }
  EXPECT_EQ(slurp("t0.iot").size(), 24u);  // one header each, none overwritten
  EXPECT_EQ(slurp("t0_0_1.iot").size(), 24u);
  EXPECT_EQ(count(slurp("same.viz"), "<mpidata"), 1u);
  // One root and one entry show that task 1 neither truncated this file nor added to it.
  EXPECT_EQ(count(slurp("same.viz"), "<ip task="), 1u);
  EXPECT_TRUE(well_formed("same.viz"));
  EXPECT_TRUE(well_formed("same_0_1_1.viz"));
  EXPECT_TRUE(well_formed("store_0_3.st"));
  // The refused second name must not even create a file.
  EXPECT_NE(access("other.viz", F_OK), 0);
  EXPECT_NE(err.find("7316-985 Invalid file name of task 1 of world 0, the MPI summary file of "
                     "task 0 of world 0 already: same.viz; writing same_0_1_1.viz instead."),
            std::string::npos) << err;
  EXPECT_NE(err.find("7316-985 Invalid second file name of task 0 of world 0 for its MPI "
                     "summary file (it goes on in same.viz): other.viz."),
            std::string::npos) << err;
  EXPECT_NE(err.find("the front end already: store.st; writing store_0_3.st instead."),
            std::string::npos) << err;
}

// Twenty tasks with an MPI file, a counter file, an I/O trace file and an interim MPI file
// each, their records taking turns, through four descriptors: every file comes out as it
// does with a descriptor per file, and no more than four are ever held.
TEST_F(Dispatch, ManyTasksThroughFewDescriptors) {
  constexpr int kTasks = 20;
  // Runs the same job in a subdirectory of its own, so that both runs can use the same file names.
  // A failed ASSERT returns from the lambda only; the test then goes on.
  auto run = [](const std::string &sub, size_t max_open) {
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(chdir(sub.c_str()), 0);
    auto s = setup(kTasks);
    s.max_open_files = max_open;
    RecordDispatch d(s);
    header(d, 8, MPI_CALL_COUNT, "Count", DYRN_TOOL_MPI);
    text(d, 1, "job.mpt");
    text(d, 2, "L");
    // Named by task 0 alone: there is one MPI trace file for the whole job.
    file_name(d, 0, DYRN_MPI_TRACE_FILE, 1);
    for (int t = 0; t < kTasks; ++t) {
      const std::string n = std::to_string(t);
      // Each task takes three text indices from 10 + 3t on, clear of 1 and 2; task 19 has 67 to
      // 69. The loop over k picks the file kind that belongs to each of them.
      text(d, 10 + 3 * t, "mpi_" + n + ".viz");
      text(d, 11 + 3 * t, "korv_" + n + ".viz");
      text(d, 12 + 3 * t, "io_" + n + ".iot");
      for (int k = 0; k < 3; ++k)
        file_name(d, t, k == 0   ? DYRN_MPI_CALLSITE_SUMMARY_FILE
                        : k == 1 ? DYRN_KORV_RUSAGE_COUNTER_FILE
                                 : DYRN_VREL_TRACE_FILE,
                  10 + 3 * t + k);
      // Goes out ahead of the task's trace events, in the order a launched task sends them.
      auto start = head<dyrn_mpi_caller_start>(DYRN_MPI_CALLER_TSTART_DATA, t);
      send(d, start);
      auto h = head<dyrn_vrel_trace_header4>(DYRN_VREL_TR_FILE_DATA4, t);
      h.code = 7, h.first_open_pos = h.last_open_pos = h.first_member_pos = h.last_member_pos = -1;
      send(d, h);
    }
    // With four files a task there are 80 to write besides the trace file. Moving to another task
    // on each step means that, with four descriptors, files have to be closed and opened again all
    // the time.
    for (int round = 0; round < 30; ++round)
      for (int t = 0; t < kTasks; ++t) {
        auto cs = head<dyrn_mpi_callsite_dataRecord>(DYRN_MPI_CALLSITE_DATA, t);
        // Unlike for each round and task, for example 307 for task 7 in round 3, so a lost,
        // repeated or misplaced entry makes the files differ.
        cs.call_count = round * 100 + t;
        cs.thread_index = cs.label_index = cs.file_index = cs.parent_index = 2;
        send(d, cs);
        auto ru = head<dyrn_korv_getrusage_dataRecord>(DYRN_KORV_GETRUSAGE_DATA, t);
        ru.ru_maxrss = round;
        ru.label_index = ru.info_index = 2;
        send(d, ru);
        auto e = head<dyrn_vrel_trc1_dataRecord>(DYRN_VREL_TRC1_DATA, t);
        e.code = 4, e.offset = round;
        send(d, e);
        // A description, linked into the header's chain in place: the file's descriptor
        // is needed at once.
        auto desc = head<dyrn_vrel_trace_table_desc>(DYRN_VREL_TR_TABLE_DESC_DATA, t);
        desc.code = 3, desc.ival = uint8_t(round), desc.name_index = 2;
        send(d, desc);
        auto ev = head<eventRecord>(DYRN_TRACE_DATA, t);
        ev.event = round;
        send(d, ev);
        // Checked after each task's turn, so a limit exceeded only for a while in the middle of
        // the run is noticed too.
        ASSERT_LE(d.pool().open_count(), max_open);
      }
    d.complete_trace_files(nullptr);
    d.close_dyrn_viz_files();
    ASSERT_EQ(chdir(".."), 0);
  };
  run("few", 4);
  // The limit is far above the number of files, so this run is the reference with a descriptor for
  // each file.
  run("many", 1000);
  std::vector<std::string> names = {"job.mpt"};
  for (int t = 0; t < kTasks; ++t)
    for (const char *stem : {"mpi_", "korv_", "io_"})
      names.push_back(stem + std::to_string(t) + (stem[0] == 'i' ? ".iot" : ".viz"));
  for (const std::string &n : names) {
    const std::string few = slurp("few/" + n);
    // slurp gives an empty string for a missing file, so without this check two missing files
    // would pass as equal.
    EXPECT_FALSE(few.empty()) << n;
    EXPECT_EQ(few, slurp("many/" + n)) << n;
  }
  EXPECT_TRUE(well_formed("few/korv_7.viz"));
}

// Send and discard orders through stand-ins of the runtime's group calls.
struct Call {
  std::string what;
  int group;
  std::vector<int> ids;  // group members, or {data_id, trace_type} of an order
  // Lets EXPECT_EQ compare whole vectors of calls, and with them the order of the calls.
  bool operator==(const Call &) const = default;
};
std::vector<Call> g_calls;
// The result of the next fake_group_operate calls; a test that changes it has to set it back to 0.
int g_operate_rc = 0;

// Hands out group 7, so a later call with 7 is known to mean the listed back ends. The log entry
// has 0 as its group, since none was passed in.
int fake_group_create(int n, const int *ids, int *group) {
  g_calls.push_back({"create", 0, std::vector<int>(ids, ids + n)});
  *group = 7;
  return 0;
}
// Also checks the form of an order: no filter, one buffer and 8 bytes. The order is read out of
// the buffer here, during the call, and not kept as a pointer.
int fake_bcast(int filter, int group, int num, void **bufs, int *sizes) {
  EXPECT_EQ(filter, -1);
  EXPECT_EQ(num, 1);
  EXPECT_EQ(sizes[0], 8);
  const auto *o = static_cast<const trace_bcast *>(bufs[0]);
  g_calls.push_back({"bcast", group, {o->data_id, o->trace_type}});
  return 0;
}
// Hands out group 8 for the result, distinct from the 7 of fake_group_create, so the log shows
// which of the two groups an order went to.
int fake_group_operate(int a, int b, int op, int *out) {
  g_calls.push_back({"operate", b, {a, op}});
  *out = 8;
  return g_operate_rc;
}

// Each end-of-metrics record must turn the list of back ends gathered so far into orders: send for
// those on the list, discard for the rest.
TEST_F(Dispatch, SendAndDiscardOrders) {
  auto s = setup(8, 1);  // room for 2 x 1 + 2 = 4 back ends per list
  s.orders = {fake_group_create, fake_bcast, fake_group_operate};
  RecordDispatch d(s);
  // Clears the log before it sends the end record, so the result holds only the calls that this
  // record caused.
  auto end = [&](int id) {
    auto r = head<dyrn_metric_dataRecord>(id, 0);
    g_calls.clear();
    send(d, r);
    return g_calls;
  };
  // No list yet: the trace orders discard everywhere, the call-graph order sends nothing.
  EXPECT_EQ(end(DYRN_MPI_TRACE_METRIC_END),
            (std::vector<Call>{{"bcast", -1, {DYRN_DISCARD_TRACE_DATA, MPI_TRACE}}}));
  EXPECT_EQ(end(DYRN_GMON_METRIC_END), std::vector<Call>{});

  // head uses the task as the agent id too, and these ids are out of order, so the list is seen to
  // keep the order of arrival.
  for (int agent : {5, 2, 6, 0, 3}) {
    auto m = head<dyrn_metric_dataRecord>(DYRN_VREL_TRACE_METRIC_DATA, agent);
    send(d, m);
  }
  EXPECT_EQ(d.vrel_backends().ids, (std::vector<int>{5, 2, 6, 0}));  // the fifth is dropped
  // A metric of one kind must not start the list of another.
  EXPECT_FALSE(d.mpi_backends().exists);
  // The listed four form group 7 and get the send order. The difference between all back ends,
  // written as -1, and group 7 gives group 8, which gets the discard order.
  EXPECT_EQ(end(DYRN_VREL_TRACE_METRIC_END),
            (std::vector<Call>{{"create", 0, {5, 2, 6, 0}},
                               {"bcast", 7, {DYRN_SEND_TRACE_DATA, VREL_TRACE}},
                               {"operate", 7, {-1, dyrn::kGroupDifference}},
                               {"bcast", 8, {DYRN_DISCARD_TRACE_DATA, VREL_TRACE}}}));
  // Nobody left: the send order only.
  auto g = head<dyrn_metric_dataRecord>(DYRN_GMON_METRIC_DATA, 4);
  send(d, g);
  g_operate_rc = dyrn::kNoBackendLeft;
  EXPECT_EQ(end(DYRN_GMON_METRIC_END),
            (std::vector<Call>{{"create", 0, {4}},
                               {"bcast", 7, {DYRN_SEND_GMON_DATA, 0}},
                               {"operate", 7, {-1, dyrn::kGroupDifference}}}));
  g_operate_rc = 0;

  // Without exception tasks no list is ever made.
  auto s0 = setup(8, 0);
  s0.orders = s.orders;
  RecordDispatch d0(s0);
  auto m = head<dyrn_metric_dataRecord>(DYRN_MPI_TRACE_METRIC_DATA, 1);
  send(d0, m);
  EXPECT_FALSE(d0.mpi_backends().exists);
}

}  // namespace
