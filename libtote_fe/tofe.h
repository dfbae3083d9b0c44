/*
 * Front-end common code shared by quill and wren: diagnostics on standard
 * error, a reader for newline- or NUL-separated name lists, the path
 * pattern matcher and the include/exclude pattern lists built on it.
 * None of it uses the archive library.
 */
#ifndef TOFE_H_INCLUDED
#define TOFE_H_INCLUDED

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <span>

/* ---- Diagnostics ------------------------------------------------------ */

/* Program name printed in front of every diagnostic; set once at start-up. */
extern const char *tofe_progname;

/* Sets tofe_progname to the part of argv0 after its last "/" (argv0 itself
 * when it has none), or to fallback when argv0 is null. */
void tofe_set_progname(const char *argv0, const char *fallback);

/* Writes "progname: message[: strerror(errnum)]\n" to standard error; an
 * errnum of 0 adds no system text. The format is always a printf format of
 * the caller's own: outside text goes in as an argument ("%s"). */
void tofe_vwarnc(int errnum, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
void tofe_warnc(int errnum, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* The system error inside a library error number, for tofe_warnc: 0 for
 * the library's own numbers (below 1, and the file-format and programmer
 * codes, which share their values with system errors whose texts would
 * mislead: "Damaged tar archive: Invalid argument"). */
int tofe_system_errno(int library_errno);
/* Like tofe_warnc, then ends the process with exit_value. */
[[noreturn]] void tofe_errc(int exit_value, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Called before every diagnostic is written (null: nothing), so that a
 * status line on the terminal can be taken away first. */
extern void (*tofe_before_diagnostic)(void);

/* ---- Line reader ------------------------------------------------------ */

/* Splits a file (path "-": standard input) into names ending at LF or CR
 * (empty lines skipped) or, with null_separated, at NUL bytes (empty names
 * kept). Lines have no length limit. Every failure is fatal (exit 1).
 * Because the creator shares the type's name, write the type as
 * "struct tofe_line_reader". */
struct tofe_line_reader;
struct tofe_line_reader *tofe_line_reader(const char *path, int null_separated);
/* Next name, NUL-terminated, valid until the next call; null at the end.
 * Reading to the end closes the input (standard input is never closed). */
const char *tofe_line_reader_next(struct tofe_line_reader *reader);
/* Frees the reader; closes its input if it is still open (never stdin). */
void tofe_line_reader_free(struct tofe_line_reader *reader);

struct tofe_line_reader_deleter {
  void operator()(struct tofe_line_reader *reader) const { tofe_line_reader_free(reader); }
};
using tofe_line_reader_ptr = std::unique_ptr<struct tofe_line_reader, tofe_line_reader_deleter>;

/* ---- Path patterns ---------------------------------------------------- */

/* The pattern may start matching at the start of any path element. */
constexpr int TOFE_PATHMATCH_UNANCHORED_START = 1;
/* The pattern may match a leading run of path elements of the name. */
constexpr int TOFE_PATHMATCH_UNANCHORED_END = 2;

/* Shell-style match of a path: "*" (spans "/"), "?", "[...]" sets with
 * "!" and ranges, backslash escapes, a leading "^" anchoring the start and
 * a final "$" anchoring the end under UNANCHORED_END; runs of "/" and "./"
 * elements compare equal. Returns 1 on a match, else 0. A null name never
 * matches. The work is bounded by a polynomial in the two lengths. */
int tofe_pathmatch(const char *pattern, const char *name, int flags);

/* ---- Include and exclude lists ---------------------------------------- */

/* Created on first addition; a null pointer means no pattern was added. */
struct tofe_matching;

/* Add one pattern (one trailing "/" is dropped); return 0, or -1 for a
 * null pattern. Exclusions match with both UNANCHORED flags, inclusions
 * with UNANCHORED_END only. */
int tofe_exclude(struct tofe_matching **matching, const char *pattern);
int tofe_include(struct tofe_matching **matching, const char *pattern);
/* Add every line of a file (newline-separated for exclusions; the caller's
 * choice for inclusions). Return 0, or -1 if an addition failed. */
int tofe_exclude_from_file(struct tofe_matching **matching, const char *path);
int tofe_include_from_file(struct tofe_matching **matching, const char *path,
                           int null_separated);

/* 1 when pathname is to be skipped: it matches an exclusion, or there are
 * inclusions and it matches none. Credits the matching include pattern. */
int tofe_excluded(struct tofe_matching *matching, const char *pathname);
/* Number of include patterns that have not matched any name yet. */
int tofe_unmatched_inclusions(const struct tofe_matching *matching);
/* Warns "pattern: message" for each of them (most recent first) and
 * returns their number. */
int tofe_unmatched_inclusions_warn(const struct tofe_matching *matching,
                                   const char *message);
/* How patterns added from now on match (--[no-]wildcards and
 * --[no-]anchored, which act on the patterns after them): literal text
 * instead of shell patterns, and anchoring at the start of the name
 * (TOFE_STYLE_ANCHORED) or at any path element (TOFE_STYLE_UNANCHORED);
 * without either anchoring bit each list keeps its own default. */
constexpr int TOFE_STYLE_LITERAL = 1;
constexpr int TOFE_STYLE_ANCHORED = 2;
constexpr int TOFE_STYLE_UNANCHORED = 4;
void tofe_matching_set_style(struct tofe_matching **matching, int style);
/* Frees the lists and sets *matching to null. */
void tofe_cleanup_exclusions(struct tofe_matching **matching);

/* ---- Usage and help texts -------------------------------------------- */

/* Writes each line to out, followed by a newline, with every "%p" in it
 * replaced by tofe_progname. */
void tofe_print_help_lines(std::FILE *out, std::span<const char *const> lines);
/* The --help text on standard output (standard error flushed first): the
 * title "progname: manipulate archive files", with "(tool)" after the
 * program name when the tool runs under another name, then the lines. */
void tofe_print_long_help(const char *tool, std::span<const char *const> lines);

#endif /* TOFE_H_INCLUDED */
