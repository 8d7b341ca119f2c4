// Settings of the security module, its start (options, libcrypto binding) and clean-up, and
// the small shared helpers.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module.h"
#include "prng.h"

namespace wardm {

// Keeps the module's settings and fills them from an option string such as "t=300,v=3".
// wardm__init creates the random generator's key, applies the items from left to right and binds
// libcrypto last, because the version item decides which library is opened. An item that fails
// stops the start, but the items before it stay applied. wardm__cleanup drops the texts and the
// record of verified tokens.
int64_t _idtokTTL = 600;
char *osslversion = nullptr;
char *thostname = nullptr;

bool valid_version_text(const char *text) {
  if (!text || !*text) return false;
  for (const char *c = text; *c; ++c)
    if (!((*c >= '0' && *c <= '9') || *c == '.')) return false;
  return true;
}

bool ct_equal(const void *a, const void *b, size_t n) {
  // Reading through volatile keeps the compiler from ending the loop at the first difference.
  auto *x = static_cast<const volatile unsigned char *>(a);
  auto *y = static_cast<const volatile unsigned char *>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= x[i] ^ y[i];
  return diff == 0;
}

void Fd::reset() {
  if (fd >= 0) close(fd);
  // With -1 stored, a second reset or the destructor cannot close a descriptor number that has
  // since been reused.
  fd = -1;
}

void wipe_free(void *p, size_t n) {
  // A WipedBuf whose malloc failed has a null pointer but a nonzero length, so this test must come
  // before the clearing.
  if (!p) return;
  explicit_bzero(p, n);
  std::free(p);
}

namespace {

char *copy_or_die(std::string_view s) {
  char *c = strndup(s.data(), s.size());
  if (!c) std::abort();  // the module cannot run without its settings
  return c;
}

// Applies one "x=value" item; returns 0 or a code.
int apply_option(std::string_view item) {
  if (item.size() < 2 || item[1] != '=') return 0;
  std::string_view value = item.substr(2);
  switch (item[0]) {
    case 't': {
      std::string v(value);
      char *end = nullptr;
      errno = 0;
      long long n = std::strtoll(v.c_str(), &end, 10);
      // Text that is not wholly a number, or is out of range, leaves the old value. So does "t=0",
      // while "t=-1" stores 0, which turns off the age check in wardm__verify_id_token.
      if (v.empty() || *end || errno) return 0;
      if (n > 0) _idtokTTL = n;
      else if (n < 0) _idtokTTL = 0;
      return 0;
    }
    case 'v': {
      if (value.size() > 4071) return 0;
      std::string v(value);
      // The suffix becomes part of a library name handed to dlopen.
      if (!valid_version_text(v.c_str())) return code(EINVAL, 73);
      std::free(osslversion);
      osslversion = copy_or_die(value);
      return 0;
    }
    case 'h':
      if (value.size() >= HOST_NAME_MAX) return 0;
      std::free(thostname);
      thostname = copy_or_die(value);
      return 0;
    default:
      return 0;
  }
}

}  // namespace
}  // namespace wardm

using namespace wardm;

extern "C" int wardm__init(const char *options) {
  if (int rc = prng_key_status()) return code(rc, 71);
  if (options && *options) {
    char *copy = strdup(options);
    if (!copy) return code(errno, 801);
    std::unique_ptr<char, decltype(&std::free)> owner(copy, &std::free);
    std::string_view rest(copy);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (item.empty()) continue;
      if (int rc = apply_option(item)) return rc;
    }
  }
  return bind_crypto(osslversion);
}

extern "C" void wardm__cleanup(void) {
  std::free(osslversion);
  // Null lets a second clean-up, or a later init that frees the old value, run without a double
  // free.
  osslversion = nullptr;
  std::free(thostname);
  thostname = nullptr;
  forget_verified();
}
