/*
 * The bidding look past skippable frames, shared by the zstd and lz4
 * stages: both formats let a stream begin with skippable frames
 * (5? 2A 4D 18, a 4-byte little-endian length, that many bytes), so a
 * bidder steps over them, within a bounded look-ahead, to see which
 * frame follows.
 */
#ifndef TOTE_READ_FILTER_FRAMES_H_INCLUDED
#define TOTE_READ_FILTER_FRAMES_H_INCLUDED

#include <cstddef>
#include <cstdint>

#include "core/tote_codec_zstd.h"
#include "core/tote_endian.h"
#include "read/tote_read_private.h"

struct tote_first_frame {
  const unsigned char *magic = nullptr;  /* 4 bytes (8 when available); null: none seen */
  size_t available = 0;                  /* bytes readable at magic */
  bool skipped = false;                  /* skippable frames came first */
};

/* Never consumes. */
inline tote_first_frame __tote_read_first_frame(struct tote_read_filter *up) {
  constexpr size_t kLookLimit = size_t{1} << 20;
  tote_first_frame found;
  size_t offset = 0;
  for (;;) {
    ssize_t avail = 0;
    const auto *p =
        static_cast<const unsigned char *>(__tote_read_filter_ahead(up, offset + 8, &avail));
    if (p == nullptr)
      p = static_cast<const unsigned char *>(__tote_read_filter_ahead(up, offset + 4, &avail));
    if (p == nullptr) return found;
    if (!__tote_zstd_skippable_magic(p + offset) || avail < static_cast<ssize_t>(offset + 8)) {
      found.magic = p + offset;
      found.available = static_cast<size_t>(avail) - offset;
      return found;
    }
    found.skipped = true;
    offset += 8 + static_cast<size_t>(tote_le32dec(p + offset + 4));
    if (offset + 8 > kLookLimit) return found;
  }
}

#endif
