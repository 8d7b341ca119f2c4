// Server side of the security module: token verification against the known host keys, and
// what a verified token gives (name, session key).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>

#include "module_fixture.h"

using namespace wardm_test;

namespace {

uint64_t now() { return uint64_t(std::time(nullptr)); }

// The NUL is part of the buffer, so iov_len is one more than the text and stays so after decoding,
// although the binary token is shorter. The name length of 5 counts the NUL after "root". The last
// check decodes the same text with the base64 tool and expects the binary form to pass too.
TEST_F(Module, ProgramTokenVerifiesAsTextAndInPlace) {
  const std::string text = program_token();
  Buf b(text + '\0');
  ASSERT_EQ(wardm__verify_id_token("root", &b.d), 0);
  EXPECT_EQ(b.d.iov_len, text.size() + 1) << "the caller's length is kept";
  EXPECT_EQ(std::memcmp(b.d.iov_base, "ossh_hba", 8), 0) << "decoded over the caller's text";
  EXPECT_TRUE(b.bytes()[8] & WARDM_TKN_VERIFIED);
  char name[16];
  size_t len = sizeof name;
  ASSERT_EQ(wardm__get_id_from_token(&b.d, name, &len), 0);
  EXPECT_STREQ(name, "root");
  EXPECT_EQ(len, 5u);

  EXPECT_EQ(verify(unb64(text)), 0) << "binary token used in place";
}

TEST_F(Module, EveryChangedOrMissingByteIsRefused) {
  const std::string tok = binary_token();
  for (size_t i = 0; i < tok.size(); ++i) {
    std::string bad = tok;
    bad[i] ^= 0x01;
    Buf b(bad);
    EXPECT_NE(wardm__verify_id_token("root", &b.d), 0) << "byte " << i;
    // Byte 8 holds the flags, the mark among them, so the change made to that byte itself is left
    // out of this check.
    EXPECT_FALSE(b.bytes()[8] & WARDM_TKN_VERIFIED && i != 8) << "byte " << i;
  }
  Fields f;
  ASSERT_TRUE(parse_fields(tok, f));
  for (size_t n = 0; n < tok.size(); ++n) {
    const int rc = verify(tok.substr(0, n));
    EXPECT_NE(rc, 0) << "length " << n;
    // The code tells how far the token could be read. Below 33 bytes the fixed head is incomplete;
    // up to S + 1 the signed part or the signature length is cut; after that only signature bytes
    // are missing. With S = 109, lengths 33 to 110 give 504 and 111 onwards give 704.
    if (n < 33) EXPECT_EQ(rc, 104) << n;
    else if (n < f.S + 2) EXPECT_EQ(rc, 504) << n;
    else EXPECT_EQ(rc, 704) << n;
  }
}

TEST_F(Module, SignatureLifetimeAndUserChecks) {
  TokenSpec dsa;
  dsa.flags = WARDM_TKN_VERSION | WARDM_TKN_DSA;
  TokenSpec old;
  // With a lifetime of 600 seconds, 601 is just past the limit. The 590 used for the fresh token
  // leaves ten seconds, because all the cases are signed before the first one is verified.
  old.time = now() - 601;
  TokenSpec fresh;
  fresh.time = now() - 590;
  TokenSpec future;
  future.time = now() + 3600;
  TokenSpec v2;
  v2.flags = 2 | WARDM_TKN_RSA;
  TokenSpec both;
  both.flags = WARDM_TKN_VERSION | WARDM_TKN_RSA | WARDM_TKN_DSA;
  TokenSpec neither;
  neither.flags = WARDM_TKN_VERSION;
  // Where a token has several faults, the expected code fixes the order of the checks: the old
  // token with an unknown key and the wrong user must give 38, so the key is judged before
  // lifetime and name.
  struct Case {
    const char *what;
    std::string tok;
    const char *user;
    int rc;
  } cases[] = {
      {"rsa", made_token({}), "root", 0},
      {"dsa", made_token(dsa, dsa_), "root", 0},
      {"dsa token, rsa key", made_token(dsa, rsa_), "root", 38},
      {"unknown key", made_token({}, other_), "root", 38},
      {"expired", made_token(old), "root", 6},
      {"within lifetime", made_token(fresh), "root", 0},
      {"from the future", made_token(future), "root", 0},
      {"other user", made_token({}), "nobody", 7},
      {"prefix of the name", made_token({}), "roo", 7},
      {"longer name", made_token({}), "rootx", 7},
      {"no user", made_token({}), "", 8},
      {"expired and unknown key", made_token(old, other_), "nobody", 38},
      {"version", made_token(v2), "root", 304},
      {"two key kinds", made_token(both), "root", 404},
      {"no key kind", made_token(neither), "root", 404},
      {"not a token", std::string(64, 'A'), "root", 204},
  };
  for (const Case &c : cases) EXPECT_EQ(verify(c.tok, c.user), c.rc) << c.what;

  ASSERT_EQ(wardm__init("t=-1"), 0);  // lifetime check off
  EXPECT_EQ(verify(made_token(old)), 0);
  ASSERT_EQ(wardm__init("t=0"), 0);  // leaves it as it is
  EXPECT_EQ(verify(made_token(old)), 0);
  // The token that passed twice with the check off must now fail, which shows that the lifetime
  // can be switched on again.
  ASSERT_EQ(wardm__init("t=600"), 0);
  EXPECT_EQ(verify(made_token(old)), 6);
}

TEST_F(Module, LengthsInTheTokenAreCheckedAgainstTheBuffer) {
  const std::string good = made_token({});
  Fields f;
  ASSERT_TRUE(parse_fields(good, f));
  const size_t L = f.name.size(), G = f.groups.size();
  // Overwrites one 16-bit length in a copy and leaves the signature as it was. The offsets follow
  // signed_part(): S at 9, L at 31, G right after the name at 33 + L, and K after the groups and
  // 64 bytes of limits at 99 + L + 4 * G. For root with one group that is 37 for G and 107 for K.
  // The expected codes differ from the 38 of a key mismatch, so the lengths must be judged before
  // the signature.
  auto with16 = [&](size_t at, uint16_t v) {
    std::string s = good;
    std::memcpy(s.data() + at, &v, 2);
    return s;
  };
  struct Case {
    const char *what;
    std::string tok;
    int rc;
  } cases[] = {
      {"S beyond the buffer", with16(9, uint16_t(good.size())), 504},
      {"S below the fixed fields", with16(9, 40), 504},
      {"L beyond S", with16(31, 0xffff), 504},
      {"L a little too long", with16(31, uint16_t(L + 1)), 504},
      {"G beyond S", with16(33 + L, 0xffff), 504},
      {"K beyond S", with16(99 + L + 4 * G, 0xfff0), 504},
      {"Z zero", with16(f.S, 0), 604},
      {"Z beyond the buffer", with16(f.S, uint16_t(f.sig.size() + 1)), 704},
      {"Z huge", with16(f.S, 0xffff), 704},
  };
  for (const Case &c : cases) EXPECT_EQ(verify(c.tok), c.rc) << c.what;
}

// The public key of a PEM file in the protocol-1 known-hosts form "bits e n".
std::string protocol1_public(const std::string &pem_path) {
  FILE *f = std::fopen(pem_path.c_str(), "r");
  // With no callback, OpenSSL takes the last argument as the passphrase; the empty string keeps it
  // from prompting on the terminal.
  EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char *>(""));
  std::fclose(f);
  BIGNUM *n = nullptr, *e = nullptr;
  // A null BIGNUM pointer makes OpenSSL allocate the number, so both are freed below, as are the
  // decimal strings.
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  char *nd = BN_bn2dec(n), *ed = BN_bn2dec(e);
  std::string s = std::to_string(BN_num_bits(n)) + " " + ed + " " + nd;
  OPENSSL_free(nd), OPENSSL_free(ed), BN_free(n), BN_free(e), EVP_PKEY_free(pkey);
  return s;
}

// The token stays the same, so only the file's content decides each result. Comments, blank lines,
// other keys and a broken key must not stop the search before the fifth entry. A revocation wins
// whether it stands before or after the good entry, but only for the same key. The over-long line
// holds the right key and still must not match.
TEST_F(Module, KnownHostsLines) {
  Sandbox &sb = Sandbox::get();
  const std::string rsa = sb.pub_line(rsa_), other = sb.pub_line(other_), dsa = sb.pub_line(dsa_);
  const std::string tok = made_token({});
  struct Case {
    const char *what;
    std::string file;
    int rc;
  } cases[] = {
      {"fifth line", "# hosts\nnodeB " + other + "\nnodeD " + dsa + "\n\nnodeC ssh-rsa AAAA\nnodeA " + rsa + "\n", 0},
      {"protocol-1 form", "nodeP " + protocol1_public(rsa_) + " comment\n", 0},
      {"revoked, listed after", "nodeA " + rsa + "\n@revoked * " + rsa + "\n", 38},
      {"revoked, listed before", "@revoked * " + rsa + "\nnodeA " + rsa + "\n", 38},
      {"another key revoked", "@revoked * " + other + "\nnodeA " + rsa + "\n", 0},
      {"authority only", "@cert-authority * " + rsa + "\n", 38},
      {"marker without host", "@revoked\nnodeA " + rsa + "\n", 0},
      {"over-long line", "nodeA " + rsa + " " + std::string(9000, 'c') + "\n", 38},
      {"empty file", "", 38},
  };
  for (const Case &c : cases) {
    known_hosts(c.file);
    EXPECT_EQ(verify(tok), c.rc) << c.what;
  }
  // A missing file is told apart from an empty one: the errno goes into the upper 16 bits, so with
  // ENOENT = 2 the result is 131072 + 137 = 131209.
  std::remove(sb.ssh("ssh_known_hosts").c_str());
  EXPECT_EQ(verify(tok), (ENOENT << 16) + 137);
}

TEST_F(Module, VerifiedMarkIsNeverTakenFromTheCaller) {
  std::string tok = binary_token();
  std::string marked = tok;
  // Sets the mark by hand without any verification; each call below has to refuse the token all
  // the same.
  marked[8] |= WARDM_TKN_VERIFIED;
  {
    Buf b(marked);
    char name[16];
    size_t len = sizeof name;
    unsigned char key[16];
    size_t klen = sizeof key;
    EXPECT_EQ(wardm__get_id_from_token(&b.d, name, &len), 105);
    EXPECT_EQ(wardm__get_key_from_token("root", &b.d, key, &klen), 205);
    EXPECT_EQ(wardm__get_key_from_token(nullptr, &b.d, key, &klen), 1504);
    EXPECT_EQ(wardm__set_user_creds(&b.d), 5);
  }
  // A token that was verified, then changed, is no longer verified.
  Buf b(tok);
  ASSERT_EQ(wardm__verify_id_token("root", &b.d), 0);
  char name[16];
  size_t len = sizeof name;
  EXPECT_EQ(wardm__get_id_from_token(&b.d, name, &len), 0);
  // Byte 12 lies in the first constant after S, so no length or flag changes and the mark bit is
  // still set. The 105 therefore has to come from noticing that the content differs from what was
  // verified.
  b.bytes()[12] ^= 0x40;
  EXPECT_EQ(wardm__get_id_from_token(&b.d, name, &len), 105);
  // A failed verification leaves the mark cleared.
  EXPECT_EQ(wardm__verify_id_token("root", &b.d), 38);
  EXPECT_FALSE(b.bytes()[8] & WARDM_TKN_VERIFIED);
}

TEST_F(Module, NameAndKeyBufferSizes) {
  Buf b(binary_token());
  ASSERT_EQ(wardm__verify_id_token("root", &b.d), 0);
  char name[8];
  // Four bytes hold the name but not its NUL, so the call fails with 1 and reports the 5 it needs.
  // A null buffer gives the same code even when the length is large enough.
  size_t len = 4;  // L
  EXPECT_EQ(wardm__get_id_from_token(&b.d, name, &len), 1);
  EXPECT_EQ(len, 5u);
  len = sizeof name;
  EXPECT_EQ(wardm__get_id_from_token(&b.d, nullptr, &len), 1);
  EXPECT_EQ(wardm__get_id_from_token(&b.d, name, nullptr), 1204);
  wardm_idbuf_desc empty{};
  EXPECT_EQ(wardm__get_id_from_token(&empty, name, &len), 1104);

  unsigned char key[16];
  // One byte short: the call raises klen to 16, and the later calls rely on that value. The size
  // is judged before the missing session key, since this token gives 81 only once the length fits.
  size_t klen = 15;
  EXPECT_EQ(wardm__get_key_from_token("root", &b.d, key, &klen), 1);
  EXPECT_EQ(klen, 16u);
  EXPECT_EQ(wardm__get_key_from_token("root", &b.d, key, nullptr), 14);
  EXPECT_EQ(wardm__get_key_from_token("root", &b.d, key, &klen), 81) << "no session key";
  EXPECT_EQ(wardm__get_key_from_token("nobody", &b.d, key, &klen), 107);
  wardm_idbuf_desc small{b.d.iov_base, 31};
  EXPECT_EQ(wardm__get_key_from_token("root", &small, key, &klen), 1304);
}

}  // namespace
