// Text reports of traced opens over ulvan doing real I/O: the report of one open line by
// line, the heading variants (open flags, units, test labels), the byte window, statistics
// dumps, and the global summary groups reported at exit and on VREL_dump_all.
#include <unistd.h>

#include <filesystem>

#include "pf_page_event.h"
#include "trace_fixture.h"

using namespace trace_test;

namespace {

const char *const T = " *[0-9]+\\.[0-9]{2}";  // a time or rate as the reports print it

std::string re(std::string s) {
  // Escape a literal line for a regular expression, keeping "@T" as the time pattern.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "@T") == 0) {
      out += T;
      ++i;
      continue;
    }
    if (std::string("\\^$.|?*+()[]{}").find(s[i]) != std::string::npos) out += '\\';
    out += s[i];
  }
  return out;
}

}  // namespace

TEST(VrelTraceReport, OneOpenLineByLine) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.dat[trace]"}}, [] {
    int fd = open_rw("a.dat");
    char buf[256] = {};
    if (VREL_write(fd, buf, 100) != 100 || VREL_write(fd, buf, 50) != 50) return 2;
    if (VREL_lseek64(fd, 0, SEEK_SET) != 0 || VREL_lseek64(fd, 20, SEEK_SET) != 20 ||
        VREL_lseek64(fd, 0, SEEK_SET) != 0)
      return 3;
    if (VREL_read(fd, buf, 200) != 150 || VREL_read(fd, buf, 0) != 0) return 4;
    if (VREL_pread64(fd, buf, 10, 140) != 10) return 5;
    if (VREL_fsync(fd) != 0 || VREL_ftruncate64(fd, 120) != 0) return 6;
    return VREL_close(fd);
  });
  const std::string stats = stats_file(dir);
  const std::string block = report_block(stats, "Trace close :");
  ASSERT_FALSE(block.empty()) << stats;
  // The program name (argument 0 after its last slash) is cut to 15 characters.
  const std::string prog = std::string("vrel_trace_reports_test").substr(0, 15);
  const std::string want =
      re("Trace close : " + prog + " <-> ulvan : a.dat : 150 : (310/@T)=@T bytes/s\n") +
      re("     demand rate=@T bytes/s=310/(@T-@T))\n") +
      re("     open_size=0, current_size=120   max_size=150\n") +
      re("  mode =0644  FileSystemType=") + "[^ ]+" + re(" sector size=") + "[0-9]+" +
      re("  inode=") + "[0-9]+\n" +
      // Each flag name carries its own blank and is printed with one more.
      re("  oflags =0x242=RDWR  CREAT  TRUNC  \n") +
      re("  open              1 @T\n") +
      re("  write             2 @T        150 ==        150         50        100\n") +
      // 200 + 0 + 10 bytes asked for, 160 delivered; the zero-byte read leaves the minimum.
      re("  read              3 @T        210 !=        160         10        200\n") +
      re("  seek              3 @T\n") +
      re("                    1 forward  seeks average=20\n") +
      re("                    2 backward seeks average=85\n") +
      re("  fcntl             1 @T\n") +  // the core's descriptor request after the open
      re("  trunc             1 @T\n") + re("  sync              1 @T\n") +
      re("  close             1 @T\n");
  EXPECT_TRUE(matches(block, "^" + want + "$")) << block;
  // The default options write no event file and no XML summary.
  for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
    const std::string ext = e.path().extension();
    EXPECT_NE(ext, ".iot");
    EXPECT_NE(ext, ".viz");
  }
}

TEST(VrelTraceReport, HeadingAndLabelVariants) {
  struct Case {
    const char *name;
    const char *modules;
    int flags;
    const char *zeltst;  // VREL_4ZELTST, nullptr for unset
    std::vector<std::string> want, absent;
  };
  const Case cases[] = {
      {"read-only", "trace", O_RDONLY, nullptr, {"  oflags =0x0=O_RDONLY \n"}, {}},
      {"non-blocking", "trace", O_RDONLY | O_NONBLOCK, nullptr,
       {"  oflags =0x800=NONBLOCK  NDELAY  \n"}, {"O_RDONLY"}},
      {"kbytes", "trace/kbytes", O_RDWR, nullptr,
       {" : 3 : (3/", "kbytes/s\n", "  write             1 ",
        "          3 ==          3       3072       3072\n"},
       {}},
      {"test labels", "trace", O_RDWR, "yes",
       {"  ZELTSTopen ", "  ZELTSTwrite ", "  ZELTSTclose ", "  ZELTSTread ", "  ZELTSTfstat "},
       {" open     "}},
      {"test labels only for yes", "trace", O_RDWR, "YES", {"  open              1 "},
       {"ZELTST"}},
      {"window", "trace/window=1000:2000", O_RDWR, nullptr, {"  window=1000:2000\n"},
       {"  write  ", "  read  "}},
      {"nostats", "trace/nostats", O_RDWR, nullptr, {"VREL statistics file"}, {"Trace close"}},
  };
  for (const Case &c : cases) {
    TempDir dir;
    int fd0 = ::open((dir / "in.dat").c_str(), O_CREAT | O_WRONLY, 0644);
    std::string data(3072, 'x');
    ASSERT_EQ(::write(fd0, data.data(), data.size()), 3072);
    ::close(fd0);
    Env env = {{"VREL_FILES", std::string("*.dat[") + c.modules + "]"}};
    if (c.zeltst != nullptr) env.push_back({"VREL_4ZELTST", c.zeltst});
    const int flags = c.flags;
    run_ok(dir, env, [flags] {
      int fd = VREL_open64("in.dat", flags, 0, nullptr);
      if (fd < 0) return 2;
      char buf[3072];
      if ((flags & O_ACCMODE) == O_RDWR) {
        if (VREL_write(fd, buf, sizeof buf) != 3072) return 3;
        if (VREL_pread(fd, buf, 8, 0) != 8) return 4;
        struct stat st;
        if (VREL_fstat(fd, &st) != 0) return 5;
      }
      return VREL_close(fd);
    });
    const std::string stats = stats_file(dir);
    for (const std::string &w : c.want)
      EXPECT_NE(stats.find(w), std::string::npos) << c.name << ": " << w << "\n" << stats;
    const std::string block = report_block(stats, "Trace close :");
    for (const std::string &a : c.absent)
      EXPECT_EQ(block.find(a), std::string::npos) << c.name << ": " << a << "\n" << block;
  }
}

// A window whose high bound is 0 leaves synchronous transfers uncounted, while seeks made
// through the seek call are still counted; a positioned read leaves the seek accounting
// alone.
TEST(VrelTraceReport, WindowAndSeekAccounting) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "w.dat[trace/window=100]h.dat[trace/window=0:4096]*.dat[trace]"}}, [] {
    char buf[64] = {};
    int fd = open_rw("w.dat");
    if (VREL_write(fd, buf, 64) != 64 || VREL_lseek64(fd, 0, SEEK_SET) != 0) return 2;
    VREL_close(fd);
    // Page events: the high bound itself counts as inside; outside, the answer is still 1.
    fd = open_rw("h.dat");
    for (int64_t offset : {4096, 8192}) {
      pf_page_event page{17, 0.0f, 0.0f, offset, 4096};
      if (VREL_fcntl(fd, VREL_FCNTL_PAGE_INFO, &page) != 1) return 5;
    }
    pf_page_event locked{25, 0.0f, 0.0f, 0, 4096};
    if (VREL_fcntl(fd, VREL_FCNTL_PAGE_INFO, &locked) != 1) return 6;
    VREL_close(fd);
    fd = open_rw("p.dat");
    if (VREL_write(fd, buf, 64) != 64) return 3;
    if (VREL_pread64(fd, buf, 4, 64) != 0) return 4;  // at the end: nothing delivered
    return VREL_close(fd);
  });
  const std::string stats = stats_file(dir);
  const std::string w = report_block(stats, "<-> ulvan : w.dat");
  EXPECT_NE(w.find("  window=100:0\n"), std::string::npos) << w;
  EXPECT_EQ(w.find("  write "), std::string::npos) << w;
  EXPECT_TRUE(matches(w, "\n  seek              1 ")) << w;
  const std::string p = report_block(stats, "<-> ulvan : p.dat");
  EXPECT_TRUE(matches(p, "\n  read              1 [^\n]*          4 !=          0          4          4\n"))
      << p;
  EXPECT_EQ(p.find("seeks average"), std::string::npos) << p;
  EXPECT_NE(stats.find("  pages             2  (1 persistent)\n"), std::string::npos) << stats;
  // Page events are not control requests of the child: no fcntl beyond the core's own one.
  EXPECT_TRUE(matches(report_block(stats, "<-> ulvan : h.dat"), "\n  fcntl             1 ")) << stats;
}

// Small traced sequences and the report lines they must give, worked out by hand: every
// request is judged by its own position against the window (a positioned one by its offset,
// wherever the sequential position is), and truncation sets the size but never the position.
TEST(VrelTraceReport, SequencesAndTheirNumbers) {
  struct Case {
    const char *name;
    const char *modules;
    std::function<int(int fd)> calls;
    std::vector<std::string> want;  // regular expressions, each found in the report
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"positioned reads inside the window", "trace/window=1000:2000",
       [](int fd) {
         static char buf[2048];
         if (VREL_write(fd, buf, sizeof buf) != 2048) return 2;  // from 0: outside
         if (VREL_pread64(fd, buf, 10, 1500) != 10 || VREL_pread64(fd, buf, 10, 1500) != 10)
           return 3;
         return VREL_pread64(fd, buf, 10, 100) == 10 ? 0 : 4;  // below the window
       },
       {re("\n  read              2 @T         20 ==         20         10         10\n")},
       {"\n  write "}},
      {"positioned write inside, sequential read outside", "trace/window=1000:2000",
       [](int fd) {
         char buf[16] = {};
         if (VREL_pwrite64(fd, buf, 16, 1200) != 16) return 2;
         return VREL_read(fd, buf, 16) == 16 ? 0 : 3;  // at 0
       },
       {re("\n  write             1 @T         16 ==         16         16         16\n"),
        re(" : a.dat : 1216 : (16/")},
       {"\n  read "}},
      {"truncate leaves the position", "trace",
       [](int fd) {
         if (VREL_write(fd, "0123456789", 10) != 10 || VREL_ftruncate64(fd, 5) != 0) return 2;
         return VREL_write(fd, "abcde", 5) == 5 ? 0 : 3;  // at 10: the file has 15 bytes
       },
       {re(" : a.dat : 15 : (15/"),
        re("\n     open_size=0, current_size=15   max_size=15\n"),
        re("\n  write             2 @T         15 ==         15          5         10\n"),
        re("\n  trunc             1 @T\n")},
       {}},
      {"growing truncate then a write at the position", "trace",
       [](int fd) {
         if (VREL_write(fd, "abcd", 4) != 4 || VREL_ftruncate64(fd, 100) != 0) return 2;
         return VREL_write(fd, "e", 1) == 1 ? 0 : 3;  // at 4, inside the file
       },
       {re(" : a.dat : 100 : (5/"), re("     open_size=0, current_size=100   max_size=100\n")},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto calls = c.calls;
    run_ok(dir, {{"VREL_FILES", std::string("*.dat[") + c.modules + "]"}}, [calls] {
      const int fd = open_rw("a.dat");
      if (fd < 0) return 9;
      const int r = calls(fd);
      return r != 0 ? r : VREL_close(fd);
    });
    const std::string block = report_block(stats_file(dir), "Trace close :");
    for (const std::string &w : c.want) EXPECT_TRUE(matches(block, w)) << w << "\n" << block;
    for (const std::string &a : c.absent) EXPECT_FALSE(matches(block, a)) << a << "\n" << block;
  }
}

// Under a caching module that submits asynchronous page transfers and waits for them: the
// transfers are counted at their completion, with their suspend lines; the pages the cache
// reads ahead of the application (its prefetching) are its prereads, those a request waits
// for its areads; and the pages the cache lets go are counted as page events.
TEST(VrelTraceReport, UnderACachingModule) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.dat[pf/cache_size=16k/page_size=4k|trace]"}}, [] {
    static char buf[65536];
    int fd = open_rw("a.dat");
    if (VREL_write(fd, buf, sizeof buf) != 65536 || VREL_close(fd) != 0) return 2;
    fd = VREL_open64("a.dat", O_RDONLY, 0, nullptr);
    for (int i = 0; i < 16; ++i)
      if (VREL_read(fd, buf, 4096) != 4096) return 3;
    return VREL_close(fd);
  });
  const std::string stats = stats_file(dir);
  EXPECT_TRUE(matches(stats, "\n  awrite           16 [^\n]*      65536 ==      65536       4096       4096\n"
                             "   suspend         16 [^\n]* bytes/s\n"))
      << stats;
  // Read page by page with one page of prefetch: pages 0 and 1 are loaded for their
  // requests; page 1, the second in a row, is marked and reads page 2 ahead, and from then on
  // every page is read ahead of its first use.
  const std::string reading = report_block(stats, "Trace close : pf <-> ulvan : a.dat : 65536 : (8192/");
  EXPECT_TRUE(matches(reading, "\n  aread             2 [^\n]*       8192 ==       8192       4096       4096\n"
                               "   suspend          2 [^\n]* bytes/s\n"
                               "  preread          14 [^\n]*      57344 ==      57344       4096       4096\n"
                               "   suspend         14 [^\n]* bytes/s\n"))
      << stats;
  EXPECT_TRUE(matches(stats, "\n  close             1 [^\n]*\n  pages +[1-9][0-9]*\n")) << stats;
}

// Statistics dumps: an ordinary dump reports when the open has "inter" (the default), a
// forced one always; every report ends with the separator line of the core.
TEST(VrelTraceReport, DumpsFollowInterAndForce) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "i.dat[trace]n.dat[trace/nointer]"}}, [] {
    int a = open_rw("i.dat"), b = open_rw("n.dat");
    VREL_write(a, "x", 1);
    VREL_dump(a, "stats", 0);
    VREL_dump(b, "stats", 0);  // no report: nointer and not forced
    VREL_dump(b, "forced", 1);
    VREL_close(a);
    VREL_close(b);
    return 0;
  });
  const std::string stats = stats_file(dir);
  const std::string sep = std::string(76, '=') + "\n";
  EXPECT_TRUE(matches(stats, "Trace stats : [^\n]* : i\\.dat : ")) << stats;
  EXPECT_FALSE(matches(stats, "Trace stats : [^\n]* : n\\.dat : ")) << stats;
  EXPECT_TRUE(matches(stats, "Trace forced : [^\n]* : n\\.dat : ")) << stats;
  // The dump before close shows the close line with count 0.
  EXPECT_TRUE(matches(report_block(stats, "Trace stats :"), "\n  close             0 ")) << stats;
  EXPECT_NE(stats.find("  close             1 "), std::string::npos);
  EXPECT_NE(stats.find(sep), std::string::npos);
}

// Global groups: opens with the same group name add into one summary, reported at exit and
// on VREL_dump_all; a forced dump before the close adds the open twice; an open still open
// at exit is added once by the exit dump; the 257th distinct name in a process stays alone.
TEST(VrelTraceReport, GlobalGroups) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.g[trace/global=grp]*.all[trace/global]"}}, [] {
    char buf[100] = {};
    int a = open_rw("a.g"), b = open_rw("b.g");
    VREL_write(a, buf, 100);
    VREL_write(b, buf, 30);
    VREL_dump(a, "stats", 1);  // forced: a joins the group now and again at close
    VREL_close(a);
    VREL_close(b);
    VREL_open64("c.all", O_CREAT | O_RDWR, 0644, nullptr);  // still open at exit
    VREL_dump_all("mine", 0, 0);
    for (int i = 0; i < 257; ++i) {
      std::string list = "trace/global=n" + std::to_string(i);
      vrel_extra ex{};
      ex.marker = VREL_EXTRA_MARKER;
      ex.bufsiz = 1;
      ex.modules = list.data();
      int fd = VREL_open64(("f" + std::to_string(i) + ".x").c_str(), O_CREAT | O_RDWR, 0644, &ex);
      VREL_close(fd);
    }
    return 0;
  });
  const std::string stats = stats_file(dir);
  // On VREL_dump_all, before the open of group "all" has been added.
  EXPECT_TRUE(matches(stats,
                      "\nTrace mine : global_sum : grp : \\(230/[0-9.]+\\)=[0-9.]+ bytes/s\n"
                      "  open              2 [^\n]*\n"
                      "  write             3 [^\n]*        230 ==        230         30        100\n"
                      "  close             3 "))
      << stats;
  EXPECT_TRUE(matches(stats, "\nTrace mine : global_sum : all : \\(0/[^\n]*\n  open              1 [^\n]*\n"
                             "  close             0 "))
      << stats;
  // At exit: the open of "all" added once by its exit dump.
  EXPECT_TRUE(matches(stats, "\nTrace atexit : global_sum : all : [^\n]*\n  open              1 [^\n]*\n"
                             "  close             1 "))
      << stats;
  EXPECT_NE(stats.find("Trace atexit : global_sum : n253 :"), std::string::npos);
  EXPECT_EQ(stats.find("Trace atexit : global_sum : n254 :"), std::string::npos)
      << "256 slots: grp, all and n0..n253";
}

// A report file of its own (stats=<subtype>) collects the reports of every open that names
// it, one after the other, under one heading.
TEST(VrelTraceReport, OwnReportFileKeepsEveryOpen) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.dat[trace/stats=mine]"}}, [] {
    for (const char *name : {"a.dat", "b.dat"}) {
      int fd = open_rw(name);
      if (VREL_write(fd, "x", 1) != 1 || VREL_close(fd) != 0) return 2;
    }
    return 0;
  });
  const std::string mine = slurp(dir / "zeltk.vrel.mine.txt");
  EXPECT_TRUE(matches(mine, "^VREL statistics file : ")) << mine;
  EXPECT_EQ(mine.find("VREL statistics file"), mine.rfind("VREL statistics file")) << mine;
  EXPECT_NE(mine.find("<-> ulvan : a.dat : 1 :"), std::string::npos) << mine;
  EXPECT_NE(mine.find("<-> ulvan : b.dat : 1 :"), std::string::npos) << mine;
  EXPECT_EQ(stats_file(dir).find("Trace close"), std::string::npos);
}

// An open with O_DIRECT counts the requests that are not whole sectors and those whose
// buffer is not page aligned, also when the kernel refuses them.
TEST(VrelTraceReport, DirectOpenCountsIllFormedRequests) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), {{"VREL_FILES", "*.dat[trace]"}}, [] {
    int fd = VREL_open64("d.dat", O_CREAT | O_RDWR | O_DIRECT, 0644, nullptr);
    if (fd < 0) return 77;  // no direct I/O on this file system
    void *page = aligned_alloc(4096, 8192);
    if (page == nullptr || VREL_pwrite64(fd, page, 4096, 0) != 4096) return 2;
    VREL_pwrite64(fd, static_cast<char *>(page) + 1, 100, 10);  // refused by the kernel
    free(page);
    return VREL_close(fd);
  });
  if (r.exited && r.status == 77) GTEST_SKIP() << "O_DIRECT not supported here";
  ASSERT_TRUE(r.exited && r.status == 0) << r.status << r.out << r.err;
  const std::string block = report_block(stats_file(dir), "<-> ulvan : d.dat");
  EXPECT_NE(block.find("  oflags =0x4042=RDWR  CREAT  DIRECT  \n"), std::string::npos) << block;
  EXPECT_NE(block.find("\n  ill form          1   mem misaligned 1\n"), std::string::npos) << block;
}
