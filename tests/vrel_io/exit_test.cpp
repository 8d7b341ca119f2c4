// Exit processing: files still open are flushed and get a forced "atexit" dump and stay
// open; a file marked for removal goes; _exit runs none of it; an exit handler of the
// application that runs after the library's finds a valid statistics stream. And one whole
// statistics file, compared after normalising times, host, process id and paths.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "child.h"
#include "vrel_runtime.h"

using namespace vrel_test;

namespace {

// The probe module sits in both stacks, so a dump of any file here leaves a "probe report" line.
// The first pattern also gives *.gone files the unlink option, and the second takes the other
// names.
const Env kProbeEverywhere = {{"VREL_USER_MODULES", std::string(VREL_IO_PROBE) + ":probe_table"},
                              {"VREL_FILES", "*.gone[vrel/unlink|probe]*[probe]"}};

// Leaves a.dat and b.gone open and closes c.dat. The tests expect descriptors 4, 5 and 6 for them
// in this order, so an extra open ahead of these would break the searches.
int open_three() {
  VREL_write(VREL_open64("a.dat", O_CREAT | O_RDWR, 0644, nullptr), "a", 1);
  VREL_open64("b.gone", O_CREAT | O_RDWR, 0644, nullptr);
  int fd = VREL_open64("c.dat", O_CREAT | O_RDWR, 0644, nullptr);
  VREL_close(fd);
  return 0;
}

// A dot does not match a newline in these patterns, so a replacement ending in \n stays within its
// line. The probe path is replaced before the directory, because it would no longer match if a
// part of it had already become <dir>.
std::string normalise(std::string s, const std::string &dir) {
  s = std::regex_replace(s, std::regex("file : .*\n"), "file : <date>\n");
  s = std::regex_replace(s, std::regex("hostname=[^ ]*"), "hostname=<host>");
  s = std::regex_replace(s, std::regex("pid=[0-9]+"), "pid=<pid>");
  s = std::regex_replace(s, std::regex("Program=[^ ]*"), "Program=<program>");
  s = std::regex_replace(s, std::regex("built .*\n"), "built <date> <time>\n");
  s = std::regex_replace(s, std::regex("LD_LIBRARY_PATH =.*\n"), "LD_LIBRARY_PATH =<path>\n");
  s = std::regex_replace(s, std::regex(std::string(VREL_IO_PROBE)), "<probe>");
  s = std::regex_replace(s, std::regex(dir), "<dir>");
  return s;
}

}  // namespace

TEST(VrelIoExit, OpenFilesAreFlushedAndDumpedAtExit) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), kProbeEverywhere, open_three);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  std::string stats = slurp(dir / "zeltk.vrel.txt");
  const std::string sep = std::string(76, '=') + "\n";
  for (int fd : {4, 5}) {
    // One contiguous string also checks the order: flush line, separator, report, separator. The
    // probe prints its label with a plain %s, so the quotes around atexit are part of the label
    // itself.
    std::string want = "   VREL_cleanup : VREL_flush(" + std::to_string(fd) + ")\n" + sep +
                       "probe report label=\"atexit\" forced=1\n" + sep;
    EXPECT_NE(stats.find(want), std::string::npos) << want << "\n---\n" << stats;
  }
  EXPECT_EQ(stats.find("VREL_flush(6)"), std::string::npos);  // closed before the exit
  EXPECT_NE(stats.find("VREL_cleanup : unlink(\"b.gone\")\n"), std::string::npos) << stats;
  EXPECT_FALSE(std::filesystem::exists(dir / "b.gone"));
  EXPECT_EQ(slurp(dir / "a.dat"), "a");
}

TEST(VrelIoExit, UnderscoreExitRunsNoCleanup) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), kProbeEverywhere, [] {
    open_three();
    // _exit does not flush stdio buffers. Without this flush, text still held in memory would be
    // missing from the file, and the search for VREL_cleanup would prove less.
    fflush(VREL_file);
    _exit(0);
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(slurp(dir / "zeltk.vrel.txt").find("VREL_cleanup"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "b.gone"));
}

// Handlers registered before the library started run after its exit processing.
TEST(VrelIoExit, ApplicationExitHandlerAfterCleanupFindsAValidStream) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), {}, [] {
    // Static because atexit takes a plain function pointer, so the handler cannot capture. It is
    // registered ahead of the open that starts the library, since exit handlers run in reverse
    // order of registration.
    static int fd = -1;
    atexit([] {
      // The descriptor was never closed by the application, so the write and the close succeed
      // only if exit processing left it open.
      bool ok = VREL_file == stderr && fprintf(VREL_file, "late line\n") > 0 &&
                VREL_write(fd, "late", 4) == 4 && VREL_close(fd) == 0;
      // The child has already returned its status when this runs, so the verdict travels to the
      // parent in a file.
      spit("handler", ok ? "ok" : "bad");
    });
    fd = VREL_open64("l.dat", O_CREAT | O_RDWR, 0644, nullptr);
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_EQ(slurp(dir / "handler"), "ok");
  EXPECT_EQ(slurp(dir / "l.dat"), "late");
  EXPECT_NE(r.err.find("late line\n"), std::string::npos);
}

TEST(VrelIoExit, WholeStatisticsFile) {
  TempDir dir;
  Env env = kProbeEverywhere;
  // Adds the call traces and the info line of the close, which the other tests run without.
  env.push_back({"VREL_DEBUG", "DEBUG CLOSE"});
  ChildResult r = run_child(dir.path(), env, open_three);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  const std::string sep(76, '=');
  // The flags 0x42 are O_CREAT (0x40) with O_RDWR (0x2). Descriptor 6 has no atexit dump, as it
  // was closed earlier, and b.gone is unlinked only after its own flush and dump.
  const std::string expected = R"(VREL statistics file : <date>
hostname=<host>  : without Posix aio available
Program=<program> pid=<pid> (threaded)
VREL library libzeltvrel.so 3.2.0.052  xLinux  64 bit addressing built <date> <time>
LD_PRELOAD      =(null)
LD_LIBRARY_PATH =<path>
VREL_ENVIRONMENT=(null)
VREL_INCLUDE_PATH=(null)
VREL_DEBUG      ="DEBUG CLOSE"
VREL_FILES      ="*.gone[vrel/unlink|probe]*[probe]"
VREL_DEFAULTS   =(null)

VREL_DEBUG CLOSE =T
VREL_DEBUG DEBUG =T
VREL_USER_MODULES=<probe>:probe_table
Successful load of module ="probe" from library <probe>
VREL_open64("a.dat",0x42,0644)
VREL_open64("a.dat",0x42,0644)=4
VREL_write(4,,1)
VREL_write(4,,1)=1
VREL_open64("b.gone",0x42,0644)
VREL_open64("b.gone",0x42,0644)=5
VREL_open64("c.dat",0x42,0644)
VREL_open64("c.dat",0x42,0644)=6
VREL_close(6)
VREL_close(6) info=<info> name="c.dat"
VREL_close(6)=0
   VREL_cleanup : VREL_flush(4)
VREL_flush(4)
VREL_flush(4)=0
VREL_dump(4,"atexit",T)
)" + sep + R"(
probe report label="atexit" forced=1
)" + sep + R"(
   VREL_cleanup : VREL_flush(5)
VREL_flush(5)
VREL_flush(5)=0
VREL_dump(5,"atexit",T)
)" + sep + R"(
probe report label="atexit" forced=1
)" + sep + R"(
VREL_cleanup : unlink("b.gone")
)";
  std::string got = normalise(slurp(dir / "zeltk.vrel.txt"), dir.path());
  // The info value is printed in hexadecimal and can differ from run to run. Only this test turns
  // on the output that contains it, so it is replaced here and not in normalise.
  got = std::regex_replace(got, std::regex("info=0x[0-9a-f]+"), "info=<info>");
  EXPECT_EQ(got, expected);
}
