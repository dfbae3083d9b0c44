// The uu read filter under arbitrary input: uuencoded and base64 text, drained
// through the read core.  The first input byte picks the size of the
// client's blocks and of the look-ahead requests, so requests that span
// blocks are exercised too.
#include <cstddef>
#include <cstdint>

#include "read/tote_read_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t read_size = 1 + data[0] % 64 * 97;
  size_t request = 1 + data[0] / 64 * 300;
  struct tote *a = tote_read_new();
  tote_read_support_compression_uu(a);
  tote_read_support_format_all(a);
  if (tote_read_open_memory2(a, data + 1, size - 1, read_size) == TOTE_OK) {
    tote_read_filter *top = static_cast<tote_read *>(a)->filter;
    for (int rounds = 0; rounds < 100000; rounds++) {
      ssize_t avail = 0;
      const void *p = __tote_read_filter_ahead(top, request, &avail);
      if (p == nullptr) {
        if (avail <= 0) break;
        p = __tote_read_filter_ahead(top, static_cast<size_t>(avail), &avail);
        if (p == nullptr) break;
      }
      __tote_read_filter_consume(top, avail);
    }
  }
  tote_read_finish(a);
  return 0;
}
