// Several application threads writing "v.dat" at once: each writes its own region with
// positioned writes while the others do the same, through one shared descriptor or through
// an open of its own (opened and closed while the others write), released together by a
// barrier; then every byte is read back. Runs inside a test's child process (which ends
// itself if the calls hang); 0 when every call and byte was right.
#ifndef ZELTK_TESTS_VREL_MODULES_PARALLEL_IO_H
#define ZELTK_TESTS_VREL_MODULES_PARALLEL_IO_H

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vrel.h"

namespace vrel_test {

inline int parallel_pwrites(int threads, int writes, int size, bool own_opens = false) {
  alarm(20);
  int fd = VREL_open64("v.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  if (fd < 0) return 1;
  std::atomic<int> bad{0};
  std::barrier start(threads);
  auto region = [&](int t, int i) { return (static_cast<off_t>(t) * writes + i) * size; };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string text(static_cast<size_t>(size), static_cast<char>('a' + t));
      start.arrive_and_wait();
      const int mine = own_opens ? VREL_open64("v.dat", O_RDWR, 0, nullptr) : fd;
      if (mine < 0) ++bad;
      for (int i = 0; i < writes && mine >= 0; ++i)
        if (VREL_pwrite64(mine, text.data(), size, region(t, i)) != size) ++bad;
      if (own_opens && mine >= 0 && VREL_close(mine) != 0) ++bad;
    });
  }
  for (std::thread &th : pool) th.join();
  std::string back(static_cast<size_t>(size), '\0');
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < writes; ++i)
      if (VREL_pread64(fd, back.data(), size, region(t, i)) != size ||
          back != std::string(static_cast<size_t>(size), static_cast<char>('a' + t)))
        ++bad;
  VREL_close(fd);
  if (bad != 0) printf("%d calls or regions went wrong\n", bad.load());
  return bad == 0 ? 0 : 1;
}

}  // namespace vrel_test

#endif
