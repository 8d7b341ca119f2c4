// A directory on a full file system, for tests of writers that must notice what the disk
// refused: in the calling process (a test's child), a mount namespace of its own, a small
// tmpfs over the directory and a filler file that takes every free byte of it. Needs the
// super-user; false otherwise (the caller skips).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zeltk_test {

inline bool make_full_disk(const std::string &dir) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0)
    return false;
  const std::string filler = dir + "/.filler";
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  return true;
}

}  // namespace zeltk_test
