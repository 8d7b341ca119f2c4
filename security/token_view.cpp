// Reading a token's layout with every length checked against the buffer, and the record of
// tokens this process has verified.
#include <array>
#include <deque>
#include <mutex>

#include "module.h"

namespace wardm {

int parse_token(const unsigned char *buf, size_t len, TokenView &t) {
  t = {};
  if (!buf || len < WARDM_TKN_HEAD_LEN) return 104;
  if (std::memcmp(buf, WARDM_TKN_MAGIC, WARDM_TKN_MAGIC_LEN) != 0) return 204;
  const uint8_t flags = buf[8];
  if ((flags & WARDM_TKN_VERSION_MASK) != WARDM_TKN_VERSION) return 304;
  if (!(flags & WARDM_TKN_DSA) == !(flags & WARDM_TKN_RSA)) return 404;
  t.p = buf;
  t.S = load<uint16_t>(buf + 9);
  if (len < t.S + 2) return 504;
  // The signed part must hold its own fields exactly: S = 101 + L + 4G + K.
  t.L = load<uint16_t>(buf + 31);
  if (t.S < 101 || t.groups() > t.S) return 504;
  t.G = load<uint16_t>(buf + 33 + t.L);
  if (t.skey() > t.S) return 504;
  t.K = load<uint16_t>(buf + t.skey_len());
  if (t.skey() + t.K != t.S) return 504;
  t.Z = load<uint16_t>(buf + t.S);
  if (t.Z == 0) return 604;
  if (len < t.size()) return 704;
  return 0;
}

namespace {

using Digest = std::array<unsigned char, 32>;
constexpr size_t kRemembered = 1024;
std::mutex g_lock;
std::deque<Digest> g_verified;

Digest digest(const TokenView &t) {
  Digest d{};
  crypto().SHA256(t.p, t.size(), d.data());
  return d;
}

}  // namespace

void remember_verified(const TokenView &t) {
  Digest d = digest(t);
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_verified.size() == kRemembered) g_verified.pop_front();
  g_verified.push_back(d);
}

bool verified_token(const unsigned char *buf, size_t len, TokenView &t) {
  if (!crypto().SHA256) return false;  // nothing was verified before the module started
  if (parse_token(buf, len, t) != 0 || !(t.flags() & WARDM_TKN_VERIFIED)) return false;
  Digest d = digest(t);
  std::lock_guard<std::mutex> hold(g_lock);
  bool found = false;
  for (const Digest &v : g_verified) found |= ct_equal(v.data(), d.data(), d.size());
  return found;
}

void forget_verified() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_verified.clear();
}

}  // namespace wardm
