// Signatures of data with a session key (the MD5 digest of the data, encrypted as one AES
// block) and the release of buffers the module handed out.
#include <cerrno>
#include <cstdlib>

#include "module.h"

using namespace wardm;

namespace {

// MD5 and AES records of libcrypto, sized generously and aligned for either.
struct alignas(16) Md5Ctx {
  unsigned char bytes[128];
};
struct alignas(16) AesKey {
  unsigned char bytes[256];
};

int _generate_md5_digest(const wardm_idbuf_desc *data, int count, unsigned char md[16]) {
  const Crypto &c = crypto();
  Md5Ctx ctx{};
  if (c.MD5_Init(&ctx) != 1) return 58;
  for (int i = 0; i < count; ++i)
    if (c.MD5_Update(&ctx, data[i].iov_base, data[i].iov_len) != 1) return 59;
  if (c.MD5_Final(md, &ctx) != 1) return 60;
  return 0;
}

}  // namespace

extern "C" int wardm__sign_data(const unsigned char *key, int keylen, const wardm_idbuf_desc *data,
                                int count, wardm_idbuf_t signature) {
  if (!data || count <= 0 || !signature) return 57;
  if (!crypto().MD5_Init) return 58;  // the module was not started
  const Crypto &c = crypto();
  unsigned char md[16];
  if (int rc = _generate_md5_digest(data, count, md)) return rc;
  AesKey aes{};
  if (int r = c.AES_set_encrypt_key(key, keylen * 8, &aes)) return code(r, 82);
  auto *sig = static_cast<unsigned char *>(std::malloc(WARDM_SIGNATURE_LEN));
  if (!sig) {
    explicit_bzero(&aes, sizeof aes);
    return 1601;
  }
  c.AES_encrypt(md, sig, &aes);
  explicit_bzero(&aes, sizeof aes);
  signature->iov_base = sig;
  signature->iov_len = WARDM_SIGNATURE_LEN;
  return 0;
}

extern "C" int wardm__verify_data(const unsigned char *key, int keylen,
                                  const wardm_idbuf_desc *data, int count,
                                  wardm_idbuf_t signature) {
  if (!signature || !signature->iov_base || signature->iov_len != WARDM_SIGNATURE_LEN) return 56;
  wardm_idbuf_desc mine{};
  if (int rc = wardm__sign_data(key, keylen, data, count, &mine)) return rc;
  const bool same = ct_equal(mine.iov_base, signature->iov_base, WARDM_SIGNATURE_LEN);
  wipe_free(mine.iov_base, mine.iov_len);
  return same ? 0 : 84;
}

namespace {
int release(wardm_idbuf_t b, int fault) {
  if (!b || !b->iov_base || b->iov_len == 0) return fault;
  wipe_free(b->iov_base, b->iov_len);
  b->iov_base = nullptr;
  b->iov_len = 0;
  return 0;
}
}  // namespace

extern "C" int wardm__free_id_token(wardm_idbuf_t token) { return release(token, 1004); }
extern "C" int wardm__free_signature(wardm_idbuf_t signature) { return release(signature, 156); }
