/*
 * The common head of every handle: the state guard run at each public
 * entry point, the error record, the field accessors, the version calls
 * and the generic operations that dispatch through a kind's tote_vtable.
 *
 * Diagnostics for misuse go straight to descriptor 2 with write(2): the
 * process is about to abort, and stdio buffers may be in any state.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/tote_io.h"
#include "core/tote_private.h"

namespace {

/* Writes all of `text` to standard error, giving up on an error. */
void write_stderr(const char *text) { (void)__tote_io_write_all(2, text, std::strlen(text)); }

const char *state_name(unsigned int state) {
  switch (state) {
    case TOTE_STATE_NEW: return "new";
    case TOTE_STATE_HEADER: return "header";
    case TOTE_STATE_DATA: return "data";
    case TOTE_STATE_EOF: return "eof";
    case TOTE_STATE_CLOSED: return "closed";
    case TOTE_STATE_FATAL: return "fatal";
    default: return "??";
  }
}

[[noreturn]] void invalid_handle(const char *function_name) {
  write_stderr("INTERNAL ERROR: Function ");
  write_stderr(function_name != nullptr ? function_name : "(unknown)");
  write_stderr(" invoked with invalid struct tote structure.\n");
  std::abort();
}

/* The operation table of a live handle, or the diagnostic and abort. */
const tote_vtable &operations(struct tote *a, const char *function_name) {
  // Only a null handle or an unset table is caught here. The magic and the state are not compared,
  // so the generic operations below make no state check before the kind's function runs.
  if (a == nullptr || a->vtable == nullptr) invalid_handle(function_name);
  return *a->vtable;
}

}  // namespace

/* ---- Guard ---------------------------------------------------------- */

void __tote_check_magic(struct tote *a, unsigned int expected_magic,
                        unsigned int state_mask, const char *function_name) {
  // The null test comes first since both reads go through the pointer, and the tag comes before
  // the state because the state bits mean something only on a handle of the expected kind.
  if (a == nullptr || a->magic != expected_magic) invalid_handle(function_name);
  // Not just a shortcut: a state of 0, which a fresh struct starts with, shares no bit with
  // TOTE_STATE_ANY and would fail the mask test below.
  if (state_mask == TOTE_STATE_ANY) return;
  if ((a->state & state_mask) != 0) return;

  write_stderr("INTERNAL ERROR: Function '");
  write_stderr(function_name != nullptr ? function_name : "(unknown)");
  write_stderr("' invoked with archive structure in state '");
  write_stderr(state_name(a->state));
  write_stderr("', should be in state '");
  bool first = true;
  // Walks the mask from the lowest bit up and ends when the shift pushes the bit out and leaves 0.
  // A mask of 0x6 skips 0x1, prints "header" for 0x2, then "/" and "data" for 0x4, giving
  // "header/data".
  for (unsigned int bit = 1; bit != 0; bit <<= 1) {
    if ((state_mask & bit) == 0) continue;
    if (!first) write_stderr("/");
    write_stderr(state_name(bit));
    first = false;
  }
  write_stderr("'\n");
  std::abort();
}

// Reached when a kind leaves a slot of its table null. It must not return, since the callers go on
// to call through that slot.
void __tote_missing_operation(struct tote *, const char *function_name) {
  write_stderr("INTERNAL ERROR: Function '");
  write_stderr(function_name != nullptr ? function_name : "(unknown)");
  write_stderr("' is not supported by this kind of handle\n");
  std::abort();
}

// Ends with exit rather than abort, so atexit handlers run and stdio buffers are flushed, and the
// caller chooses the exit status.
void __tote_errx(int status, const char *message) {
  write_stderr("Fatal Internal Error in libtote: ");
  write_stderr(message != nullptr ? message : "");
  write_stderr("\n");
  std::exit(status);
}

/* ---- Error record --------------------------------------------------- */

extern "C" void tote_clear_error(struct tote *a) noexcept {
  __tote_guarded_void(a, [&] {
    tote_string_empty(&a->error_string);
    a->error = nullptr;
  });
}

/* The text helpers end the process when memory runs out, so nothing here
 * throws; the guard's own report would come back here. */
extern "C" void tote_set_error(struct tote *a, int error_number, const char *format,
                               ...) noexcept {
  a->error_number = error_number;
  // A null format records a number without text: error becomes null, and tote_error_string then
  // answers with its placeholder.
  if (format == nullptr) {
    a->error = nullptr;
    return;
  }
  va_list ap;
  va_start(ap, format);
  __tote_string_vsprintf(&a->error_string, format, ap);
  va_end(ap);
  a->error = a->error_string.s;
}

extern "C" void tote_copy_error(struct tote *dest, struct tote *src) noexcept {
  __tote_guarded_void(dest, [&] {
    // Copying a handle onto itself must stop here: source and destination share one string, and
    // emptying it below would wipe the text before it is appended.
    if (dest == src) return;
    dest->error_number = src->error_number;
    tote_string_empty(&dest->error_string);
    if (src->error == nullptr) {
      dest->error = nullptr;
      return;
    }
    /* The source text may live in its own string or be a constant. */
    __tote_strcat(&dest->error_string, src->error);
    // Points at the destination's own string, so the copied text does not depend on the source
    // handle living on.
    dest->error = dest->error_string.s;
  });
}

/* ---- Accessors ------------------------------------------------------ */

extern "C" int tote_errno(struct tote *a) noexcept {
  return __tote_guard(a, [&]() -> int { return a->error_number; });
}

// A missing or empty text is replaced by a constant, so the body never yields null. Otherwise the
// pointer is the handle's own error text, which a later error call on that handle can change.
extern "C" const char *tote_error_string(struct tote *a) noexcept {
  return __tote_guarded<const char *>(a, nullptr, [&]() -> const char * {
    if (a->error != nullptr && a->error[0] != '\0') return a->error;
    return "(Empty error message)";
  });
}

extern "C" int tote_file_count(struct tote *a) noexcept {
  return __tote_guard(a, [&]() -> int { return a->file_count; });
}
extern "C" int tote_format(struct tote *a) noexcept {
  return __tote_guard(a, [&]() -> int { return a->format_code; });
}
extern "C" const char *tote_format_name(struct tote *a) noexcept {
  return __tote_guarded<const char *>(a, nullptr, [&]() -> const char * { return a->format_name; });
}
extern "C" int tote_compression(struct tote *a) noexcept {
  return __tote_guard(a, [&]() -> int { return a->compression_code; });
}
extern "C" const char *tote_compression_name(struct tote *a) noexcept {
  return __tote_guarded<const char *>(a, nullptr, [&]() -> const char * { return a->compression_name; });
}
extern "C" int64_t tote_position_compressed(struct tote *a) noexcept {
  return __tote_guarded<int64_t>(a, TOTE_FATAL, [&]() -> int64_t { return a->raw_position; });
}
extern "C" int64_t tote_position_uncompressed(struct tote *a) noexcept {
  return __tote_guarded<int64_t>(a, TOTE_FATAL, [&]() -> int64_t { return a->file_position; });
}

/* ---- Versions ------------------------------------------------------- */

extern "C" int tote_version_number(void) noexcept {
  return __tote_guard(nullptr, [&]() -> int { return TOTE_VERSION_NUMBER; });
}
extern "C" const char *tote_version_string(void) noexcept {
  return __tote_guarded<const char *>(nullptr, nullptr, [&]() -> const char * { return TOTE_VERSION_STRING; });
}
extern "C" int tote_version_stamp(void) noexcept {
  return __tote_guard(nullptr, [&]() -> int { return TOTE_VERSION_NUMBER; });
}
extern "C" const char *tote_version(void) noexcept {
  return __tote_guarded<const char *>(nullptr, nullptr, [&]() -> const char * { return TOTE_VERSION_STRING; });
}
extern "C" int tote_api_version(void) noexcept {
  return __tote_guard(nullptr, [&]() -> int { return TOTE_API_VERSION; });
}
extern "C" int tote_api_feature(void) noexcept {
  return __tote_guard(nullptr, [&]() -> int { return TOTE_API_FEATURE; });
}

/* ---- Generic operations -------------------------------------------- */

namespace {

// Shared by the read and write close calls, which differ only in the name used for diagnostics.
// The handle's table picks the function, so the kind of the handle decides what happens and not
// which of the two calls was made.
int dispatch_close(struct tote *a, const char *name) {
  const tote_vtable &ops = operations(a, name);
  if (ops.close == nullptr) __tote_missing_operation(a, name);
  return ops.close(a);
}

// The null test must precede operations(), which aborts on a null handle. The guard around this
// call writes to the handle when an exception escapes, so a kind's finish function must not throw
// once it has released the handle.
int dispatch_finish(struct tote *a, const char *name) {
  if (a == nullptr) return TOTE_OK; /* like free(NULL): nothing to release */
  const tote_vtable &ops = operations(a, name);
  if (ops.finish == nullptr) __tote_missing_operation(a, name);
  return ops.finish(a);
}

}  // namespace

extern "C" int tote_read_close(struct tote *a) noexcept {
  return __tote_guard(a, [&]() -> int { return dispatch_close(a, "tote_read_close"); });
}
extern "C" int tote_write_close(struct tote *a) noexcept {
  return __tote_guard(a, [&]() -> int { return dispatch_close(a, "tote_write_close"); });
}
extern "C" int tote_read_finish(struct tote *a) noexcept {
  return __tote_guard(a, [&]() -> int { return dispatch_finish(a, "tote_read_finish"); });
}
extern "C" int tote_write_finish(struct tote *a) noexcept {
  return __tote_guard(a, [&]() -> int { return dispatch_finish(a, "tote_write_finish"); });
}

extern "C" int tote_write_header(struct tote *a, struct tote_entry *entry) noexcept {
  return __tote_guard(a, [&]() -> int {
    const tote_vtable &ops = operations(a, "tote_write_header");
    // Counted before the kind's function runs, so a header that fails is counted too, and that
    // function already sees the new number: 1 during the first call on a fresh handle.
    ++a->file_count;
    if (ops.write_header == nullptr) __tote_missing_operation(a, "tote_write_header");
    return ops.write_header(a, entry);
  });
}

extern "C" int tote_write_finish_entry(struct tote *a) noexcept {
  return __tote_guard(a, [&]() -> int {
    const tote_vtable &ops = operations(a, "tote_write_finish_entry");
    if (ops.write_finish_entry == nullptr) __tote_missing_operation(a, "tote_write_finish_entry");
    return ops.write_finish_entry(a);
  });
}

// The kind's result is passed on unchanged, and size is not checked here. TOTE_FATAL comes from
// this layer only when an exception escapes, which also marks the handle fatal.
extern "C" ssize_t tote_write_data(struct tote *a, const void *buffer, size_t size) noexcept {
  return __tote_guarded<ssize_t>(a, TOTE_FATAL, [&]() -> ssize_t {
    const tote_vtable &ops = operations(a, "tote_write_data");
    if (ops.write_data == nullptr) __tote_missing_operation(a, "tote_write_data");
    return ops.write_data(a, buffer, size);
  });
}

extern "C" ssize_t tote_write_data_block(struct tote *a, const void *buffer, size_t size,
                                         int64_t offset) noexcept {
  return __tote_guarded<ssize_t>(a, TOTE_FATAL, [&]() -> ssize_t {
    const tote_vtable &ops = operations(a, "tote_write_data_block");
    if (ops.write_data_block == nullptr) __tote_missing_operation(a, "tote_write_data_block");
    return ops.write_data_block(a, buffer, size, offset);
  });
}
