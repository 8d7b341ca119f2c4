// What zeltcount and zeltstat share around their options: options turned into the
// environment, range-checked numeric values, switches read from the environment, and the
// end of a run on an error.
#pragma once

#include <string_view>

#include "korv_status.h"

namespace korv_tool {

constexpr int kErrorExit = 4;

// setenv(name, value); a failure is reported as class 81 and ends the run with status 4.
void set_env(const char *name, const char *value);

// The value of a numeric option: decimal digits only and at most max, else message 119 with
// flag_text, 0 and max, and the run ends with status 4. The value is checked before it is
// narrowed, so a number too large for an int is refused, never wrapped.
int number_option(const char *text, int max, const char *flag_text);

// True when the variable is set and begins with one of the characters of first.
bool env_starts_with(const char *name, std::string_view first);

// Reports code (when not 0), shuts the counters of status down (when given) and ends the
// run with status 4.
[[noreturn]] void fail(int code, korv_stat *status = nullptr);

// Prints catalog message msg (a format with one text argument) on standard error and ends
// the run with status 4.
[[noreturn]] void fail_message(int msg, const char *text);

}  // namespace korv_tool
