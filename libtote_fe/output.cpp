// Checked standard output of the front ends (see output.h).
#include "output.h"

#include <cerrno>

#include "tofe.h"

void tofe_output::begin_line() { errno = 0; }

void tofe_output::report(int errnum) {
  // Nothing resets failed_, so later failures stay silent.
  if (failed_) return;
  failed_ = true;
  tofe_warnc(errnum, "Write error on %s", what_);
}

bool tofe_output::check() {
  if (!failed_ && std::ferror(stream_)) report(errno);
  return !failed_;
}

bool tofe_output::flush() {
  if (failed_) return false;
  errno = 0;
  const bool bad = std::fflush(stream_) != 0;
  // A flush can succeed while the error indicator is still set from an earlier write, so both are
  // tested.
  if (bad || std::ferror(stream_)) report(errno);
  return !failed_;
}
