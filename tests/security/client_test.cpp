// Client side of the security module: tokens with session keys from the credential program,
// and a credential program that fails.
#include <filesystem>

#include "module_fixture.h"

using namespace wardm_test;
namespace fs = std::filesystem;

namespace {

// Requests tokens from the module under varying known-hosts files, options and credential
// programs, then inspects them with openssl or hands them back to the verifier. Failures are
// matched by exact return code. The installed program lives in the shared sandbox, so a test may
// replace or delete it only because the teardown copies the built one back. Known hosts and module
// options are changed freely too, since the base fixture's setup writes and initialises them again
// before the next test.
class Client : public Module {
 protected:
  void TearDown() override {
    if (IsSkipped()) return;
    Sandbox &sb = Sandbox::get();
    fs::copy_file(sb.built_program(), sb.program(), fs::copy_options::overwrite_existing);
    chmod(sb.program().c_str(), 0755);
  }
  void fake_program(const std::string &script) {
    const std::string p = Sandbox::get().program();
    std::remove(p.c_str());
    write_file(p, "#!/bin/sh\n" + script, 0755);
  }
};

TEST_F(Client, SessionKeyTravelsInTheToken) {
  Sandbox &sb = Sandbox::get();
  // The first line for the host holds no RSA key: the key is wrapped with the second.
  known_hosts("nodeA " + sb.pub_line(dsa_) + "\nnodeB,nodeA " + sb.pub_line(rsa_) + "\n");
  Buf tok, key;
  ASSERT_EQ(wardm__get_id_token("ignored", "nodeA", &tok.d, &key.d), 0);
  ASSERT_EQ(key.d.iov_len, 16u);
  EXPECT_EQ(tok.str().back(), '\0');
  // The length counts the terminating NUL, and strlen shows that no earlier NUL cuts the text
  // short.
  EXPECT_EQ(tok.d.iov_len, std::strlen(static_cast<char *>(tok.d.iov_base)) + 1);

  // The wrapped key unwraps with the host key, with openssl as well.
  Fields f;
  // c_str() drops the counted NUL, which is not part of the base64 text.
  ASSERT_TRUE(parse_fields(unb64(tok.str().c_str()), f));
  EXPECT_TRUE(f.head.flags & WARDM_TKN_HAS_SKEY);
  const std::string d = sb.dir();
  write_file(d + "/wrapped.bin", unb64(f.skey));
  Result r = run("openssl pkeyutl -decrypt -inkey " + rsa_ +
                 " -pkeyopt rsa_padding_mode:pkcs1 -in " + d + "/wrapped.bin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, key.str());

  ASSERT_EQ(wardm__verify_id_token("root", &tok.d), 0);
  unsigned char raw[16];
  size_t len = sizeof raw;
  ASSERT_EQ(wardm__get_key_from_token("root", &tok.d, raw, &len), 0);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), 16), key.str());

  // Both sides now sign with the same key.
  const std::string data = "payload";
  wardm_idbuf_desc part{const_cast<char *>(data.data()), data.size()};
  wardm_idbuf_desc sig{};
  ASSERT_EQ(wardm__sign_data(raw, 16, &part, 1, &sig), 0);
  EXPECT_EQ(wardm__verify_data(key.bytes(), 16, &part, 1, &sig), 0);
  wardm__free_signature(&sig);
}

TEST_F(Client, TargetHost) {
  Buf tok, key;
  EXPECT_EQ(wardm__get_id_token(nullptr, nullptr, &tok.d, &key.d), 85);
  EXPECT_EQ(wardm__get_id_token(nullptr, "nodeA", nullptr, &key.d), 4);
  // With no host argument the h= option supplies the target; before it is set, and again after the
  // cleanup, the result is 85.
  ASSERT_EQ(wardm__init("h=nodeA.example"), 0);
  ASSERT_EQ(wardm__get_id_token(nullptr, nullptr, &tok.d, &key.d), 0);
  EXPECT_EQ(key.d.iov_len, 16u);
  wardm__cleanup();
  EXPECT_EQ(wardm__get_id_token(nullptr, nullptr, &tok.d, &key.d), 85);
  // A host the file does not know, or only as a revoked key: a token without a session key.
  Buf plain, none;
  ASSERT_EQ(wardm__init(""), 0);
  known_hosts("@revoked nodeX " + Sandbox::get().pub_line(rsa_) + "\n");
  ASSERT_EQ(wardm__get_id_token(nullptr, "nodeX", &plain.d, &none.d), 0);
  EXPECT_EQ(none.d.iov_base, nullptr);
  EXPECT_EQ(none.d.iov_len, 0u);
  ASSERT_EQ(wardm__verify_id_token("root", &plain.d), 38);
}

TEST_F(Client, ProgramIsStartedWithoutAShell) {
  const std::string d = Sandbox::get().dir();
  // The script records one argument per line and its environment, then becomes the real program,
  // so the call still yields a token.
  fake_program("printf '%s\\n' \"$@\" > " + d + "/args\nenv > " + d + "/env\nexec " +
               Sandbox::get().built_program() + " \"$@\"\n");
  ASSERT_EQ(wardm__init("v=3"), 0);
  Buf tok, key;
  ASSERT_EQ(wardm__get_id_token(nullptr, "nodeA", &tok.d, &key.d), 0);
  const std::string args = read_file(d + "/args");
  ASSERT_EQ(args.substr(0, 3), "-k\n");
  // "-k" and its newline take positions 0 to 2, so the first newline from position 3 on must be
  // the last character.
  EXPECT_EQ(args.find('\n', 3), args.size() - 1) << "the key is one argument";
  const std::string env = read_file(d + "/env");
  EXPECT_NE(env.find("\nLANG=C\n"), std::string::npos);
  EXPECT_NE(env.find("TRASKSEC_OSSL_VERSION=3\n"), std::string::npos);
}

TEST_F(Client, FailingProgramGivesNoToken) {
  const std::string token = program_token();
  struct Case {
    const char *what;
    std::string script;
    // The upper 16 bits carry the detail and the lower 16 the code: exit status 3 gives 196608 +
    // 117 = 196725, signal 9 gives 589824 + 217 = 590041. The first script prints a good token,
    // yet its exit status decides.
    int rc;
  } cases[] = {
      {"non-zero exit", "echo " + token + "\nexit 3\n", (3 << 16) + 117},
      {"killed", "kill -9 $$\n", (9 << 16) + 217},
      {"no output", "exit 0\n", 118},
      {"garbage", "echo 'Error: something went wrong'\n", 118},
      {"base64 but no token", "echo aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQ=\n", 118},
  };
  for (const Case &c : cases) {
    fake_program(c.script);
    Buf tok;
    EXPECT_EQ(wardm__get_id_token(nullptr, "nodeA", &tok.d, nullptr), c.rc) << c.what;
    EXPECT_EQ(tok.d.iov_base, nullptr) << c.what;
  }
  std::remove(Sandbox::get().program().c_str());
  Buf tok;
  EXPECT_EQ(wardm__get_id_token(nullptr, "nodeA", &tok.d, nullptr), (ENOENT << 16) + 17);
}

}  // namespace
