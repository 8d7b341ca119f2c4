// Message set korv: catalog texts win over the built-in defaults, missing ones fall back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixtures/child_run.h"
#include "korv_errors.h"

using zeltk_test::run_in_child;
using zeltk_test::TempDir;

namespace {

// Builds dir/zeltk.cat from a message source with the system's gencat.
bool build_catalog(const TempDir &dir, const std::string &source) {
  zeltk_test::write_file(dir / "korv.msg", source);
  const std::string cmd = "gencat " + dir / "zeltk.cat" + " " + dir / "korv.msg";
  return std::system(cmd.c_str()) == 0;
}

TEST(Catalog, OverriddenTextIsUsedAndMissingOnesFallBack) {
  TempDir dir;
  ASSERT_TRUE(build_catalog(dir, "$quote \"\n$set 7\n18 \"Overridden failure %s%s%n\\n\"\n"));
  const std::string nlspath = dir.path() + "/%N";
  const auto r = run_in_child([&] {
    setenv("NLSPATH", nlspath.c_str(), 1);
    std::fputs(getmsg_zeltk_korv(18), stderr);
    std::fputs("|", stderr);
    std::fputs(getmsg_zeltk_korv(17), stderr);
    std::fputs("|", stderr);
    // The class message is printed as text: its '%' conversions read no arguments.
    korv_error(KORV_ERROR_CODE(2, 7));
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Overridden failure %s%s%n\n|7316-702 KORV ERROR - execvp failed\n|"
                   "Overridden failure %s%s%n\n7316-788 exit code: 7\n");
}

TEST(Catalog, MissingCatalogGivesDefaults) {
  const auto r = run_in_child([] {
    setenv("NLSPATH", "/nonexistent/%N", 1);
    std::fputs(getmsg_zeltk_korv(1), stderr);
    std::fputs(getmsg_zeltk_korv(165), stderr);
  });
  EXPECT_EQ(r.err, "Ordinary exit\n7316-850 Unused");
}

TEST(Catalog, BadIndexText) {
  for (int n : {0, 166, -3}) {
    EXPECT_EQ(std::string(getmsg_zeltk_korv(n)),
              "getmsg_zeltk_korv: Bad msg index(" + std::to_string(n) +
                  ") for msg cat zeltk set korv.");
  }
  EXPECT_EQ(korv_default_message(0), nullptr);
  EXPECT_EQ(korv_default_message(166), nullptr);
}

TEST(Catalog, DefaultTablePinned) {
  // Spot rows across the table, including the ones whose number part is not 685 + n.
  EXPECT_STREQ(korv_default_message(6), " Counter %1$d: %2$d CPU events");
  EXPECT_STREQ(korv_default_message(102), "7316-787 return code was %1$d\n");
  EXPECT_STREQ(korv_default_message(111), "7316-796 OS error message");
  EXPECT_STREQ(korv_default_message(134), ", %1$d %2$s counters");
  EXPECT_STREQ(korv_default_message(154), "7316-839 Error - File %1$s could not be opened\n");
  EXPECT_STREQ(korv_default_message(155), "7316-840 Unused");
  for (int n = 16; n <= 165; ++n) {
    if (n >= 134 && n <= 136) continue;
    EXPECT_EQ(std::string(korv_default_message(n)).substr(0, 9),
              "7316-" + std::to_string(685 + n) + " ")
        << "message " << n;
  }
}

TEST(Catalog, InstalledCatalogMatchesTheDefaults) {
  const std::string nlspath = std::string(ZELTK_TEST_CATALOG_DIR) + "/%N";
  const auto r = run_in_child([&] {
    setenv("NLSPATH", nlspath.c_str(), 1);
    // A pointer equal to the default would mean the catalog was not read.
    for (int n = 1; n <= KORV_NUM_MESSAGES; ++n)
      if (getmsg_zeltk_korv(n) == korv_default_message(n) ||
          std::string(getmsg_zeltk_korv(n)) != korv_default_message(n))
        std::fprintf(stderr, "message %d differs or was not read from the catalog\n", n);
  });
  EXPECT_EQ(r.err, "");
}

}  // namespace
