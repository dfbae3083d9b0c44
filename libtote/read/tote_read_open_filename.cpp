/*
 * Reading from a named file, or from standard input when no name is
 * given.  Regular files skip whole blocks by seeking.  At close a pipe is
 * drained so that the process feeding it is not cut off, and only a
 * descriptor opened here is closed (standard input stays open).
 */
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "read/tote_read_private.h"

namespace {

struct file_source final : tote_read_private_data {
  int fd = -1;
  size_t block_size = 0;
  std::unique_ptr<char[]> buffer;
  mode_t st_mode = 0;
  bool can_skip = false;
  int64_t start = 0;  // offset of the archive's first byte in the file
  std::string filename;  // empty for standard input
  bool owns_fd = false;  // opened here (never standard input)

  file_source() = default;
  file_source(const file_source &) = delete;
  file_source &operator=(const file_source &) = delete;
  /* A descriptor the close callback did not get to (a failed open). */
  ~file_source() override { release_fd(); }
  void release_fd() {
    if (owns_fd) (void)__tote_io_close(fd);
    owns_fd = false;
  }
};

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

int64_t file_seek(struct tote *a, void *client_data, int64_t offset, int whence) {
  auto *source = static_cast<file_source *>(client_data);
  int64_t landed = __tote_read_source_seek(source->fd, source->start, offset, whence);
  if (landed < 0) {
    if (source->filename.empty())
      tote_set_error(a, errno, "Error seeking in stdin");
    else
      tote_set_error(a, errno, "Error seeking in '%s'", source->filename.c_str());
  }
  return landed;
}

int file_close(struct tote *, void *client_data) {
  auto *source = static_cast<file_source *>(client_data);
  if (source->fd >= 0) {
    if (!S_ISREG(source->st_mode) && !S_ISCHR(source->st_mode) && !S_ISBLK(source->st_mode)) {
      while (__tote_read_source_read(source->fd, source->buffer.get(), source->block_size) > 0) {
      }
    }
    source->release_fd();
  }
  return TOTE_OK;
}

}  // namespace

int tote_read_open_filename(struct tote *a, const char *path, size_t block_size) noexcept {
  return __tote_guard(a, [&] {
    tote_clear_error(a);
    bool standard_input = path == nullptr || *path == '\0';
    if (block_size == 0) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Block size must be positive");
      return TOTE_FATAL;
    }
    auto source = std::make_unique<file_source>();
    source->fd = 0;
    if (!standard_input) {
      int fd;
      do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        tote_set_error(a, errno, "Failed to open '%s'", path);
        return TOTE_FATAL;
      }
      source->fd = fd;
      source->owns_fd = true;
    }
    const int fd = source->fd;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      tote_set_error(a, errno, "Can't stat '%s'", standard_input ? "" : path);
      return TOTE_FATAL;
    }
    source->buffer = std::make_unique_for_overwrite<char[]>(block_size);
    if (!standard_input) source->filename = path;
    source->block_size = block_size;
    source->st_mode = st.st_mode;
    if (S_ISREG(st.st_mode)) {
      source->can_skip = true;
      tote_read_extract_set_skip_file(a, static_cast<int64_t>(st.st_dev),
                                      static_cast<int64_t>(st.st_ino));
    }
    const bool regular = S_ISREG(st.st_mode);
    const off_t start = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    source->start = start;
    auto *handle = static_cast<struct tote_read *>(a);
    const int r =
        __tote_read_open_source(handle, std::move(source), file_read, file_skip, file_close);
    /* A regular file can hand its data straight to the extraction. */
    if (r == TOTE_OK && regular) handle->source_fd = fd;
    if (r == TOTE_OK && start >= 0) handle->client_seeker = file_seek;
    return r;
  });
}

int tote_read_open_file(struct tote *a, const char *path, size_t block_size) noexcept {
  return __tote_guard(a, [&] { return tote_read_open_filename(a, path, block_size); });
}
