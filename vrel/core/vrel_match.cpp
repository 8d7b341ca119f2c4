// File-name patterns of VREL_FILES: '?', '*' within one component, '**' across components,
// and '&' conditions such as "&%{HOST}==node*".
//
// Matching runs on every open under the global lock, so it is linear in the name for each
// pattern position: the greedy star walk with one resume point per kind of star, no
// recursion. A '*' (which cannot cross a '/') is resumed first; when it cannot grow, the
// last '**' before it is; a '**' makes every earlier star irrelevant, since it can absorb
// anything they could.
#include <cstring>
#include <string_view>

#include "vrel_module.h"

namespace {

constexpr int kMaxConditions = 64;
int condition_depth = 0;

bool match(std::string_view n, std::string_view p);

// The condition after '&': X==Y, matched by the same rules.
bool condition(std::string_view p) {
  while (!p.empty() && p.front() == '&') p.remove_prefix(1);
  size_t eq = p.find("==");
  if (eq == std::string_view::npos || condition_depth >= kMaxConditions) return false;
  ++condition_depth;
  const bool r = match(p.substr(0, eq), p.substr(eq + 2));
  --condition_depth;
  return r;
}

bool match(std::string_view n, std::string_view p) {
  constexpr size_t none = std::string_view::npos;
  size_t ni = 0, pi = 0;
  size_t star_p = none, star_n = 0;  // resume point of the last '*'
  size_t deep_p = none, deep_n = 0;  // resume point of the last '**'
  // A '*' stands before pi in the same pattern component: the text after it up to the next
  // '/' is matched inside the name's component, so a '**' there cannot cross a '/' either.
  bool in_star_text = false;
  for (;;) {
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '*') {
        size_t end = p.find_first_not_of('*', pi);
        if (end == none) end = p.size();
        if (end - pi >= 2 && !in_star_text) {
          deep_p = end;
          deep_n = ni;
          star_p = none;
        } else {
          star_p = end;
          star_n = ni;
          in_star_text = true;
        }
        pi = end;
        continue;
      }
      if (c == '&') {
        // The name part ends here; what follows does not depend on the name.
        if (ni == n.size()) return condition(p.substr(pi));
      } else if (ni < n.size() && (c == '?' ? n[ni] != '/' : n[ni] == c)) {
        if (c == '/') in_star_text = false;
        ++ni;
        ++pi;
        continue;
      }
    } else if (ni == n.size()) {
      return true;
    }
    // A mismatch: let the last star take one more character.
    if (star_p != none && star_n < n.size() && n[star_n] != '/') {
      ni = ++star_n;
      pi = star_p;
      in_star_text = true;
    } else if (deep_p != none && deep_n < n.size()) {
      ni = ++deep_n;
      pi = deep_p;
      star_p = none;
      in_star_text = false;
    } else {
      return false;
    }
  }
}

}  // namespace

extern "C" int VREL_file_match(const char *name, const char *pattern) {
  if (name == nullptr || pattern == nullptr) return 0;
  char expanded[VREL_NAME_MAX];
  if (strlen(pattern) >= sizeof expanded) return 0;
  strcpy(expanded, pattern);
  // VREL_FILES ran its commands when it was read: a pattern is expanded for variables only
  // (a pattern without '%' and '\\' is its own expansion).
  if (strpbrk(expanded, "%\\") != nullptr)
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
