/*
 * The uncompressed stage: output blocking.
 *
 * Bytes from the format writer are gathered into blocks of bytes_per_block
 * bytes; full blocks go to the client writer.  A sink that is a regular
 * file takes runs of whole blocks of about 1 MiB per write; any other
 * sink (device, tape, pipe, callback) one block per write.  Requests longer
 * than the buffer are written straight from the caller's memory in whole
 * runs, so only the head (completing a started run) and the tail are
 * copied.  At close the held bytes are padded with zeros:
 *
 *   bytes_in_last_block > 0   round up to a multiple of it (at most a block)
 *   bytes_in_last_block <= 0  a full block (tapes, pipes, devices)
 *
 * bytes_per_block 0 turns blocking off: every write goes straight out.
 *
 * File data can also come from a descriptor: the started block is
 * completed through the buffer, whole blocks are copied in the kernel
 * (copy_file_range) when the sink is a regular file whose offset shares
 * its place in a page with the source's (else they are read into the run
 * buffer), and the tail again
 * passes through the buffer, so the output is the same as when the bytes
 * are written through the stage.
 */
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

#include "core/tote_io.h"
#include "write/tote_write_private.h"

namespace {

/* Bytes per write to a regular-file sink, rounded down to whole blocks. */
constexpr size_t kRegularFileRun = 1024 * 1024;
/* Longest single in-kernel copy asked for. */
constexpr size_t kLongestCopy = 8 * 1024 * 1024;
/* The in-kernel copy is used only where source and sink offsets agree
 * modulo this: there a file system can move or share whole pages.  Copying
 * to an offset that straddles pages is slower in the kernel than reading
 * and writing through the run buffer. */
constexpr off_t kCopyAlignment = 4096;

struct tote_write_blocker : tote_write_private_data {
  std::vector<unsigned char> buffer;
  size_t block = 0;     /* bytes_per_block; 0: blocking off */
  size_t capacity = 0;  /* buffer size: a whole number of blocks */
  size_t used = 0;      /* bytes held, from a block boundary */

  unsigned char *next() { return buffer.data() + used; }
};

tote_write_blocker *blocker_of(tote_write *a) {
  return static_cast<tote_write_blocker *>(a->compressor.data.get());
}

tote_write_blocker *running_blocker(tote_write *a) {
  if (__tote_write_require_client(a, EINVAL) != TOTE_OK) return nullptr;
  tote_write_blocker *state = blocker_of(a);
  if (state == nullptr) tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Archive output is not open");
  return state;
}

int flush_held(tote_write *a, tote_write_blocker *state) {
  if (state->used == 0) return TOTE_OK;
  if (__tote_write_client_output(a, state->buffer.data(), state->used) != TOTE_OK)
    return TOTE_FATAL;
  state->used = 0;
  return TOTE_OK;
}

int blocking_write(tote_write *a, const void *buffer, size_t length) {
  tote_write_blocker *state = running_blocker(a);
  if (state == nullptr) return TOTE_FATAL;
  const unsigned char *p = static_cast<const unsigned char *>(buffer);
  size_t remaining = length;

  if (state->block == 0) {
    if (remaining > 0 && __tote_write_client_output(a, p, remaining) != TOTE_OK) return TOTE_FATAL;
    a->file_position += static_cast<int64_t>(length);
    return TOTE_OK;
  }

  /* Complete a started (or full, held) buffer first. */
  if (state->used > 0) {
    size_t room = state->capacity - state->used;
    size_t copy = remaining < room ? remaining : room;
    if (copy > 0) std::memcpy(state->next(), p, copy);
    state->used += copy;
    p += copy;
    remaining -= copy;
    if (state->used == state->capacity && flush_held(a, state) != TOTE_OK) return TOTE_FATAL;
  }

  /* Whole runs straight from the caller; a final full run is held so
   * that the last block of the archive always passes through the buffer. */
  while (remaining > state->capacity) {
    if (__tote_write_client_output(a, p, state->capacity) != TOTE_OK) return TOTE_FATAL;
    p += state->capacity;
    remaining -= state->capacity;
  }

  if (remaining > 0) {
    std::memcpy(state->next(), p, remaining);
    state->used += remaining;
  }
  a->file_position += static_cast<int64_t>(length);
  return TOTE_OK;
}

int blocking_finish(tote_write *a) {
  if (__tote_write_require_client(a, EINVAL) != TOTE_OK) return TOTE_FATAL;
  tote_write_blocker *state = blocker_of(a);
  if (state == nullptr) return TOTE_OK;

  int status = TOTE_OK;
  /* Nothing held: no block at all, not even a padded one.  Otherwise
   * every block but the last goes out as it is, and the last one by the
   * last-block rule. */
  if (state->block > 0 && state->used > 0) {
    size_t before_last = (state->used - 1) / state->block * state->block;
    if (before_last > 0)
      status = __tote_write_client_output(a, state->buffer.data(), before_last);
    if (status == TOTE_OK)
      status = __tote_write_last_block_uncompressed(
          a, std::span<unsigned char>(state->buffer.data() + before_last, state->block),
          state->used - before_last);
  }
  a->compressor.data.reset();
  return status;
}

int read_failed(tote_write *a, int fd) {
  tote_set_error(a, errno, "Read error on descriptor %d", fd);
  return TOTE_WARN;
}

/* Reads up to want bytes from fd into the held buffer, sending full
 * buffers on; *eof when fd ended first. */
int read_through_buffer(tote_write *a, tote_write_blocker *state, int fd, uint64_t want,
                        uint64_t *taken, bool *eof) {
  while (want > 0) {
    if (state->used == state->capacity && flush_held(a, state) != TOTE_OK) return TOTE_FATAL;
    size_t room = state->capacity - state->used;
    size_t ask = want < room ? static_cast<size_t>(want) : room;
    ssize_t got = __tote_write_source_read(fd, state->next(), ask);
    if (got < 0) return read_failed(a, fd);
    if (got == 0) {
      *eof = true;
      return TOTE_OK;
    }
    state->used += static_cast<size_t>(got);
    a->file_position += got;
    *taken += static_cast<uint64_t>(got);
    want -= static_cast<uint64_t>(got);
  }
  return TOTE_OK;
}

/* Copies up to `run` bytes from fd to the sink in the kernel, keeping the
 * sink at a whole number of blocks when block > 0 (a copy that ends
 * inside a block is taken back to the last boundary on both descriptors,
 * for the buffer to redo).  Stops quietly on any copy failure: the caller
 * goes on by reading and writing, which tells a read error from an
 * output error.  *eof when fd ended. */
int copy_in_kernel(tote_write *a, int fd, size_t block, uint64_t run, uint64_t *taken,
                   bool *eof) {
  while (run > 0) {
    size_t ask = run < kLongestCopy ? static_cast<size_t>(run) : kLongestCopy;
    ssize_t copied = copy_file_range(fd, nullptr, a->sink_fd, nullptr, ask, 0);
    if (copied < 0) {
      if (errno == EINTR) continue;
      if (!a->copy_range_worked && __tote_copy_range_unsupported(errno)) a->copy_range_refused = true;
      return TOTE_OK;
    }
    if (copied == 0) {
      *eof = true;
      return TOTE_OK;
    }
    a->copy_range_worked = true;
    uint64_t whole = static_cast<uint64_t>(copied);
    if (block > 0) {
      off_t beyond = static_cast<off_t>(whole % block);
      if (beyond > 0) {
        whole -= static_cast<uint64_t>(beyond);
        if (lseek(a->sink_fd, -beyond, SEEK_CUR) < 0) {
          tote_set_error(a, errno, "Write error");
          return TOTE_FATAL;
        }
      }
    }
    a->raw_position += static_cast<int64_t>(whole);
    a->file_position += static_cast<int64_t>(whole);
    *taken += whole;
    if (static_cast<uint64_t>(copied) > whole &&
        lseek(fd, -static_cast<off_t>(static_cast<uint64_t>(copied) - whole), SEEK_CUR) < 0) {
      tote_set_error(a, errno, "Can't reposition descriptor %d", fd);
      return TOTE_WARN;
    }
    run -= whole;
    /* Less than a block came: the end of fd is near, the buffer takes the
     * rest. */
    if (whole == 0) return TOTE_OK;
  }
  return TOTE_OK;
}

/* Whether the kernel copy is worth trying from fd's offset to the sink's
 * once `pending` more bytes have been written to it. */
bool copy_aligned(tote_write *a, int fd, size_t pending) {
  if (a->sink_fd < 0 || a->copy_range_refused) return false;
  off_t from = lseek(fd, 0, SEEK_CUR);
  off_t to = lseek(a->sink_fd, 0, SEEK_CUR);
  return from >= 0 && to >= 0 &&
         (to + static_cast<off_t>(pending) - from) % kCopyAlignment == 0;
}

/* Blocking off: everything goes straight to the sink. */
int unblocked_from_fd(tote_write *a, int fd, uint64_t length, uint64_t *taken) {
  bool eof = false;
  if (copy_aligned(a, fd, 0)) {
    int status = copy_in_kernel(a, fd, 0, length, taken, &eof);
    if (status != TOTE_OK || eof) return status;
  }
  unsigned char *buffer = __tote_write_fd_copy_buffer(a);
  if (buffer == nullptr) return TOTE_FATAL;
  const size_t size = a->fd_copy_buffer.size();
  while (*taken < length) {
    uint64_t want = length - *taken;
    size_t ask = want < size ? static_cast<size_t>(want) : size;
    ssize_t got = __tote_write_source_read(fd, buffer, ask);
    if (got < 0) return read_failed(a, fd);
    if (got == 0) break;
    if (__tote_write_client_output(a, buffer, static_cast<size_t>(got)) != TOTE_OK)
      return TOTE_FATAL;
    a->file_position += got;
    *taken += static_cast<uint64_t>(got);
  }
  return TOTE_OK;
}

}  // namespace

int __tote_write_blocking_from_fd(tote_write *a, int fd, uint64_t length, uint64_t *taken) {
  *taken = 0;
  tote_write_blocker *state = running_blocker(a);
  if (state == nullptr) return TOTE_FATAL;
  if (state->block == 0) return unblocked_from_fd(a, fd, length, taken);

  bool eof = false;
  /* Complete the started block, so the sink stands on a block boundary. */
  size_t started = state->used % state->block;
  if (started > 0) {
    uint64_t fill = state->block - started;
    int status = read_through_buffer(a, state, fd, fill < length ? fill : length, taken, &eof);
    if (status != TOTE_OK || eof) return status;
  }

  /* Whole blocks in the kernel; as in blocking_write, at least the last
   * block's worth stays for the buffer. */
  uint64_t left = length - *taken;
  if (left > state->block && copy_aligned(a, fd, state->used)) {
    if (flush_held(a, state) != TOTE_OK) return TOTE_FATAL;
    uint64_t run = (left - 1) / state->block * state->block;
    int status = copy_in_kernel(a, fd, state->block, run, taken, &eof);
    if (status != TOTE_OK || eof) return status;
  }

  return read_through_buffer(a, state, fd, length - *taken, taken, &eof);
}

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
  state->block = static_cast<size_t>(a->bytes_per_block > 0 ? a->bytes_per_block : 0);
  state->capacity = state->block;
  if (a->sink_fd >= 0 && state->block > 0 && state->block < kRegularFileRun)
    state->capacity = kRegularFileRun / state->block * state->block;
  if (state->capacity > 0) {
    try {
      state->buffer.assign(state->capacity, 0);
    } catch (const std::bad_alloc &) {
      tote_set_error(a, ENOMEM, "Can't allocate output buffer");
      return TOTE_FATAL;
    }
  }
  a->compressor.data = std::move(state);
  a->compressor.write = blocking_write;
  a->compressor.finish = blocking_finish;
  return TOTE_OK;
}

extern "C" int tote_write_set_compression_none(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_none");
    __tote_write_replace_compressor(a);
    a->compressor.init = __tote_write_blocking_init;
    a->compression_code = TOTE_COMPRESSION_NONE;
    a->compression_name = "none";
    return TOTE_OK;
  });
}

ssize_t __tote_write_source_read(int fd, void *buffer, size_t length) {
  return __tote_io_read(fd, buffer, length);
}
