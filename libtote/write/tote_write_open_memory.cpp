/*
 * Memory sink: the archive is written into a buffer the caller owns and
 * keeps alive until close.  *used tracks the bytes written so far.  The
 * archive's bytes are stored exactly (no padding to a full block) unless
 * the caller chose a last-block size; output beyond the buffer's end is a
 * write error.
 */
#include <cerrno>
#include <cstring>
#include <new>

#include "write/tote_write_private.h"

namespace {

struct tote_write_memory_sink {
  unsigned char *buffer = nullptr;
  size_t size = 0;
  size_t *used = nullptr;
};

int memory_open(struct tote *handle, void *client_data) {
  tote_write *a = tote_write_cast(handle);
  auto *sink = static_cast<tote_write_memory_sink *>(client_data);
  *sink->used = 0;
  if (a->bytes_in_last_block < 0) tote_write_set_bytes_in_last_block(a, 1);
  return TOTE_OK;
}

ssize_t memory_write(struct tote *handle, void *client_data, const void *buffer, size_t length) {
  auto *sink = static_cast<tote_write_memory_sink *>(client_data);
  size_t room = sink->size - *sink->used;
  if (length > room) {
    tote_set_error(tote_write_cast(handle), ENOMEM, "Buffer exhausted");
    return -1;
  }
  if (length > 0) std::memcpy(sink->buffer + *sink->used, buffer, length);
  *sink->used += length;
  return static_cast<ssize_t>(length);
}

int memory_close(struct tote *, void *client_data) {
  std::unique_ptr<tote_write_memory_sink> sink(static_cast<tote_write_memory_sink *>(client_data));
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_open_memory(struct tote *handle, void *buffer, size_t size,
                                      size_t *used) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_open_memory");
    if (used == nullptr || (buffer == nullptr && size > 0)) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "No buffer given to tote_write_open_memory");
      return TOTE_FATAL;
    }
    auto sink = std::make_unique<tote_write_memory_sink>();
    sink->buffer = static_cast<unsigned char *>(buffer);
    sink->size = size;
    sink->used = used;
    return tote_write_open(a, sink.release(), memory_open, memory_write, memory_close);
  });
}
