/*
 * The empty-archive reader: a zero-length input is a valid archive with
 * no entries.  Its bid of 1 is below any real format's, so it wins only
 * when there is no byte at all.
 */
#include "read/tote_read_private.h"

namespace {

int empty_bid(struct tote_read *a) {
  ssize_t avail = 0;
  __tote_read_ahead(a, 1, &avail);
  return avail == 0 ? 1 : -1;
}

int empty_read_header(struct tote_read *a, struct tote_entry *) {
  a->format_code = TOTE_FORMAT_EMPTY;
  a->format_name = "Empty file";
  return TOTE_EOF;
}

int empty_read_data(struct tote_read *, const void **buffer, size_t *size, int64_t *offset) {
  *buffer = nullptr;
  *size = 0;
  *offset = 0;
  return TOTE_EOF;
}

}  // namespace

int tote_read_support_format_empty(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = static_cast<tote_read *>(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_format_empty");
    return __tote_read_register_format(a, nullptr, nullptr, empty_bid, nullptr, empty_read_header,
                                       empty_read_data, nullptr, nullptr);
  });
}
