/*
 * Libraries loaded on first use.  libxml2 (which drags in ICU) and
 * libcrypto are needed only by the xar reader and by digests; linking
 * them into every program made each start pay for mapping and relocating
 * them.  Instead the first caller that needs one opens it by its soname
 * (the one the build found) and resolves the functions it uses; the
 * result, success or the reason for failure, is kept for the life of the
 * process and never changes after that, so any thread may ask.
 *
 * The wrappers for each library live in core/tote_crypto.h and
 * core/tote_xml.h; this is their common loader.
 */
#ifndef TOTE_DYNLIB_H_INCLUDED
#define TOTE_DYNLIB_H_INCLUDED

#include <cstddef>

struct tote;

/* One symbol to resolve: its name and where its address goes. */
struct tote_dynlib_symbol {
  const char *name;
  void **slot;
};

/* A library after the load attempt. */
struct tote_dynlib {
  const char *label = nullptr;  /* "libcrypto", "libxml2" */
  const char *soname = nullptr;
  bool loaded = false;
  char failure[256] = {};       /* why it could not be used, when !loaded */
};

/* Opens soname and resolves every symbol into its slot.  On any failure
 * the library is closed again, every slot is null and `failure` says why;
 * loaded tells which.  Called once per library (from a function-local
 * static, which makes the first use thread-safe). */
void __tote_dynlib_load(tote_dynlib &library, const char *label, const char *soname,
                        const tote_dynlib_symbol *symbols, size_t count);

/* TOTE_OK when the library is loaded; otherwise TOTE_FATAL with
 * "Can't load <label> (<soname>): <reason>" set on a (when a is not
 * null). */
int __tote_dynlib_require(const tote_dynlib &library, struct tote *a);

#endif
