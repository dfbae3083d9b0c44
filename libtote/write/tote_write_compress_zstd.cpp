/*
 * zstd compression stage over libzstd: one frame with a content checksum.
 *
 * Options: compression-level (1 to 19, default 3; 20 to 22 are taken
 * with a warning, since they need far more memory on both sides),
 * threads (libzstd's own workers, 0 = one per online core, the default)
 * and long (long-distance matching with a 128 MiB window).  The encoder
 * always runs libzstd's multi-threaded mode, whose bytes depend on the
 * level and options alone, so every thread count gives the same output.
 *
 * Compressed bytes are collected in one buffer of the handle's block size;
 * every full buffer goes to the client writer, and the last one follows
 * the handle's last-block rule (padded only on a device; this library's
 * reader ignores zeros after the last frame).  When the format writer asks for it
 * (pad_uncompressed), the uncompressed stream is first padded with zeros
 * to a whole number of blocks.
 */
#include <cstring>
#include <memory>

#include "core/tote_codec_zstd.h"
#include "core/tote_workers.h"
#include "write/tote_write_block_output.h"

namespace {

constexpr int kDefaultLevel = 3;
constexpr int kHighestPlainLevel = 19;
constexpr int kHighestLevel = 22;

struct zstd_config : tote_write_private_data {
  int compression_level = kDefaultLevel;
  int threads = 0;  /* 0: one per online core */
  bool long_distance = false;
};

struct zstd_state : tote_write_private_data {
  tote_write_block_output out;
  int64_t total_in = 0;  /* uncompressed bytes fed, padding included */
  /* The stream failed (the encoder or the client): every later write and
   * the finish fail too, without touching the client again. */
  bool failed = false;
  /* Last: its workers are joined before the buffer above goes. */
  tote_zstd_encoder encoder;
};

zstd_state *state_of(tote_write *a) { return static_cast<zstd_state *>(a->compressor.data.get()); }

zstd_config *config_of(tote_write *a) {
  return static_cast<zstd_config *>(a->compressor.config.get());
}

int drive_once(tote_write *a, zstd_state *state, std::span<const unsigned char> in,
               tote_encode_action action) {
  tote_write_block_output &out = state->out;
  for (;;) {
    if (out.used == out.buffer.size()) {
      if (__tote_write_client_output(a, out.buffer.data(), out.buffer.size()) != TOTE_OK)
        return TOTE_FATAL;
      out.used = 0;
    }
    std::span<unsigned char> room = std::span<unsigned char>(out.buffer).subspan(out.used);
    const size_t before = room.size();
    const tote_encode_step step = state->encoder.step(in, room, action);
    out.used += before - room.size();
    if (step == tote_encode_step::failed) {
      __tote_codec_report(a, state->encoder.error());
      return TOTE_FATAL;
    }
    if (step == tote_encode_step::done) return TOTE_OK;
  }
}

int drive(tote_write *a, zstd_state *state, std::span<const unsigned char> in,
          tote_encode_action action) {
  if (state->failed) return TOTE_FATAL;
  const int status = drive_once(a, state, in, action);
  if (status != TOTE_OK) state->failed = true;
  return status;
}

int feed(tote_write *a, zstd_state *state, const unsigned char *p, size_t length) {
  state->total_in += static_cast<int64_t>(length);
  return drive(a, state, std::span<const unsigned char>(p, length), tote_encode_action::run);
}

int zstd_write(tote_write *a, const void *buffer, size_t length) {
  return __tote_guard(a, [&] {
    if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
    if (feed(a, state_of(a), static_cast<const unsigned char *>(buffer), length) != TOTE_OK)
      return TOTE_FATAL;
    a->file_position += static_cast<int64_t>(length);
    return TOTE_OK;
  });
}

int finish_stream(tote_write *a, zstd_state *state) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  if (__tote_write_pad_uncompressed(a, static_cast<uint64_t>(state->total_in),
                                    [&](const unsigned char *zeros, size_t length) {
                                      return feed(a, state, zeros, length);
                                    }) != TOTE_OK)
    return TOTE_FATAL;
  if (drive(a, state, {}, tote_encode_action::finish) != TOTE_OK) return TOTE_FATAL;
  return state->out.finish();
}

int zstd_finish(tote_write *a) {
  zstd_state *state = state_of(a);
  int status = TOTE_OK;
  if (state != nullptr) status = __tote_guard(a, [&] { return finish_stream(a, state); });
  a->compressor.data.reset();
  a->compressor.config.reset();
  return status;
}

int start_stage(tote_write *a) {
  int opened = __tote_write_client_open(a);
  if (opened != TOTE_OK) return opened;
  a->compression_code = TOTE_COMPRESSION_ZSTD;
  a->compression_name = "zstd";
  auto state = __tote_write_new_record<zstd_state>(a, "Can't allocate data for compression");
  if (state == nullptr || state->out.allocate(a) != TOTE_OK) return TOTE_FATAL;
  const zstd_config *config = config_of(a);
  const int level = config != nullptr ? config->compression_level : kDefaultLevel;
  const unsigned workers = __tote_worker_count(config != nullptr ? config->threads : 0);
  if (!state->encoder.start(level, workers, config != nullptr && config->long_distance)) {
    __tote_codec_report(a, state->encoder.error());
    return TOTE_FATAL;
  }
  a->compressor.data = std::move(state);
  a->compressor.write = zstd_write;
  a->compressor.finish = zstd_finish;
  return TOTE_OK;
}

int zstd_init(tote_write *a) {
  return __tote_guard(a, [&] { return start_stage(a); });
}

/* A whole decimal number in [low, high]. */
bool parse_level(const char *value, int low, int high, int *level) {
  if (value == nullptr || *value == '\0' || std::strlen(value) > 3) return false;
  int n = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
  }
  if (n < low || n > high) return false;
  *level = n;
  return true;
}

int zstd_options(tote_write *a, const char *key, const char *value) {
  zstd_config *config = config_of(a);
  if (config == nullptr) return TOTE_WARN;
  if (std::strcmp(key, "threads") == 0)
    return __tote_threads_option(value, &config->threads) ? TOTE_OK : TOTE_WARN;
  if (std::strcmp(key, "long") == 0) {
    config->long_distance = value != nullptr;
    return TOTE_OK;
  }
  if (std::strcmp(key, "compression-level") != 0)
    return TOTE_WARN;
  if (!parse_level(value, 1, kHighestLevel, &config->compression_level))
    return TOTE_FAILED;  // a level out of range: named as a bad value
  /* Accepted, with the warning left as the handle's error text. */
  if (config->compression_level > kHighestPlainLevel)
    tote_set_error(a, TOTE_ERRNO_MISC,
                   "zstd compression level %d needs much memory to compress and a large "
                   "window to decompress",
                   config->compression_level);
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_compression_zstd(struct tote *handle) noexcept {
  return __tote_guard(handle, [&] {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_zstd");
    return __tote_write_install_compressor<zstd_config>(a, zstd_init, zstd_options, zstd_finish,
                                                        TOTE_COMPRESSION_ZSTD, "zstd");
  });
}
