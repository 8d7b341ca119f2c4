// Configuration texts: expansion, the private environment and its file, program
// arguments, includes, the tokenizer and the file-name pattern matcher.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_match_reference.h"
#include "vrel_module.h"
#include "vrel_test_util.h"

using vrel_test::capture_stderr;
using vrel_test::InDirectory;
using vrel_test::shell;
using vrel_test::TempDir;
using vrel_test::write_file;

namespace {

// Result of one expansion. ok is 0 when a variable was unset or a command failed, and text then
// still holds the rest: "%{VT_NOPE}x" gives "x" with ok 0.
struct Expanded {
  std::string text;
  int ok;
};

// The library expands in place, so the input is first copied into a writable buffer of the size
// used for values; snprintf would cut a longer input. What the call writes to stderr is captured
// and dropped, since several cases fail on purpose.
Expanded expand(const std::string &in, VREL_env_var *table, int flags) {
  char buf[VREL_VALUE_MAX];
  snprintf(buf, sizeof buf, "%s", in.c_str());
  int ok = 0;
  capture_stderr([&] { ok = _VREL_expand_text(buf, sizeof buf, table, flags); });
  return {buf, ok};
}

// A configuration file left as someone else could leave it: writable by others, another
// user's, or a FIFO in its place.
struct Planted {
  const char *what;
  mode_t mode;
  uid_t uid;
  gid_t gid;  // -1: leave
  bool fifo;
};

// The refused variants differ from an ordinary private file in one respect at a time, so a failure
// points to the rule that broke. The group case needs a foreign group besides mode 0664, as group
// write permission for the user's own group is a different matter.
std::vector<Planted> planted_cases() {
  const gid_t keep = static_cast<gid_t>(-1);
  return {{"writable by all", 0666, getuid(), keep, false},
          {"writable by another group", 0664, getuid(), 65534, false},
          {"owned by another user", 0644, 65534, keep, false},
          {"a FIFO", 0644, getuid(), keep, true}};
}

// Puts text at path as the case says; false when only the super-user could do it.
bool plant(const std::string &path, const Planted &c, const std::string &text) {
  // The path may still hold the previous case's file. Writing through a leftover FIFO would block
  // without a reader, and a file given to another user might not be writable, so each case starts
  // from a free name.
  std::filesystem::remove(path);
  if (c.fifo) {
    if (mkfifo(path.c_str(), c.mode) != 0) return false;
  } else {
    write_file(path, text);
    // Set explicitly, because the mode of a newly created file is narrowed by the umask and 0666
    // would usually arrive as 0644.
    if (chmod(path.c_str(), c.mode) != 0) return false;
  }
  // With nothing to hand over, chown is not called and the case works for an ordinary user. It
  // comes last because after giving the file away an ordinary owner could no longer change its
  // mode. A refusal returns false and the callers skip the case.
  return (c.uid == getuid() && c.gid == static_cast<gid_t>(-1)) ||
         chown(path.c_str(), c.uid, c.gid) == 0;
}

}  // namespace

TEST(Expansion, TableOfCases) {
  setenv("VT_FOO", "bar", 1);
  // Holds the name of another variable: %{%{VT_NAME}} first becomes %{VT_FOO} and then "bar".
  setenv("VT_NAME", "VT_FOO", 1);
  // The quote, the semicolon and the blanks would change a shell command if pasted in bare; the
  // cases with a back-quoted echo expect them back unchanged.
  setenv("VT_QUOTE", "it's; touch nothing", 1);
  unsetenv("VT_NOPE");
  VREL_env_var table[VREL_FILE_VARS + 1];
  vrel_per_file_table(table);
  // Derives the per-file variables from this name: FFN is the whole of it, FD "/data/run", FN
  // "x.tar.gz", and FS only "gz", the part after the last dot.
  _vrel_init_env(table, "/data/run/x.tar.gz");
  struct Case {
    const char *in;
    int flags;
    const char *out;
    int ok;
  } cases[] = {
      {"%{VT_FOO}/x", 0, "bar/x", 1},
      {"%{VT_NOPE}x", 0, "x", 0},
      {"${VT_FOO}", 0, "${VT_FOO}", 1},  // a dollar alone is no reference
      {"${VT_FOO}", VREL_EXP_DOLLAR, "bar", 1},
      {"{%{FFN}}", 0, "{%{FFN}}", 1},          // a brace group defers its content
      {"\\%{HOME}", 0, "%{HOME}", 1},          // escaped, backslash gone
      {"%{%{VT_NAME}}", 0, "bar", 1},          // the name is expanded first
      {"%VT_FOO", 0, "bar", 1},                // without a brace: to the end
      {"50%", VREL_EXP_BRACE_ONLY, "50%", 1},  // file names: only %{ starts one
      {"a%b/c", VREL_EXP_BRACE_ONLY, "a%b/c", 1},
      {"`echo hi`-x", 0, "hi-x", 1},
      {"`printf 'one\\ntwo'`", 0, "one", 1},  // the first line only
      {"`false`x", 0, "x", 0},                // a failing command is detected
      {"`vrel_no_such_command_xyz`", 0, "", 0},
      {"`echo %{VT_FOO}`", 0, "bar", 1},
      {"`echo %{VT_QUOTE}`", 0, "it's; touch nothing", 1},  // pasted quoted
      {"`echo hi`", VREL_EXP_NO_COMMANDS, "`echo hi`", 1},
      {"%{FN}|%{FS}|%{FD}", 0, "x.tar.gz|gz|/data/run", 1},
      {"%{FFN}", VREL_EXP_PROTECT, "\\/data\\/run\\/x.tar.gz", 1},
      {"%{VT_QUOTE}", VREL_EXP_PROTECT, "it's;\\ touch\\ nothing", 1},
  };
  for (const Case &c : cases) {
    // The same table serves all cases, and expand works on a copy, so no case sees the result of
    // an earlier one.
    Expanded e = expand(c.in, table, c.flags);
    EXPECT_EQ(e.text, c.out) << c.in;
    EXPECT_EQ(e.ok, c.ok) << c.in;
  }
}

TEST(Expansion, ProcessWideVariablesAgainstTheSystem) {
  // A null name fills the process-wide table instead of a file's. The table is global, so it stays
  // filled for later tests in the same process.
  _vrel_init_env(_VREL_mod_env, nullptr);
  EXPECT_EQ(expand("%{DATE}", _VREL_mod_env, 0).text, shell("date +%m-%d-%y"));
  EXPECT_EQ(expand("%{HOST}", _VREL_mod_env, 0).text, shell("hostname -s"));
  EXPECT_EQ(expand("%{PID}.%{$}", _VREL_mod_env, 0).text,
            std::to_string(getpid()) + "." + std::to_string(getpid()));
  // This is the name of the test's own executable, so renaming the build target means changing
  // this line too.
  EXPECT_EQ(expand("%{PROGRAM}", _VREL_mod_env, 0).text, "vrel_config_test");
  setenv("MP_I_WORLD_RANK", "6", 1);
  // Filled a second time after the variable was set, so that TASKID is derived from the new value.
  _vrel_init_env(_VREL_mod_env, nullptr);
  EXPECT_EQ(expand("%{TASKID}", _VREL_mod_env, 0).text, "6");
  unsetenv("MP_I_WORLD_RANK");
  // A file name without '/': directory "./", no suffix.
  VREL_env_var table[VREL_FILE_VARS + 1];
  vrel_per_file_table(table);
  // A name with neither '/' nor '.' covers both fallbacks: FD becomes "./", and the empty FS
  // leaves two bars next to each other in the expected text.
  _vrel_init_env(table, "plain");
  EXPECT_EQ(expand("%{FN}|%{FD}|%{FS}|%{FFN}", table, 0).text, "plain|./||plain");
}

TEST(Expansion, UnsetVariableMessage) {
  unsetenv("VT_NOPE");
  // The reference is removed and the text around it closes up, which gives "ab". The message
  // quotes the value as it was before that, so it must be kept or written before the buffer is
  // changed.
  char buf[64] = "a%{VT_NOPE}b";
  std::string err =
      capture_stderr([&] { EXPECT_EQ(_VREL_expand_string(buf, sizeof buf, nullptr, 0), 0); });
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(err, "7316-861 VREL: Environment variable VT_NOPE is not set {a%{VT_NOPE}b}\n");
}

TEST(Expansion, NeverWritesPastItsBuffer) {
  setenv("VT_LONG", std::string(3000, 'L').c_str(), 1);
  struct {
    char text[16];
    char guard[16];
  } b;
  // text and guard are char arrays with no padding between them, so the first byte written past
  // text lands in guard and changes a 'G'.
  memset(b.guard, 'G', sizeof b.guard);
  snprintf(b.text, sizeof b.text, "%%{VT_LONG}");
  _VREL_expand_string(b.text, sizeof b.text, nullptr, 0);
  // The 3000 characters are cut to 15, leaving the sixteenth byte for the terminator.
  EXPECT_EQ(std::string(b.text), std::string(15, 'L'));
  EXPECT_EQ(std::string(b.guard, 16), std::string(16, 'G'));
  // A long result is cut at the work buffer of 2056 bytes.
  char big[4096] = "%{VT_LONG}";
  // This buffer could hold all 3000 characters, so the cut comes from the work buffer alone: 2056
  // bytes less the terminator are 2055.
  _VREL_expand_string(big, sizeof big, nullptr, 0);
  EXPECT_EQ(strlen(big), 2055u);
}

TEST(Expansion, FileNameWithCommandsRunsNothing) {
  TempDir dir;
  std::string name =
      dir.path + "/`touch " + (dir / "canary1") + "`$(touch " + (dir / "canary2") + ")%x";
  char buf[VREL_NAME_MAX];
  snprintf(buf, sizeof buf, "%s", name.c_str());
  // File names go through another entry point than values: back-quotes, "$(" and a percent sign
  // without a brace are ordinary characters there. The call reports success and leaves the name as
  // it was; a canary file would show that a command had run.
  EXPECT_EQ(_VREL_expand_name(buf, sizeof buf, nullptr), 1);
  EXPECT_EQ(buf, name);
  EXPECT_FALSE(std::filesystem::exists(dir / "canary1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "canary2"));
}

TEST(PrivateEnvironment, ShadowsAndIsRemoved) {
  setenv("VT_SHADOW", "process", 1);
  _vrel_putenv("VT_SHADOW", "private");
  EXPECT_STREQ(_vrel_getenv("VT_SHADOW", nullptr), "private");
  // A second put under the same name replaces the value and adds no second entry. That is why one
  // unput further down is enough to uncover the process value, and another one returns 0.
  _vrel_putenv("VT_SHADOW", "again");
  EXPECT_STREQ(_vrel_getenv("VT_SHADOW", nullptr), "again");
  EXPECT_STREQ(getenv("VT_SHADOW"), "process");  // never exported
  EXPECT_EQ(_vrel_unputenv("VT_SHADOW"), 1);
  EXPECT_EQ(_vrel_unputenv("VT_SHADOW"), 0);
  EXPECT_STREQ(_vrel_getenv("VT_SHADOW", nullptr), "process");
  _vrel_putenv("VT_REUSE", "r");  // takes the freed node
  EXPECT_STREQ(_vrel_getenv("VT_REUSE", nullptr), "r");
  EXPECT_EQ(_vrel_getenv(nullptr, nullptr), nullptr);
}

TEST(PrivateEnvironment, EnvironmentFileOperators) {
  TempDir dir;
  setenv("VT_SET", "outside", 1);
  unsetenv("VT_UNSET");
  unsetenv("VT_NEW");
  // Copied into a string, since the pointer from getenv need not stay valid once the environment
  // is changed.
  std::string path_before = getenv("PATH");
  // "?=" sets a variable only when it has no value yet, ">=" appends and "<=" puts in front.
  // VT_SET starts as "outside": its "?=" line changes nothing and "<=pre-" then makes
  // "pre-outside". Appending to the unset VT_NEW gives just the new text. A backslash before the
  // newline continues the value and keeps the newline, and a line without an equals sign is passed
  // over.
  write_file(dir / "env",
             "VT_A=1\n"
             "VT_SET?=ignored\n"
             "VT_UNSET?=taken\n"
             "PATH>=:/vrel/extra\n"
             "VT_SET<=pre-\n"
             "VT_NEW>=alone\n"
             "VT_LINES=a\\\nb\n"
             "\n"
             "no equals sign here\n"
             "VT_BANG!=kept\n"
             "VT_SP = spaced \n");
  setenv("VREL_ENVIRONMENT", (dir / "env").c_str(), 1);
  VREL_env_init();
  // Removed at once, so that neither later tests nor the shell started below inherit the setting.
  unsetenv("VREL_ENVIRONMENT");
  EXPECT_STREQ(_vrel_getenv("VT_A", nullptr), "1");
  EXPECT_STREQ(_vrel_getenv("VT_UNSET", nullptr), "taken");
  EXPECT_STREQ(_vrel_getenv("VT_SET", nullptr), "pre-outside");
  EXPECT_STREQ(_vrel_getenv("VT_NEW", nullptr), "alone");
  EXPECT_STREQ(_vrel_getenv("VT_LINES", nullptr), "a\nb");
  EXPECT_STREQ(_vrel_getenv("VT_BANG!", nullptr), "kept");  // only ?= <= >= lose a character
  EXPECT_EQ(_vrel_getenv("VT_BANG", nullptr), nullptr);
  // Blanks around the equals sign are not trimmed: they belong to the name and to the value.
  EXPECT_STREQ(_vrel_getenv("VT_SP ", nullptr), " spaced ");
  EXPECT_EQ(std::string(_vrel_getenv("PATH", nullptr)), path_before + ":/vrel/extra");
  EXPECT_EQ(std::string(getenv("PATH")), path_before);  // children keep the process value
  EXPECT_EQ(shell("printenv PATH"), path_before);
}

// The environment file is configuration too (VREL_FILES from it runs its commands): a file
// that another user owns or may write is refused with a message like an include, and one
// that is no regular file (a FIFO would hold the start-up for ever) is passed over. Each
// case runs in a child that an alarm ends should the file's open never return.
TEST(PrivateEnvironment, UntrustedEnvironmentFileIsRefused) {
  TempDir dir;
  const std::string env = dir / "env";
  std::vector<Planted> cases = planted_cases();
  // An acceptable file goes in front as the control: without it, code that refused every file
  // would pass this test.
  cases.insert(cases.begin(), {"the user's own file", 0644, getuid(), static_cast<gid_t>(-1), false});
  for (const Planted &c : cases) {
    if (!plant(env, c, "VT_PLANTED=`touch canary`\n")) continue;
    // Compares addresses, which works because the loop takes references and the vector does not
    // change while it runs.
    const bool own = &c == &cases.front();
    // The child also keeps the cases apart: a VT_PLANTED that one of them stored in the private
    // environment is gone when that child ends.
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      setenv("VREL_ENVIRONMENT", env.c_str(), 1);
      std::string msg = capture_stderr([] { VREL_env_init(); });
      const bool taken = _vrel_getenv("VT_PLANTED", nullptr) != nullptr;
      const bool said = msg.find("VREL: environment file " + env +
                                 " refused: it is owned by another user or writable by "
                                 "others\n") != std::string::npos;
      // Exit status 1 means the file was taken or refused wrongly, 2 that the message was wrong.
      // The user's own file is taken without a message, the FIFO is passed over without one, and
      // the rest are refused with one. _exit skips the destructors, so the child does not remove
      // the directory the parent still uses.
      _exit(taken != own ? 1 : said != (!own && !c.fifo) ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by the alarm did not exit by itself, so it fails here and is reported as hung.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.what << ": status " << status << (WIFSIGNALED(status) ? " (hung)" : "");
  }
}

TEST(ProgramArguments, FromARealExec) {
  TempDir dir;
  write_file(dir / "env", "VT_FROM_FILE=yes\n");
  // Goes through a real shell and exec to show how arguments arrive: the second is empty and the
  // third a single blank, and both are kept apart in the output between the bars.
  std::string cmd =
      "VREL_ENVIRONMENT=" + (dir / "env") +
      " VREL_HELPER_TEXT='%{argv(1)}|%{argv(2)}|%{argv(3)}|%{PROGRAM}|%{VT_FROM_FILE}' " +
      VREL_ARGS_HELPER + " first '' ' '";
  EXPECT_EQ(shell(cmd), "1[first|| |vrel_args_helper|yes]");
  // With no arguments, argv(0) is the program as it was called, while argv(1) expands to nothing
  // and turns the leading 1 of the output into 0. The message about it is dropped so that only the
  // result is compared.
  cmd =
      std::string("VREL_HELPER_TEXT='%{argv(0)}|%{argv(1)}' ") + VREL_ARGS_HELPER + " 2>/dev/null";
  EXPECT_EQ(shell(cmd), std::string("0[") + VREL_ARGS_HELPER + "|]");
}

TEST(Includes, ParametersNestingCommentsAndCycles) {
  TempDir dir;
  // For P1=v this yields "x=v " and then the content of inc2: the comment goes together with its
  // newline, but the blank before it stays. inc2 is given no parameters of its own and still sees
  // P1 and P2, hence "y=vw".
  write_file(dir / "inc1", "x=%{P1} # a comment\n<inc2>\n");
  write_file(dir / "inc2", "y=%{P1}%{P2}\n");
  // loop_a and loop_b include each other. From loop_a the expansion reaches A, then B, and there
  // the second loop_a is skipped, which leaves "AB". A file including itself stops the same way
  // after "S".
  write_file(dir / "loop_a", "A<loop_b>");
  write_file(dir / "loop_b", "B<loop_a>");
  write_file(dir / "self", "S^self^");
  setenv("VREL_INCLUDE_PATH", (dir.path + ": /nowhere").c_str(), 1);
  // When something was included the result is a new string that the caller frees.
  char *r = _VREL_expand_include_string("pre<inc1(P1=v, P2=w)>post", 0);
  EXPECT_STREQ(r, "prex=v y=vwpost");
  free(r);
  std::string msg = capture_stderr([] {
    char *a = _VREL_expand_include_string("<loop_a>", 0);
    EXPECT_STREQ(a, "AB");
    free(a);
    char *s = _VREL_expand_include_string("^self^", 0);
    EXPECT_STREQ(s, "S");
    free(s);
  });
  EXPECT_NE(msg.find("include of <" + (dir / "loop_a") + "> skipped"), std::string::npos) << msg;
  // Not found: nothing is appended; with INCLUDE the reason is written.
  VREL_set_debug_flags("INCLUDE");
  msg = capture_stderr([] {
    char *m = _VREL_expand_include_string("a<missing_file>b", 0);
    EXPECT_STREQ(m, "ab");
    free(m);
  });
  VREL_set_debug_flags(nullptr);
  EXPECT_NE(msg.find("Unable to include <missing_file>\n"), std::string::npos) << msg;
  // Values without include are handed back as they are.
  const char *plain = "no includes";
  // Here the very same pointer comes back, so a caller must compare it with its argument before
  // freeing the result.
  EXPECT_EQ(_VREL_expand_include_string(plain, 0), plain);
  unsetenv("VREL_INCLUDE_PATH");
}

TEST(Includes, ParameterValuesStayInTheBuffer) {
  VREL_include_param params[1];
  // The key is the complete reference with percent sign and braces, not the bare name.
  snprintf(params[0].key, sizeof params[0].key, "%%{P}");
  snprintf(params[0].value, sizeof params[0].value, "%s", std::string(100, 'v').c_str());
  struct {
    char text[12];
    char guard[8];
  } b;
  memset(b.guard, 'G', sizeof b.guard);
  snprintf(b.text, sizeof b.text, "a%%{P}b%%c");
  // "a%{P}b%c" takes 8 of the 12 bytes. After the replacement there is room for the "a" and ten of
  // the hundred v's before the terminator, and the tail "b%c" falls off the end.
  _VREL_expand_include_params(b.text, sizeof b.text, params, 1);
  EXPECT_EQ(std::string(b.text), "a" + std::string(10, 'v'));
  EXPECT_EQ(std::string(b.guard, 8), "GGGGGGGG");
}

TEST(Includes, CachedReaderReadsOnce) {
  VREL_cached_env record = {"VT_CACHED", nullptr};
  unsetenv("VT_CACHED");
  // Finding the variable unset is not remembered: the same record picks up the value as soon as it
  // is set.
  EXPECT_EQ(getenv_vrel_included(&record, 1), nullptr);
  setenv("VT_CACHED", "%{VT_FOO}-1", 1);
  setenv("VT_FOO", "bar", 1);
  // The value is expanded at this first successful read and the finished text is kept, so neither
  // a changed VT_CACHED nor a changed VT_FOO would show afterwards.
  EXPECT_STREQ(getenv_vrel_included(&record, 1), "bar-1");
  setenv("VT_CACHED", "changed", 1);
  EXPECT_STREQ(getenv_vrel_included(&record, 1), "bar-1");  // kept for the process
  // Drops the kept value and with it the record's memory, which must happen before the record goes
  // out of scope.
  _vrel_forget_cached(&record);
  unsetenv("VT_CACHED");
}

TEST(Includes, SearchPath) {
  TempDir dir;
  write_file(dir / "sub/found", "F");
  char path[VREL_NAME_MAX];
  // The list is tried from left to right, and the blank after the second colon is not part of the
  // directory. On success the caller owns the descriptor, and path holds the full name of the file
  // that was opened.
  int fd = _VREL_open_install_file("found", ("/nonexistent:/: " + dir.path + "/sub").c_str(), path,
                                   sizeof path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(std::string(path), dir / "sub/found");
  EXPECT_EQ(_VREL_open_install_file("found", "/nonexistent", path, sizeof path), -1);
}

TEST(Tokenizer, TokensBracesAndBounds) {
  // Five calls walk this text. Outside braces the blank is dropped, so the first token is "ab".
  // Inside braces both the blank and the '/' stay, which gives the six characters "{c /d}". Then
  // come "e", an empty token for the double slash, and "f". After each token the cursor stands
  // behind the delimiter, or on the terminator at the end.
  char text[] = "a b/{c /d}/e//f";
  char *cursor = text;
  char token[64];
  char found = 0;
  EXPECT_EQ(VREL_get_next(token, sizeof token, &cursor, "/", &found), 2);
  EXPECT_STREQ(token, "ab");
  EXPECT_EQ(found, '/');
  EXPECT_EQ(VREL_get_next(token, sizeof token, &cursor, "/", &found), 6);
  EXPECT_STREQ(token, "{c /d}");
  EXPECT_EQ(VREL_get_next(token, sizeof token, &cursor, "/", &found), 1);
  EXPECT_EQ(VREL_get_next(token, sizeof token, &cursor, "/", &found), 0);  // empty: list ends
  EXPECT_EQ(VREL_get_next(token, sizeof token, &cursor, "/", &found), 1);
  EXPECT_STREQ(token, "f");
  EXPECT_EQ(found, '\0');
  EXPECT_EQ(*cursor, '\0');

  char escaped[] = "a\\/b/c";
  cursor = escaped;
  // The backslash keeps the '/' from ending the token and stays in it, so the length is 4. The
  // last argument may be null when the caller does not need the delimiter.
  EXPECT_EQ(VREL_get_next(token, sizeof token, &cursor, "/", nullptr), 4);
  EXPECT_STREQ(token, "a\\/b");

  char unbalanced[] = "x{abc";
  cursor = unbalanced;
  // Must exist before the call, because the complaint about the missing brace goes to the
  // statistics stream and is compared as a whole.
  vrel_test::StatsCapture stats;
  EXPECT_EQ(VREL_get_next(token, sizeof token, &cursor, "/", nullptr), -1);
  EXPECT_EQ(stats.text(), "Matching } not found in x{abc\n");

  struct {
    char token[4];
    char guard[8];
  } small;
  memset(small.guard, 'G', sizeof small.guard);
  char longer[] = "abcdefgh/z";
  cursor = longer;
  // The token is cut to three characters, but the cursor still moves past the whole of "abcdefgh"
  // and its delimiter. Otherwise the next call would return the cut-off rest as a token of its
  // own.
  EXPECT_EQ(VREL_get_next(small.token, sizeof small.token, &cursor, "/", nullptr), 3);
  EXPECT_STREQ(small.token, "abc");
  EXPECT_EQ(std::string(small.guard, 8), "GGGGGGGG");
  EXPECT_STREQ(cursor, "z");
}

TEST(Tokenizer, Lists) {
  // With a default given, an empty item repeats the item before it, so "a::c" becomes a, a, c. The
  // default "z" itself is used only when there is no earlier item, as in the last list here.
  char **with_default = VREL_get_strings(3, "a::c", "z", ':');
  EXPECT_STREQ(with_default[0], "a");
  EXPECT_STREQ(with_default[1], "a");
  EXPECT_STREQ(with_default[2], "c");
  VREL_free_strings(with_default, 3);
  // Without a default, empty items and items past the end of the text are null pointers, so a
  // caller has to check before using one.
  char **without = VREL_get_strings(4, "a::c", nullptr, ':');
  EXPECT_STREQ(without[0], "a");
  EXPECT_EQ(without[1], nullptr);
  EXPECT_STREQ(without[2], "c");
  EXPECT_EQ(without[3], nullptr);
  // The count must be the one the list was made with, since null entries do not mark its end.
  VREL_free_strings(without, 4);
  char **first_default = VREL_get_strings(2, "", "z", ':');
  EXPECT_STREQ(first_default[0], "z");
  EXPECT_STREQ(first_default[1], "z");
  VREL_free_strings(first_default, 2);
}


// HOME as the matcher will see it; set to a fixed value when the environment has none.
static std::string home_dir() {
  // The matcher expands %{HOME} by itself, so the variable has to exist before the case that
  // compares it with this function's result.
  if (getenv("HOME") == nullptr) setenv("HOME", "/nonexistent-home", 1);
  return getenv("HOME");
}

TEST(FileMatch, EdgeCases) {
  std::string host = shell("hostname -s");
  // A pattern without a '/' is compared with the last part of the name only: "50%" matches
  // "/d/50%", and "*" matches the empty last part of "/d/". A pattern with a '/' must fit the
  // whole path.
  struct Case {
    std::string name, pattern;
    int match;
  } cases[] = {
      {"/tmp/x/a.dat", "*.dat", 1},
      {"/tmp/x/a.dat2", "*.dat", 0},
      {"/tmp/x/a.dat", "/tmp/*/a.dat", 1},
      {"/tmp/x/y/a.dat", "/tmp/*/a.dat", 0},
      {"/tmp/x/a.dat", "/tmp/**.dat", 1},
      {"/tmp/x/y/a.dat", "/tmp/**.dat", 1},
      {"/tmp//a", "/tmp/?/a", 0},
      {"/tmp/b/a", "/tmp/?/a", 1},
      {"a.dat", "a.dat", 1},
      {"a.dat", "a.da", 0},
      {"x.dat.dat", "*.dat", 1},  // the sub-pattern may occur twice
      // VREL_FILES reaches the matcher with %{HOST} already expanded (start-up).
      {"/d/a.dat", "*.dat&" + host + "==" + host.substr(0, 1) + "*", 1},
      {"/d/a.dat", "*.dat&" + host + "==not-" + host, 0},
      {"/d/a.dat", "*.dat&no-condition", 0},
      {"/d/a.dat", "*.dat&x==x&y==y", 1},  // conditions chain
      {"/d/a.dat", "*.dat&x==x&y==z", 0},
      {"/d/a.dat", "*.dat&%{HOME}==" + home_dir(), 1},
      {"/d/50%", "50%", 1},  // a lone percent sign is literal
      {"/d/", "*", 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VREL_file_match(c.name.c_str(), c.pattern.c_str()), c.match)
        << c.name << " ~ " << c.pattern;
  }
}

TEST(FileMatch, AgreesWithGlobOnARealTree) {
  TempDir dir;
  const char *files[] = {"x/a.dat", "x/a.dat2", "x/b.dat", "x/y/a.dat", "x/y/c.txt",
                         "z/a.dat", "b.txt",    "x/q",     "x/ab.d"};
  for (const char *f : files) write_file(dir / f, "");
  std::set<std::string> all;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path)) {
    all.insert(e.path().string());
  }
  const char *patterns[] = {"*/a.dat",   "x/*",     "x/*.dat", "x/?.dat", "x/a.*", "*/*/*.txt",
                            "x/*/a.dat", "*/a?dat", "x/a*",    "x/?b.d",  "*.txt"};
  for (const char *p : patterns) {
    // glob needs a path that exists, so each pattern is anchored in the temporary directory. The
    // matcher therefore sees patterns with '/' throughout, including "*.txt".
    std::string pattern = dir / p;
    glob_t g;
    std::set<std::string> expected;
    // glob returns non-zero when nothing matches. The expected set then stays empty, and the
    // matcher must find nothing either.
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) expected.insert(g.gl_pathv[i]);
      globfree(&g);
    }
    std::set<std::string> got;
    for (const std::string &name : all) {
      if (VREL_file_match(name.c_str(), pattern.c_str())) got.insert(name);
    }
    EXPECT_EQ(got, expected) << p;
  }
}

TEST(FileMatch, AgreesWithTheStarByStarRulesOnRandomPairs) {
  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937 rng(14);
  const char *name_parts[] = {"a", "b", "/", ".", "ab"};
  const char *pattern_parts[] = {"a", "b", "/", ".", "?", "*", "**", "*a", "&a==a", "&a==b"};
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string name, pattern;
    // The number of parts is drawn once, in the loop's start. It can be 0, so empty names and
    // empty patterns occur among the pairs.
    for (int k = std::uniform_int_distribution<>(0, 7)(rng); k > 0; --k)
      name += name_parts[rng() % std::size(name_parts)];
    for (int k = std::uniform_int_distribution<>(0, 6)(rng); k > 0; --k)
      pattern += pattern_parts[rng() % std::size(pattern_parts)];
    const int want = reference::file_match(name, pattern);
    matched += want;
    // Stops at the first difference and prints the pair, which can then be added to a table of
    // fixed cases.
    ASSERT_EQ(VREL_file_match(name.c_str(), pattern.c_str()), want) << name << " ~ " << pattern;
  }
  EXPECT_GT(matched, 1000);  // the pairs exercise both answers
}

// Patterns with many stars against long names: answered without backtracking through every
// way of splitting the name (which would not finish).
// The text after a '*' up to the next '/' is matched inside the name's component, so a '**'
// in it stands for the rest of that component only; a '**' of its own crosses '/'.
TEST(FileMatch, DoubleStarAfterAStarStaysInItsComponent) {
  struct Case {
    const char *name, *pattern;
    int match;
  } cases[] = {
      {"/d/aaaa/ab*", "/d/*a**", 0}, {"/d/aaaa", "/d/*a**", 1},    {"/d/xa/b", "/d/*a**/b", 1},
      {"/d/ab/c", "/d/a**", 1},      {"/d/ab/c", "/d/**b*", 0},    {"/d/ab/cb", "/d/**b*", 1},
      {"/d/ab/c", "/d/*/**", 1},     {"/d/ab/c", "/d/*b**c", 0},   {"/x/ab/c", "**a*b**c", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VREL_file_match(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
    // The slow reference is held to the same table, because the random comparison is only worth as
    // much as the reference's own answers.
    EXPECT_EQ(reference::file_match(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
  }
}

TEST(FileMatch, ManyStarsAgainstLongNames) {
  const std::string as(200, 'a');
  // The names consist almost wholly of a's, so each star has very many places to stop and a
  // missing b shows only at the end. The last pattern fails because its b would have to be in the
  // first component below "/d/", which has none.
  struct Case {
    std::string name, pattern;
    int match;
  } cases[] = {
      {as, "*a*a*a*a*a*a*b", 0},
      {as + "b", "*a*a*a*a*a*a*b", 1},
      {std::string(300, 'a'), "*a*a*a*a*a*a*a*a*a*a*a*a*b", 0},
      {"/d/" + as + "/" + as + "/x", "/d/**a**a**a**a**a**a**b", 0},
      {"/d/" + as + "/" + as + "/ab", "/d/**a**a**a**a**a**a**b", 1},
      {"/d/" + as + "/" + as + "/ab", "/d/**a*a*a*a*a*a*/a*b", 1},
      {"/d/" + as + "/" + as + "/ab", "/d/*a*a*a*a*a*a*b/**", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VREL_file_match(c.name.c_str(), c.pattern.c_str()), c.match) << c.pattern;
  }
}

// An included file is configuration, and its commands run: a file another user owns or may
// write, or one that is no regular file, is refused with a message and the search goes on
// in the next directory.
TEST(Includes, UntrustedFilesAreRefusedAndTheSearchGoesOn) {
  TempDir dir;
  write_file(dir / "home/inc", "mine");
  setenv("VREL_INCLUDE_PATH", (dir / "home").c_str(), 1);
  std::filesystem::create_directories(dir / "shared");
  // Changes the working directory, which is tried before VREL_INCLUDE_PATH, so the planted file
  // comes first and the good one in "home" second.
  InDirectory in_shared(dir / "shared");  // searched first
  for (const Planted &c : planted_cases()) {
    if (!plant(dir / "shared/inc", c, "planted`touch canary`")) continue;
    char *value = nullptr;
    std::string msg = capture_stderr([&] { value = _VREL_expand_include_string("<inc>", 0); });
    // In all the planted cases the result has to come from the second directory; "planted" in it
    // would mean that the refused file had been read.
    EXPECT_STREQ(value, "mine") << c.what;
    free(value);
    // The text about ownership is expected exactly when the case is not the FIFO, for which that
    // sentence would be untrue.
    EXPECT_EQ(msg.find("include file inc refused: it is owned by another user or writable by "
                       "others") != std::string::npos,
              !c.fifo)
        << c.what << ": " << msg;
  }
  // The user's own file in the working directory is taken first, as before.
  std::filesystem::remove(dir / "shared/inc");
  write_file(dir / "shared/inc", "here");
  char *value = _VREL_expand_include_string("<inc>", 0);
  EXPECT_STREQ(value, "here");
  free(value);
  unsetenv("VREL_INCLUDE_PATH");
}

// One value's includes are bounded in number, however they nest.
TEST(Includes, TheWorkOfOneValueIsBounded) {
  TempDir dir;
  write_file(dir / "c", "# nothing here\n");
  std::string wide;
  // File b includes c 500 times, and the value names b as often as fits into 2000 characters. The
  // first b alone goes past the limit of 256 files. As c holds only a comment, the result is empty
  // and just the message shows that the limit was reached.
  for (int i = 0; i < 500; ++i) wide += "<c>";
  write_file(dir / "b", wide);
  setenv("VREL_INCLUDE_PATH", dir.path.c_str(), 1);
  std::string value;
  for (int i = 0; i < 500; ++i) value += "<" + dir / "b" + ">";
  value = value.substr(0, 2000);
  char *r = nullptr;
  std::string msg = capture_stderr([&] { r = _VREL_expand_include_string(value.c_str(), 0); });
  EXPECT_STREQ(r, "");
  free(r);
  EXPECT_NE(msg.find("VREL: a configuration value includes more than 256 files or 262144 bytes: "
                     "its further includes are skipped\n"),
            std::string::npos)
      << msg;
  // The next value starts with the whole allowance again.
  r = _VREL_expand_include_string("<c>x", 0);
  EXPECT_STREQ(r, "x");
  free(r);
  unsetenv("VREL_INCLUDE_PATH");
}

TEST(DebugKeywords, SubstringsAndAll) {
  struct Case {
    const char *value;
    // The expected content of the three bytes of VREL_debug. Keywords are found as substrings, so
    // separators do not matter: "FD_LOCKGLOBAL_LOCK" sets two bits, 0xc0. HIDDEN, HTML and DEBUG
    // are not part of ALL; they raise its 0xbd to 0xff and 0x1a to 0x1e.
    std::array<unsigned char, 3> bits;
  } cases[] = {
      {"OPEN", {0x04, 0, 0}},
      {"OPEN,MATCH MODULES", {0x1c, 0, 0}},
      {"FD_LOCKGLOBAL_LOCK", {0, 0xc0, 0}},
      {"ALL", {0xbd, 0x1a, 0x02}},
      {"ALL CLOSE DISABLE", {0xbd, 0x1a, 0x02}},  // ALL stops the first group
      {"ALL HIDDEN HTML DEBUG", {0xff, 0x1e, 0x02}},
      {"open", {0, 0, 0}},  // case matters
      {"CHILD_LOCK STAT64 CLOSE", {0, 0, 0x07}},
  };
  for (const Case &c : cases) {
    // The flags are replaced, not added: the case "open" comes after the ALL cases and still has
    // to leave zeros.
    VREL_set_debug_flags(c.value);
    EXPECT_EQ(VREL_debug[0], c.bits[0]) << c.value;
    EXPECT_EQ(VREL_debug[1], c.bits[1]) << c.value;
    EXPECT_EQ(VREL_debug[2], c.bits[2]) << c.value;
  }
  VREL_set_debug_flags(nullptr);
  EXPECT_EQ(VREL_debug[0] | VREL_debug[1] | VREL_debug[2], 0);
}
