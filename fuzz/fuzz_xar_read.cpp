// Fuzz target: the xar reader through the read core, from memory.  The
// first byte picks the size of the blocks the input is handed out in and
// whether entry data is read or left to the reader's skip.
#include <cstddef>
#include <cstdint>

#include "tote.h"
#include "tote_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const size_t block_sizes[] = {1, 7, 300, 4096, 10240, 1 << 20};
  size_t block = block_sizes[data[0] % (sizeof block_sizes / sizeof block_sizes[0])];
  const bool skip_data = (data[0] & 0x80) != 0;
  ++data;
  --size;

  struct tote *a = tote_read_new();
  if (a == nullptr) return 0;
  tote_read_support_format_xar(a);
  if (tote_read_open_memory2(a, data, size, block) == TOTE_OK) {
    struct tote_entry *entry = nullptr;
    for (int guard = 0; guard < 4096; ++guard) {
      int r = tote_read_next_header(a, &entry);
      if (r == TOTE_FAILED) continue;
      if (r != TOTE_OK && r != TOTE_WARN) break;
      (void)tote_entry_pathname(entry);
      (void)tote_entry_hardlink(entry);
      (void)tote_entry_fflags_text(entry);
      if (skip_data) continue;
      char buffer[4096];
      ssize_t n;
      int64_t produced = 0;
      while ((n = tote_read_data(a, buffer, sizeof buffer)) > 0) {
        produced += n;
        if (produced > (INT64_C(1) << 24)) break;
      }
      if (n == TOTE_FATAL) break;
    }
  }
  tote_read_finish(a);
  return 0;
}
