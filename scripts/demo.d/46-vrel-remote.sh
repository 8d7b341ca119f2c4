# Remote files: the remote module sends every request of a file to a remote I/O server that
# the launcher library starts (here on this machine, over loopback, without ssh), and a
# module-policy server picks the module list of each open.
step "I/O library: a file through the remote module, and a module-policy server"
vrel_lib=$ZOVZELTK_BASE/lib64/libzeltvrel.so
if [ ! -e "$vrel_lib" ] || [ ! -e "$ZOVZELTK_BASE/lib64/libtrosh.so" ]; then
  skip "libzeltvrel or libtrosh is not installed"
else
  cat > vrel_remote.cpp <<'CPP'
// Writes, seeks, reads back and stats a file through whatever stack VREL_FILES or the
// policy server chooses.
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include "vrel.h"
int main(int argc, char **argv) {
  const char *name = argc > 1 ? argv[1] : "data.r";
  int fd = VREL_open64(name, O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
  if (fd < 0) { perror("VREL_open64"); return 1; }
  const char text[] = "written through the remote server";
  long w = VREL_write(fd, text, sizeof text - 1);
  VREL_lseek64(fd, 8, SEEK_SET);
  char back[64] = "";
  long r = VREL_read(fd, back, sizeof back - 1);
  struct stat st;
  VREL_fstat(fd, &st);
  std::printf("%s: wrote %ld, read %ld from offset 8: \"%s\", size %lld\n", name, w, r, back,
              (long long)st.st_size);
  return VREL_close(fd) == 0 ? 0 : 1;
}
CPP
  if g++ -std=c++20 -I"$ZOVZELTK_BASE/include" vrel_remote.cpp -L"$ZOVZELTK_BASE/lib64" -lzeltvrel \
       -Wl,-rpath,"$ZOVZELTK_BASE/lib64" -o vrel_remote; then
    # The server refuses to serve as the super-user unless told so.
    [ "$(id -u)" = 0 ] && export VRELSERV_ALLOW_ROOT=1
    VREL_FILES='*.r[remote/stats=remote]' ./vrel_remote data.r || echo "(remote open failed)"
    echo "the file on the server side: $(cat data.r 2>/dev/null)"
    ls zeltk*remote* >/dev/null 2>&1 && { echo "remote statistics:"; sed 's/^/  /' zeltk*remote*; }
    printf '*.pol\tremote/stats=policy\t%s\tchosen by the policy server\n' "$PWD/renamed.dat" > rules
    vvrel_server -p 0 -n 1 rules > policy.port &
    policy_pid=$!
    for _ in 1 2 3 4 5 6 7 8 9 10; do [ -s policy.port ] && break; sleep 0.2; done
    port=$(sed -n 's/^port //p' policy.port)
    if [ -n "$port" ]; then
      echo "policy server on 127.0.0.1:$port, rules: $(cat rules)"
      VVREL_SERVER=127.0.0.1:$port ./vrel_remote asked.pol || echo "(policy open failed)"
      echo "the policy renamed asked.pol: $(ls renamed.dat asked.pol 2>/dev/null | tr '\n' ' ')"
    else
      skip "the policy server did not start"
    fi
    kill "$policy_pid" 2>/dev/null || true
    wait "$policy_pid" 2>/dev/null || true
    unset VRELSERV_ALLOW_ROOT
  else
    skip "the remote demo did not build"
  fi
fi
