// End of run in file mode: every section's items merged in id order behind the resource-usage
// item, described, named and written to standard output, the text report and the XML
// report (checked with xmllint).
#include <gtest/gtest.h>

#include <cstdlib>

#include "../common/full_disk.h"
#include "libzelt.h"
#include "libzelt_state.h"
#include "zelt_sections.h"
#include "zelt_test_util.h"

using namespace zelt_test;

namespace {

void start(int id, int line, const char *label, const char *file = "../src/app.c") {
  _korv_start_(id, -1, line, file, label, static_cast<int>(strlen(file)),
               static_cast<int>(strlen(label)), KORV_COUNT_PROCESS);
}

class ZeltReport : public ZeltScenario {
 protected:
  bool exists(const std::string &name) const { return fs::exists(dir / name); }
  std::string file(const std::string &name) const { return slurp(dir / name); }
  int xmllint(const std::string &name) const {
    const std::string cmd = "xmllint --noout '" + (dir / name) + "' 2>&1";
    return std::system(cmd.c_str());
  }
  // A run with sections 3 and 1 stopped and section 5 left open.
  static void three_sections() {
    _korvInit_(0, "prog", 4);
    start(3, 30, "two words");
    spin_ms(5);
    _korv_stop_(3, 31, 2);
    start(1, 10, "a<b & \"c\"");
    _korv_stop_(1, 11, 2);
    start(5, 50, "left open", "/abs/path/main.c");
    spin_ms(5);
    _korv_terminate_(0);
  }
};

TEST_F(ZeltReport, SectionsInIdOrderWithTheirTextsInEveryReport) {
  ChildResult r = run(three_sections, {{"KORV_EXCLUSIVE_VALUES", "1"}, {"KORV_STDOUT", "1"}});
  ASSERT_EQ(r.status, 0) << r.both();
  const std::string text = file("zeltk.korv.prog.txt");
  ASSERT_FALSE(text.empty()) << r.both();
  EXPECT_NE(r.out.find(text), std::string::npos) << "standard output carries the same report";
  EXPECT_NE(text.find("libzelt (ZOV ZELT Toolkit for Quell Varn) summary"), std::string::npos);

  // Order: resource usage, then per section id its inclusive and exclusive items.
  std::vector<size_t> at;
  for (const char *mark :
       {"Resource Usage Statistics", " Instrumented section: 1 - Label: a<b_&_\"c\"\n",
        "Exclusive timings", " Instrumented section: 3 - Label: two_words\n", "Exclusive timings",
        " Instrumented section: 5 - Label: left_open\n", "Exclusive timings"}) {
    const size_t from = at.empty() ? 0 : at.back() + 1;
    at.push_back(text.find(mark, from));
    ASSERT_NE(at.back(), std::string::npos) << mark << "\n" << text;
  }
  EXPECT_NE(text.find("  file: app.c, lines: 30 <--> 31\n  Context is process context.\n"
                      "  No parent for instrumented section.\n"),
            std::string::npos);
  EXPECT_NE(text.find("  file: main.c, lines: 50 <--> 51\n"), std::string::npos)
      << "a section open at the end is stopped there";
  EXPECT_EQ(count_of(text, "Number of entries to this section    :               1"), 6);
  EXPECT_EQ(count_of(text, "  PM_INST_CMPL (Instructions retired) "), 6) << "counters are named";

  ASSERT_EQ(xmllint("zeltk.korv.prog.viz"), 0) << file("zeltk.korv.prog.viz");
  const std::string xml = file("zeltk.korv.prog.viz");
  EXPECT_EQ(xml.rfind("<korvdata format=\"2.0\" appname=\"prog\" node=\"0000\"", 0), 0u) << xml;
  EXPECT_NE(xml.find("label=\"a&lt;b_&amp;_&quot;c&quot;\" file=\"app.c\" start=\"10\" end=\"11\" >"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("label=\"excl:two_words\" file=\"app.c\" start=\"30\" end=\"31\" >"),
            std::string::npos);
  EXPECT_NE(xml.find("exclusive values for section id 5"), std::string::npos);
  // One slot per item position: the first items of all sections, inclusive and exclusive,
  // share one definition block; the resource usage has its own.
  EXPECT_EQ(count_of(xml, "<ipdef>"), 2) << xml;
  EXPECT_EQ(count_of(xml, "<ip task="), 7);
  EXPECT_EQ(xml.substr(xml.size() - 12), "</korvdata>\n");
}

TEST_F(ZeltReport, WhichFilesAndStreamsAreWritten) {
  struct Case {
    Env env;
    bool text, xml, out;
  };
  const Case cases[] = {
      {{}, true, true, false},                               // libzelt default: both files
      {{{"KORV_VIZ_OUTPUT", "1"}}, false, true, false},      // only the XML file
      {{{"KORV_ASC_OUTPUT", "y"}, {"KORV_STDOUT", "Y"}}, true, false, true},
      {{{"KORV_AGGREGATE", TEST_PLUGIN}, {"ZELT_TEST_PRINT", "0"}}, false, false, false},
  };
  for (const Case &c : cases) {
    TempDir one;
    Env env = base_env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    ChildResult r = run_in_child(one.path(), env, three_sections);
    ASSERT_EQ(r.status, 0) << r.both();
    EXPECT_EQ(fs::exists(one / "zeltk.korv.prog.txt"), c.text) << r.both();
    EXPECT_EQ(fs::exists(one / "zeltk.korv.prog.viz"), c.xml);
    EXPECT_EQ(r.out.find("Instrumented section") != std::string::npos, c.out) << r.out;
  }
}

TEST_F(ZeltReport, FailuresAtTheEndOfRun) {
  // Without the start-up nothing was measured.
  ChildResult none = run([] { _korv_terminate_(0); });
  EXPECT_EQ(none.status, 0) << none.both();
  EXPECT_EQ(none.out,
            "The application cannot be instrumented for KORV and MPI in the same run.\n"
            "No KORV counters will be collected for this run.\n");

  ChildResult failed = run(three_sections, {{"KORV_AGGREGATE", TEST_PLUGIN}, {"ZELT_TEST_AGGR_RC", "3"}});
  EXPECT_EQ(failed.status, 0) << failed.both();
  EXPECT_NE(failed.err.find("7316-780 KORV ERROR - Call of aggregator failed"), std::string::npos)
      << failed.both();
  EXPECT_FALSE(exists("zeltk.korv.prog.txt"));

  // Starts after the end of run do nothing; a program without sections still gets its
  // resource-usage report.
  ChildResult after = run([] {
    _korvInit_(0, "empty", 5);
    _korv_terminate_(0);
    start(1, 1, "late");
    EXPECT_EQ(section(1), nullptr);
  });
  EXPECT_EQ(after.status, 0) << after.both();
  EXPECT_NE(file("zeltk.korv.empty.txt").find("Resource Usage Statistics"), std::string::npos)
      << after.both();
  EXPECT_EQ(xmllint("zeltk.korv.empty.viz"), 0);
}

// A report that the disk refuses is said so by the file's name; the application's own
// status stays as it was.
TEST_F(ZeltReport, AReportTheDiskRefusesIsSaidSo) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount needs the super-user";
  fs::create_directories(dir / "full");
  const std::string full = dir / "full";
  ChildResult r = run(
      [&full] {
        if (!zeltk_test::make_full_disk(full)) _exit(122);
        three_sections();
      },
      {{"ZELT_OUTPUT_NAME", "full/"}});
  if (r.status == 122) GTEST_SKIP() << "no private mount here";
  EXPECT_EQ(r.status, 0) << r.both();
  for (const char *type : {"txt", "viz"})
    EXPECT_NE(r.err.find(std::string("Error - File full/zeltk.korv.prog.") + type +
                         " could not be written: "),
              std::string::npos)
        << r.both();
}

// A failing distributor is reported once; the sections are still measured and the end of
// run still writes its reports.
TEST_F(ZeltReport, DistributorFailureKeepsTheReports) {
  ChildResult r =
      run(three_sections, {{"KORV_AGGREGATE", TEST_PLUGIN}, {"ZELT_TEST_DISTR_RC", "2"}});
  EXPECT_EQ(r.status, 0) << r.both();
  EXPECT_EQ(count_of(r.err, "KORV ERROR"), 1) << r.err;
  EXPECT_NE(r.err.find("7316-779 KORV ERROR - Call of distributor failed"), std::string::npos);
  EXPECT_NE(file("zeltk.korv.prog.txt").find(" Instrumented section: 3 - Label: two_words"),
            std::string::npos) << r.both();
  EXPECT_EQ(xmllint("zeltk.korv.prog.viz"), 0);
}

}  // namespace
