// Client side: asks the credential program for a token, optionally with a fresh session key
// wrapped with the target host's RSA public key.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "module.h"

extern char **environ;

namespace wardm {
namespace {

int _generate_session_key(RSA *rsa, unsigned char raw[WARDM_SESSION_KEY_LEN], wardm_idbuf_t text) {
  const Crypto &c = crypto();
  for (int i = 0; i < 4; ++i) {
    uint32_t v;
    if (int rc = _prng_random(&v)) return rc;
    std::memcpy(raw + 4 * i, &v, 4);
    explicit_bzero(&v, sizeof v);
  }
  const int size = c.RSA_size(rsa);
  if (size <= 0) return 51;
  std::vector<unsigned char> wrapped;
  try {
    wrapped.resize(2 * size_t(size));
  } catch (...) {
    return code(ENOMEM, 501);
  }
  int n = c.RSA_public_encrypt(WARDM_SESSION_KEY_LEN, raw, wrapped.data(), rsa, kRsaPkcs1Padding);
  if (n <= 0) return 51;
  return _b64_dencode(n, wrapped.data(), text);
}

bool base64_text(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                    ch == '+' || ch == '/' || ch == '=';
    if (!ok) return false;
  }
  return true;
}

// Whether the program's line decodes to something with the token's magic.
bool looks_like_token(const std::string &text) {
  wardm_idbuf_desc out{};
  if (!base64_text(text) || _b64_dencode(0, text.c_str(), &out) != 0) return false;
  bool ok = out.iov_len >= WARDM_TKN_HEAD_LEN &&
            std::memcmp(out.iov_base, WARDM_TKN_MAGIC, WARDM_TKN_MAGIC_LEN) == 0;
  wipe_free(out.iov_base, out.iov_len);
  return ok;
}

// Runs the credential program directly (no shell), its standard output on a pipe, and reads
// all it prints.  Returns 0 with the output, or a code.
int run_credential_program(const char *wrapped_key, std::string &output) {
  std::vector<std::string> env_store;
  std::vector<char *> argv, envp;
  try {
    argv = {const_cast<char *>(kCredProgram)};
    if (wrapped_key) {
      argv.push_back(const_cast<char *>("-k"));
      argv.push_back(const_cast<char *>(wrapped_key));
    }
    argv.push_back(nullptr);
    env_store.push_back("LANG=C");
    if (osslversion) env_store.push_back(std::string("TRASKSEC_OSSL_VERSION=") + osslversion);
    for (char **e = environ; e && *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("LANG=") || (osslversion && v.starts_with("TRASKSEC_OSSL_VERSION=")))
        continue;
      envp.push_back(*e);
    }
    for (std::string &s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
  } catch (...) {
    return code(ENOMEM, 1101);
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return code(errno, 17);
  Fd out(fds[0]), in(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd, STDOUT_FILENO);
  pid_t pid = 0;
  int err = posix_spawn(&pid, kCredProgram, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  in.reset();
  if (err) return code(err, 17);
  // The child is always waited for, also when this thread is cancelled while reading.
  struct Reaper {
    pid_t pid;
    int status = 0;
    bool done = false;
    int wait() {
      while (!done && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      done = true;
      return status;
    }
    ~Reaper() { wait(); }
  } child{pid};
  int rc = 0;
  size_t got = 0;
  std::vector<char> buf;
  try {
    buf.resize(4097);
  } catch (...) {
    rc = code(ENOMEM, 1201);
  }
  while (rc == 0) {
    if (got == buf.size()) {
      try {
        buf.resize(buf.size() + 4096);
      } catch (...) {
        rc = code(ENOMEM, 1301);
        break;
      }
    }
    ssize_t n = read(out.fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = code(errno, 18);
    if (n <= 0) break;
    got += size_t(n);
  }
  out.reset();
  const int status = child.wait();
  if (rc) return rc;
  // A failed program or an empty line is never taken for a token.
  if (WIFSIGNALED(status)) return code(WTERMSIG(status), 217);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return code(WEXITSTATUS(status), 117);
  if (got == 0) return 118;
  output.assign(buf.data(), got);
  return 0;
}

}  // namespace
}  // namespace wardm

using namespace wardm;

extern "C" int wardm__get_id_token(const char *, const char *host, wardm_idbuf_t token,
                                   wardm_idbuf_t key) {
  if (!token) return 4;
  if (!host) host = thostname;
  if (!host) return 85;
  if (!crypto().SHA1) return 73;

  unsigned char raw[WARDM_SESSION_KEY_LEN];
  struct Wipe {
    unsigned char *p;
    ~Wipe() { explicit_bzero(p, WARDM_SESSION_KEY_LEN); }
  } wipe_raw{raw};
  wardm_idbuf_desc wrapped{};
  std::unique_ptr<void, decltype(&std::free)> wrapped_owner(nullptr, &std::free);
  if (key) {
    const std::string_view target(host);
    for_each_known_host(16383, [&](const KnownHost &kh) {
      if (!kh.marker.empty()) return false;  // revoked keys and authorities are no host keys
      std::string_view names = kh.hosts;
      bool match = false;
      while (!names.empty() && !match) {
        size_t comma = names.find(',');
        match = names.substr(0, comma) == target;
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
      }
      if (!match) return false;
      RsaPtr rsa(_read_rsa_public_key(kh.key));
      if (!rsa || _generate_session_key(rsa.get(), raw, &wrapped) != 0) return false;
      wrapped_owner.reset(wrapped.iov_base);
      return true;
    });
  }

  std::string out;
  if (int rc = run_credential_program(static_cast<const char *>(wrapped.iov_base), out)) return rc;
  if (out.back() == '\n') out.pop_back();
  if (!looks_like_token(out)) return 118;

  auto *text = static_cast<char *>(std::malloc(out.size() + 1));
  if (!text) return code(errno, 1201);
  std::memcpy(text, out.c_str(), out.size() + 1);
  unsigned char *raw_copy = nullptr;
  if (wrapped.iov_base) {
    raw_copy = static_cast<unsigned char *>(std::malloc(WARDM_SESSION_KEY_LEN));
    if (!raw_copy) {
      int err = errno;
      std::free(text);
      return code(err, 1401);
    }
    std::memcpy(raw_copy, raw, WARDM_SESSION_KEY_LEN);
  }
  token->iov_base = text;
  token->iov_len = out.size() + 1;
  if (key) {  // no usable host key for the target: no session key
    key->iov_base = raw_copy;
    key->iov_len = raw_copy ? WARDM_SESSION_KEY_LEN : 0;
  }
  return 0;
}
