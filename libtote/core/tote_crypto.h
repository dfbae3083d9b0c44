/*
 * Message digests through libcrypto, loaded on first use (see
 * core/tote_dynlib.h).  The calls mirror the libcrypto functions of the
 * same name after the prefix; while the library cannot be loaded they fail
 * as those functions fail (null, 0), and __tote_crypto_require() puts the
 * reason on a handle.  The header types come from the development
 * headers; nothing here links against the library.
 */
#ifndef TOTE_CRYPTO_H_INCLUDED
#define TOTE_CRYPTO_H_INCLUDED

#include <cstddef>

#include <openssl/evp.h>

struct tote;

/* TOTE_OK when libcrypto is usable (loading it on the first call), else
 * TOTE_FATAL with the reason set on a (when not null). */
int __tote_crypto_require(struct tote *a);

const EVP_MD *__tote_EVP_get_digestbyname(const char *name);
const EVP_MD *__tote_EVP_md5(void);
const EVP_MD *__tote_EVP_sha1(void);
EVP_MD_CTX *__tote_EVP_MD_CTX_new(void);
void __tote_EVP_MD_CTX_free(EVP_MD_CTX *context);
int __tote_EVP_DigestInit_ex(EVP_MD_CTX *context, const EVP_MD *type, ENGINE *engine);
int __tote_EVP_DigestUpdate(EVP_MD_CTX *context, const void *data, size_t count);
int __tote_EVP_DigestFinal_ex(EVP_MD_CTX *context, unsigned char *digest, unsigned int *length);

#endif
