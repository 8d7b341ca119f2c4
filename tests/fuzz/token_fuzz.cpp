// Fuzz target: verification of identity tokens. The first byte of an input says what the
// token is:
//   0  the rest of the input, as it is
//   1  a valid token made at start-up with the rest as edits: (16-bit offset, byte) pairs
//   2  the valid token cut to the 16-bit length that follows, with the rest appended
//   3  as 1, handed over as its base64 text
// A token that differs from the valid one must be refused by every function that reads
// one; the module runs over host keys of its own in a private mount namespace (root only).
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "module.h"
#include "sandbox.h"
#include "wardm.h"

namespace {

using wardm_test::Buf;

std::string g_valid;

// The same token as the valid one but for the verified mark, which verification sets.
bool same_token(const std::string &t) {
  if (t.size() < g_valid.size()) return false;
  for (size_t i = 0; i < g_valid.size(); ++i)
    if (t[i] != g_valid[i] && !(i == 8 && ((t[i] ^ g_valid[i]) & ~WARDM_TKN_VERIFIED) == 0))
      return false;
  return true;
}

void expect_refused(const std::string &token, const char *form) {
  Buf a(token), b(token), c(token), d(token);
  char name[64];
  size_t len = sizeof name;
  unsigned char key[16];
  size_t klen = sizeof key;
  if (wardm__verify_id_token("root", &a.d) == 0) fuzz::fault("a changed token (%s) was verified", form);
  if (wardm__get_id_from_token(&b.d, name, &len) == 0) fuzz::fault("a changed token (%s) gave a name", form);
  if (wardm__get_key_from_token(nullptr, &c.d, key, &klen) == 0)
    fuzz::fault("a changed token (%s) gave a session key", form);
  if (wardm__set_user_creds(&d.d) == 0) fuzz::fault("a changed token (%s) set credentials", form);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz::enter_work_dir("token", argc, argv);
  wardm_test::Sandbox &sb = wardm_test::Sandbox::get();
  if (!sb.ok()) fuzz::cannot_run(("no private view of the SSH files: " + sb.why()).c_str());
  const std::string key = sb.keygen("rsa", "ssh/ssh_host_rsa_key", true, 2048);
  wardm_test::write_file(sb.ssh("sshd_config"), "");
  wardm_test::write_file(sb.ssh("ssh_known_hosts"), "nodeA " + sb.pub_line(key) + "\n");
  if (key.empty() || wardm__init("t=600") != 0) fuzz::fault("the module does not start");
  wardm_idbuf_desc made{};
  if (_generate_user_creds("c2Vzc2lvbiBrZXkgdGV4dA==", &made) != 0) fuzz::fault("no valid token");
  g_valid.assign(static_cast<char *>(made.iov_base), made.iov_len);
  wardm__free_id_token(&made);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string token;
  const int mode = data[0] % 4;
  switch (mode) {
    case 0:
      token = rest;
      break;
    case 2: {
      const size_t cut = rest.size() >= 2 ? (static_cast<uint8_t>(rest[0]) | static_cast<uint8_t>(rest[1]) << 8) : 0;
      token = g_valid.substr(0, cut) + (rest.size() > 2 ? rest.substr(2) : "");
      break;
    }
    default:
      token = g_valid;
      for (size_t i = 0; i + 3 <= rest.size(); i += 3) {
        const size_t at = static_cast<uint8_t>(rest[i]) | static_cast<uint8_t>(rest[i + 1]) << 8;
        token[at % token.size()] = rest[i + 2];
      }
  }
  if (mode != 0 && same_token(token)) return 0;
  if (mode == 3) {
    wardm_idbuf_desc text{};
    if (wardm::_b64_dencode(static_cast<int>(token.size()), token.data(), &text) != 0) return 0;
    token.assign(static_cast<char *>(text.iov_base), text.iov_len);  // without a NUL after it
    std::free(text.iov_base);
    expect_refused(token, "as text");
    return 0;
  }
  expect_refused(token, mode == 0 ? "raw" : mode == 1 ? "edited" : "cut");
  return 0;
}
