// Fuzz target: the ISO 9660 reader (with Rock Ridge, Joliet and zisofs)
// through the read core, from memory.  The first byte picks the block size
// the image is handed out in and (high bit) whether entry data is read or
// skipped.  With bit 0x40 clear the input is the image from the volume
// descriptors on and an empty 32 KiB system area is supplied here, which
// keeps most seeds small; with it set the input is the whole image, system
// area included, so that its bytes are fuzzed too.  Short inputs are padded
// with zeros to the size recognition needs.
#include <string>

#include "fuzz_read_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const size_t block_sizes[] = {2048, 7, 300, 4096, 10240, 1 << 20};
  const bool whole_image = (data[0] & 0x40) != 0;
  std::string input(1, static_cast<char>(data[0]));
  if (!whole_image) input.append(32768, '\0');
  input.append(reinterpret_cast<const char *>(data + 1), size - 1);
  if (input.size() < 1 + 49152 + 2048) input.resize(1 + 49152 + 2048, '\0');

  fuzz_read_setup setup{block_sizes, true};
  setup.max_entries = 100000;
  setup.max_data_per_entry = INT64_C(1) << 26;
  return fuzz_read_archive(reinterpret_cast<const uint8_t *>(input.data()), input.size(), setup,
                           [](struct tote *a) { tote_read_support_format_iso9660(a); });
}
