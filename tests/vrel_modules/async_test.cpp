// The async module: worker threads serving one file, against the real kernel and real
// threads. Random call sequences beside plain calls on a twin file (appends, two opens,
// reopens), appends and asynchronous writes moving the position and size, queued asynchronous
// requests served in parallel (a module below holds every transfer for a while), a full
// queue, a suspend that moves a queued request ahead, the workers' variables and the close.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/replay_seeds.h"
#include "child.h"
#include "parallel_io.h"
#include "twin_replay.h"
#include "vrel_runtime.h"

using namespace vrel_test;

namespace {

Env env_for(const std::string &list) {
  return {{"VREL_USER_MODULES", std::string(VREL_FAULT_MODULE) + ":fault_table"},
          {"VREL_FILES", "*.dat[" + list + "]"}};
}

void *fault_symbol(const char *name) {
  void *lib = dlopen(VREL_FAULT_MODULE, RTLD_NOW | RTLD_NOLOAD);
  return lib != nullptr ? dlsym(lib, name) : nullptr;
}

int max_inflight() {
  auto *c = static_cast<std::atomic<int> *>(fault_symbol("fault_max_inflight"));
  return c != nullptr ? c->load() : -1;
}

std::string trail() {
  auto fn = reinterpret_cast<const char *(*)()>(fault_symbol("fault_trail"));
  return fn != nullptr ? fn() : "?";
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An asynchronous read request of the module's own form, sent to the top record.
struct Aread {
  VREL_packet pk;
  std::vector<char> buf;
  Aread(VREL_info *top, int64_t offset, size_t n) : buf(n) {
    VREL_packet_prepare(&pk, VREL_CODE_AREAD);
    pk.acb->aio_buf = buf.data();
    pk.acb->aio_nbytes = n;
    pk.acb->aio_offset = offset;
    pk.aio_whence = 0;
    top->ep->aread(top, &pk);
  }
  void suspend(VREL_info *top) {
    VREL_packet sp;
    VREL_packet_prepare(&sp, VREL_CODE_SUSPEND);
    VREL_packet *list[1] = {&pk};
    sp.cmd = 1;
    sp.list = list;
    top->ep->suspend(top, &sp);
  }
};

std::string numbered(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

}  // namespace

// Seeded random calls through async (several workers, shared and private children) beside
// the plain calls on a twin file, also with O_APPEND, two opens and reopens: every result and
// the final bytes agree.
TEST(VrelModulesAsync, CallsAgreeWithPlainCallsOnATwinFile) {
  const struct {
    const char *list;
    ReplayShape shape;
  } cases[] = {
      {"async/nthread=3|ulvan", {.positioned = true}},
      {"async/nthread=4/private/naio=3|ulvan", {.positioned = true}},
      {"async/nthread=3|ulvan", {.positioned = true, .flags = O_APPEND, .reopen = true}},
      {"async/nthread=2/private|ulvan", {.positioned = true, .flags = O_APPEND, .second_open = true}},
      {"async/nthread=2|ulvan", {.positioned = true, .second_open = true, .reopen = true, .stat_by_name = true}},
  };
  for (const auto &c : cases) {
    for (unsigned seed : zeltk_test::replay_seeds({1u, 2u})) {
      SCOPED_TRACE(std::string(c.list) + " seed " + std::to_string(seed) +
                   (c.shape.flags ? " O_APPEND" : "") + (c.shape.second_open ? " two opens" : ""));
      TempDir dir;
      ChildResult r = run_child(dir.path(), env_for(c.list),
                                [&] { return twin_replay(seed, 400, c.shape); });
      EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
      EXPECT_EQ(slurp(dir / "v.dat"), slurp(dir / "twin"));
    }
  }
}

// Appends go to the end and leave the position there (an append of no bytes leaves it where
// it was); asynchronous writes from a module above move the position and the size as the
// requests will leave them, so that a seek to the end and the next request at the current
// position see the file as it is.
TEST(VrelModulesAsync, AppendsAndAsynchronousWritesMoveThePositionAndSize) {
  TempDir dir;
  spit(dir / "f.dat", std::string(100, 'o'));
  ChildResult r = run_child(dir.path(), env_for("async/nthread=3|ulvan"), [] {
    int fd = VREL_open64("f.dat", O_RDWR | O_APPEND, 0, nullptr);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(VREL_write(fd, "0123456789", 10) == 10);
    CHILD_CHECK(VREL_lseek(fd, 0, SEEK_CUR) == 110);
    char buf[8];
    CHILD_CHECK(VREL_read(fd, buf, sizeof buf) == 0);
    CHILD_CHECK(VREL_pwrite(fd, "P", 1, 0) == 1);
    // An append of no bytes leaves the position where it was, as write(2) does.
    CHILD_CHECK(VREL_lseek(fd, 4, SEEK_SET) == 4);
    CHILD_CHECK(VREL_write(fd, buf, 0) == 0);
    CHILD_CHECK(VREL_lseek(fd, 0, SEEK_CUR) == 4);
    CHILD_CHECK(VREL_read(fd, buf, 4) == 4 && memcmp(buf, "oooo", 4) == 0);
    return VREL_close(fd) == 0 ? 0 : 1;
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_EQ(slurp(dir / "f.dat"), "P" + std::string(99, 'o') + "0123456789");
  spit(dir / "f.dat", "P" + std::string(99, 'o') + "0123456789");

  ChildResult w = run_child(dir.path(), env_for("async/nthread=3|ulvan"), [] {
    int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
    CHILD_CHECK(fd >= 0);
    VREL_info *top = _vrel_top(fd);
    std::string a(50, 'a'), b(30, 'b');
    VREL_packet wa, wb;
    for (auto [pk, text, whence, offset] : {std::tuple{&wa, &a, 0, 150}, std::tuple{&wb, &b, -1, 0}}) {
      VREL_packet_prepare(pk, VREL_CODE_AWRITE);
      pk->acb->aio_buf = text->data();
      pk->acb->aio_nbytes = text->size();
      pk->acb->aio_offset = offset;
      pk->aio_whence = whence;
      CHILD_CHECK(top->ep->awrite(top, pk) == 0);
    }
    CHILD_CHECK(VREL_lseek(fd, 0, SEEK_CUR) == 230);
    CHILD_CHECK(VREL_write(fd, "w", 1) == 1);
    for (VREL_packet *pk : {&wa, &wb}) {
      VREL_packet sp;
      VREL_packet *list[1] = {pk};
      VREL_packet_prepare(&sp, VREL_CODE_SUSPEND);
      sp.cmd = 1;
      sp.list = list;
      top->ep->suspend(top, &sp);
      CHILD_CHECK(pk->aio_return == static_cast<int>(pk->acb->aio_nbytes));
    }
    CHILD_CHECK(VREL_lseek(fd, 0, SEEK_END) == 231);
    return VREL_close(fd) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(w.exited && w.status == 0) << w.out << w.err;
  EXPECT_EQ(slurp(dir / "f.dat"), "P" + std::string(99, 'o') + "0123456789" + std::string(40, '\0') +
                                      std::string(50, 'a') + std::string(30, 'b') + "w");
}

// Eight queued reads, each held 40 ms by the module below: four workers serve them in
// parallel, while with two request slots each waits for the one before it.
TEST(VrelModulesAsync, QueuedRequestsRunOnSeveralWorkersUnlessTheQueueIsFull) {
  struct Case {
    const char *list;
    int min_parallel, max_parallel;
  };
  const Case cases[] = {{"async/nthread=4/naio=10|fault/delay=40000|ulvan", 2, 4},
                        {"async/nthread=4/naio=1|fault/delay=40000|ulvan", 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    TempDir dir;
    const std::string content = numbered(8 * 4096);
    spit(dir / "f.dat", content);
    ChildResult r = run_child(dir.path(), env_for(c.list), [&] {
      int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
      CHILD_CHECK(fd >= 0);
      VREL_info *top = _vrel_top(fd);
      std::vector<Aread *> reads;
      for (int i = 0; i < 8; ++i) reads.push_back(new Aread(top, i * 4096, 4096));
      for (int i = 0; i < 8; ++i) {
        reads[i]->suspend(top);
        CHILD_CHECK(reads[i]->pk.aio_return == 4096);
        CHILD_CHECK(std::string(reads[i]->buf.data(), 4096) == content.substr(i * 4096, 4096));
      }
      for (Aread *a : reads) delete a;
      printf("%d\n", max_inflight());
      return VREL_close(fd) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    const int parallel = atoi(r.out.c_str());
    EXPECT_GE(parallel, c.min_parallel);
    EXPECT_LE(parallel, c.max_parallel);
  }
}

// With one worker busy on A, B and C wait in the queue; a suspend for C moves it ahead of B.
TEST(VrelModulesAsync, SuspendMovesAQueuedRequestAhead) {
  TempDir dir;
  spit(dir / "f.dat", numbered(3 * 4096));
  ChildResult r = run_child(dir.path(), env_for("async/nthread=1|fault/delay=60000|ulvan"), [] {
    int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
    CHILD_CHECK(fd >= 0);
    VREL_info *top = _vrel_top(fd);
    Aread a(top, 0, 100);
    for (int i = 0; i < 2000 && trail() != "o,r0,"; ++i) usleep(1000);  // A is being served
    Aread b(top, 4096, 100), c(top, 8192, 100);
    c.suspend(top);
    CHILD_CHECK(c.pk.aio_return == 100);
    b.suspend(top);
    a.suspend(top);
    printf("%s\n", trail().c_str());
    return VREL_close(fd) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_EQ(r.out, "o,r0,r8192,r4096,\n");
}

// The worker count is clamped; a private child per worker is opened with that worker's
// values of the variables; the close ends every worker once and closes every child once.
TEST(VrelModulesAsync, WorkersVariablesAndClose) {
  struct Case {
    const char *options;
    int workers;
    const char *opens;  // variable A at each open below the module
    int closes, exits;
  };
  const Case cases[] = {
      {"nthread=20", 16, "o,", 1, 15},
      {"nthread=-3", 1, "o,", 1, 0},
      {"nthread=3", 3, "o,", 1, 2},
      {"nthread=3/private/variables={A=x:y}", 3, "ox,oy,oy,", 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    TempDir dir;
    spit(dir / "f.dat", "0123456789");
    const std::string list = std::string("async/debug/") + c.options + "|fault|ulvan";
    ChildResult r = run_child(dir.path(), env_for(list), [] {
      int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
      CHILD_CHECK(fd >= 0);
      char buf[4];
      CHILD_CHECK(VREL_read(fd, buf, 4) == 4 && memcmp(buf, "0123", 4) == 0);
      CHILD_CHECK(VREL_close(fd) == 0);
      printf("%s\n", trail().c_str());
      return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    const std::string stats = slurp(dir / "zeltk.vrel.stats_env.txt");
    EXPECT_EQ(count(stats, "async_close  ati["), static_cast<size_t>(c.workers)) << stats;
    EXPECT_EQ(count(stats, "async_handler : close(packet="), static_cast<size_t>(c.closes));
    EXPECT_EQ(count(stats, "async_handler : force_thread_exit(999)"), static_cast<size_t>(c.exits));
    EXPECT_EQ(r.out.substr(0, r.out.find("r0")), c.opens);
  }
}

// Option modules without stats or debug writes nothing; a file whose workers cannot run
// (nthread 0) is refused instead of waiting for ever.
TEST(VrelModulesAsync, QuietWithoutStatsAndNoOpenWithoutWorkers) {
  TempDir dir;
  spit(dir / "f.dat", "x");
  ChildResult quiet = run_child(dir.path(), env_for("async/modules={ulvan}|ulvan"), [] {
    int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
    return fd >= 0 && VREL_close(fd) == 0 ? 0 : 1;
  });
  EXPECT_TRUE(quiet.exited && quiet.status == 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "zeltk.vrel.stats_env.txt"));
  ChildResult none = run_child(dir.path(), env_for("async/nthread=0|ulvan"), [] {
    errno = 0;
    int fd = VREL_open64("f.dat", O_RDWR, 0, nullptr);
    printf("%d %d\n", fd, errno);
    return 0;
  });
  EXPECT_EQ(none.out, "-1 " + std::to_string(EAGAIN) + "\n");
}

// Application threads sharing the descriptor, or each with an open of its own: each call
// gets its own result.
TEST(VrelModulesAsync, ThreadsSharingTheDescriptor) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own opens" : "shared descriptor");
    TempDir dir;
    ChildResult r = run_child(dir.path(), env_for("async/nthread=3|ulvan"),
                              [own] { return parallel_pwrites(4, 100, 1000, own); });
    EXPECT_TRUE(r.exited && r.status == 0) << r.status << r.out << r.err;
  }
}
