// Message set "dyrn" (set 11 of the catalog zeltk.cat): texts of the data-collection front end.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Text n (1 to 31) of the set: the catalog text or the built-in default. Any other n gives a
// "Bad msg index" text held in a static buffer that the next such call overwrites.
const char *getmsg_zeltk_dyrn(int n);

// Prints text n as a printf format with the given arguments: text 25 on standard output,
// every other text on standard error.
void dyrn_message(int n, ...);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <array>
#include <string_view>

namespace dyrn {
// Built-in default texts, indexed by message number (index 0 and the gaps are empty).
extern const std::array<std::string_view, 32> kDefaultMessages;
}  // namespace dyrn
#endif
