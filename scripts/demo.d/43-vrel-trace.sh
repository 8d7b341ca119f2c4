# The tracing module: an application's file I/O through "trace" over the base module gives a
# text report per file, a global summary group, an XML summary checked with xmllint and a
# binary event file whose header is decoded here.
step "libzeltvrel trace: text reports, global group, XML summary and event file"
if ! command -v cc >/dev/null || [ ! -e "$ZOVZELTK_BASE/lib64/libzeltvrel.so" ]; then
  skip "no C compiler or no installed libzeltvrel"
elif ! has_symbol "$ZOVZELTK_BASE/lib64/libzeltvrel.so" trace_definition; then
  skip "the trace module is not in this build"
else
  mkdir -p trace_tour && cd trace_tour
  cat > trace_app.c <<'APP'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include "vrel.h"

int main(void) {
  static char buf[65536];
  const char *names[2] = {"first.dat", "second.dat"};
  for (int i = 0; i < 2; ++i) {
    int fd = VREL_open64(names[i], O_CREAT | O_RDWR | O_TRUNC, 0644, NULL);
    VREL_write(fd, buf, sizeof buf);
    VREL_lseek64(fd, 4096, SEEK_SET);
    for (int k = 0; k < 8; ++k) VREL_read(fd, buf, 4096);
    VREL_ftruncate64(fd, 32768);
    VREL_close(fd);
  }
  return 0;
}
APP
  cc -o trace_app trace_app.c -I"$ZOVZELTK_BASE/include" -L"$ZOVZELTK_BASE/lib64" -lzeltvrel \
     -Wl,-rpath,"$ZOVZELTK_BASE/lib64"
  VREL_FILES="*.dat[trace/kbytes/xml=demo/events=demo/sizeevents/global=data]" ./trace_app
  echo "text reports and the global group (zeltk.vrel.txt):"
  sed -n '/^Trace /,/^=====/p' zeltk.vrel.txt | grep -v '^=' | head -60
  echo "XML summary zeltk.vrel.demo.viz: $(grep -c '<ip ' zeltk.vrel.demo.viz) elements"
  if command -v xmllint >/dev/null; then
    xmllint --noout zeltk.vrel.demo.viz && echo "xmllint: well formed"
  else
    echo "(no xmllint here: the document is not checked)"
  fi
  echo "event file zeltk.vrel.demo.iot: $(wc -c < zeltk.vrel.demo.iot) bytes"
  if command -v od >/dev/null; then
    set -- $(od -An -t u1 -N 4 zeltk.vrel.demo.iot) $(od -An -t d4 -j 4 -N 20 zeltk.vrel.demo.iot)
    echo "  header: code=$1 version=$(printf "\\$(printf %o "$2")") opens=$5" \
         "first open at $6, last open at $7, descriptions $8..$9"
  fi
  cd ..
fi
