// base64 through libcrypto's base64 filter over a memory buffer, without line breaks.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "module.h"

namespace wardm {
namespace {

struct BioChain {
  BIO *top = nullptr;  // the filter, once the chain is built
  BIO *mem = nullptr;
  BIO *b64 = nullptr;
  ~BioChain() {
    const Crypto &c = crypto();
    if (top) {
      c.BIO_free_all(top);
      return;
    }
    if (b64) c.BIO_free(b64);
    if (mem) c.BIO_free(mem);
  }
  int build() {
    const Crypto &c = crypto();
    if (!(b64 = c.BIO_new(c.BIO_f_base64()))) return 48;
    if (!(top = c.BIO_push(b64, mem))) return 49;
    c.BIO_set_flags(top, kBioFlagsBase64NoNl);
    return 0;
  }
};

int encode(int length, const void *input, wardm_idbuf_t output) {
  const Crypto &c = crypto();
  BioChain chain;
  if (!(chain.mem = c.BIO_new(c.BIO_s_mem()))) return 47;
  if (int rc = chain.build()) return rc;
  if (length < 0 || c.BIO_write(chain.top, input, length) != length) return 51;
  c.BIO_ctrl(chain.top, kBioCtrlFlush, 0, nullptr);
  char *data = nullptr;
  long n = c.BIO_ctrl(chain.mem, kBioCtrlInfo, 0, &data);
  if (n <= 0 || !data) return 151;
  size_t len = size_t(n);
  size_t size = data[len - 1] == '\0' ? len : len + 1;
  auto *text = static_cast<char *>(std::malloc(size));
  if (!text) return code(errno, 201);
  std::memcpy(text, data, len);
  text[size - 1] = '\0';
  output->iov_base = text;
  output->iov_len = size;
  return 0;
}

int decode(const char *text, wardm_idbuf_t output) {
  const Crypto &c = crypto();
  size_t n = std::strlen(text);
  auto *out = static_cast<unsigned char *>(std::malloc(n ? n : 1));
  if (!out) return code(errno, 301);
  BioChain chain;
  int rc = 0;
  size_t got = 0;
  if (n > size_t(INT32_MAX)) rc = 50;
  else if (!(chain.mem = c.BIO_new_mem_buf(text, int(n)))) rc = 47;
  else rc = chain.build();
  while (rc == 0 && got < n) {
    int r = c.BIO_read(chain.top, out + got, int(n - got));
    if (r <= 0) break;
    got += size_t(r);
  }
  if (rc == 0 && got == 0) rc = 50;
  if (rc) {
    wipe_free(out, n ? n : 1);
    return rc;
  }
  if (void *shrunk = std::realloc(out, got)) out = static_cast<unsigned char *>(shrunk);
  output->iov_base = out;
  output->iov_len = got;
  return 0;
}

}  // namespace

int _b64_dencode(int length, const void *input, wardm_idbuf_t output) {
  if (!input) {
    output->iov_base = nullptr;
    output->iov_len = 0;
    return 0;
  }
  if (length != 0) return encode(length, input, output);
  return decode(static_cast<const char *>(input), output);
}

}  // namespace wardm
