/*
 * Descriptor I/O loops: the one place that retries interrupted calls and
 * finishes short transfers.
 */
#include "core/tote_io.h"

#include <cerrno>
#include <unistd.h>

ssize_t __tote_io_read(int fd, void *buffer, size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t __tote_io_pread(int fd, void *buffer, size_t size, int64_t offset) {
  ssize_t got;
  do {
    got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t __tote_io_read_full(int fd, void *buffer, size_t size) {
  char *p = static_cast<char *>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t got = __tote_io_read(fd, p + done, size - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

namespace {

/* Calls write_some(done) until `size` bytes went out: the one loop over
 * short writes and EINTR for both the plain and the positioned write. */
template <class WriteSome>
ssize_t write_fully(size_t size, WriteSome &&write_some) {
  size_t done = 0;
  while (done < size) {
    ssize_t written = write_some(done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return -1;
    if (written == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(written);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t __tote_io_write_all(int fd, const void *buffer, size_t size) {
  const char *p = static_cast<const char *>(buffer);
  return write_fully(size, [&](size_t done) { return ::write(fd, p + done, size - done); });
}

ssize_t __tote_io_pwrite_all(int fd, const void *buffer, size_t size, int64_t offset) {
  const char *p = static_cast<const char *>(buffer);
  return write_fully(size, [&](size_t done) {
    return ::pwrite(fd, p + done, size - done,
                    static_cast<off_t>(offset) + static_cast<off_t>(done));
  });
}

int __tote_io_close(int fd) {
  if (::close(fd) == 0) return 0;
  return errno == EINTR ? 0 : -1;
}
