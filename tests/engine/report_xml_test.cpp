// XML report: well-formed documents (xmllint), every value under its own definition and equal
// to the text report of the same item, shared slots, escaping and locale-independent numbers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korv_item_fixture.h"
#include "korv_report.h"
#include "korv_tables.h"

namespace {

using Values = std::map<std::string, std::string>;  // label -> value text

// Strips the blanks that pad numbers to a fixed width in the XML report. Only the space character
// counts, and a string of nothing but spaces becomes empty.
std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A whole document in the callers' order.
std::string write_document(korv_stat &st, std::vector<korv_data_item *> items,
                           korv_print_XML_control &ctl) {
  // All items are registered before the first is printed, since registration assigns the slots
  // that the writers look up. It also rewrites xml_element_id in the item itself.
  for (korv_data_item *it : items) EXPECT_EQ(korv_print_XML_control_init(it, &ctl), 0);
  return capture([&](FILE *f) {
    print_korv_header_xml(&st, items.empty() ? nullptr : items[0], f, &ctl);
    // Both writers are called for every item. Each leaves the other's kind of item alone, so an
    // item ends up with a single element.
    for (korv_data_item *it : items) {
      print_rusage_values_xml(&st, it, f, &ctl);
      print_counter_values_xml(&st, it, f, &ctl);
    }
    // The header writer opens the root element and the item writers do not close it, so the caller
    // has to; without this line the document is not well-formed.
    std::fputs("</korvdata>\n", f);
  });
}

// xmllint's verdict on a document; empty when it is well-formed.
std::string xmllint_errors(const std::string &xml) {
  char tmpl[] = "/tmp/korv_xml_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "doc.xml") << xml;
  // --noout suppresses the copy of the document, and both output streams go to a file because
  // std::system returns nothing but a status.
  const std::string cmd = "xmllint --noout " + (dir / "doc.xml").string() + " > " +
                          (dir / "err").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::stringstream err;
  err << std::ifstream(dir / "err").rdbuf();
  std::filesystem::remove_all(dir);
  // The prefix keeps the result non-empty on failure, even if xmllint could not be started or
  // printed nothing.
  return rc == 0 ? "" : "xmllint: " + err.str();
}

// What the tests need from a document: its definitions, its elements in document order and the
// number of definition blocks. Ids are kept as numbers here and turned into labels when an element
// is compared.
struct Document {
  std::map<int, std::string> defs;           // id -> label
  std::vector<std::map<int, std::string>> ips;  // per <ip>: id -> value
  int ipdef_blocks = 0;
};

Document parse(const std::string &xml) {
  Document d;
  // These patterns depend on the writers' attribute order and spacing, so a harmless change of
  // layout there needs a change here. Attributes after the id, such as listDisplay, are ignored.
  // The objects are static because compiling a regex is slow.
  static const std::regex def_re("<datadef label=\"([^\"]*)\" id=\"(\\d+)\"");
  static const std::regex val_re("<d id=\"(\\d+)\" v=\"([^\"]*)\" />");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), def_re); it != std::sregex_iterator();
       ++it) {
    const int id = std::stoi((*it)[2]);
    // Ids must be unique over the whole document, not just inside one definition block, because a
    // value refers to its definition by the id alone.
    EXPECT_FALSE(d.defs.count(id)) << "id " << id << " defined twice";
    d.defs[id] = (*it)[1];
  }
  for (size_t at = xml.find("<ipdef>"); at != std::string::npos; at = xml.find("<ipdef>", at + 1))
    ++d.ipdef_blocks;
  // The blank in "<ip " keeps the search from stopping at "<ipdef>".
  for (size_t at = xml.find("<ip "); at != std::string::npos; at = xml.find("<ip ", at + 1)) {
    const size_t end = xml.find("</ip>", at);
    const std::string block = xml.substr(at, end - at);
    std::map<int, std::string> values;
    for (auto it = std::sregex_iterator(block.begin(), block.end(), val_re);
         it != std::sregex_iterator(); ++it) {
      const int id = std::stoi((*it)[1]);
      // An id may return in another element that shares the slot, but within one element a second
      // use would hide the first value in the map.
      EXPECT_FALSE(values.count(id)) << "id " << id << " used twice in one element";
      values[id] = trim((*it)[2]);
    }
    d.ips.push_back(values);
  }
  return d;
}

// The values the text report shows for an item, keyed by the label its XML definition has.
Values text_values(korv_stat &st, korv_data_item &item) {
  Values v;
  std::smatch m;
  // Both text printers run for each item and the patterns pick up whatever was printed, so the
  // function needs no test of the item's type.
  const std::string counters = capture([&](FILE *f) {
    print_counter_values(&st, &item, f);
    print_resource_utilization(&st, &item, f);
  });
  static const std::regex counter_re("^  (\\S+) \\(.*\\) *: +(-?\\d+)$");
  // The captured word plus " time" is exactly the XML label: " Execution time (wall clock time)
  // : 2.5 seconds" is stored as "Execution time" with the value 2.5.
  static const std::regex time_re("^ (Execution|Initialization|Overhead) time \\(wall clock time\\) *: (\\S+) seconds$");
  static const std::regex count_re("^ Number of entries to this section +: +(\\d+)$");
  static const std::regex ru_time_re("^ Total amount of time in (user|system) mode +: (\\S+) seconds$");
  // The text report describes these four fields in words while the XML report uses the getrusage
  // names, so the wording is translated before the comparison.
  static const std::map<std::string, std::string> ru_lines = {
      {"page faults without I/O activity", "ru_minflt"},
      {"page faults with I/O activity", "ru_majflt"},
      {"voluntary context switches", "ru_nvcsw"},
      {"involuntary context switches", "ru_nivcsw"}};
  static const std::regex ru_re("^ Number of (.*\\S) +: (-?\\d+)$");
  std::istringstream in(counters);
  for (std::string line; std::getline(in, line);) {
    // Counter lines begin with two blanks and the others with one, so they cannot be confused. The
    // entry count is tried before ru_re because "Number of entries to this section" fits that
    // pattern too. Lines that match nothing, such as descriptions, are passed over.
    if (std::regex_match(line, m, counter_re)) v[m[1]] = m[2];
    else if (std::regex_match(line, m, time_re)) v[m[1].str() + " time"] = m[2];
    else if (std::regex_match(line, m, count_re)) v["Count"] = m[1];
    else if (std::regex_match(line, m, ru_time_re)) v[m[1] == "user" ? "User time" : "System time"] = m[2];
    else if (std::regex_match(line, m, ru_re) && ru_lines.count(m[1])) v[ru_lines.at(m[1])] = m[2];
  }
  const std::string derived = capture([&](FILE *f) { print_derived_metrics(&st, &item, f); });
  // The label runs up to the last blank before the colon, so parentheses as in "(CPI)" stay part
  // of it. A unit after the number is dropped: "64.000 MB" gives 64.000.
  static const std::regex derived_re("^  (.*\\S) +: +(\\S+) ?.*$");
  std::istringstream din(derived);
  for (std::string line; std::getline(din, line);)
    if (std::regex_match(line, m, derived_re)) v[m[1]] = m[2];
  return v;
}

// The reports print with different precision, so equal text is accepted at once and otherwise the
// numbers are compared. The tolerance is half a unit of the third decimal: 0.123456 in the text
// report agrees with 0.123 in the XML. Trailing characters after either number make the comparison
// fail.
bool same_number(const std::string &a, const std::string &b) {
  if (a == b) return true;
  char *ea = nullptr, *eb = nullptr;
  const double x = std::strtod(a.c_str(), &ea), y = std::strtod(b.c_str(), &eb);
  return *ea == '\0' && *eb == '\0' && std::fabs(x - y) <= 5e-4;
}

// Every value of element `ip` is under an existing definition, and the value of every label
// the text report shows (and the slot defines) is the text report's value.
void expect_matches_text(const Document &d, size_t ip, const Values &text) {
  // A fatal assertion returns from this helper only, not from the test that called it. It also
  // requires the function to return void.
  ASSERT_LT(ip, d.ips.size());
  Values xml;
  for (const auto &[id, value] : d.ips[ip]) {
    auto def = d.defs.find(id);
    ASSERT_NE(def, d.defs.end()) << "value under undefined id " << id;
    // From here on the comparison is by label, which is what the two reports have in common; ids
    // exist in the XML alone.
    xml[def->second] = value;
  }
  std::map<std::string, bool> defined;
  for (const auto &[id, label] : d.defs) defined[label] = true;
  for (const auto &[label, value] : text) {
    // A label without any definition in the document cannot carry a value, so it is passed over
    // instead of being reported as missing.
    if (!defined.count(label)) continue;
    ASSERT_TRUE(xml.count(label)) << "element " << ip << " lacks " << label;
    EXPECT_TRUE(same_number(xml[label], value))
        << "element " << ip << " " << label << ": xml " << xml[label] << " text " << value;
  }
  // The opposite direction: a value in the XML that the text report does not show is an error. The
  // ru_ labels are exempt because the text report prints just four of those fields.
  for (const auto &[label, value] : xml)
    if (text.count(label) == 0 && label.rfind("ru_", 0) != 0)
      ADD_FAILURE() << "element " << ip << " has " << label << " that its text report lacks";
}

// Owns the control block shared by all writer calls of one test. It starts zeroed, as the first
// registration expects, and is released in TearDown, which also runs when SetUp skips the test.
class XmlReport : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("xmllint --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
  }
  void TearDown() override { korv_print_XML_control_free(&ctl_); }
  korv_print_XML_control ctl_{};
};

TEST_F(XmlReport, CountingRunDocument) {
  korv_stat st = make_status(KORV_ARCH_NEHALEM, 5e-10);
  st.program_name = const_cast<char *>("prog");
  st.program_id = 7;
  korv_event_vector vec = nullptr;
  int len = 0;
  // Starting from an empty vector, this yields one resource-usage item, which the document below
  // places ahead of the two counter items.
  ASSERT_EQ(korv_getrusage(&vec, &len, KORV_ARCH_NEHALEM, RUSAGE_SELF), 0);
  vec[0].times[2] = 0.5;  // fixed times: both time definitions are present
  vec[0].times[3] = 0.25;
  TestItem g0({{"PM_BR_MPRED", 120}, {"PM_BRU_FIN", 4000}, {"PM_INST_CMPL", 90000}, {"PM_CYC", 60000}},
              0.75);
  TestItem g1({{"PM_L2_LD", 5000}, {"PM_L2_LD_MISS", 1250}, {"PM_L2_LD_HIT", 3750},
               {"PM_INST_CMPL", 80000}},
              0.5);
  g0.item.xml_element_id = 1;
  // The writer inserts this text inside the open ip tag and adds the closing bracket itself. That
  // is why it starts with an attribute and stops at "</extra_info" without its bracket.
  g0.item.xml_descr = "label=\"korv\"  >\n  <extra_info>\n    inclusive values for korv data item 1\n  </extra_info";
  g1.item.xml_element_id = 2;
  const std::string xml = write_document(st, {&vec[0], &g0.item, &g1.item}, ctl_);

  EXPECT_EQ(xmllint_errors(xml), "");
  // The program id 7 is written as a node number of four digits.
  EXPECT_EQ(xml.rfind("<korvdata format=\"2.0\" appname=\"prog\" node=\"0007\" precision=\"Double\" "
                      "mapping=\"NO\">\n<!-- ZOV ZELT Toolkit for Quell Varn -->\n",
                      0),
            0u);
  const Document d = parse(xml);
  ASSERT_EQ(d.ips.size(), 3u);
  // The three items have the element ids 0, 1 and 2, so each gets a slot and a definition block of
  // its own.
  EXPECT_EQ(d.ipdef_blocks, 3);
  expect_matches_text(d, 0, text_values(st, vec[0]));
  expect_matches_text(d, 1, text_values(st, g0.item));
  expect_matches_text(d, 2, text_values(st, g1.item));
  // Counters are defined from the last to the first; derived metrics follow them.
  EXPECT_NE(xml.find("<datadef label=\"PM_CYC\" id=\"16\" listDisplay=\"true\" />\n"
                     "    <datadef label=\"PM_INST_CMPL\" id=\"17\" listDisplay=\"true\" />"),
            std::string::npos);
  // Ids run on across the slots: the resource-usage item takes 0 to 14, the execution time of the
  // next item 15 and its four counters 16 to 19, which leaves 20 for the first derived metric.
  EXPECT_NE(xml.find("<datadef label=\"MIPS\" id=\"20\" />"), std::string::npos);
  free_event_vector(&vec, len);
}

// Items that share an element id share one block of definitions; an item whose fields differ
// from the first item of its slot still writes each value under its own definition.
TEST_F(XmlReport, SharedSlotKeepsEveryValueUnderItsDefinition) {
  korv_stat st = make_status(KORV_ARCH_SANDYBRIDGE, 5e-10, 0xC02);
  const std::vector<CounterSpec> counters = {
      {"PM_BR_MPRED", 10}, {"PM_BRU_FIN", 200}, {"PM_INST_CMPL", 3000}, {"PM_CYC", 6000}};
  TestItem excl(counters, 0.9);  // written first: wall time only
  TestItem incl(counters, 1.5);
  incl.item.count = 2;
  incl.item.times[7] = 0.2;
  incl.item.times[6] = 0.1;
  // Index 2 is PM_INST_CMPL. Its value differs from the other items, so a value written into the
  // wrong element would not go unnoticed.
  incl.counters[2].value = 4500;
  TestItem other(counters, 0.0);  // no wall time, an overhead
  other.item.times[6] = 0.05;
  other.counters[3].value = 9000;
  // The same element id puts all three items into one slot, although they differ in which times
  // and counts they have.
  for (TestItem *t : {&excl, &incl, &other}) t->item.xml_element_id = 1;

  const std::string xml = write_document(st, {&excl.item, &incl.item, &other.item}, ctl_);
  EXPECT_EQ(xmllint_errors(xml), "");
  const Document d = parse(xml);
  EXPECT_EQ(d.ipdef_blocks, 1);
  ASSERT_EQ(d.ips.size(), 3u);
  expect_matches_text(d, 0, text_values(st, excl.item));
  expect_matches_text(d, 1, text_values(st, incl.item));
  expect_matches_text(d, 2, text_values(st, other.item));
  // Twelve values in all. The count, initialization and overhead must be there although the item
  // written first has none of them.
  EXPECT_EQ(d.ips[1].size(), 1u + 3u + 4u + 4u);  // count, times, counters, derived
}

TEST_F(XmlReport, SlotsAreNumberedInOrderFirstSeen) {
  TestItem a({{"PM_CYC", 1}}), b({{"PM_CYC", 2}}), c({{"PM_CYC", 3}}), far({{"PM_CYC", 4}});
  a.item.xml_element_id = 5;
  b.item.xml_element_id = 3;
  c.item.xml_element_id = 5;
  for (TestItem *t : {&a, &b, &c}) ASSERT_EQ(korv_print_XML_control_init(&t->item, &ctl_), 0);
  EXPECT_EQ(ctl_.num_table, 2);
  EXPECT_EQ(ctl_.num_status, 4);
  // Registration replaces the element id by an index into the status array. Each slot takes two
  // entries, so the first slot seen (id 5) starts at 0 and the second (id 3) at 2. The repeated id
  // 5 finds the first slot again.
  EXPECT_EQ(a.item.xml_element_id, 0);
  EXPECT_EQ(b.item.xml_element_id, 2);
  EXPECT_EQ(c.item.xml_element_id, 0);
  // -1 marks a slot whose definitions have not been written yet.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ctl_.status[i], -1);

  // An item without a slot is skipped.
  far.item.xml_element_id = 8;
  korv_stat st = make_status(KORV_ARCH_NEHALEM);
  // This item was not registered, and its element id 8 lies beyond the four status entries. The
  // writer has to notice that before it uses the id as an index.
  EXPECT_EQ(capture([&](FILE *f) { print_counter_values_xml(&st, &far.item, f, &ctl_); }), "");
  // A counter item without any computed metric has an empty derived block.
  const std::string xml = capture([&](FILE *f) { print_counter_values_xml(&st, &b.item, f, &ctl_); });
  EXPECT_EQ(xml,
            "  <ipdef>\n"
            "    <datadef label=\"Execution time\" id=\"0\" listDisplay=\"true\" />\n"
            "    <datadef label=\"PM_CYC\" id=\"1\" listDisplay=\"true\" />\n"
            "  </ipdef>\n"
            "  <ip task=\"0\" thread=\"0\" label=\"korv\" >\n"
            "    <d id=\"0\" v=\"          1.000\" />\n"
            "    <d id=\"1\" v=\"              2\" />\n"
            "  </ip>\n");
  // Printing b used the ids 0 and 1. Its first entry now holds its first id, 0, while its second
  // entry and max_id hold 2, the next id after them.
  EXPECT_EQ(ctl_.status[2], 0);
  EXPECT_EQ(ctl_.status[3], 2);
  EXPECT_EQ(ctl_.max_id, 2);
}

TEST_F(XmlReport, NamesWithMarkupCharactersStayWellFormed) {
  korv_stat st = make_status(KORV_ARCH_NEHALEM);
  st.program_name = const_cast<char *>("a&b<c>\"d");
  TestItem t({{"PM_CYC", 100}, {"X&<\"Y", 5}}, 1.0);
  t.item.xml_element_id = 1;
  // The writer must copy this text unescaped because it contains real markup. The caller therefore
  // escapes each name it inserts, and does so before joining the pieces.
  const std::string descr = "label=\"" + korv_xml_escape("sec & <main> \"loop\"") + "\" file=\"" +
                            korv_xml_escape("a&b.c") + "\" start=\"1\" end=\"2\" >\n  <extra_info>\n"
                            "    inclusive values for section id 1\n  </extra_info";
  // The item gets just a pointer, so descr has to outlive the printing.
  t.item.xml_descr = descr.c_str();
  const std::string xml = write_document(st, {&t.item}, ctl_);
  EXPECT_EQ(xmllint_errors(xml), "");
  // The program name and the counter name are handed over raw, so here the escaping is the
  // writers' own work.
  EXPECT_NE(xml.find("appname=\"a&amp;b&lt;c&gt;&quot;d\""), std::string::npos);
  EXPECT_NE(xml.find("label=\"X&amp;&lt;&quot;Y\""), std::string::npos);
  EXPECT_NE(xml.find("label=\"sec &amp; &lt;main&gt; &quot;loop&quot;\""), std::string::npos);
  EXPECT_EQ(korv_xml_escape("plain text"), "plain text");
}

TEST_F(XmlReport, NumbersDoNotFollowTheProcessLocale) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/lib/common.sh generates it)";
  // Guards against a test that proves nothing: if printf still wrote a point here, the checks
  // below would pass without any effort by the writers.
  char probe[32];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5");  // the locale really has a decimal comma
  korv_stat st = make_status(KORV_ARCH_NEHALEM, 5e-10);
  TestItem t({{"PM_INST_CMPL", 3000000}, {"PM_CYC", 1500000}}, 2.5);
  t.item.xml_element_id = 1;
  const std::string xml = write_document(st, {&t.item}, ctl_);
  // The locale belongs to the whole process, so it is set back before the checks and does not
  // reach later tests.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(xmllint_errors(xml), "");
  EXPECT_NE(xml.find("v=\"          2.500\""), std::string::npos) << xml;
  // 3000000 * 0.000001 / 2.5 s is 1.2.
  EXPECT_NE(xml.find("v=\"          1.200\""), std::string::npos) << xml;  // MIPS
  // Searches the entire document, so no label or description of this item may contain a comma
  // either.
  EXPECT_EQ(xml.find(','), std::string::npos) << xml;
}

}  // namespace
