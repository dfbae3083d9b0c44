/*
 * Escaped printing of names and messages that come from archives or the
 * file system, shared by quill and wren.  Such text is untrusted: it may
 * hold terminal control bytes, newlines or invalid multibyte sequences.
 * Printable characters of the current locale are printed as they are,
 * everything else (and the backslash) as a C-style escape: \n, \t, \\,
 * or a backslash and three octal digits per byte.
 */
#ifndef TOFE_ESCAPE_H_INCLUDED
#define TOFE_ESCAPE_H_INCLUDED

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

/* Stores c at buffer + offset, escaped when it is not a printable ASCII
 * byte or is a backslash; returns the bytes stored (1, 2 or 4).  The
 * buffer needs room for 4 bytes at offset. */
int tofe_expand_char(char *buffer, size_t offset, unsigned char c);

/* text with every byte that is not printable ASCII (and the backslash)
 * escaped, whatever the locale: for short columns whose width is
 * measured on what is printed.  Null gives "". */
std::string tofe_escaped_bytes(const char *text);

/* Writes text to stream with the locale-aware escaping above. */
void tofe_write_escaped(std::FILE *stream, std::string_view text);

/* Formats like vsnprintf into a string of whatever length is needed. */
std::string tofe_vformat(const char *format, va_list args)
    __attribute__((format(printf, 1, 0)));

/* Formats like fprintf, then writes the text escaped.  Outside text must
 * go in as an argument ("%s"); a null "%s" argument prints "(null)". */
void tofe_fprintf_escaped(std::FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void tofe_vfprintf_escaped(std::FILE *stream, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

/* "progname: text\n" on standard error with text escaped (null: ""). */
void tofe_warn_escaped(const char *text);
/* Like tofe_warnc (tofe.h), with the formatted message escaped. */
void tofe_vwarnc_escaped(int errnum, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
void tofe_warnc_escaped(int errnum, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
