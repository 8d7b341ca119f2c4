// Message set 8 of the catalog "zeltk.cat", with built-in texts when the catalog or a
// message is missing.
#include <nl_types.h>

#include <clocale>
#include <cstdio>

#include "vrel_module.h"

namespace {

constexpr int kSet = 8;
constexpr int kCount = 57;

const char *const set_zeltk_vrel[kCount] = {
#include "vrel_messages_table.inc"
};

nl_catd catalog = reinterpret_cast<nl_catd>(-1);
bool catalog_opened = false;
char bad_index[96];

}  // namespace

extern "C" const char *getmsg_zeltk_vrel(int n) {
  if (!catalog_opened) {
    catalog_opened = true;
    setlocale(LC_ALL, "");
    catalog = catopen("zeltk.cat", NL_CAT_LOCALE);
  }
  if (n < 1 || n > kCount) {
    snprintf(bad_index, sizeof bad_index,
             "getmsg_zeltk_vrel: Bad msg index(%d) for msg cat zeltk set vrel.", n);
    return bad_index;
  }
  const char *text = set_zeltk_vrel[n - 1];
  if (catalog == reinterpret_cast<nl_catd>(-1)) return text;
  return catgets(catalog, kSet, n, text);
}
