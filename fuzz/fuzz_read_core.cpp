// Fuzzes the read core: input arrives through client callbacks in blocks
// of varying size (1 byte up to a few KiB, chosen from the input itself).
//
// Layout of a fuzz input: byte 0 picks the mode, bytes 1-4 seed the block
// sizes, the rest is the stream.
//   mode even: the full pipeline (every filter and format), listing all
//              entries and reading or skipping their data.
//   mode odd:  the stream is also a script of look-ahead, consume and skip
//              requests; every byte handed out is checked against the
//              stream offset it must come from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "read/tote_read_private.h"
#include "tote.h"
#include "tote_entry.h"

namespace {

struct Feed {
  const uint8_t *data = nullptr;
  size_t size = 0;
  size_t position = 0;
  uint32_t state = 0;
  uint8_t block[8192];

  size_t next_block_size() {
    state = state * 1103515245u + 12345u;
    uint32_t r = state >> 16;
    switch (r & 3) {
      case 0: return 1;
      case 1: return 1 + (r >> 2) % 16;
      case 2: return 1 + (r >> 2) % 512;
      default: return 1 + (r >> 2) % sizeof block;
    }
  }
  static ssize_t read(struct tote *, void *client, const void **out) {
    auto *f = static_cast<Feed *>(client);
    size_t n = f->next_block_size();
    if (n > f->size - f->position) n = f->size - f->position;
    // A private copy, so a pointer kept past its lifetime is caught.
    std::memcpy(f->block, f->data + f->position, n);
    std::memset(f->block + n, 0xAA, sizeof f->block - n);
    f->position += n;
    *out = f->block;
    return static_cast<ssize_t>(n);
  }
  static int64_t skip(struct tote *, void *client, int64_t request) {
    auto *f = static_cast<Feed *>(client);
    if (f->state & 0x100) return 0;  // sometimes refuse to skip
    size_t left = f->size - f->position;
    size_t n = static_cast<uint64_t>(request) < left ? static_cast<size_t>(request) : left;
    f->position += n;
    return static_cast<int64_t>(n);
  }
};

void run_pipeline(Feed &feed) {
  struct tote *a = tote_read_new();
  tote_read_support_filter_all(a);
  tote_read_support_format_all(a);
  if (tote_read_open2(a, &feed, nullptr, Feed::read, Feed::skip, nullptr) == TOTE_OK) {
    struct tote_entry *entry;
    char buffer[4096];
    for (int count = 0; count < 1000; count++) {
      int r = tote_read_next_header(a, &entry);
      if (r == TOTE_EOF || r == TOTE_FATAL) break;
      if (r == TOTE_RETRY) continue;
      // After OK, WARN and FAILED alike: leave the data for the next header
      // to skip, skip it, or read it, as callers do.
      if (count % 3 == 0) continue;
      if (count % 3 == 1) {
        if (tote_read_data_skip(a) == TOTE_FATAL) break;
        continue;
      }
      ssize_t n;
      int64_t total = 0;
      while ((n = tote_read_data(a, buffer, sizeof buffer)) > 0) {
        total += n;
        if (total > (int64_t{64} << 20)) break;  // sparse holes can be huge
      }
      if (n == TOTE_FATAL) break;
    }
  }
  tote_read_finish(a);
}

struct NoFormat {
  static int bid(tote_read *) { return 1; }
  static int header(tote_read *, tote_entry *) { return TOTE_EOF; }
};

void run_script(Feed &feed) {
  struct tote *t = tote_read_new();
  tote_read *a = static_cast<tote_read *>(t);
  __tote_read_register_format(a, nullptr, nullptr, NoFormat::bid, nullptr, NoFormat::header,
                              nullptr, nullptr, nullptr);
  if (tote_read_open2(t, &feed, nullptr, Feed::read, Feed::skip, nullptr) == TOTE_OK) {
    // The script is read from the same bytes, independently of the feed.
    size_t script = 5;
    uint64_t offset = 0;  // stream offset of the next unconsumed byte
    for (int step = 0; step < 4000 && script + 2 < feed.size; step++) {
      uint8_t op = feed.data[script];
      size_t amount = (size_t{feed.data[script + 1]} << 8 | feed.data[script + 2]) % 3000;
      script += 3;
      size_t left = feed.size - static_cast<size_t>(offset);
      ssize_t avail = 0;
      if ((op & 3) == 3) {
        int64_t got = __tote_read_skip_lenient(a, static_cast<int64_t>(amount));
        if (got != static_cast<int64_t>(amount < left ? amount : left)) abort();
        offset += static_cast<uint64_t>(got);
        continue;
      }
      const uint8_t *p = static_cast<const uint8_t *>(__tote_read_ahead(a, amount, &avail));
      if (amount > left) {
        if (p != nullptr || avail != static_cast<ssize_t>(left)) abort();
        continue;
      }
      if (p == nullptr || avail < static_cast<ssize_t>(amount)) abort();
      if (static_cast<size_t>(avail) > left) abort();
      if (std::memcmp(p, feed.data + offset, static_cast<size_t>(avail)) != 0) abort();
      size_t take = (op & 1) ? static_cast<size_t>(avail) : amount;
      if (__tote_read_consume(a, static_cast<int64_t>(take)) != static_cast<int64_t>(take)) abort();
      offset += take;
      if (a->file_position != static_cast<int64_t>(offset)) abort();
      // The block stays readable after the consume.
      if (take > 0 && std::memcmp(p, feed.data + offset - take, take) != 0) abort();
    }
  }
  tote_read_finish(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  Feed feed;
  feed.data = data;
  feed.size = size;
  feed.state = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
               static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
  if (data[0] & 1) {
    run_script(feed);
  } else {
    // The archive proper starts after the five control bytes.
    feed.data = data + 5;
    feed.size = size - 5;
    run_pipeline(feed);
  }
  return 0;
}
