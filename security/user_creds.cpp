// Applies a verified token's credentials to the calling process: the groups of the local
// account and the token's resource limits, never above what this process may already use.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "module.h"

using namespace wardm;

extern "C" int wardm__set_user_creds(wardm_idbuf_t token) {
  if (!token || !token->iov_base || token->iov_len < 32) return 904;
  auto *buf = static_cast<unsigned char *>(token->iov_base);
  TokenView t;
  if (std::memcmp(buf, WARDM_TKN_MAGIC, WARDM_TKN_MAGIC_LEN) != 0 ||
      !verified_token(buf, token->iov_len, t))
    return 5;

  // The token names a user of its own host; here it must be the same local account.
  const std::string name(reinterpret_cast<const char *>(t.p + 33), t.L);
  errno = 0;
  Account account;
  const passwd *pw =
      name.find('\0') == std::string::npos ? account_by_name(name.c_str(), account) : nullptr;
  if (!pw) return code(errno ? errno : ENOENT, 774);
  if (pw->pw_uid != t.uid()) return code(EBADMSG, 774);

  if (geteuid() != 0) {
    if (t.uid() != geteuid()) {
      errno = EBADMSG;
      return code(EBADMSG, 674);
    }
    return 0;
  }

  int n = 0;
  getgrouplist(pw->pw_name, pw->pw_gid, nullptr, &n);
  std::vector<gid_t> groups(size_t(n > 0 ? n : 1));
  if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return code(ERANGE, 874);
  if (setgroups(size_t(n), groups.data()) != 0) return code(errno, 174);

  const __rlimit_resource_t which[WARDM_TKN_NLIMITS] = {RLIMIT_CORE, RLIMIT_NOFILE,
                                                        RLIMIT_MEMLOCK, RLIMIT_STACK};
  for (int i = 0; i < WARDM_TKN_NLIMITS; ++i) {
    const unsigned char *pair = t.p + t.rlimits() + 16 * size_t(i);
    struct rlimit64 now {};
    if (getrlimit64(which[i], &now) != 0) return code(errno, 274 + 100 * i);
    struct rlimit64 rl {};
    rl.rlim_max = std::min<rlim64_t>(load<uint64_t>(pair + 8), now.rlim_max);
    rl.rlim_cur = std::min<rlim64_t>(load<uint64_t>(pair), rl.rlim_max);
    if (setrlimit64(which[i], &rl) != 0) return code(errno, 274 + 100 * i);
  }
  return 0;
}
