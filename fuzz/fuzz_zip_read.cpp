// Fuzz target: the zip reader through the read core, from memory, in
// blocks of a size the first byte picks (headers, descriptors and data
// straddle them); with that byte's high bit set, each entry's data is
// skipped instead of read.
#include "fuzz_read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const size_t block_sizes[] = {1, 7, 300, 4096, 10240, 1 << 20};
  return fuzz_read_archive(data, size, {block_sizes, true},
                           [](struct tote *a) { tote_read_support_format_zip(a); });
}
