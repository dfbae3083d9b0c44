/*
 * Reading from a block of memory the caller keeps alive until close,
 * handed out in blocks of a chosen size.  Skips move the read position
 * without copying.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "read/tote_read_private.h"

namespace {

// The bytes stay the caller's: the record only points into them and frees nothing. `start` <=
// `position` <= `end` holds throughout, with `end` one past the last byte.
struct memory_source final : tote_read_private_data {
  const char *start = nullptr;
  const char *position = nullptr;
  const char *end = nullptr;
  size_t read_size = 0;
};

// Hands out a pointer into the caller's memory, so no copy is made; once `position` reaches `end`
// the size is 0, which means end of input.
ssize_t memory_read(struct tote *, void *client_data, const void **block) {
  auto *source = static_cast<memory_source *>(client_data);
  size_t left = static_cast<size_t>(source->end - source->position);
  size_t size = std::min(left, source->read_size);
  *block = source->position;
  source->position += size;
  return static_cast<ssize_t>(size);
}

int64_t memory_skip(struct tote *, void *client_data, int64_t request) {
  auto *source = static_cast<memory_source *>(client_data);
  if (request <= 0) return 0;
  size_t left = static_cast<size_t>(source->end - source->position);
  // Compared as 64 bits before narrowing, so a request too large for size_t is cut to what is left
  // rather than truncated.
  size_t size = static_cast<uint64_t>(request) < left ? static_cast<size_t>(request) : left;
  source->position += size;
  return static_cast<int64_t>(size);
}

int64_t memory_seek(struct tote *, void *client_data, int64_t offset, int whence) {
  auto *source = static_cast<memory_source *>(client_data);
  const int64_t size = source->end - source->start;
  const int64_t from = whence == SEEK_END ? size : 0;
  // Checked before any pointer is formed, so a refused seek leaves `position` alone. With 100
  // bytes, SEEK_END takes offsets -100 to 0 (-22 lands on 78) and SEEK_SET takes 0 to 100.
  if (offset < -from || offset > size - from) return -1;
  source->position = source->start + (from + offset);
  return from + offset;
}

int memory_close(struct tote *, void *) { return TOTE_OK; }

}  // namespace

int tote_read_open_memory2(struct tote *a, const void *buffer, size_t size,
                           size_t read_size) noexcept {
  return __tote_guard(a, [&] {
    tote_clear_error(a);
    if (buffer == nullptr && size > 0) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "No buffer given");
      return TOTE_FATAL;
    }
    auto source = std::make_unique<memory_source>();
    source->start = static_cast<const char *>(buffer);
    source->position = source->start;
    source->end = source->start + size;
    // Never 0, since memory_read would then report end of input at once: 0 selects one block of
    // the full size, or 1 for empty input.
    source->read_size = read_size == 0 ? (size == 0 ? 1 : size) : read_size;
    auto *handle = static_cast<struct tote_read *>(a);
    const int r = __tote_read_open_source(handle, std::move(source), memory_read, memory_skip,
                                          memory_close);
    if (r == TOTE_OK) handle->client_seeker = memory_seek;
    return r;
  });
}

int tote_read_open_memory(struct tote *a, const void *buffer, size_t size) noexcept {
  return __tote_guard(a, [&] { return tote_read_open_memory2(a, buffer, size, size); });
}
