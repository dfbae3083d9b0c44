/*
 * lz4 in the codec layer: the frame decoder, the legacy block decoder and
 * the frame encoder over liblz4.
 *
 *   frame        04 22 4D 18, descriptor, blocks, end mark, checksum
 *   skippable    5? 2A 4D 18, 4-byte little-endian length, that many bytes
 *   legacy       02 21 4C 18, then blocks: a 4-byte little-endian
 *                compressed size and the block, each decoding to at most
 *                8 MiB; it ends at the end of input or where a size
 *                field holds a frame magic instead
 *
 * The frame decoder reports the end of every frame (skippable frames
 * too) as stream_end and is ready for the next one.  The encoder makes
 * one complete frame (independent blocks, content checksum) of a piece
 * of input.
 */
#ifndef TOTE_CODEC_LZ4_H_INCLUDED
#define TOTE_CODEC_LZ4_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tote_decoder.h"
#include "core/tote_encoder.h"

struct LZ4F_dctx_s;

constexpr size_t tote_lz4_legacy_block_size = size_t{8} << 20;

bool __tote_lz4_frame_magic(const unsigned char *four_bytes);
bool __tote_lz4_legacy_magic(const unsigned char *four_bytes);
/* The most a legacy block may take compressed. */
size_t __tote_lz4_legacy_bound();

class tote_lz4_decoder {
 public:
  tote_lz4_decoder() = default;
  tote_lz4_decoder(const tote_lz4_decoder &) = delete;
  tote_lz4_decoder &operator=(const tote_lz4_decoder &) = delete;
  ~tote_lz4_decoder();

  bool start();
  /* One step of a frame or skippable frame; failure_text() on failure. */
  tote_decode_step decode(std::span<const unsigned char> in, std::span<unsigned char> out);
  /* One whole legacy block into out (at least 8 MiB); the bytes made, or
   * -1 when the block is damaged. */
  long decode_legacy_block(std::span<const unsigned char> block, std::span<unsigned char> out);
  const char *failure_text() const { return failure_; }

 private:
  LZ4F_dctx_s *context_ = nullptr;
  const char *failure_ = "";
};

/* Compresses `in` into one frame appended to `out`; false with error
 * set when liblz4 refuses.  level: 1 to 12 (3 and up: the slower,
 * denser compressor). */
bool __tote_lz4_compress_frame(std::span<const unsigned char> in, int level,
                               std::vector<unsigned char> &out, tote_codec_error &error);

#endif
