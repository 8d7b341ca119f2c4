// The sanitizer this test program was built with, for the few checks that cannot hold under
// one; such a check is skipped with its reason printed, never silently.
#ifndef ZELTK_TEST_SANITIZER_H
#define ZELTK_TEST_SANITIZER_H

namespace zeltk_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr const char *kSanitizer = "address";
#elif defined(__SANITIZE_THREAD__)
inline constexpr const char *kSanitizer = "thread";
#else
inline constexpr const char *kSanitizer = nullptr;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace zeltk_test

#endif
