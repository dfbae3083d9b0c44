// Output routines shared by every mode of quill: escaped printing of
// names and messages that come from archives or the file system, the
// interactive yes/no question and a signed 64-bit decimal formatter.
//
// Names are untrusted: they may hold terminal control bytes, newlines or
// invalid multibyte sequences.  safe_fprintf prints printable characters
// of the current locale as they are and everything else as C-style
// escapes (\n, \t, \\, or three octal digits).
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <unistd.h>

#include "quill.h"

namespace {

// Pending output is written once it grows past this; the buffer itself
// grows as needed, so no expansion can overrun it.
constexpr size_t flush_threshold = 236;

// Printable in the plain single-byte classification, whatever the locale.
bool is_plain_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

void write_pending(FILE *stream, std::string &pending) {
  if (!pending.empty())
    std::fwrite(pending.data(), 1, pending.size(), stream);
  pending.clear();
}

void append_expanded(std::string &pending, unsigned char c) {
  char bytes[4];
  int n = quill_expand_char(bytes, 0, c);
  pending.append(bytes, static_cast<size_t>(n));
}

// Formats into a string of whatever length the text needs.
std::string format_text(const char *format, va_list args) {
  char local[256];
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(local, sizeof local, format, copy);
  va_end(copy);
  if (length < 0)
    return std::string();
  if (static_cast<size_t>(length) < sizeof local)
    return std::string(local, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

void write_escaped(FILE *stream, const std::string &text) {
  std::string pending;
  pending.reserve(flush_threshold + 32);
  std::mbstate_t state{};
  bool trust_multibyte = true;
  size_t pos = 0;
  while (pos < text.size()) {
    if (trust_multibyte) {
      wchar_t wc = 0;
      size_t n = std::mbrtowc(&wc, text.data() + pos, text.size() - pos, &state);
      if (n == 0) {
        // An embedded NUL byte decodes as a character of length 0.
        append_expanded(pending, 0);
        ++pos;
      } else if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
        // Undecodable (or cut short at the end): escape this byte and
        // stop trusting the decoder for the rest of the text.
        trust_multibyte = false;
        append_expanded(pending, static_cast<unsigned char>(text[pos]));
        ++pos;
      } else {
        if (wc != L'\\' && std::iswprint(static_cast<wint_t>(wc))) {
          pending.append(text, pos, n);
        } else {
          for (size_t i = 0; i < n; ++i)
            append_expanded(pending, static_cast<unsigned char>(text[pos + i]));
        }
        pos += n;
      }
    } else {
      append_expanded(pending, static_cast<unsigned char>(text[pos]));
      ++pos;
    }
    if (pending.size() > flush_threshold)
      write_pending(stream, pending);
  }
  write_pending(stream, pending);
}

}  // namespace

int quill_expand_char(char *buffer, size_t offset, unsigned char c) {
  char *p = buffer + offset;
  if (is_plain_printable(c) && c != '\\') {
    p[0] = static_cast<char>(c);
    return 1;
  }
  p[0] = '\\';
  char letter = 0;
  switch (c) {
    case '\a': letter = 'a'; break;
    case '\b': letter = 'b'; break;
    case '\t': letter = 't'; break;
    case '\n': letter = 'n'; break;
    case '\v': letter = 'v'; break;
    case '\f': letter = 'f'; break;
    case '\r': letter = 'r'; break;
    case '\\': letter = '\\'; break;
    default: break;
  }
  if (letter != 0) {
    p[1] = letter;
    return 2;
  }
  p[1] = static_cast<char>('0' + ((c >> 6) & 07));
  p[2] = static_cast<char>('0' + ((c >> 3) & 07));
  p[3] = static_cast<char>('0' + (c & 07));
  return 4;
}

void safe_fprintf(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text(format, args);
  va_end(args);
  write_escaped(stream, text);
}

int yes(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string question = format_text(format, args);
  va_end(args);
  write_escaped(stderr, question);
  std::fputs(" (y/N)? ", stderr);
  std::fflush(stderr);

  // The answer comes from the terminal behind standard error, so that
  // the archive may arrive on standard input.
  char answer[32];
  ssize_t n;
  do {
    n = read(2, answer, sizeof answer - 1);
  } while (n < 0 && errno == EINTR);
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
