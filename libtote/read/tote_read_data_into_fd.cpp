/*
 * Copies the current entry's data to a descriptor.  Positions are taken
 * relative to where the descriptor stood at the start, so the copy works
 * for any entry of the archive and on descriptors opened in the middle of
 * a file.  Holes between sparse blocks become seeks; on a descriptor that
 * cannot seek (a pipe, a terminal) they are written as zeros.  A regular
 * file entry is extended to its full size, trailing hole included.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "read/tote_read_private.h"

namespace {

constexpr size_t kMaxWrite = 1048576;
constexpr size_t kZeroSize = 65536;
const char kZeros[kZeroSize] = {};

/* Writes everything, in pieces of at most 1 MiB; false with errno set. */
bool write_all(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, bytes, std::min(size, kMaxWrite));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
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

int tote_read_data_into_fd(struct tote *t, int fd) {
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
}
