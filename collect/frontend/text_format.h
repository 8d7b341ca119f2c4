// Text of the XML files built straight into a file's buffer: literals, integers and fixed-point
// numbers appended with the digits printf gives for the same conversion ("%d", "%04d",
// "%15lld", "%f", "%15.3f", "%8.2f", ...), without a formatted print per field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

void put(std::string &s, std::string_view text);
inline void put(std::string &s, const char *text) { put(s, std::string_view(text)); }
inline void put(std::string &s, const std::string &text) { s.append(text); }
void put(std::string &s, long long value);
inline void put(std::string &s, int value) { put(s, static_cast<long long>(value)); }
inline void put(std::string &s, long value) { put(s, static_cast<long long>(value)); }
void put(std::string &s, Padded v);
void put(std::string &s, Fixed v);
void put(std::string &s, double) = delete;  // say how: Fixed{v, 0, 6} is "%f"

// Text made safe for an XML attribute value or element content: markup characters become
// entities, control characters and bytes that are not UTF-8 become '?'.
std::string xml_escape(std::string_view text);

// Appends every part in order.
template <class... Parts>
void cat(std::string &s, const Parts &...parts) {
  (put(s, parts), ...);
}

}  // namespace dyrn
