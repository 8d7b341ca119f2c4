// Process-wide state the core and the modules share: the statistics stream, the
// early-message buffer (text produced before the statistics file is open) and the
// library's error codes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vrel_module.h"
#include "vrel_packet.h"

extern "C" {
// Holds the output state and the two routines that write through it. _vrel_message appends to the
// early buffer while VREL_error_buffer is set, and otherwise prints to VREL_file or stderr;
// VREL_print_error writes only to VREL_file.
FILE *VREL_file = nullptr;
char VREL_error_buffer_base[VREL_ERROR_BUFFER_SIZE];
// The next write position inside the base array; null means that messages go straight to a stream.
char *VREL_error_buffer = nullptr;
int VREL_error = 0;
}

extern "C" void _vrel_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  if (VREL_error_buffer != nullptr) {
    char *end = VREL_error_buffer_base + sizeof VREL_error_buffer_base;
    // A position outside the array starts again at its beginning.
    if (VREL_error_buffer < VREL_error_buffer_base || VREL_error_buffer >= end) {
      VREL_error_buffer = VREL_error_buffer_base;
    }
    size_t room = static_cast<size_t>(end - VREL_error_buffer);
    int n = vsnprintf(VREL_error_buffer, room, format, ap);
    // vsnprintf returns the untruncated length, so the step is capped: 30 characters with room for
    // 20 advance by 19, onto the NUL. Once full, the buffer drops further text.
    if (n > 0) VREL_error_buffer += static_cast<size_t>(n) < room ? n : room - 1;
  } else {
    vfprintf(VREL_file != nullptr ? VREL_file : stderr, format, ap);
  }
  va_end(ap);
}

extern "C" int VREL_print_error(int code, const char *text) {
  // Ordered by code, starting at VREL_ERR_BASE.
  static const char *const texts[] = {"Base errror", "Failed malloc", "Maximum VREL files opened",
                                      "Attempt to use unopened fd",
                                      "Unable to parse VREL string %s"};
  if (code < VREL_ERR_BASE || code > VREL_ERR_PARSE) {
    if (VREL_file != nullptr) fprintf(VREL_file, "Unrecognized error code =%d\n", code);
    return -1;
  }
  if (VREL_file == nullptr) return 0;
  fprintf(VREL_file, "VREL error=%d :", code);
  const char *t = texts[code - VREL_ERR_BASE];
  if (strstr(t, "%s") != nullptr) {
    fprintf(VREL_file, "Unable to parse VREL string %s", text != nullptr ? text : "");
  } else {
    fputs(t, VREL_file);
  }
  fputc('\n', VREL_file);
  return 0;
}

extern "C" void VREL_packet_prepare(VREL_packet *p, int code) { vrel_packet::prepare(p, code); }
