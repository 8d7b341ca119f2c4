// A private view of the host's SSH directory and of the installation directory for one test
// process: a mount namespace of its own with a temporary directory bound over the module's
// SSH directory and a tmpfs over the top of the installation directory.  The machine's own
// files are never touched.  Needs root (the tests run as root in CI); otherwise tests skip.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wardm.h"

namespace wardm_test {

// A malloc'd copy of bytes, released by the module's own free function.
struct Buf {
  wardm_idbuf_desc d{};
  Buf() = default;
  explicit Buf(const std::string &bytes) {
    d.iov_base = std::malloc(bytes.size() ? bytes.size() : 1);
    std::memcpy(d.iov_base, bytes.data(), bytes.size());
    d.iov_len = bytes.size();
  }
  Buf(const Buf &) = delete;
  ~Buf() {
    if (d.iov_base && wardm__free_id_token(&d) != 0) std::free(d.iov_base);  // empty buffers
  }
  std::string str() const { return std::string(static_cast<char *>(d.iov_base), d.iov_len); }
  unsigned char *bytes() { return static_cast<unsigned char *>(d.iov_base); }
};

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

class Sandbox {
 public:
  static Sandbox &get();
  bool ok() const { return ok_; }
  const std::string &why() const { return why_; }

  const std::string &dir() const { return dir_; }          // private scratch (mode 0755)
  std::string ssh(const std::string &f) const;             // file in the bound SSH directory
  std::string program() const;                             // installed credential program
  std::string built_program() const;                       // the program of the build tree

  // ssh-keygen -t <type> [-m PEM] into the scratch directory; returns the private key path.
  std::string keygen(const std::string &type, const std::string &name, bool pem = true,
                     int bits = 0);
  // The .pub file of a key as one line.
  std::string pub_line(const std::string &key) const;
  // The public key of a private key file in PEM (for openssl pkeyutl).
  std::string pub_pem(const std::string &key);

 private:
  Sandbox();
  bool ok_ = false;
  std::string why_, dir_;
};

void write_file(const std::string &path, const std::string &content, int mode = 0644);
std::string read_file(const std::string &path);
// Runs a shell command line; stdin from `input` (empty: /dev/null).
Result run(const std::string &cmd, const std::string &input = "");
std::string quote(const std::string &s);

// base64 without line breaks, through the system's base64 tool (independent of the module).
std::string b64(const std::string &bytes);
std::string unb64(const std::string &text);

// Token fields for tokens built by the tests themselves.
struct TokenSpec {
  std::string name = "root";
  uint32_t uid = 0;
  std::vector<uint32_t> groups = {0};
  uint64_t time = 0;  // 0: now
  std::string skey;
  uint8_t flags = WARDM_TKN_VERSION | WARDM_TKN_RSA;
  uint64_t limits[4][2] = {};
};
std::string signed_part(const TokenSpec &t);
// Signs with `key` (openssl dgst -sha1 -sign) and appends sig_len and sig.
std::string sign_token(const std::string &signed_part, const std::string &key);

// A token taken apart by the tests (no checks beyond the buffer's end).
struct Fields {
  wardm_id_token head{};
  std::string name, skey, sig;
  std::vector<uint32_t> groups;
  uint64_t limits[4][2] = {};
  size_t S = 0;
};
bool parse_fields(const std::string &tok, Fields &f);

}  // namespace wardm_test
