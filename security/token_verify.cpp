// Server side: checking a received token against the known host keys and reading the user
// name and session key from a verified token.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "module.h"

using namespace wardm;

namespace {

// Tries every known host key of the token's kind on the signature.  A key marked revoked
// that matches the signature refuses the token even when another line lists it too;
// certificate-authority lines do not hold host keys.
int check_signature(const TokenView &t, const unsigned char md[20]) {
  const Crypto &c = crypto();
  const bool rsa = t.flags() & WARDM_TKN_RSA;
  // The signature follows the S signed bytes and its own two-byte length, as _generate_user_creds
  // lays it out.
  const unsigned char *sig = t.p + t.S + 2;
  bool good = false, revoked = false;
  int err = for_each_known_host(8191, [&](const KnownHost &kh) {
    if (kh.marker == "@cert-authority") return false;
    if (!kh.marker.empty() && kh.marker != "@revoked") return false;
    int ok = 0;
    if (rsa) {
      RsaPtr k(_read_rsa_public_key(kh.key));
      // An RSA signature is exactly as long as the modulus, so keys of another size are skipped.
      // DSA signatures vary in length and get no such test.
      if (k && int(t.Z) == c.RSA_size(k.get()))
        ok = c.RSA_verify(kNidSha1, md, 20, sig, unsigned(t.Z), k.get());
    } else {
      DsaPtr k(_read_dsa_public_key(kh.key));
      if (k) ok = c.DSA_verify(kNidSha1, md, 20, sig, int(t.Z), k.get());
    }
    // Only 1 means a match; DSA_verify can also return -1 for an error.
    if (ok == 1) (kh.marker.empty() ? good : revoked) = true;
    // A good match does not end the scan, because a later line may revoke the same key; only a
    // revoked match does.
    return revoked;
  });
  if (err) return code(err, 137);
  return good && !revoked ? 0 : 38;
}

uint64_t creation_time(const TokenView &t) {
  return uint64_t(load<uint32_t>(t.p + 19)) << 32 | load<uint32_t>(t.p + 23);
}

bool same_name(const TokenView &t, const char *user) {
  const size_t n = std::strlen(user);
  // Equal lengths first; the bytes are compared in constant time.
  return n == t.L && ct_equal(t.p + 33, user, n);
}

}  // namespace

// Checks the layout, the signature, the age and the name, in that order, so the time and name are
// used only after the signature has vouched for them. The caller's buffer must be writable: the
// verified bit is changed in place, and a base64 token is replaced by its binary form.
extern "C" int wardm__verify_id_token(const char *user, wardm_idbuf_t token) {
  if (!token || !token->iov_base || token->iov_len < WARDM_TKN_HEAD_LEN) return 104;
  if (!user || !*user) return 8;
  if (!crypto().SHA1) return 146;
  auto *in = static_cast<unsigned char *>(token->iov_base);
  WipedBuf decoded;
  unsigned char *buf = in;
  size_t len = token->iov_len;
  const bool binary = std::memcmp(in, WARDM_TKN_MAGIC, WARDM_TKN_MAGIC_LEN) == 0;
  if (!binary) {
    // The text need not end inside the buffer: decode a bounded copy.
    std::string text(reinterpret_cast<const char *>(in), strnlen(reinterpret_cast<char *>(in), len));
    wardm_idbuf_desc out{};
    if (int rc = _b64_dencode(0, text.c_str(), &out)) return rc;
    decoded.p = buf = static_cast<unsigned char *>(out.iov_base);
    decoded.n = len = out.iov_len;
  }
  // Whatever the caller's bytes say, a token is verified only once every check has passed.
  if (len > 8) buf[8] &= ~WARDM_TKN_VERIFIED;
  TokenView t;
  if (len < WARDM_TKN_HEAD_LEN)  // only a decoded text can be this short
    return len >= WARDM_TKN_MAGIC_LEN && !std::memcmp(buf, WARDM_TKN_MAGIC, WARDM_TKN_MAGIC_LEN) ? 504 : 204;
  if (int rc = parse_token(buf, len, t)) return rc;

  unsigned char md[20];
  // The digest covers the flags byte, and the builder signed it without the verified bit. That bit
  // must therefore be clear here, or a token accepted earlier would fail when checked again.
  if (!crypto().SHA1(buf, t.S, md)) return 146;
  if (int rc = check_signature(t, md)) return rc;

  if (_idtokTTL != 0) {
    const uint64_t made = creation_time(t);
    const uint64_t now = uint64_t(std::time(nullptr));
    // The first test keeps the unsigned subtraction from wrapping when made is later than now.
    // With a limit of 600, an age of 600 passes and 601 is refused.
    if (now > made && now - made > uint64_t(_idtokTTL)) return 6;
  }
  if (!same_name(t, user)) return 7;

  if (!binary) {
    if (t.size() > token->iov_len) return 804;
    std::memcpy(in, buf, t.size());
    buf = in;
    // The view still points into the decoded copy, which is wiped on return, so it is parsed again
    // over the caller's buffer.
    parse_token(buf, t.size(), t);
  }
  buf[8] |= WARDM_TKN_VERIFIED;
  remember_verified(t);
  return 0;
}

extern "C" int wardm__get_id_from_token(wardm_idbuf_t token, char *name, size_t *length) {
  if (!token || !token->iov_base || token->iov_len == 0) return 1104;
  if (!length) return 1204;
  TokenView t;
  if (!verified_token(static_cast<unsigned char *>(token->iov_base), token->iov_len, t))
    return 105;
  // The length is the capacity on entry and the needed size on return: for "alice", a call with 0
  // gives 1 and sets it to 6.
  const size_t size = *length;
  *length = t.L + 1;
  if (size < t.L + 1 || !name) return 1;
  std::memcpy(name, t.p + 33, t.L);
  name[t.L] = '\0';
  return 0;
}

namespace {

int _recover_session_key(RSA *rsa, const unsigned char *wrapped, size_t wlen,
                         unsigned char *key, size_t *length) {
  const Crypto &c = crypto();
  if (*length < WARDM_SESSION_KEY_LEN) {
    *length = WARDM_SESSION_KEY_LEN;
    return 601;
  }
  const int size = c.RSA_size(rsa);
  // Decryption goes into a buffer of the full modulus size, since the plaintext may be longer than
  // the caller's key buffer. It is wiped on every return.
  WipedBuf plain(size > 0 ? std::malloc(size_t(size)) : nullptr, size_t(size > 0 ? size : 0));
  if (!plain.p) {
    *length = 0;
    return 701;
  }
  if (wlen > size_t(size)) return 55;
  int n = c.RSA_private_decrypt(int(wlen), wrapped, plain.bytes(), rsa, kRsaPkcs1Padding);
  // A failed decryption gives -1, so this one test covers both that and a key of the wrong length.
  if (n != WARDM_SESSION_KEY_LEN) return 55;
  std::memcpy(key, plain.p, WARDM_SESSION_KEY_LEN);
  *length = WARDM_SESSION_KEY_LEN;
  return 0;
}

}  // namespace

extern "C" int wardm__get_key_from_token(const char *user, wardm_idbuf_t token,
                                         unsigned char *key, size_t *length) {
  if (!token || !token->iov_base || token->iov_len < 32) return 1304;
  if (!length) return 14;
  if (!key || *length < WARDM_SESSION_KEY_LEN) {
    *length = WARDM_SESSION_KEY_LEN;
    return 1;
  }
  auto *buf = static_cast<unsigned char *>(token->iov_base);
  TokenView t;
  const bool verified = verified_token(buf, token->iov_len, t);
  // With a user given, any unverified token gives 205; without one, the next two tests tell a
  // wrong start (1404) from a missing verification (1504).
  if (user && !verified) return 205;
  if (std::memcmp(buf, WARDM_TKN_MAGIC, WARDM_TKN_MAGIC_LEN) != 0) return 1404;
  if (!verified) return 1504;
  if (user && !same_name(t, user)) return 107;
  if (t.K == 0) return 81;

  // The wrapped key has no NUL in the token, but the decoder needs one, hence the copy with one
  // extra byte.
  WipedBuf text(std::malloc(t.K + 1), t.K + 1);
  if (!text.p) return code(errno, 1501);
  std::memcpy(text.p, buf + t.skey(), t.K);
  text.bytes()[t.K] = '\0';
  wardm_idbuf_desc wrapped{};
  if (int rc = _b64_dencode(0, text.p, &wrapped)) return rc;
  WipedBuf wrapped_owner(wrapped.iov_base, wrapped.iov_len);

  char *fname = nullptr;
  if (int rc = _get_key_fname(&fname)) return rc;
  FilePtr f(std::fopen(fname, "r"));
  std::free(fname);
  if (!f) return 28;
  HostKey hk;
  // DSA is not allowed here because a DSA key can only sign, not decrypt.
  read_host_private_key(f.get(), false, hk);
  f.reset();
  if (!hk.rsa) return hk.openssh_format ? 329 : 129;
  return _recover_session_key(hk.rsa.get(), wrapped_owner.bytes(), wrapped_owner.n, key, length);
}
