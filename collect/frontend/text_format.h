// Text of the XML files built straight into a file's buffer: literals, integers and fixed-point
// numbers appended with the digits printf gives for the same conversion ("%d", "%04d",
// "%15lld", "%f", "%15.3f", "%8.2f", ...), without a formatted print per field. A line of
// the files is one `cat`: room for the whole line is made once, then every part is copied
// in without a check of its own (a literal's length is known when the code is compiled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "text_buffer.h"

namespace dyrn {

// An integer right-aligned in `width` characters, as "%<width>lld" ("%0<width>d" with zero).
struct Padded {
  long long value;
  int width;
  bool zero = false;
};

// A number with `precision` digits after the point, right-aligned in `width`, as
// "%<width>.<precision>f".
struct Fixed {
  double value;
  int width;
  int precision;
};

namespace text {

// Most bytes a part can take, and the part written at p (room made); the end of what was
// written.
template <size_t N>
constexpr size_t bound(const char (&)[N]) {
  return N - 1;
}
inline size_t bound(std::string_view s) { return s.size(); }
inline size_t bound(const std::string &s) { return s.size(); }
inline size_t bound(long long) { return 20; }
inline size_t bound(Padded v) { return v.width > 20 ? static_cast<size_t>(v.width) : 20; }
size_t bound(Fixed v);

template <size_t N>
inline char *put(char *p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}
inline char *put(char *p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}
inline char *put(char *p, const std::string &s) { return put(p, std::string_view(s)); }
char *put(char *p, long long v);
char *put(char *p, Padded v);
char *put(char *p, Fixed v);

// Integers of every width go as long long, a text behind a pointer as a view (a literal keeps
// its array type, and with it its length); a double must say how (Fixed{v, 0, 6} is "%f").
template <class T>
using Part = std::conditional_t<
    std::is_integral_v<T>, long long,
    std::conditional_t<std::is_pointer_v<T>, std::string_view, const T &>>;
template <class T>
concept NotFloat = !std::is_floating_point_v<T>;

}  // namespace text

// Appends every part in order.
template <text::NotFloat... Parts>
void cat(TextBuffer &b, const Parts &...parts) {
  char *p = b.room((text::bound(static_cast<text::Part<Parts>>(parts)) + ... + 0));
  ((p = text::put(p, static_cast<text::Part<Parts>>(parts))), ...);
  b.commit(p);
}

// The text of one part, as cat writes it (for tests and short texts).
template <text::NotFloat T>
std::string text_of(const T &part) {
  TextBuffer b;
  cat(b, part);
  return std::string(b.view());
}

// Text made safe for an XML attribute value or element content: markup characters become
// entities, control characters and bytes that are not UTF-8 become '?'.
std::string xml_escape(std::string_view text);

}  // namespace dyrn
