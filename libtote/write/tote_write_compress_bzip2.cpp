/*
 * bzip2 compression stage over libbz2.  The level is the block size
 * factor (1 to 9, in units of 100 kB); the stream is libbz2's own ("BZh"
 * and the level digit, then the compressed blocks and the stream CRC).
 *
 * Compressed bytes are collected in one buffer of the handle's block size;
 * every full buffer goes to the client writer, and the last one is padded
 * by the handle's last-block rule.  When the format writer asks for it
 * (pad_uncompressed), the uncompressed stream is first padded with zeros
 * to a whole number of blocks.
 */
#include <climits>
#include <memory>
#include <vector>

#include <bzlib.h>

#include "write/tote_write_private.h"

namespace {

constexpr const char *kNoWriterAtFinish =
    "No write callback is registered?\nThis is probably an internal programming error.";

struct bzip2_config : tote_write_private_data {
  int compression_level = 9;
};

struct bzip2_state : tote_write_private_data {
  bz_stream stream{};
  bool stream_started = false;
  std::vector<unsigned char> compressed;
  int64_t total_in = 0;  /* uncompressed bytes fed, padding included */

  ~bzip2_state() override {
    if (stream_started) BZ2_bzCompressEnd(&stream);
  }
};

bzip2_state *state_of(tote_write *a) {
  return static_cast<bzip2_state *>(a->compressor.data.get());
}

bzip2_config *config_of(tote_write *a) {
  return static_cast<bzip2_config *>(a->compressor.config.get());
}

void reset_output(bzip2_state *state) {
  state->stream.next_out = reinterpret_cast<char *>(state->compressed.data());
  state->stream.avail_out = static_cast<unsigned int>(state->compressed.size());
}

int drive_compressor(tote_write *a, bzip2_state *state, bool finishing) {
  for (;;) {
    if (state->stream.avail_out == 0) {
      if (__tote_write_client_output(a, state->compressed.data(), state->compressed.size()) !=
          TOTE_OK)
        return TOTE_FATAL;
      reset_output(state);
    }
    if (!finishing && state->stream.avail_in == 0) return TOTE_OK;
    int ret = BZ2_bzCompress(&state->stream, finishing ? BZ_FINISH : BZ_RUN);
    switch (ret) {
      case BZ_RUN_OK:
        if (!finishing && state->stream.avail_in == 0) return TOTE_OK;
        break;
      case BZ_FINISH_OK:
        break;
      case BZ_STREAM_END:
        return TOTE_OK;
      default:
        tote_set_error(a, TOTE_ERRNO_PROGRAMMER,
                       "Bzip2 compression failed; BZ2_bzCompress() returned %d", ret);
        return TOTE_FATAL;
    }
  }
}

/* Feeds bytes to libbz2 in pieces its counters can hold. */
int feed(tote_write *a, bzip2_state *state, const unsigned char *p, size_t length) {
  while (length > 0) {
    unsigned int piece = length > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(length);
    state->total_in += piece;
    state->stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(p));
    state->stream.avail_in = piece;
    if (drive_compressor(a, state, false) != TOTE_OK) return TOTE_FATAL;
    p += piece;
    length -= piece;
  }
  return TOTE_OK;
}

int bzip2_write(tote_write *a, const void *buffer, size_t length) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  if (feed(a, state_of(a), static_cast<const unsigned char *>(buffer), length) != TOTE_OK)
    return TOTE_FATAL;
  a->file_position += static_cast<int64_t>(length);
  return TOTE_OK;
}

int finish_stream(tote_write *a, bzip2_state *state) {
  if (__tote_write_require_client(a, TOTE_ERRNO_PROGRAMMER, kNoWriterAtFinish) != TOTE_OK)
    return TOTE_FATAL;
  const size_t block = state->compressed.size();
  if (__tote_write_pad_uncompressed(a, static_cast<uint64_t>(state->total_in), block,
                                    [&](const unsigned char *zeros, size_t length) {
                                      return feed(a, state, zeros, length);
                                    }) != TOTE_OK)
    return TOTE_FATAL;
  if (drive_compressor(a, state, true) != TOTE_OK) return TOTE_FATAL;
  return __tote_write_last_block(a, state->compressed, block - state->stream.avail_out);
}

int bzip2_finish(tote_write *a) {
  bzip2_state *state = state_of(a);
  int status = TOTE_OK;
  if (state != nullptr) {
    status = finish_stream(a, state);
    state->stream_started = false;
    if (BZ2_bzCompressEnd(&state->stream) != BZ_OK && status == TOTE_OK) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Failed to clean up compressor");
      status = TOTE_FATAL;
    }
  }
  a->compressor.data.reset();
  a->compressor.config.reset();
  return status;
}

int bzip2_init(tote_write *a) {
  int opened = __tote_write_client_open(a);
  if (opened != TOTE_OK) return opened;
  a->compression_code = TOTE_COMPRESSION_BZIP2;
  a->compression_name = "bzip2";

  auto state = __tote_write_new_record<bzip2_state>(a, "Can't allocate data for compression");
  if (state == nullptr || __tote_write_allocate_block(a, state->compressed) != TOTE_OK)
    return TOTE_FATAL;
  reset_output(state.get());

  int level = config_of(a) != nullptr ? config_of(a)->compression_level : 9;
  int ret = BZ2_bzCompressInit(&state->stream, level, 0, 30);
  if (ret != BZ_OK) {
    /* The handle's error text accumulates: set only the most specific. */
    switch (ret) {
      case BZ_PARAM_ERROR:
        tote_set_error(a, TOTE_ERRNO_MISC,
                       "Internal error initializing compression library: invalid setup parameter");
        break;
      case BZ_MEM_ERROR:
        tote_set_error(a, ENOMEM,
                       "Internal error initializing compression library: out of memory");
        break;
      case BZ_CONFIG_ERROR:
        tote_set_error(a, TOTE_ERRNO_MISC,
                       "Internal error initializing compression library: mis-compiled library");
        break;
      default:
        tote_set_error(a, TOTE_ERRNO_MISC, "Internal error initializing compression library");
        break;
    }
    return TOTE_FATAL;
  }
  state->stream_started = true;
  a->compressor.data = std::move(state);
  a->compressor.write = bzip2_write;
  a->compressor.finish = bzip2_finish;
  return TOTE_OK;
}

int bzip2_options(tote_write *a, const char *key, const char *value) {
  bzip2_config *config = config_of(a);
  if (config == nullptr ||
      __tote_write_compression_level_option(key, value, &config->compression_level) != TOTE_OK)
    return TOTE_WARN;
  if (config->compression_level < 1) config->compression_level = 1;
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_compression_bzip2(struct tote *handle) {
  tote_write *a = tote_write_cast(handle);
  __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_bzip2");
  return __tote_write_install_compressor<bzip2_config>(a, bzip2_init, bzip2_options, bzip2_finish,
                                                    TOTE_COMPRESSION_BZIP2, "bzip2");
}
