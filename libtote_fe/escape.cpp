/*
 * Escaped printing shared by quill and wren (see escape.h).  The common
 * case, a name of printable ASCII, is copied in runs without decoding;
 * everything else goes through the locale's multibyte decoder.
 */
#include "escape.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>

#include "tofe.h"

namespace {

// Pending output is written once it grows past this; the buffer itself
// grows as needed, so no expansion can overrun it.
constexpr size_t flush_threshold = 236;

// Printable in the plain single-byte classification, whatever the locale.
bool is_plain_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Whether, in the current locale, every printable ASCII byte except the
// backslash decodes on its own to a printable character, so that the
// decoding loop would copy it unchanged.  True for UTF-8, the ISO 8859
// family and the C locale; a charset that gives some of these bytes
// another meaning turns the shortcut off.  The answer is kept per
// character set name.
bool locale_keeps_printable_ascii() {
  // Plain storage, so that the cache stays usable during exit handlers.
  static char checked_codeset[64];
  static bool checked = false;
  static bool answer = false;
  const char *codeset = nl_langinfo(CODESET);
  if (codeset == nullptr)
    codeset = "";
  if (checked && std::strcmp(checked_codeset, codeset) == 0)
    return answer;
  bool plain = true;
  for (int c = 0x20; c < 0x7f && plain; ++c) {
    if (c == '\\')
      continue;
    const char byte = static_cast<char>(c);
    wchar_t wc = 0;
    std::mbstate_t state{};
    const size_t n = std::mbrtowc(&wc, &byte, 1, &state);
    plain = n == 1 && wc != L'\\' && std::iswprint(static_cast<wint_t>(wc)) && std::mbsinit(&state);
  }
  // A name too long to keep is checked again on every call.
  checked = std::strlen(codeset) < sizeof checked_codeset;
  if (checked)
    std::memcpy(checked_codeset, codeset, std::strlen(codeset) + 1);
  answer = plain;
  return answer;
}

// Pending output of write_escaped, in a fixed buffer: one step of the
// loop adds at most four bytes per byte of a multibyte character (an
// octal escape each), and the buffer is flushed once it holds more than
// flush_threshold bytes, so a step always fits.
class escaped_output {
 public:
  explicit escaped_output(FILE *stream) : stream_(stream) {}
  ~escaped_output() { flush(); }
  escaped_output(const escaped_output &) = delete;
  escaped_output &operator=(const escaped_output &) = delete;

  void append(const char *bytes, size_t length) {
    if (used_ + length > sizeof buffer_) {
      flush();
      if (length > sizeof buffer_) {
        std::fwrite(bytes, 1, length, stream_);
        return;
      }
    }
    std::memcpy(buffer_ + used_, bytes, length);
    used_ += length;
  }
  void append_expanded(unsigned char c) {
    if (used_ + 4 > sizeof buffer_)
      flush();
    used_ += static_cast<size_t>(tofe_expand_char(buffer_, used_, c));
  }
  void flush_if_full() {
    if (used_ > flush_threshold)
      flush();
  }
  void flush() {
    if (used_ > 0)
      std::fwrite(buffer_, 1, used_, stream_);
    used_ = 0;
  }

 private:
  FILE *stream_;
  char buffer_[flush_threshold + 4 * MB_LEN_MAX + 4];
  size_t used_ = 0;
};

void write_escaped(std::FILE *stream, std::string_view text) {
  escaped_output out(stream);
  std::mbstate_t state{};
  bool trust_multibyte = true;
  const bool ascii_is_plain = locale_keeps_printable_ascii();
  size_t pos = 0;
  while (pos < text.size()) {
    // Runs of printable ASCII other than the backslash stand for
    // themselves in every locale charset whose ASCII range is its own (the
    // usual case) and need no decoding; anything else takes the general
    // path below.  A run only starts at a character boundary in the
    // initial shift state, where the decoder would read it the same way.
    // Once decoding is abandoned every byte is escaped on its own, and
    // these bytes come out unchanged there too.
    if (!trust_multibyte || (ascii_is_plain && std::mbsinit(&state))) {
      size_t run = pos;
      while (run < text.size() && is_plain_printable(static_cast<unsigned char>(text[run])) &&
             text[run] != '\\')
        ++run;
      if (run > pos) {
        out.append(text.data() + pos, run - pos);
        pos = run;
        out.flush_if_full();
        continue;
      }
    }
    if (trust_multibyte) {
      wchar_t wc = 0;
      size_t n = std::mbrtowc(&wc, text.data() + pos, text.size() - pos, &state);
      if (n == 0) {
        // An embedded NUL byte decodes as a character of length 0.
        out.append_expanded(0);
        ++pos;
      } else if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
        // Undecodable (or cut short at the end): escape this byte and
        // stop trusting the decoder for the rest of the text.
        trust_multibyte = false;
        out.append_expanded(static_cast<unsigned char>(text[pos]));
        ++pos;
      } else {
        if (wc != L'\\' && std::iswprint(static_cast<wint_t>(wc))) {
          out.append(text.data() + pos, n);
        } else {
          for (size_t i = 0; i < n; ++i)
            out.append_expanded(static_cast<unsigned char>(text[pos + i]));
        }
        pos += n;
      }
    } else {
      out.append_expanded(static_cast<unsigned char>(text[pos]));
      ++pos;
    }
    out.flush_if_full();
  }
}

}  // namespace

int tofe_expand_char(char *buffer, size_t offset, unsigned char c) {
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

std::string tofe_vformat(const char *format, va_list args) {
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

void tofe_write_escaped(std::FILE *stream, std::string_view text) { write_escaped(stream, text); }

std::string tofe_escaped_bytes(const char *text) {
  std::string result;
  if (text == nullptr)
    return result;
  for (const char *p = text; *p != '\0'; ++p) {
    char bytes[4];
    int n = tofe_expand_char(bytes, 0, static_cast<unsigned char>(*p));
    result.append(bytes, static_cast<size_t>(n));
  }
  return result;
}

void tofe_vfprintf_escaped(std::FILE *stream, const char *format, va_list args) {
  if (std::strcmp(format, "%s") == 0) {
    // The common call prints one name: no formatting needed (a null
    // pointer prints as the C library's printf prints it).
    const char *text = va_arg(args, const char *);
    write_escaped(stream, text != nullptr ? text : "(null)");
    return;
  }
  write_escaped(stream, tofe_vformat(format, args));
}

void tofe_fprintf_escaped(std::FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  tofe_vfprintf_escaped(stream, format, args);
  va_end(args);
}

void tofe_warn_escaped(const char *text) {
  if (tofe_before_diagnostic != nullptr)
    tofe_before_diagnostic();
  if (tofe_progname != nullptr)
    std::fprintf(stderr, "%s: ", tofe_progname);
  write_escaped(stderr, text != nullptr ? text : "");
  std::fputc('\n', stderr);
}

void tofe_vwarnc_escaped(int errnum, const char *format, va_list args) {
  const std::string text = tofe_vformat(format, args);
  if (tofe_before_diagnostic != nullptr)
    tofe_before_diagnostic();
  if (tofe_progname != nullptr)
    std::fprintf(stderr, "%s: ", tofe_progname);
  write_escaped(stderr, text);
  if (errnum != 0)
    std::fprintf(stderr, ": %s", std::strerror(errnum));
  std::fputc('\n', stderr);
}

void tofe_warnc_escaped(int errnum, const char *format, ...) {
  va_list args;
  va_start(args, format);
  tofe_vwarnc_escaped(errnum, format, args);
  va_end(args);
}
