// Output-file naming: environment -> file name, and nested directory creation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <tuple>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/child_run.h"
#include "output_naming.h"

namespace {

// A variable used by a case below must also stand in this list, or its value would leak into the
// cases that follow.
const char *const kVars[] = {"ZELT_OUTPUT_NAME", "ZELT_UNIQUE_FILE_NAME", "MP_I_WORLD_ID",
                             "MP_I_WORLD_RANK", "MP_CHILD", "MP_I_TRASK_PID", "MPIRUN_RANK",
                             "OMPI_MCA_ns_nds_vpid", "GMPI_ID", "PMPI_RANK", "GMPI_OPTS",
                             "SORN_SIZE"};

void clear_env() {
  for (const char *v : kVars) unsetenv(v);
}

// The environment is cleared first, so that a test run started under MPI does not bring in its own
// rank, and again afterwards for the next test. The returned name is heap memory owned by the
// caller: it is copied, then freed. A null result becomes "(null)", which shows up as a plain
// mismatch.
std::string name_for(const std::vector<std::pair<const char *, std::string>> &env,
                     const char *prefix = "zeltk", const char *subtype = "prog",
                     int rank_zero = 0) {
  clear_env();
  for (const auto &[k, v] : env) setenv(k, v.c_str(), 1);
  char *n = unique_fname(prefix, "korv", subtype, "txt", rank_zero);
  std::string out = n ? n : "(null)";
  free(n);
  clear_env();
  return out;
}

TEST(UniqueFname, NamesFromTheEnvironment) {
  // The names are built in this process, not in a child, so this process id is the one expected in
  // them.
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::vector<std::pair<const char *, std::string>> env;
    std::string name;
  };
  // With a unique name requested, the job id goes on the directory if there is one to extend, as
  // in "out_4711/run_0_1", and otherwise on the base name, as in "/report_9_0_2". A world id
  // without a rank adds nothing. PMPI_RANK wins over MPIRUN_RANK. Text that is not a number counts
  // as rank 0. When SORN_SIZE is set, even to "x", the Open MPI rank is lowered by 100, so 8 gives
  // -92.
  const Case cases[] = {
      {{}, "./zeltk.korv.prog.txt"},
      // Serial runs: the job id is the process id, which is also the rank.
      {{{"ZELT_OUTPUT_NAME", "out/run"}, {"ZELT_UNIQUE_FILE_NAME", "yes"}},
       "out_" + pid + "/run.korv.prog.txt"},
      {{{"ZELT_OUTPUT_NAME", "/tmp/"}, {"ZELT_UNIQUE_FILE_NAME", "1"}},
       "/tmp_" + pid + "/zeltk.korv.prog.txt"},
      {{{"ZELT_OUTPUT_NAME", "out/run"}, {"ZELT_UNIQUE_FILE_NAME", "yes"},
        {"MP_I_TRASK_PID", "4711"}, {"MP_I_WORLD_ID", "0"}, {"MP_I_WORLD_RANK", "1"}},
       "out_4711/run_0_1.korv.prog.txt"},
      {{{"ZELT_UNIQUE_FILE_NAME", "Y"}}, "./zeltk_" + pid + ".korv.prog.txt"},
      {{{"ZELT_UNIQUE_FILE_NAME", "no"}}, "./zeltk.korv.prog.txt"},
      {{{"ZELT_UNIQUE_FILE_NAME", "y"}, {"MP_I_TRASK_PID", "4711"}},
       "./zeltk_4711_" + pid + ".korv.prog.txt"},
      {{{"MP_I_WORLD_ID", "0"}, {"MP_I_WORLD_RANK", "3"}}, "./zeltk_0_3.korv.prog.txt"},
      {{{"MP_I_WORLD_ID", "1"}}, "./zeltk.korv.prog.txt"},
      {{{"MP_CHILD", "5"}}, "./zeltk_0_5.korv.prog.txt"},
      {{{"ZELT_OUTPUT_NAME", "."}}, "./zeltk.korv.prog.txt"},
      {{{"ZELT_OUTPUT_NAME", ".."}}, "../zeltk.korv.prog.txt"},
      {{{"ZELT_OUTPUT_NAME", "results/."}}, "results/./zeltk.korv.prog.txt"},
      {{{"ZELT_OUTPUT_NAME", "res/.."}}, "res/../zeltk.korv.prog.txt"},
      {{{"ZELT_OUTPUT_NAME", ""}}, "./zeltk.korv.prog.txt"},
      {{{"ZELT_OUTPUT_NAME", "/report"}, {"ZELT_UNIQUE_FILE_NAME", "1"},
        {"MP_I_TRASK_PID", "9"}, {"MP_CHILD", "2"}},
       "/report_9_0_2.korv.prog.txt"},
      {{{"GMPI_OPTS", ":7"}}, "./zeltk_0_7.korv.prog.txt"},
      {{{"GMPI_OPTS", ""}}, "./zeltk_0_0.korv.prog.txt"},
      {{{"GMPI_OPTS", ":"}}, "./zeltk_0_0.korv.prog.txt"},
      {{{"MPIRUN_RANK", "4"}}, "./zeltk_0_4.korv.prog.txt"},
      {{{"MPIRUN_RANK", "4"}, {"PMPI_RANK", "6"}}, "./zeltk_0_6.korv.prog.txt"},
      {{{"OMPI_MCA_ns_nds_vpid", "8"}, {"SORN_SIZE", "x"}}, "./zeltk_0_-92.korv.prog.txt"},
      {{{"GMPI_ID", "abc"}}, "./zeltk_0_0.korv.prog.txt"},
  };
  for (const Case &c : cases) {
    std::string label;
    for (const auto &[k, v] : c.env) label += std::string(k) + "=" + v + " ";
    EXPECT_EQ(name_for(c.env), c.name) << label;
  }
}

TEST(UniqueFname, RankZeroAndEmptyParts) {
  // The last argument forces rank 0 in place of the 3 from the environment, while the world id 2
  // stays.
  EXPECT_EQ(name_for({{"MP_I_WORLD_ID", "2"}, {"MP_I_WORLD_RANK", "3"}}, "zeltk", "prog", 1),
            "./zeltk_2_0.korv.prog.txt");
  clear_env();
  // Null and empty parts vanish together with their separating dot. A prefix that already has a
  // directory is left alone, while a bare one gets "./" in front.
  char *n = unique_fname("dir/base", nullptr, "", "viz", 0);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "dir/base.viz");
  free(n);
  n = unique_fname("plain", nullptr, nullptr, nullptr, 0);
  EXPECT_STREQ(n, "./plain");
  free(n);
}

TEST(MkdirFopen, CreatesMissingDirectories) {
  zeltk_test::TempDir dir;
  const std::string name = dir / "a/b/c/file.txt";
  FILE *f = mkdir_fopen(name.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("data", f);
  std::fclose(f);
  EXPECT_EQ(zeltk_test::read_file(name), "data");
  // Existing directories are fine.
  f = mkdir_fopen((dir / "a/b/other.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  // A plain name creates nothing and opens in the current directory.
  const auto r = zeltk_test::run_in_child([&] {
    if (chdir(dir.path().c_str()) != 0) _exit(2);
    FILE *g = mkdir_fopen("file.txt", "w");
    if (g == nullptr) _exit(3);
    std::fclose(g);
  });
  EXPECT_EQ(r.exit_code, 0);
  struct stat st;
  EXPECT_EQ(stat((dir / "file.txt").c_str(), &st), 0);

  // A directory that cannot be made gives NULL: its place is taken by a file.
  zeltk_test::write_file(dir / "blocker", "x");
  EXPECT_EQ(mkdir_fopen((dir / "blocker/sub/file.txt").c_str(), "w"), nullptr);
}

// What an attacker may plant at a report's name in a shared directory. Nothing is written
// through it, nothing it names changes, and the message says why.
TEST(MkdirFopen, NeverWritesThroughAPlantedName) {
  struct Case {
    const char *what;
    const char *mode;
    // Prepares the report's name before the call. The victim is a separate file that must keep its
    // content whatever happens to the name.
    std::function<void(const std::string &name, const std::string &victim)> plant;
    const char *why;
  };
  const bool root = geteuid() == 0;
  const Case cases[] = {
      {"link to a file", "w", [](auto &n, auto &v) { ASSERT_EQ(symlink(v.c_str(), n.c_str()), 0); },
       "it is a symbolic link, which is never followed"},
      {"link, append", "a", [](auto &n, auto &v) { ASSERT_EQ(symlink(v.c_str(), n.c_str()), 0); },
       "it is a symbolic link, which is never followed"},
      {"dangling link", "w",
       [](auto &n, auto &v) { ASSERT_EQ(symlink((v + ".new").c_str(), n.c_str()), 0); },
       "it is a symbolic link, which is never followed"},
      {"hard link", "w+", [](auto &n, auto &v) { ASSERT_EQ(link(v.c_str(), n.c_str()), 0); },
       "it has other hard links"},
      {"FIFO", "w", [](auto &n, auto &) { ASSERT_EQ(mkfifo(n.c_str(), 0666), 0); },
       "it is not a regular file"},
      {"directory", "w", [](auto &n, auto &) { ASSERT_EQ(mkdir(n.c_str(), 0777), 0); },
       "it is not a regular file"},
      {"another user's file", "w",
       [](auto &n, auto &) {
         zeltk_test::write_file(n, "theirs");
         ASSERT_EQ(chown(n.c_str(), 65534, 65534), 0);
       },
       "it belongs to another user"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Only the super-user may give a file away with chown(), so this case is passed over for
    // others.
    if (std::string_view(c.what) == "another user's file" && !root) continue;  // needs chown
    zeltk_test::TempDir dir;
    const std::string name = dir / "zeltk.korv.prog.txt", victim = dir / "victim";
    zeltk_test::write_file(victim, "precious");
    c.plant(name, victim);
    // The child lets the refusal message be captured from standard error and compared word for
    // word. For the FIFO it matters that the call returns at all, since a plain blocking open for
    // writing would wait for a reader.
    const auto r = zeltk_test::run_in_child([&] {
      FILE *f = mkdir_fopen(name.c_str(), c.mode);
      _exit(f == nullptr ? 0 : 1);
    });
    EXPECT_EQ(r.exit_code, 0) << "opened";
    EXPECT_EQ(r.err, "Output file " + name + " not opened: " + c.why + ".\n");
    // Opening with "w" truncates at once, so intact content shows that the file was not even
    // opened that way.
    EXPECT_EQ(zeltk_test::read_file(victim), "precious");
    // Creating a file through the dangling link would make its target appear under this name.
    EXPECT_FALSE(std::filesystem::exists(victim + ".new"));
  }
}

// A user other than the super-user cannot take over the super-user's file either.
TEST(MkdirFopen, RefusesTheSuperUsersFileToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to change users";
  zeltk_test::TempDir dir;
  // The directory is open to all users with the sticky bit set, like /tmp, so the other user can
  // reach the file.
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string name = dir / "shared.txt";
  zeltk_test::write_file(name, "root's");
  // The mode lets everyone write, so the permission bits alone would allow the open; the expected
  // EPERM has to come from the check on the owner.
  ASSERT_EQ(chmod(name.c_str(), 0666), 0);
  const auto r = zeltk_test::run_in_child([&] {
    // The group is changed first, because after setuid() the process no longer has the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(mkdir_fopen(name.c_str(), "w") == nullptr && errno == EPERM ? 0 : 1);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(zeltk_test::read_file(name), "root's");
}

// Our own file is written afresh ("w") or continued ("a"); a new one gets 0644 less the umask,
// and the null device may take output.
TEST(MkdirFopen, OwnFilesAndTheNullDevice) {
  zeltk_test::TempDir dir;
  const std::string name = dir / "own.txt";
  zeltk_test::write_file(name, "an older and longer report");
  // The steps build on one another: "a" continues what "w" left behind. The first text is shorter
  // than the old report, so a missing truncation would leave the old tail visible.
  for (const auto &[mode, text, expect] :
       {std::tuple{"w", "new", "new"}, std::tuple{"a", "+more", "new+more"},
        std::tuple{"w+", "again", "again"}}) {
    FILE *f = mkdir_fopen(name.c_str(), mode);
    ASSERT_NE(f, nullptr) << mode;
    std::fputs(text, f);
    std::fclose(f);
    EXPECT_EQ(zeltk_test::read_file(name), expect) << mode;
  }
  // Masks 022 and 0 both give 0644, and 077 gives 0600. The zero mask is the telling one, as a
  // plain fopen() would create the file with 0666.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    const std::string fresh = dir / ("fresh" + std::to_string(mask));
    const mode_t old = umask(mask);
    FILE *f = mkdir_fopen(fresh.c_str(), "w");
    // The mask belongs to the whole process, so it is put back right after the call and before any
    // check can leave the test.
    umask(old);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << mask;
  }
  // The null device is no regular file and normally belongs to the super-user, so it has to be an
  // exception to the refusals tested above.
  FILE *null = mkdir_fopen("/dev/null", "w");
  ASSERT_NE(null, nullptr);
  std::fclose(null);
  EXPECT_EQ(mkdir_fopen(name.c_str(), "q"), nullptr) << "not an fopen mode";
}

}  // namespace
