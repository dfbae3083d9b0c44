/*
 * zstd in the codec layer: a span-in/span-out decoder and encoder over
 * libzstd, with the option parsers the zstd stages share.
 *
 * The decoder reports the end of every frame (skippable frames included)
 * as stream_end and is ready for the next frame at once; what follows a
 * frame is the caller's business.  Its window is capped, so a hostile
 * frame header cannot make it allocate more than the limit allows.
 *
 * The encoder writes one frame with a content checksum.  It always runs
 * libzstd's multi-threaded mode (at least one worker): that mode cuts the
 * input into jobs whose size depends on the parameters alone, so the
 * bytes are the same for every worker count.
 */
#ifndef TOTE_CODEC_ZSTD_H_INCLUDED
#define TOTE_CODEC_ZSTD_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/tote_decoder.h"
#include "core/tote_encoder.h"

struct ZSTD_DCtx_s;
struct ZSTD_CCtx_s;

/* Default window limit of the decoder (zstd:max-window). */
constexpr uint64_t tote_zstd_default_window_limit = uint64_t{128} << 20;

/* zstd frame magic 28 B5 2F FD, or a skippable frame 5? 2A 4D 18 (also
 * the lz4 format's skippable frames). */
bool __tote_zstd_frame_magic(const unsigned char *four_bytes);
bool __tote_zstd_skippable_magic(const unsigned char *four_bytes);

/* Parses a "max-window" value: a count of bytes with an optional K, M or
 * G suffix (powers of 1024, "KiB", "MB" and the like are taken too),
 * between 1 KiB and 2 GiB.  False for anything else. */
bool __tote_zstd_window_option(const char *value, uint64_t *bytes);

class tote_zstd_decoder {
 public:
  tote_zstd_decoder() = default;
  tote_zstd_decoder(const tote_zstd_decoder &) = delete;
  tote_zstd_decoder &operator=(const tote_zstd_decoder &) = delete;
  ~tote_zstd_decoder();

  /* False when the context cannot be made (out of memory). */
  bool start();
  /* Frames whose window is larger than `bytes` are refused. */
  void set_window_limit(uint64_t bytes);
  /* stream_end: a frame ended, `used` stops at its last byte; failed:
   * failure_text() says why. */
  tote_decode_step decode(std::span<const unsigned char> in, std::span<unsigned char> out);
  /* The library's text for the last failure. */
  const char *failure_text() const { return failure_; }
  /* The last failure was a window past the limit. */
  bool window_refused() const { return window_refused_; }

 private:
  ZSTD_DCtx_s *context_ = nullptr;
  const char *failure_ = "";
  bool window_refused_ = false;
};

class tote_zstd_encoder {
 public:
  tote_zstd_encoder() = default;
  tote_zstd_encoder(const tote_zstd_encoder &) = delete;
  tote_zstd_encoder &operator=(const tote_zstd_encoder &) = delete;
  ~tote_zstd_encoder();

  /* level 1 to 22; workers >= 1 (libzstd's own threads); long_distance:
   * long-distance matching over a 128 MiB window. */
  bool start(int level, unsigned workers, bool long_distance);
  /* Advances both spans; see tote_encoder.h for the steps. */
  tote_encode_step step(std::span<const unsigned char> &in, std::span<unsigned char> &out,
                        tote_encode_action action);
  const tote_codec_error &error() const { return error_; }

 private:
  bool fail(size_t code);
  ZSTD_CCtx_s *context_ = nullptr;
  tote_codec_error error_;
};

#endif
