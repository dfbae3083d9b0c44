/*
 * gzip compression stage.  zlib produces raw deflate data; the stage
 * writes the wrapper itself:
 *
 *   1F 8B 08 00 MTIME(4, little-endian) 00 03    header, no optional fields
 *   deflate data
 *   CRC-32(4) ISIZE(4)                           little-endian; ISIZE is the
 *                                                uncompressed count mod 2^32
 *
 * Compressed bytes are collected in one buffer of the handle's block size;
 * every full buffer goes to the client writer, and the last one is padded
 * by the handle's last-block rule.  When the format writer asks for it
 * (pad_uncompressed), the uncompressed stream is first padded with zeros
 * to a whole number of blocks.
 */
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <zlib.h>

#include "core/tote_endian.h"
#include "write/tote_write_private.h"

namespace {

constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 8;

struct gzip_config : tote_write_private_data {
  int compression_level = Z_DEFAULT_COMPRESSION;
};

struct gzip_state : tote_write_private_data {
  z_stream stream{};
  bool stream_started = false;
  std::vector<unsigned char> compressed;
  int64_t total_in = 0;  /* uncompressed bytes fed, padding included */
  uLong crc = 0;

  ~gzip_state() override {
    if (stream_started) deflateEnd(&stream);
  }
};

gzip_state *state_of(tote_write *a) { return static_cast<gzip_state *>(a->compressor.data.get()); }

gzip_config *config_of(tote_write *a) {
  return static_cast<gzip_config *>(a->compressor.config.get());
}

/* Hands the whole compressed buffer to the client and starts it afresh. */
int flush_buffer(tote_write *a, gzip_state *state) {
  if (__tote_write_client_output(a, state->compressed.data(), state->compressed.size()) != TOTE_OK)
    return TOTE_FATAL;
  state->stream.next_out = state->compressed.data();
  state->stream.avail_out = static_cast<uInt>(state->compressed.size());
  return TOTE_OK;
}

/* Runs deflate over the pending input (finishing: to the end of the
 * stream), flushing every buffer it fills. */
int drive_compressor(tote_write *a, gzip_state *state, bool finishing) {
  for (;;) {
    if (state->stream.avail_out == 0 && flush_buffer(a, state) != TOTE_OK) return TOTE_FATAL;
    if (!finishing && state->stream.avail_in == 0) return TOTE_OK;
    int ret = deflate(&state->stream, finishing ? Z_FINISH : Z_NO_FLUSH);
    switch (ret) {
      case Z_OK:
        if (!finishing && state->stream.avail_in == 0) return TOTE_OK;
        break;
      case Z_STREAM_END:
        return TOTE_OK;
      case Z_BUF_ERROR:
        /* No progress possible only when the output is full: flushed above. */
        if (state->stream.avail_out == 0) break;
        [[fallthrough]];
      default:
        tote_set_error(a, TOTE_ERRNO_MISC, "GZip compression failed: deflate() call returned status %d",
                       ret);
        return TOTE_FATAL;
    }
  }
}

/* Feeds bytes to deflate in pieces zlib's counters can hold. */
int feed(tote_write *a, gzip_state *state, const unsigned char *p, size_t length) {
  while (length > 0) {
    uInt piece = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    state->crc = crc32(state->crc, p, piece);
    state->total_in += piece;
    state->stream.next_in = const_cast<Bytef *>(p);
    state->stream.avail_in = piece;
    if (drive_compressor(a, state, false) != TOTE_OK) return TOTE_FATAL;
    p += piece;
    length -= piece;
  }
  return TOTE_OK;
}

int gzip_write(tote_write *a, const void *buffer, size_t length) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  gzip_state *state = state_of(a);
  if (feed(a, state, static_cast<const unsigned char *>(buffer), length) != TOTE_OK)
    return TOTE_FATAL;
  a->file_position += static_cast<int64_t>(length);
  return TOTE_OK;
}

int finish_stream(tote_write *a, gzip_state *state) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  const size_t block = state->compressed.size();
  if (__tote_write_pad_uncompressed(a, static_cast<uint64_t>(state->total_in), block,
                                    [&](const unsigned char *zeros, size_t length) {
                                      return feed(a, state, zeros, length);
                                    }) != TOTE_OK)
    return TOTE_FATAL;
  if (drive_compressor(a, state, true) != TOTE_OK) return TOTE_FATAL;

  unsigned char trailer[kTrailerSize];
  tote_le32enc(trailer, static_cast<uint32_t>(state->crc));
  tote_le32enc(trailer + 4, static_cast<uint32_t>(static_cast<uint64_t>(state->total_in)));
  size_t fits = state->stream.avail_out < kTrailerSize ? state->stream.avail_out : kTrailerSize;
  std::memcpy(state->stream.next_out, trailer, fits);
  state->stream.next_out += fits;
  state->stream.avail_out -= static_cast<uInt>(fits);
  if (fits < kTrailerSize) {
    if (flush_buffer(a, state) != TOTE_OK) return TOTE_FATAL;
    std::memcpy(state->stream.next_out, trailer + fits, kTrailerSize - fits);
    state->stream.next_out += kTrailerSize - fits;
    state->stream.avail_out -= static_cast<uInt>(kTrailerSize - fits);
  }
  return __tote_write_last_block(a, state->compressed, block - state->stream.avail_out);
}

int gzip_finish(tote_write *a) {
  gzip_state *state = state_of(a);
  int status = TOTE_OK;
  if (state != nullptr) {
    status = finish_stream(a, state);
    state->stream_started = false;
    if (deflateEnd(&state->stream) != Z_OK && status == TOTE_OK) {
      /* Z_DATA_ERROR also means the stream was ended early after a failure. */
      tote_set_error(a, TOTE_ERRNO_MISC, "Failed to clean up compressor");
      status = TOTE_FATAL;
    }
  }
  a->compressor.data.reset();
  a->compressor.config.reset();
  return status;
}

int gzip_init(tote_write *a) {
  int opened = __tote_write_client_open(a);
  if (opened != TOTE_OK) return opened;
  a->compression_code = TOTE_COMPRESSION_GZIP;
  a->compression_name = "gzip";

  if (a->bytes_per_block < static_cast<int>(kHeaderSize)) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "GZip compressor requires a minimum 10 byte block size");
    return TOTE_FATAL;
  }
  auto state = __tote_write_new_record<gzip_state>(a, "Can't allocate data for compression");
  if (state == nullptr || __tote_write_allocate_block(a, state->compressed) != TOTE_OK)
    return TOTE_FATAL;
  state->crc = crc32(0, Z_NULL, 0);

  unsigned char *header = state->compressed.data();
  header[0] = 0x1F;
  header[1] = 0x8B;
  header[2] = 0x08;  /* deflate */
  header[3] = 0x00;  /* no optional fields */
  tote_le32enc(header + 4, static_cast<uint32_t>(std::time(nullptr)));
  header[8] = 0x00;
  header[9] = 0x03;  /* Unix */
  state->stream.next_out = header + kHeaderSize;
  state->stream.avail_out = static_cast<uInt>(state->compressed.size() - kHeaderSize);

  int level = config_of(a) != nullptr ? config_of(a)->compression_level : Z_DEFAULT_COMPRESSION;
  int ret = deflateInit2(&state->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) {
    /* The handle's error text accumulates: set only the most specific. */
    switch (ret) {
      case Z_STREAM_ERROR:
        tote_set_error(a, TOTE_ERRNO_MISC,
                       "Internal error initializing compression library: invalid setup parameter");
        break;
      case Z_MEM_ERROR:
        tote_set_error(a, ENOMEM, "Internal error initializing compression library");
        break;
      case Z_VERSION_ERROR:
        tote_set_error(a, TOTE_ERRNO_MISC,
                       "Internal error initializing compression library: invalid library version");
        break;
      default:
        tote_set_error(a, TOTE_ERRNO_MISC, "Internal error initializing compression library");
        break;
    }
    return TOTE_FATAL;
  }
  state->stream_started = true;
  a->compressor.data = std::move(state);
  a->compressor.write = gzip_write;
  a->compressor.finish = gzip_finish;
  return TOTE_OK;
}

int gzip_options(tote_write *a, const char *key, const char *value) {
  gzip_config *config = config_of(a);
  if (config == nullptr) return TOTE_WARN;
  return __tote_write_compression_level_option(key, value, &config->compression_level);
}

}  // namespace

extern "C" int tote_write_set_compression_gzip(struct tote *handle) {
  tote_write *a = tote_write_cast(handle);
  __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_gzip");
  return __tote_write_install_compressor<gzip_config>(a, gzip_init, gzip_options, gzip_finish,
                                                    TOTE_COMPRESSION_GZIP, "gzip");
}
