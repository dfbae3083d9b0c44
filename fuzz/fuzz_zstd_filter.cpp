// The zstd read filter under arbitrary input: frames, skippable frames and
// what follows them, drained through the read core in blocks and look-ahead
// requests whose sizes the first input byte picks.  The window limit is
// lowered so that a hostile frame header cannot ask for much memory.
#include "fuzz_read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_drain_filter(data, size, [](struct tote *a) {
    tote_read_support_compression_zstd(a);
    tote_read_set_options(a, "zstd:max-window=8M");
  });
}
