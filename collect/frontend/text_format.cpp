// Number conversions of the XML text, with the digits printf gives in the "C" locale.
// A fixed-point number whose scaled value stays below 2^52 is rounded to an integer from
// the rounded product, which decides every case but a tie; ties and every other value go
// through std::to_chars with a precision, which rounds the exact binary value as printf
// does (and costs several times as much).
#include "text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace dyrn {
namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr int kMaxFastPrecision = 15;

char *pad_to(char *p, std::string_view digits, int width, char fill) {
  const auto n = static_cast<int>(digits.size());
  if (fill == '0' && !digits.empty() && digits[0] == '-') {  // "%05d" of -3 is "-0003"
    *p++ = '-';
    digits.remove_prefix(1);
    if (width > n) p = std::fill_n(p, width - n, '0');
  } else if (width > n) {
    p = std::fill_n(p, width - n, fill);
  }
  return text::put(p, digits);
}

// round(v * 10^precision) for 0 <= v, exactly as the decimal expansion of v rounds (ties to
// even); false where this cannot decide it. Below 2^52 the rounded product hi is a multiple
// of its unit in the last place u <= 1/2, and so is every half-integer: unless hi is one,
// it lies at least u from it, while the exact product lies within u/2 of hi, on hi's side.
bool scaled_integer(double v, int precision, uint64_t &out) {
  if (precision < 0 || precision > kMaxFastPrecision) return false;
  const double hi = v * kPow10[precision];
  if (!(hi < 0x1p52)) return false;  // too large, infinite or not a number
  const double whole = std::floor(hi);
  const double rest = hi - whole;  // exact
  if (rest == 0.5) return false;   // a tie, or close to one: the exact value decides
  out = static_cast<uint64_t>(whole) + (rest > 0.5 ? 1 : 0);
  return true;
}

// "%<width>.<precision>f" through std::to_chars, for the values the fast path leaves.
char *put_fixed_slowly(char *p, Fixed v) {
  // The largest double in fixed notation has 309 digits before the point.
  char buf[400];
  const auto r =
      std::to_chars(buf, buf + sizeof buf, v.value, std::chars_format::fixed, v.precision);
  if (r.ec != std::errc()) {  // cannot happen for the precisions used; printf then
    const int n = std::snprintf(buf, sizeof buf, "%*.*f", v.width, v.precision, v.value);
    return text::put(p, std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
  }
  return pad_to(p, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), v.width, ' ');
}

}  // namespace

namespace text {

size_t bound(Fixed v) {
  const size_t width = v.width > 0 ? static_cast<size_t>(v.width) : 0;
  const size_t precision = v.precision > 0 ? static_cast<size_t>(v.precision) : 0;
  const size_t digits = std::fabs(v.value) < 1e16 ? 17 : 310;  // before the point
  return std::max(width, digits + precision + 2);  // sign and point
}

char *put(char *p, long long v) { return std::to_chars(p, p + 20, v).ptr; }

char *put(char *p, Padded v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v.value);
  return pad_to(p, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), v.width,
                v.zero ? '0' : ' ');
}

char *put(char *p, Fixed v) {
  uint64_t n = 0;
  if (!scaled_integer(std::fabs(v.value), v.precision, n)) return put_fixed_slowly(p, v);
  // The digits of n, with zeros before them so that one stands before the point.
  const int precision = v.precision;
  char digits[40];
  char *end = std::to_chars(digits + 20, digits + sizeof digits, n).ptr;
  char *first = digits + 20;
  while (end - first < precision + 1) *--first = '0';
  const auto whole = static_cast<int>(end - first) - precision;
  const bool minus = std::signbit(v.value);
  const int length = (minus ? 1 : 0) + whole + (precision ? 1 + precision : 0);
  if (v.width > length) p = std::fill_n(p, v.width - length, ' ');
  if (minus) *p++ = '-';
  p = std::copy_n(first, whole, p);
  if (precision == 0) return p;
  *p++ = '.';
  return std::copy(first + whole, end, p);
}

}  // namespace text

namespace {
// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid UTF-8.
size_t utf8_length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n < 2) return n;
  if (c == 0xc0 || c == 0xc1 || c > 0xf4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return n;
}
}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const size_t n = utf8_length(text, i);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': case '\n': case '\r': out += c; break;
      default: out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    ++i;
  }
  return out;
}

}  // namespace dyrn
