# The page cache pf: an application reads a file sequentially and rewrites part of it
# through pf (one page always read ahead, dirty pages written behind), a second file is
# written in odd-sized pieces and cut back to its true size at close, and pf's report shows
# the traffic between the application, the cache and the file below (the cache is kept to
# the end of the run, so that its summary over both files is written at exit).
step "pf: prefetching page cache with write-behind and its report"
if ! command -v cc >/dev/null || [ ! -e "$ZOVZELTK_BASE/lib64/libzeltvrel.so" ]; then
  skip "no C compiler or no installed libzeltvrel"
elif ! has_symbol "$ZOVZELTK_BASE/lib64/libzeltvrel.so" VREL_pf_table; then
  skip "the pf module is not in this build"
else
  cat > pf_app.c <<'APP'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include "vrel.h"

int main(void) {
  char page[4096], piece[1000];
  int fd = VREL_open64("input.dat", O_RDWR, 0, NULL);
  long total = 0, n;
  while ((n = VREL_read(fd, page, sizeof page)) > 0) total += n;
  memset(page, 'W', sizeof page);
  for (int i = 0; i < 6; ++i) VREL_pwrite64(fd, page, sizeof page, (off_t)i * 8192);
  VREL_close(fd);
  printf("read %ld bytes through pf, rewrote 6 pages\n", total);
  int out = VREL_open64("odd.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, NULL);
  memset(piece, 'o', sizeof piece);
  for (int i = 0; i < 5; ++i) VREL_write(out, piece, sizeof piece);
  VREL_close(out);
  struct stat st;
  stat("odd.dat", &st);
  printf("odd.dat is %lld bytes after close (written below in whole 4096-byte sectors)\n",
         (long long)st.st_size);
  return 0;
}
APP
  cc -o pf_app pf_app.c -I"$ZOVZELTK_BASE/include" -L"$ZOVZELTK_BASE/lib64" -lzeltvrel \
     -Wl,-rpath,"$ZOVZELTK_BASE/lib64"
  head -c 65536 /dev/urandom > input.dat
  VREL_FILES="*.dat[pf/cache_size=32k/prefetch=2/norelease/stats=pfdemo]" ./pf_app
  report=$(ls ./*pfdemo* 2>/dev/null | head -1)
  if [ -n "$report" ]; then
    echo "pf report $report:"
    grep -v '^$' "$report" | sed -n '/^pf /,$p' | head -60
  else
    echo "no pf report was written"
  fi
fi
