// Fuzz target: the program filter with a fixed decoder (cat), so that the
// child-process layer (spawning, feeding the child while reading its
// output, end of input, exit status) runs on fuzzed input; what cat hands
// back goes through every built-in filter and format reader.  The first
// byte picks the size of the blocks the input is fed in and (high bit)
// whether entry data is read or skipped.
#include "fuzz_read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const size_t block_sizes[] = {1, 7, 300, 512, 10240, 1 << 20};
  fuzz_read_setup setup{block_sizes, true};
  setup.max_entries = 1000;
  return fuzz_read_archive(data, size, setup, [](struct tote *a) {
    tote_read_support_compression_program(a, "cat");
    tote_read_support_compression_all(a);
    tote_read_support_format_all(a);
  });
}
