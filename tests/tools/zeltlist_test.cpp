// zeltlist listings against golden files and the architecture rows.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tool_runner.h"

namespace {

using namespace zeltk_tools_test;

// Passed to each run of the tool in this file, so the listings do not depend on the machine. With
// these two values the starred row of -P is Linux_X86_SandyBridge, which the row checks and the
// golden files rely on.
const Env kSandyBridge = {{"KORV_TEST_FAMILY", "6"}, {"KORV_TEST_MODEL", "42"}};

// getline drops the newline, and a newline at the very end adds no empty entry: "a\nb\n" gives two
// lines. The exact row count below depends on that.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ZeltlistMetrics, ThreeFormsMatchTheGoldenFiles) {
  const struct {
    const char *type;
    const char *golden;
  } forms[] = {{"txt", "zeltlist_m_sandybridge_txt.out"},
               {"kvp", "zeltlist_m_sandybridge_kvp.out"},
               {"doc", "zeltlist_m_sandybridge_doc.out"}};
  TempDir dir;
  for (const auto &f : forms) {
    SCOPED_TRACE(f.type);
    const Result r = run({ZELTLIST, "-m", "-t", f.type}, kSandyBridge, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_forced_lines(r.out), read_file(fs::path(GOLDEN_DIR) / f.golden));
  }
  // The named architecture, given in another case, is the same listing.
  const Result named = run({ZELTLIST, "-m", "-t", "KVP", "-p", "linux_x86_sandybridge"},
                           kSandyBridge, dir.path());
  EXPECT_EQ(without_forced_lines(named.out),
            read_file(fs::path(GOLDEN_DIR) / "zeltlist_m_sandybridge_kvp.out"));
}

TEST(ZeltlistMetrics, VerboseTextAddsFormulaAndGroup) {
  TempDir dir;
  const Result r = run({ZELTLIST, "-m", "-v"}, kSandyBridge, dir.path());
  const std::vector<std::string> lines = lines_of(without_forced_lines(r.out));
  // An ASSERT, because lines[1] to lines[3] are indexed next and a shorter listing would be read
  // out of bounds.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "    0: MIPS");
  // rfind with position 0 can only match at the start, so this is a starts-with check; the formula
  // itself is left open.
  EXPECT_EQ(lines[2].rfind("     formula:", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "     group:  0");
}

TEST(ZeltlistArchitectures, RowsAreDistinctAndEachNamesItself) {
  TempDir dir;
  const Result r = run({ZELTLIST, "-P"}, kSandyBridge, dir.path());
  ASSERT_EQ(r.status, 0);
  const std::vector<std::string> lines = lines_of(without_forced_lines(r.out));
  // One heading, eight architectures and the closing ALL make ten lines.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], " Number of architectures supported: 8");
  EXPECT_EQ(lines[7], " *Linux_X86_SandyBridge");
  std::set<std::string> names;
  // substr(2) cuts the marker column, either two blanks or " *", so the starred row gives its
  // plain name. Eight architectures and ALL leave nine distinct names.
  for (std::size_t i = 1; i < lines.size(); ++i) names.insert(lines[i].substr(2));
  EXPECT_EQ(names.size(), 9u) << "two rows share a name";
  EXPECT_EQ(lines.back(), "  ALL");

  // Every row but ALL is found by its own name, and the listing is that row's.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string name = lines[i].substr(2);
    SCOPED_TRACE(name);
    const Result m = run({ZELTLIST, "-m", "-t", "k", "-p", name}, kSandyBridge, dir.path());
    EXPECT_EQ(m.status, 0);
    std::string display = name;
    for (char &c : display)
      if (c == '_') c = ' ';
    // The listing writes blanks where the option takes underscores: Linux_X86_SandyBridge is
    // looked for as "arch Linux X86 SandyBridge". The newlines on both sides demand the whole
    // line, so a longer name with the same beginning does not count.
    EXPECT_NE(m.out.find("\narch " + display + "\n"), std::string::npos) << m.out;
  }
}

TEST(ZeltlistArchitectures, AllRowsInKeyValueFormHaveOneVersionLine) {
  TempDir dir;
  const Result r = run({ZELTLIST, "-m", "-t", "kvp", "-p", "all"}, kSandyBridge, dir.path());
  ASSERT_EQ(r.status, 0);
  const std::string out = without_forced_lines(r.out);
  EXPECT_EQ(out.rfind("version 1\narch ", 0), 0u);
  EXPECT_EQ(count_of(out, "version 1"), 1);
  // The version line stands before the first arch line, so that one also has a newline in front
  // and is counted with the others.
  EXPECT_EQ(count_of(out, "\narch "), 8);
  // The rows in the order of the table, each with its metrics.
  EXPECT_LT(out.find("arch Linux X86 Nehalem\nmetric "), out.find("arch Linux X86 IvyBridge\nmetric "));
}

}  // namespace
