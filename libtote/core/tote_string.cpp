/*
 * tote_string: growable byte strings, the small printf-style appender and
 * the conversions between wide strings, UTF-8 and the locale's multibyte
 * encoding.
 *
 * Capacity grows to a floor of 32 bytes, doubles up to 8 KiB and then grows
 * by a quarter.  Every append leaves a NUL right after the text.  Running
 * out of memory while appending ends the process: callers of these helpers
 * have no way to recover a half-built name.
 */
#include "core/tote_string.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/tote_private.h"

namespace {

// Keeps text in one heap buffer that grows by realloc and tracks its length separately from its
// capacity. The character, C-string, formatting and wide-to-narrow functions all end in
// __tote_string_append, while copy and concat reserve room themselves and move the bytes directly.
// Both routes go through ensure_room_or_die, which turns a failed __tote_string_ensure into
// process exit, so a null from the wide-to-narrow converters means unconvertible text and not lack
// of memory. The reverse conversion only reads the string and returns a separate allocation
// decoded by utf8_to_unicode.
[[noreturn]] void out_of_memory() { __tote_errx(1, "Out of memory"); }

/* Ensures room for `extra` more bytes plus the terminating NUL. */
void ensure_room_or_die(tote_string *as, size_t extra) {
  // Rejects lengths for which length + extra + 1 would wrap; a wrapped sum would look like a small
  // request and the following copy would run past the buffer.
  if (extra > SIZE_MAX - 1 - as->length) out_of_memory();
  if (__tote_string_ensure(as, as->length + extra + 1) == nullptr) out_of_memory();
}

}  // namespace

// Makes the capacity at least `size` without touching the length or writing a NUL. Returns null on
// failure instead of exiting, so a direct caller must check. Any pointer into the old buffer may
// be stale after a successful call.
struct tote_string *__tote_string_ensure(struct tote_string *as, size_t size) {
  if (as->s != nullptr && as->buffer_length >= size) return as;

  size_t new_length;
  if (as->buffer_length < 32) {
    new_length = 32;
  } else if (as->buffer_length < 8192) {
    new_length = as->buffer_length * 2;
  } else {
    // From 8192 bytes the next capacity is 8192 + 2048 = 10240.
    size_t quarter = as->buffer_length / 4;
    if (as->buffer_length > SIZE_MAX - quarter) {
      /* Growth would overflow: drop the buffer so that no one keeps
       * writing into a string whose capacity can no longer be tracked. */
      std::free(as->s);
      as->s = nullptr;
      as->length = 0;
      as->buffer_length = 0;
      return nullptr;
    }
    new_length = as->buffer_length + quarter;
  }
  // Only one growth step is taken, so a large request overrides it: an empty string asked for 200
  // bytes computes 32 and then allocates exactly 200.
  if (new_length < size) new_length = size;

  void *p = std::realloc(as->s, new_length);
  if (p == nullptr) return nullptr; /* the old buffer stays attached */
  as->s = static_cast<char *>(p);
  as->buffer_length = new_length;
  return as;
}

// Works with embedded NULs, since `count` alone decides how much is copied. A count of 0 never
// reads `bytes`, so it may be null then, and the call still allocates a buffer and terminates it.
struct tote_string *__tote_string_append(struct tote_string *as, const char *bytes, size_t count) {
  /* The source may lie inside this string's own buffer (appending a part of
   * the string to itself); remember its offset across a reallocation. */
  bool inside = false;
  size_t offset = 0;
  if (count > 0 && as->s != nullptr) {
    // The addresses are compared as integers because ordering pointers into unrelated objects is
    // not defined in C++.
    auto begin = reinterpret_cast<uintptr_t>(as->s);
    auto where = reinterpret_cast<uintptr_t>(bytes);
    if (where >= begin && where < begin + as->buffer_length) {
      inside = true;
      offset = where - begin;
    }
  }
  ensure_room_or_die(as, count);
  if (count > 0) {
    // After realloc moved the buffer, `bytes` would point into freed memory; the saved offset
    // finds the same text in the new one.
    const char *from = inside ? as->s + offset : bytes;
    std::memmove(as->s + as->length, from, count);
  }
  as->length += count;
  as->s[as->length] = '\0';
  return as;
}

// Appends up to the first NUL or `max` bytes, whichever comes first, so `text` needs no terminator
// within `max`. A null `text` counts as empty.
struct tote_string *__tote_strncat(struct tote_string *as, const void *text, size_t max) {
  const char *p = static_cast<const char *>(text);
  size_t n = 0;
  if (p != nullptr) n = strnlen(p, max);
  return __tote_string_append(as, p, n);
}

struct tote_string *__tote_strappend_char(struct tote_string *as, char c) {
  return __tote_string_append(as, &c, 1);
}

struct tote_string *__tote_string_copy(struct tote_string *dest, const struct tote_string *src) {
  if (dest == src) return dest;
  // Resetting the length first makes the room check count only the source's bytes, not the text
  // being replaced.
  dest->length = 0;
  if (src->length == 0) {
    /* Leave a real empty string rather than stale bytes behind length 0. */
    ensure_room_or_die(dest, 0);
    dest->s[0] = '\0';
    return dest;
  }
  ensure_room_or_die(dest, src->length);
  std::memcpy(dest->s, src->s, src->length);
  dest->length = src->length;
  dest->s[dest->length] = '\0';
  return dest;
}

void __tote_string_concat(struct tote_string *dest, const struct tote_string *src) {
  if (src->length == 0) return;
  size_t count = src->length;
  ensure_room_or_die(dest, count);
  /* src may be dest itself: read its buffer only after the reallocation. */
  std::memmove(dest->s + dest->length, src->s, count);
  dest->length += count;
  dest->s[dest->length] = '\0';
}

// Leaves the string in its zero-initialised state, so it can be reused or freed again.
void __tote_string_free(struct tote_string *as) {
  as->length = 0;
  as->buffer_length = 0;
  std::free(as->s);
  as->s = nullptr;
}

/* ---- Formatter ------------------------------------------------------ */

namespace {

void append_unsigned(tote_string *as, uintmax_t value, unsigned base) {
  static const char digits[] = "0123456789abcdef";
  // One character per bit is enough for any base from 2 up; a 64-bit value needs at most 22 digits
  // in octal.
  char buffer[sizeof(uintmax_t) * CHAR_BIT];
  size_t n = 0;
  // The body runs before the test so that 0 yields one digit. Digits come out lowest first: 42 in
  // base 10 is stored as "24" and reversed below.
  do {
    buffer[n++] = digits[value % base];
    value /= base;
  } while (value != 0);
  char out[sizeof buffer];
  for (size_t i = 0; i < n; ++i) out[i] = buffer[n - 1 - i];
  __tote_string_append(as, out, n);
}

void append_signed(tote_string *as, intmax_t value) {
  uintmax_t magnitude;
  if (value < 0) {
    __tote_strappend_char(as, '-');
    // Negating in unsigned arithmetic also handles INTMAX_MIN, whose magnitude does not fit in
    // intmax_t. For -5 the cast gives 2^N - 5, and subtracting that from 0 wraps to 5.
    magnitude = uintmax_t{0} - static_cast<uintmax_t>(value);
  } else {
    magnitude = static_cast<uintmax_t>(value);
  }
  append_unsigned(as, magnitude, 10);
}

enum class Width { Int, Long, LongLong, IntMax, Size };

}  // namespace

// Appends to the existing text rather than replacing it. Consumes arguments from `ap`, so the
// caller must not reuse it without va_end or its own va_copy.
void __tote_string_vsprintf(struct tote_string *as, const char *format, va_list ap) {
  // Guarantees a non-null buffer, which the null-format branch below writes to directly.
  if (__tote_string_ensure(as, 64) == nullptr) out_of_memory();

  if (format == nullptr) {
    /* Nothing to append; keep the current text properly terminated. */
    as->s[as->length] = '\0';
    return;
  }

  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      /* Copy the run of plain characters at once. */
      const char *q = p;
      while (*q != '\0' && *q != '%') ++q;
      __tote_string_append(as, p, static_cast<size_t>(q - p));
      // The loop's ++p then lands on q. For "ab%d" the run ends at index 2, p becomes 1, and the
      // next round starts at the '%'.
      p = q - 1;
      continue;
    }
    const char *start = p;
    const char *c = p + 1;
    Width width = Width::Int;
    switch (*c) {
      case 'j': width = Width::IntMax; ++c; break;
      case 'l':
        ++c;
        width = Width::Long;
        if (*c == 'l') { width = Width::LongLong; ++c; }
        break;
      case 'z': width = Width::Size; ++c; break;
      default: break;
    }
    switch (*c) {
      case '%':
        __tote_strappend_char(as, '%');
        break;
      case 'c':
        // A char passed through "..." is promoted to int, so it must be fetched as int.
        __tote_strappend_char(as, static_cast<char>(va_arg(ap, int)));
        break;
      case 'd': {
        intmax_t v;
        // The type given to va_arg must match what the caller passed; a wrong width would also
        // misread the arguments after it.
        switch (width) {
          case Width::Int: v = va_arg(ap, int); break;
          case Width::Long: v = va_arg(ap, long); break;
          case Width::LongLong: v = va_arg(ap, long long); break;
          case Width::IntMax: v = va_arg(ap, intmax_t); break;
          case Width::Size: v = va_arg(ap, ssize_t); break;
          default: v = 0; break;
        }
        append_signed(as, v);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        uintmax_t v;
        switch (width) {
          case Width::Int: v = va_arg(ap, unsigned int); break;
          case Width::Long: v = va_arg(ap, unsigned long); break;
          case Width::LongLong: v = va_arg(ap, unsigned long long); break;
          case Width::IntMax: v = va_arg(ap, uintmax_t); break;
          case Width::Size: v = va_arg(ap, size_t); break;
          default: v = 0; break;
        }
        unsigned base = (*c == 'o') ? 8 : (*c == 'u') ? 10 : 16;
        append_unsigned(as, v, base);
        break;
      }
      case 's': {
        const char *text = va_arg(ap, const char *);
        __tote_strcat(as, text != nullptr ? text : "(null)");
        break;
      }
      default:
        /* Unsupported conversion: copy the '%' and resume right after it,
         * consuming no argument. */
        __tote_strappend_char(as, '%');
        // Dropping back to the '%' discards any modifier already scanned, so "%5d" comes out as
        // "%5d" with the rest copied as plain text. A lone '%' at the end also lands here, and the
        // loop then stops at the NUL.
        p = start;
        continue;
    }
    p = c;
  }
}

void __tote_string_sprintf(struct tote_string *as, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  __tote_string_vsprintf(as, format, ap);
  va_end(ap);
}

/* ---- UTF-8 and wide strings ----------------------------------------- */

struct tote_string *__tote_strappend_w_utf8(struct tote_string *as, const wchar_t *w) {
  char buffer[256] = {};
  size_t n = 0;
  bool ok = true;
  if (w == nullptr) return as;
  while (*w != L'\0') {
    // Widened to 32 bits so that the surrogate arithmetic works whether wchar_t has 16 or 32 bits.
    uint32_t wc = static_cast<uint32_t>(*w++);
    if (wc >= 0xD800 && wc <= 0xDBFF) {
      uint32_t next = static_cast<uint32_t>(*w);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Joins a surrogate pair into one code point: D83D DE00 gives (0x3D << 10) + 0x200 +
        // 0x10000 = 0x1F600. A half without its partner falls through and is encoded on its own as
        // three bytes.
        wc = ((wc - 0xD800) << 10) + (next - 0xDC00) + 0x10000;
        ++w;
      }
    }
    if (wc <= 0x7F) {
      buffer[n++] = static_cast<char>(wc);
    } else if (wc <= 0x7FF) {
      buffer[n++] = static_cast<char>(0xC0 | (wc >> 6));
      buffer[n++] = static_cast<char>(0x80 | (wc & 0x3F));
    } else if (wc <= 0xFFFF) {
      // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
      buffer[n++] = static_cast<char>(0xE0 | (wc >> 12));
      buffer[n++] = static_cast<char>(0x80 | ((wc >> 6) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | (wc & 0x3F));
    } else if (wc <= 0x1FFFFF) {
      buffer[n++] = static_cast<char>(0xF0 | (wc >> 18));
      buffer[n++] = static_cast<char>(0x80 | ((wc >> 12) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | ((wc >> 6) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | (wc & 0x3F));
    } else {
      buffer[n++] = '?';
      ok = false;
    }
    // A round adds at most 4 bytes, so n never exceeds 243 and the 256-byte buffer cannot
    // overflow.
    if (n >= 240) {
      __tote_string_append(as, buffer, n);
      n = 0;
    }
  }
  __tote_string_append(as, buffer, n);
  // Null reports that some value became '?', yet the whole converted text has been appended by
  // then.
  return ok ? as : nullptr;
}

struct tote_string *__tote_strappend_w_mbs(struct tote_string *as, const wchar_t *w) {
  char buffer[256];
  size_t n = 0;
  std::mbstate_t state{};
  const size_t room_needed = MB_CUR_MAX;
  if (w == nullptr) return as;
  for (; *w != L'\0'; ++w) {
    // wcrtomb may write up to MB_CUR_MAX bytes, so the buffer is flushed while that much room is
    // not left.
    if (sizeof buffer - n < room_needed) {
      __tote_string_append(as, buffer, n);
      n = 0;
    }
    size_t r = std::wcrtomb(buffer + n, *w, &state);
    // Stops at the first character the locale cannot represent. Pieces flushed earlier stay in the
    // string, while those still in the local buffer are lost.
    if (r == static_cast<size_t>(-1)) return nullptr;
    n += r;
  }
  __tote_string_append(as, buffer, n);
  return as;
}

// `*out` is written only when the result is positive; callers must not rely on it after 0 or -1.
int utf8_to_unicode(unsigned int *out, const char *bytes, size_t available) {
  if (available == 0) return -1;
  const auto *s = reinterpret_cast<const unsigned char *>(bytes);
  unsigned first = s[0];
  size_t need;
  unsigned value;
  if (first == 0) return 0;
  if (first < 0x80) {
    *out = first;
    return 1;
  }
  if ((first & 0xE0) == 0xC0) {
    need = 2;
    value = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    need = 3;
    value = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    need = 4;
    value = first & 0x07;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the input is invalid, and this test keeps the loop from
  // reading past `available`.
  if (available < need) return -1;
  for (size_t i = 1; i < need; ++i) {
    if ((s[i] & 0xC0) != 0x80) return -1;
    // Each continuation byte adds 6 bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (s[i] & 0x3F);
  }
  *out = value;
  return static_cast<int>(need);
}

wchar_t *__tote_string_utf8_w(struct tote_string *as) {
  size_t length = as->length;
  // Keeps (length + 1) * sizeof(wchar_t) from wrapping. One element per byte is enough because
  // each stored character consumes at least one byte.
  if (length > SIZE_MAX / sizeof(wchar_t) - 1) out_of_memory();
  auto *result = static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (result == nullptr) out_of_memory();

  size_t out = 0;
  size_t pos = 0;
  while (pos < length) {
    /* Never look past the text: offer at most what remains. */
    size_t available = length - pos < 8 ? length - pos : 8;
    unsigned int wc = 0;
    int n = utf8_to_unicode(&wc, as->s + pos, available);
    // An embedded NUL ends the conversion early but successfully, since the result is itself
    // NUL-terminated.
    if (n == 0) break;
    if (n < 0) {
      std::free(result);
      return nullptr;
    }
    pos += static_cast<size_t>(n);
    // Accepts surrogate pairs that were each encoded as three UTF-8 bytes and merges the six bytes
    // into one character. A high half followed by anything but a low half makes the whole
    // conversion fail.
    if (wc >= 0xD800 && wc <= 0xDBFF) {
      if (pos >= length || as->s[pos] == '\0') break; /* trailing high half: dropped */
      available = length - pos < 8 ? length - pos : 8;
      unsigned int low = 0;
      int m = utf8_to_unicode(&low, as->s + pos, available);
      if (m <= 0 || low < 0xDC00 || low > 0xDFFF) {
        std::free(result);
        return nullptr;
      }
      pos += static_cast<size_t>(m);
      wc = ((wc - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
    }
    result[out++] = static_cast<wchar_t>(wc);
  }
  result[out] = L'\0';
  return result;
}
