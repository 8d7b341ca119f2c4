// Accessor and printer of message set 11.
#include "dyrn_messages.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <nl_types.h>

namespace {
constexpr int kSet = 11;

// The catalog is opened once, on the first call that needs it, and the descriptor is kept for the
// rest of the process. A failed open is kept too, as -1, and is not tried again.
nl_catd catalog() {
  static nl_catd cat = [] {
    // This must come before catopen: NL_CAT_LOCALE selects the catalog by the LC_MESSAGES
    // category, which stays at the "C" locale until setlocale adopts the environment's. LC_ALL
    // changes every category of the whole process, including the decimal point that printf uses.
    std::setlocale(LC_ALL, "");
    return catopen("zeltk.cat", NL_CAT_LOCALE);
  }();
  return cat;
}
}  // namespace

extern "C" const char *getmsg_zeltk_dyrn(int n) {
  // The range test comes first so that the table is not indexed outside 1 to 31. An empty entry
  // counts as a bad number as well, so a gap in the table is reported rather than printed as
  // nothing.
  if (n < 1 || n > 31 || dyrn::kDefaultMessages[n].empty()) {
    static char bad[4096];
    // The text holds no conversion once n is filled in, so dyrn_message can use it as a format and
    // the caller's arguments are simply ignored.
    std::snprintf(bad, sizeof bad,
                  "getmsg_zeltk_dyrn: Bad msg index(%d) for msg cat zeltk set dyrn.", n);
    return bad;
  }
  // The defaults are string literals, so each view is NUL-terminated.
  const char *def = dyrn::kDefaultMessages[n].data();
  nl_catd cat = catalog();
  // catopen reports failure as -1 cast to nl_catd, not as a null value; such a descriptor must not
  // reach catgets.
  if (cat == reinterpret_cast<nl_catd>(-1)) return def;
  // catgets gives back def itself when the catalog lacks the set or the message, so a partial
  // catalog still yields a text for each valid n.
  return catgets(cat, kSet, n, def);
}

// The arguments must match the conversions of text n in type and position, as the compiler cannot
// check a format looked up at run time. For example, text 3 takes a string and then an int.
extern "C" void dyrn_message(int n, ...) {
  std::va_list ap;
  va_start(ap, n);
  // Of the two usage texts, the long one (25) goes to standard output and the short one (24) to
  // standard error with the rest.
  std::FILE *out = n == 25 ? stdout : stderr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vfprintf(out, getmsg_zeltk_dyrn(n), ap);
#pragma GCC diagnostic pop
  // Standard output is buffered when redirected, so the flush gets the text out even if the
  // process ends abruptly afterwards.
  std::fflush(out);
  va_end(ap);
}
