// Owners for what the tests open through the C API: a handle is released
// with the call that matches its kind, an entry or link resolver with its
// free call, when the owner goes out of scope.
#pragma once

#include <memory>

#include "tote.h"
#include "tote_entry.h"

namespace tote_test {

// Reading kinds (archive reader, read-from-disk).
struct ReadHandleDeleter {
  void operator()(tote* a) const { tote_read_finish(a); }
};
// Writing kinds (archive writer, write-to-disk).
struct WriteHandleDeleter {
  void operator()(tote* a) const { tote_write_finish(a); }
};
struct EntryDeleter {
  void operator()(tote_entry* e) const { tote_entry_free(e); }
};
struct LinkResolverDeleter {
  void operator()(tote_entry_linkresolver* r) const { tote_entry_linkresolver_free(r); }
};

using ReadHandle = std::unique_ptr<tote, ReadHandleDeleter>;
using WriteHandle = std::unique_ptr<tote, WriteHandleDeleter>;
using Entry = std::unique_ptr<tote_entry, EntryDeleter>;
using LinkResolver = std::unique_ptr<tote_entry_linkresolver, LinkResolverDeleter>;

}  // namespace tote_test
