// Text report writers and the opening of the report files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "korv_item_fixture.h"
#include "korv_report.h"
#include "korv_tables.h"

namespace {

TEST(PrintKorvHeader, NamesTheToolOfTheContextWord) {
  struct Case {
    int context;
    const char *tool;
  };
  // 0x403 and 0x40B both give zeltcount, so the low byte does not change the name. 0 and 0x1000
  // match no tool and fall back to "unknown".
  const Case cases[] = {{0x403, "zeltcount"}, {0x804, "zeltstat"}, {0xC02, "libzelt"},
                        {0x40B, "zeltcount"}, {0, "unknown"},      {0x1000, "unknown"}};
  korv_data_item items[1] = {};
  for (const Case &c : cases) {
    korv_stat st = make_status(KORV_ARCH_NEHALEM, 5e-10, c.context);
    const std::string line = std::string("\n ") + c.tool + " (ZOV ZELT Toolkit for Quell Varn) ";
    // The word "summary" depends on the item pointer being non-null; the item itself is all zeros.
    // With a null pointer the line ends after the tool name and no blank line follows.
    EXPECT_EQ(capture([&](FILE *f) { print_korv_header(&st, items, f); }), line + "summary\n\n");
    EXPECT_EQ(capture([&](FILE *f) { print_korv_header(&st, nullptr, f); }), line + "\n");
  }
}

TEST(PrintCounterValues, BlockWithTimesCountAndAlignedCounters) {
  korv_stat st = make_status(KORV_ARCH_NEHALEM);
  TestItem t({{"PM_CYC", 1234, "Unhalted core cycles"},
              {"PM_INST_CMPL", 42, "Instructions retired"},
              {"PM_BR_MPRED", -7, "Mispredicted Branch Instructions retired"}},
             2.5);
  t.item.description = " Group 0 of the run";
  // Index 7 holds the initialization time and index 6 the overhead. An overhead of 0.25 against
  // 2.5 seconds of wall time is 10 percent, below the limit for the overhead warning, so the
  // expected block has none.
  t.item.times[7] = 0.125;
  t.item.times[6] = 0.25;
  t.item.count = 3;
  // The longest "name (description)" of the item sets the label column, here that of PM_BR_MPRED,
  // and the shorter ones are padded so that the colons line up. Values are right-aligned and keep
  // their sign. A change of width in the writer shows up here as a text difference.
  EXPECT_EQ(capture([&](FILE *f) { print_counter_values(&st, &t.item, f); }),
            " Group 0 of the run\n"
            " Execution time (wall clock time)     : 2.5 seconds\n"
            " Initialization time (wall clock time): 0.125 seconds\n"
            " Overhead time (wall clock time)      : 0.25 seconds\n"
            " Number of entries to this section    :               3\n"
            "\n"
            "  PM_CYC (Unhalted core cycles)                          :            1234\n"
            "  PM_INST_CMPL (Instructions retired)                    :              42\n"
            "  PM_BR_MPRED (Mispredicted Branch Instructions retired) :              -7\n"
            "\n");
  // Nothing for the resource-usage item, no times or count lines when they are zero.
  t.item.group_type = KORV_GROUP_TYPE_RUSAGE;
  // The item still has its counters, times and count, so the empty result comes from the group
  // type alone.
  EXPECT_EQ(capture([&](FILE *f) { print_counter_values(&st, &t.item, f); }), "");
  // With zero times and no count the block shrinks to a blank line, the counter and a closing
  // blank line. The label column is now as narrow as this item's single label.
  TestItem bare({{"PM_CYC", 1, "c"}}, 0.0);
  EXPECT_EQ(capture([&](FILE *f) { print_counter_values(&st, &bare.item, f); }),
            "\n  PM_CYC (c) :               1\n\n");
}

TEST(PrintCounterValues, OverheadWarning) {
  struct Case {
    double wall, overhead;
    bool warns;
  };
  // 0.5 of 2.0 seconds is 25 percent and warns. 0.4 of 2.0 is exactly 20 percent and does not, so
  // the limit itself is still accepted. Overhead without any wall time warns, while zero against
  // zero stays silent, so a zero wall time needs no special treatment by the caller.
  const Case cases[] = {{2.0, 0.5, true}, {2.0, 0.4, false}, {0.0, 0.1, true}, {0.0, 0.0, false},
                        {1.0, 0.0, false}};
  const std::string warning =
      "\n  ** Warning ** Overhead within 20% of wall clock time.\n  ** Values can be unusable !\n\n";
  korv_stat st = make_status(KORV_ARCH_NEHALEM);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.overhead);
    TestItem t({}, c.wall);
    t.item.times[6] = c.overhead;
    const std::string out = capture([&](FILE *f) { print_counter_values(&st, &t.item, f); });
    // Compares found or not found with the expectation, so the silent cases are tested as strictly
    // as the warning ones. The whole output is shown on a mismatch.
    EXPECT_EQ(out.find(warning) != std::string::npos, c.warns) << out;
  }
}

TEST(PrintDerivedMetrics, AlignedLinesWithFormulasAndArchLines) {
  korv_stat st = make_status(KORV_ARCH_NEHALEM);
  // The figures give round results: 3000000 * 0.000001 / 2.0 s is 1.5 MIPS, 3000000 / 1500000 is 2
  // instructions per cycle, and the inverse is 0.5. The fourth field of each counter reappears as
  // GROUP:4 in the arch lines further down.
  TestItem t({{"PM_INST_CMPL", 3000000, "", 4}, {"PM_CYC", 1500000, "", 4}}, 2.0);
  ScopedEnv arch("_KORV_KORVDM_ARCH", nullptr);
  const std::string plain =
      "  MIPS                                       :           1.500 \n"
      "  Instructions per cycle                     :           2.000 \n"
      "  Clocks per instruction retired ratio (CPI) :           0.500 \n"
      "\n";
  EXPECT_EQ(capture([&](FILE *f) { print_derived_metrics(&st, &t.item, f); }), plain);

  st.flags.print_formula = 1;
  ScopedEnv on("_KORV_KORVDM_ARCH", "");
  // With both switches on, each metric line is followed by its formula, a blank line and a
  // DERIVED_METRIC_I line. Metric and formula indexes are separate numberings: metric 2 goes with
  // formula 3, but metric 122 with formula 137.
  EXPECT_EQ(capture([&](FILE *f) { print_derived_metrics(&st, &t.item, f); }),
            "  MIPS                                       :           1.500 \n"
            "    PM_INST_CMPL * 0.000001 / wall_clock_time\n\n"
            "DERIVED_METRIC_I:2:TEXT:MIPS:GROUP:4:FORMULA_I:3\n"
            "  Instructions per cycle                     :           2.000 \n"
            "    PM_INST_CMPL / PM_CYC\n\n"
            "DERIVED_METRIC_I:3:TEXT:Instructions per cycle:GROUP:4:FORMULA_I:4\n"
            "  Clocks per instruction retired ratio (CPI) :           0.500 \n"
            "    PM_CYC / PM_INST_CMPL )\n\n"
            "DERIVED_METRIC_I:122:TEXT:Clocks per instruction retired ratio (CPI):GROUP:4:"
            "FORMULA_I:137\n"
            "\n");

  // No computed metric: the section is one empty line. Units follow the value.
  TestItem none({{"PM_L2_PREF", 5}}, 1.0);
  EXPECT_EQ(capture([&](FILE *f) { print_derived_metrics(&st, &none.item, f); }), "\n");
  st.flags.print_formula = 0;
  ScopedEnv off("_KORV_KORVDM_ARCH", nullptr);
  // 1048576 loads are reported as 64 MB, which is 64 bytes per load with 1 MB taken as 1048576
  // bytes. Divided by the 2 seconds of wall time that gives 32 MB/s.
  TestItem l2({{"PM_L2_LD", 1048576}}, 2.0);
  EXPECT_EQ(capture([&](FILE *f) { print_derived_metrics(&st, &l2.item, f); }),
            "  L2 load traffic                 :          64.000 MB\n"
            "  L2 load bandwidth per processor :          32.000 MB/s\n"
            "\n");
}

// Gives each test a fresh directory and an environment without the listed variables, since the
// tests compare complete file names and check which files exist.
class ReportFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korv_report_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Cleared so that names such as zeltk.korv.prog.txt come out the same when the tests are
    // started under an MPI launcher or from a shell that has some of these set.
    for (const char *v : {"ZELT_UNIQUE_FILE_NAME", "MP_I_WORLD_ID", "MP_I_WORLD_RANK", "MP_CHILD",
                          "MP_I_TRASK_PID", "MPIRUN_RANK", "OMPI_MCA_ns_nds_vpid", "GMPI_ID",
                          "PMPI_RANK", "GMPI_OPTS", "SORN_SIZE"})
      unsetenv(v);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ReportFiles, VariablesAndToolChooseTheFiles) {
  struct Case {
    int context;
    const char *asc, *viz;
    bool text, xml;
  };
  // With both variables unset the tool decides: 0xC02 writes text and XML, the other two only
  // text. As soon as one variable is set these defaults no longer apply, and a file is written
  // only if its own variable says so. Thus 0xC02 with "yes" for text alone loses its XML file, and
  // 0x403 with "1" for XML alone loses its text file. "1", "y", "Y" and "yes" switch on; "0" and
  // "no" do not.
  const Case cases[] = {
      {0x403, nullptr, nullptr, true, false}, {0xC02, nullptr, nullptr, true, true},
      {0x804, nullptr, nullptr, true, false}, {0x403, nullptr, "1", false, true},
      {0xC02, "yes", nullptr, true, false},   {0xC02, "0", "Y", false, true},
      {0x403, "1", "y", true, true},          {0xC02, "no", "no", false, false},
  };
  // The trailing slash makes the value a directory, to which the file name zeltk.korv.prog plus
  // its extension is added.
  ScopedEnv out("ZELT_OUTPUT_NAME", (dir_ + "/").c_str());
  const std::string text_name = dir_ + "/zeltk.korv.prog.txt";
  const std::string xml_name = dir_ + "/zeltk.korv.prog.viz";
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.context << " " << (c.asc ? c.asc : "-")
                                    << " " << (c.viz ? c.viz : "-"));
    ScopedEnv asc("KORV_ASC_OUTPUT", c.asc);
    ScopedEnv viz("KORV_VIZ_OUTPUT", c.viz);
    korv_stat st = make_status(KORV_ARCH_NEHALEM, 5e-10, c.context);
    // Filled with stdout so that a null seen afterwards must have been written by the call. The
    // slots of files that are not wanted have to be cleared, including the last one, which is null
    // in every case.
    FILE *streams[KORV_NUM_STREAMS] = {stdout, stdout, stdout};
    ASSERT_EQ(open_korv_output_files(&st, "prog", streams), 0);
    EXPECT_EQ(streams[KORV_STREAM_TEXT] != nullptr, c.text);
    EXPECT_EQ(streams[KORV_STREAM_XML] != nullptr, c.xml);
    EXPECT_EQ(streams[2], nullptr);
    for (FILE *f : streams)
      if (f) std::fclose(f);
    EXPECT_EQ(std::filesystem::exists(text_name), c.text);
    EXPECT_EQ(std::filesystem::exists(xml_name), c.xml);
    // Both files are removed before the next case; otherwise a leftover would satisfy, or spoil,
    // its exists checks.
    std::filesystem::remove(text_name);
    std::filesystem::remove(xml_name);
  }

  // Without a file name nothing is opened.
  korv_stat st = make_status(KORV_ARCH_NEHALEM, 5e-10, 0xC02);
  // Context 0xC02 would open both files by default, so the null streams are due to the file name.
  // An empty or null name is no error: the call returns 0.
  FILE *streams[KORV_NUM_STREAMS] = {stdout, stdout, stdout};
  EXPECT_EQ(open_korv_output_files(&st, "", streams), 0);
  EXPECT_EQ(open_korv_output_files(&st, nullptr, streams), 0);
  for (FILE *f : streams) EXPECT_EQ(f, nullptr);
}

TEST_F(ReportFiles, FileThatCannotBeOpenedEndsTheProcess) {
  // A regular file where the report directory should be.
  const std::string blocker = dir_ + "/blocker";
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the call that trips over it.
  std::ofstream(blocker) << "x";
  ScopedEnv out("ZELT_OUTPUT_NAME", (blocker + "/").c_str());
  ScopedEnv asc("KORV_ASC_OUTPUT", nullptr);
  ScopedEnv viz("KORV_VIZ_OUTPUT", nullptr);
  korv_stat st = make_status(KORV_ARCH_NEHALEM);
  // EXPECT_EXIT runs the block in a child process, because the call ends the process instead of
  // returning an error. The exit code must be 4 and the error output must match the pattern.
  EXPECT_EXIT(
      {
        FILE *streams[KORV_NUM_STREAMS];
        open_korv_output_files(&st, "prog", streams);
      },
      testing::ExitedWithCode(4), "7316-839 Error - File .*blocker/zeltk.korv.prog.txt could not be opened");
}

// The counting tools run as the super-user and write into shared directories: a link
// planted at the report's name is refused, and the file it points to keeps its contents.
TEST_F(ReportFiles, LinkPlantedAtTheReportNameIsRefused) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  // The link carries the exact name the text report would get. Context 0x804 without the two
  // output variables writes only the text file, so this is the one name the call tries.
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/zeltk.korv.prog.txt").c_str()), 0);
  ScopedEnv out("ZELT_OUTPUT_NAME", (dir_ + "/").c_str());
  ScopedEnv asc("KORV_ASC_OUTPUT", nullptr);
  ScopedEnv viz("KORV_VIZ_OUTPUT", nullptr);
  korv_stat st = make_status(KORV_ARCH_NEHALEM, 5e-10, 0x804);
  // The specific reason is expected first and the general 7316-839 message after it, both ahead of
  // exit code 4.
  EXPECT_EXIT(
      {
        FILE *streams[KORV_NUM_STREAMS];
        open_korv_output_files(&st, "prog", streams);
      },
      testing::ExitedWithCode(4),
      "zeltk.korv.prog.txt not opened: it is a symbolic link, which is never followed.\n"
      "7316-839 Error - File .*zeltk.korv.prog.txt could not be opened");
  // Opening the target for writing would already have truncated it, even with nothing printed, so
  // the contents are compared and not just the existence of the file.
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

}  // namespace
