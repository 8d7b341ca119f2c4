// Debug log: file name, level, line format, and files it must never write through.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "fixtures/child_run.h"
#include "korv_log.h"

using zeltk_test::read_file;
using zeltk_test::TempDir;
using zeltk_test::write_file;

namespace {

std::string user_name() {
  const passwd *pw = getpwuid(getuid());
  return pw ? pw->pw_name : "uid" + std::to_string(getuid());
}

TEST(DebugLog, SetupNamesTheFileAndClampsTheLevel) {
  TempDir dir;
  setenv("ZELT_TEMPDIR", dir.path().c_str(), 1);
  struct {
    const char *value;
    int level;
  } cases[] = {{"9", 5}, {"3", 3}, {"0", 1}, {"abc", 1}, {"-2", 1}, {"5", 5}};
  for (const auto &c : cases) {
    setenv("ZELTKLOG", c.value, 1);
    log_setup("/some/where/korv4711");
    EXPECT_EQ(logLevel, c.level) << c.value;
    EXPECT_NE(logFP, nullptr);
    log_close();
  }
  struct stat st;
  const std::string file = dir / (user_name() + ".korv4711.log");
  ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  unsetenv("ZELTKLOG");
  log_setup("other");
  EXPECT_EQ(logFP, nullptr);
  unsetenv("ZELT_TEMPDIR");
}

// The set-up runs inside the application, on any of its threads: the account record the
// application holds from its own getpwuid is not the set-up's to overwrite.
TEST(DebugLog, SetupLeavesTheApplicationsAccountRecordAlone) {
  TempDir dir;
  setenv("ZELT_TEMPDIR", dir.path().c_str(), 1);
  setenv("ZELTKLOG", "1", 1);
  const passwd *held = getpwuid(65534);
  ASSERT_NE(held, nullptr);
  const uid_t uid = held->pw_uid;
  const std::string name = held->pw_name;
  log_setup("korv42");
  EXPECT_EQ(held->pw_uid, uid);
  EXPECT_EQ(held->pw_name, name);
  log_close();
  unsetenv("ZELTKLOG");
  unsetenv("ZELT_TEMPDIR");
}

TEST(DebugLog, LinesCarryPrefixAndAreFiltered) {
  TempDir dir;
  const std::string file = dir / "lines.log";
  ASSERT_EQ(log_open(file.c_str()), 0);
  EXPECT_EQ(logLevel, LogOff);
  log_setlevel(LogInfo);
  KLOG_ERROR("first %d", 1);
  KLOG_INFO("initialize_status(), world_id: %d, world_rank: %d\n", 0, 3);
  KLOG_DEBUG("not at level 3");
  log_setlevel(LogDebug);
  KLOG_DEBUG("debug %s", "text");
  log_close();
  KLOG_ERROR("after close");
  EXPECT_EQ(logLevel, LogOff);

  const std::string text = read_file(file);
  const std::string pid = std::to_string(getpid());
  const std::regex line(
      "(\\d{5,}):\\[(ERROR|INFO |DEBUG)\\|debug_log_test\\.cpp:(\\d{4})\\|TestBody\\] "
      "tid=(\\d+) (.*)");
  std::vector<std::string> messages;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "unterminated line";
    const std::string l = text.substr(pos, nl - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(std::stol(m[1]), getpid());
    messages.push_back(m[2].str() + m[5].str());
    pos = nl + 1;
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "ERRORfirst 1", "INFO initialize_status(), world_id: 0, world_rank: 3",
                          "DEBUGdebug text"}));
}

TEST(DebugLog, RefusesLinksForeignFilesAndSpecialFiles) {
  TempDir dir;
  // A planted symbolic link to a file of value.
  const std::string victim = dir / "victim";
  write_file(victim, "precious\n");
  const std::string link = dir / "root.korv1.log";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_EQ(log_open(link.c_str()), 1);
  EXPECT_EQ(logFP, nullptr);
  EXPECT_EQ(read_file(victim), "precious\n");

  // A dangling link must not create its target either.
  const std::string dangling = dir / "dangling.log";
  ASSERT_EQ(symlink((dir / "created").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(log_open(dangling.c_str()), 1);
  struct stat st;
  EXPECT_NE(lstat((dir / "created").c_str(), &st), 0);

  // A hard link to another file is not truncated.
  const std::string hard = dir / "hard.log";
  ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
  EXPECT_EQ(log_open(hard.c_str()), 1);
  EXPECT_EQ(read_file(victim), "precious\n");

  // A FIFO is refused without blocking.
  const std::string fifo = dir / "fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(log_open(fifo.c_str()), 1);

  // Another user's file (needs the super-user to plant one).
  if (geteuid() == 0) {
    const std::string foreign = dir / "foreign.log";
    write_file(foreign, "theirs\n");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(log_open(foreign.c_str()), 1);
    EXPECT_EQ(read_file(foreign), "theirs\n");
  }

  // Our own earlier log is truncated and reused.
  const std::string own = dir / "own.log";
  write_file(own, "old run\n");
  ASSERT_EQ(log_open(own.c_str()), 0);
  log_setlevel(LogError);
  KLOG_ERROR("new run");
  log_close();
  const std::string text = read_file(own);
  EXPECT_EQ(text.find("old run"), std::string::npos);
  EXPECT_NE(text.find("new run"), std::string::npos);
}

TEST(DebugLog, OverlongNameIsRefusedNotCut) {
  TempDir dir;
  // A directory name so long that the log name would not fit: a cut name could open
  // another file, so nothing is opened.
  std::string deep = dir.path();
  while (deep.size() < 1100) deep += "/" + std::string(200, 'd');
  const auto r = zeltk_test::run_in_child([&] {
    setenv("ZELT_TEMPDIR", deep.c_str(), 1);
    setenv("ZELTKLOG", "5", 1);
    log_setup("prog");
    if (logFP != nullptr) _exit(3);
    if (logLevel != LogDebug) _exit(4);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("log_setup: debug log name"), std::string::npos) << r.err;
}

}  // namespace
