/*
 * xz and lzma compression stages over liblzma.
 *
 *   xz:   the .xz container with one LZMA2 filter and a CRC-64 check;
 *   lzma: the older "alone" stream (13-byte header of properties,
 *         dictionary size and an unknown uncompressed size, then LZMA data).
 *
 * Both take a preset level of 0 to 6 (7 to 9 are taken as 6, which keeps
 * the encoder's memory use moderate).  The xz stream is cut into blocks
 * of three dictionaries' worth of input (24 MiB at level 6), which
 * liblzma's workers compress side by side; the block size depends only on
 * the level, so the bytes are the same for any thread count, and a reader
 * can decode the blocks in parallel too.  An lzma stream has no blocks
 * and is compressed on the caller's thread.
 *
 * Compressed bytes are collected in one buffer of the handle's block
 * size; every full buffer goes to the client writer, and the last one is
 * padded by the handle's last-block rule (xz: zeros after a stream are
 * stream padding) except for lzma, whose format allows nothing after the
 * end of its data.  When the format writer asks for it
 * (pad_uncompressed), the uncompressed stream is first padded with zeros
 * to a whole number of blocks.
 */
#include <cstring>
#include <memory>
#include <vector>

#include <lzma.h>

#include "core/tote_encoder.h"
#include "core/tote_workers.h"
#include "write/tote_write_private.h"

namespace {

constexpr int kDefaultLevel = 6;
constexpr int kHighestLevel = 6;

struct xz_config : tote_write_private_data {
  int compression_level = kDefaultLevel;
  bool alone = false;  /* the lzma stream instead of xz */
  int threads = 0;     /* 0: one per online core */
};

struct xz_state : tote_write_private_data {
  tote_lzma_encoder encoder;
  std::vector<unsigned char> compressed;
  size_t used = 0;
  int64_t total_in = 0;  /* uncompressed bytes fed, padding included */
};

xz_state *state_of(tote_write *a) { return static_cast<xz_state *>(a->compressor.data.get()); }

xz_config *config_of(tote_write *a) {
  return static_cast<xz_config *>(a->compressor.config.get());
}

int drive_compressor(tote_write *a, xz_state *state, std::span<const unsigned char> in,
                     bool finishing) {
  const tote_encode_action action =
      finishing ? tote_encode_action::finish : tote_encode_action::run;
  for (;;) {
    if (state->used == state->compressed.size()) {
      if (__tote_write_client_output(a, state->compressed.data(), state->compressed.size()) !=
          TOTE_OK)
        return TOTE_FATAL;
      state->used = 0;
    }
    std::span<unsigned char> out = std::span<unsigned char>(state->compressed).subspan(state->used);
    const size_t room = out.size();
    tote_encode_step step = state->encoder.step(in, out, action);
    state->used += room - out.size();
    if (step == tote_encode_step::failed) {
      __tote_codec_report(a, state->encoder.error());
      return TOTE_FATAL;
    }
    if (step == tote_encode_step::done) return TOTE_OK;
  }
}

int feed(tote_write *a, xz_state *state, const uint8_t *p, size_t length) {
  state->total_in += static_cast<int64_t>(length);
  return drive_compressor(a, state, std::span<const unsigned char>(p, length), false);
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
  if (__tote_write_pad_uncompressed(a, static_cast<uint64_t>(state->total_in),
                                    [&](const unsigned char *zeros, size_t length) {
                                      return feed(a, state, zeros, length);
                                    }) != TOTE_OK)
    return TOTE_FATAL;
  if (drive_compressor(a, state, {}, true) != TOTE_OK) return TOTE_FATAL;
  /* An lzma stream has no room for padding after its end (readers reject
   * it as corrupt data), so its last block goes out as it stands. */
  const bool alone = config_of(a) != nullptr && config_of(a)->alone;
  return __tote_write_last_block(a, state->compressed, state->used, !alone);
}

int xz_finish(tote_write *a) {
  xz_state *state = state_of(a);
  int status = TOTE_OK;
  if (state != nullptr) {
    status = finish_stream(a, state);
    state->encoder.end();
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

  const xz_config *config = config_of(a);
  int level = config != nullptr ? config->compression_level : kDefaultLevel;
  bool started;
  if (alone) {
    started = state->encoder.start_alone(level);
  } else {
    lzma_options_lzma preset{};
    if (lzma_lzma_preset(&preset, static_cast<uint32_t>(level))) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Internal error initializing compression library");
      return TOTE_FATAL;
    }
    /* Three dictionaries per block, at least 1 MiB, as the xz tool's own
     * threaded mode cuts them.  Each block starts with an empty dictionary,
     * so fewer, larger blocks compress better and more, smaller ones use
     * more cores (and let readers decode on more).  On a copy of
     * /usr/include (117 MiB), against this size: 2 x 8 MiB blocks made the
     * output 2.0 % larger, 1 x 8 MiB 6.6 %, 4 MiB 14.7 %, and on
     * repetitive input 2 x 8 MiB cost 17 % and made one thread 1.4 times
     * slower; size is what xz users choose it for. */
    uint64_t block_size = 3 * static_cast<uint64_t>(preset.dict_size);
    if (block_size < (1U << 20)) block_size = 1U << 20;
    const unsigned threads = __tote_worker_count(config != nullptr ? config->threads : 0);
    started = state->encoder.start_xz(level, threads, block_size);
  }
  if (!started) {
    __tote_codec_report(a, state->encoder.error());
    return TOTE_FATAL;
  }
  a->compressor.data = std::move(state);
  a->compressor.write = xz_write;
  a->compressor.finish = xz_finish;
  return TOTE_OK;
}

int xz_options(tote_write *a, const char *key, const char *value) {
  xz_config *config = config_of(a);
  if (config != nullptr && std::strcmp(key, "threads") == 0)
    return __tote_threads_option(value, &config->threads) ? TOTE_OK : TOTE_WARN;
  if (config == nullptr ||
      __tote_write_compression_level_option(key, value, &config->compression_level) != TOTE_OK)
    return TOTE_WARN;
  if (config->compression_level > kHighestLevel) config->compression_level = kHighestLevel;
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_compression_xz(struct tote *handle) noexcept {
  return __tote_guard(handle, [&] {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_xz");
    return __tote_write_install_compressor<xz_config>(a, xz_init, xz_options, xz_finish,
                                                      TOTE_COMPRESSION_XZ, "xz");
  });
}

extern "C" int tote_write_set_compression_lzma(struct tote *handle) noexcept {
  return __tote_guard(handle, [&] {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_lzma");
    int status = tote_write_set_compression_xz(a);
    if (status != TOTE_OK) return status;
    static_cast<xz_config *>(a->compressor.config.get())->alone = true;
    a->compression_code = TOTE_COMPRESSION_LZMA;
    a->compression_name = "lzma";
    return TOTE_OK;
  });
}
