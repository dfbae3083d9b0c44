/*
 * The current entry's data into a descriptor, by two routes.
 *
 * tote_read_data_into_fd copies it block by block.  Positions are taken
 * relative to where the descriptor stood at the start, so the copy works
 * for any entry of the archive and on descriptors opened in the middle of
 * a file.  Holes between sparse blocks become seeks; on a descriptor that
 * cannot seek (a pipe, a terminal) they are written as zeros.  A regular
 * file entry is extended to its full size, trailing hole included.
 *
 * The direct copy (for extraction into a regular file) moves the bytes
 * from the archive descriptor to the output inside the system, when the
 * archive is a plain file read without decompression and nothing of the
 * data waits in the read-ahead buffers: copy_file_range where the two
 * offsets share their place in a page, large reads and writes otherwise.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

#include "core/tote_io.h"
#include "read/tote_read_private.h"

namespace {

constexpr size_t kZeroSize = 65536;
const char kZeros[kZeroSize] = {};

/* Writes everything; false with errno set. */
bool write_all(int fd, const char *bytes, size_t size) {
  return __tote_io_write_all(fd, bytes, size) >= 0;
}

bool write_zeros(int fd, int64_t count) {
  while (count > 0) {
    size_t piece = static_cast<size_t>(std::min<int64_t>(count, kZeroSize));
    if (!write_all(fd, kZeros, piece)) return false;
    count -= static_cast<int64_t>(piece);
  }
  return true;
}

/* Moves the output to `target` bytes past `start`, over a hole. */
int pass_hole(tote_read *a, int fd, bool can_seek, off_t start, int64_t output, int64_t target) {
  if (can_seek) {
    off_t wanted = start + static_cast<off_t>(target);
    off_t landed = lseek(fd, wanted, SEEK_SET);
    if (landed != wanted) {
      tote_set_error(a, errno, "Seek error");
      return TOTE_FATAL;
    }
    return TOTE_OK;
  }
  if (!write_zeros(fd, target - output)) {
    tote_set_error(a, errno, "Write error");
    return TOTE_FATAL;
  }
  return TOTE_OK;
}

}  // namespace

int tote_read_data_into_fd(struct tote *t, int fd) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = static_cast<tote_read *>(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_DATA, "tote_read_data_into_fd");

    off_t start = lseek(fd, 0, SEEK_CUR);
    bool can_seek = start >= 0;
    int64_t output = 0;

    for (;;) {
      const void *block = nullptr;
      size_t size = 0;
      int64_t offset = 0;
      int r = tote_read_data_block(a, &block, &size, &offset);
      if (r == TOTE_EOF) break;
      if (r != TOTE_OK) return r;
      if (offset < output) {
        tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Encountered out-of-order sparse blocks");
        return TOTE_RETRY;
      }
      if (offset > output) {
        r = pass_hole(a, fd, can_seek, start, output, offset);
        if (r != TOTE_OK) return r;
        output = offset;
      }
      if (!write_all(fd, static_cast<const char *>(block), size)) {
        tote_set_error(a, errno, "Write error");
        return TOTE_FATAL;
      }
      output += static_cast<int64_t>(size);
    }

    /* A hole at the end of the entry still counts towards its size. */
    tote_entry *entry = a->current_entry;
    if (entry != nullptr && tote_entry_filetype(entry) == AE_IFREG &&
        tote_entry_size_is_set(entry) && tote_entry_size(entry) > output) {
      int64_t full = tote_entry_size(entry);
      int r = pass_hole(a, fd, can_seek, start, output, full - 1);
      if (r != TOTE_OK) return r;
      if (!write_all(fd, kZeros, 1)) {
        tote_set_error(a, errno, "Write error");
        return TOTE_FATAL;
      }
    }
    return TOTE_OK;
  });
}

/* ---- Direct copy ---------------------------------------------------------- */

void __tote_read_set_format_data_to_fd(struct tote_read *a, int (*bid)(struct tote_read *),
    int64_t (*read_data_to_fd)(struct tote_read *, int, int64_t, int64_t, int64_t *)) {
  for (auto &slot : a->formats) {
    if (slot.bid == bid) {
      slot.read_data_to_fd = read_data_to_fd;
      return;
    }
  }
}

size_t __tote_read_buffered(struct tote_read *a) {
  const tote_read_filter *f = a->filter;
  if (f == nullptr) return 0;
  return f->avail + f->client_avail;
}

namespace {

/* Below this a direct copy saves nothing: the next read-ahead block,
 * which the following header needs anyway, brings such a tail along. */
constexpr int64_t kMinDirectCopy = 32768;
constexpr uint64_t kPageAlign = 4096;
constexpr size_t kBufferedCopy = size_t{1} << 20;

/* One large read from the archive and its write at *out.  TOTE_RETRY
 * (with the archive offset put back) when either side fails, so that the
 * block path meets the failure again and reports it in its own words. */
ssize_t copy_through_buffer(struct tote_read *a, int fd, loff_t *out, int64_t count) {
  try {
    if (a->copy_to_fd_buffer.empty()) a->copy_to_fd_buffer.resize(kBufferedCopy);
  } catch (const std::bad_alloc &) {
    return TOTE_RETRY;
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(count, kBufferedCopy));
  unsigned char *buffer = a->copy_to_fd_buffer.data();
  const ssize_t got = __tote_read_source_read(a->source_fd, buffer, want);
  if (got <= 0) return got == 0 ? 0 : TOTE_RETRY;
  if (__tote_io_pwrite_all(fd, buffer, static_cast<size_t>(got), static_cast<int64_t>(*out)) < 0) {
    (void)lseek(a->source_fd, -static_cast<off_t>(got), SEEK_CUR);
    return TOTE_RETRY;
  }
  *out += got;
  return got;
}

}  // namespace

int64_t __tote_read_copy_to_fd(struct tote_read *a, int fd, int64_t *fd_offset, int64_t count) {
  tote_read_filter *f = a->filter;
  /* The descriptor's offset is the logical read position only when the
   * client stage is the top stage and holds nothing read ahead. */
  if (a->source_fd < 0 || a->copy_to_fd_refused || f == nullptr || f->upstream != nullptr ||
      f->fatal || f->avail != 0 || f->client_avail != 0 || count < kMinDirectCopy)
    return TOTE_RETRY;
  if (f->end_of_file) return 0;
  const off_t in = lseek(a->source_fd, 0, SEEK_CUR);
  if (in < 0) return TOTE_RETRY;
  loff_t out = static_cast<loff_t>(*fd_offset);
  ssize_t copied;
  if ((static_cast<uint64_t>(in) ^ static_cast<uint64_t>(out)) % kPageAlign != 0) {
    copied = copy_through_buffer(a, fd, &out, count);
    if (copied == TOTE_RETRY) return TOTE_RETRY;
  } else {
    do {
      copied = copy_file_range(a->source_fd, nullptr, fd, &out, static_cast<size_t>(count), 0);
    } while (copied < 0 && errno == EINTR);
    if (copied < 0) {
      /* Refusals that come from the pair of files or the system stay for
       * the handle; anything else (an I/O error, a full disk) is left to
       * the block path, which reports it as reading or writing would. */
      if (__tote_copy_range_unsupported(errno)) a->copy_to_fd_refused = true;
      return TOTE_RETRY;
    }
  }
  if (copied == 0) {
    f->end_of_file = true;
    return 0;
  }
  f->position += copied;
  a->raw_position += copied;
  a->file_position += copied;
  *fd_offset = static_cast<int64_t>(out);
  return copied;
}

int64_t __tote_read_data_to_fd(struct tote_read *a, int fd, int64_t max_bytes, int64_t end,
                               int64_t *offset) {
  if (a->format == nullptr || a->format->read_data_to_fd == nullptr || a->source_fd < 0 ||
      a->copy_to_fd_refused || a->entry_data_unavailable)
    return 0;
  /* Read-ahead bytes go first, through the block path. */
  if (__tote_read_buffered(a) != 0) return TOTE_RETRY;
  return a->format->read_data_to_fd(a, fd, max_bytes, end, offset);
}
