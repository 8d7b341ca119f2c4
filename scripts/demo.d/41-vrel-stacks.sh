# The I/O library's configuration: VREL_FILES picks a module stack per file name (here with a
# host condition), options are parsed with their defaults and printed, and a file name full
# of shell syntax is taken as it stands.
step "I/O library: module stacks chosen by VREL_FILES"
vrel_lib=$ZOVZELTK_BASE/lib64/libzeltvrel.so
if [ ! -e "$vrel_lib" ]; then
  skip "libzeltvrel is not installed ($vrel_lib)"
else
  cat > vrel_stacks.cpp <<'CPP'
// Builds and prints the module stack of a few file names.
#include <cstdio>
#include "vrel_module.h"
static void show(const char *name, vrel_extra *extra) {
  VREL_stack_entry stack[VREL_STACK_MAX];
  char *updated = nullptr;
  int n = _VREL_get_stack(name, stack, extra, &updated, 0);
  char text[4096] = "";
  if (n > 0) VREL_dump_module_stack(stack, text, sizeof text, 1);
  std::printf("%-34s %d module(s):%s\n", name, n, text);
  _VREL_clear_stack(stack, VREL_STACK_MAX);
}
int main() {
  VREL_file = stdout;
  show("/scratch/run/a.dat", nullptr);
  show("/scratch/run/b.log", nullptr);
  show("/home/u/notes.txt", nullptr);
  vrel_extra extra = {VREL_EXTRA_MARKER, 0, 1, (char *)"vrel/osync/mode=0600|ulvan", nullptr, 0, 0};
  show("/home/u/notes.txt", &extra);
  vrel_extra bad = {VREL_EXTRA_MARKER, 0, 1, (char *)"vrel/no", nullptr, 0, 0};
  show("/home/u/bad", &bad);
  char name[VREL_NAME_MAX] = "out_`touch CANARY`_$(touch CANARY)_%{HOME}.dat";
  _VREL_expand_name(name, sizeof name, nullptr);
  std::printf("an application's file name expands variables only: %s\n", name);
  return 0;
}
CPP
  if g++ -std=c++20 -I"$ZOVZELTK_BASE/include" vrel_stacks.cpp -L"$ZOVZELTK_BASE/lib64" -lzeltvrel \
       -Wl,-rpath,"$ZOVZELTK_BASE/lib64" -o vrel_stacks; then
    host=$(hostname -s)
    export VREL_FILES="*.dat&%{HOST}==$host [vrel/direct|ulvan/notrunc/sector_size=512]
                       *.log [ulvan/debug/file_size=64kb]"
    echo "VREL_FILES=$VREL_FILES"
    ./vrel_stacks
    [ -e CANARY ] && echo "a command ran: this is a fault" || echo "(no CANARY file: nothing ran)"
    unset VREL_FILES
  else
    skip "the stack demo did not build"
  fi
fi
