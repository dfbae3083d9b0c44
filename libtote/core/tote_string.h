/*
 * tote_string: the library's growable byte string, with a small
 * printf-style appender and conversions between wide strings, UTF-8 and
 * the locale's multibyte encoding.
 *
 * `length` is authoritative; every append leaves a NUL after the text.
 * A zero-initialised string is valid for every operation.
 */
#ifndef TOTE_STRING_H_INCLUDED
#define TOTE_STRING_H_INCLUDED

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

struct tote_string {
  char *s;               /* heap buffer, or null while nothing is stored */
  size_t length;         /* bytes of text */
  size_t buffer_length;  /* allocated size */
};

#define tote_string_empty(as) ((as)->length = 0)

struct tote_string *__tote_string_ensure(struct tote_string *, size_t size);
struct tote_string *__tote_string_append(struct tote_string *, const char *bytes, size_t count);
struct tote_string *__tote_strncat(struct tote_string *, const void *text, size_t max);
struct tote_string *__tote_strappend_char(struct tote_string *, char c);
struct tote_string *__tote_string_copy(struct tote_string *destination, const struct tote_string *source);
void __tote_string_concat(struct tote_string *destination, const struct tote_string *source);
void __tote_string_free(struct tote_string *);
/* Conversions: %% %c %d %o %u %x %X %s, with an optional l, ll, j or z
 * modifier for 64-bit integers.  No flags, widths or precisions: such a
 * conversion is copied literally and consumes no argument. */
void __tote_string_sprintf(struct tote_string *, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void __tote_string_vsprintf(struct tote_string *, const char *format, va_list arguments);
struct tote_string *__tote_strappend_w_utf8(struct tote_string *, const wchar_t *wide);
struct tote_string *__tote_strappend_w_mbs(struct tote_string *, const wchar_t *wide);
/* Newly allocated (free with free()) wide string, or null for invalid UTF-8. */
wchar_t *__tote_string_utf8_w(struct tote_string *);

/* Decodes one UTF-8 character: bytes used, 0 at a NUL, -1 when invalid. */
int utf8_to_unicode(unsigned int *out, const char *bytes, size_t available);

/* Convenience: append a NUL-terminated C string. */
#define __tote_strcat(as, p) __tote_strncat((as), (p), (size_t)-1)
#define __tote_strcpy(as, p) __tote_strncpy((as), (p), (size_t)-1)
#define __tote_strncpy(as, p, l) ((as)->length = 0, __tote_strncat((as), (p), (l)))

#endif
