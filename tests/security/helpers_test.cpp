// base64, data signatures and the libcrypto binding, cross-checked with the system's tools.
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "module_fixture.h"

using namespace wardm_test;

namespace {

// Compares the module's base64, data signatures, libcrypto binding and random values with the
// system's tools or with fixed expectations. Byte strings come from seeded generators, so a
// failure repeats with the same data. Bad input is checked by exact return code alongside the good
// cases. The binding test switches library and options through wardm__init and ends with a
// cleanup, which the next test's setup follows with a new initialisation.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s) c = char(gen());
  return s;
}

std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  // Bytes are read as unsigned so that values from 0x80 up do not index below the table; 0xa7
  // gives "a7".
  for (unsigned char c : s) h += digits[c >> 4], h += digits[c & 15];
  return h;
}

TEST_F(Module, Base64MatchesTheSystemTool) {
  // Sizes 1 to 3 cover each padding length; 48 bytes fill exactly 64 base64 characters, the line
  // length of OpenSSL's base64 filter, so 47 to 49 straddle that break.
  for (size_t n : {1, 2, 3, 4, 5, 47, 48, 49, 1000, 5000}) {
    const std::string data = random_bytes(n, unsigned(n));
    wardm_idbuf_desc text{};
    // A positive count encodes that many bytes, while 0 decodes NUL-terminated text, as below. The
    // caller frees either result.
    ASSERT_EQ(wardm::_b64_dencode(int(n), data.data(), &text), 0) << n;
    const std::string ours(static_cast<char *>(text.iov_base), text.iov_len);
    EXPECT_EQ(ours, b64(data) + '\0') << n;
    wardm_idbuf_desc back{};
    ASSERT_EQ(wardm::_b64_dencode(0, text.iov_base, &back), 0) << n;
    EXPECT_EQ(std::string(static_cast<char *>(back.iov_base), back.iov_len), data) << n;
    std::free(text.iov_base);
    std::free(back.iov_base);
  }
  // Junk in the descriptor shows that the call itself resets both members.
  wardm_idbuf_desc out{reinterpret_cast<void *>(1), 7};
  EXPECT_EQ(wardm::_b64_dencode(5, nullptr, &out), 0);
  EXPECT_EQ(out.iov_base, nullptr);
  EXPECT_EQ(out.iov_len, 0u);
  EXPECT_EQ(wardm::_b64_dencode(0, "", &out), 50);
  EXPECT_EQ(wardm::_b64_dencode(0, "!!!!", &out), 50);
}

TEST_F(Module, DataSignatures) {
  const std::string key = random_bytes(32, 7);
  const auto *k = reinterpret_cast<const unsigned char *>(key.data());
  std::string a = "first part;", b = "second part";
  wardm_idbuf_desc parts[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  const std::string d = Sandbox::get().dir();
  write_file(d + "/data.bin", a + b);
  for (int keylen : {16, 24, 32}) {
    Buf sig;
    ASSERT_EQ(wardm__sign_data(k, keylen, parts, 2, &sig.d), 0);
    ASSERT_EQ(sig.d.iov_len, 16u);
    // The MD5 digest is 16 bytes, exactly one AES block, so ECB without padding yields the 16-byte
    // signature.
    Result r = run("openssl dgst -md5 -binary " + d + "/data.bin | openssl enc -aes-" +
                   std::to_string(keylen * 8) + "-ecb -nopad -K " +
                   hex(key.substr(0, size_t(keylen))));
    EXPECT_EQ(r.out, sig.str()) << keylen << r.err;
    EXPECT_EQ(wardm__verify_data(k, keylen, parts, 2, &sig.d), 0);
  }
  Buf sig;
  ASSERT_EQ(wardm__sign_data(k, 16, parts, 2, &sig.d), 0);
  // parts[1] points into b, so this changes the signed data without rebuilding the descriptors.
  b[3] ^= 1;
  EXPECT_EQ(wardm__verify_data(k, 16, parts, 2, &sig.d), 84);
  EXPECT_EQ(wardm__verify_data(k, 24, parts, 1, &sig.d), 84);
  sig.d.iov_len = 15;
  EXPECT_EQ(wardm__verify_data(k, 16, parts, 2, &sig.d), 56);
  sig.d.iov_len = 16;
  EXPECT_EQ(wardm__verify_data(k, 16, parts, 2, nullptr), 56);
  EXPECT_EQ(wardm__sign_data(k, 16, parts, 0, &sig.d), 57);
  EXPECT_EQ(wardm__sign_data(k, 16, nullptr, 1, &sig.d), 57);
  // AES_set_encrypt_key returns -2 for an 80-bit key, and that goes into the upper half: -131072 +
  // 82 = -130990.
  EXPECT_EQ(wardm__sign_data(k, 10, parts, 1, &sig.d), (-2) * 65536 + 82);

  EXPECT_EQ(wardm__free_signature(nullptr), 156);
  wardm_idbuf_desc empty{};
  EXPECT_EQ(wardm__free_signature(&empty), 156);
  EXPECT_EQ(wardm__free_id_token(&empty), 1004);
  EXPECT_EQ(wardm__free_signature(&sig.d), 0);
  EXPECT_EQ(sig.d.iov_base, nullptr);
}

TEST_F(Module, BindingOfLibcrypto) {
  ASSERT_EQ(wardm::crypto_table_size(), 40u);
  EXPECT_STREQ(wardm::crypto_table_name(0), "BIO_f_base64");
  EXPECT_STREQ(wardm::crypto_table_name(25), "SHA1");
  EXPECT_STREQ(wardm::crypto_table_name(33), "SSLeay");
  EXPECT_STREQ(wardm::crypto_table_name(34), "BIO_set_flags");
  EXPECT_NE(wardm::crypto().SSLeay, nullptr) << "bound as OpenSSL_version_num";
  EXPECT_GE(wardm::crypto().SSLeay(), 0x30000000ul);

  struct Case {
    const char *options;
    int rc;
  } cases[] = {
      {"v=901", 0},                          // no BIO_set_flags: our own is used
      {"v=902", 72},                         // no SHA1
      {"v=7.7.7", 73},                       // no such library
      {"v=3/../../evil", (EINVAL << 16) + 73},  // not a version text
      {"t=5,,v=3,h=here", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(wardm__init(c.options), c.rc) << c.options;
  // These values come from the last row, so it must stay last; its empty item between two commas
  // is passed over.
  EXPECT_EQ(wardm::_idtokTTL, 5);
  EXPECT_STREQ(wardm::thostname, "here");
  wardm__cleanup();
  EXPECT_EQ(wardm::thostname, nullptr);
  EXPECT_EQ(wardm::osslversion, nullptr);
}

TEST_F(Module, RandomValuesDifferAcrossThreadsAndProcesses) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(wardm::_prng_random(&a), 0);
  std::thread t([&] { wardm::_prng_random(&b); });
  t.join();
  std::set<uint32_t> seen{a, b};
  for (int i = 0; i < 200; ++i) {
    uint32_t v;
    ASSERT_EQ(wardm::_prng_random(&v), 0);
    seen.insert(v);
  }
  // Of 202 draws at least 196 must be distinct, so up to six repeats pass.
  EXPECT_GT(seen.size(), 195u);

  // After a fork the child draws from a pool of its own, not a copy of its parent's.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The parent has already drawn, so a copied pool would give child and parent the same next
  // value.
  pid_t pid = fork();
  if (pid == 0) {
    uint32_t v = 0;
    wardm::_prng_random(&v);
    _exit(write(pipefd[1], &v, sizeof v) == sizeof v ? 0 : 1);
  }
  uint32_t mine = 0, theirs = 0;
  ASSERT_EQ(wardm::_prng_random(&mine), 0);
  ASSERT_EQ(read(pipefd[0], &theirs, sizeof theirs), ssize_t(sizeof theirs));
  waitpid(pid, nullptr, 0);
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_NE(mine, theirs);
}

}  // namespace
