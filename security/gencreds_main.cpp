// wardel_ossh_gencreds: prints the signed identity token of the calling user in base64.
// Installed set-user-id to the super-user; the raised id serves only to read the host key.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module.h"

using namespace wardm;

namespace {

void usage(const char *argv0) {
  const char *slash = std::strrchr(argv0, '/');
  std::printf("Usage: %s [-k|--session-key] [key value]\n", slash ? slash : argv0);
}

// Exit statuses keep the low 8 bits of a code; a failure never leaves as 0.
int status_of(int rc) { return rc != 0 && (rc & 0xff) == 0 ? 1 : rc & 0xff; }

}  // namespace

int main(int argc, char **argv) {
  if (seteuid(getuid()) != 0) return 4;
  const char *argv0 = argc > 0 && argv[0] ? argv[0] : "wardel_ossh_gencreds";
  if (argc > 3) {
    std::printf("Error: too many arguments provided\n");
    usage(argv0);
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "-k") != 0 && std::strcmp(argv[1], "--session-key") != 0) {
    std::printf("Error: option %s not valid\n", argv[1]);
    usage(argv0);
    return 1;
  }
  WipedBuf key;
  if (argc == 3) {
    key.n = std::strlen(argv[2]) + 1;
    if (!(key.p = strdup(argv[2]))) return 2;
  } else if (argc == 2) {
    key.n = 8192;
    if (!(key.p = std::calloc(1, key.n))) return 2;
    char *line = static_cast<char *>(key.p);
    if (!std::fgets(line, int(key.n), stdin)) {
      std::printf("Error: failed to receive the session key\n");
      return 3;
    }
    line[std::strcspn(line, "\n")] = '\0';
  }

  // The library suffix is taken only from a caller whose privileges were not raised.
  char options[32] = "";
  if (const char *v = secure_getenv("TRASKSEC_OSSL_VERSION"))
    std::snprintf(options, sizeof options, "v=%s", v);
  if (int rc = wardm__init(options)) return status_of(rc);

  wardm_idbuf_desc token{};
  if (int rc = _generate_user_creds(static_cast<const char *>(key.p), &token)) {
    if (rc == 229) {
      char *fname = nullptr;
      if (_get_key_fname(&fname) == 0)
        std::fprintf(stderr, "Error: the host key %s %s %s\n", fname, kOpensshKeyHint, fname);
      std::free(fname);
    }
    return 4;
  }
  wardm_idbuf_desc text{};
  int rc = _b64_dencode(int(token.iov_len), token.iov_base, &text);
  if (rc == 0) std::puts(static_cast<char *>(text.iov_base));
  wipe_free(token.iov_base, token.iov_len);
  wipe_free(text.iov_base, text.iov_len);
  return status_of(rc);
}
