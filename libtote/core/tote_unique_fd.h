/*
 * An owned file descriptor: closed through the shared close of
 * core/tote_io.h when the holder lets go of it or is destroyed.  For
 * descriptors a function opens and must release on every path.
 */
#ifndef TOTE_UNIQUE_FD_H_INCLUDED
#define TOTE_UNIQUE_FD_H_INCLUDED

#include "core/tote_io.h"

class tote_unique_fd {
 public:
  tote_unique_fd() = default;
  explicit tote_unique_fd(int fd) : fd_(fd) {}
  ~tote_unique_fd() { reset(); }
  tote_unique_fd(const tote_unique_fd &) = delete;
  tote_unique_fd &operator=(const tote_unique_fd &) = delete;
  int get() const { return fd_; }
  /* Closes the descriptor held (if any) and holds `fd` instead. */
  void reset(int fd = -1) {
    if (fd_ >= 0) __tote_io_close(fd_);
    fd_ = fd;
  }
  /* Gives the descriptor up without closing it. */
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

#endif
