/*
 * Checked output for what the front ends print on standard output
 * (listings, verbose names): a failed write or flush is an error, reported
 * once with its reason, and the program's exit status becomes 1.
 *
 * The C library reports a write failure only through the stream's error
 * indicator, and an implicit flush inside fwrite leaves errno to whatever
 * comes next; so the check runs after every line (where errno still holds
 * the reason) as well as on every explicit flush and at the end.
 */
#ifndef TOFE_OUTPUT_H_INCLUDED
#define TOFE_OUTPUT_H_INCLUDED

#include <cstdio>

class tofe_output {
 public:
  /* what names the stream in the report. */
  explicit tofe_output(std::FILE *stream, const char *what = "standard output")
      : stream_(stream), what_(what) {}
  std::FILE *stream() const { return stream_; }

  /* Call before writing a line: clears errno, so that a failure inside
   * the line leaves its reason. */
  void begin_line();
  /* After writing: false once the stream has failed (reported the first
   * time, "Write error on <what>: reason"). */
  bool check();
  /* Flushes, then checks. */
  bool flush();
  bool failed() const { return failed_; }

 private:
  void report(int errnum);
  std::FILE *stream_;
  const char *what_;
  bool failed_ = false;
};

#endif
