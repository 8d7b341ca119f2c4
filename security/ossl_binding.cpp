// Binds libcrypto by name: the library is chosen at run time (an optional version suffix)
// and every function the module needs is looked up in a fixed order.
#include "ossl_binding.h"

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace wardm {
namespace {

Crypto g_crypto{};
void *g_handle = nullptr;

// Before libcrypto 1.1 BIO_set_flags was a macro over the public BIO record, whose flags
// field followed method, callback, cb_arg, init and shutdown.
struct LegacyBio {
  void *method;
  void *callback;
  char *cb_arg;
  int init;
  int shutdown;
  int flags;
};

void _fp_BIO_set_flags(BIO *b, int flags) { static_cast<LegacyBio *>(b)->flags |= flags; }

struct func_doublet_desc {
  const char *fncname;
  const char *alt_name;  // looked up when fncname is absent
  size_t offset;         // of the function's slot in Crypto
};

#define WARDM_SLOT(f) #f, nullptr, offsetof(Crypto, f)
constexpr std::array<func_doublet_desc, 40> ossl_fncstble{{
    {WARDM_SLOT(BIO_f_base64)},
    {WARDM_SLOT(BIO_free)},
    {WARDM_SLOT(BIO_free_all)},
    {WARDM_SLOT(BIO_new)},
    {WARDM_SLOT(BIO_new_mem_buf)},
    {WARDM_SLOT(BIO_push)},
    {WARDM_SLOT(BIO_read)},
    {WARDM_SLOT(BIO_write)},
    {WARDM_SLOT(BN_bin2bn)},
    {WARDM_SLOT(BN_dec2bn)},
    {WARDM_SLOT(BN_free)},
    {WARDM_SLOT(DSA_free)},
    {WARDM_SLOT(DSA_new)},
    {WARDM_SLOT(DSA_sign)},
    {WARDM_SLOT(DSA_size)},
    {WARDM_SLOT(DSA_verify)},
    {WARDM_SLOT(PEM_read_DSAPrivateKey)},
    {WARDM_SLOT(PEM_read_RSAPrivateKey)},
    {WARDM_SLOT(RSA_free)},
    {WARDM_SLOT(RSA_new)},
    {WARDM_SLOT(RSA_sign)},
    {WARDM_SLOT(RSA_size)},
    {WARDM_SLOT(RSA_verify)},
    {WARDM_SLOT(RSA_public_encrypt)},
    {WARDM_SLOT(RSA_private_decrypt)},
    {WARDM_SLOT(SHA1)},
    {WARDM_SLOT(MD5_Init)},
    {WARDM_SLOT(MD5_Update)},
    {WARDM_SLOT(MD5_Final)},
    {WARDM_SLOT(AES_set_encrypt_key)},
    {WARDM_SLOT(AES_encrypt)},
    {WARDM_SLOT(BIO_s_mem)},
    {WARDM_SLOT(BIO_ctrl)},
    {"SSLeay", "OpenSSL_version_num", offsetof(Crypto, SSLeay)},
    {WARDM_SLOT(BIO_set_flags)},
    {WARDM_SLOT(RSA_set0_key)},
    {WARDM_SLOT(RSA_set0_factors)},
    {WARDM_SLOT(DSA_set0_pqg)},
    {WARDM_SLOT(DSA_set0_key)},
    {WARDM_SLOT(SHA256)},
}};
#undef WARDM_SLOT

static_assert(sizeof(Crypto) == ossl_fncstble.size() * sizeof(void (*)()), "one slot per entry");

}  // namespace

const Crypto &crypto() { return g_crypto; }

size_t crypto_table_size() { return ossl_fncstble.size(); }
const char *crypto_table_name(size_t i) { return i < ossl_fncstble.size() ? ossl_fncstble[i].fncname : nullptr; }

int bind_crypto(const char *version) {
  char libname[4096 + 16] = "libcrypto.so";
  if (version && *version) {
    std::strcat(libname, ".");
    std::strncat(libname, version, 4071);
  }
  void *handle = dlopen(libname, RTLD_NOW);
  if (!handle) {
    dlerror();
    return 73;
  }
  Crypto bound{};
  auto *slots = reinterpret_cast<unsigned char *>(&bound);
  for (const func_doublet_desc &e : ossl_fncstble) {
    void *sym = dlsym(handle, e.fncname);
    if (!sym && e.alt_name) sym = dlsym(handle, e.alt_name);
    if (!sym && e.offset == offsetof(Crypto, BIO_set_flags)) {
      bound.BIO_set_flags = _fp_BIO_set_flags;
      continue;
    }
    if (!sym) {
      dlerror();
      dlclose(handle);
      return 72;
    }
    std::memcpy(slots + e.offset, &sym, sizeof sym);
  }
  dlerror();
  g_crypto = bound;
  g_handle = handle;  // kept open for the life of the process
  return 0;
}

}  // namespace wardm
