/*
 * The common head of every libtote handle, its operation table, the state
 * guard and the internal error helpers.  Kind-specific handles (reading,
 * writing, write-to-disk, read-from-disk) derive from `struct tote`, so a
 * pointer to one is also a pointer to the head.
 */
#ifndef TOTE_PRIVATE_H_INCLUDED
#define TOTE_PRIVATE_H_INCLUDED

#include <cerrno>
#include <cstdint>
#include <sys/types.h>

#include "tote.h"
#include "tote_entry.h"
#include "core/tote_string.h"

#define TOTE_READ_MAGIC 0x00deb0c5U
#define TOTE_WRITE_MAGIC 0xb0c5c0deU
#define TOTE_WRITE_DISK_MAGIC 0xc001b0c5U
#define TOTE_READ_DISK_MAGIC 0x0badb0c5U

#define TOTE_STATE_NEW 0x1U
#define TOTE_STATE_HEADER 0x2U
#define TOTE_STATE_DATA 0x4U
#define TOTE_STATE_EOF 0x10U
#define TOTE_STATE_CLOSED 0x20U
#define TOTE_STATE_FATAL 0x8000U
#define TOTE_STATE_ANY 0xFFFFU

struct tote_vtable {
  int (*close)(struct tote *);
  int (*finish)(struct tote *);
  int (*write_header)(struct tote *, struct tote_entry *);
  int (*write_finish_entry)(struct tote *);
  ssize_t (*write_data)(struct tote *, const void *, size_t);
  ssize_t (*write_data_block)(struct tote *, const void *, size_t, int64_t);
};

struct tote {
  uint32_t magic = 0;
  uint32_t state = 0;
  const tote_vtable *vtable = nullptr;
  int format_code = 0;
  const char *format_name = nullptr;
  int compression_code = 0;
  const char *compression_name = nullptr;
  int64_t file_position = 0;
  int64_t raw_position = 0;
  int file_count = 0;
  int error_number = 0;
  const char *error = nullptr;
  tote_string error_string{};
};

/* Aborts with "INTERNAL ERROR: Function ..." unless the handle has the
 * expected kind tag and its state is in state_mask. */
void __tote_check_magic(struct tote *, unsigned int expected_magic,
                        unsigned int state_mask, const char *function_name);

/* Prints "Fatal Internal Error in libtote: <message>" and exits. */
[[noreturn]] void __tote_errx(int status, const char *message);

/* One option for module_name from an option string: characters consumed
 * (> 0), 0 when nothing more applies to the module, -1 on a syntax error. */
int __tote_parse_options(const char *cursor, const char *module_name,
                         int key_capacity, char *key_out,
                         int value_capacity, char *value_out);

/* The worse (numerically smaller) of two statuses. */
static inline int __tote_worse(int a, int b) { return a < b ? a : b; }

/* copy_file_range failed with an errno that says the kernel copy cannot
 * work between this pair of descriptors at all (rather than that this
 * one copy failed): the caller reads and writes instead. */
static inline bool __tote_copy_range_unsupported(int error_number) {
  return error_number == EXDEV || error_number == EINVAL || error_number == ENOSYS ||
         error_number == EOPNOTSUPP || error_number == EBADF || error_number == ETXTBSY ||
         error_number == EPERM;
}

/* The C boundary: every exported call runs its body through this guard.
 * An exception escaping the body (memory exhausted, a length no string
 * can hold) sets ENOMEM and "Out of memory" on the handle (when there is
 * one), marks it fatal and returns `on_failure`; otherwise the body's
 * result is returned. */
template <class Result, class Body>
Result __tote_guarded(struct tote *a, Result on_failure, Body &&body) noexcept {
  try {
    return body();
  } catch (...) {
    if (a != nullptr) {
      tote_set_error(a, ENOMEM, "Out of memory");
      a->state = TOTE_STATE_FATAL;
    }
    return on_failure;
  }
}
/* The same for calls returning a status: TOTE_FATAL on an exception. */
template <class Body>
int __tote_guard(struct tote *a, Body &&body) noexcept {
  return __tote_guarded<int>(a, TOTE_FATAL, static_cast<Body &&>(body));
}

/* The same for calls without a result. */
template <class Body>
void __tote_guarded_void(struct tote *a, Body &&body) noexcept {
  try {
    body();
  } catch (...) {
    if (a != nullptr) {
      tote_set_error(a, ENOMEM, "Out of memory");
      a->state = TOTE_STATE_FATAL;
    }
  }
}

/* Generic-operation guard: a slot the kind does not fill. */
[[noreturn]] void __tote_missing_operation(struct tote *, const char *function_name);

#endif
