# The I/O modules scram (one logical file striped over partition files with a meta file),
# async (worker threads per file) and recov (retries with a user command) on real files.
step "libzeltvrel modules: scram, async and recov"
if ! command -v cc >/dev/null || [ ! -e "$ZOVZELTK_BASE/lib64/libzeltvrel.so" ]; then
  skip "no C compiler or no installed libzeltvrel"
elif ! has_symbol "$ZOVZELTK_BASE/lib64/libzeltvrel.so" VREL_scram_table; then
  skip "the scram, async and recov modules are not in this build"
else
  cat > vrel_modules_app.c <<'APP'
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include "vrel.h"

static char text[40000], back[40000];

int main(void) {
  for (int i = 0; i < (int)sizeof text; ++i) text[i] = 'a' + i / 4096;
  int fd = VREL_open64("striped.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, NULL);
  printf("wrote %zd bytes into striped.dat\n", VREL_write(fd, text, sizeof text));
  VREL_close(fd);
  fd = VREL_open64("striped.dat", O_RDONLY, 0, NULL);
  ssize_t n = VREL_read(fd, back, sizeof back);
  printf("read %zd bytes back through a new open: %s\n", n,
         n == (ssize_t)sizeof text && memcmp(text, back, sizeof text) == 0 ? "same bytes" : "DIFFERENT");
  VREL_close(fd);
  fd = VREL_open64("threads.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, NULL);
  printf("threads.dat: %zd bytes written by a worker thread\n", VREL_write(fd, text, 5000));
  VREL_close(fd);
  fd = VREL_open64("/dev/full", O_WRONLY, 0, NULL);
  errno = 0;
  ssize_t r = VREL_write(fd, text, 100);
  printf("/dev/full: write gave %zd (%s) after the retries\n", r, strerror(errno));
  VREL_close(fd);
  return 0;
}
APP
  cc -o vrel_modules_app vrel_modules_app.c -I"$ZOVZELTK_BASE/include" -L"$ZOVZELTK_BASE/lib64" \
     -lzeltvrel -Wl,-rpath,"$ZOVZELTK_BASE/lib64"
  VREL_FILES="striped.dat[scram/page_size=4k/npart=3/npb=3/partition={part1:part2}|ulvan]
threads.dat[async/nthread=2/debug|ulvan]full[recov/retry=1/command={echo recov runs:}|ulvan]" \
    ./vrel_modules_app
  echo "the logical file striped.dat and its partitions (4 KiB pages, round robin):"
  ls -l striped.dat part1 part2 striped.dat.scram_meta | awk '{print "   " $5 "\t" $9}'
  echo "recov's lines in the statistics file:"
  grep ' recov : ' zeltk.vrel.txt | sed 's/^/   /'
  echo "async workers at close:"
  grep 'async_close  ati' zeltk.vrel.stats_env.txt | sed 's/^/   /'
fi
