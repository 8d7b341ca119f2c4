// Host public keys from the known-hosts file: the line layout and the RSA and DSA key forms.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "module.h"

namespace wardm {
namespace {

// Turns lines of the known-hosts file into libcrypto public keys. for_each_known_host reads the
// file, split_known_host cuts a line into marker, hosts and key text, and the callback can hand
// that key text to the RSA or DSA reader. Those readers find the key-type word, decode the base64
// word after it and take the big numbers from the blob in their stored order. A KnownHost holds
// views into the line buffer, which the next read overwrites, so they must not outlive the
// callback. bind_crypto must have succeeded before a key is read.
bool blank(char c) { return c == ' ' || c == '\t'; }

// Words separated by blanks; a double-quoted part of a word may hold blanks.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (blank(s[i]) || s[i] == '\r' || s[i] == '\n')) ++i;
    if (i == s.size()) break;
    size_t start = i;
    bool quoted = false;
    while (i < s.size() && (quoted || !(blank(s[i]) || s[i] == '\r' || s[i] == '\n'))) {
      if (s[i] == '"') quoted = !quoted;
      ++i;
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// An SSH public-key blob: big-endian 32-bit lengths, each followed by that many bytes.
struct Blob {
  const unsigned char *p, *end;
  bool next(std::string_view &out) {
    if (end - p < 4) return false;
    uint32_t n = load_be32(p);
    p += 4;
    // Comparing n with the bytes left, before p moves, keeps the pointer inside the buffer even
    // for a length such as 0xffffffff.
    if (size_t(end - p) < n) return false;
    out = std::string_view(reinterpret_cast<const char *>(p), n);
    p += n;
    return true;
  }
  BIGNUM *bignum() {
    std::string_view v;
    if (!next(v) || v.size() > 16384) return nullptr;
    return crypto().BN_bin2bn(reinterpret_cast<const unsigned char *>(v.data()), int(v.size()),
                              nullptr);
  }
};

// Decodes the word after the key-type word `type` into its blob and checks the type name.
bool key_blob(std::string_view key, std::string_view type, std::string &bytes, Blob &blob) {
  auto w = words(key);
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] != type) continue;
    std::string text(w[i + 1]);
    wardm_idbuf_desc out{};
    if (_b64_dencode(0, text.c_str(), &out) != 0) return false;
    bytes.assign(static_cast<char *>(out.iov_base), out.iov_len);
    std::free(out.iov_base);
    // The blob points into bytes, so the caller must keep that string alive and unchanged while it
    // takes fields.
    blob = {reinterpret_cast<const unsigned char *>(bytes.data()),
            reinterpret_cast<const unsigned char *>(bytes.data()) + bytes.size()};
    std::string_view name;
    return blob.next(name) && name == type;
  }
  return false;
}

bool decimal(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

BIGNUM *dec_bignum(std::string_view w) {
  if (!decimal(w) || w.size() > 8192) return nullptr;
  std::string s(w);
  BIGNUM *bn = nullptr;
  // BN_dec2bn returns how many digits it took, so a result other than the full length is a
  // failure.
  if (crypto().BN_dec2bn(&bn, s.c_str()) != int(s.size())) {
    if (bn) crypto().BN_free(bn);
    return nullptr;
  }
  return bn;
}

RSA *make_rsa(BnPtr n, BnPtr e) {
  const Crypto &c = crypto();
  if (!n || !e) return nullptr;
  RsaPtr rsa(c.RSA_new());
  if (!rsa || !c.RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr)) return nullptr;
  // RSA_set0_key takes over the numbers only on success; until then the smart pointers still free
  // them.
  n.release(), e.release();
  return rsa.release();
}

}  // namespace

bool split_known_host(std::string_view line, KnownHost &out) {
  out = {};
  while (!line.empty() && blank(line[0])) line.remove_prefix(1);
  if (line.empty() || line[0] == '#') return false;
  auto field = [&line]() {
    size_t end = 0;
    while (end < line.size() && !blank(line[end]) && line[end] != '\n') ++end;
    std::string_view f = line.substr(0, end);
    line.remove_prefix(end);
    bool more = !line.empty() && blank(line[0]);
    while (!line.empty() && blank(line[0])) line.remove_prefix(1);
    return std::make_pair(f, more);
  };
  auto [first, more] = field();
  if (!first.empty() && first[0] == '@') {
    out.marker = first;
    if (!more) return false;
    std::tie(first, more) = field();
  }
  if (!more || first.empty()) return false;
  out.hosts = first;
  out.key = line;
  return true;
}

RSA *_read_rsa_public_key(std::string_view key) {
  std::string bytes;
  Blob blob{};
  if (key_blob(key, "ssh-rsa", bytes, blob)) {
    // The blob stores the exponent before the modulus, and separate statements fix that order;
    // make_rsa takes them the other way round.
    BnPtr e(blob.bignum());
    BnPtr n(blob.bignum());
    return make_rsa(std::move(n), std::move(e));
  }
  // Protocol-1 form: bit count, exponent and modulus in decimal.
  auto w = words(key);
  for (size_t i = 0; i < w.size(); ++i) {
    // The first word that starts with a digit must be the bit count: in "1024 35 9973" the
    // exponent is 35 and the modulus 9973. Words are never empty, so [0] exists.
    if (!std::isdigit(static_cast<unsigned char>(w[i][0]))) continue;
    if (i + 2 >= w.size() || !decimal(w[i]) || std::strtol(std::string(w[i]).c_str(), nullptr, 10) <= 0)
      return nullptr;
    BnPtr e(dec_bignum(w[i + 1]));
    BnPtr n(dec_bignum(w[i + 2]));
    return make_rsa(std::move(n), std::move(e));
  }
  return nullptr;
}

DSA *_read_dsa_public_key(std::string_view key) {
  const Crypto &c = crypto();
  std::string bytes;
  Blob blob{};
  if (!key_blob(key, "ssh-dss", bytes, blob)) return nullptr;
  BnPtr p(blob.bignum()), q(blob.bignum()), g(blob.bignum()), y(blob.bignum());
  if (!p || !q || !g || !y) return nullptr;
  DsaPtr dsa(c.DSA_new());
  if (!dsa || !c.DSA_set0_pqg(dsa.get(), p.get(), q.get(), g.get())) return nullptr;
  // The key owns these three from here on. Releasing them before the next call avoids a double
  // free if DSA_set0_key fails.
  p.release(), q.release(), g.release();
  if (!c.DSA_set0_key(dsa.get(), y.get(), nullptr)) return nullptr;
  y.release();
  return dsa.release();
}

int for_each_known_host(size_t maxlen, const std::function<bool(const KnownHost &)> &f) {
  FilePtr file(std::fopen(kKnownHosts, "r"));
  if (!file) return errno ? errno : ENOENT;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  // getline may move the buffer, so the owner keeps the address of line and frees whatever it
  // points to at the end.
  std::unique_ptr<char *, void (*)(char **)> owner(&line, [](char **l) { std::free(*l); });
  while ((n = getline(&line, &cap, file.get())) > 0) {
    // The newline does not count towards maxlen: with 8191, a read of 8192 bytes passes only if
    // its last byte is the newline.
    if (size_t(n) > maxlen + 1 || (size_t(n) == maxlen + 1 && line[n - 1] != '\n')) continue;
    KnownHost kh;
    if (split_known_host(std::string_view(line, size_t(n)), kh) && f(kh)) break;
  }
  return 0;
}

}  // namespace wardm
