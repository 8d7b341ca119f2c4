// The base module ulvan: its options, the private control requests, the bounds of its
// answers, the seek-origin check of its read/write slot, and its debug lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "child.h"
#include "vrel_runtime.h"

using namespace vrel_test;

namespace {

void expect_ok(const ChildResult &r) { EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err; }

int open_with(const char *name) {
  int fd = VREL_open64(name, O_CREAT | O_RDWR, 0644, nullptr);
  if (fd >= 0) VREL_write(fd, "0123456789", 10);
  return fd;
}

}  // namespace

// Options through VREL_FILES: file_size overrides the size fstat reports, notrunc makes a
// truncation succeed without a call, sector_size shows in ffinfo (0 means 4096).
TEST(VrelIoUlvan, OptionsChangeWhatTheFileReports) {
  TempDir dir;
  expect_ok(run_child(
      dir.path(),
      {{"VREL_FILES", "zero.*[ulvan/file_size=0]notr.*[ulvan/notrunc]sec.*[ulvan/sector_size=512]"}},
      [] {
        struct stat st{};
        int plain = open_with("plain.dat"), zero = open_with("zero.dat");
        int notr = open_with("notr.dat"), sec = open_with("sec.dat");
        CHILD_CHECK(VREL_fstat(plain, &st) == 0 && st.st_size == 10);
        CHILD_CHECK(VREL_fstat(zero, &st) == 0 && st.st_size == 0);
        struct stat64 st64{};
        CHILD_CHECK(VREL_fstat64(zero, &st64) == 0 && st64.st_size == 0);
        CHILD_CHECK(VREL_ftruncate(notr, 2) == 0 && stat("notr.dat", &st) == 0 && st.st_size == 10);
        CHILD_CHECK(VREL_ftruncate(plain, 2) == 0 && stat("plain.dat", &st) == 0 && st.st_size == 2);
        int32_t info[4];
        CHILD_CHECK(VREL_ffinfo(plain, 0, info, sizeof info) == 0);
        CHILD_CHECK(info[0] == 4096 && info[1] == 4096 && info[2] == 4096 && info[3] == 2097152);
        CHILD_CHECK(VREL_ffinfo(sec, 0, info, sizeof info) == 0);
        CHILD_CHECK(info[0] == 512 && info[1] == 4096 && info[2] == 512 && info[3] == 2097152);
        return 0;
      }));
}

TEST(VrelIoUlvan, ControlRequests) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {}, [] {
    int fd = open_with("ctl.dat");
    VREL_info *top = _vrel_registered(fd);
    CHILD_CHECK(top != nullptr);
    auto fcntl_packet = [&](int cmd, void *arg, int64_t length) {
      VREL_packet p;
      VREL_packet_prepare(&p, VREL_CODE_FCNTL);
      p.cmd = cmd;
      p.arg = arg;
      p.length = length;
      return top->ep->fcntl(top, &p);
    };
    struct statfs fs;
    CHILD_CHECK(statfs(".", &fs) == 0);
    CHILD_CHECK(fcntl_packet(VREL_FCNTL_GET_VFSTYPE, nullptr, 0) == static_cast<int>(fs.f_type));
    // The alternate name is bounded by the caller's buffer; the answer is the full length + 1.
    char name[8];
    memset(name, '#', sizeof name);
    CHILD_CHECK(fcntl_packet(VREL_FCNTL_GET_ALT_NAME, name, 4) == 8);
    CHILD_CHECK(std::string(name) == "ctl" && name[4] == '#');
    CHILD_CHECK(fcntl_packet(VREL_FCNTL_GET_ALT_NAME, name, sizeof name) == 8);
    CHILD_CHECK(std::string(name) == "ctl.dat");
    CHILD_CHECK(fcntl_packet(VREL_FCNTL_MARK_AS_UNLINK, nullptr, 0) == 0);
    CHILD_CHECK(fcntl_packet(VREL_FCNTL_ALLOCATE, nullptr, 0) == -1);
    CHILD_CHECK(fcntl_packet(VREL_FCNTL_DUMP_STATS, nullptr, 0) == -1);
    // A page-information event that reaches the base module fails in the real fcntl.
    errno = 0;
    CHILD_CHECK(VREL_fcntl(fd, VREL_FCNTL_PAGE_INFO, nullptr) == -1 && errno == EINVAL);
    // Real commands pass through.
    CHILD_CHECK((VREL_fcntl(fd, F_GETFL, nullptr) & O_ACCMODE) == O_RDWR);

    // ffinfo fills no more than the caller's buffer.
    unsigned char small[8];
    memset(small, 0xee, sizeof small);
    CHILD_CHECK(VREL_ffinfo(fd, 0, small, 6) == 0);
    int32_t first;
    memcpy(&first, small, 4);
    CHILD_CHECK(first == 4096 && small[4] == 1 && small[5] == 1 && small[6] == 0xee);
    return 0;
  }));
}

TEST(VrelIoUlvan, ReadWriteSlotRefusesOtherSeekOrigins) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), {}, [] {
    int fd = open_with("w.dat");
    VREL_info *top = _vrel_registered(fd);
    char buf[4];
    for (int whence : {1, 2}) {
      VREL_packet p;
      VREL_packet_prepare(&p, VREL_CODE_READ);
      p.acb->aio_buf = buf;
      p.acb->aio_nbytes = sizeof buf;
      p.aio_whence = whence;
      CHILD_CHECK(top->ep->read(top, &p) == -1);
      CHILD_CHECK(p.done == 0 && p.aio_return == 0 && p.aio_errno == 0);
    }
    // A short read returns what the single call gave.
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_READ);
    p.acb->aio_buf = buf;
    p.acb->aio_nbytes = sizeof buf;
    p.aio_whence = 0;
    p.acb->aio_offset = 8;
    CHILD_CHECK(top->ep->pread64(top, &p) == 2 && p.aio_return == 2 && p.done == 1);
    return 0;
  });
  expect_ok(r);
  const std::string line = "7316-853 Seek error occurred in ulvan.170: WHENCE != SEEK_SET\n";
  EXPECT_EQ(r.err, line + line);
}

// Debug lines of the module; the errno of a failed open survives them.
TEST(VrelIoUlvan, DebugLines) {
  TempDir dir;
  expect_ok(run_child(dir.path(), {{"VREL_FILES", "*[ulvan/debug]"}}, [] {
    errno = 0;
    CHILD_CHECK(VREL_open64("nodir/x", O_RDWR, 0, nullptr) == -1 && errno == ENOENT);
    int fd = open_with("d.dat");
    VREL_ftruncate(fd, 3);
    VREL_lseek64(fd, -5, SEEK_SET);
    VREL_flush(fd);
    VREL_fsync(fd);
    VREL_close(fd);
    std::string stats = slurp("zeltk.vrel.txt");
    for (const char *want : {
             "ulvan debug : -1=open64(\"nodir/x\",02,00)   errno=2\n",
             "ulvan debug : 4=open64(\"d.dat\",0102,0644)\nulvan_open64 : max_fd=4\n",
             "ulvan debug : 0=ftruncate64(4,3) errno=0\n",
             "ulvan_lseek64 : -1=lseek64(4,-5,0)  errno=22\n",
             "ulvan : 0=flush(4) NO-OP\n",
             "ulvan : 0=fsync(4) errno=",
             "ulvan debug : 0=close(4)\n",
         }) {
      if (stats.find(want) == std::string::npos) {
        printf("missing: %s\n--- in ---\n%s", want, stats.c_str());
        return 1;
      }
    }
    return 0;
  }));
}
