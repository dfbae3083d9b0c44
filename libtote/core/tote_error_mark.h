/*
 * A mark on a handle's error: remembers the error number and text as they
 * stand, and puts them back on request.  For intermediate steps whose
 * failures are deliberately not reported (a directory made on the way
 * that the next step does not need, say).
 */
#ifndef TOTE_ERROR_MARK_H_INCLUDED
#define TOTE_ERROR_MARK_H_INCLUDED

#include <cstddef>

#include "core/tote_private.h"
#include "core/tote_string.h"

class tote_error_mark {
 public:
  explicit tote_error_mark(struct tote *a)
      : a_(a), length_(a->error != nullptr ? a->error_string.length : 0),
        had_text_(a->error != nullptr), number_(a->error_number) {}
  /* The error as it was when the mark was made. */
  void restore() {
    a_->error_number = number_;
    if (!had_text_) {
      tote_string_empty(&a_->error_string);
      a_->error = nullptr;
      return;
    }
    a_->error_string.length = length_;
    a_->error_string.s[length_] = '\0';
    a_->error = a_->error_string.s;
  }

 private:
  struct tote *a_;
  size_t length_;
  bool had_text_;
  int number_;
};

#endif
