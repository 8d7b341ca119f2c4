// Options into the environment, numeric options and the error exit of the counting tools.
#include "tool_env.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korv_backend.h"
#include "korv_errors.h"

namespace korv_tool {

namespace {
constexpr int kMsgNumberRange = 119;
}

void set_env(const char *name, const char *value) {
  // The 1 lets the new value replace one inherited from the caller's environment.
  if (setenv(name, value, 1) != 0) fail(KORV_ERROR_CODE(KORV_ERR_SETENV, errno));
}

int number_option(const char *text, int max, const char *flag_text) {
  unsigned long long value = 0;
  bool ok = is_number(text) != 0;
  if (ok) {
    const char *end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    // The comparison is made in the wide type: with max 100, 4294967297 is refused here, whereas a
    // 32-bit int would have turned it into 1. A negative max would convert to a huge limit, so max
    // must be at least 0.
    ok = ec == std::errc() && ptr == end && value <= static_cast<unsigned long long>(max);
  }
  if (!ok) {
    std::fprintf(stderr, getmsg_zeltk_korv(kMsgNumberRange), flag_text, 0, max);
    std::exit(kErrorExit);
  }
  return static_cast<int>(value);
}

bool env_starts_with(const char *name, std::string_view first) {
  const char *v = std::getenv(name);
  // Only the first character counts: with "1Yy" both "Yes" and "10" are true, while an empty value
  // is false.
  return v != nullptr && *v != '\0' && first.find(*v) != std::string_view::npos;
}

void fail(int code, korv_stat *status) {
  // With code 0 nothing is reported, but the run still ends with kErrorExit.
  if (code != 0) korv_error(code);
  if (status != nullptr) korv_counter_shutdown(status);
  std::exit(kErrorExit);
}

void fail_message(int msg, const char *text) {
  std::fprintf(stderr, getmsg_zeltk_korv(msg), text);
  std::exit(kErrorExit);
}

}  // namespace korv_tool
