// The libcrypto functions the security module uses, bound by name at run time.
#pragma once

#include <cstddef>
#include <cstdio>

namespace wardm {

// Opaque libcrypto objects; only pointers to them cross the binding.
using BIO = void;
using BIO_METHOD = void;
using BIGNUM = void;
using RSA = void;
using DSA = void;
using pem_cb = int (*)(char *, int, int, void *);

constexpr int kNidSha1 = 64;
constexpr int kRsaPkcs1Padding = 1;
constexpr int kBioFlagsBase64NoNl = 0x100;
constexpr int kBioCtrlInfo = 3;
constexpr int kBioCtrlFlush = 11;

struct Crypto {
  BIO_METHOD *(*BIO_f_base64)();
  int (*BIO_free)(BIO *);
  void (*BIO_free_all)(BIO *);
  BIO *(*BIO_new)(const BIO_METHOD *);
  BIO *(*BIO_new_mem_buf)(const void *, int);
  BIO *(*BIO_push)(BIO *, BIO *);
  int (*BIO_read)(BIO *, void *, int);
  int (*BIO_write)(BIO *, const void *, int);
  BIGNUM *(*BN_bin2bn)(const unsigned char *, int, BIGNUM *);
  int (*BN_dec2bn)(BIGNUM **, const char *);
  void (*BN_free)(BIGNUM *);
  void (*DSA_free)(DSA *);
  DSA *(*DSA_new)();
  int (*DSA_sign)(int, const unsigned char *, int, unsigned char *, unsigned int *, DSA *);
  int (*DSA_size)(const DSA *);
  int (*DSA_verify)(int, const unsigned char *, int, const unsigned char *, int, DSA *);
  DSA *(*PEM_read_DSAPrivateKey)(FILE *, DSA **, pem_cb, void *);
  RSA *(*PEM_read_RSAPrivateKey)(FILE *, RSA **, pem_cb, void *);
  void (*RSA_free)(RSA *);
  RSA *(*RSA_new)();
  int (*RSA_sign)(int, const unsigned char *, unsigned int, unsigned char *, unsigned int *,
                  RSA *);
  int (*RSA_size)(const RSA *);
  int (*RSA_verify)(int, const unsigned char *, unsigned int, const unsigned char *,
                    unsigned int, RSA *);
  int (*RSA_public_encrypt)(int, const unsigned char *, unsigned char *, RSA *, int);
  int (*RSA_private_decrypt)(int, const unsigned char *, unsigned char *, RSA *, int);
  unsigned char *(*SHA1)(const unsigned char *, size_t, unsigned char *);
  int (*MD5_Init)(void *);
  int (*MD5_Update)(void *, const void *, size_t);
  int (*MD5_Final)(unsigned char *, void *);
  int (*AES_set_encrypt_key)(const unsigned char *, int, void *);
  void (*AES_encrypt)(const unsigned char *, unsigned char *, const void *);
  BIO_METHOD *(*BIO_s_mem)();
  long (*BIO_ctrl)(BIO *, int, long, void *);
  unsigned long (*SSLeay)();
  void (*BIO_set_flags)(BIO *, int);
  // Setters and digests that libcrypto 1.1 and later need for opaque keys.
  int (*RSA_set0_key)(RSA *, BIGNUM *, BIGNUM *, BIGNUM *);
  int (*RSA_set0_factors)(RSA *, BIGNUM *, BIGNUM *);
  int (*DSA_set0_pqg)(DSA *, BIGNUM *, BIGNUM *, BIGNUM *);
  int (*DSA_set0_key)(DSA *, BIGNUM *, BIGNUM *);
  unsigned char *(*SHA256)(const unsigned char *, size_t, unsigned char *);
};

// The bound functions; valid once bind_crypto has returned 0.
const Crypto &crypto();

// Opens "libcrypto.so[.<version>]" and binds every function; 0, 72 or 73.
int bind_crypto(const char *version);

// Number of names the binding looks up, in table order (for tests of the table).
size_t crypto_table_size();
const char *crypto_table_name(size_t i);

}  // namespace wardm
