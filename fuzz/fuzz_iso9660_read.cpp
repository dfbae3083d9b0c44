// Fuzz target: the ISO 9660 reader (with Rock Ridge, Joliet and zisofs)
// through the read core, from memory.  The input is the image from the
// volume descriptors on: the empty 32 KiB system area is supplied here,
// and short inputs are padded with zeros to the size recognition needs,
// which keeps the seeds small.  The first byte picks the block size the
// image is handed out in and whether entry data is read or skipped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tote.h"
#include "tote_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const size_t block_sizes[] = {2048, 7, 300, 4096, 10240, 1 << 20};
  const size_t block = block_sizes[(data[0] & 0x7f) % (sizeof block_sizes / sizeof block_sizes[0])];
  const bool skip_data = (data[0] & 0x80) != 0;
  ++data;
  --size;

  std::string image(32768, '\0');
  image.append(reinterpret_cast<const char *>(data), size);
  if (image.size() < 49152 + 2048) image.resize(49152 + 2048, '\0');

  struct tote *a = tote_read_new();
  if (a == nullptr) return 0;
  tote_read_support_format_iso9660(a);
  if (tote_read_open_memory2(a, image.data(), image.size(), block) == TOTE_OK) {
    struct tote_entry *entry = nullptr;
    for (int guard = 0; guard < 100000; ++guard) {
      int r = tote_read_next_header(a, &entry);
      if (r != TOTE_OK && r != TOTE_WARN) break;
      (void)tote_entry_pathname(entry);
      (void)tote_entry_symlink(entry);
      (void)tote_entry_hardlink(entry);
      if (skip_data) continue;
      char buffer[8192];
      ssize_t n;
      int64_t produced = 0;
      while ((n = tote_read_data(a, buffer, sizeof buffer)) > 0) {
        produced += n;
        if (produced > (INT64_C(1) << 26)) break;
      }
      if (n == TOTE_FATAL) break;
    }
  }
  tote_read_finish(a);
  return 0;
}
