/*
 * gzip compression stage.  The stage writes the wrapper itself around raw
 * deflate data:
 *
 *   1F 8B 08 00 MTIME(4, little-endian) 00 03    header, no optional fields
 *   deflate data
 *   CRC-32(4) ISIZE(4)                           little-endian; ISIZE is the
 *                                                uncompressed count mod 2^32
 *
 * The input is cut into chunks of 128 KiB.  Each chunk is deflated on its
 * own with the 32 KiB before it as the dictionary and ends with a sync
 * flush (the last one ends the stream), so the chunks can be compressed on
 * workers and their output simply follows one another: one member, one
 * deflate stream.  The bytes depend only on the level, never on the
 * thread count; with one thread the chunks are compressed inline.  The
 * chunk CRCs are combined in order.
 *
 * Compressed bytes are collected in one buffer of the handle's block size;
 * every full buffer goes to the client writer, and the last one is padded
 * by the handle's last-block rule.  When the format writer asks for it
 * (pad_uncompressed), the uncompressed stream is first padded with zeros
 * to a whole number of blocks.
 */
#include <cstring>
#include <ctime>
#include <memory>

#include <zlib.h>

#include "core/tote_encoder.h"
#include "core/tote_endian.h"
#include "core/tote_workers.h"
#include "write/tote_write_block_output.h"

namespace {

constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 8;

struct gzip_config : tote_write_private_data {
  int compression_level = Z_DEFAULT_COMPRESSION;
  int threads = 0;  /* 0: one per online core */
  bool timestamp = true;  /* "!timestamp": header time 0, for reproducible output */
};

struct gzip_state : tote_write_private_data {
  tote_write_block_output out;
  int64_t total_in = 0;  /* uncompressed bytes fed, padding included */
  /* Last: its workers are joined before the buffer above goes. */
  std::unique_ptr<tote_chunked_deflate> deflater;
};

gzip_state *state_of(tote_write *a) { return static_cast<gzip_state *>(a->compressor.data.get()); }

gzip_config *config_of(tote_write *a) {
  return static_cast<gzip_config *>(a->compressor.config.get());
}

int feed(gzip_state *state, const unsigned char *p, size_t length) {
  state->total_in += static_cast<int64_t>(length);
  return state->deflater->write(std::span<const unsigned char>(p, length));
}

int gzip_write(tote_write *a, const void *buffer, size_t length) {
  return __tote_guard(a, [&] {
    if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
    if (feed(state_of(a), static_cast<const unsigned char *>(buffer), length) != TOTE_OK)
      return TOTE_FATAL;
    a->file_position += static_cast<int64_t>(length);
    return TOTE_OK;
  });
}

int finish_stream(tote_write *a, gzip_state *state) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  if (__tote_write_pad_uncompressed(a, static_cast<uint64_t>(state->total_in),
                                    [&](const unsigned char *zeros, size_t length) {
                                      return feed(state, zeros, length);
                                    }) != TOTE_OK)
    return TOTE_FATAL;
  if (state->deflater->finish() != TOTE_OK) return TOTE_FATAL;

  unsigned char trailer[kTrailerSize];
  tote_le32enc(trailer, state->deflater->crc());
  tote_le32enc(trailer + 4, static_cast<uint32_t>(static_cast<uint64_t>(state->total_in)));
  if (state->out.put(trailer, sizeof trailer) != TOTE_OK) return TOTE_FATAL;
  return state->out.finish();
}

int gzip_finish(tote_write *a) {
  gzip_state *state = state_of(a);
  int status = TOTE_OK;
  if (state != nullptr) status = __tote_guard(a, [&] { return finish_stream(a, state); });
  a->compressor.data.reset();
  a->compressor.config.reset();
  return status;
}

int start_stage(tote_write *a) {
  int opened = __tote_write_client_open(a);
  if (opened != TOTE_OK) return opened;
  a->compression_code = TOTE_COMPRESSION_GZIP;
  a->compression_name = "gzip";

  if (a->bytes_per_block < static_cast<int>(kHeaderSize)) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "GZip compressor requires a minimum 10 byte block size");
    return TOTE_FATAL;
  }
  auto state = __tote_write_new_record<gzip_state>(a, "Can't allocate data for compression");
  if (state == nullptr || state->out.allocate(a) != TOTE_OK)
    return TOTE_FATAL;
  const gzip_config *config = config_of(a);
  const int level = config != nullptr ? config->compression_level : Z_DEFAULT_COMPRESSION;
  /* A level zlib refuses fails here, not later on a worker. */
  tote_deflate_encoder probe;
  if (!probe.start(level)) {
    __tote_codec_report(a, probe.error());
    return TOTE_FATAL;
  }

  unsigned char header[kHeaderSize];
  header[0] = 0x1F;
  header[1] = 0x8B;
  header[2] = 0x08;  /* deflate */
  header[3] = 0x00;  /* no optional fields */
  const bool timestamp = config == nullptr || config->timestamp;
  tote_le32enc(header + 4, timestamp ? static_cast<uint32_t>(std::time(nullptr)) : 0);
  header[8] = 0x00;
  header[9] = 0x03;  /* Unix */
  std::memcpy(state->out.buffer.data(), header, kHeaderSize);
  state->out.used = kHeaderSize;

  const unsigned workers = __tote_worker_count(config != nullptr ? config->threads : 0);
  tote_write_block_output *out = &state->out;
  state->deflater = std::make_unique<tote_chunked_deflate>(
      level, workers, tote_deflate_user::gzip,
      [out](std::span<const unsigned char> bytes) { return out->put(bytes.data(), bytes.size()); },
      [a](const tote_codec_error &error) { __tote_codec_report(a, error); });
  a->compressor.data = std::move(state);
  a->compressor.write = gzip_write;
  a->compressor.finish = gzip_finish;
  return TOTE_OK;
}

int gzip_init(tote_write *a) {
  return __tote_guard(a, [&] { return start_stage(a); });
}

int gzip_options(tote_write *a, const char *key, const char *value) {
  gzip_config *config = config_of(a);
  if (config == nullptr) return TOTE_WARN;
  if (std::strcmp(key, "threads") == 0)
    return __tote_threads_option(value, &config->threads) ? TOTE_OK : TOTE_WARN;
  if (std::strcmp(key, "timestamp") == 0) {
    config->timestamp = value != nullptr;
    return TOTE_OK;
  }
  return __tote_write_compression_level_option(key, value, &config->compression_level);
}

}  // namespace

extern "C" int tote_write_set_compression_gzip(struct tote *handle) noexcept {
  return __tote_guard(handle, [&] {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_gzip");
    return __tote_write_install_compressor<gzip_config>(a, gzip_init, gzip_options, gzip_finish,
                                                      TOTE_COMPRESSION_GZIP, "gzip");
  });
}
