/*
 * Reading from an open file descriptor that the library never closes.
 * Regular files skip whole blocks by seeking; other kinds read and
 * discard.
 */
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "read/tote_read_private.h"

ssize_t __tote_read_source_read(int fd, void *buffer, size_t size) {
  return __tote_io_read(fd, buffer, size);
}

int64_t __tote_read_source_skip(int fd, size_t block_size, int64_t request) {
  /* Only whole blocks are skipped: a shorter request needs no system call
   * (most tar entries are smaller than one block). */
  if (block_size == 0 || request < static_cast<int64_t>(block_size)) return 0;
  off_t old_position = lseek(fd, 0, SEEK_CUR);
  if (old_position < 0) return -1;
  /* A seek past the end of a regular file would succeed and hide a
   * truncated archive: seek no further than the data the file holds. */
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size <= old_position) return 0;
    int64_t left = static_cast<int64_t>(st.st_size - old_position);
    if (request > left) request = left;
  }
  int64_t block = static_cast<int64_t>(block_size);
  int64_t amount = block * (request / block);
  if (amount == 0) return 0;
  off_t new_position = lseek(fd, static_cast<off_t>(amount), SEEK_CUR);
  if (new_position < 0) return -1;
  return static_cast<int64_t>(new_position - old_position);
}

int64_t __tote_read_source_seek(int fd, int64_t start, int64_t offset, int whence) {
  off_t target = static_cast<off_t>(whence == SEEK_SET ? start + offset : offset);
  off_t landed = lseek(fd, target, whence == SEEK_SET ? SEEK_SET : SEEK_END);
  if (landed < 0) return -1;
  if (landed < start) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int64_t>(landed) - start;
}

namespace {

struct fd_source final : tote_read_private_data {
  int fd = -1;  /* the caller's: never closed here */
  size_t block_size = 0;
  bool can_skip = false;
  int64_t start = 0;  /* offset of the archive's first byte in the file */
  std::unique_ptr<char[]> buffer;
};

ssize_t fd_read(struct tote *a, void *client_data, const void **block) {
  auto *source = static_cast<fd_source *>(client_data);
  *block = source->buffer.get();
  ssize_t got = __tote_read_source_read(source->fd, source->buffer.get(), source->block_size);
  if (got < 0) tote_set_error(a, errno, "Error reading fd %d", source->fd);
  return got;
}

int64_t fd_skip(struct tote *a, void *client_data, int64_t request) {
  auto *source = static_cast<fd_source *>(client_data);
  if (!source->can_skip) return 0;
  int64_t skipped = __tote_read_source_skip(source->fd, source->block_size, request);
  if (skipped >= 0) return skipped;
  source->can_skip = false;
  if (errno == ESPIPE) return 0;
  tote_set_error(a, errno, "Error seeking");
  return -1;
}

int64_t fd_seek(struct tote *a, void *client_data, int64_t offset, int whence) {
  auto *source = static_cast<fd_source *>(client_data);
  int64_t landed = __tote_read_source_seek(source->fd, source->start, offset, whence);
  if (landed < 0) tote_set_error(a, errno, "Error seeking");
  return landed;
}

int fd_close(struct tote *, void *) { return TOTE_OK; }

}  // namespace

int tote_read_open_fd(struct tote *a, int fd, size_t block_size) noexcept {
  return __tote_guard(a, [&] {
    tote_clear_error(a);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      tote_set_error(a, errno, "Can't stat fd %d", fd);
      return TOTE_FATAL;
    }
    if (block_size == 0) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Block size must be positive");
      return TOTE_FATAL;
    }
    auto source = std::make_unique<fd_source>();
    source->buffer = std::make_unique_for_overwrite<char[]>(block_size);
    source->fd = fd;
    source->block_size = block_size;
    if (S_ISREG(st.st_mode)) {
      source->can_skip = true;
      tote_read_extract_set_skip_file(a, static_cast<int64_t>(st.st_dev),
                                      static_cast<int64_t>(st.st_ino));
    }
    const bool regular = S_ISREG(st.st_mode);
    const off_t start = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    source->start = start;
    auto *handle = static_cast<struct tote_read *>(a);
    const int r = __tote_read_open_source(handle, std::move(source), fd_read, fd_skip, fd_close);
    /* A regular file can hand its data straight to the extraction. */
    if (r == TOTE_OK && regular) handle->source_fd = fd;
    if (r == TOTE_OK && start >= 0) handle->client_seeker = fd_seek;
    return r;
  });
}
