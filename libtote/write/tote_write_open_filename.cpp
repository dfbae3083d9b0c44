/*
 * File-name sink: creates or truncates the named file (mode 0666 less the
 * umask) and closes it at close.  No name, or an empty one, means standard
 * output through the descriptor sink.  Unlike the descriptor sink, only the
 * file type decides the final-block padding: regular files get exactly the
 * archive's bytes, devices and FIFOs full blocks (a compressed stream is
 * padded on devices only).
 */
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "write/tote_write_private.h"

namespace {

struct tote_write_file_sink {
  int fd = -1;
  std::string filename;
};

int file_open(struct tote *handle, void *client_data) {
  tote_write *a = tote_write_cast(handle);
  auto *sink = static_cast<tote_write_file_sink *>(client_data);
  const char *name = sink->filename.c_str();
  int fd;
  do {
    fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    tote_set_error(a, errno, "Failed to open '%s'", name);
    return TOTE_FATAL;
  }
  sink->fd = fd;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    tote_set_error(a, errno, "Couldn't stat '%s'", name);
    return TOTE_FATAL;
  }
  if (a->bytes_in_last_block < 0) {
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode))
      tote_write_set_bytes_in_last_block(a, 0);
    else
      tote_write_set_bytes_in_last_block(a, 1);
  }
  a->sink_is_device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  if (S_ISREG(st.st_mode)) {
    tote_write_set_skip_file(a, static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino));
    a->sink_fd = fd;
  }
  return TOTE_OK;
}

ssize_t file_write(struct tote *handle, void *client_data, const void *buffer, size_t length) {
  auto *sink = static_cast<tote_write_file_sink *>(client_data);
  return __tote_write_fd_all(tote_write_cast(handle), sink->fd, buffer, length);
}

int file_close(struct tote *handle, void *client_data) {
  std::unique_ptr<tote_write_file_sink> sink(static_cast<tote_write_file_sink *>(client_data));
  int status = TOTE_OK;
  if (sink->fd >= 0 && __tote_io_close(sink->fd) != 0) {
    /* A failed close can mean data never reached the file. */
    tote_set_error(tote_write_cast(handle), errno, "Error closing '%s'", sink->filename.c_str());
    status = TOTE_FATAL;
  }
  return status;
}

}  // namespace

extern "C" int tote_write_open_filename(struct tote *handle, const char *path) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_open_filename");
    if (path == nullptr || path[0] == '\0') return tote_write_open_fd(handle, 1);
    tote_write *a = tote_write_cast(handle);
    auto sink = std::make_unique<tote_write_file_sink>();
    sink->filename = path;
    /* From here the close callback owns the sink state. */
    return tote_write_open(a, sink.release(), file_open, file_write, file_close);
  });
}

extern "C" int tote_write_open_file(struct tote *handle, const char *path) noexcept {
  return __tote_guard(handle, [&]() -> int {
    return tote_write_open_filename(handle, path);
  });
}
