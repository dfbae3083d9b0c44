/*
 * bzip2 decompression stage over libbz2.
 *
 * A stream starts "BZh" and a block-size digit '1'-'9', followed by either
 * the block magic 31 41 59 26 53 59 ("1AY&SY") or, for an empty stream,
 * the end-of-stream magic 17 72 45 38 50 90.  Streams that follow one
 * another decode as one; anything else after a stream ends the data.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <bzlib.h>

#include "core/tote_decoder.h"
#include "read/tote_read_private.h"

namespace {

constexpr size_t kBlockSize = 65536;

struct bzip2_state : tote_read_private_data {
  tote_bzip2_decoder decoder;
  bool valid = false;  // the decompressor is set up for the current stream
  bool eof = false;
  std::unique_ptr<char[]> block;
  /* A failure met after bytes were produced, reported by the next read. */
  bool failed = false;
  int failed_errno = 0;
  std::string failed_message;
};

bzip2_state *state_of(tote_read_filter *f) { return __tote_read_state<bzip2_state>(f->state); }

int bzip2_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 14, &avail));
  if (p == nullptr) return 0;
  int bits = 0;
  if (std::memcmp(p, "BZh", 3) != 0) return 0;
  bits += 24;
  if (p[3] < '1' || p[3] > '9') return 0;
  bits += 5;
  static const unsigned char block_magic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static const unsigned char end_magic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  if (std::memcmp(p + 4, block_magic, 6) == 0 || std::memcmp(p + 4, end_magic, 6) == 0)
    bits += 48;
  else
    return 0;
  return bits;
}

ssize_t fail(tote_read_filter *f, size_t produced, const void **out, int number,
             const char *message) {
  bzip2_state *st = state_of(f);
  /* A failure below this stage (no message of ours) stays with that
   * stage: the bytes made so far go out, and the next read meets the
   * failure again with its own words. */
  if (message == nullptr && produced > 0) {
    *out = st->block.get();
    return static_cast<ssize_t>(produced);
  }
  if (produced > 0) {
    st->failed = true;
    st->failed_errno = number;
    try {
      st->failed_message = message;
    } catch (const std::bad_alloc &) {
      st->failed_message.clear();
    }
    *out = st->block.get();
    return static_cast<ssize_t>(produced);
  }
  if (message != nullptr) tote_set_error(f->archive, number, "%s", message);
  *out = nullptr;
  return TOTE_FATAL;
}

int start_stream(tote_read_filter *f) {
  bzip2_state *st = state_of(f);
  const int r = st->decoder.start();
  if (r == BZ_OK) {
    st->valid = true;
    return TOTE_OK;
  }
  int number = TOTE_ERRNO_MISC;
  const char *detail = tote_bzip2_decoder::start_failure_detail(r, &number);
  tote_set_error(f->archive, number, "Internal error initializing decompressor%s%s",
                 detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
  return TOTE_FATAL;
}

ssize_t bzip2_read(tote_read_filter *f, const void **out) {
  bzip2_state *st = state_of(f);
  tote_read_filter *up = f->upstream;
  *out = nullptr;
  if (st->failed) {
    st->failed = false;
    tote_set_error(f->archive, st->failed_errno, "%s",
                   st->failed_message.empty() ? "bzip decompression failed"
                                              : st->failed_message.c_str());
    return TOTE_FATAL;
  }
  if (st->eof) return 0;
  char *block = st->block.get();
  size_t produced = 0;

  while (produced < kBlockSize) {
    if (!st->valid) {
      /* A following stream must look like one; anything else ends the data. */
      if (bzip2_bid(nullptr, up) == 0) {
        ssize_t avail = 0;
        __tote_read_filter_ahead(up, 1, &avail);
        if (avail < 0) return fail(f, produced, out, 0, nullptr);
        st->eof = true;
        break;
      }
      int r = start_stream(f);
      if (r != TOTE_OK) return r;
    }
    ssize_t avail = 0;
    const void *p = __tote_read_filter_ahead(up, 1, &avail);
    if (p == nullptr) {
      if (avail < 0) return fail(f, produced, out, 0, nullptr);
      return fail(f, produced, out, TOTE_ERRNO_MISC, "Truncated bzip2 input");
    }
    tote_decode_step step = st->decoder.decode(
        {static_cast<const unsigned char *>(p), static_cast<size_t>(avail)},
        {reinterpret_cast<unsigned char *>(block) + produced, kBlockSize - produced});
    __tote_read_filter_consume(up, static_cast<int64_t>(step.used));
    produced += step.produced;
    if (step.status == tote_decode_status::ok) continue;
    if (step.status == tote_decode_status::stream_end) {
      st->valid = false;
      if (st->decoder.end() != BZ_OK) {
        tote_set_error(f->archive, TOTE_ERRNO_MISC, "Failed to clean up decompressor");
        return TOTE_FATAL;
      }
      continue;
    }
    /* The decoder state is unusable after an error: end it now. */
    st->decoder.end();
    st->valid = false;
    st->eof = true;
    return fail(f, produced, out, TOTE_ERRNO_MISC, "bzip decompression failed");
  }
  *out = produced > 0 ? block : nullptr;
  return static_cast<ssize_t>(produced);
}

int bzip2_close(tote_read_filter *f) {
  bzip2_state *st = state_of(f);
  int r = TOTE_OK;
  if (st != nullptr && st->valid && st->decoder.end() != BZ_OK) {
    tote_set_error(f->archive, TOTE_ERRNO_MISC, "Failed to clean up decompressor");
    r = TOTE_FATAL;
  }
  f->state.reset();
  return r;
}

int bzip2_init(tote_read_filter *f) {
  std::unique_ptr<bzip2_state> st;
  try {
    st = std::make_unique<bzip2_state>();
    st->block = std::make_unique_for_overwrite<char[]>(kBlockSize);
  } catch (const std::bad_alloc &) {
    tote_set_error(f->archive, ENOMEM, "Can't allocate data for bzip2 decompression");
    return TOTE_FATAL;
  }
  f->code = TOTE_COMPRESSION_BZIP2;
  f->name = "bzip2";
  f->read = bzip2_read;
  f->skip = nullptr;
  f->close = bzip2_close;
  f->state = std::move(st);
  return TOTE_OK;
}

int bzip2_bidder_free(tote_read_filter_bidder *) { return TOTE_OK; }

}  // namespace

int tote_read_support_compression_bzip2(struct tote *t) {
  tote_read *a = static_cast<tote_read *>(t);
  tote_read_filter_bidder *bidder = __tote_read_get_bidder(a);
  if (bidder == nullptr) return TOTE_FATAL;
  bidder->bid = bzip2_bid;
  bidder->init = bzip2_init;
  bidder->options = nullptr;
  bidder->free = bzip2_bidder_free;
  return TOTE_OK;
}
