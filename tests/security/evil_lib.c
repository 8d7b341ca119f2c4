/* A library that must never be loaded: it leaves a marker file when it is. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void leave_marker(void) {
  const char *m = getenv("WARDM_EVIL_MARKER");
  if (m) {
    FILE *f = fopen(m, "w");
    if (f) fclose(f);
  }
}
