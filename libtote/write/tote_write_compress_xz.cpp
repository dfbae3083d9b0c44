/*
 * xz and lzma compression stages over liblzma.
 *
 *   xz:   the .xz container with one LZMA2 filter and a CRC-64 check;
 *   lzma: the older "alone" stream (13-byte header of properties,
 *         dictionary size and an unknown uncompressed size, then LZMA data).
 *
 * Both take a preset level of 0 to 6 (7 to 9 are taken as 6, which keeps
 * the encoder's memory use moderate).  Compressed bytes are collected in
 * one buffer of the handle's block size; every full buffer goes to the
 * client writer, and the last one is padded by the handle's last-block
 * rule (xz: zeros after a stream are stream padding) except for lzma,
 * whose format allows nothing after the end of its data.  When the format writer asks for it (pad_uncompressed), the
 * uncompressed stream is first padded with zeros to a whole number of
 * blocks.
 */
#include <cinttypes>
#include <memory>
#include <vector>

#include <lzma.h>

#include "write/tote_write_private.h"

namespace {

constexpr int kDefaultLevel = 6;
constexpr int kHighestLevel = 6;

struct xz_config : tote_write_private_data {
  int compression_level = kDefaultLevel;
  bool alone = false;  /* the lzma stream instead of xz */
};

struct xz_state : tote_write_private_data {
  lzma_stream stream = LZMA_STREAM_INIT;
  bool stream_started = false;
  std::vector<unsigned char> compressed;
  int64_t total_in = 0;  /* uncompressed bytes fed, padding included */
  lzma_options_lzma lzma_options{};
  lzma_filter filters[2]{};

  ~xz_state() override {
    if (stream_started) lzma_end(&stream);
  }
};

xz_state *state_of(tote_write *a) { return static_cast<xz_state *>(a->compressor.data.get()); }

xz_config *config_of(tote_write *a) {
  return static_cast<xz_config *>(a->compressor.config.get());
}

int drive_compressor(tote_write *a, xz_state *state, bool finishing) {
  for (;;) {
    if (state->stream.avail_out == 0) {
      if (__tote_write_client_output(a, state->compressed.data(), state->compressed.size()) !=
          TOTE_OK)
        return TOTE_FATAL;
      state->stream.next_out = state->compressed.data();
      state->stream.avail_out = state->compressed.size();
    }
    if (!finishing && state->stream.avail_in == 0) return TOTE_OK;
    lzma_ret ret = lzma_code(&state->stream, finishing ? LZMA_FINISH : LZMA_RUN);
    switch (ret) {
      case LZMA_OK:
        if (!finishing && state->stream.avail_in == 0) return TOTE_OK;
        break;
      case LZMA_STREAM_END:
        if (finishing) return TOTE_OK;
        tote_set_error(a, TOTE_ERRNO_MISC, "lzma compression data error");
        return TOTE_FATAL;
      case LZMA_MEMLIMIT_ERROR:
        tote_set_error(a, ENOMEM, "lzma compression error: %ju MiB would have been needed",
                       static_cast<uintmax_t>((lzma_memusage(&state->stream) + 0xFFFFF) >> 20));
        return TOTE_FATAL;
      default:
        tote_set_error(a, TOTE_ERRNO_MISC,
                       "lzma compression failed: lzma_code() call returned status %d",
                       static_cast<int>(ret));
        return TOTE_FATAL;
    }
  }
}

int feed(tote_write *a, xz_state *state, const uint8_t *p, size_t length) {
  state->total_in += static_cast<int64_t>(length);
  state->stream.next_in = p;
  state->stream.avail_in = length;
  return drive_compressor(a, state, false);
}

int xz_write(tote_write *a, const void *buffer, size_t length) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  if (feed(a, state_of(a), static_cast<const uint8_t *>(buffer), length) != TOTE_OK)
    return TOTE_FATAL;
  a->file_position += static_cast<int64_t>(length);
  return TOTE_OK;
}

int finish_stream(tote_write *a, xz_state *state) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  const size_t block = state->compressed.size();
  if (__tote_write_pad_uncompressed(a, static_cast<uint64_t>(state->total_in), block,
                                    [&](const unsigned char *zeros, size_t length) {
                                      return feed(a, state, zeros, length);
                                    }) != TOTE_OK)
    return TOTE_FATAL;
  if (drive_compressor(a, state, true) != TOTE_OK) return TOTE_FATAL;
  /* An lzma stream has no room for padding after its end (readers reject
   * it as corrupt data), so its last block goes out as it stands. */
  const bool alone = config_of(a) != nullptr && config_of(a)->alone;
  return __tote_write_last_block(a, state->compressed, block - state->stream.avail_out, !alone);
}

int xz_finish(tote_write *a) {
  xz_state *state = state_of(a);
  int status = TOTE_OK;
  if (state != nullptr) {
    status = finish_stream(a, state);
    state->stream_started = false;
    lzma_end(&state->stream);
  }
  a->compressor.data.reset();
  a->compressor.config.reset();
  return status;
}

int xz_init(tote_write *a) {
  int opened = __tote_write_client_open(a);
  if (opened != TOTE_OK) return opened;
  const bool alone = config_of(a) != nullptr && config_of(a)->alone;
  a->compression_code = alone ? TOTE_COMPRESSION_LZMA : TOTE_COMPRESSION_XZ;
  a->compression_name = alone ? "lzma" : "xz";

  auto state = __tote_write_new_record<xz_state>(a, "Can't allocate data for compression");
  if (state == nullptr || __tote_write_allocate_block(a, state->compressed) != TOTE_OK)
    return TOTE_FATAL;

  int level = config_of(a) != nullptr ? config_of(a)->compression_level : kDefaultLevel;
  if (lzma_lzma_preset(&state->lzma_options, static_cast<uint32_t>(level))) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Internal error initializing compression library");
    return TOTE_FATAL;
  }
  state->filters[0].id = LZMA_FILTER_LZMA2;
  state->filters[0].options = &state->lzma_options;
  state->filters[1].id = LZMA_VLI_UNKNOWN;
  state->filters[1].options = nullptr;

  state->stream = LZMA_STREAM_INIT;
  state->stream.next_out = state->compressed.data();
  state->stream.avail_out = state->compressed.size();
  lzma_ret ret;
  if (!alone)
    ret = lzma_stream_encoder(&state->stream, state->filters, LZMA_CHECK_CRC64);
  else
    ret = lzma_alone_encoder(&state->stream, &state->lzma_options);
  if (ret != LZMA_OK) {
    /* Whatever the encoder allocated before failing. */
    lzma_end(&state->stream);
    if (ret == LZMA_MEM_ERROR)
      tote_set_error(a, ENOMEM, "Internal error initializing compression library: Cannot allocate memory");
    else
      tote_set_error(a, TOTE_ERRNO_MISC,
                     "Internal error initializing compression library: It's a bug in liblzma");
    return TOTE_FATAL;
  }
  state->stream_started = true;
  a->compressor.data = std::move(state);
  a->compressor.write = xz_write;
  a->compressor.finish = xz_finish;
  return TOTE_OK;
}

int xz_options(tote_write *a, const char *key, const char *value) {
  xz_config *config = config_of(a);
  if (config == nullptr ||
      __tote_write_compression_level_option(key, value, &config->compression_level) != TOTE_OK)
    return TOTE_WARN;
  if (config->compression_level > kHighestLevel) config->compression_level = kHighestLevel;
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_compression_xz(struct tote *handle) {
  tote_write *a = tote_write_cast(handle);
  __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_xz");
  return __tote_write_install_compressor<xz_config>(a, xz_init, xz_options, xz_finish,
                                                    TOTE_COMPRESSION_XZ, "xz");
}

extern "C" int tote_write_set_compression_lzma(struct tote *handle) {
  tote_write *a = tote_write_cast(handle);
  __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_lzma");
  int status = tote_write_set_compression_xz(a);
  if (status != TOTE_OK) return status;
  static_cast<xz_config *>(a->compressor.config.get())->alone = true;
  a->compression_code = TOTE_COMPRESSION_LZMA;
  a->compression_name = "lzma";
  return TOTE_OK;
}
