// The asynchronous and list I/O entry points end the program with message 9 of set 8 and
// status 255 before any I/O, also before the library has started.
#include <aio.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "child.h"
#include "vrel_runtime.h"

using namespace vrel_test;

TEST(VrelIoAsync, EveryCallEndsTheProgramWithItsMessage) {
  struct Case {
    const char *name;
    std::function<void(int, aiocb64 *)> call;
  };
  const Case cases[] = {
      {"VREL_aio_read64", [](int fd, aiocb64 *cb) { VREL_aio_read64(fd, cb); }},
      {"VREL_aio_write64", [](int fd, aiocb64 *cb) { VREL_aio_write64(fd, cb); }},
      {"VREL_aio_suspend64", [](int, aiocb64 *cb) { VREL_aio_suspend64(1, &cb); }},
      {"VREL_aio_nwait", [](int, aiocb64 *cb) { VREL_aio_nwait64(1, 1, &cb); }},
      {"VREL_lio_listio64", [](int, aiocb64 *cb) { VREL_lio_listio64(LIO_WAIT, &cb, 1); }},
      {"VREL_aio_cancel64", [](int fd, aiocb64 *cb) { VREL_aio_cancel64(fd, cb); }},
  };
  for (const Case &c : cases) {
    for (bool started : {false, true}) {
      TempDir dir;
      spit(dir / "data", "");
      ChildResult r = run_child(dir.path(), {}, [&] {
        int fd = started ? VREL_open64("data", O_RDWR, 0, nullptr) : open("data", O_RDWR);
        static char text[] = "must not be written";
        aiocb64 cb{};
        cb.aio_fildes = fd;
        cb.aio_buf = text;
        cb.aio_nbytes = sizeof text;
        cb.aio_lio_opcode = LIO_WRITE;
        c.call(fd, &cb);
        return 0;
      });
      EXPECT_TRUE(r.exited && r.status == 255) << c.name;
      EXPECT_EQ(r.err, std::string("7316-852 ") + c.name + " : aio is not available : exiting\n");
      EXPECT_EQ(slurp(dir / "data"), "") << c.name;
    }
  }
}

// With DEBUG the list call writes its line first, and releases the global lock before the
// exit, so that exit processing can take it.
TEST(VrelIoAsync, ListCallWritesItsDebugLineAndReleasesTheGlobalLock) {
  TempDir dir;
  ChildResult r = run_child(dir.path(), {{"VREL_DEBUG", "DEBUG"}}, [] {
    atexit([] {
      if (pthread_mutex_trylock(&_VREL_global_lock) == 0 && VREL_global_is_locked == 0)
        spit("released", "yes");
    });
    int fd = VREL_open64("data", O_CREAT | O_RDWR, 0644, nullptr);
    aiocb64 cb{};
    cb.aio_fildes = fd;
    aiocb64 *list[1] = {&cb};
    VREL_lio_listio64(LIO_WAIT, list, 1);
    return 0;
  });
  EXPECT_TRUE(r.exited && r.status == 255);
  EXPECT_NE(slurp(dir / "zeltk.vrel.txt").find("VREL_lio_listio64(0,,1)\n"), std::string::npos);
  EXPECT_EQ(slurp(dir / "released"), "yes");
}
