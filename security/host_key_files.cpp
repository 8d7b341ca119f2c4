// The host's private key: where sshd is told to find it, and the file forms we can read
// (protocol-1 RSA, PEM RSA, PEM DSA).
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module.h"

namespace wardm {

const char kOpensshKeyHint[] =
    "is in the OpenSSH private-key format, which cannot be read here; convert it to PEM "
    "with: ssh-keygen -p -m PEM -f";

int _read_config_param(const char *file, const char *name, std::string &value) {
  struct stat st {};
  if (stat(file, &st) != 0) return code(errno, 20);
  if (st.st_size == 0) return 21;
  if (st.st_size > 10240) return 121;
  FilePtr f(std::fopen(file, "r"));
  if (!f) return code(errno, 23);
  value.clear();
  const size_t nlen = std::strlen(name);
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  int rc = 0;
  while ((n = getline(&line, &cap, f.get())) > 0) {
    std::string_view l(line, size_t(n));
    if (l[0] == '#' || l[0] == '\n') continue;
    size_t i = l.find_first_not_of(" \t");
    if (i == std::string_view::npos) continue;
    l.remove_prefix(i);
    if (l.size() <= nlen || l.compare(0, nlen, name) != 0 || (l[nlen] != ' ' && l[nlen] != '\t'))
      continue;
    l.remove_prefix(nlen);
    l.remove_prefix(std::min(l.find_first_not_of(" \t"), l.size()));
    size_t len = 0;
    while (len < l.size() && std::isgraph(static_cast<unsigned char>(l[len]))) ++len;
    if (len == 0) rc = 22;
    else if (len > 4095) rc = 122;
    else value.assign(l.substr(0, len));
    break;
  }
  if (n < 0 && std::ferror(f.get())) rc = 24;
  std::free(line);
  return rc;
}

int _get_key_fname(char **path) {
  std::string value;
  if (_read_config_param(kSshdConfig, "HostKey", value) != 0 || value.empty())
    value = kDefaultHostKey;
  if (value.find('%') != std::string::npos) return code(EINVAL, 25);
  if (value[0] != '/') return 125;
  if (value.size() > 4094) return 26;
  struct stat st {};
  if (stat(value.c_str(), &st) != 0) return code(errno, 126);
  if (st.st_size == 0) return 27;
  if (!(*path = strdup(value.c_str()))) return 101;
  return 0;
}

namespace {

// Cursor over a protocol-1 key file; every read is checked against the end.
struct Rsa1Reader {
  const unsigned char *p, *end;
  bool ok = true;
  bool take(size_t n, const unsigned char *&out) {
    if (!ok || size_t(end - p) < n) return ok = false;
    out = p;
    p += n;
    return true;
  }
  uint32_t be(size_t n) {
    const unsigned char *b;
    if (!take(n, b)) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[i];
    return v;
  }
  BIGNUM *bignum() {
    uint32_t bits = be(2);
    const unsigned char *b;
    if (!take((bits + 7) / 8, b)) return nullptr;
    BIGNUM *bn = crypto().BN_bin2bn(b, int((bits + 7) / 8), nullptr);
    if (!bn) ok = false;
    return bn;
  }
};

constexpr char kRsa1Ident[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";  // with its NUL: 33 bytes
static_assert(sizeof kRsa1Ident == 33);

}  // namespace

RSA *_read_rsa1_private_key(FILE *f) {
  const Crypto &c = crypto();
  if (std::fseek(f, 0, SEEK_END) != 0) return nullptr;
  long size = std::ftell(f);
  if (size < 1 || size > 1048576 || std::fseek(f, 0, SEEK_SET) != 0) return nullptr;
  std::vector<unsigned char> data(static_cast<size_t>(size));
  struct Wipe {
    std::vector<unsigned char> &d;
    ~Wipe() { explicit_bzero(d.data(), d.size()); }
  } wipe{data};
  if (std::fread(data.data(), 1, data.size(), f) != data.size()) return nullptr;
  if (data.size() < sizeof kRsa1Ident || std::memcmp(data.data(), kRsa1Ident, sizeof kRsa1Ident))
    return nullptr;
  Rsa1Reader r{data.data() + sizeof kRsa1Ident, data.data() + data.size()};
  if (r.be(1) != 0) return nullptr;  // encrypted with a cipher
  r.be(4);
  r.be(4);  // bit count
  BnPtr n(r.bignum()), e(r.bignum());
  const unsigned char *comment, *check;
  uint32_t clen = r.be(4);
  r.take(clen, comment);
  if (!r.take(4, check) || check[0] != check[2] || check[1] != check[3]) return nullptr;
  BnPtr d(r.bignum()), iqmp(r.bignum()), q(r.bignum()), p(r.bignum());
  if (!r.ok) return nullptr;
  RsaPtr rsa(c.RSA_new());
  if (!rsa || !c.RSA_set0_key(rsa.get(), n.get(), e.get(), d.get())) return nullptr;
  n.release(), e.release(), d.release();
  if (!c.RSA_set0_factors(rsa.get(), p.get(), q.get())) return nullptr;
  p.release(), q.release();
  return rsa.release();
}

void read_host_private_key(FILE *f, bool allow_dsa, HostKey &key) {
  const Crypto &c = crypto();
  // An empty pass phrase: an encrypted key is refused instead of prompting.
  static char empty[] = "";
  key.rsa.reset(_read_rsa1_private_key(f));
  if (!key.rsa) {
    std::rewind(f);
    key.rsa.reset(c.PEM_read_RSAPrivateKey(f, nullptr, nullptr, empty));
  }
  if (!key.rsa && allow_dsa) {
    std::rewind(f);
    key.dsa.reset(c.PEM_read_DSAPrivateKey(f, nullptr, nullptr, empty));
  }
  if (key.rsa || key.dsa) return;
  static constexpr char kOpensshBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
  char head[sizeof kOpensshBegin] = {};
  std::rewind(f);
  key.openssh_format = std::fread(head, 1, sizeof head - 1, f) == sizeof head - 1 &&
                       std::strcmp(head, kOpensshBegin) == 0;
}

}  // namespace wardm
