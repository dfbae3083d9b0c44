/*
 * The decoding half of the codec layer: small span-in/span-out decoders
 * for deflate (raw or zlib-framed), bzip2, xz and lzma-alone, used by the
 * decompression filters and by the format readers that decode entry data
 * themselves (zip, xar, zisofs in ISO 9660).
 *
 * Each decoder owns its library state (released by the destructor) and
 * reports a step as the bytes it used and produced plus a status; the
 * library's own result code travels along for messages that show it.
 * The texts shared by several users (set-up failures, the xz/lzma result
 * texts) and the lzma memory limit live here, so they stay identical.
 */
#ifndef TOTE_DECODER_H_INCLUDED
#define TOTE_DECODER_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

/* Memory a single-threaded xz or lzma decoder may use. */
constexpr uint64_t tote_lzma_memory_limit = uint64_t{1} << 30;

enum class tote_decode_status {
  ok,           /* progress made (or none possible yet: more input or room wanted) */
  stream_end,   /* the stream ended; `used` stops at its last byte */
  no_progress,  /* nothing could be done with what was offered */
  failed,       /* the data are damaged or the library refused: see library_code */
};

struct tote_decode_step {
  size_t used = 0;
  size_t produced = 0;
  tote_decode_status status = tote_decode_status::ok;
  int library_code = 0;  /* the library's own result (Z_*, BZ_*, lzma_ret) */
};

/* deflate data, raw or inside zlib framing, or the body of a gzip member.
 *
 * gzip_member: raw deflate whose CRC-32 the decoder keeps (crc()).
 * Builds that have a faster inflater than zlib's use it for this framing
 * only.  That inflater reads ahead: at stream_end it may have taken up to
 * 7 bytes past the end of the stream, which `used` gives back as far as
 * they came from this call's input; the rest, from earlier input, are
 * kept in carried() and come before the input after `used`. */
class tote_inflate_decoder {
 public:
  enum class framing { raw, zlib, gzip_member };

  tote_inflate_decoder();
  tote_inflate_decoder(const tote_inflate_decoder &) = delete;
  tote_inflate_decoder &operator=(const tote_inflate_decoder &) = delete;
  ~tote_inflate_decoder();

  /* Prepares a new stream (resetting a decoder already set up for the
   * same framing).  Returns zlib's result, Z_OK on success (Z_MEM_ERROR
   * when the faster inflater's state cannot be had). */
  int start(framing kind);
  tote_decode_step decode(std::span<const unsigned char> in, std::span<unsigned char> out);
  /* Releases the stream; zlib's result (Z_OK when nothing was set up). */
  int end();
  bool active() const { return active_; }
  /* gzip_member: CRC-32 of the output so far. */
  uint32_t crc() const { return crc_; }
  /* gzip_member, after stream_end: bytes past the end from earlier input. */
  std::span<const unsigned char> carried() const { return {carried_, carried_length_}; }

  /* "Internal error initializing compression library: ..." for a result
   * of start(), with the error number to report it with; null for a
   * result without a text of its own. */
  static const char *start_failure_text(int zlib_code, int *error_number);

 private:
  struct fast_inflater;
  tote_decode_step decode_fast(std::span<const unsigned char> in, std::span<unsigned char> out);

  z_stream stream_{};
  bool active_ = false;
  bool zlib_active_ = false;
  framing framing_ = framing::raw;
  uint32_t crc_ = 0;
  unsigned char carried_[8] = {};
  size_t carried_length_ = 0;
  std::unique_ptr<fast_inflater> fast_;
};

/* One bzip2 stream at a time. */
class tote_bzip2_decoder {
 public:
  tote_bzip2_decoder() = default;
  tote_bzip2_decoder(const tote_bzip2_decoder &) = delete;
  tote_bzip2_decoder &operator=(const tote_bzip2_decoder &) = delete;
  ~tote_bzip2_decoder();

  /* Sets up for a new stream, falling back to the small-memory decoder
   * when memory is short.  Returns libbz2's result, BZ_OK on success. */
  int start();
  /* At stream_end the decoder stays set up until end(). */
  tote_decode_step decode(std::span<const unsigned char> in, std::span<unsigned char> out);
  int end();
  bool active() const { return active_; }

  /* The detail after "Internal error initializing decompressor: " for a
   * result of start() (null when libbz2 gave none), with its error number. */
  static const char *start_failure_detail(int bz_code, int *error_number);

 private:
  bz_stream stream_{};
  bool active_ = false;
};

/* xz (concatenated streams) or lzma-alone. */
class tote_lzma_decoder {
 public:
  enum class container { xz, alone };

  tote_lzma_decoder() = default;
  tote_lzma_decoder(const tote_lzma_decoder &) = delete;
  tote_lzma_decoder &operator=(const tote_lzma_decoder &) = delete;
  ~tote_lzma_decoder();

  /* Sets up a decoder.  With threads > 1 an xz stream is decoded by the
   * library's threaded decoder where it has one (multi-block streams in
   * parallel), with at most a quarter of physical memory for its threads
   * (beyond that it decodes on one) and `memory_limit` as the hard limit;
   * should the threaded decoder not start, the single-threaded one is
   * used.  Returns liblzma's result, LZMA_OK on success. */
  lzma_ret start(container kind, uint64_t memory_limit, unsigned threads = 1);
  /* `finish`: no input will follow what is offered. */
  tote_decode_step decode(std::span<const unsigned char> in, std::span<unsigned char> out,
                          bool finish = false);
  void end();
  bool active() const { return active_; }
  /* The threaded decoder is in use. */
  bool threaded() const { return threaded_; }

  /* "Internal error initializing ..." for a result of start(). */
  static const char *start_failure_text(lzma_ret code, int *error_number);
  /* "Lzma library error: ..." for a result met while decoding. */
  static const char *failure_text(lzma_ret code, int *error_number);

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool active_ = false;
  bool threaded_ = false;
};

/* Threads for a thread-count setting: 0 means one per online core. */
unsigned __tote_decoder_threads(int setting);

#endif
