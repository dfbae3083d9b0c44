/*
 * The encoder half of the codec layer: small span-in/span-out classes over
 * zlib (raw deflate), libbz2 and liblzma (xz, threaded xz, lzma-alone),
 * with every failure text of the compressing stages in one place.
 *
 * An encoder never touches a handle, so it may run on a worker: a failure
 * is kept as a tote_codec_error (error number and message) that the
 * caller's thread reports with __tote_codec_report.
 *
 * step() runs the encoder once over `in` into `out` and advances both
 * spans past what was taken and what was made.  It answers
 *   more   call again (after making room when `out` is empty);
 *   done   the action is complete: run took all input, sync flushed
 *          everything, finish ended the stream;
 *   failed error() says why.
 */
#ifndef TOTE_ENCODER_H_INCLUDED
#define TOTE_ENCODER_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

struct tote;

struct tote_codec_error {
  int number = 0;
  std::string message;
};

/* Sets the error on the handle (caller's thread only). */
void __tote_codec_report(struct tote *, const tote_codec_error &);

enum class tote_encode_action { run, sync_flush, finish };
enum class tote_encode_step { more, done, failed };

/* Whose texts a deflate failure uses. */
enum class tote_deflate_user { gzip, zip };

class tote_deflate_encoder {
 public:
  explicit tote_deflate_encoder(tote_deflate_user user = tote_deflate_user::gzip) : user_(user) {}
  ~tote_deflate_encoder();
  tote_deflate_encoder(const tote_deflate_encoder &) = delete;
  tote_deflate_encoder &operator=(const tote_deflate_encoder &) = delete;

  /* Raw deflate (no zlib or gzip wrapper) at level (-1: zlib's default). */
  bool start(int level);
  /* A new stream at the level of the last start(), keeping the memory
   * zlib holds (the same bytes as a fresh start). */
  bool restart();
  /* Primes the window with bytes that came before (raw streams only). */
  bool set_dictionary(std::span<const unsigned char> dictionary);
  tote_encode_step step(std::span<const unsigned char> &in, std::span<unsigned char> &out,
                        tote_encode_action action);
  /* Releases the stream; false (error set) when zlib reports the stream
   * was ended early. */
  bool end();
  const tote_codec_error &error() const { return error_; }

 private:
  tote_deflate_user user_;
  z_stream stream_{};
  bool started_ = false;
  tote_codec_error error_;
};

class tote_bzip2_encoder {
 public:
  tote_bzip2_encoder() = default;
  ~tote_bzip2_encoder();
  tote_bzip2_encoder(const tote_bzip2_encoder &) = delete;
  tote_bzip2_encoder &operator=(const tote_bzip2_encoder &) = delete;

  /* level: block size in units of 100 kB (1 to 9). */
  bool start(int level);
  /* sync_flush is taken as run. */
  tote_encode_step step(std::span<const unsigned char> &in, std::span<unsigned char> &out,
                        tote_encode_action action);
  bool end();
  const tote_codec_error &error() const { return error_; }

 private:
  bz_stream stream_{};
  bool started_ = false;
  tote_codec_error error_;
};

class tote_lzma_encoder {
 public:
  tote_lzma_encoder() = default;
  ~tote_lzma_encoder();
  tote_lzma_encoder(const tote_lzma_encoder &) = delete;
  tote_lzma_encoder &operator=(const tote_lzma_encoder &) = delete;

  /* An .xz stream (one LZMA2 filter, CRC-64) at a preset level, cut into
   * blocks of block_size uncompressed bytes that `threads` workers inside
   * liblzma compress; the bytes do not depend on the thread count.  The
   * workers' memory is held to a quarter of physical memory by using
   * fewer of them. */
  bool start_xz(int level, unsigned threads, uint64_t block_size);
  /* The "alone" stream: no blocks, one thread. */
  bool start_alone(int level);
  /* sync_flush is taken as run. */
  tote_encode_step step(std::span<const unsigned char> &in, std::span<unsigned char> &out,
                        tote_encode_action action);
  void end();
  /* Threads the xz encoder was given after the memory check. */
  unsigned threads() const { return threads_; }
  const tote_codec_error &error() const { return error_; }

 private:
  bool started(lzma_ret ret);
  lzma_stream stream_ = LZMA_STREAM_INIT;
  lzma_options_lzma options_{};
  bool started_ = false;
  unsigned threads_ = 1;
  tote_codec_error error_;
};

#endif
