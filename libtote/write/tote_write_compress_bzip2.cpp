/*
 * bzip2 compression stage over libbz2.  The level is the block size
 * factor (1 to 9, in units of 100 kB).
 *
 * The input is cut into chunks of one bzip2 block (100000 x level - 19
 * bytes, the most libbz2 puts in a block), and each chunk becomes a whole
 * stream of its own ("BZh" and the level digit, its blocks, the stream
 * CRC).  The streams follow one another; readers of bzip2 data take such
 * concatenated streams as one.  Chunks are compressed on workers, or
 * inline with one thread; the bytes never depend on the thread count.
 *
 * Compressed bytes are collected in one buffer of the handle's block size;
 * every full buffer goes to the client writer, and the last one is padded
 * by the handle's last-block rule.  When the format writer asks for it
 * (pad_uncompressed), the uncompressed stream is first padded with zeros
 * to a whole number of blocks.
 */
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/tote_encoder.h"
#include "core/tote_workers.h"
#include "write/tote_write_block_output.h"

namespace {

constexpr const char *kNoWriterAtFinish =
    "No write callback is registered?\nThis is probably an internal programming error.";

struct bzip2_config : tote_write_private_data {
  int compression_level = 9;
  int threads = 0;  /* 0: one per online core */
};

/* One chunk, compressed into one complete stream. */
struct bzip2_chunk : tote_chunk_job {
  int level = 9;

  void run() noexcept override {
    try {
      tote_bzip2_encoder encoder;
      if (!encoder.start(level)) {
        fail(encoder.error());
        return;
      }
      output.resize(input.size() + input.size() / 64 + 1024);
      std::span<const unsigned char> in(input);
      std::span<unsigned char> out(output);
      for (;;) {
        if (out.empty()) {
          size_t made = output.size();
          output.resize(made * 2);
          out = std::span<unsigned char>(output).subspan(made);
        }
        tote_encode_step step = encoder.step(in, out, tote_encode_action::finish);
        if (step == tote_encode_step::failed) {
          fail(encoder.error());
          return;
        }
        if (step == tote_encode_step::done) break;
      }
      output.resize(output.size() - out.size());
      if (!encoder.end()) fail(encoder.error());
    } catch (const std::bad_alloc &) {
      fail(tote_codec_error{ENOMEM, "Out of memory"});
    }
  }

  void fail(const tote_codec_error &why) {
    failed = true;
    error = why;
  }
};

struct bzip2_state : tote_write_private_data {
  tote_write *handle = nullptr;
  tote_write_block_output out;
  int64_t total_in = 0;  /* uncompressed bytes fed, padding included */
  bool any_stream = false;
  int level = 9;
  /* Last: its workers are joined before the buffers above go. */
  std::unique_ptr<tote_chunk_pipeline> pipeline;

  int consume(bzip2_chunk &chunk) {
    if (chunk.failed) {
      __tote_codec_report(handle, chunk.error);
      return TOTE_FATAL;
    }
    /* An empty last chunk still makes a stream when it is the only one,
     * so that empty input gives one valid (empty) stream. */
    if (chunk.last && chunk.input.empty() && any_stream) return TOTE_OK;
    any_stream = true;
    return out.put(chunk.output.data(), chunk.output.size());
  }
};

bzip2_state *state_of(tote_write *a) {
  return static_cast<bzip2_state *>(a->compressor.data.get());
}

bzip2_config *config_of(tote_write *a) {
  return static_cast<bzip2_config *>(a->compressor.config.get());
}

int feed(bzip2_state *state, const unsigned char *p, size_t length) {
  state->total_in += static_cast<int64_t>(length);
  return state->pipeline->write(std::span<const unsigned char>(p, length));
}

int bzip2_write(tote_write *a, const void *buffer, size_t length) {
  return __tote_guard(a, [&] {
    if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
    if (feed(state_of(a), static_cast<const unsigned char *>(buffer), length) != TOTE_OK)
      return TOTE_FATAL;
    a->file_position += static_cast<int64_t>(length);
    return TOTE_OK;
  });
}

int finish_stream(tote_write *a, bzip2_state *state) {
  if (__tote_write_require_client(a, TOTE_ERRNO_PROGRAMMER, kNoWriterAtFinish) != TOTE_OK)
    return TOTE_FATAL;
  if (__tote_write_pad_uncompressed(a, static_cast<uint64_t>(state->total_in),
                                    [&](const unsigned char *zeros, size_t length) {
                                      return feed(state, zeros, length);
                                    }) != TOTE_OK)
    return TOTE_FATAL;
  if (state->pipeline->finish() != TOTE_OK) return TOTE_FATAL;
  return state->out.finish();
}

int bzip2_finish(tote_write *a) {
  bzip2_state *state = state_of(a);
  int status = TOTE_OK;
  if (state != nullptr) status = __tote_guard(a, [&] { return finish_stream(a, state); });
  a->compressor.data.reset();
  a->compressor.config.reset();
  return status;
}

int start_stage(tote_write *a) {
  int opened = __tote_write_client_open(a);
  if (opened != TOTE_OK) return opened;
  a->compression_code = TOTE_COMPRESSION_BZIP2;
  a->compression_name = "bzip2";

  auto state = __tote_write_new_record<bzip2_state>(a, "Can't allocate data for compression");
  if (state == nullptr || state->out.allocate(a) != TOTE_OK) return TOTE_FATAL;
  state->handle = a;
  const bzip2_config *config = config_of(a);
  state->level = config != nullptr ? config->compression_level : 9;
  /* A level libbz2 refuses fails here, not later on a worker. */
  {
    tote_bzip2_encoder probe;
    if (!probe.start(state->level)) {
      __tote_codec_report(a, probe.error());
      return TOTE_FATAL;
    }
  }

  /* Each worker holds its encoder (about 8 MiB at level 9) while it runs.
   * Blocks take unequal times to sort, and results are taken oldest
   * first: with two chunks in flight per worker the others carry on
   * while the caller waits for a slow one (each waiting chunk holds its
   * input and output, about 1.2 MiB). */
  const unsigned workers = __tote_worker_count(config != nullptr ? config->threads : 0);
  const size_t chunk_size = static_cast<size_t>(state->level) * 100000 - 19;
  bzip2_state *raw = state.get();
  const int level = state->level;
  state->pipeline = std::make_unique<tote_chunk_pipeline>(
      chunk_size, workers, workers <= 1 ? 1 : 2 * static_cast<size_t>(workers),
      [level] {
        auto chunk = std::make_unique<bzip2_chunk>();
        chunk->level = level;
        return chunk;
      },
      [](tote_chunk_job &) {},
      [raw](tote_chunk_job &job) { return raw->consume(static_cast<bzip2_chunk &>(job)); });
  a->compressor.data = std::move(state);
  a->compressor.write = bzip2_write;
  a->compressor.finish = bzip2_finish;
  return TOTE_OK;
}

int bzip2_init(tote_write *a) {
  return __tote_guard(a, [&] { return start_stage(a); });
}

int bzip2_options(tote_write *a, const char *key, const char *value) {
  bzip2_config *config = config_of(a);
  if (config == nullptr) return TOTE_WARN;
  if (std::strcmp(key, "threads") == 0)
    return __tote_threads_option(value, &config->threads) ? TOTE_OK : TOTE_WARN;
  if (__tote_write_compression_level_option(key, value, &config->compression_level) != TOTE_OK)
    return TOTE_WARN;
  if (config->compression_level < 1) config->compression_level = 1;
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_compression_bzip2(struct tote *handle) noexcept {
  return __tote_guard(handle, [&] {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_bzip2");
    return __tote_write_install_compressor<bzip2_config>(a, bzip2_init, bzip2_options, bzip2_finish,
                                                      TOTE_COMPRESSION_BZIP2, "bzip2");
  });
}
