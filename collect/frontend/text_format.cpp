// Number conversions of the XML text. std::to_chars with a precision gives the digits of
// printf in the "C" locale; the padding is added here.
#include "text_format.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace dyrn {
namespace {

void pad_to(std::string &s, std::string_view digits, int width, char fill) {
  const auto n = static_cast<int>(digits.size());
  if (fill == '0' && !digits.empty() && digits[0] == '-') {  // "%05d" of -3 is "-0003"
    s += '-';
    digits.remove_prefix(1);
    if (width > n) s.append(static_cast<size_t>(width - n), '0');
  } else if (width > n) {
    s.append(static_cast<size_t>(width - n), fill);
  }
  s.append(digits);
}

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

void put(std::string &s, std::string_view text) { s.append(text); }

void put(std::string &s, long long value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  s.append(buf, r.ptr);
}

void put(std::string &s, Padded v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v.value);
  pad_to(s, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), v.width,
         v.zero ? '0' : ' ');
}

void put(std::string &s, Fixed v) {
  // The largest double in fixed notation has 309 digits before the point.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v.value, std::chars_format::fixed,
                               v.precision);
  if (r.ec != std::errc()) {  // cannot happen for the precisions used; printf then
    const int n = std::snprintf(buf, sizeof buf, "%*.*f", v.width, v.precision, v.value);
    s.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return;
  }
  pad_to(s, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), v.width, ' ');
}

}  // namespace dyrn
