/*
 * Reading from a named file, or from standard input when no name is
 * given.  Regular files skip whole blocks by seeking.  At close a pipe is
 * drained so that the process feeding it is not cut off, and only a
 * descriptor opened here is closed (standard input stays open).
 */
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "read/tote_read_private.h"

namespace {

struct file_source {
  int fd = -1;
  size_t block_size = 0;
  std::unique_ptr<char[]> buffer;
  mode_t st_mode = 0;
  bool can_skip = false;
  std::string filename;  // empty for standard input
};

int close_retry(int fd) {
  /* A close interrupted by a signal has still released the descriptor. */
  return close(fd);
}

ssize_t file_read(struct tote *a, void *client_data, const void **block) {
  auto *source = static_cast<file_source *>(client_data);
  *block = source->buffer.get();
  ssize_t got = __tote_read_source_read(source->fd, source->buffer.get(), source->block_size);
  if (got < 0) {
    if (source->filename.empty())
      tote_set_error(a, errno, "Error reading stdin");
    else
      tote_set_error(a, errno, "Error reading '%s'", source->filename.c_str());
  }
  return got;
}

int64_t file_skip(struct tote *a, void *client_data, int64_t request) {
  auto *source = static_cast<file_source *>(client_data);
  if (!source->can_skip) return 0;
  int64_t skipped = __tote_read_source_skip(source->fd, source->block_size, request);
  if (skipped >= 0) return skipped;
  source->can_skip = false;
  if (errno == ESPIPE) return 0;
  if (source->filename.empty())
    tote_set_error(a, errno, "Error seeking in stdin");
  else
    tote_set_error(a, errno, "Error seeking in '%s'", source->filename.c_str());
  return -1;
}

int file_close(struct tote *, void *client_data) {
  std::unique_ptr<file_source> source(static_cast<file_source *>(client_data));
  if (source->fd >= 0) {
    if (!S_ISREG(source->st_mode) && !S_ISCHR(source->st_mode) && !S_ISBLK(source->st_mode)) {
      while (__tote_read_source_read(source->fd, source->buffer.get(), source->block_size) > 0) {
      }
    }
    if (!source->filename.empty()) close_retry(source->fd);
  }
  return TOTE_OK;
}

}  // namespace

int tote_read_open_filename(struct tote *a, const char *path, size_t block_size) {
  tote_clear_error(a);
  bool standard_input = path == nullptr || *path == '\0';
  if (block_size == 0) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Block size must be positive");
    return TOTE_FATAL;
  }
  int fd = 0;
  if (!standard_input) {
    do {
      fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      tote_set_error(a, errno, "Failed to open '%s'", path);
      return TOTE_FATAL;
    }
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    tote_set_error(a, errno, "Can't stat '%s'", standard_input ? "" : path);
    if (!standard_input) close_retry(fd);
    return TOTE_FATAL;
  }
  std::unique_ptr<file_source> source;
  try {
    source = std::make_unique<file_source>();
    source->buffer = std::make_unique_for_overwrite<char[]>(block_size);
    if (!standard_input) source->filename = path;
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "No memory");
    if (!standard_input) close_retry(fd);
    return TOTE_FATAL;
  }
  source->fd = fd;
  source->block_size = block_size;
  source->st_mode = st.st_mode;
  if (S_ISREG(st.st_mode)) {
    source->can_skip = true;
    tote_read_extract_set_skip_file(a, static_cast<int64_t>(st.st_dev),
                                    static_cast<int64_t>(st.st_ino));
  }
  /* From here the close callback owns the record and the descriptor. */
  const bool regular = S_ISREG(st.st_mode);
  const int r = tote_read_open2(a, source.release(), nullptr, file_read, file_skip, file_close);
  /* A regular file can hand its data straight to the extraction. */
  if (r == TOTE_OK && regular) static_cast<struct tote_read *>(a)->source_fd = fd;
  return r;
}

int tote_read_open_file(struct tote *a, const char *path, size_t block_size) {
  return tote_read_open_filename(a, path, block_size);
}
