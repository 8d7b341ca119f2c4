// Builds and signs the identity token of the real user with the host's private key.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "module.h"

namespace wardm {

int _increase_tknsize(size_t needed, unsigned char **buffer, size_t *size) {
  size_t grown = needed / 4096 * 4096 + 4096;
  auto *p = static_cast<unsigned char *>(std::malloc(grown));
  if (!p) return code(errno, 901);
  std::memcpy(p, *buffer, *size);
  std::memset(p + *size, 0, grown - *size);
  wipe_free(*buffer, *size);
  *buffer = p;
  *size = grown;
  return 0;
}

namespace {

// Reads the host key with the effective user id raised to 0 for the file only.  Once the
// file has been tried every raised id (real, effective, saved) is given up for good: the
// program has nothing else to do as the super-user.
int load_host_key(const char *fname, HostKey &key) {
  const uid_t ruid = getuid();
  if (seteuid(0) != 0) return code(errno, 19);
  FILE *f = std::fopen(fname, "r");
  int open_err = errno;
  if (f) {
    read_host_private_key(f, true, key);
    std::fclose(f);
  }
  if (setresuid(ruid, ruid, ruid) != 0) {
    // Without the drop nothing may go on: the key and the privileges go together.
    key = HostKey{};
    return code(errno, 219);
  }
  if (!f) return code(open_err, 28);
  if (key.openssh_format) return 229;
  if (!key.rsa && !key.dsa) return 29;
  return 0;
}

struct Token {
  unsigned char *buf = nullptr;
  size_t size = 0;
  ~Token() { wipe_free(buf, size); }
  int reserve(size_t needed) { return needed > size ? _increase_tknsize(needed, &buf, &size) : 0; }
};

}  // namespace
}  // namespace wardm

using namespace wardm;

extern "C" int _generate_user_creds(const char *skey, wardm_idbuf_t out) {
  if (!out) return 4;
  const Crypto &c = crypto();
  if (!c.SHA1) return 73;  // the module was not started
  char *fname = nullptr;
  if (int rc = _get_key_fname(&fname)) return rc;
  HostKey key;
  int rc = load_host_key(fname, key);
  std::free(fname);
  if (rc) return rc;

  Account account;
  const passwd *pw = account_by_uid(getuid(), account);
  if (!pw) return code(errno, 2);
  const size_t L = std::strlen(pw->pw_name);
  int nsup = getgroups(0, nullptr);
  if (nsup < 0) return code(errno, 1);
  std::vector<gid_t> groups;
  try {
    groups.resize(size_t(nsup) + 1);
  } catch (...) {
    return code(ENOMEM, 1);
  }
  groups[0] = pw->pw_gid;
  nsup = getgroups(nsup, groups.data() + 1);
  if (nsup < 0) return code(errno, 1);
  groups.resize(size_t(nsup) + 1);
  uint64_t limits[WARDM_TKN_NLIMITS][2] = {};
  const __rlimit_resource_t which[WARDM_TKN_NLIMITS] = {RLIMIT_CORE, RLIMIT_NOFILE, RLIMIT_MEMLOCK, RLIMIT_STACK};
  for (int i = 0; i < WARDM_TKN_NLIMITS; ++i) {
    struct rlimit64 rl {};
    if (getrlimit64(which[i], &rl) == 0) {
      limits[i][0] = rl.rlim_cur;
      limits[i][1] = rl.rlim_max;
    }
  }
  const size_t K = skey ? std::strlen(skey) : 0;

  Token t;
  t.buf = static_cast<unsigned char *>(std::calloc(1, 4096));
  if (!t.buf) return code(errno, 101);
  t.size = 4096;

  // Stage 1: head and user name.
  if ((rc = t.reserve(33 + L))) return rc;
  if (L > 0xffff) return code(EOVERFLOW, 44);
  std::memcpy(t.buf, WARDM_TKN_MAGIC, WARDM_TKN_MAGIC_LEN);
  t.buf[8] = WARDM_TKN_VERSION | (key.rsa ? WARDM_TKN_RSA : WARDM_TKN_DSA);
  uint32_t nonce[2];
  for (uint32_t &n : nonce)
    if ((rc = _prng_random(&n))) return rc;
  store(t.buf + 11, nonce[0]);
  store(t.buf + 15, nonce[1]);
  store(t.buf + 27, uint32_t(pw->pw_uid));
  store(t.buf + 31, uint16_t(L));
  std::memcpy(t.buf + 33, pw->pw_name, L);

  // Stage 2: groups (primary first, each once) and limits.
  if ((rc = t.reserve(99 + L + 4 * groups.size()))) return rc;
  size_t G = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0 && groups[i] == groups[0]) continue;
    store(t.buf + 35 + L + 4 * G++, uint32_t(groups[i]));
  }
  if (G > 0xffff) return code(EOVERFLOW, 44);
  store(t.buf + 33 + L, uint16_t(G));
  std::memcpy(t.buf + 35 + L + 4 * G, limits, sizeof limits);

  // Stage 3: session key, signed length, time.
  const size_t S = 101 + L + 4 * G + K;
  if (S > 0xffff) return code(EOVERFLOW, 44);
  if ((rc = t.reserve(S))) return rc;
  store(t.buf + 99 + L + 4 * G, uint16_t(K));
  if (K) {
    std::memcpy(t.buf + 101 + L + 4 * G, skey, K);
    t.buf[8] |= WARDM_TKN_HAS_SKEY;
  }
  store(t.buf + 9, uint16_t(S));
  const uint64_t now = uint64_t(std::time(nullptr));
  store(t.buf + 19, uint32_t(now >> 32));
  store(t.buf + 23, uint32_t(now));

  // Stage 4: signature over the SHA-1 digest of the signed part.
  const int sigsize = key.rsa ? c.RSA_size(key.rsa.get()) : c.DSA_size(key.dsa.get());
  if (sigsize <= 0) return 42;
  unsigned char md[20];
  if (!c.SHA1(t.buf, S, md)) return 46;
  if ((rc = t.reserve(S + 2 + size_t(sigsize)))) return rc;
  unsigned int siglen = 0;
  int ok = key.rsa ? c.RSA_sign(kNidSha1, md, sizeof md, t.buf + S + 2, &siglen, key.rsa.get())
                   : c.DSA_sign(kNidSha1, md, sizeof md, t.buf + S + 2, &siglen, key.dsa.get());
  if (ok != 1 || siglen == 0 || siglen > unsigned(sigsize)) return 43;
  store(t.buf + S, uint16_t(siglen));

  const size_t total = S + 2 + siglen;
  auto *exact = static_cast<unsigned char *>(std::malloc(total));
  if (!exact) return code(errno, 901);
  std::memcpy(exact, t.buf, total);
  out->iov_base = exact;
  out->iov_len = total;
  return 0;
}
