// Internal pieces shared by the security-module sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pwd.h>

#include "ossl_binding.h"
#include "wardm.h"

#ifndef WARDM_SSH_DIR
#define WARDM_SSH_DIR "/etc/ssh"
#endif
#ifndef WARDM_TRELL_DIR
#define WARDM_TRELL_DIR "/opt/zovzelt//ostradev.trell/"
#endif

namespace wardm {

// Fixed locations, set when the module is built.
inline constexpr const char *kSshdConfig = WARDM_SSH_DIR "/sshd_config";
inline constexpr const char *kKnownHosts = WARDM_SSH_DIR "/ssh_known_hosts";
inline constexpr const char *kDefaultHostKey = WARDM_SSH_DIR "/ssh_host_rsa_key";
inline constexpr const char *kCredProgram = WARDM_TRELL_DIR "bin/wardel_ossh_gencreds";

// Error code of the module: errno (or a callee's status) * 65536 + place.
constexpr int code(int err, int place) { return err * 65536 + place; }

// Module settings (written by wardm__init only).
extern int64_t _idtokTTL;
extern char *osslversion;
extern char *thostname;

// True for a non-empty text of digits and dots only.
bool valid_version_text(const char *text);

// Comparison whose time does not depend on where the bytes differ.
bool ct_equal(const void *a, const void *b, size_t n);
// Clears a buffer that held secrets or token bytes, then frees it.
void wipe_free(void *p, size_t n);

// A malloc'd buffer that is cleared when it is freed.
struct WipedBuf {
  void *p = nullptr;
  size_t n = 0;
  WipedBuf() = default;
  WipedBuf(void *b, size_t len) : p(b), n(len) {}
  WipedBuf(const WipedBuf &) = delete;
  WipedBuf &operator=(const WipedBuf &) = delete;
  ~WipedBuf() { wipe_free(p, n); }
  unsigned char *bytes() const { return static_cast<unsigned char *>(p); }
};

// Little helpers over unaligned host-order and big-endian fields.
template <class T>
T load(const unsigned char *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(unsigned char *p, T v) {
  std::memcpy(p, &v, sizeof v);
}
inline uint32_t load_be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Owners of libcrypto objects and files.  They are also the clean-up of a cancelled thread:
// glibc cancels a thread by unwinding its stack, which runs these destructors.
struct RsaFree {
  void operator()(RSA *k) const { crypto().RSA_free(k); }
};
struct DsaFree {
  void operator()(DSA *k) const { crypto().DSA_free(k); }
};
struct BnFree {
  void operator()(BIGNUM *b) const { crypto().BN_free(b); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;
using DsaPtr = std::unique_ptr<DSA, DsaFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

struct FileClose {
  void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  void reset();
};

// base64 without line breaks: length != 0 encodes, length 0 decodes the NUL-terminated text.
int _b64_dencode(int length, const void *input, wardm_idbuf_t output);

// A 32-bit value from the calling thread's cryptographically strong generator.
int _prng_random(uint32_t *out);

// Host key files.
int _read_config_param(const char *file, const char *name, std::string &value);
int _get_key_fname(char **path);
RSA *_read_rsa1_private_key(FILE *f);
struct HostKey {
  RsaPtr rsa;
  DsaPtr dsa;
  bool openssh_format = false;  // a file in OpenSSH's own format, which we cannot read
};
// Tries the protocol-1 RSA form, then PEM RSA, then (when allowed) PEM DSA.
void read_host_private_key(FILE *f, bool allow_dsa, HostKey &key);
extern const char kOpensshKeyHint[];

// Known-hosts lines.
struct KnownHost {
  std::string_view marker;  // "@revoked", "@cert-authority" or empty
  std::string_view hosts;   // comma-separated host names
  std::string_view key;     // the rest of the line
};
bool split_known_host(std::string_view line, KnownHost &out);
RSA *_read_rsa_public_key(std::string_view key);
DSA *_read_dsa_public_key(std::string_view key);
// Reads the known-hosts file line by line (lines longer than maxlen are passed over) and calls
// f(const KnownHost&) until it returns true. Returns 0, or errno when the file cannot be opened.
int for_each_known_host(size_t maxlen, const std::function<bool(const KnownHost &)> &f);

// The pieces of a token, its lengths checked against the buffer.
struct TokenView {
  const unsigned char *p = nullptr;
  size_t S = 0, L = 0, G = 0, K = 0, Z = 0;
  size_t groups() const { return 35 + L; }
  size_t rlimits() const { return 35 + L + 4 * G; }
  size_t skey_len() const { return 99 + L + 4 * G; }
  size_t skey() const { return 101 + L + 4 * G; }
  size_t size() const { return S + 2 + Z; }
  uint8_t flags() const { return p[8]; }
  uint32_t uid() const { return load<uint32_t>(p + 27); }
};
// 0, or the verifier's code for the first check that fails.
int parse_token(const unsigned char *buf, size_t len, TokenView &t);

// Tokens that wardm__verify_id_token accepted in this process; the verified bit of a token is
// believed only for these.
void remember_verified(const TokenView &t);
bool verified_token(const unsigned char *buf, size_t len, TokenView &t);
void forget_verified();

int _increase_tknsize(size_t needed, unsigned char **buffer, size_t *size);

// A password entry that belongs to its caller (looked up with getpwuid_r / getpwnam_r), so
// that no other thread's lookup changes it while it is read. NULL when there is none, with
// errno 0 for no such account, else the lookup's error.
struct Account {
  passwd pw{};
  std::vector<char> buf;
};
const passwd *account_by_uid(uid_t uid, Account &a);
const passwd *account_by_name(const char *name, Account &a);

}  // namespace wardm
