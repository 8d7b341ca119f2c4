// A real gfortran program calling the Fortran entry points: its end-of-run reports show every
// section with the label, file, lines, context and parent that the calls passed.
#include <gtest/gtest.h>

#include "zelt_test_util.h"

using namespace zelt_test;

TEST(ZeltFortran, EntryPointsReachTheSections) {
  TempDir dir;
  ChildResult r = run_in_child(dir.path(), base_env(), [] {
    // Set in the child before the exec, so the Fortran program inherits it; each section then
    // reports an exclusive item beside its inclusive one.
    setenv("KORV_EXCLUSIVE_VALUES", "1", 1);
    execl(FORTRAN_PROG, FORTRAN_PROG, static_cast<char *>(nullptr));
    // Reached only if execl fails; the status 127 then fails the check for 0 below, and _exit
    // leaves without running the exit handlers copied from the test process.
    _exit(127);
  });
  ASSERT_EQ(r.status, 0) << r.both();
  const std::string text = slurp(dir / "zeltk.korv.fprog.txt");
  // Each text spans whole neighbouring lines, so a match also proves their order, with nothing in
  // between.
  for (const char *want : {
           " Instrumented section: 1 - Label: fortran_outer\n",
           "  file: fprog.f90, lines: 5 <--> 13\n  Context is process context.\n"
           "  No parent for instrumented section.\n",
           " Instrumented section: 2 - Label: thread_part\n",
           "  file: fprog.f90, lines: 7 <--> 8\n  Context is thread context.\n",
           " Instrumented section: 3 - Label: eight_byte\n",
           "  file: fprog.f90, lines: 9 <--> 10\n  Context is process context.\n"
           "  ID of parent instrumented section is 1\n",
           " Instrumented section: 4 - Label: explicit_child\n",
           "  file: fprog.f90, lines: 11 <--> 12\n  Context is process context.\n"
           "  ID of parent instrumented section is 1\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Four sections, each entered once and reported as an inclusive and an exclusive item: 4 * 2 =
  // 8.
  EXPECT_EQ(count_of(text, "Number of entries to this section    :               1"), 8);
  const std::string viz = (dir / "zeltk.korv.fprog.viz");
  // xmllint exits with 0 only for well-formed XML, so a missing report or a missing tool fails
  // here too.
  EXPECT_EQ(std::system(("xmllint --noout '" + viz + "'").c_str()), 0);
  EXPECT_NE(slurp(viz).find("appname=\"fprog\""), std::string::npos);
}
