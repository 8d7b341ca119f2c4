// Random and mutated tokens through the verifier (built with the address sanitizer): none is
// accepted, and nothing reads or writes outside its buffer.
#include <random>

#include "module_fixture.h"

using namespace wardm_test;

namespace {

// Same token apart from the verified mark, which the verifier clears on entry; bytes after
// the token's end belong to the buffer, not to the token.
bool same_token(const std::string &a, const std::string &b) {
  if (a.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i] && !(i == 8 && ((a[i] ^ b[i]) & ~WARDM_TKN_VERIFIED) == 0)) return false;
  return true;
}

class Fuzz : public Module {
 protected:
  void expect_refused(const std::string &bytes, const char *what, int round) {
    Buf b(bytes);
    EXPECT_NE(wardm__verify_id_token("root", &b.d), 0) << what << " " << round;
    char name[64];
    size_t len = sizeof name;
    unsigned char key[16];
    size_t klen = sizeof key;
    EXPECT_NE(wardm__get_id_from_token(&b.d, name, &len), 0) << what << " " << round;
    EXPECT_NE(wardm__get_key_from_token(nullptr, &b.d, key, &klen), 0) << what << " " << round;
    EXPECT_NE(wardm__set_user_creds(&b.d), 0) << what << " " << round;
  }
};

TEST_F(Fuzz, RandomAndMutatedTokensAreNeverAccepted) {
  wardm_idbuf_desc made{};
  ASSERT_EQ(_generate_user_creds("c2Vzc2lvbiBrZXkgdGV4dA==", &made), 0);
  const std::string rsa_tok(static_cast<char *>(made.iov_base), made.iov_len);
  wardm__free_id_token(&made);
  TokenSpec dsa;
  dsa.flags = WARDM_TKN_VERSION | WARDM_TKN_DSA;
  dsa.groups = {0, 1, 2, 3};
  const std::string dsa_tok = made_token(dsa, dsa_);
  for (const std::string &good : {rsa_tok, dsa_tok}) ASSERT_EQ(verify(good), 0);

  std::mt19937 gen(20261221);
  auto pick = [&](size_t n) { return size_t(gen() % n); };
  for (int round = 0; round < 4000; ++round) {
    const std::string &good = round % 2 ? rsa_tok : dsa_tok;
    std::string m = good;
    switch (pick(4)) {
      case 0:  // a few bytes changed
        for (size_t k = 1 + pick(4); k > 0; --k) m[pick(m.size())] = char(gen());
        break;
      case 1: {  // a length field set to anything
        static const size_t fields[] = {9, 31};
        uint16_t v = uint16_t(gen());
        std::memcpy(m.data() + fields[pick(2)], &v, 2);
        break;
      }
      case 2:  // cut or extended
        m.resize(pick(m.size() + 64), char(gen()));
        break;
      default: {  // length fields further in, at their true places
        Fields f;
        parse_fields(good, f);
        const size_t at[] = {33 + f.name.size(), 99 + f.name.size() + 4 * f.groups.size(), f.S};
        uint16_t v = uint16_t(gen() % 2 ? gen() : gen() % 8);
        std::memcpy(m.data() + at[pick(3)], &v, 2);
      }
    }
    if (same_token(m, good)) continue;
    expect_refused(m, "mutated", round);
    if (round % 8 == 0) {
      std::string text = b64(m);  // as text, without a terminating NUL in the buffer
      expect_refused(text, "mutated text", round);
    }
  }
  for (int round = 0; round < 1000; ++round) {
    std::string r(pick(600), '\0');
    for (char &c : r) c = char(gen());
    if (round % 2 && r.size() >= 8) r.replace(0, 8, WARDM_TKN_MAGIC);
    if (round % 3 == 0 && r.size() > 9) r[8] = char(0x81 | WARDM_TKN_VERIFIED);
    expect_refused(r, "random", round);
  }
  if (HasFailure()) return;
  for (const std::string &good : {rsa_tok, dsa_tok}) EXPECT_EQ(verify(good), 0);
}

}  // namespace
