/*
 * lz4 decompression stage over liblz4.
 *
 * An lz4 stream is a sequence of frames (layouts in core/tote_codec_lz4.h):
 * lz4 frames (04 22 4D 18), skippable frames (5? 2A 4D 18) and legacy
 * frames (02 21 4C 18, blocks of at most 8 MiB, each with a 4-byte size).
 * Frames that follow one another decode as one stream; once a frame has
 * ended, bytes that do not start another frame end the stream and are
 * ignored, as after the last gzip member.  A legacy frame ends at the end
 * of input or at a size field that holds a frame magic.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "core/tote_codec_lz4.h"
#include "core/tote_codec_zstd.h"
#include "core/tote_endian.h"
#include "read/tote_read_filter_ahead.h"
#include "read/tote_read_filter_frames.h"
#include "read/tote_read_private.h"

namespace {

constexpr size_t kBlockSize = 128 * 1024;

enum class position { between_frames, in_frame, in_legacy };

struct lz4_state : tote_read_private_data, tote_read_filter_threads {
  tote_lz4_decoder decoder;
  std::unique_ptr<uint8_t[]> block;
  std::unique_ptr<uint8_t[]> legacy_block;  /* made at the first legacy frame */
  position where = position::between_frames;
  bool eof = false;
  uint64_t frames = 0;
  bool failed = false;
  int failed_errno = 0;
  const char *failed_message = nullptr;

  bool set_threads(tote_read_filter *, unsigned) override { return true; }
};

lz4_state *state_of(tote_read_filter *f) { return __tote_read_state<lz4_state>(f->state); }

bool any_frame_magic(const unsigned char *p) {
  return __tote_lz4_frame_magic(p) || __tote_lz4_legacy_magic(p) || __tote_zstd_skippable_magic(p);
}

/* An lz4 frame also has its version bits (01) in the flag byte.
 * Skippable frames may come first. */
int lz4_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  const tote_first_frame first = __tote_read_first_frame(up);
  if (first.magic == nullptr) return 0;
  if (__tote_lz4_frame_magic(first.magic))
    return first.available >= 5 && (first.magic[4] & 0xC0) == 0x40 ? 34 : 0;
  return __tote_lz4_legacy_magic(first.magic) ? 32 : 0;
}

ssize_t report_now(tote_read_filter *f, lz4_state *st, size_t produced, int number,
                   const char *message) {
  st->eof = true;
  if (produced > 0) {
    st->failed = true;
    st->failed_errno = number;
    st->failed_message = message;
    return static_cast<ssize_t>(produced);
  }
  tote_set_error(f->archive, number, "%s", message);
  return TOTE_FATAL;
}

/* One legacy block: the bytes made into the legacy buffer, TOTE_FATAL,
 * or 0 when the legacy frame (or the input) ended. */
ssize_t legacy_block(tote_read_filter *f, lz4_state *st, const void **out) {
  tote_read_filter *up = f->upstream;
  ssize_t avail = 0;
  const auto *p = static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 4, &avail));
  if (p == nullptr) {
    if (avail < 0) return TOTE_FATAL;
    if (avail == 0) {
      st->eof = true;
      return 0;
    }
    return report_now(f, st, 0, TOTE_ERRNO_FILE_FORMAT, "Truncated lz4 input");
  }
  if (any_frame_magic(p)) {
    st->where = position::between_frames;
    return 0;
  }
  const size_t length = tote_le32dec(p);
  if (length > __tote_lz4_legacy_bound())
    return report_now(f, st, 0, TOTE_ERRNO_FILE_FORMAT, "Damaged lz4 legacy block");
  p = static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 4 + length, &avail));
  if (p == nullptr) {
    if (avail < 0) return TOTE_FATAL;
    return report_now(f, st, 0, TOTE_ERRNO_FILE_FORMAT, "Truncated lz4 input");
  }
  const long made = st->decoder.decode_legacy_block(
      {p + 4, length}, {st->legacy_block.get(), tote_lz4_legacy_block_size});
  if (made < 0) return report_now(f, st, 0, TOTE_ERRNO_FILE_FORMAT, "Damaged lz4 legacy block");
  __tote_read_filter_consume(up, static_cast<int64_t>(4 + length));
  *out = st->legacy_block.get();
  return static_cast<ssize_t>(made);
}

ssize_t lz4_read(tote_read_filter *f, const void **out) {
  lz4_state *st = state_of(f);
  tote_read_filter *up = f->upstream;
  *out = nullptr;
  if (st->failed) {
    st->failed = false;
    tote_set_error(f->archive, st->failed_errno, "%s", st->failed_message);
    return TOTE_FATAL;
  }
  uint8_t *block = st->block.get();
  size_t produced = 0;

  while (produced < kBlockSize && !st->eof) {
    ssize_t avail = 0;
    if (st->where == position::between_frames) {
      const auto *p = static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 4, &avail));
      if (p == nullptr && avail < 0) {
        if (produced > 0) break;
        return TOTE_FATAL;
      }
      if (p == nullptr || !any_frame_magic(p)) {
        if (st->frames == 0) {
          *out = produced > 0 ? block : nullptr;
          return report_now(f, st, produced, TOTE_ERRNO_FILE_FORMAT, "Truncated lz4 input");
        }
        st->eof = true;
        break;
      }
      st->frames++;
      if (__tote_lz4_legacy_magic(p)) {
        if (!st->legacy_block) {
          try {
            st->legacy_block = std::make_unique_for_overwrite<uint8_t[]>(tote_lz4_legacy_block_size);
          } catch (const std::bad_alloc &) {
            *out = produced > 0 ? block : nullptr;
            return report_now(f, st, produced, ENOMEM, "Can't allocate data for lz4 decompression");
          }
        }
        __tote_read_filter_consume(up, 4);
        st->where = position::in_legacy;
      } else {
        st->where = position::in_frame;
      }
      continue;
    }
    if (st->where == position::in_legacy) {
      /* Legacy blocks are handed out whole, from their own buffer. */
      if (produced > 0) break;
      ssize_t made = legacy_block(f, st, out);
      if (made != 0) return made;
      continue;
    }
    const void *p = __tote_read_filter_ahead(up, 1, &avail);
    if (avail < 0) {
      if (produced > 0) break;
      return TOTE_FATAL;
    }
    const size_t offered = p != nullptr ? static_cast<size_t>(avail) : 0;
    tote_decode_step step = st->decoder.decode(
        {static_cast<const uint8_t *>(p), offered}, {block + produced, kBlockSize - produced});
    if (step.used > 0) __tote_read_filter_consume(up, static_cast<int64_t>(step.used));
    produced += step.produced;
    *out = produced > 0 ? block : nullptr;
    if (step.status == tote_decode_status::failed)
      return report_now(f, st, produced, TOTE_ERRNO_FILE_FORMAT, st->decoder.failure_text());
    if (step.status == tote_decode_status::stream_end) {
      st->where = position::between_frames;
      continue;
    }
    if (offered == 0 && step.produced == 0)
      return report_now(f, st, produced, TOTE_ERRNO_FILE_FORMAT, "Truncated lz4 input");
  }
  *out = produced > 0 ? block : nullptr;
  return static_cast<ssize_t>(produced);
}

int lz4_close(tote_read_filter *f) {
  f->state.reset();
  return TOTE_OK;
}

int lz4_init(tote_read_filter *f) {
  std::unique_ptr<lz4_state> st;
  try {
    st = std::make_unique<lz4_state>();
    st->block = std::make_unique_for_overwrite<uint8_t[]>(kBlockSize);
  } catch (const std::bad_alloc &) {
    st.reset();
  }
  f->code = TOTE_COMPRESSION_LZ4;
  f->name = "lz4";
  if (st == nullptr || !st->decoder.start()) {
    tote_set_error(f->archive, ENOMEM, "Can't allocate data for lz4 decompression");
    return TOTE_FATAL;
  }
  f->read = lz4_read;
  f->skip = nullptr;
  f->close = lz4_close;
  f->state = std::move(st);
  return TOTE_OK;
}

}  // namespace

int tote_read_support_compression_lz4(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = static_cast<tote_read *>(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_compression_lz4");
    tote_read_filter_bidder *bidder = __tote_read_get_bidder(a);
    tote_clear_error(a);
    if (bidder == nullptr) return TOTE_FATAL;
    bidder->bid = lz4_bid;
    bidder->init = lz4_init;
    bidder->options = nullptr;
    bidder->free = nullptr;
    return TOTE_OK;
  });
}
