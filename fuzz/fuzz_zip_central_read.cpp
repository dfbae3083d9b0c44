// Fuzz target: the zip reader by the central directory.  Memory can
// seek, so the end record, the zip64 end record and locator, the
// directory and every local header it points at are reached by seeking;
// hostile offsets, sizes and counts land anywhere in the input.  The
// first byte picks the block size; its high bit skips entry data instead
// of reading it (listing reads no local header at all).
#include "fuzz_read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const size_t block_sizes[] = {1, 7, 300, 4096, 10240, 1 << 20};
  return fuzz_read_archive(data, size, {block_sizes, true},
                           [](struct tote *a) { tote_read_support_format_zip(a); });
}
