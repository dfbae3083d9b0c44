/*
 * The loader behind the on-first-use libraries (see core/tote_dynlib.h).
 * The library stays open for the rest of the process: resolved function
 * addresses are handed out without any lifetime to track.
 */
#include "core/tote_dynlib.h"

#include <cstdio>
#include <dlfcn.h>

#include "core/tote_private.h"

// Takes the load to one of two ends: every slot filled and `loaded` true, or every slot null and
// `failure` holding a reason.
void __tote_dynlib_load(tote_dynlib &library, const char *label, const char *soname,
                        const tote_dynlib_symbol *symbols, size_t count) {
  library.label = label;
  library.soname = soname;
  library.loaded = false;
  // Done before dlopen(), so the early return for a missing library already leaves null slots.
  for (size_t i = 0; i < count; ++i) *symbols[i].slot = nullptr;

  // RTLD_NOW makes unresolved references fail here instead of at some later call; RTLD_LOCAL keeps
  // the library's names out of the lookups of other libraries.
  void *handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *reason = dlerror();
    std::snprintf(library.failure, sizeof library.failure, "%s",
                  reason != nullptr ? reason : "not found");
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    void *address = dlsym(handle, symbols[i].name);
    if (address == nullptr) {
      std::snprintf(library.failure, sizeof library.failure, "no function %s",
                    symbols[i].name);
      // Slots filled before the missing symbol point into the library that dlclose() may unmap, so
      // they are cleared first.
      for (size_t j = 0; j < count; ++j) *symbols[j].slot = nullptr;
      dlclose(handle);
      return;
    }
    *symbols[i].slot = address;
  }
  library.loaded = true;
}

int __tote_dynlib_require(const tote_dynlib &library, struct tote *a) {
  if (library.loaded) return TOTE_OK;
  if (a != nullptr)
    tote_set_error(a, TOTE_ERRNO_MISC, "Can't load %s (%s): %s",
                   library.label != nullptr ? library.label : "library",
                   library.soname != nullptr ? library.soname : "?", library.failure);
  return TOTE_FATAL;
}
