/*
 * zstd decompression stage over libzstd.
 *
 * A zstd stream is a sequence of frames, each starting with its magic:
 *   28 B5 2F FD   a compressed frame (header with the window size, blocks,
 *                 an optional 4-byte content checksum)
 *   5? 2A 4D 18   a skippable frame: a 4-byte little-endian length and
 *                 that many bytes of anything
 * Frames that follow one another decode as one stream; once a frame has
 * ended, bytes that do not start another frame end the stream and are
 * ignored, as after the last gzip member.  A frame that asks for a window
 * past the limit (option zstd:max-window, 128 MiB by default, rounded down
 * to a power of two) is refused before anything is allocated for it.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "core/tote_codec_zstd.h"
#include "read/tote_read_filter_ahead.h"
#include "read/tote_read_filter_frames.h"
#include "read/tote_read_private.h"

namespace {

constexpr size_t kBlockSize = 128 * 1024;

struct zstd_bidder_state : tote_read_private_data {
  uint64_t window_limit = tote_zstd_default_window_limit;
};

struct zstd_state : tote_read_private_data, tote_read_filter_threads {
  tote_zstd_decoder decoder;
  std::unique_ptr<uint8_t[]> block;
  bool in_frame = false;
  bool eof = false;
  uint64_t frames = 0;
  /* A failure met after bytes were produced, reported by the next read. */
  bool failed = false;
  int failed_errno = 0;
  const char *failed_message = nullptr;

  /* Options reached the bidder by now: the window limit is taken here. */
  bool set_threads(tote_read_filter *f, unsigned) override {
    if (f->bidder != nullptr && f->bidder->state != nullptr)
      decoder.set_window_limit(
          __tote_read_state<zstd_bidder_state>(f->bidder->state)->window_limit);
    return true;
  }
};

zstd_state *state_of(tote_read_filter *f) { return __tote_read_state<zstd_state>(f->state); }

/* Skippable frames may come first; a stream of nothing else is taken
 * here too. */
int zstd_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  const tote_first_frame first = __tote_read_first_frame(up);
  if (first.magic == nullptr) return first.skipped ? 32 : 0;
  if (__tote_zstd_frame_magic(first.magic)) return 32;
  /* A skippable frame and then something else (an lz4 frame, say). */
  return first.skipped && __tote_zstd_skippable_magic(first.magic) ? 32 : 0;
}

ssize_t report_now(tote_read_filter *f, zstd_state *st, size_t produced, int number,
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

ssize_t zstd_read(tote_read_filter *f, const void **out) {
  zstd_state *st = state_of(f);
  tote_read_filter *up = f->upstream;
  *out = nullptr;
  if (st->failed) {
    st->failed = false;
    tote_set_error(f->archive, st->failed_errno, "%s", st->failed_message);
    return TOTE_FATAL;
  }
  uint8_t *block = st->block.get();
  size_t produced = 0;
  ssize_t result = -1;

  while (produced < kBlockSize && !st->eof) {
    ssize_t avail = 0;
    if (!st->in_frame) {
      const auto *p = static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 4, &avail));
      if (p == nullptr && avail < 0) {
        if (produced > 0) break;  /* the upstream stays failed; the next read reports it */
        return TOTE_FATAL;
      }
      /* The end of input, or bytes after the last frame. */
      if (p == nullptr ||
          (st->frames > 0 && !__tote_zstd_frame_magic(p) && !__tote_zstd_skippable_magic(p))) {
        if (st->frames == 0) {
          result = report_now(f, st, produced, TOTE_ERRNO_FILE_FORMAT, "Truncated zstd input");
          break;
        }
        st->eof = true;
        break;
      }
      st->in_frame = true;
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
    if (step.status == tote_decode_status::failed) {
      result = report_now(f, st, produced, TOTE_ERRNO_FILE_FORMAT, st->decoder.failure_text());
      break;
    }
    if (step.status == tote_decode_status::stream_end) {
      st->in_frame = false;
      st->frames++;
      continue;
    }
    if (offered == 0 && step.produced == 0) {
      result = report_now(f, st, produced, TOTE_ERRNO_FILE_FORMAT, "Truncated zstd input");
      break;
    }
  }
  if (result == TOTE_FATAL) return TOTE_FATAL;
  *out = produced > 0 ? block : nullptr;
  return static_cast<ssize_t>(produced);
}

int zstd_close(tote_read_filter *f) {
  f->state.reset();
  return TOTE_OK;
}

int zstd_init(tote_read_filter *f) {
  std::unique_ptr<zstd_state> st;
  try {
    st = std::make_unique<zstd_state>();
    st->block = std::make_unique_for_overwrite<uint8_t[]>(kBlockSize);
  } catch (const std::bad_alloc &) {
    st.reset();
  }
  f->code = TOTE_COMPRESSION_ZSTD;
  f->name = "zstd";
  if (st == nullptr || !st->decoder.start()) {
    tote_set_error(f->archive, ENOMEM, "Can't allocate data for zstd decompression");
    return TOTE_FATAL;
  }
  if (f->bidder != nullptr && f->bidder->state != nullptr)
    st->decoder.set_window_limit(
        __tote_read_state<zstd_bidder_state>(f->bidder->state)->window_limit);
  f->read = zstd_read;
  f->skip = nullptr;
  f->close = zstd_close;
  f->state = std::move(st);
  return TOTE_OK;
}

int zstd_options(tote_read_filter_bidder *bidder, const char *key, const char *value) {
  if (std::strcmp(key, "max-window") != 0) return TOTE_WARN;
  uint64_t bytes = 0;
  if (!__tote_zstd_window_option(value, &bytes)) return TOTE_WARN;
  __tote_read_state<zstd_bidder_state>(bidder->state)->window_limit = bytes;
  return TOTE_OK;
}

}  // namespace

int tote_read_support_compression_zstd(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = static_cast<tote_read *>(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_compression_zstd");
    tote_read_filter_bidder *bidder = __tote_read_get_bidder(a);
    tote_clear_error(a);
    if (bidder == nullptr) return TOTE_FATAL;
    bidder->state = std::make_unique<zstd_bidder_state>();
    bidder->bid = zstd_bid;
    bidder->init = zstd_init;
    bidder->options = zstd_options;
    bidder->free = nullptr;
    return TOTE_OK;
  });
}
