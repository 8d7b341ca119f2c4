// Module-policy client. No server is asked yet: every open takes its module list from
// VREL_FILES, vrel_extra or the default.
#include "vrel_module.h"

extern "C" char *VREL_check_vvrel(const char *, char **updated_name, char *message, const char *) {
  if (updated_name != nullptr) *updated_name = nullptr;
  if (message != nullptr) *message = '\0';
  return nullptr;
}
