// The group listings (-l, -L) and the counter and event listing (-c), exact texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "fixtures/child_run.h"
#include "korv_arch.h"
#include "korv_errors.h"

namespace {

// Without ZELTK_SOURCE_DIR the path is relative, so the tests must then be started from the top of
// the source tree.
std::string fixture(const std::string &name) {
  const char *src = std::getenv("ZELTK_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/engine/fixtures/" + name;
}

enum class Listing { Groups, GroupsWithCodes, Events };

// Runs one listing in a child with standard output captured.
std::string listing(int arch, Listing which, int *rc_out = nullptr) {
  // The listing's return code travels through a pipe because an exit status keeps only 8 bits, too
  // few for a KORV error code. Its few bytes fit in the pipe's buffer, so the child can finish
  // before the parent reads.
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  const zeltk_test::ChildResult r = zeltk_test::run_in_child([&] {
    // The child's standard error is what gets captured, so standard output is pointed at it.
    dup2(2, 1);
    korv_stat s{};
    s.cur_arch = arch;
    int rc = 0;
    switch (which) {
      case Listing::Groups: rc = korv_counter_list_groups(&s, 0); break;
      case Listing::GroupsWithCodes: rc = korv_counter_list_groups(&s, 1); break;
      case Listing::Events: rc = korv_counter_list_events(&s); break;
    }
    if (write(pipefd[1], &rc, sizeof rc) != sizeof rc) _exit(3);
  });
  // The parent must close its own write end before reading. Otherwise a child that ended without
  // writing would leave read() waiting forever instead of returning end of file, which yields -1
  // here.
  close(pipefd[1]);
  int rc = -1;
  if (read(pipefd[0], &rc, sizeof rc) != sizeof rc) rc = -1;
  close(pipefd[0]);
  if (rc_out) *rc_out = rc;
  EXPECT_EQ(r.exit_code, 0);
  return r.err;
}

// Every group of every architecture, with its raw codes, against a listing kept beside the
// tests.
TEST(GroupListing, WithRawCodesReproducesEveryGroup) {
  const struct {
    int arch;
    const char *golden;
  } cases[] = {{KORV_ARCH_NEHALEM, "groups_nehalem.txt"},
               {KORV_ARCH_WESTMERE, "groups_westmere.txt"},
               {KORV_ARCH_SANDYBRIDGE, "groups_sandybridge.txt"},
               {KORV_ARCH_IVYBRIDGE, "groups_ivybridge.txt"}};
  for (const auto &c : cases) {
    const std::string expected = zeltk_test::read_file(fixture(c.golden));
    // An empty expected text would equal the output of a listing that printed nothing, so an
    // unreadable or empty golden file must fail first.
    ASSERT_FALSE(expected.empty()) << c.golden;
    EXPECT_EQ(listing(c.arch, Listing::GroupsWithCodes), expected) << c.golden;
  }
}

TEST(GroupListing, WithoutCodes) {
  const std::string out = listing(KORV_ARCH_SANDYBRIDGE, Listing::Groups);
  EXPECT_EQ(out.find("(0x"), std::string::npos);
  // rfind() with position 0 can match only at the start, so a result of 0 means that the text
  // begins this way.
  EXPECT_EQ(out.rfind("\n Linux_X86_SandyBridge: number of CPU groups supported: 80\n Group 0:\n", 0),
            0u);
  // Names are filled with dashes to a common column: a 24-letter name gets two, a 25-letter name
  // one.
  EXPECT_NE(out.find(" Group 79:\n"
                     " X_MISALIGN_MEM_REF_LOADS -- speculative cache-line split loads\n"
                     " X_MISALIGN_MEM_REF_STORES - speculative cache-line split store-address "
                     "operations\n"
                     " PM_CYC -------------------- Unhalted core cycles\n"
                     " PM_INST_CMPL -------------- Instructions retired\n\n"),
            std::string::npos);
  // Groups count from 0, so 80 groups end at 79.
  EXPECT_EQ(out.find(" Group 80:"), std::string::npos);
}

TEST(EventListing, EveryCounterWithItsList) {
  const std::string out = listing(KORV_ARCH_NEHALEM, Listing::Events);
  std::istringstream in(out);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  // A blank line and the title make 2 lines; each of the 4 counters then adds a heading and 49
  // events, 202 lines in all.
  EXPECT_EQ(lines, 2 + 4 * (1 + 49));
  EXPECT_EQ(out.rfind("\n Linux_X86_Nehalem supports 4 CPU counters\n Counter 1: 49 CPU events\n"
                      "  0: PM_CYC <--> Unhalted core cycles\n",
                      0),
            0u);
  // Counter 1 spells index 15 its own way; the others do not.
  EXPECT_NE(out.find("  15: X_DTLB_LOAD_MISSES_ANY <--> load misses that cause a page walk\n"),
            std::string::npos);
  EXPECT_NE(out.find(" Counter 2: 49 CPU events\n"), std::string::npos);
  EXPECT_NE(out.find("  15: X_DTLB_LOAD_MISSES_ANY <--> Load misses that cause a page walk\n"),
            std::string::npos);
  EXPECT_NE(out.find(" Counter 4: 49 CPU events\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("  48: X_L2_RQSTS_RFOS <--> All L2 store RFO requests\n"));

  const std::string ivy = listing(KORV_ARCH_IVYBRIDGE, Listing::Events);
  EXPECT_NE(ivy.find(" Counter 3: 202 CPU events\n"), std::string::npos);
  // With 202 events counted from 0, the last index is 201.
  EXPECT_NE(ivy.find("  201: X_L2_LINES_OUT_DIRTY_ALL <--> "), std::string::npos);
}

// An unknown architecture must print nothing and hand the error back to the caller. Since
// listing() also expects exit code 0, ending the process would fail the test too.
TEST(CounterListings, UnknownArchitectureIsAnError) {
  for (Listing which : {Listing::Groups, Listing::Events}) {
    int rc = 0;
    EXPECT_EQ(listing(0, which, &rc), "");
    EXPECT_EQ(rc, KORV_ERROR_CODE(KORV_ERR_CPU_TYPE, 0));
  }
}

}  // namespace
