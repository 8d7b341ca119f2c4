// Integer option values with the size suffixes k, m, g and t.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vrel_module.h"

namespace {

// The message goes to VREL_file when that is set, else to stderr; parse itself prints nothing.
void bad_integer(const char *text) {
  if (VREL_file != nullptr) {
    fprintf(VREL_file, "VREL Error : bad integer value %s\n", text);
  } else {
    fprintf(stderr, getmsg_zeltk_vrel(16), text);
  }
}

// Parses text; false on a bad character or a value that does not fit 64 bits.
bool parse(const char *text, long *out) {
  char work[80];
  size_t len = strlen(text);
  if (len >= sizeof(work)) return false;  // longer texts are refused, not cut
  memcpy(work, text, len + 1);
  // A b after a size letter is dropped, so 64kb reads as 64k. The b of 0x1b stays, as 1 is no size
  // letter, and counts as a hex digit.
  if (len >= 2 && (work[len - 1] == 'b' || work[len - 1] == 'B') &&
      strchr("kmgtKMGT", work[len - 2]) != nullptr) {
    work[--len] = '\0';
  }
  char *p = work;
  bool negative = false;
  if (*p == '+') {
    ++p;
  } else if (*p == '-') {
    negative = true;
    ++p;
  }
  unsigned shift = 0;
  if (len > 0) {
    switch (work[len - 1]) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      case 't':
      case 'T':
        shift = 40;
        break;
    }
    // The suffix must go before the digit loop, which would refuse it. A bare k leaves no digits
    // and gives 0.
    if (shift != 0 && &work[len - 1] >= p) work[len - 1] = '\0';
  }
  unsigned base = 10;
  // 0x10k gives 16 << 10 = 16384, and 010 gives 8.
  if (p[0] == '0' && p[1] == 'x') {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
    ++p;
  }
  static const char digits[] = "0123456789abcdef";
  unsigned __int128 value = 0;
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + 1;
  for (; *p != '\0'; ++p) {
    // Searching just the first base digits refuses an 8 in octal; upper-case hex digits are
    // refused too.
    const char *d = static_cast<const char *>(memchr(digits, *p, base));
    if (d == nullptr) return false;
    value = value * base + static_cast<unsigned>(d - digits);
    // Testing after each digit keeps value at 2^63 or less, so the next multiplication and a shift
    // of up to 40 fit 128 bits.
    if (value > limit) return false;
  }
  value <<= shift;
  // 2^63 fits with a minus sign alone: -8388608t is accepted, 8388608t is not.
  if (value > limit || (!negative && value == limit)) return false;
  *out = negative ? static_cast<long>(-static_cast<__int128>(value)) : static_cast<long>(value);
  return true;
}

}  // namespace

// Returns 1 on success and 0 on bad text, with *value 0 then. A null text counts as success with
// value 0.
extern "C" int _vrel_str_to_long_checked(const char *text, long *value) {
  *value = 0;
  if (text == nullptr) return 1;
  if (!parse(text, value)) {
    *value = 0;
    bad_integer(text);
    return 0;
  }
  return 1;
}

// Bad text is reported and gives 0, which the result cannot tell from a real 0.
extern "C" long VREL_str_to_long(const char *text) {
  long value;
  _vrel_str_to_long_checked(text, &value);
  return value;
}

// Returns how many items were read, at most n; the rest of values stays 0. 4k::8 gives 4096, 0, 8,
// while a trailing colon adds no item.
extern "C" int VREL_str_to_long_vector(const char *text, long *values, int n) {
  for (int i = 0; i < n; ++i) values[i] = 0;
  if (text == nullptr || *text == '\0') return 0;
  int count = 0;
  const char *p = text;
  while (*p != '\0' && count < n) {
    const char *end = strchr(p, ':');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    char item[80];
    if (len >= sizeof(item)) len = sizeof(item) - 1;
    memcpy(item, p, len);
    item[len] = '\0';
    values[count++] = VREL_str_to_long(item);
    if (end == nullptr) break;
    p = end + 1;
  }
  return count;
}
