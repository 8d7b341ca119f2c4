// The credential program run for real: arguments, the token it prints, the host key forms it
// reads, and its behaviour when installed set-user-id.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "sandbox.h"

using namespace wardm_test;
namespace fs = std::filesystem;

namespace {

// Runs the built credential program as a separate process and judges it by exit status, output and
// decoded token. Setup puts an RSA key at the default host-key path and empties sshd_config; the
// tests then vary arguments, standard input, configuration, key file or privileges. Signatures are
// checked by openssl with the public half of the key, independently of the module. The derived
// fixture adds a set-user-id copy and a plain copy of the program, and needs root to prepare them
// and to switch users.
class Gencreds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sandbox::get().ok()) GTEST_SKIP() << Sandbox::get().why();
    key_ = Sandbox::get().keygen("rsa", "ssh/ssh_host_rsa_key");
    ASSERT_FALSE(key_.empty());
    write_file(Sandbox::get().ssh("sshd_config"), "");
  }
  std::string prog() const { return Sandbox::get().built_program(); }

  // Runs the program and decodes the one line it prints.
  std::string token(const std::string &args = "", const std::string &input = "") {
    Result r = run(prog() + " " + args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    // For empty output both sides would equal npos and the comparison would hold, which is why
    // emptiness is checked separately.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only";
    return unb64(r.out);
  }

  // Checks the signature with openssl over the SHA-1 digest of the signed part.
  bool openssl_verifies(const std::string &tok, const std::string &key) {
    Fields f;
    if (!parse_fields(tok, f)) return false;
    const std::string d = Sandbox::get().dir();
    write_file(d + "/signed.bin", tok.substr(0, f.S));
    write_file(d + "/sig.bin", f.sig);
    std::string pem = Sandbox::get().pub_pem(key);
    // The digest is made first because pkeyutl is given a digest, not the data itself; the same
    // two steps serve RSA and DSA keys. Both commands must succeed for status 0.
    return run("openssl dgst -sha1 -binary " + d + "/signed.bin > " + d + "/md.bin && " +
               "openssl pkeyutl -verify -pubin -inkey " + pem + " -pkeyopt digest:sha1 -in " + d +
               "/md.bin -sigfile " + d + "/sig.bin")
               .status == 0;
  }

  std::string key_;
};

TEST_F(Gencreds, UsageAndInputErrors) {
  const std::string usage = "Usage: /wardel_ossh_gencreds [-k|--session-key] [key value]\n";
  struct Case {
    std::string args;
    int status;
    std::string out;
  } cases[] = {
      {"a b c", 1, "Error: too many arguments provided\n" + usage},
      {"-x", 1, "Error: option -x not valid\n" + usage},
      {"-key value", 1, "Error: option -key not valid\n" + usage},
      {"-k", 3, "Error: failed to receive the session key\n"},
      {"--session-key", 3, "Error: failed to receive the session key\n"},
  };
  for (const Case &c : cases) {
    Result r = run(prog() + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // Started through PATH, the program's name has no "/": it is shown as it is.
  const std::string dir = std::filesystem::path(prog()).parent_path();
  Result r = run("PATH=" + dir + ":$PATH wardel_ossh_gencreds -x");
  EXPECT_EQ(r.out, "Error: option -x not valid\nUsage: wardel_ossh_gencreds [-k|--session-key] [key value]\n");
}

TEST_F(Gencreds, TokenOfTheRealUserSignedWithTheHostKey) {
  const uint64_t before = uint64_t(std::time(nullptr));
  std::string tok = token();
  const uint64_t after = uint64_t(std::time(nullptr));
  Fields f;
  ASSERT_TRUE(parse_fields(tok, f));
  EXPECT_EQ(std::string(f.head.magic, 8), "ossh_hba");
  EXPECT_EQ(f.head.flags, 0x81);
  EXPECT_EQ(f.name, "root");
  EXPECT_EQ(f.head.uid, 0u);
  ASSERT_FALSE(f.groups.empty());
  EXPECT_EQ(f.groups[0], 0u);
  for (size_t i = 1; i < f.groups.size(); ++i) EXPECT_NE(f.groups[i], 0u) << "primary once";
  EXPECT_EQ(f.skey, "");
  // A root token with one group has 101 + 4 + 4 = 109 signed bytes, and each further group adds 4.
  // The signature follows behind its two-byte length.
  EXPECT_EQ(f.S, 101 + f.name.size() + 4 * f.groups.size());
  EXPECT_EQ(f.head.signed_len, f.S);
  EXPECT_EQ(tok.size(), f.S + 2 + f.sig.size());
  const uint64_t when = uint64_t(f.head.time_hi) << 32 | f.head.time_lo;
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
  // The program inherits the resource limits of the test process, so the two can be compared. Row
  // 1 holds open files and row 3 the stack; column 0 is the soft limit and column 1 the hard one.
  struct rlimit64 rl;
  getrlimit64(RLIMIT_NOFILE, &rl);
  EXPECT_EQ(f.limits[1][0], rl.rlim_cur);
  EXPECT_EQ(f.limits[1][1], rl.rlim_max);
  getrlimit64(RLIMIT_STACK, &rl);
  EXPECT_EQ(f.limits[3][1], rl.rlim_max);
  EXPECT_TRUE(openssl_verifies(tok, key_));
  std::string other = token();
  // Both runs may fall within the same second, so the time cannot be relied on to tell the tokens
  // apart; bytes 11 to 18 must.
  EXPECT_NE(tok.substr(11, 8), other.substr(11, 8)) << "fresh nonces";
}

TEST_F(Gencreds, SessionKeyFromArgumentOrStandardInput) {
  // 300 characters do not fit a one-byte length, so both bytes of the length field are needed: 300
  // is 0x012c.
  const std::string long_key(300, 'Q');
  Fields f;
  ASSERT_TRUE(parse_fields(token("-k " + long_key), f));
  EXPECT_EQ(f.skey, long_key);
  // A session key adds the bit 0x10 to the 0x81 of a plain RSA token.
  EXPECT_EQ(f.head.flags, 0x91);
  EXPECT_EQ(f.S, 101 + f.name.size() + 4 * f.groups.size() + 300);
  ASSERT_TRUE(parse_fields(token("--session-key", "abc+/=\nsecond line\n"), f));
  EXPECT_EQ(f.skey, "abc+/=");
}

TEST_F(Gencreds, HostKeyFormsAndLocations) {
  Sandbox &sb = Sandbox::get();
  std::string dsa = sb.keygen("dsa", "ssh/dsa_key");
  // The commented and blank lines must be passed over and the indented one accepted. The default
  // RSA key still exists, so the flags 0x41 below show that the configured DSA key was chosen.
  write_file(sb.ssh("sshd_config"), "# HostKey /nowhere\n\n  HostKey\t" + sb.ssh("dsa_key") + "\n");
  std::string tok = token();
  Fields f;
  ASSERT_TRUE(parse_fields(tok, f));
  EXPECT_EQ(f.head.flags, 0x41);
  EXPECT_TRUE(openssl_verifies(tok, dsa));

  struct Case {
    std::string config;
    int status;
  } cases[] = {
      {"HostKey ssh/dsa_key\n", 4},             // relative
      {"HostKey /etc/%h_key\n", 4},             // a pattern
      {"HostKey " + sb.dir() + "/absent\n", 4},  // missing file
      {"HostKeyAlgorithms ssh-rsa\n", 0},        // not the keyword: the default key
  };
  for (const Case &c : cases) {
    write_file(sb.ssh("sshd_config"), c.config);
    Result r = run(prog());
    EXPECT_EQ(r.status, c.status) << c.config;
    if (c.status) {
      EXPECT_EQ(r.out, "") << c.config;
    }
  }
}

TEST_F(Gencreds, OpensshFormatKeyIsRefusedWithTheConversion) {
  Sandbox &sb = Sandbox::get();
  ASSERT_FALSE(sb.keygen("rsa", "ssh/ssh_host_rsa_key", false).empty());
  Result r = run(prog());
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("OpenSSH private-key format"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ssh-keygen -p -m PEM -f " + sb.ssh("ssh_host_rsa_key")), std::string::npos);
}

// Writes a private key in the unencrypted protocol-1 file form.
std::string rsa1_file(const std::string &pem_path, unsigned char cipher = 0) {
  FILE *f = std::fopen(pem_path.c_str(), "r");
  EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char *>(""));
  std::fclose(f);
  // A number is stored as its bit count in two bytes, high byte first, then its value: 65537 has
  // 17 bits and becomes 00 11 01 00 01 in hex. Starting from a null pointer makes OpenSSL allocate
  // the number, so it is freed here.
  auto bn = [&](const char *name) {
    BIGNUM *b = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &b);
    std::string bytes(size_t(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char *>(bytes.data()));
    const int bits = BN_num_bits(b);
    BN_free(b);
    return std::string{char(bits >> 8), char(bits & 0xff)} + bytes;
  };
  std::string s("SSH PRIVATE KEY FILE FORMAT 1.1\n", 32);
  s += '\0';
  s += char(cipher);
  s += std::string(4, '\0');
  // The key size is fixed at 0x0800 = 2048 in four big-endian bytes, so the PEM file must hold a
  // 2048-bit key.
  s += std::string{0, 0, 8, 0};
  s += bn(OSSL_PKEY_PARAM_RSA_N) + bn(OSSL_PKEY_PARAM_RSA_E);
  s += std::string{0, 0, 0, 4} + "test";
  s += "\x5a\xa5\x5a\xa5";
  // The coefficient is the inverse of factor 2 modulo factor 1, so the factors follow in that
  // order; swapped, they would no longer fit it.
  s += bn(OSSL_PKEY_PARAM_RSA_D) + bn(OSSL_PKEY_PARAM_RSA_COEFFICIENT1) +
       bn(OSSL_PKEY_PARAM_RSA_FACTOR2) + bn(OSSL_PKEY_PARAM_RSA_FACTOR1);
  EVP_PKEY_free(pkey);
  return s + std::string(8, '\0');
}

TEST_F(Gencreds, ProtocolOneKeyFile) {
  Sandbox &sb = Sandbox::get();
  const std::string pem = sb.keygen("rsa", "pem_key", true, 2048);
  write_file(sb.ssh("ssh_host_rsa_key"), rsa1_file(pem), 0600);
  std::string tok = token();
  Fields f;
  ASSERT_TRUE(parse_fields(tok, f));
  EXPECT_EQ(f.head.flags, 0x81);
  EXPECT_TRUE(openssl_verifies(tok, pem));

  // Only the cipher byte changes and the numbers stay in the clear, so the refusal has to come
  // from that byte.
  write_file(sb.ssh("ssh_host_rsa_key"), rsa1_file(pem, 3), 0600);  // encrypted
  EXPECT_EQ(run(prog()).status, 4);
}

class SetUserId : public Gencreds {
 protected:
  void SetUp() override {
    Gencreds::SetUp();
    // A skip in the base setup returns only from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    bin_ = Sandbox::get().dir() + "/bin";
    fs::create_directories(bin_);
    fs::copy_file(prog(), bin_ + "/gencreds", fs::copy_options::overwrite_existing);
    fs::copy_file(prog(), bin_ + "/plain", fs::copy_options::overwrite_existing);
    // chown comes before chmod because changing the owner can clear the set-user-id bit.
    chown((bin_ + "/gencreds").c_str(), 0, 0);
    chmod((bin_ + "/gencreds").c_str(), 04755);
    chmod((bin_ + "/plain").c_str(), 0755);
    // With mode 0600 the key is out of reach for the nobody user unless the program raises its
    // privileges.
    chmod(key_.c_str(), 0600);
  }
  static std::string as_nobody(const std::string &cmd) {
    return "setpriv --reuid=65534 --regid=65534 --clear-groups " + cmd;
  }
  std::string bin_;
};

TEST_F(SetUserId, ReadsTheHostKeyForItsCaller) {
  Result r = run(as_nobody(bin_ + "/gencreds"));
  ASSERT_EQ(r.status, 0) << r.err;
  Fields f;
  ASSERT_TRUE(parse_fields(unb64(r.out), f));
  EXPECT_EQ(f.name, "nobody");
  EXPECT_EQ(f.head.uid, 65534u);
  EXPECT_EQ(f.groups, std::vector<uint32_t>{65534});
  EXPECT_TRUE(openssl_verifies(unb64(r.out), key_));

  // Not installed set-user-id: raising the effective id fails, nothing is printed.
  r = run(as_nobody(bin_ + "/plain"));
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
}

TEST_F(SetUserId, LibraryVersionFromTheEnvironment) {
  const std::string d = Sandbox::get().dir();
  // This directory lets the name libcrypto.so.x/../evil.so, which the version text would form,
  // resolve to the copied library.
  fs::create_directories(d + "/libcrypto.so.x");
  fs::copy_file(WARDM_EVIL_LIB, d + "/evil.so", fs::copy_options::overwrite_existing);
  const std::string marker = d + "/loaded";
  const std::string env = "cd " + d + " && WARDM_EVIL_MARKER=" + marker +
                          " TRASKSEC_OSSL_VERSION=x/../evil.so ";

  // Raised privileges: the variable is not even read; the token comes as usual.
  Result r = run(env + as_nobody(bin_ + "/gencreds"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(unb64(r.out).empty());
  EXPECT_FALSE(fs::exists(marker));

  // An ordinary caller: a text other than digits and dots is refused.
  r = run(env + bin_ + "/plain");
  EXPECT_EQ(r.status, 73);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(marker));

  r = run("TRASKSEC_OSSL_VERSION=3 " + bin_ + "/plain");
  EXPECT_EQ(r.status, 0) << r.err;
  // Digits alone pass as a version text, but no library with that number is found; the status is
  // 73 as for a refused text.
  r = run("TRASKSEC_OSSL_VERSION=999 " + bin_ + "/plain");
  EXPECT_EQ(r.status, 73);
}

}  // namespace
