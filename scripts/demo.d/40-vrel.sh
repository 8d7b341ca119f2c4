# I/O interposition: an application linked with libzeltvrel does real file I/O through module
# stacks chosen by VREL_FILES, and the library writes its statistics file.
step "libzeltvrel: an application's file calls through module stacks"
if ! command -v cc >/dev/null || [ ! -e "$ZOVZELTK_BASE/lib64/libzeltvrel.so" ]; then
  skip "no C compiler or no installed libzeltvrel"
else
  cat > vrel_app.c <<'APP'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include "vrel.h"

int main(void) {
  char buf[64] = {0};
  int log = VREL_open64("run.dat", O_CREAT | O_RDWR | O_TRUNC, 0644, NULL);
  int scratch = VREL_open64("scratch.tmp", O_CREAT | O_RDWR | O_TRUNC, 0644, NULL);
  VREL_write(log, "measured through the I/O library\n", 33);
  VREL_pwrite64(scratch, "scratch data", 12, 0);
  VREL_pread64(log, buf, 8, 0);
  printf("read back: \"%s\"\n", buf);
  struct stat st;
  VREL_stat("run.dat", &st);
  printf("run.dat has %lld bytes\n", (long long)st.st_size);
  VREL_dump_all("demo", 0, 1);
  VREL_close(scratch);   /* removed at close: the vrel option unlink */
  VREL_close(log);
  return 0;
}
APP
  cc -o vrel_app vrel_app.c -I"$ZOVZELTK_BASE/include" -L"$ZOVZELTK_BASE/lib64" -lzeltvrel \
     -Wl,-rpath,"$ZOVZELTK_BASE/lib64"
  modules="ulvan/debug"
  if has_symbol "$ZOVZELTK_BASE/lib64/libzeltvrel.so" trace_definition; then
    modules="trace|ulvan/debug"
  else
    skip "the trace module is not in this build: stacks use the base module alone"
  fi
  VREL_FILES="*.tmp[vrel/unlink|$modules]*.dat[$modules]" VREL_DEBUG="OPEN MODULES" ./vrel_app
  echo "files left: $(ls ./*.dat ./*.tmp 2>/dev/null | tr '\n' ' ')"
  echo "statistics file zeltk.vrel.txt:"
  sed -n '1,200p' zeltk.vrel.txt | grep -v '^$' | head -40
fi
