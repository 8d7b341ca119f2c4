// Account lookups whose answer belongs to the caller: the C library's getpwnam and getpwuid
// keep theirs in one record per process, which any other thread of the host process
// overwrites by its own lookup while the module is still reading the name and groups.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "module.h"

namespace wardm {
namespace {

template <class Lookup>
const passwd *lookup(Account &a, Lookup call) {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? size_t(hint) : 4096;
  for (;;) {
    try {
      a.buf.resize(size);
    } catch (...) {
      errno = ENOMEM;
      return nullptr;
    }
    passwd *found = nullptr;
    const int rc = call(&a.pw, a.buf.data(), a.buf.size(), &found);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    errno = rc;  // 0: no such account
    return rc == 0 ? found : nullptr;
  }
}

}  // namespace

const passwd *account_by_uid(uid_t uid, Account &a) {
  return lookup(a, [uid](passwd *pw, char *buf, size_t n, passwd **found) {
    return getpwuid_r(uid, pw, buf, n, found);
  });
}

const passwd *account_by_name(const char *name, Account &a) {
  return lookup(a, [name](passwd *pw, char *buf, size_t n, passwd **found) {
    return getpwnam_r(name, pw, buf, n, found);
  });
}

}  // namespace wardm
