// Output routines shared by every mode of quill: escaped printing of
// names and messages that come from archives or the file system (the
// escaping itself is shared with wren, libtote_fe/escape.cpp), the
// interactive yes/no question and a signed 64-bit decimal formatter.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "escape.h"
#include "io.h"
#include "quill.h"

int quill_expand_char(char *buffer, size_t offset, unsigned char c) {
  return tofe_expand_char(buffer, offset, c);
}

void safe_fprintf(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  tofe_vfprintf_escaped(stream, format, args);
  va_end(args);
}

int yes(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string question = tofe_vformat(format, args);
  va_end(args);
  tofe_write_escaped(stderr, question);
  std::fputs(" (y/N)? ", stderr);
  std::fflush(stderr);

  // The answer comes from the terminal behind standard error, so that
  // the archive may arrive on standard input.
  char answer[32];
  ssize_t n = tofe_read(2, answer, sizeof answer - 1);
  if (n <= 0)
    return 0;
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(answer[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r'))
      continue;
    return c == 'y' || c == 'Y';
  }
  return 0;
}

const char *tar_i64toa(int64_t value) {
  static char buffer[24];
  // Work on the magnitude as unsigned so that INT64_MIN has one too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value)
                                 : static_cast<uint64_t>(value);
  char *p = buffer + sizeof buffer - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0)
    *--p = '-';
  return p;
}
