// The xz read filter under arbitrary input: xz and lzma-alone streams, drained
// through the read core in blocks and look-ahead requests whose sizes the
// first input byte picks.
#include "fuzz_read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_drain_filter(data, size, [](struct tote *a) {
    tote_read_support_compression_xz(a);
    tote_read_support_compression_lzma(a);
  });
}
