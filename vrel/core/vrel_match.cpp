// File-name patterns of VREL_FILES: '?', '*' within one component, '**' across components,
// and '&' conditions such as "&%{HOST}==node*".
#include <cstring>
#include <string>
#include <string_view>

#include "vrel_module.h"

namespace {

constexpr int kMaxDepth = 64;
int match_depth = 0;

bool match(std::string_view n, std::string_view p);

// The condition after '&': X==Y, matched by the same rules.
bool condition(std::string_view p) {
  while (!p.empty() && p.front() == '&') p.remove_prefix(1);
  size_t eq = p.find("==");
  if (eq == std::string_view::npos) return false;
  return match(p.substr(0, eq), p.substr(eq + 2));
}

bool match_walk(std::string_view n, std::string_view p) {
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
      size_t stars = p.find_first_not_of('*');
      if (stars == std::string_view::npos) stars = p.size();
      bool across = stars >= 2;
      p.remove_prefix(stars);
      size_t comp_len = across ? n.size() : std::min(n.find('/'), n.size());
      size_t sub_len = std::min(p.find_first_of(across ? "&" : "/&"), p.size());
      std::string_view component = n.substr(0, comp_len);
      std::string_view sub = p.substr(0, sub_len);
      if (!sub.empty()) {
        if (component.empty()) return false;
        bool found = false;
        for (size_t start = 0; start < component.size() && !found; ++start) {
          if (sub.front() != '?' && sub.front() != '*' && component[start] != sub.front()) {
            continue;
          }
          found = match(component.substr(start), sub);
        }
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

bool match(std::string_view n, std::string_view p) {
  if (match_depth >= kMaxDepth) return false;
  ++match_depth;
  bool r = match_walk(n, p);
  --match_depth;
  return r;
}

}  // namespace

extern "C" int VREL_file_match(const char *name, const char *pattern) {
  if (name == nullptr || pattern == nullptr) return 0;
  char expanded[VREL_NAME_MAX];
  if (strlen(pattern) >= sizeof expanded) return 0;
  strcpy(expanded, pattern);
  // VREL_FILES ran its commands when it was read: a pattern is expanded for variables only.
  _VREL_expand_text(expanded, sizeof expanded, nullptr, VREL_EXP_NO_COMMANDS | VREL_EXP_BRACE_ONLY);
  std::string_view p(expanded);
  std::string_view n(name);
  // Without '/' in the name part of the pattern only the last component is matched.
  std::string_view name_part = p.substr(0, std::min(p.find('&'), p.size()));
  if (name_part.find('/') == std::string_view::npos) {
    size_t slash = n.rfind('/');
    if (slash != std::string_view::npos) n.remove_prefix(slash + 1);
  }
  return match(n, p) ? 1 : 0;
}
