// Fuzz target: the zip reader walking local headers as a stream (the
// option "stream": memory could seek), through the read core, in
// blocks of a size the first byte picks (headers, descriptors and data
// straddle them); with that byte's high bit set, each entry's data is
// skipped instead of read.
#include "fuzz_read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const size_t block_sizes[] = {1, 7, 300, 4096, 10240, 1 << 20};
  return fuzz_read_archive(data, size, {block_sizes, true},
                           [](struct tote *a) {
                             tote_read_support_format_zip(a);
                             tote_read_set_format_options(a, "zip:stream");
                           });
}
