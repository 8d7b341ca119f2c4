// A reference for the I/O library's linear file-name matcher, shared by the matcher's tests
// and its fuzz target.
#ifndef ZELTK_TEST_FILE_MATCH_REFERENCE_H
#define ZELTK_TEST_FILE_MATCH_REFERENCE_H

#include <algorithm>
#include <string_view>

namespace reference {

// The matching rules read literally, star by star: a star takes its component (or, doubled,
// the rest of the name) and some suffix of it must match the text up to the next '/' (or
// '&'). Exponential, fine for short names.
inline bool match(std::string_view n, std::string_view p);

inline bool condition(std::string_view p) {
  while (!p.empty() && p.front() == '&') p.remove_prefix(1);
  size_t eq = p.find("==");
  return eq != std::string_view::npos && match(p.substr(0, eq), p.substr(eq + 2));
}

inline bool match(std::string_view n, std::string_view p) {
  while (!p.empty()) {
    char c = p.front();
    if (c == '&') return n.empty() && condition(p);
    if (c == '?') {
      if (n.empty() || n.front() == '/') return false;
      n.remove_prefix(1);
      p.remove_prefix(1);
      continue;
    }
    if (c == '*') {
      size_t stars = std::min(p.find_first_not_of('*'), p.size());
      bool across = stars >= 2;
      p.remove_prefix(stars);
      size_t comp_len = across ? n.size() : std::min(n.find('/'), n.size());
      size_t sub_len = std::min(p.find_first_of(across ? "&" : "/&"), p.size());
      std::string_view component = n.substr(0, comp_len), sub = p.substr(0, sub_len);
      if (!sub.empty()) {
        if (component.empty()) return false;
        bool found = false;
        for (size_t start = 0; start < component.size() && !found; ++start)
          found = match(component.substr(start), sub);
        if (!found) return false;
      }
      n.remove_prefix(comp_len);
      p.remove_prefix(sub_len);
      continue;
    }
    if (n.empty() || n.front() != c) return false;
    n.remove_prefix(1);
    p.remove_prefix(1);
  }
  return n.empty();
}

inline int file_match(std::string_view n, std::string_view p) {
  if (p.substr(0, std::min(p.find('&'), p.size())).find('/') == std::string_view::npos &&
      n.rfind('/') != std::string_view::npos)
    n.remove_prefix(n.rfind('/') + 1);
  return match(n, p) ? 1 : 0;
}

}  // namespace reference

#endif
