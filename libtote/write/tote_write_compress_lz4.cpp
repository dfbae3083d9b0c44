/*
 * lz4 compression stage over liblz4.
 *
 * The input is cut into chunks of 1 MiB, and each chunk becomes a whole
 * lz4 frame of its own (04 22 4D 18, descriptor, one independent block of
 * up to 1 MiB, end mark, content checksum).  The frames follow one
 * another; readers of lz4 data take such concatenated frames as one
 * stream.  Chunks are compressed on workers, or inline with one thread;
 * the bytes never depend on the thread count.  Option compression-level:
 * 1 to 12, default 1 (3 and up use the slower, denser compressor).
 *
 * Compressed bytes are collected in one buffer of the handle's block size;
 * every full buffer goes to the client writer, and the last one follows
 * the handle's last-block rule.  When the format writer asks for it
 * (pad_uncompressed), the uncompressed stream is first padded with zeros
 * to a whole number of blocks.
 */
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/tote_codec_lz4.h"
#include "core/tote_workers.h"
#include "write/tote_write_block_output.h"

namespace {

constexpr size_t kChunkSize = size_t{1} << 20;  /* about 2 MiB held per worker */
constexpr int kDefaultLevel = 1;
constexpr int kHighestLevel = 12;

struct lz4_config : tote_write_private_data {
  int compression_level = kDefaultLevel;
  int threads = 0;  /* 0: one per online core */
};

/* One chunk, compressed into one frame. */
struct lz4_chunk : tote_chunk_job {
  int level = kDefaultLevel;

  void run() noexcept override {
    try {
      output.clear();
      if (!__tote_lz4_compress_frame(input, level, output, error)) failed = true;
    } catch (const std::bad_alloc &) {
      failed = true;
      error = tote_codec_error{ENOMEM, "Out of memory"};
    }
  }
};

struct lz4_state : tote_write_private_data {
  tote_write *handle = nullptr;
  tote_write_block_output out;
  int64_t total_in = 0;  /* uncompressed bytes fed, padding included */
  bool any_frame = false;
  /* The stream failed (a worker or the client): every later write and the
   * finish fail too, without touching the client again. */
  bool failed = false;
  /* Last: its workers are joined before the buffers above go. */
  std::unique_ptr<tote_chunk_pipeline> pipeline;

  int consume(lz4_chunk &chunk) {
    if (chunk.failed) {
      __tote_codec_report(handle, chunk.error);
      return TOTE_FATAL;
    }
    /* An empty last chunk still makes a frame when it is the only one,
     * so that empty input gives one valid (empty) frame. */
    if (chunk.last && chunk.input.empty() && any_frame) return TOTE_OK;
    any_frame = true;
    return out.put(chunk.output.data(), chunk.output.size());
  }
};

lz4_state *state_of(tote_write *a) { return static_cast<lz4_state *>(a->compressor.data.get()); }

lz4_config *config_of(tote_write *a) {
  return static_cast<lz4_config *>(a->compressor.config.get());
}

int feed(lz4_state *state, const unsigned char *p, size_t length) {
  if (state->failed) return TOTE_FATAL;
  state->total_in += static_cast<int64_t>(length);
  const int status = state->pipeline->write(std::span<const unsigned char>(p, length));
  if (status != TOTE_OK) state->failed = true;
  return status;
}

int lz4_write(tote_write *a, const void *buffer, size_t length) {
  return __tote_guard(a, [&] {
    if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
    if (feed(state_of(a), static_cast<const unsigned char *>(buffer), length) != TOTE_OK)
      return TOTE_FATAL;
    a->file_position += static_cast<int64_t>(length);
    return TOTE_OK;
  });
}

int finish_stream(tote_write *a, lz4_state *state) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  if (__tote_write_pad_uncompressed(a, static_cast<uint64_t>(state->total_in),
                                    [&](const unsigned char *zeros, size_t length) {
                                      return feed(state, zeros, length);
                                    }) != TOTE_OK)
    return TOTE_FATAL;
  if (state->failed || state->pipeline->finish() != TOTE_OK) return TOTE_FATAL;
  return state->out.finish();
}

int lz4_finish(tote_write *a) {
  lz4_state *state = state_of(a);
  int status = TOTE_OK;
  if (state != nullptr) status = __tote_guard(a, [&] { return finish_stream(a, state); });
  a->compressor.data.reset();
  a->compressor.config.reset();
  return status;
}

int start_stage(tote_write *a) {
  int opened = __tote_write_client_open(a);
  if (opened != TOTE_OK) return opened;
  a->compression_code = TOTE_COMPRESSION_LZ4;
  a->compression_name = "lz4";
  auto state = __tote_write_new_record<lz4_state>(a, "Can't allocate data for compression");
  if (state == nullptr || state->out.allocate(a) != TOTE_OK) return TOTE_FATAL;
  state->handle = a;
  const lz4_config *config = config_of(a);
  const int level = config != nullptr ? config->compression_level : kDefaultLevel;
  const unsigned workers = __tote_worker_count(config != nullptr ? config->threads : 0);
  lz4_state *raw = state.get();
  state->pipeline = std::make_unique<tote_chunk_pipeline>(
      kChunkSize, workers, workers <= 1 ? 1 : static_cast<size_t>(workers) + 1,
      [level] {
        auto chunk = std::make_unique<lz4_chunk>();
        chunk->level = level;
        return chunk;
      },
      [](tote_chunk_job &) {},
      [raw](tote_chunk_job &job) { return raw->consume(static_cast<lz4_chunk &>(job)); });
  a->compressor.data = std::move(state);
  a->compressor.write = lz4_write;
  a->compressor.finish = lz4_finish;
  return TOTE_OK;
}

int lz4_init(tote_write *a) {
  return __tote_guard(a, [&] { return start_stage(a); });
}

int lz4_options(tote_write *a, const char *key, const char *value) {
  lz4_config *config = config_of(a);
  if (config == nullptr) return TOTE_WARN;
  if (std::strcmp(key, "threads") == 0)
    return __tote_threads_option(value, &config->threads) ? TOTE_OK : TOTE_WARN;
  if (std::strcmp(key, "compression-level") != 0 || value == nullptr) return TOTE_WARN;
  int n = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || p - value >= 2) return TOTE_WARN;
    n = n * 10 + (*p - '0');
  }
  if (*value == '\0' || n < 1 || n > kHighestLevel) return TOTE_WARN;
  config->compression_level = n;
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_compression_lz4(struct tote *handle) noexcept {
  return __tote_guard(handle, [&] {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_lz4");
    return __tote_write_install_compressor<lz4_config>(a, lz4_init, lz4_options, lz4_finish,
                                                       TOTE_COMPRESSION_LZ4, "lz4");
  });
}
