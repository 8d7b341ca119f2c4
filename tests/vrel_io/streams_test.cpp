// Tracked output streams: sharing by path with use counts, the "+" prefix modes, the
// standard streams, the 20-slot bound, replacing the statistics file, paths made from
// hostile file names, and links planted where a stream is created.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../common/full_disk.h"
#include "child.h"
#include "vrel_runtime.h"

using namespace vrel_test;


namespace {
void expect_ok(const ChildResult &r) { EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err; }

vrel_tracked_stream *slot_of(FILE *f) {
  for (auto &s : VREL_F_track)
    if (s.file == f) return &s;
  return nullptr;
}
}  // namespace

TEST(VrelIoStreams, SharedPathsCountTheirUsers) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {}, [] {
    VREL_close(VREL_open64("t.dat", O_CREAT | O_RDWR, 0644, nullptr));  // start-up
    FILE *stats = VREL_file;
    vrel_tracked_stream *s = slot_of(stats);
    CHILD_CHECK(s != nullptr && std::string(s->path) == "./zeltk.vrel.txt" && s->use_count == 1);
    int shared = -1;
    CHILD_CHECK(VREL_fopen("./zeltk.vrel.txt", "w", &shared, 0) == stats && shared == 1);
    CHILD_CHECK(VREL_fopen("./zeltk.vrel.txt", "a", &shared, 1) == stats && s->use_count == 3);
    VREL_fclose(stats, 0);
    VREL_fclose(stats, 0);
    CHILD_CHECK(s->use_count == 1 && s->file == stats);
    // A percent-brace path is expanded; a different path gets its own slot.
    setenv("SUBDIR", "out", 1);
    FILE *other = VREL_fopen("%{SUBDIR}/r.txt", "w", &shared, 0);
    CHILD_CHECK(other != nullptr && other != stats && shared == 0);
    fputs("report\n", other);
    VREL_fclose(other, 0);
    CHILD_CHECK(slot_of(other) == nullptr && slurp("out/r.txt") == "report\n");
    // keep holds a stream past its last user; force releases it.
    FILE *kept = VREL_fopen("kept.txt", "w", nullptr, 1);
    VREL_fclose(kept, 0);
    CHILD_CHECK(slot_of(kept) != nullptr);
    VREL_fclose(kept, 1);
    CHILD_CHECK(slot_of(kept) == nullptr);
    // The standard streams are only flushed.
    CHILD_CHECK(VREL_fopen("stdout", "w", nullptr, 0) == stdout);
    VREL_fclose(stdout, 1);
    CHILD_CHECK(fputs("", stdout) >= 0 && fflush(stdout) == 0);
    return 0;
  }));
}

TEST(VrelIoStreams, PlusPrefixRewritesOrAppends) {
  TempDir dir;
  spit(dir / "rw.txt", "abcdef");
  spit(dir / "ap.txt", "abc");
  expect_ok(run_child(dir.path(), {}, [] {
    FILE *f = VREL_fopen("+rw.txt", "w+", nullptr, 0);  // existing: rewritten, not cut
    fputs("XY", f);
    VREL_fclose(f, 0);
    CHILD_CHECK(slurp("rw.txt") == "XYcdef");
    f = VREL_fopen("+new.txt", "w+", nullptr, 0);  // missing: created
    fputs("new", f);
    VREL_fclose(f, 0);
    CHILD_CHECK(slurp("new.txt") == "new");
    f = VREL_fopen("+ap.txt", "w", nullptr, 0);  // any other mode appends
    fputs("d", f);
    VREL_fclose(f, 0);
    CHILD_CHECK(slurp("ap.txt") == "abcd");
    return 0;
  }));
}

TEST(VrelIoStreams, TwentySlotsThenNull) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {}, [] {
    FILE *f[VREL_TRACKED_STREAMS];
    for (int i = 0; i < VREL_TRACKED_STREAMS; ++i) {
      f[i] = VREL_fopen(("s" + std::to_string(i)).c_str(), "w", nullptr, 0);
      CHILD_CHECK(f[i] != nullptr);
    }
    CHILD_CHECK(VREL_fopen("one_more", "w", nullptr, 0) == nullptr);
    CHILD_CHECK(VREL_fopen("s3", "w", nullptr, 0) == f[3]);  // sharing still works
    VREL_fclose(f[5], 1);
    CHILD_CHECK(VREL_fopen("one_more", "w", nullptr, 0) != nullptr);
    return 0;
  }));
}

// A path that cannot be created ends the process with message 45 and status 4.
TEST(VrelIoStreams, UncreatableTrackedFileEndsTheProcess) {
  TempDir dir;
  spit(dir / "blocker", "x");
  ChildResult r = run_child(dir.path(), {}, [] {
    VREL_fopen("blocker/x.txt", "w", nullptr, 0);
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 4);
  EXPECT_EQ(r.err, "7316-888 Error - File blocker/x.txt could not be opened\n");
}

// A report or trace file whose bytes the disk refused is named when it is released; the
// release itself still answers 0.
TEST(VrelIoStreams, AFileTheDiskRefusedIsNamedAtItsRelease) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount needs the super-user";
  TempDir dir;
  mkdir((dir / "full").c_str(), 0755);
  ChildResult r = run_child(dir.path(), {}, [] {
    if (!zeltk_test::make_full_disk("full")) return 122;
    FILE *f = VREL_fopen("full/report.txt", "w", nullptr, 0);
    CHILD_CHECK(f != nullptr);
    for (int i = 0; i < 10000; ++i) fputs("a line of the report\n", f);
    CHILD_CHECK(VREL_fclose(f, 0) == 0);
    return 0;
  });
  if (r.exited && r.status == 122) GTEST_SKIP() << "no private mount here";
  expect_ok(r);
  EXPECT_NE(r.err.find("Error - File full/report.txt could not be written: "), std::string::npos)
      << r.err;
}

TEST(VrelIoStreams, ReopenStatsStartsANewFile) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {{"ZELT_OUTPUT_NAME", "first"}}, [] {
    VREL_close(VREL_open64("t.dat", O_CREAT | O_RDWR, 0644, nullptr));
    FILE *old = VREL_file;
    fputs("old text\n", VREL_file);
    setenv("ZELT_OUTPUT_NAME", "second", 1);
    VREL_reopen_stats();
    CHILD_CHECK(VREL_file != nullptr && slot_of(VREL_file) != nullptr);
    CHILD_CHECK(std::string(slot_of(VREL_file)->path) == "./second.vrel.txt");
    CHILD_CHECK(slot_of(old) == nullptr || slot_of(old)->file != old || old == VREL_file);
    fflush(VREL_file);
    CHILD_CHECK(slurp("first.vrel.txt").find("old text\n") != std::string::npos);
    CHILD_CHECK(slurp("second.vrel.txt").rfind("VREL statistics file : ", 0) == 0);
    return 0;
  }));
}

// The statistics file's heading is written inside the application (at its first open, on
// whichever thread makes it, and whenever the file is replaced): the time record the
// application holds from its own localtime, and the text of its own asctime, are not the
// library's to overwrite.
TEST(VrelIoStreams, HeadingsLeaveTheApplicationsTimeRecordsAlone) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {{"ZELT_OUTPUT_NAME", "stats"}}, [] {
    const time_t epoch = 86400;  // 2 January 1970
    const struct tm *held = localtime(&epoch);
    const int year = held->tm_year, day = held->tm_yday;
    const char *held_text = asctime(held);
    const std::string text = held_text;
    VREL_close(VREL_open64("t.dat", O_CREAT | O_RDWR, 0644, nullptr));
    CHILD_CHECK(held->tm_year == year && held->tm_yday == day);
    VREL_reopen_stats();
    CHILD_CHECK(held->tm_year == year && held->tm_yday == day);
    CHILD_CHECK(text == held_text);
    CHILD_CHECK(slurp("stats.vrel.txt").rfind("VREL statistics file : ", 0) == 0);
    return 0;
  }));
}

// A report named after the file (a per-file variable in an option, bare in a list, or the
// output of a configured command) is created under that name: back-quotes in the file name
// run nothing when the stream's path is expanded, nor when a cache tag made from the name
// is expanded for its report.
TEST(VrelIoStreams, PathsMadeFromFileNamesRunNothing) {
  TempDir dir;
  const Env env = {{"VREL_FILES",
                    "*.dat[trace/stats={%{FN}}|ulvan] *.cmd[trace/stats={`echo %{FN}`}|ulvan] "
                    "*.tag[pf/tag={%{FN}}|ulvan]"}};
  expect_ok(run_child(dir.path(), env, [] {
    vrel_extra extra{};
    extra.marker = VREL_EXTRA_MARKER;
    extra.bufsiz = 1;
    extra.modules = const_cast<char *>("trace/stats=%{FN}|ulvan");
    const struct {
      const char *name;
      vrel_extra *extra;
    } opens[] = {{"a`touch canary1`.dat", nullptr},
                 {"b`touch canary2`.x", &extra},
                 {"c`touch canary3`.cmd", nullptr},
                 {"d`touch canary5`.tag", nullptr}};
    for (const auto &o : opens) {
      int fd = VREL_open64(o.name, O_CREAT | O_RDWR, 0644, o.extra);
      CHILD_CHECK(fd >= 0);
      CHILD_CHECK(VREL_close(fd) == 0);
    }
    FILE *f = VREL_fopen("`touch canary4`direct.txt", "w", nullptr, 0);
    CHILD_CHECK(f != nullptr);
    VREL_fclose(f, 0);
    return 0;
  }));
  for (const char *canary : {"canary1", "canary2", "canary3", "canary4", "canary5"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / canary)) << canary;
  }
  for (const char *report : {"zeltk.vrel.a`touch canary1`.dat.txt", "zeltk.vrel.b`touch canary2`.x.txt",
                             "zeltk.vrel.c`touch canary3`.cmd.txt", "`touch canary4`direct.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / report)) << report;
  }
}

// A link planted under the name of the statistics file or of a report is not followed: its
// target keeps its contents. The safe create is the engine's mkdir_fopen, which every
// tracked stream goes through.
TEST(VrelIoStreams, PlantedLinksAreNotFollowed) {
  TempDir dir;
  spit(dir / "victim", "precious");
  ASSERT_EQ(symlink("victim", (dir / "zeltk.vrel.txt").c_str()), 0);
  ASSERT_EQ(symlink("victim", (dir / "zeltk.vrel.r.dat.txt").c_str()), 0);
  // The statistics file: refused, the statistics go to standard error, the open works.
  expect_ok(run_child(dir.path(), {}, [] {
    int fd = VREL_open64("plain.dat", O_CREAT | O_RDWR, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    return VREL_close(fd);
  }));
  EXPECT_EQ(slurp(dir / "victim"), "precious");
  // A report: refused (a tracked stream that cannot be created ends the process).
  run_child(dir.path(), {{"VREL_FILES", "*.dat[trace/stats={%{FN}}|ulvan]"}}, [] {
    int fd = VREL_open64("r.dat", O_CREAT | O_RDWR, 0644, nullptr);
    if (fd >= 0) VREL_close(fd);
    return 0;
  });
  EXPECT_EQ(slurp(dir / "victim"), "precious");
  struct stat st;
  ASSERT_EQ(lstat((dir / "zeltk.vrel.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}
