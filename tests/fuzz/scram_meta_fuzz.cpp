// Fuzz target: scram's meta-file reader. Each input is the meta file of "f.dat" (the
// layout of a striped file: partitions, their names and module lists, blocks); the file is
// opened through scram, read, written and closed. The meta file is data: a command in it
// must never run (command_trap.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "vrel.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz::enter_work_dir("scram_meta", argc, argv);
  setenv("VREL_FILES", "*.dat[scram/page_size=4k/npart=4/npb=2/partition={p1:p2:p3}|ulvan]", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (FILE *f = std::fopen("f.dat.scram_meta", "w")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  const int fd = VREL_open64("f.dat", O_RDWR | O_CREAT, 0644, nullptr);
  if (fd >= 0) {
    char buf[9000];
    struct stat st {};
    VREL_fstat(fd, &st);
    VREL_pread64(fd, buf, sizeof buf, 0);
    VREL_pwrite64(fd, "scram", 5, 4090);
    VREL_pread64(fd, buf, sizeof buf, 8000);
    VREL_close(fd);
  }
  fuzz::empty_work_dir();
  return 0;
}
