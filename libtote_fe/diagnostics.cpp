// Diagnostics of the front ends: "progname: message[: system error]" on
// standard error.
#include "tofe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *tofe_progname = nullptr;
void (*tofe_before_diagnostic)(void) = nullptr;

// The name is not copied: tofe_progname points into argv0 or at fallback, which must outlive all
// diagnostics. "/usr/bin/quill" gives "quill".
void tofe_set_progname(const char *argv0, const char *fallback) {
  if (argv0 == nullptr) {
    tofe_progname = fallback;
    return;
  }
  const char *slash = std::strrchr(argv0, '/');
  tofe_progname = slash != nullptr ? slash + 1 : argv0;
}

void tofe_vwarnc(int errnum, const char *format, va_list args) {
  // The hook runs before the first byte of the message, so whatever it prints comes ahead of the
  // diagnostic.
  if (tofe_before_diagnostic != nullptr)
    tofe_before_diagnostic();
  if (tofe_progname != nullptr) {
    std::fputs(tofe_progname, stderr);
    std::fputs(": ", stderr);
  }
  std::vfprintf(stderr, format, args);
  if (errnum != 0) {
    std::fputs(": ", stderr);
    std::fputs(std::strerror(errnum), stderr);
  }
  std::fputc('\n', stderr);
}

// Returning 0 makes tofe_vwarnc leave out the system error suffix.
int tofe_system_errno(int library_errno) {
  if (library_errno <= 0 || library_errno == EILSEQ || library_errno == EINVAL) return 0;
  return library_errno;
}

void tofe_warnc(int errnum, const char *format, ...) {
  va_list args;
  va_start(args, format);
  tofe_vwarnc(errnum, format, args);
  va_end(args);
}

// std::exit runs exit handlers but does not unwind the stack, so holders in the calling functions
// do not release what they own.
void tofe_errc(int exit_value, int errnum, const char *format, ...) {
  va_list args;
  va_start(args, format);
  tofe_vwarnc(errnum, format, args);
  va_end(args);
  std::exit(exit_value);
}
