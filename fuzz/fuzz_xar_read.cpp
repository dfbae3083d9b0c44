// Fuzz target: the xar reader through the read core, from memory.  The
// first byte picks the size of the blocks the input is handed out in and
// whether entry data is read or skipped.
#include "fuzz_read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const size_t block_sizes[] = {1, 7, 300, 4096, 10240, 1 << 20};
  fuzz_read_setup setup{block_sizes, true};
  return fuzz_read_archive(data, size, setup,
                           [](struct tote *a) { tote_read_support_format_xar(a); });
}
