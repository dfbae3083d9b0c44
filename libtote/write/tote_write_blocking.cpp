/*
 * The uncompressed stage: output blocking.
 *
 * Bytes from the format writer are gathered into blocks of bytes_per_block
 * bytes; each full block goes to the client writer.  Requests longer than a
 * block are written straight from the caller's memory in whole blocks, so
 * only the head (completing a started block) and the tail are copied.  At
 * close the held bytes are padded with zeros:
 *
 *   bytes_in_last_block > 0   round up to a multiple of it (at most a block)
 *   bytes_in_last_block <= 0  a full block (tapes, pipes, devices)
 *
 * bytes_per_block 0 turns blocking off: every write goes straight out.
 */
#include <cstring>
#include <new>

#include "write/tote_write_private.h"

namespace {

struct tote_write_blocker : tote_write_private_data {
  std::vector<unsigned char> buffer;
  size_t buffer_size = 0;  /* 0: blocking off */
  size_t avail = 0;        /* free bytes left in buffer */

  size_t used() const { return buffer_size - avail; }
  unsigned char *next() { return buffer.data() + used(); }
};

tote_write_blocker *blocker_of(tote_write *a) {
  return static_cast<tote_write_blocker *>(a->compressor.data.get());
}

int blocking_write(tote_write *a, const void *buffer, size_t length) {
  if (__tote_write_require_client(a, EINVAL) != TOTE_OK) return TOTE_FATAL;
  tote_write_blocker *state = blocker_of(a);
  if (state == nullptr) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Archive output is not open");
    return TOTE_FATAL;
  }
  const unsigned char *p = static_cast<const unsigned char *>(buffer);
  size_t remaining = length;

  if (state->buffer_size == 0) {
    if (remaining > 0 && __tote_write_client_output(a, p, remaining) != TOTE_OK) return TOTE_FATAL;
    a->file_position += static_cast<int64_t>(length);
    return TOTE_OK;
  }

  /* Complete a started (or full, held) block first. */
  if (state->avail < state->buffer_size) {
    size_t copy = remaining < state->avail ? remaining : state->avail;
    if (copy > 0) std::memcpy(state->next(), p, copy);
    state->avail -= copy;
    p += copy;
    remaining -= copy;
    if (state->avail == 0) {
      if (__tote_write_client_output(a, state->buffer.data(), state->buffer_size) != TOTE_OK)
        return TOTE_FATAL;
      state->avail = state->buffer_size;
    }
  }

  /* Whole blocks straight from the caller; a final full block is held so
   * that the last block of the archive always passes through the buffer. */
  while (remaining > state->buffer_size) {
    if (__tote_write_client_output(a, p, state->buffer_size) != TOTE_OK) return TOTE_FATAL;
    p += state->buffer_size;
    remaining -= state->buffer_size;
  }

  if (remaining > 0) {
    std::memcpy(state->next(), p, remaining);
    state->avail -= remaining;
  }
  a->file_position += static_cast<int64_t>(length);
  return TOTE_OK;
}

int blocking_finish(tote_write *a) {
  if (__tote_write_require_client(a, EINVAL) != TOTE_OK) return TOTE_FATAL;
  tote_write_blocker *state = blocker_of(a);
  if (state == nullptr) return TOTE_OK;

  int status = TOTE_OK;
  /* Nothing held: no block at all, not even a padded one. */
  if (state->buffer_size > 0 && state->used() > 0)
    status = __tote_write_last_block(a, state->buffer, state->used());
  a->compressor.data.reset();
  return status;
}

}  // namespace

int __tote_write_blocking_init(tote_write *a) {
  a->compression_code = TOTE_COMPRESSION_NONE;
  a->compression_name = "none";
  int opened = __tote_write_client_open(a);
  if (opened != TOTE_OK) return opened;

  std::unique_ptr<tote_write_blocker> state;
  try {
    state = std::make_unique<tote_write_blocker>();
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate data for output buffering");
    return TOTE_FATAL;
  }
  state->buffer_size = static_cast<size_t>(a->bytes_per_block > 0 ? a->bytes_per_block : 0);
  if (state->buffer_size > 0) {
    try {
      state->buffer.assign(state->buffer_size, 0);
    } catch (const std::bad_alloc &) {
      tote_set_error(a, ENOMEM, "Can't allocate output buffer");
      return TOTE_FATAL;
    }
  }
  state->avail = state->buffer_size;
  a->compressor.data = std::move(state);
  a->compressor.write = blocking_write;
  a->compressor.finish = blocking_finish;
  return TOTE_OK;
}

extern "C" int tote_write_set_compression_none(struct tote *handle) {
  tote_write *a = tote_write_cast(handle);
  __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_none");
  __tote_write_replace_compressor(a);
  a->compressor.init = __tote_write_blocking_init;
  a->compression_code = TOTE_COMPRESSION_NONE;
  a->compression_name = "none";
  return TOTE_OK;
}
