// Fixture of the security-module tests: host keys made with ssh-keygen, a known-hosts file
// built from their .pub files, the credential program installed where the module starts it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "module.h"
#include "sandbox.h"

namespace wardm_test {

class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox &sb = Sandbox::get();
    if (!sb.ok()) GTEST_SKIP() << sb.why();
    if (rsa_.empty()) {
      rsa_ = sb.keygen("rsa", "ssh/ssh_host_rsa_key", true, 2048);
      dsa_ = sb.keygen("dsa", "dsa_host_key");
      other_ = sb.keygen("rsa", "other_key", true, 1024);
    }
    ASSERT_FALSE(rsa_.empty() || dsa_.empty() || other_.empty());
    write_file(sb.ssh("sshd_config"), "");
    known_hosts("nodeA,nodeA.example " + sb.pub_line(rsa_) + "\nnodeD " + sb.pub_line(dsa_) + "\n");
    ASSERT_EQ(wardm__init("t=600"), 0);
  }
  void known_hosts(const std::string &text) { write_file(Sandbox::get().ssh("ssh_known_hosts"), text); }
  // A token printed by the credential program, as text (without the newline).
  std::string program_token(const std::string &args = "") {
    Result r = run(Sandbox::get().built_program() + " " + args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::string binary_token() { return unb64(program_token()); }
  // A token of our own making, signed with `key` (default: the RSA host key).
  std::string made_token(const TokenSpec &spec, const std::string &key = "") {
    return sign_token(signed_part(spec), key.empty() ? rsa_ : key);
  }
  static int verify(const std::string &bytes, const char *user = "root") {
    Buf b(bytes);
    return wardm__verify_id_token(user, &b.d);
  }

  static inline std::string rsa_, dsa_, other_;
};

}  // namespace wardm_test
