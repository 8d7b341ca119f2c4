/* A stand-in libcrypto that exports every name the module binds, except the one that
 * WARDM_STUB_NO_SHA1 or WARDM_STUB_NO_BIO_SET_FLAGS leaves out; used to check how the binding handles a missing function. */
#define WARDM_STUB(f) \
  int f(void) { return 0; }

#define WARDM_STUB_NAMES(X)                                                                 \
  X(BIO_f_base64) X(BIO_free) X(BIO_free_all) X(BIO_new) X(BIO_new_mem_buf) X(BIO_push)   \
  X(BIO_read) X(BIO_write) X(BN_bin2bn) X(BN_dec2bn) X(BN_free) X(DSA_free) X(DSA_new)    \
  X(DSA_sign) X(DSA_size) X(DSA_verify) X(PEM_read_DSAPrivateKey) X(PEM_read_RSAPrivateKey) \
  X(RSA_free) X(RSA_new) X(RSA_sign) X(RSA_size) X(RSA_verify) X(RSA_public_encrypt)      \
  X(RSA_private_decrypt) X(MD5_Init) X(MD5_Update) X(MD5_Final) X(AES_set_encrypt_key)    \
  X(AES_encrypt) X(BIO_s_mem) X(BIO_ctrl) X(OpenSSL_version_num) X(RSA_set0_key)          \
  X(RSA_set0_factors) X(DSA_set0_pqg) X(DSA_set0_key) X(SHA256)

WARDM_STUB_NAMES(WARDM_STUB)
#ifndef WARDM_STUB_NO_SHA1
WARDM_STUB(SHA1)
#endif
#ifndef WARDM_STUB_NO_BIO_SET_FLAGS
WARDM_STUB(BIO_set_flags)
#endif
