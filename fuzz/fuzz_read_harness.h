// Harnesses shared by the fuzz targets that read through the read core.
//
//   fuzz_walk_entries: lists every entry of an opened reader and reads or
//     skips its data after every status, as the programs do.
//   fuzz_read_archive: the same for an archive held in memory.  The first
//     input byte picks the size of the blocks the input is handed out in,
//     so headers and data that straddle block boundaries are exercised too.
//   fuzz_drain_filter: drains the top stage of the filter stack through
//     look-ahead and consume requests.  The first input byte picks the size
//     of the client's blocks and of the look-ahead requests, so requests
//     that span blocks are exercised too.
//
// `support` registers the formats or filters under test on the new handle.
#ifndef FUZZ_READ_HARNESS_H_INCLUDED
#define FUZZ_READ_HARNESS_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <span>

#include "read/tote_read_private.h"
#include "tote.h"
#include "tote_entry.h"

struct fuzz_read_setup {
  std::span<const size_t> block_sizes;  // chosen by the first byte, modulo
  // The first byte's high bit skips each entry's data (tote_read_data_skip,
  // as a lister does) instead of reading it (as an extractor does).
  bool high_bit_skips_data = false;
  int max_entries = 4096;
  // Bound on the data read per entry (sparse holes, deflate and huge
  // claimed sizes can yield a lot).
  int64_t max_data_per_entry = INT64_C(1) << 24;
};

// Walks every entry of an opened reader as the programs do: after each
// header status short of TOTE_FATAL (OK, WARN and FAILED alike, for every
// reader) the fields a lister shows are read and the entry's data is read
// or skipped, so that a header-level failure which leaves the handle in a
// state the caller cannot go on from is found here.  A retry goes on to
// the next header (a few times at most).
inline void fuzz_walk_entries(struct tote *a, const fuzz_read_setup &setup, bool skip_data) {
  struct tote_entry *entry = nullptr;
  int retries = 0;
  for (int guard = 0; guard < setup.max_entries; ++guard) {
    int r = tote_read_next_header(a, &entry);
    if (r == TOTE_RETRY) {
      if (++retries >= 16) break;
      continue;
    }
    if (r == TOTE_EOF || r == TOTE_FATAL || entry == nullptr) break;
    // Touch the fields a lister would.
    (void)tote_entry_pathname(entry);
    (void)tote_entry_hardlink(entry);
    (void)tote_entry_symlink(entry);
    (void)tote_entry_strmode(entry);
    (void)tote_entry_acl_text_w(entry, TOTE_ENTRY_ACL_TYPE_ACCESS | TOTE_ENTRY_ACL_TYPE_DEFAULT);
    (void)tote_entry_fflags_text(entry);
    if (skip_data) {
      if (tote_read_data_skip(a) == TOTE_FATAL) break;
      continue;
    }
    char buffer[4096];
    ssize_t n;
    int64_t produced = 0;
    while ((n = tote_read_data(a, buffer, sizeof buffer)) > 0) {
      produced += n;
      if (produced > setup.max_data_per_entry) break;
    }
    if (n == TOTE_FATAL) break;
  }
}

template <class Support>
int fuzz_read_archive(const uint8_t *data, size_t size, const fuzz_read_setup &setup,
                      Support &&support) {
  if (size < 1 || setup.block_sizes.empty()) return 0;
  const size_t block = setup.block_sizes[data[0] % setup.block_sizes.size()];
  const bool skip_data = setup.high_bit_skips_data && (data[0] & 0x80) != 0;
  ++data;
  --size;

  struct tote *a = tote_read_new();
  if (a == nullptr) return 0;
  support(a);
  if (tote_read_open_memory2(a, data, size, block) == TOTE_OK)
    fuzz_walk_entries(a, setup, skip_data);
  tote_read_finish(a);
  return 0;
}

template <class Support>
int fuzz_drain_filter(const uint8_t *data, size_t size, Support &&support) {
  if (size == 0) return 0;
  size_t read_size = 1 + data[0] % 64 * 97;
  size_t request = 1 + data[0] / 64 * 300;
  struct tote *a = tote_read_new();
  support(a);
  tote_read_support_format_all(a);
  if (tote_read_open_memory2(a, data + 1, size - 1, read_size) == TOTE_OK) {
    tote_read_filter *top = static_cast<tote_read *>(a)->filter;
    for (int rounds = 0; rounds < 100000; rounds++) {
      ssize_t avail = 0;
      const void *p = __tote_read_filter_ahead(top, request, &avail);
      if (p == nullptr) {
        if (avail <= 0) break;
        p = __tote_read_filter_ahead(top, static_cast<size_t>(avail), &avail);
        if (p == nullptr) break;
      }
      __tote_read_filter_consume(top, avail);
    }
  }
  tote_read_finish(a);
  return 0;
}

#endif
