/*
 * libcrypto on first use: the digest functions the xar reader and the
 * mtree writer call, resolved from the soname the build found.
 */
#include "core/tote_crypto.h"

#include "core/tote_dynlib.h"
#include "core/tote_private.h"

#ifndef TOTE_LIBCRYPTO_SONAME
// Forwards digest calls to libcrypto functions found at run time. The first call of any wrapper
// loads the library and fills a table of function pointers, which later calls share; each wrapper
// tests the loaded flag before it uses a pointer. __tote_crypto_require() goes through the same
// table, so a caller can learn the reason for a failure that the wrappers show only as null or 0.
#define TOTE_LIBCRYPTO_SONAME "libcrypto.so.3"
#endif

namespace {

// decltype takes the signatures from the OpenSSL headers without evaluating the functions, so the
// pointer types match and no link-time reference arises.
struct crypto_functions {
  tote_dynlib library;
  decltype(&EVP_get_digestbyname) get_digestbyname = nullptr;
  decltype(&EVP_md5) md5 = nullptr;
  decltype(&EVP_sha1) sha1 = nullptr;
  decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
};

// Gives the address of a typed function pointer as the untyped slot that the loader writes to.
template <class Function>
void **slot(Function &function) {
  return reinterpret_cast<void **>(&function);
}

crypto_functions load() {
  crypto_functions f;
  const tote_dynlib_symbol symbols[] = {
      {"EVP_get_digestbyname", slot(f.get_digestbyname)},
      {"EVP_md5", slot(f.md5)},
      {"EVP_sha1", slot(f.sha1)},
      {"EVP_MD_CTX_new", slot(f.ctx_new)},
      {"EVP_MD_CTX_free", slot(f.ctx_free)},
      {"EVP_DigestInit_ex", slot(f.init)},
      {"EVP_DigestUpdate", slot(f.update)},
      {"EVP_DigestFinal_ex", slot(f.final)},
  };
  // The slots point into the local f, so they must be filled before f is returned; the symbol
  // array must not be used after this call.
  __tote_dynlib_load(f.library, "libcrypto", TOTE_LIBCRYPTO_SONAME, symbols,
                     sizeof symbols / sizeof symbols[0]);
  return f;
}

/* Loaded once, by whichever thread asks first. */
const crypto_functions &crypto() {
  // C++ runs this initializer once and makes other threads wait for it. A failed load is kept as
  // well: load() does not run again.
  static const crypto_functions functions = load();
  return functions;
}

}  // namespace

int __tote_crypto_require(struct tote *a) { return __tote_dynlib_require(crypto().library, a); }

const EVP_MD *__tote_EVP_get_digestbyname(const char *name) {
  const crypto_functions &f = crypto();
  // Null can mean an unknown digest name or a library that did not load; __tote_crypto_require()
  // tells the two apart.
  return f.library.loaded ? f.get_digestbyname(name) : nullptr;
}

const EVP_MD *__tote_EVP_md5(void) {
  const crypto_functions &f = crypto();
  return f.library.loaded ? f.md5() : nullptr;
}

const EVP_MD *__tote_EVP_sha1(void) {
  const crypto_functions &f = crypto();
  return f.library.loaded ? f.sha1() : nullptr;
}

EVP_MD_CTX *__tote_EVP_MD_CTX_new(void) {
  const crypto_functions &f = crypto();
  return f.library.loaded ? f.ctx_new() : nullptr;
}

void __tote_EVP_MD_CTX_free(EVP_MD_CTX *context) {
  const crypto_functions &f = crypto();
  // Without the library __tote_EVP_MD_CTX_new() returned null, so there is nothing to free.
  if (f.library.loaded) f.ctx_free(context);
}

int __tote_EVP_DigestInit_ex(EVP_MD_CTX *context, const EVP_MD *type, ENGINE *engine) {
  const crypto_functions &f = crypto();
  return f.library.loaded ? f.init(context, type, engine) : 0;
}

int __tote_EVP_DigestUpdate(EVP_MD_CTX *context, const void *data, size_t count) {
  const crypto_functions &f = crypto();
  return f.library.loaded ? f.update(context, data, count) : 0;
}

int __tote_EVP_DigestFinal_ex(EVP_MD_CTX *context, unsigned char *digest, unsigned int *length) {
  const crypto_functions &f = crypto();
  return f.library.loaded ? f.final(context, digest, length) : 0;
}
