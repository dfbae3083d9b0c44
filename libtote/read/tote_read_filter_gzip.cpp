/*
 * gzip decompression stage: walks each member header itself and inflates
 * the raw deflate data with the codec layer's gzip-member decoder, which
 * also keeps the CRC-32 (and may have read a few bytes of the trailer
 * ahead; it hands them back).  Members that follow one another decode
 * as one stream; bytes after the last member that do not form a member
 * header (zero padding, for instance) are ignored.
 *
 * Member layout (little-endian):
 *   1F 8B 08 FLG MTIME(4) XFL OS
 *   [XLEN(2) extra(XLEN)]   if FLG & 0x04
 *   [name NUL]              if FLG & 0x08
 *   [comment NUL]           if FLG & 0x10
 *   [CRC16(2)]              if FLG & 0x02
 *   deflate data
 *   CRC-32(4) ISIZE(4)      of the uncompressed member, ISIZE mod 2^32
 * FLG bits 5-7 are reserved and must be zero.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <zlib.h>

#include "core/tote_decoder.h"
#include "core/tote_endian.h"
#include "read/tote_read_private.h"

namespace {

constexpr size_t kBlockSize = 65536;
/* Longest file name or comment accepted in a member header. */
constexpr size_t kMaxHeaderText = size_t{1} << 20;
constexpr int kGzipBits = 27;

/* peek_at_header results besides a positive header length. */
constexpr ssize_t kNotGzip = 0;
constexpr ssize_t kIncomplete = -1;  // looks like a header, but the input ends inside it

struct gzip_state : tote_read_private_data {
  tote_inflate_decoder decoder;
  bool in_stream = false;        // a member's deflate data is being inflated
  bool trailer_pending = false;  // the deflate data ended; the trailer is next
  bool eof = false;
  uint32_t size = 0;  // uncompressed bytes of the member, mod 2^32
  std::unique_ptr<unsigned char[]> block;
  /* A failure met after bytes were produced, reported by the next read. */
  bool failed = false;
  int failed_errno = 0;
  std::string failed_message;
};

gzip_state *state_of(tote_read_filter *f) { return __tote_read_state<gzip_state>(f->state); }

/* Makes the first `want` bytes visible, or as many as remain.  Returns
 * the pointer (null when fewer than `want` remain) and sets `avail`. */
const unsigned char *look(tote_read_filter *up, size_t want, ssize_t *avail) {
  return static_cast<const unsigned char *>(__tote_read_filter_ahead(up, want, avail));
}

/* Finds the NUL that ends a text field starting at `start`; returns the
 * length of the header up to and including it, or a walk result. */
ssize_t walk_text(tote_read_filter *up, size_t start) {
  size_t scanned = start;
  size_t want = start + 1;
  for (;;) {
    ssize_t avail = 0;
    const unsigned char *p = look(up, want, &avail);
    if (p == nullptr) {
      if (avail < 0) return TOTE_FATAL;
      if (static_cast<size_t>(avail) <= scanned) return kIncomplete;
      want = static_cast<size_t>(avail);
      continue;
    }
    size_t have = static_cast<size_t>(avail);
    const void *nul = std::memchr(p + scanned, 0, have - scanned);
    if (nul != nullptr)
      return static_cast<ssize_t>(static_cast<const unsigned char *>(nul) - p) + 1;
    if (have - start > kMaxHeaderText) return kNotGzip;
    scanned = have;
    want = std::min(have + std::max<size_t>(have, 1024), start + kMaxHeaderText + 2);
  }
}

/* Walks a member header on `up` without consuming anything. */
ssize_t peek_at_header(tote_read_filter *up) {
  ssize_t avail = 0;
  const unsigned char *p = look(up, 10, &avail);
  if (p == nullptr) {
    if (avail < 0) return TOTE_FATAL;
    if (avail == 0) return kNotGzip;
    /* A short tail: truncated if it begins like a member. */
    p = look(up, static_cast<size_t>(avail), &avail);
    if (p == nullptr) return avail < 0 ? TOTE_FATAL : kNotGzip;
    if (p[0] != 0x1F || (avail >= 2 && p[1] != 0x8B) || (avail >= 3 && p[2] != 8) ||
        (avail >= 4 && (p[3] & 0xE0) != 0))
      return kNotGzip;
    return kIncomplete;
  }
  if (p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || (p[3] & 0xE0) != 0) return kNotGzip;
  const unsigned flags = p[3];
  size_t length = 10;

  if (flags & 0x04) {
    p = look(up, length + 2, &avail);
    if (p == nullptr) return avail < 0 ? TOTE_FATAL : kIncomplete;
    length += 2 + tote_le16dec(p + length);
    /* The extra field itself is checked when the whole header is asked for. */
  }
  if (flags & 0x08) {
    ssize_t r = walk_text(up, length);
    if (r <= 0) return r;
    length = static_cast<size_t>(r);
  }
  if (flags & 0x10) {
    ssize_t r = walk_text(up, length);
    if (r <= 0) return r;
    length = static_cast<size_t>(r);
  }
  if (flags & 0x02) length += 2;
  p = look(up, length, &avail);
  if (p == nullptr) return avail < 0 ? TOTE_FATAL : kIncomplete;
  return static_cast<ssize_t>(length);
}

int gzip_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  return peek_at_header(up) > 0 ? kGzipBits : 0;
}

/* Reports a failure: at once when nothing was produced in this call,
 * otherwise after the bytes already produced have been handed over. */
ssize_t fail(tote_read_filter *f, size_t produced, const void **out, int number,
             const char *message) {
  gzip_state *st = state_of(f);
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

int start_member(tote_read_filter *f, size_t header_length) {
  gzip_state *st = state_of(f);
  __tote_read_filter_consume(f->upstream, static_cast<int64_t>(header_length));
  int r = st->decoder.start(tote_inflate_decoder::framing::gzip_member);
  if (r != Z_OK) {
    int number = TOTE_ERRNO_MISC;
    const char *text = tote_inflate_decoder::start_failure_text(r, &number);
    if (text != nullptr)
      tote_set_error(f->archive, number, "%s", text);
    else
      tote_set_error(f->archive, number,
                     "Internal error initializing compression library:  Zlib error %d", r);
    return TOTE_FATAL;
  }
  st->in_stream = true;
  st->size = 0;
  return TOTE_OK;
}

ssize_t gzip_read(tote_read_filter *f, const void **out) {
  gzip_state *st = state_of(f);
  tote_read_filter *up = f->upstream;
  if (st->failed) {
    st->failed = false;
    tote_set_error(f->archive, st->failed_errno, "%s",
                   st->failed_message.empty() ? "gzip decompression failed"
                                              : st->failed_message.c_str());
    *out = nullptr;
    return TOTE_FATAL;
  }
  unsigned char *block = st->block.get();
  size_t produced = 0;

  while (produced < kBlockSize && !st->eof) {
    if (st->trailer_pending) {
      /* The decoder may have read the first bytes of the trailer. */
      unsigned char trailer[8];
      const std::span<const unsigned char> carried = st->decoder.carried();
      const size_t have = std::min(carried.size(), sizeof trailer);
      std::memcpy(trailer, carried.data(), have);
      if (have < sizeof trailer) {
        ssize_t avail = 0;
        const unsigned char *p = look(up, sizeof trailer - have, &avail);
        if (p == nullptr) {
          if (avail < 0) return fail(f, produced, out, 0, nullptr);
          return fail(f, produced, out, TOTE_ERRNO_MISC, "Truncated gzip input");
        }
        std::memcpy(trailer + have, p, sizeof trailer - have);
      }
      /* A damaged member must not pass for good data; what was decoded
       * before the trailer is still handed over first. */
      if (tote_le32dec(trailer) != st->decoder.crc())
        return fail(f, produced, out, TOTE_ERRNO_FILE_FORMAT, "gzip CRC mismatch");
      if (tote_le32dec(trailer + 4) != st->size)
        return fail(f, produced, out, TOTE_ERRNO_FILE_FORMAT, "gzip length mismatch");
      __tote_read_filter_consume(up, static_cast<int64_t>(sizeof trailer - have));
      st->trailer_pending = false;
      continue;
    }
    if (!st->in_stream) {
      ssize_t header = peek_at_header(up);
      if (header == TOTE_FATAL) return fail(f, produced, out, 0, nullptr);
      if (header == kIncomplete)
        return fail(f, produced, out, TOTE_ERRNO_MISC, "Truncated gzip input");
      if (header == kNotGzip) {
        st->eof = true;
        break;
      }
      int r = start_member(f, static_cast<size_t>(header));
      if (r != TOTE_OK) {
        *out = nullptr;
        return r;
      }
    }

    ssize_t avail = 0;
    const unsigned char *p = look(up, 1, &avail);
    if (p == nullptr && avail < 0) return fail(f, produced, out, 0, nullptr);
    const std::span<const unsigned char> input =
        p != nullptr ? std::span<const unsigned char>(p, static_cast<size_t>(avail))
                     : std::span<const unsigned char>();
    /* At the end of the input the decoder may still hold output of bytes
     * it read earlier; the member is cut short only when it has none. */
    tote_decode_step step = st->decoder.decode(input, {block + produced, kBlockSize - produced});
    if (p == nullptr && step.produced == 0 && step.status != tote_decode_status::stream_end)
      return fail(f, produced, out, TOTE_ERRNO_MISC, "Truncated gzip input");
    __tote_read_filter_consume(up, static_cast<int64_t>(step.used));
    st->size += static_cast<uint32_t>(step.produced);
    produced += step.produced;
    if (step.status == tote_decode_status::ok) continue;
    if (step.status == tote_decode_status::stream_end) {
      st->in_stream = false;
      st->trailer_pending = true;
      if (st->decoder.end() != Z_OK) {
        tote_set_error(f->archive, TOTE_ERRNO_MISC, "Failed to clean up gzip decompressor");
        *out = nullptr;
        return TOTE_FATAL;
      }
      continue;
    }
    /* The stream stays broken; later reads report the same failure. */
    return fail(f, produced, out, TOTE_ERRNO_MISC, "gzip decompression failed");
  }
  *out = produced > 0 ? block : nullptr;
  return static_cast<ssize_t>(produced);
}

int gzip_close(tote_read_filter *f) {
  gzip_state *st = state_of(f);
  int r = TOTE_OK;
  if (st != nullptr && st->in_stream && st->decoder.end() != Z_OK) {
    tote_set_error(f->archive, TOTE_ERRNO_MISC, "Failed to clean up gzip compressor");
    r = TOTE_FATAL;
  }
  f->state.reset();
  return r;
}

int gzip_init(tote_read_filter *f) {
  std::unique_ptr<gzip_state> st;
  try {
    st = std::make_unique<gzip_state>();
    st->block = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  } catch (const std::bad_alloc &) {
    tote_set_error(f->archive, ENOMEM, "Can't allocate data for gzip decompression");
    return TOTE_FATAL;
  }
  f->code = TOTE_COMPRESSION_GZIP;
  f->name = "gzip";
  f->read = gzip_read;
  f->skip = nullptr;
  f->close = gzip_close;
  f->state = std::move(st);
  return TOTE_OK;
}

}  // namespace

int tote_read_support_compression_gzip(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = static_cast<tote_read *>(t);
    tote_read_filter_bidder *bidder = __tote_read_get_bidder(a);
    if (bidder == nullptr) return TOTE_FATAL;
    bidder->bid = gzip_bid;
    bidder->init = gzip_init;
    bidder->options = nullptr;
    bidder->free = nullptr;
    return TOTE_OK;
  });
}
