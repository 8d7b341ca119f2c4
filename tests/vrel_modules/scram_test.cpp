// The scram module: one logical file striped over partition files. Random call sequences on
// the logical file beside plain calls on a twin file (one or two opens, appends, reopens,
// programs that end without closing), the partition files and the meta file byte by byte
// against the layout, reopening an existing striped file, partitions that fill up, fail or
// were never created, fsync and flush, meta files that hold commands or point outside, and
// the edge cases of sizes, caps and truncation.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/replay_seeds.h"
#include "child.h"
#include "parallel_io.h"
#include "scram.h"
#include "twin_replay.h"
#include "vrel_runtime.h"

using namespace vrel_test;

namespace {

constexpr int P = 4096;

Env env_for(const std::string &scram) {
  return {{"VREL_USER_MODULES", std::string(VREL_FAULT_MODULE) + ":fault_table"},
          {"VREL_FILES", "*.dat[" + scram + "|ulvan]"}};
}

// Page i of a test file: its byte is 'a' + i.
std::string pages(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(P, static_cast<char>('a' + i));
  return s;
}

std::string page(int i) { return std::string(P, static_cast<char>('a' + i)); }

std::string zeros(size_t n) { return std::string(n, '\0'); }

// Writes the whole text at the start of the logical file.
int write_file(const char *name, const std::string &text, int flags = O_CREAT | O_RDWR | O_TRUNC) {
  int fd = VREL_open64(name, flags, 0644, nullptr);
  if (fd < 0) return errno;
  if (VREL_write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 100;
  return VREL_close(fd) == 0 ? 0 : 101;
}

// The meta file a layout must produce, built field by field.
struct Meta {
  std::string b;
  Meta &i32(int32_t v) { b.append(reinterpret_cast<char *>(&v), 4); return *this; }
  Meta &i64(int64_t v) { b.append(reinterpret_cast<char *>(&v), 8); return *this; }
  Meta &text(const std::string &t) { i32(static_cast<int32_t>(t.size())); b += t; return *this; }
};

// The whole logical file `name` read through a new open into the file `into`.
int read_back_file(const char *name, const char *into) {
  int vfd = VREL_open64(name, O_RDONLY, 0, nullptr);
  CHILD_CHECK(vfd >= 0);
  struct stat st {};
  CHILD_CHECK(VREL_fstat(vfd, &st) == 0);
  std::string all(static_cast<size_t>(st.st_size), '\0');
  CHILD_CHECK(VREL_read(vfd, all.data(), all.size()) == static_cast<ssize_t>(all.size()));
  VREL_close(vfd);
  spit(into, all);
  return 0;
}

int read_back() { return read_back_file("v.dat", "logical"); }

// Random calls on the logical file beside a twin file, then the logical file read again. The
// statistics the calls left are kept as "replay_stats.txt" (the read back starts the
// statistics file again).
int replay(unsigned seed, int steps, const ReplayShape &shape) {
  if (twin_replay(seed, steps, shape) != 0) return 1;
  rename("zeltk.vrel.stats_env.txt", "replay_stats.txt");
  return read_back();
}

// A meta file whose partition k (from 1) has the given name and module list; partition 0 is
// "f.dat", every partition holds one page of the one block.
std::string meta_with(const std::vector<std::pair<std::string, std::string>> &others) {
  const int n = static_cast<int>(others.size()) + 1;
  Meta m;
  m.i32(1).i32(n).i32(n).i64(int64_t{n} * P).i64(P).i32(0);
  m.i32(1).i32(0).i64(P).i64(-1).text("f.dat").text(" ");
  for (const auto &[name, modules] : others) m.i32(1).i32(0).i64(P).i64(-1).text(name).text(modules);
  m.i32(1).i64(0).i64(int64_t{n} * P).i32(n);
  for (int k = 0; k < n; ++k) m.i32(k).i64(0).i64(1);
  return m.b;
}

// Opens f.dat with O_TRUNC, which empties every partition the layout names; prints "ok" or
// the errno.
int open_truncating() {
  errno = 0;
  int fd = VREL_open64("f.dat", O_RDWR | O_TRUNC, 0, nullptr);
  if (fd < 0) {
    printf("-1 %d\n", errno);
    return 0;
  }
  printf("ok\n");
  return VREL_close(fd) == 0 ? 0 : 1;
}

}  // namespace

// Random calls in several shapes against a twin file, for one partition and for several
// partitions with caps (later blocks take over): one open, two opens of the file side by
// side, appends, reopens with other modes, stat by name while open.
TEST(VrelModulesScram, LogicalFileAgreesWithPlainCallsOnATwinFile) {
  const struct {
    const char *config;
    ReplayShape shape;
  } cases[] = {
      {"scram/page_size=4k", {.positioned = true, .reopen = true, .stat_by_name = true}},
      {"scram/page_size=4k/npart=4/npb=4/partition={p1:p2:p3}", {.positioned = true}},
      {"scram/page_size=4k/npart=4/npb=3:2/nocompress/partition={p1:p2:p3}", {.positioned = true, .second_open = true, .stat_by_name = true}},
      {"scram/stats/page_size=4k/npart=4/npb=2/partition={p1:p2:p3}/psizes={24k:16k:-1:40k}",
       {.positioned = true}},
      {"scram/page_size=4k/npart=4/npb=2/partition={p1:p2:p3}/psizes={24k:16k:-1:40k}",
       {.positioned = true, .second_open = true, .reopen = true, .stat_by_name = true}},
      {"scram/page_size=4k/npart=3/npb=3/partition={p1:p2}", {.positioned = true, .flags = O_APPEND, .second_open = true, .reopen = true}},
  };
  for (const auto &c : cases) {
    for (unsigned seed : zeltk_test::replay_seeds({5u, 6u})) {
      SCOPED_TRACE(std::string(c.config) + " seed " + std::to_string(seed) +
                   (c.shape.second_open ? " two opens" : "") + (c.shape.reopen ? " reopens" : "") +
                   (c.shape.flags ? " O_APPEND" : ""));
      TempDir dir;
      ChildResult r =
          run_child(dir.path(), env_for(c.config), [&] { return replay(seed, 250, c.shape); });
      ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
      EXPECT_EQ(slurp(dir / "logical"), slurp(dir / "twin"));
      if (strstr(c.config, "stats/") != nullptr) {
        EXPECT_NE(slurp(dir / "replay_stats.txt").find("alloc block 1"), std::string::npos);
      }
    }
  }
}

// A program that ends without closing keeps its data: the layout is on disk after an fsync
// that succeeded (the program is then killed), and after the exit of a program that did not
// sync. No temporary meta file is left beside it.
TEST(VrelModulesScram, LayoutSurvivesAProgramThatDoesNotClose) {
  const char *config = "scram/page_size=4k/npart=3/npb=3:2/partition={p1:p2}/psizes={-1:20k}";
  for (bool synced : {true, false}) {
    SCOPED_TRACE(synced ? "fsync, then killed" : "exit without fsync");
    TempDir dir;
    ChildResult r = run_child(dir.path(), env_for(config), [&] {
      ReplayShape shape;
      shape.positioned = true;
      shape.leave_open = true;
      ReplayLeft left;
      if (twin_replay(9, 200, shape, nullptr, &left) != 0) return 1;
      std::string more = pages(3);
      CHILD_CHECK(VREL_write(left.vfd, more.data(), more.size()) == static_cast<ssize_t>(more.size()));
      CHILD_CHECK(write(left.pfd, more.data(), more.size()) == static_cast<ssize_t>(more.size()));
      if (!synced) return 0;  // exit: the library's exit processing runs
      CHILD_CHECK(VREL_fsync(left.vfd) == 0);
      fflush(stdout);
      kill(getpid(), SIGKILL);
      return 1;
    });
    ASSERT_TRUE(synced ? !r.exited && r.status == SIGKILL : r.exited && r.status == 0) << r.out << r.err;
    ChildResult back = run_child(dir.path(), env_for(config), read_back);
    ASSERT_TRUE(back.exited && back.status == 0) << back.out << back.err;
    EXPECT_GT(slurp(dir / "twin").size(), 3u * P);
    EXPECT_EQ(slurp(dir / "logical"), slurp(dir / "twin"));
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".scram_meta."), std::string::npos) << e.path();
  }
}

// fsync reaches every partition and fails with the first failure; flush reports its
// failures too. A module below partition 2 counts the syncs and fails them when asked.
TEST(VrelModulesScram, FsyncAndFlushReachEveryPartitionAndReportFailures) {
  struct Case {
    const char *p2;
    int expected;  // errno of fsync and flush, 0 for success
  };
  for (const Case &c : {Case{"fault", 0}, Case{"fault/syncerr=5", EIO}}) {
    SCOPED_TRACE(c.p2);
    TempDir dir;
    const std::string config = std::string("scram/page_size=4k/npart=3/npb=3/partition={p1[fault|ulvan]:p2[") +
                               c.p2 + "|ulvan]}";
    ChildResult r = run_child(dir.path(), env_for(config), [&] {
      int fd = VREL_open64("f.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
      CHILD_CHECK(fd >= 0);
      const std::string text = pages(6);
      CHILD_CHECK(VREL_write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
      errno = 0;
      const int s = VREL_fsync(fd), se = errno;
      auto *syncs = static_cast<std::atomic<int> *>(dlsym(dlopen(VREL_FAULT_MODULE, RTLD_NOW | RTLD_NOLOAD), "fault_syncs"));
      errno = 0;
      const int f = VREL_flush(fd), fe = errno;
      printf("%d %d %d %d %d\n", s, s < 0 ? se : 0, f, f < 0 ? fe : 0, syncs != nullptr ? syncs->load() : -1);
      VREL_close(fd);
      return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    const std::string fails = c.expected != 0 ? "-1 " + std::to_string(c.expected) : "0 0";
    EXPECT_EQ(r.out, fails + " " + fails + " 2\n");
  }
}

// Two opens of one file share its layout: what one writes the other reads, stat by name
// reports the logical size while the file is open, an O_TRUNC open empties it for both, a
// close does not undo the other's writes, and every byte is there after a reopen.
TEST(VrelModulesScram, OpensOfOneFileShareTheLayout) {
  TempDir dir;
  const std::string config = "scram/page_size=4k/npart=3/npb=3/partition={s1:s2}";
  const std::string text = pages(2) + std::string(10000 - 2 * P, 'z');
  ChildResult r = run_child(dir.path(), env_for(config), [&] {
    int a = VREL_open64("f.dat", O_CREAT | O_WRONLY | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(a >= 0);
    CHILD_CHECK(VREL_write(a, text.data(), text.size()) == 10000);
    int b = VREL_open64("f.dat", O_RDONLY, 0, nullptr);
    CHILD_CHECK(b >= 0);
    struct stat st {};
    CHILD_CHECK(VREL_fstat(b, &st) == 0 && st.st_size == 10000);
    CHILD_CHECK(VREL_stat("f.dat", &st) == 0 && st.st_size == 10000);
    std::string back(10000, '\0');
    CHILD_CHECK(VREL_read(b, back.data(), back.size()) == 10000 && back == text);
    CHILD_CHECK(VREL_write(b, "x", 1) == -1 && errno == EBADF);
    CHILD_CHECK(VREL_read(a, back.data(), 1) == -1 && errno == EBADF);
    CHILD_CHECK(VREL_close(b) == 0);
    CHILD_CHECK(VREL_write(a, "tail", 4) == 4);
    CHILD_CHECK(VREL_close(a) == 0);
    a = VREL_open64("f.dat", O_RDWR, 0, nullptr);
    CHILD_CHECK(a >= 0);
    b = VREL_open64("f.dat", O_RDWR | O_TRUNC, 0, nullptr);
    CHILD_CHECK(b >= 0);
    CHILD_CHECK(VREL_fstat(a, &st) == 0 && st.st_size == 0);
    CHILD_CHECK(VREL_write(b, "new", 3) == 3);
    CHILD_CHECK(VREL_pread(a, back.data(), 10, 0) == 3 && back.substr(0, 3) == "new");
    CHILD_CHECK(VREL_close(a) == 0 && VREL_close(b) == 0);
    return 0;
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_EQ(slurp(dir / "f.dat"), "new");
  EXPECT_EQ(slurp(dir / "s1"), "");
  EXPECT_EQ(slurp(dir / "s2"), "");
}

// O_APPEND places writes at the logical size (the partitions below never see it) and leaves
// the position there; a write of no bytes moves nothing, as on a plain file; a positioned
// write goes where it is asked to go.
TEST(VrelModulesScram, AppendsGoToTheLogicalEnd) {
  TempDir dir;
  const std::string config = "scram/page_size=4k/npart=2/npb=2/partition={a1}";
  const std::string head = pages(1) + std::string(100, 'h');
  ChildResult r = run_child(dir.path(), env_for(config), [&] {
    CHILD_CHECK(write_file("f.dat", head) == 0);
    for (int flags : {O_WRONLY | O_APPEND, O_RDWR | O_APPEND}) {
      int fd = VREL_open64("f.dat", flags, 0, nullptr);
      CHILD_CHECK(fd >= 0);
      const off_t end = static_cast<off_t>(head.size()) + (flags & O_RDWR ? 10 : 0);
      CHILD_CHECK(VREL_write(fd, "", 0) == 0);
      CHILD_CHECK(VREL_lseek(fd, 0, SEEK_CUR) == 0);
      CHILD_CHECK(VREL_write(fd, "0123456789", 10) == 10);
      CHILD_CHECK(VREL_lseek(fd, 0, SEEK_CUR) == end + 10);
      CHILD_CHECK(VREL_pwrite(fd, "P", 1, 0) == 1);
      CHILD_CHECK(VREL_close(fd) == 0);
    }
    return read_back_file("f.dat", "logical");
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_EQ(slurp(dir / "logical"), "P" + head.substr(1) + "01234567890123456789");
  EXPECT_EQ(slurp(dir / "a1"), std::string(100, 'h') + "01234567890123456789");
}

// A partition whose creation failed (its directory is missing) holds nothing, so a later
// open does not need it; a partition that a meta file records as never created (no block
// needed it yet) is created by a later open without O_CREAT, and takes the data when a
// block needs it.
TEST(VrelModulesScram, PartitionsFailedOrNeverCreatedDoNotLoseData) {
  // Partition 0 full at 8k with two pages; partitions 1 and 2 never created.
  Meta never;
  never.i32(1).i32(3).i32(1).i64(2 * P).i64(P).i32(0);
  never.i32(1).i32(0).i64(2 * P).i64(2 * P).text("f.dat").text(" ");
  never.i32(0).i32(0).i64(0).i64(2 * P).text("n1").text("ulvan");
  never.i32(0).i32(0).i64(0).i64(-1).text("n2").text("ulvan");
  never.i32(1).i64(0).i64(2 * P).i32(1).i32(0).i64(0).i64(2);
  const struct {
    const char *config;
    std::string meta;  // written in place of what the first open left
  } cases[] = {{"scram/page_size=4k/npart=3/npb=3/partition={n1:missing/n2}", ""},
               {"scram/page_size=4k/npart=3/npb=1/partition={n1:n2}/psizes={8k:8k:-1}", never.b}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.config);
    TempDir dir;
    if (c.meta.empty()) {
      ChildResult made = run_child(dir.path(), env_for(c.config), [] { return write_file("f.dat", pages(2)); });
      ASSERT_TRUE(made.exited && made.status == 0) << made.out << made.err;
    } else {
      spit(dir / "f.dat", pages(2));
      spit(dir / "f.dat.scram_meta", c.meta);
    }
    ChildResult again = run_child(dir.path(), env_for(c.config), [&] {
      int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
      CHILD_CHECK(fd >= 0);
      CHILD_CHECK(VREL_lseek(fd, 0, SEEK_END) == 2 * P);
      const std::string more = page(2) + page(3);
      CHILD_CHECK(VREL_write(fd, more.data(), more.size()) == 2 * P);
      CHILD_CHECK(VREL_close(fd) == 0);
      return read_back_file("f.dat", "logical");
    });
    EXPECT_TRUE(again.exited && again.status == 0) << again.out << again.err;
    EXPECT_EQ(slurp(dir / "logical"), pages(4));
    if (!c.meta.empty()) {
      EXPECT_EQ(slurp(dir / "n1"), page(2) + page(3));
    }
  }
}

// Pieces written asynchronously fail in partition 0; the block change moves the page into
// partition 1, whose rewrite fails too: the request fails with the error and the program
// goes on.
TEST(VrelModulesScram, FailedRewriteFailsTheRequest) {
  TempDir dir;
  const Env env = {{"VREL_USER_MODULES", std::string(VREL_FAULT_MODULE) + ":fault_table"},
                   {"VREL_FILES", "*.dat[scram/page_size=4k/npart=2/npb=1/partition={r1[fault/every=2|ulvan]}|"
                                  "fault/wshort=1|ulvan]"}};
  ChildResult r = run_child(dir.path(), env, [] {
    alarm(20);  // a process ended inside the call would hang in its exit processing
    int fd = VREL_open64("f.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    VREL_info *top = _vrel_top(fd);
    std::string text = page(0);
    VREL_packet w, sp;
    VREL_packet_prepare(&w, VREL_CODE_AWRITE);
    w.acb->aio_buf = text.data();
    w.acb->aio_nbytes = text.size();
    w.acb->aio_offset = 0;
    w.aio_whence = 0;
    top->ep->awrite(top, &w);
    VREL_packet *list[1] = {&w};
    VREL_packet_prepare(&sp, VREL_CODE_SUSPEND);
    sp.cmd = 1;
    sp.list = list;
    CHILD_CHECK(top->ep->suspend(top, &sp) == 0);
    printf("%d %d\n", w.aio_return, w.aio_errno);
    return VREL_close(fd) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.status << r.out << r.err;
  EXPECT_EQ(r.out, "-1 " + std::to_string(EIO) + "\n");
}

// A meta file is data: module lists in it run no commands, partition names in it that are
// absolute or climb out with ".." are refused unless the configuration gives them, and a meta
// file that is a symbolic link or belongs to another user is refused. Each hostile case is
// opened with O_TRUNC, which would empty what a partition names: nothing runs and nothing
// outside the data's directory changes.
TEST(VrelModulesScram, MetaFileIsDataNothingRunsNothingOutsideIsTouched) {
  TempDir outside;
  spit(outside / "victim", "precious");
  const std::string victim = outside / "victim";
  const std::string climbing = "../" + std::filesystem::path(outside.path()).filename().string() + "/victim";
  const std::string refused = "-1 " + std::to_string(EACCES) + "\n";
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> others;
    std::string config;  // the partition option, when it gives the names
    std::string expected;
  };
  const Case cases[] = {
      {"command in a module list", {{"m1", "`touch canary`ulvan"}}, "", refused},
      {"command in an option of a module list", {{"m1", "trace/stats={`touch canary`}|ulvan"}}, "", refused},
      {"program named by an option of a module list",
       {{"m1", "recov/command={touch canary}|ulvan"}}, "", "-1 " + std::to_string(EINVAL) + "\n"},
      {"absolute partition name", {{"m1", "ulvan"}, {victim, "ulvan"}}, "", refused},
      {"partition name climbing out", {{climbing, "ulvan"}}, "", refused},
      {"absolute name the configuration gives", {{"m1", "ulvan"}, {victim, "ulvan"}}, "m1:" + victim, "ok\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    spit(dir / "f.dat", pages(1));
    spit(dir / "m1", page(1));
    spit(dir / "f.dat.scram_meta", meta_with(c.others));
    const std::string config = "scram/page_size=4k/npart=3" +
                               (c.config.empty() ? std::string() : "/partition={" + c.config + "}");
    ChildResult r = run_child(dir.path(), env_for(config), open_truncating);
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.expected) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "canary"));
    if (c.config.empty()) {
      EXPECT_EQ(slurp(victim), "precious");
    }
    spit(victim, "precious");
  }
  // The meta file as a link to a layout elsewhere, and one another user owns.
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "symbolic link" : "owned by another user");
    TempDir dir;
    spit(dir / "f.dat", pages(1));
    spit(outside / "meta", meta_with({{"m1", "ulvan"}}));
    if (link) {
      std::filesystem::create_symlink(outside / "meta", dir / "f.dat.scram_meta");
    } else {
      spit(dir / "f.dat.scram_meta", meta_with({{victim, "ulvan"}}));
      if (geteuid() != 0 || chown((dir / "f.dat.scram_meta").c_str(), 65534, 65534) != 0) continue;
    }
    ChildResult r = run_child(dir.path(), env_for("scram/page_size=4k/npart=2"), open_truncating);
    EXPECT_EQ(r.out, "-1 " + std::to_string(link ? ELOOP : EACCES) + "\n") << r.err;
    EXPECT_EQ(slurp(outside / "meta"), meta_with({{"m1", "ulvan"}}));
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(slurp(dir / "f.dat"), pages(1));
  }
  // A partition the meta file records as never created is created without emptying a file
  // that has its name already.
  TempDir dir;
  spit(dir / "f.dat", pages(1));
  spit(dir / "keep", "precious");
  Meta m;
  m.i32(1).i32(2).i32(1).i64(P).i64(P).i32(0);
  m.i32(1).i32(0).i64(P).i64(-1).text("f.dat").text(" ");
  m.i32(0).i32(0).i64(0).i64(-1).text("keep").text("ulvan");
  m.i32(1).i64(0).i64(P).i32(1).i32(0).i64(0).i64(1);
  spit(dir / "f.dat.scram_meta", m.b);
  ChildResult r = run_child(dir.path(), env_for("scram/page_size=4k/npart=2"), [] {
    int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
    return fd >= 0 && VREL_close(fd) == 0 ? 0 : 1;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_EQ(slurp(dir / "keep"), "precious");
}

// The three diagnostics: a 16-byte record printed from a file and from memory, and a
// partition grown with zero pages.
TEST(VrelModulesScram, CheckEncAndExtendPart) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_for("scram/page_size=4k/npart=2/npb=2/partition={e1}"), [] {
    const int32_t rec[4] = {1, 2, 3, 4};
    spit("rec", std::string(8, 'x') + std::string(reinterpret_cast<const char *>(rec), sizeof rec));
    int fd = VREL_open64("f.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(scram_check("rec", 8) == 0);
    CHILD_CHECK(scram_check("rec", 20) == -1);
    CHILD_CHECK(scram_enc(rec, "mine") == 0);
    VREL_info *top = _vrel_top(fd);
    auto *s = static_cast<scram_state *>(top->priv);
    CHILD_CHECK(scram_extend_part(s, 1, 3 * P + 5) == 0);
    CHILD_CHECK(scram_extend_part(s, 7, P) == -1 && errno == EINVAL);
    return VREL_close(fd) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  const std::string stats = slurp(dir / "zeltk.vrel.txt");
  EXPECT_NE(stats.find("scram_check(rec,8) 1.2.3.4 ok\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("scram_check(rec,20) 0.0.0.0 short record\n"), std::string::npos);
  EXPECT_NE(stats.find("   scram_enc : f.b.w.c =1.2.3.4 mine\n"), std::string::npos);
  EXPECT_EQ(slurp(dir / "e1"), zeros(3 * P + 5));
}

// Eight pages over four partitions: partition k holds pages k and k + 4, densely or at their
// logical offsets; the meta file records exactly that layout.
TEST(VrelModulesScram, PartitionsAndMetaFileFollowTheLayout) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compress" : "nocompress");
    TempDir dir;
    const std::string config = std::string("scram/page_size=4k/npart=4/npb=4/partition={p1:p2:p3}") +
                               (compress ? "" : "/nocompress");
    ChildResult r = run_child(dir.path(), env_for(config), [] { return write_file("f.dat", pages(8)); });
    ASSERT_TRUE(r.exited && r.status == 0) << r.status << r.out << r.err;
    const char *names[] = {"f.dat", "p1", "p2", "p3"};
    for (int k = 0; k < 4; ++k) {
      const std::string expected =
          compress ? page(k) + page(k + 4)
                   : zeros(static_cast<size_t>(k) * P) + page(k) + zeros(3 * P) + page(k + 4);
      EXPECT_EQ(slurp(dir / names[k]), expected) << names[k];
    }
    Meta m;
    m.i32(1).i32(4).i32(4).i64(8 * P).i64(P).i32(0);
    for (int k = 0; k < 4; ++k) {
      const int64_t size = compress ? 2 * P : (k + 5) * int64_t{P};
      m.i32(1).i32(0).i64(size).i64(-1).text(k == 0 ? "f.dat" : names[k]).text(k == 0 ? " " : "ulvan");
    }
    m.i32(1).i64(0).i64(8 * P).i32(4);
    for (int k = 0; k < 4; ++k) m.i32(k).i64(0).i64(2);
    EXPECT_EQ(slurp(dir / "f.dat.scram_meta"), m.b);
  }
}

// A later open takes the layout from the meta file, whatever its options say; O_TRUNC keeps
// the partitions and empties the logical file.
TEST(VrelModulesScram, ReopenFindsTheLayoutAgain) {
  TempDir dir;
  const std::string text = pages(7) + "tail";
  ChildResult made = run_child(dir.path(), env_for("scram/page_size=4k/npart=3/npb=3/partition={q1:q2}"),
                               [&] { return write_file("f.dat", text); });
  ASSERT_TRUE(made.exited && made.status == 0) << made.out;
  const std::string q1 = slurp(dir / "q1");
  ChildResult again = run_child(dir.path(), env_for("scram/page_size=64k/npart=2/partition={other}"), [&] {
    int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
    CHILD_CHECK(fd >= 0);
    std::string back(text.size() + 10, '\0');
    CHILD_CHECK(VREL_read(fd, back.data(), back.size()) == static_cast<ssize_t>(text.size()));
    CHILD_CHECK(back.substr(0, text.size()) == text);
    CHILD_CHECK(VREL_lseek(fd, 0, SEEK_END) == static_cast<off_t>(text.size()));
    CHILD_CHECK(VREL_write(fd, "more", 4) == 4);
    CHILD_CHECK(VREL_close(fd) == 0);
    fd = VREL_open64("f.dat", O_RDWR | O_TRUNC, 0, nullptr);
    CHILD_CHECK(fd >= 0);
    struct stat st {};
    CHILD_CHECK(VREL_fstat(fd, &st) == 0 && st.st_size == 0);
    CHILD_CHECK(VREL_write(fd, "new", 3) == 3);
    return VREL_close(fd) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(again.exited && again.status == 0) << again.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  EXPECT_TRUE(std::filesystem::exists(dir / "q1") && std::filesystem::exists(dir / "q2"));
  EXPECT_EQ(slurp(dir / "f.dat"), "new");
  EXPECT_EQ(slurp(dir / "q1"), "");
  EXPECT_NE(q1, "");
}

// Sequential writes while a module below partition 2 cuts every seventh write short: the
// partition is given up, its pages move into a new block on the others, and every byte
// reads back, also after a reopen.
TEST(VrelModulesScram, FailingPartitionMovesItsPagesIntoANewBlock) {
  TempDir dir;
  const std::string config =
      "scram/stats/page_size=4k/npart=4/npb=4:3/partition={p1:p2[fault/every=7/err=28|ulvan]:p3}";
  std::string text;
  std::mt19937 rng(3);
  for (int i = 0; i < 30 * P; ++i) text += static_cast<char>('A' + rng() % 50);
  ChildResult r = run_child(dir.path(), env_for(config), [&] {
    int fd = VREL_open64("f.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    size_t at = 0;
    for (int n = 1000; at < text.size(); n = (n * 7) % 9000 + 500) {
      const size_t len = std::min(text.size() - at, static_cast<size_t>(n));
      CHILD_CHECK(VREL_write(fd, text.data() + at, len) == static_cast<ssize_t>(len));
      at += len;
    }
    CHILD_CHECK(VREL_close(fd) == 0);
    return 0;
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  const std::string stats = slurp(dir / "zeltk.vrel.stats_env.txt");
  EXPECT_NE(stats.find("scram_start_new_block : after getting dst_block 1"), std::string::npos) << stats;
  ChildResult back = run_child(dir.path(), env_for("scram"), [&] {
    int fd = VREL_open64("f.dat", O_RDONLY, 0, nullptr);
    CHILD_CHECK(fd >= 0);
    std::string all(text.size() + 1, '\0');
    CHILD_CHECK(VREL_read(fd, all.data(), all.size()) == static_cast<ssize_t>(text.size()));
    CHILD_CHECK(all.substr(0, text.size()) == text);
    return VREL_close(fd) == 0 ? 0 : 1;
  });
  EXPECT_TRUE(back.exited && back.status == 0) << back.out << back.err;
}

TEST(VrelModulesScram, SizesCapsAndTruncation) {
  TempDir dir;
  // A read at the logical size gives 0 bytes; a write past the end fills the gap with zeros;
  // a partition with cap 0 receives nothing; when every partition is full a write fails with
  // ENOSPC; a truncation to 0 cuts every partition to 0.
  ChildResult r = run_child(dir.path(), env_for("scram/page_size=4k/npart=3/npb=3/partition={c1:c2}/psizes={8k:0:8k}"), [] {
    int fd = VREL_open64("f.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    char buf[16];
    CHILD_CHECK(VREL_read(fd, buf, sizeof buf) == 0);
    CHILD_CHECK(VREL_pwrite(fd, "x", 1, 5000) == 1);
    std::string head(5001, '?');
    CHILD_CHECK(VREL_pread(fd, head.data(), 5001, 0) == 5001);
    CHILD_CHECK(head == std::string(5000, '\0') + "x");
    CHILD_CHECK(VREL_read(fd, buf, sizeof buf) == 16);  // pwrite left the position at 0
    const std::string big = pages(4);
    errno = 0;
    CHILD_CHECK(VREL_pwrite(fd, big.data(), static_cast<int>(big.size()), 0) == static_cast<int>(big.size()));
    errno = 0;
    CHILD_CHECK(VREL_pwrite(fd, big.data(), 100, 4 * P) == -1 && errno == ENOSPC);
    CHILD_CHECK(VREL_ftruncate(fd, 0) == 0);
    struct stat st {};
    CHILD_CHECK(VREL_fstat(fd, &st) == 0 && st.st_size == 0);
    return VREL_close(fd) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_EQ(slurp(dir / "c2"), "");
  EXPECT_EQ(slurp(dir / "f.dat"), "");
  EXPECT_EQ(slurp(dir / "c1"), "");
}

// Blocks that a reached cap opens: a block that ends inside a page (the next block starts at
// its size) gives the rest of that page to the next block, for reads and writes; a file grown
// by truncation keeps the grown part a hole, so that the block that takes over after a cap
// does not claim pages past the caps and a later write there finds room. After every call the
// whole file reads as the same calls leave a plain file, and again after a reopen.
TEST(VrelModulesScram, BlocksOpenedAtACapKeepEveryByteInPlace) {
  struct Call {
    char fill;    // a write of `len` bytes of fill at `off`; 0: a truncation to `off`
    int len;
    int64_t off;
  };
  const struct {
    const char *what;
    const char *config;
    std::vector<Call> calls;
  } cases[] = {
      {"block 0 ends at byte 9", "scram/page_size=4k/npart=3/npb=2/partition={p1:p2}/psizes={4k:4k:-1}",
       {{'a', 9, 0}, {'b', 10, 2 * P}, {'c', 100, 9}, {'d', 200, 5}, {'e', 3 * P, 50}}},
      {"hole after a truncation", "scram/page_size=4k/npart=3/npb=2/partition={p1:p2}/psizes={24k:8k:-1}",
       {{'a', 100, 0}, {0, 0, 60000}, {'b', 22000, 6 * P + 100}, {'c', 5000, 58000}}},
  };
  // What the call leaves in a plain file holding `text`.
  auto apply = [](std::string &text, const Call &k) {
    if (k.fill == 0) {
      text.resize(static_cast<size_t>(k.off), '\0');
      return;
    }
    text.resize(std::max(text.size(), static_cast<size_t>(k.off + k.len)), '\0');
    text.replace(static_cast<size_t>(k.off), k.len, k.len, k.fill);
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string plain;
    ChildResult r = run_child(dir.path(), env_for(c.config), [&] {
      int fd = VREL_open64("f.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
      CHILD_CHECK(fd >= 0);
      for (const Call &k : c.calls) {
        const std::string text(k.len, k.fill);
        CHILD_CHECK(k.fill == 0 ? VREL_ftruncate(fd, k.off) == 0
                                : VREL_pwrite(fd, text.data(), k.len, k.off) == k.len);
        apply(plain, k);
        std::string all(plain.size() + 1, '?');
        CHILD_CHECK(VREL_pread(fd, all.data(), all.size(), 0) == static_cast<ssize_t>(plain.size()));
        CHILD_CHECK(all.substr(0, plain.size()) == plain);
      }
      return VREL_close(fd) == 0 ? 0 : 1;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    if (!r.exited || r.status != 0) continue;
    ChildResult back = run_child(dir.path(), env_for(c.config), [] { return read_back_file("f.dat", "logical"); });
    EXPECT_TRUE(back.exited && back.status == 0) << back.out << back.err;
    for (const Call &k : c.calls) apply(plain, k);
    EXPECT_TRUE(slurp(dir / "logical") == plain);
  }
}

// A layout naming one file for two partitions is refused (by default every partition takes
// the file name); removing the logical file removes its partitions and its meta file.
TEST(VrelModulesScram, DuplicateNamesAreRefusedAndUnlinkRemovesEverything) {
  TempDir dir;
  ChildResult dup = run_child(dir.path(), env_for("scram/npart=2"), [] {
    errno = 0;
    int fd = VREL_open64("f.dat", O_CREAT | O_RDWR, 0644, nullptr);
    printf("%d %d\n", fd, errno);
    return 0;
  });
  EXPECT_EQ(dup.out, "-1 " + std::to_string(EINVAL) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.dat.scram_meta"));
  ChildResult gone = run_child(dir.path(), env_for("scram/page_size=4k/npart=2/npb=2/partition={u1}"), [] {
    CHILD_CHECK(write_file("f.dat", pages(3)) == 0);
    CHILD_CHECK(access("u1", F_OK) == 0 && access("f.dat.scram_meta", F_OK) == 0);
    return VREL_unlink("f.dat") == 0 ? 0 : 1;
  });
  EXPECT_TRUE(gone.exited && gone.status == 0) << gone.out;
  for (const char *name : {"f.dat", "u1", "f.dat.scram_meta"})
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
}

// Asynchronous pieces from a module above: they complete at the suspend and add up in the
// request's result.
TEST(VrelModulesScram, AsynchronousRequestsCompleteAtTheSuspend) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_for("scram/page_size=4k/npart=2/npb=2/partition={a1}"), [] {
    int fd = VREL_open64("f.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
    CHILD_CHECK(fd >= 0);
    VREL_info *top = _vrel_top(fd);
    std::string text = pages(3), back(3 * P, '\0');
    VREL_packet w, rd, sp;
    VREL_packet *list[1];
    for (VREL_packet *pk : {&w, &rd}) {
      const bool write = pk == &w;
      VREL_packet_prepare(pk, write ? VREL_CODE_AWRITE : VREL_CODE_AREAD);
      pk->acb->aio_buf = write ? text.data() : back.data();
      pk->acb->aio_nbytes = text.size();
      pk->acb->aio_offset = 0;
      pk->aio_whence = 0;
      CHILD_CHECK((write ? top->ep->awrite(top, pk) : top->ep->aread(top, pk)) == 3 * P);
      VREL_packet_prepare(&sp, VREL_CODE_SUSPEND);
      list[0] = pk;
      sp.cmd = 1;
      sp.list = list;
      CHILD_CHECK(top->ep->suspend(top, &sp) == 0);
      CHILD_CHECK(pk->aio_return == 3 * P);
    }
    CHILD_CHECK(back == text);
    return VREL_close(fd) == 0 ? 0 : 1;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_EQ(slurp(dir / "a1"), page(1));
}

// Application threads writing a striped file at once, through the shared descriptor or
// through opens of their own (which join and leave the layout while the others write):
// every region reads back.
TEST(VrelModulesScram, ThreadsSharingTheDescriptor) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own opens" : "shared descriptor");
    TempDir dir;
    ChildResult r = run_child(dir.path(), env_for("scram/page_size=4k/npart=3/npb=3/partition={t1:t2}"),
                              [own] { return parallel_pwrites(4, 100, 1500, own); });
    EXPECT_TRUE(r.exited && r.status == 0) << r.status << r.out << r.err;
  }
}

// The meta file is checked when it is read: one cut short, or one whose page counts would
// overflow an offset, fails the open; an empty one (left by an open that failed) starts a new
// logical file.
TEST(VrelModulesScram, DamagedMetaFileIsRefusedAndAnEmptyOneStartsOver) {
  TempDir dir;
  const Env env = env_for("scram/page_size=4k/npart=2/npb=2/partition={m1}");
  ChildResult made = run_child(dir.path(), env, [] { return write_file("f.dat", pages(3)); });
  ASSERT_TRUE(made.exited && made.status == 0) << made.out;
  const std::string meta = slurp(dir / "f.dat.scram_meta");
  struct Case {
    std::string content;
    std::string expected;
  };
  // The last block entry's base page (16 bytes from the end) so large that offsets overflow.
  std::string huge = meta;
  const int64_t far = int64_t{1} << 60;
  huge.replace(huge.size() - 16, 8, reinterpret_cast<const char *>(&far), 8);
  const Case cases[] = {{meta.substr(0, 30), "-1 " + std::to_string(EINVAL) + "\n"},
                        {meta.substr(0, meta.size() - 4), "-1 " + std::to_string(EINVAL) + "\n"},
                        {huge, "-1 " + std::to_string(EINVAL) + "\n"},
                        {"", "ok 0\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content.size());
    spit(dir / "f.dat.scram_meta", c.content);
    ChildResult r = run_child(dir.path(), env, [] {
      errno = 0;
      int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
      printf("%s %d\n", fd >= 0 ? "ok" : "-1", fd >= 0 ? 0 : errno);
      if (fd >= 0) VREL_close(fd);
      return 0;
    });
    EXPECT_EQ(r.out, c.expected) << r.err;
  }
  EXPECT_GT(slurp(dir / "f.dat.scram_meta").size(), 100u);  // written again as a new layout
}

// Names made from an application's file name (the meta file, the partitions) never run the
// back-quoted commands such a name may hold.
TEST(VrelModulesScram, CommandsInAFileNameDoNotRun) {
  TempDir dir;
  const std::string name = "c`touch canary`$(touch canary2).dat";
  ChildResult r = run_child(dir.path(), env_for("scram/page_size=4k/npart=2/npb=2/partition={%{FFN}.p1}"), [&] {
    return write_file(name.c_str(), pages(2));
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "canary"));
  EXPECT_FALSE(std::filesystem::exists(dir / "canary2"));
  EXPECT_EQ(slurp(dir / (name + ".scram_meta")).substr(0, 4), std::string("\1\0\0\0", 4));
  EXPECT_EQ(slurp(dir / (name + ".p1")), page(1));
}
