// Linked into the fuzz targets whose input is data: the library's ways to start a command
// resolve to these definitions first (the program's own symbols come before the C
// library's), and reaching one is a fault of the code under test. Nothing is ever run.
#include <cstdio>

#include "fuzz_support.h"

extern "C" FILE *popen(const char *command, const char *) {
  fuzz::fault("popen would run a command made of data: %s", command);
}

extern "C" int system(const char *command) {
  fuzz::fault("system would run a command made of data: %s", command);
}
