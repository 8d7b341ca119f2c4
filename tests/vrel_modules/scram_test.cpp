// The scram module: one logical file striped over partition files. Random call sequences on
// the logical file beside plain calls on a twin file, the partition files and the meta file
// byte by byte against the layout, reopening an existing striped file, partitions that fill
// up or fail (a module below one partition cuts its writes short), and the edge cases of
// sizes, caps and truncation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// Random calls on the logical file beside a twin file, then the whole logical file read
// again through a new open into "logical".
int replay(unsigned seed, int steps) {
  if (twin_replay(seed, steps, true) != 0) return 1;
  int vfd = VREL_open64("v.dat", O_RDONLY, 0, nullptr);
  CHILD_CHECK(vfd >= 0);
  struct stat st {};
  CHILD_CHECK(VREL_fstat(vfd, &st) == 0);
  std::string all(static_cast<size_t>(st.st_size), '\0');
  CHILD_CHECK(VREL_read(vfd, all.data(), all.size()) == static_cast<ssize_t>(all.size()));
  VREL_close(vfd);
  spit("logical", all);
  return 0;
}

}  // namespace

TEST(VrelModulesScram, LogicalFileAgreesWithPlainCallsOnATwinFile) {
  const char *configs[] = {
      "scram/page_size=4k/npart=4/npb=4/partition={p1:p2:p3}",
      "scram/page_size=4k/npart=4/npb=3:2/nocompress/partition={p1:p2:p3}",
      // Caps: partitions fill up and later blocks take over on the others.
      "scram/stats/page_size=4k/npart=4/npb=2/partition={p1:p2:p3}/psizes={24k:16k:-1:40k}",
  };
  for (const char *config : configs) {
    for (unsigned seed : zeltk_test::replay_seeds({5u, 6u})) {
      SCOPED_TRACE(std::string(config) + " seed " + std::to_string(seed));
      TempDir dir;
      ChildResult r = run_child(dir.path(), env_for(config), [seed] { return replay(seed, 250); });
      ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
      EXPECT_EQ(slurp(dir / "logical"), slurp(dir / "twin"));
      if (strstr(config, "psizes") != nullptr) {
        EXPECT_NE(slurp(dir / "zeltk.vrel.stats_env.txt").find("alloc block 1"), std::string::npos);
      }
    }
  }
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

// Application threads sharing the descriptor of a striped file: every region reads back.
TEST(VrelModulesScram, ThreadsSharingTheDescriptor) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), env_for("scram/page_size=4k/npart=3/npb=3/partition={t1:t2}"),
                            [] { return parallel_pwrites(4, 100, 1500); });
  EXPECT_TRUE(r.exited && r.status == 0) << r.status << r.out << r.err;
}

// The meta file is checked when it is read: one cut short fails the open, an empty one (left
// by an open that failed) starts a new logical file.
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
  const Case cases[] = {{meta.substr(0, 30), "-1 " + std::to_string(EINVAL) + "\n"},
                        {meta.substr(0, meta.size() - 4), "-1 " + std::to_string(EINVAL) + "\n"},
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
