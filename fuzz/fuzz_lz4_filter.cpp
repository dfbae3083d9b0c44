// The lz4 read filter under arbitrary input: lz4 frames, skippable frames
// and legacy frames, drained through the read core in blocks and look-ahead
// requests whose sizes the first input byte picks.
#include "fuzz_read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_drain_filter(data, size, [](struct tote *a) {
    tote_read_support_compression_lz4(a);
  });
}
