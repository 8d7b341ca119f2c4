// The tokenizer of option texts and module lists, and the list splitter.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vrel_module.h"

// open must point at the opening brace, which takes level to 1; the brace that brings it back to 0
// is the match. Escaped braces are skipped, and null means the text ended first.
extern "C" const char *_vrel_matching_brace(const char *open) {
  int level = 0;
  for (const char *q = open; *q != '\0'; ++q) {
    if (*q == '\\' && q[1] != '\0') {
      ++q;
    } else if (*q == '{') {
      ++level;
    } else if (*q == '}' && --level == 0) {
      return q;
    }
  }
  return nullptr;
}

// Returns the stored length, or -1 for an unmatched brace, and moves *cursor past the delimiter.
// With a comma as delimiter, "x {a,b},y" gives x{a,b} and leaves y. An empty token and the end of
// the text both return 0; found tells them apart, being '\0' at the end.
extern "C" int VREL_get_next(char *token, size_t token_size, char **cursor, const char *delimiters,
                             char *found) {
  size_t len = 0;
  auto put = [&](char c) {
    if (len + 1 < token_size) token[len++] = c;  // a token longer than its buffer is cut
  };
  if (token_size > 0) token[0] = '\0';
  if (found != nullptr) *found = '\0';
  char *p = *cursor;
  while (*p != '\0') {
    char c = *p;
    // Delimiters are tested first, so a blank listed among them ends the token instead of being
    // dropped.
    if (strchr(delimiters, c) != nullptr) {
      if (found != nullptr) *found = c;
      ++p;
      break;
    }
    if (c == '\\' && p[1] != '\0') {  // an escaped character is never a delimiter
      put(p[0]);
      put(p[1]);
      p += 2;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      ++p;
    } else if (c == '{') {
      const char *q = _vrel_matching_brace(p);
      if (q == nullptr) {
        if (VREL_file != nullptr) fprintf(VREL_file, "Matching } not found in %s\n", *cursor);
        if (token_size > 0) token[len] = '\0';
        *cursor = p + strlen(p);
        return -1;
      }
      // The group is copied with its braces, blanks and delimiters, so a later call can split its
      // inside.
      for (; p <= q; ++p) put(*p);
    } else {
      put(c);
      ++p;
    }
  }
  if (token_size > 0) token[len] = '\0';
  *cursor = p;
  return static_cast<int>(len);
}

// The result has n entries, null where there is no value, and is freed with VREL_free_strings and
// the same n.
extern "C" char **VREL_get_strings(int n, const char *text, const char *def, char separator) {
  if (n < 1) return nullptr;
  char **items = static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *)));
  if (items == nullptr) return nullptr;
  const char *p = text != nullptr ? text : "";
  const char *current_default = def;
  for (int i = 0; i < n; ++i) {
    char item[88];
    size_t len = 0;
    while (*p != '\0' && *p != separator) {
      if (len + 1 < sizeof item) item[len++] = *p;
      ++p;
    }
    if (*p == separator) ++p;
    item[len] = '\0';
    const char *value = len > 0 ? item : current_default;
    if (value != nullptr && *value != '\0') {
      items[i] = strdup(value);
      // With a non-null def, the last value given fills later empty items: a::c with n=4 and a
      // colon gives a, a, c, c. With a null def they stay null.
      if (def != nullptr) current_default = items[i];
    }
  }
  return items;
}

// Null entries are fine, so a caller may take a string over by setting its entry to null first.
extern "C" void VREL_free_strings(char **strings, int n) {
  if (strings == nullptr) return;
  for (int i = 0; i < n; ++i) free(strings[i]);
  free(strings);
}
