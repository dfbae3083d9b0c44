/*
 * Front-end descriptor I/O and the descriptor holder, forwarding to the
 * library's loops.
 */
#include "io.h"

#include <cerrno>
#include <fcntl.h>

#include "holders.h"
#include "core/tote_io.h"

ssize_t tofe_read(int fd, void *buffer, size_t size) { return __tote_io_read(fd, buffer, size); }
ssize_t tofe_read_full(int fd, void *buffer, size_t size) {
  return __tote_io_read_full(fd, buffer, size);
}
ssize_t tofe_write_all(int fd, const void *buffer, size_t size) {
  return __tote_io_write_all(fd, buffer, size);
}

int tofe_open(const char *path, int flags, mode_t mode) {
  int fd;
  // Only an interrupted open is repeated; other errors return at once with errno intact.
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void tofe_fd::reset(int fd) noexcept {
  // The result of this close is dropped; callers that need it use close().
  if (fd_ >= 0) __tote_io_close(fd_);
  fd_ = fd;
}

int tofe_fd::close() noexcept {
  // Emptying the holder first keeps the destructor from closing the same number again, even when
  // this close fails.
  int fd = std::exchange(fd_, -1);
  return fd >= 0 ? __tote_io_close(fd) : 0;
}
