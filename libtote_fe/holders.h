/*
 * Owners for what the front ends open: library handles, entries and
 * descriptors are released when the holder goes out of scope, on every
 * path out of a mode.
 */
#ifndef TOFE_HOLDERS_H_INCLUDED
#define TOFE_HOLDERS_H_INCLUDED

#include <memory>
#include <utility>

#include "tote.h"
#include "tote_entry.h"

/* Reading kinds (archive reader, read-from-disk): tote_read_finish. */
struct tofe_read_handle_deleter {
  void operator()(struct tote *a) const noexcept { tote_read_finish(a); }
};
/* Writing kinds (archive writer, write-to-disk): tote_write_finish. */
struct tofe_write_handle_deleter {
  void operator()(struct tote *a) const noexcept { tote_write_finish(a); }
};
struct tofe_entry_deleter {
  void operator()(struct tote_entry *e) const noexcept { tote_entry_free(e); }
};
struct tofe_linkresolver_deleter {
  void operator()(struct tote_entry_linkresolver *r) const noexcept {
    tote_entry_linkresolver_free(r);
  }
};

using tofe_read_handle = std::unique_ptr<struct tote, tofe_read_handle_deleter>;
using tofe_write_handle = std::unique_ptr<struct tote, tofe_write_handle_deleter>;
using tofe_entry = std::unique_ptr<struct tote_entry, tofe_entry_deleter>;
using tofe_linkresolver =
    std::unique_ptr<struct tote_entry_linkresolver, tofe_linkresolver_deleter>;

/* An owned descriptor; -1 holds nothing.  close() reports the result of
 * closing (for files whose last write errors surface there). */
class tofe_fd {
 public:
  tofe_fd() = default;
  explicit tofe_fd(int fd) : fd_(fd) {}
  tofe_fd(const tofe_fd &) = delete;
  tofe_fd &operator=(const tofe_fd &) = delete;
  tofe_fd(tofe_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  tofe_fd &operator=(tofe_fd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~tofe_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /* Gives the descriptor up without closing it. */
  int release() { return std::exchange(fd_, -1); }
  /* Closes what is held (if anything) and holds fd. */
  void reset(int fd = -1) noexcept;
  /* Closes now: 0, or -1 with errno set; holds nothing afterwards. */
  int close() noexcept;

 private:
  int fd_ = -1;
};

#endif
