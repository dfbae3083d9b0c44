/*
 * Descriptor sink: the archive goes to a descriptor the caller owns (it is
 * never closed here).  A regular file is remembered as the skip file, so
 * the archive is never added to itself; a device, a FIFO or standard output
 * gets full final blocks unless the caller chose otherwise (a compressed
 * stream is padded on devices only).
 */
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "write/tote_write_private.h"

namespace {

struct tote_write_fd_sink {
  int fd;
};

int fd_open(struct tote *handle, void *client_data) {
  tote_write *a = tote_write_cast(handle);
  auto *sink = static_cast<tote_write_fd_sink *>(client_data);
  struct stat st;
  if (fstat(sink->fd, &st) != 0) {
    tote_set_error(a, errno, "Couldn't stat fd %d", sink->fd);
    return TOTE_FATAL;
  }
  if (S_ISREG(st.st_mode)) {
    tote_write_set_skip_file(a, static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino));
    __tote_write_note_regular_sink(a, sink->fd);
  }
  a->sink_is_device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  if (a->bytes_in_last_block < 0) {
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || sink->fd == 1)
      tote_write_set_bytes_in_last_block(a, 0);
    else
      tote_write_set_bytes_in_last_block(a, 1);
  }
  return TOTE_OK;
}

ssize_t fd_write(struct tote *handle, void *client_data, const void *buffer, size_t length) {
  auto *sink = static_cast<tote_write_fd_sink *>(client_data);
  return __tote_write_fd_all(tote_write_cast(handle), sink->fd, buffer, length);
}

int fd_close(struct tote *, void *client_data) {
  std::unique_ptr<tote_write_fd_sink> sink(static_cast<tote_write_fd_sink *>(client_data));
  return TOTE_OK;
}

}  // namespace

ssize_t __tote_write_fd_all(tote_write *a, int fd, const void *buffer, size_t length) {
  if (__tote_io_write_all(fd, buffer, length) < 0) {
    tote_set_error(a, errno, "Write error");
    return -1;
  }
  return static_cast<ssize_t>(length);
}

void __tote_write_note_regular_sink(tote_write *a, int fd) {
  int flags;
  do {
    flags = fcntl(fd, F_GETFL);
  } while (flags < 0 && errno == EINTR);
  /* Appending descriptors ignore the offset the in-kernel copy uses. */
  if (flags >= 0 && (flags & O_APPEND) == 0) a->sink_fd = fd;
}

extern "C" int tote_write_open_fd(struct tote *handle, int fd) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_open_fd");
    auto sink = std::make_unique<tote_write_fd_sink>();
    sink->fd = fd;
    /* From here the close callback owns the sink state. */
    return tote_write_open(a, sink.release(), fd_open, fd_write, fd_close);
  });
}
