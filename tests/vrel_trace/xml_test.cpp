// The XML summary (".viz", root vreldata) of traced opens over ulvan doing real I/O: one
// heading per document, one body per close of every open sharing it, the trailer written
// at exit, and a document that xmllint accepts also when a file name holds XML markup.
#include <cstdlib>
#include <vector>

#include "trace_fixture.h"

using namespace trace_test;

namespace {

// Runs xmllint through the shell and appends its messages to why; 2>&1 is needed because popen
// reads standard output only. The path stands in single quotes, so it must not contain one itself.
bool xmllint_ok(const std::string &path, std::string &why) {
  const std::string cmd = "xmllint --noout '" + path + "' 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  // A message longer than 511 characters arrives in several pieces, which are joined again in why.
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) why += line;
  // pclose returns the wait status, which is 0 only when the command exited normally with status
  // 0.
  return pclose(p) == 0;
}

// Labels of the ip elements in document order.
std::vector<std::string> labels(const std::string &doc) {
  std::vector<std::string> out;
  // The two groups capture label and parent. Entities stay undecoded, and an element of any other
  // shape is skipped, so it shows up as a missing entry when the lists are compared.
  std::regex ip("<ip task=\"[0-9]+\" thread=\"\" label=\"([^\"]*)\" file=\"\" parent=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), ip); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str() + "@" + (*it)[2].str());
  return out;
}

}  // namespace

TEST(VrelTraceXml, SharedDocumentWithEventFileAndMarkupInNames) {
  if (system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.dat[trace/xml=x/events=ev]"}}, [] {
    // Each group of calls has its own return code, so the status printed by run_ok tells which one
    // failed: 2 or 3 for a.dat, 4 for the name with markup.
    char buf[64] = {};
    int fd = open_rw("a.dat");
    if (VREL_write(fd, buf, 64) != 64 || VREL_lseek64(fd, 16, SEEK_SET) != 16) return 2;
    if (VREL_read(fd, buf, 32) != 32 || VREL_close(fd) != 0) return 3;
    fd = open_rw("q&\"<b>.dat");
    if (VREL_write(fd, buf, 8) != 8 || VREL_close(fd) != 0) return 4;
    // Without a close there is no body for this open, so the expected labels below have no c.dat
    // entry.
    VREL_open64("c.dat", O_CREAT | O_RDWR, 0644, nullptr);  // still open at exit
    return 0;
  });
  const std::string path = dir / "zeltk.vrel.x.viz";
  const std::string doc = slurp(path);
  std::string why;
  EXPECT_TRUE(xmllint_ok(path, why)) << why << doc;
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(doc.rfind("<vreldata format=\"2.0\" appname=\"VREL\" node=\"0000\" precision=\"Double\" "
                      "showsecondkey=\"NO\" mapping=\"NO\" trace=\"./zeltk.vrel.ev.iot\" >\n<ipdef>\n",
                      0),
            0u)
      << doc;
  EXPECT_NE(doc.find("<datadef label=\"CUMULATIVE TIME[SECS]\" id=\"1\" listDisplay=\"true\"/>\n"
                     "<datadef label=\"CUMULATIVE BYTES REQUESTED\" id=\"2\" listDisplay=\"false\"/>\n"),
            std::string::npos);
  EXPECT_NE(doc.find("<datadef label=\"RATE[bytes]\" id=\"6\" listDisplay=\"false\"/>\n"), std::string::npos);
  // First and last occurrence coincide, so the heading is there once; that it exists at all
  // follows from the prefix test above.
  EXPECT_EQ(doc.find("<ipdef>"), doc.rfind("<ipdef>"));
  // The closing tag and its newline are 12 characters. In a shorter document size() - 12 would
  // wrap around and substr would throw, hence the fatal check.
  ASSERT_GE(doc.size(), 12u);
  EXPECT_EQ(doc.substr(doc.size() - 12), "</vreldata>\n");
  // The order is that of the report, not of the calls: read precedes seek although the body seeks
  // first. Operations an open did not use are absent, so the second file has neither read nor
  // seek.
  const std::vector<std::string> want = {
      "open@a.dat",  "write@a.dat", "read@a.dat", "seek@a.dat", "fcntl@a.dat", "close@a.dat",
      "open@q&amp;&quot;&lt;b&gt;.dat", "write@q&amp;&quot;&lt;b&gt;.dat",
      "fcntl@q&amp;&quot;&lt;b&gt;.dat", "close@q&amp;&quot;&lt;b&gt;.dat"};
  EXPECT_EQ(labels(doc), want) << doc;
  // One write of 64 bytes gives count 1 and 64 in ids 2 to 5; only the time in id 1 varies between
  // runs.
  EXPECT_TRUE(matches(doc, "label=\"write\" file=\"\" parent=\"a.dat\" start=\"1\" end=\"1\">\n"
                           "<d id=\"0\" v=\"         1\" />\n<d id=\"1\" v=\" *[0-9.]+\" />\n"
                           "<d id=\"2\" v=\"        64\" />\n<d id=\"3\" v=\"        64\" />\n"
                           "<d id=\"4\" v=\"        64\" />\n<d id=\"5\" v=\"        64\" />\n</ip>\n"))
      << doc;
  // The backward seek from 64 to 16: average 48, written in the two-decimal form.
  EXPECT_TRUE(matches(doc, "label=\"seek\"[^\n]*>\n<d id=\"0\" v=\"         1\" />\n"
                           "<d id=\"1\" v=\"[ 0-9.]+\" />\n<d id=\"10\" v=\"   48.00\" />\n</ip>\n"))
      << doc;
}

// Without events= the root element ends right after mapping, and without a value for xml the file
// name has no middle part.
TEST(VrelTraceXml, NoTraceAttributeWithoutEvents) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.dat[trace/xml/nostats]"}}, [] {
    int fd = open_rw("a.dat");
    // The result of the close becomes the body's result, so a failing close fails run_ok.
    return VREL_close(fd);
  });
  const std::string doc = slurp(dir / "zeltk.vrel.viz");
  EXPECT_EQ(doc.rfind("<vreldata format=\"2.0\" appname=\"VREL\" node=\"0000\" precision=\"Double\" "
                      "showsecondkey=\"NO\" mapping=\"NO\">\n",
                      0),
            0u)
      << doc;
  EXPECT_EQ(labels(doc), (std::vector<std::string>{"open@a.dat", "fcntl@a.dat", "close@a.dat"}));
}
