/* Security module: identity tokens signed with the node's SSH host keys, session keys,
 * data signatures and credentials applied from a verified token.
 *
 * Every function returns 0 on success, else a code (errno or a callee's status) * 65536 +
 * a number naming the failing place.  Buffers are {base, length} descriptors allocated with
 * malloc and released with wardm__free_id_token or wardm__free_signature. */
#ifndef WARDM_H
#define WARDM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A buffer descriptor: the layout of struct iovec. */
typedef struct iovec wardm_idbuf_desc;
typedef wardm_idbuf_desc *wardm_idbuf_t;

/* Fixed head of an identity token (packed, host byte order).  After it come
 * uname[uname_len], ngroups (u16), groups (u32 x ngroups), rlimits (4 x {u64 soft, u64 hard}:
 * core, open files, locked memory, stack), skey_len (u16), skey[skey_len]; that is the signed
 * part of signed_len bytes, followed by sig_len (u16) and sig[sig_len]. */
typedef struct __attribute__((packed)) wardm_id_token {
  char magic[8];       /* "ossh_hba", no NUL */
  uint8_t flags;       /* WARDM_TKN_* */
  uint16_t signed_len; /* S */
  uint32_t nonce1;
  uint32_t nonce2;
  uint32_t time_hi;    /* creation time, seconds since the epoch */
  uint32_t time_lo;
  uint32_t uid;
  uint16_t uname_len;  /* L */
} wardm_id_token;

#define WARDM_TKN_MAGIC "ossh_hba"
#define WARDM_TKN_MAGIC_LEN 8
#define WARDM_TKN_HEAD_LEN 33
#define WARDM_TKN_VERSION 0x01
#define WARDM_TKN_VERSION_MASK 0x0f
#define WARDM_TKN_HAS_SKEY 0x10
#define WARDM_TKN_VERIFIED 0x20
#define WARDM_TKN_DSA 0x40
#define WARDM_TKN_RSA 0x80
#define WARDM_TKN_NLIMITS 4
#define WARDM_SESSION_KEY_LEN 16
#define WARDM_SIGNATURE_LEN 16

/* Builds and signs the token of the real user, with an optional session key text. */
int _generate_user_creds(const char *skey, wardm_idbuf_t token);

int wardm__init(const char *options);
void wardm__cleanup(void);
int wardm__get_id_token(const char *user, const char *host, wardm_idbuf_t token,
                        wardm_idbuf_t key);
int wardm__verify_id_token(const char *user, wardm_idbuf_t token);
int wardm__get_id_from_token(wardm_idbuf_t token, char *name, size_t *length);
int wardm__get_key_from_token(const char *user, wardm_idbuf_t token, unsigned char *key,
                              size_t *length);
int wardm__set_user_creds(wardm_idbuf_t token);
int wardm__sign_data(const unsigned char *key, int keylen, const wardm_idbuf_desc *data,
                     int count, wardm_idbuf_t signature);
int wardm__verify_data(const unsigned char *key, int keylen, const wardm_idbuf_desc *data,
                       int count, wardm_idbuf_t signature);
int wardm__free_id_token(wardm_idbuf_t token);
int wardm__free_signature(wardm_idbuf_t signature);

#ifdef __cplusplus
}
static_assert(sizeof(wardm_id_token) == WARDM_TKN_HEAD_LEN, "token head is 33 bytes");
#else
_Static_assert(sizeof(wardm_id_token) == WARDM_TKN_HEAD_LEN, "token head is 33 bytes");
#endif

#endif
