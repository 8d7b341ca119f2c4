// Linked-library probe and program search: the probed program is never run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fixtures/child_run.h"
#include "plugin_loader.h"

using zeltk_test::TempDir;

namespace {

const std::string kProbe = ZELTK_PROBE_DIR;

// lstat() looks at the name itself, so even a dangling symbolic link counts as existing.
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// The library argument is matched as a piece of text, which may be a file name or a directory part
// such as "/mpich2/". The result is 1 for a match, 0 for a program without one and -1 for
// something that cannot be examined. A static program is still a valid one, hence 0 and not -1.
TEST(LinkedWith, ListsLibrariesWithoutRunningTheProgram) {
  TempDir dir;
  const std::string marker = dir / "ran";
  setenv("ZELTK_PROBE_MARKER", marker.c_str(), 1);
  struct {
    std::string program;
    const char *library;
    int result;
  } cases[] = {
      {kProbe + "/probe_prog_mpich2", "libmpi.so", 1},
      {kProbe + "/probe_prog_mpich2", "/mpich2/", 1},
      {kProbe + "/probe_prog_plain", "/mpich2/", 0},
      {kProbe + "/probe_prog_plain", "libc.so", 1},
      {kProbe + "/probe_prog_plain", "libnothere.so", 0},
      {kProbe + "/probe_prog_static", "libc.so", 0},
      {"/nonexistent/program", "libc.so", -1},
      {"/etc/hostname", "libc.so", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(linked_with(c.program.c_str(), c.library), c.result)
        << c.program << " " << c.library;
  // One check after the loop covers all the cases, since they share the same marker path.
  EXPECT_FALSE(exists(marker)) << "a probed program was run";
  unsetenv("ZELTK_PROBE_MARKER");
}

TEST(LinkedWith, ScriptsAreNeverRun) {
  TempDir dir;
  const std::string marker = dir / "ran";
  // The script prints a name that would match "libc.so", so a probe that ran it and read its
  // output would answer 1. The execute bit is set so that a missing permission cannot be the
  // reason for -1.
  const std::string script = dir / "prog.sh";
  zeltk_test::write_file(script, "#!/bin/sh\necho libc.so.6\ntouch '" + marker + "'\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  EXPECT_EQ(linked_with(script.c_str(), "libc.so"), -1);
  EXPECT_FALSE(exists(marker));
}

TEST(LinkedWith, RelativePathAndMpichCheck) {
  EXPECT_EQ(is_linked_with_mpich((kProbe + "/probe_prog_mpich2").c_str()), 1);
  EXPECT_EQ(is_linked_with_mpich((kProbe + "/probe_prog_plain").c_str()), 0);
  // chdir() changes the whole process, so it is done in a child. The exit codes tell a failed
  // chdir (2) from a wrong answer (3).
  const auto r = zeltk_test::run_in_child([] {
    if (chdir(kProbe.c_str()) != 0) _exit(2);
    if (linked_with("probe_prog_mpich2", "/mpich2/libmpi.so") != 1) _exit(3);
  });
  EXPECT_EQ(r.exit_code, 0);
}

TEST(LinkedWith, RealOpenMpiProgram) {
  const char *info = get_path_name("ompi_info");
  if (info == nullptr) GTEST_SKIP() << "Open MPI is not installed";
  const std::string path = info;
  EXPECT_EQ(linked_with(path.c_str(), "libmpi.so"), 1);
  EXPECT_EQ(is_linked_with_mpich(path.c_str()), 0);
}

TEST(GetPathName, FindsProgramsOnTheSearchPath) {
  const char *sh = get_path_name("sh");
  ASSERT_NE(sh, nullptr);
  EXPECT_EQ(sh[0], '/');
  EXPECT_TRUE(exists(sh));
  EXPECT_EQ(get_path_name("zeltk-no-such-program"), nullptr);

  // A "./" result becomes absolute with PWD.
  TempDir dir;
  const std::string prog = dir / "zeltk_local_tool";
  zeltk_test::write_file(prog, "#!/bin/sh\n");
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  // PWD is set by hand because chdir() does not update it, and "." comes first in PATH so that the
  // search yields a "./" result.
  const auto r = zeltk_test::run_in_child([&] {
    if (chdir(dir.path().c_str()) != 0) _exit(2);
    setenv("PWD", dir.path().c_str(), 1);
    setenv("PATH", ".:/usr/bin:/bin", 1);
    const char *p = get_path_name("zeltk_local_tool");
    if (p == nullptr) _exit(3);
    std::fputs(p, stderr);
    // A result that does not fit the 4096-byte buffer is refused, not cut.
    const std::string long_pwd = "/" + std::string(5000, 'p');
    // PWD alone changes here, so the tool is still found through "."; only the joined path, over
    // 5001 characters, is too long. Clearing errno first ensures that ENAMETOOLONG comes from this
    // call.
    setenv("PWD", long_pwd.c_str(), 1);
    errno = 0;
    if (get_path_name("zeltk_local_tool") != nullptr || errno != ENAMETOOLONG) _exit(4);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, prog);
}

}  // namespace
