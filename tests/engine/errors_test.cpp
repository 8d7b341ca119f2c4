// Error reports: exact standard-error text per error code, and the end at the 30th report.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "fixtures/child_run.h"
#include "korv_errors.h"

using zeltk_test::run_in_child;

namespace {

// The two invalid or unimplemented codes printed in decimal below show the packing: class times
// 2048, plus 512, plus the detail. Class 85 with detail 4 gives 174080 + 512 + 4 = 174596, and
// class 200 with detail 0 gives 410112.
int code(int cls, int detail) { return KORV_ERROR_CODE(cls, detail); }

// Each code is reported in a child of its own, so the running total that ends a process at its
// 30th report starts afresh for each case. NLSPATH steers the search for message catalogs, and
// unsetting it keeps the caller's setting out of the exact-text comparison.
std::string report(int c) {
  return run_in_child([c] {
    unsetenv("NLSPATH");
    dlerror();  // no loader error pending
    korv_error(c);
  }).err;
}

struct Case {
  int code;
  const char *text;
};

// The detail line depends on the class: a plain number, a limit, an errno text or nothing at all.
// Where errno text is expected the detail is the errno value, so 13 must read "Permission denied"
// and 5 "Input/output error". A negative code is reported as return code 0, not as its own value.
TEST(KorvError, PrintsClassMessageAndDetailLine) {
  const Case cases[] = {
      {code(2, 3), "7316-703 KORV ERROR - application failed\n7316-788 exit code: 3\n"},
      {-5, "7316-701 Invalid ERROR number returned\n7316-787 return code was 0\n"},
      {code(200, 0), "7316-701 Invalid ERROR number returned\n7316-787 return code was 410112\n"},
      {code(85, 4), "7316-786 KORV ERROR - Feature not (yet) implemented\n"
                    "7316-787 return code was 174596\n"},
      {code(3, 9), "7316-704 KORV ERROR - application received signal\n7316-789 signal code: 9\n"},
      {code(66, 1), "7316-767 KORV ERROR - Group number is too small\n"
                    "7316-790 minimum group number: 1\n"},
      {code(67, 300), "7316-768 KORV ERROR - Group number is too big\n"
                      "7316-791 maximum group number: 300\n"},
      {code(82, 12), "7316-783 KORV ERROR - Multiplexing not supported\n"
                     "7316-792 too many groups or events specified: 12\n"},
      {code(92, 13), "7316-813 KORV ERROR - Error defining counter with perf_event_open.\n"
                     "errno: Permission denied\n"},
      {code(88, 0), "7316-809 KORV ERROR - Error disabling group using PERF_EVENT_IOC_DISABLE.\n"},
      {code(79, 0), "7316-780 KORV ERROR - Call of aggregator failed\n"
                    "7316-793 user defined error - see messages above.\n"},
      {code(78, 5), "7316-779 KORV ERROR - Call of distributor failed\n"
                    "7316-796 OS error message: Input/output error\n"},
      {code(1, 2), "7316-702 KORV ERROR - execvp failed\n"
                   "7316-796 OS error message: No such file or directory\n"},
      {code(61, 12), "7316-762 KORV ERROR - Event vector alloc failed\n"
                     "errno: Cannot allocate memory\n"},
      {code(53, 0), "7316-754 KORV ERROR - Illegal instance id specified\n"},
      {code(96, 0), "7316-832 KORV ERROR - A negative inst_ID value was passed to one of the "
                    "korvStart or korvStop family of routines.\n Specify a positive integer for "
                    "the inst_ID value.\n"},
      {code(94, 0), "7316-815 KORV ERROR - The KORV_COUNTING_MODE environment variable requires "
                    "a comma separated list of your\n selection of the possible values: 'user', "
                    "'kernel' and 'hypervisor'.\n"},
      // No loader error pending: a fallback text instead of a NULL string.
      {code(75, 0), "7316-776 KORV ERROR - Dynamic link error at dlopen()\n"
                    "no dynamic loader error text available\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(report(c.code), c.text) << "code " << c.code;
}

// The failing dlopen() and the report share one child, because the loader keeps its pending error
// inside the process. This test bypasses report(), whose dlerror() call would discard the text
// expected here.
TEST(KorvError, LoaderClassesPrintTheLoaderError) {
  const std::string err = run_in_child([] {
    EXPECT_EQ(dlopen("/nonexistent/zeltk_plugin.so", RTLD_NOW), nullptr);
    korv_error(code(75, 0));
  }).err;
  EXPECT_EQ(err, "7316-776 KORV ERROR - Dynamic link error at dlopen()\n"
                 "/nonexistent/zeltk_plugin.so: cannot open shared object file: "
                 "No such file or directory\n");
}

// Both sides of the limit are checked: 29 reports leave exit code 0, one more gives exit code 1.
TEST(KorvError, ThirtiethReportEndsTheProcess) {
  const std::string line = "7316-703 KORV ERROR - application failed\n7316-788 exit code: 1\n";
  auto run = [](int n) {
    return run_in_child([n] {
      for (int i = 0; i < n; ++i) korv_error(code(2, 1));
    });
  };
  const auto r29 = run(29);
  EXPECT_EQ(r29.exit_code, 0);
  std::string expected;
  for (int i = 0; i < 29; ++i) expected += line;
  EXPECT_EQ(r29.err, expected);

  const auto r30 = run(30);
  EXPECT_EQ(r30.exit_code, 1);
  // The last report stops after its class message. With 29 full reports of two lines each, the
  // child that makes 30 calls prints 59 lines, not 60.
  EXPECT_EQ(r30.err, expected + "7316-703 KORV ERROR - application failed\n");
}

}  // namespace
