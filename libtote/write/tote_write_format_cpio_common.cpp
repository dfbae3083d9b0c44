/*
 * Shared parts of the odc and newc cpio writers; see
 * tote_write_format_cpio_common.h.
 */
#include "write/tote_write_format_cpio_common.h"

#include <cerrno>
#include <cstring>

namespace {

// The cast is unchecked: it holds only while the format slot carries a record derived from
// cpio_write_state, as __tote_write_cpio_install puts there.
cpio_write_state &state_of(tote_write *a) {
  return *static_cast<cpio_write_state *>(a->format.format_data.get());
}

int cpio_destroy(tote_write *a) {
  a->format.format_data.reset();
  return TOTE_OK;
}

}  // namespace

int __tote_write_cpio_pathname(tote_write *a, struct tote_entry *entry, int64_t max_namesize,
                               const char **path, size_t *namesize) {
  *path = tote_entry_pathname(entry);
  if (*path == nullptr || (*path)[0] == '\0') {
    tote_set_error(a, TOTE_ERRNO_MISC, "Pathname required");
    return TOTE_FAILED;
  }
  *namesize = std::strlen(*path) + 1;
  // The NUL counts towards the limit: with odc's 0777777 (262143), the longest name accepted has
  // 262142 characters.
  if (static_cast<int64_t>(*namesize) > max_namesize) {
    tote_set_error(a, ENAMETOOLONG, "Pathname too long for this cpio format");
    return TOTE_FAILED;
  }
  return TOTE_OK;
}

ssize_t __tote_write_cpio_data(tote_write *a, const void *buffer, size_t length) {
  cpio_write_state &cpio = state_of(a);
  // Data beyond the promised size is dropped and the return value shows it: with 10 bytes left, a
  // call with 16 writes 10 and returns 10, and the next returns 0.
  if (length > cpio.entry_bytes_remaining) length = static_cast<size_t>(cpio.entry_bytes_remaining);
  int r = __tote_write_output(a, buffer, length);
  if (r < 0) return r;
  cpio.entry_bytes_remaining -= length;
  return static_cast<ssize_t>(length);
}

int64_t __tote_write_cpio_verbatim_data(tote_write *a, uint64_t taken) {
  cpio_write_state &cpio = state_of(a);
  // Capped at what is left, since the unsigned count would otherwise wrap to a huge value and
  // __tote_write_cpio_fill_data would write that many zeros.
  cpio.entry_bytes_remaining -= taken < cpio.entry_bytes_remaining ? taken : cpio.entry_bytes_remaining;
  return static_cast<int64_t>(cpio.entry_bytes_remaining);
}

int __tote_write_cpio_fill_data(tote_write *a) {
  cpio_write_state &cpio = state_of(a);
  while (cpio.entry_bytes_remaining > 0) {
    size_t piece = cpio.entry_bytes_remaining < a->null_length
                       ? static_cast<size_t>(cpio.entry_bytes_remaining)
                       : a->null_length;
    int r = __tote_write_nulls(a, piece);
    if (r != TOTE_OK) return r;
    // Lowered only after a piece is written, so on an error the count still covers the unwritten
    // rest.
    cpio.entry_bytes_remaining -= piece;
  }
  return TOTE_OK;
}

int __tote_write_cpio_trailer(tote_write *a,
                              int (*write_header)(tote_write *, struct tote_entry *)) {
  struct tote_entry *trailer = tote_entry_new();
  if (trailer == nullptr) {
    tote_set_error(a, ENOMEM, "Can't allocate cpio trailer");
    return TOTE_FATAL;
  }
  // With size 0 the header function leaves no data outstanding, so no fill is needed after it. In
  // newc the name takes 11 bytes with its NUL, and 110 + 11 = 121 is padded by 3 to 124.
  tote_entry_set_nlink(trailer, 1);
  tote_entry_set_size(trailer, 0);
  tote_entry_copy_pathname(trailer, "TRAILER!!!");
  // The result is kept so that the entry is freed on failure too.
  int r = write_header(a, trailer);
  tote_entry_free(trailer);
  return r;
}

int __tote_write_cpio_install(tote_write *a, std::unique_ptr<cpio_write_state> state,
                              int (*write_header)(tote_write *, struct tote_entry *),
                              int (*finish_entry)(tote_write *), int (*finish)(tote_write *)) {
  if (state == nullptr) return TOTE_FATAL;
  a->format.format_data = std::move(state);
  // Asks the compression stage to pad the uncompressed stream with zeros to whole blocks.
  a->pad_uncompressed = 1;
  a->format.format_name = "cpio";
  a->format.write_header = write_header;
  a->format.write_data = __tote_write_cpio_data;
  a->format.verbatim_data = __tote_write_cpio_verbatim_data;
  a->format.finish_entry = finish_entry;
  a->format.finish = finish;
  a->format.destroy = cpio_destroy;
  return TOTE_OK;
}
