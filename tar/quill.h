// quill: the option record shared by every part of the tar-style front end,
// and every declaration that crosses a file boundary inside tar/.
//
// main() fills one `quill` record from the command line (cmdline.cpp,
// quill.cpp), checks the mode and option combinations, then hands the
// record to exactly one mode entry point:
//   tar_mode_c, tar_mode_r, tar_mode_u   create / append / update (write.cpp)
//   tar_mode_t, tar_mode_x               list / extract           (read.cpp)
// Path rewriting (-s, --strip-components, leading "/" removal) and the
// deferred -C directory change live in subst.cpp and pathedit.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <regex.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tote.h"
#include "tote_entry.h"

struct tofe_matching;
struct update_dir_list;     // (path, mtime) list of update mode, defined by write.cpp

// One -s rule (subst.cpp): a compiled basic regular expression, its
// replacement text and flags.
struct substitution_rule {
  regex_t regex{};
  bool compiled = false;
  std::string replacement;
  bool continue_after_match = false;   // g / G: later rules see the rest
  bool print_match = false;            // p / P: print the rewrite
  bool rewrite_link_targets = false;   // s / S: also rewrite link targets

  substitution_rule() = default;
  substitution_rule(const substitution_rule &) = delete;
  substitution_rule &operator=(const substitution_rule &) = delete;
  ~substitution_rule() {
    if (compiled)
      regfree(&regex);
  }
};

// The -s rules in command-line order.
struct substitution_list {
  std::vector<std::unique_ptr<substitution_rule>> rules;
};

// The option record.  Strings marked "borrowed" point into argv (or the
// environment) and live for the whole run.
struct quill {
  const char *tape_name = nullptr;          // borrowed; null: stdin/stdout
  const char *create_format = nullptr;      // borrowed; library format name
  std::optional<std::string> pending_dir;   // -C directory not yet entered
  const char *names_from_file = nullptr;    // borrowed; -T / -I
  int64_t newer_ctime_sec = 0;              // 0: no status-change filter
  long newer_ctime_nsec = 0;
  int64_t newer_mtime_sec = 0;              // 0: no modification filter
  long newer_mtime_nsec = 0;
  int bytes_per_block = 0;                  // 0: the mode's default (10240)
  int verbose = 0;
  int extract_flags = 0;                    // TOTE_EXTRACT_* bits
  int strip_components = 0;
  char mode = 0;                            // 'c', 'r', 't', 'u', 'x'
  char symlink_mode = 0;                    // 0, 'H' or 'L'
  char create_compression = 0;              // 'j','y','z','Z','J', or 9 (--lzma)
  const char *compress_program = nullptr;   // borrowed
  bool absolute_paths = false;              // -P
  bool chroot_on_extract = false;           // --chroot
  bool one_file_system = false;
  bool fast_read = false;                   // -q
  const char *option_string = nullptr;      // borrowed; --options
  std::string thread_option;                // "threads=N" from --threads, or empty
  bool honor_nodump = false;
  bool interactive = false;                 // -w
  bool no_owner = false;                    // -o in extract mode
  bool no_subdirs = false;                  // -n
  int null_separated = 0;                   // --null count
  int numeric_owner = 0;                    // --numeric-owner count
  bool to_stdout = false;                   // -O
  int show_totals = 0;                      // --totals count
  bool unlink_first = false;                // -U
  bool warn_links = false;                  // -l / --check-links
  int tape_fd = -1;                         // archive descriptor in -r / -u
  int argc = 0;                             // words not yet consumed
  char **argv = nullptr;                    // next unconsumed word
  const char *argument = nullptr;           // argument of the last option
  size_t size_column_width = 0;             // verbose listing columns
  size_t owner_column_width = 0;
  uid_t user_uid = 0;                       // effective uid at start-up
  int exit_status = 0;                      // 1 once a mode recorded an error
  bool warned_leading_slash = false;
  bool expect_dir_line = false;             // previous -T line was "-C"
  struct tote *disk_reader = nullptr;       // create modes
  struct tote_entry_linkresolver *link_resolver = nullptr;
  update_dir_list *update_dirs = nullptr;   // update mode, owned by tar_mode_u
  std::vector<unsigned char> copy_buffer;   // 64 KiB while creating
  struct tofe_matching *matching = nullptr; // include/exclude lists
  std::unique_ptr<substitution_list> substitution;   // null until the first -s
};

// ---- Command line (cmdline.cpp) -------------------------------------------

// Long-only option codes returned by quill_getopt (short options return
// their letter).
enum quill_long_code {
  OPTION_CHECK_LINKS = 1,
  OPTION_CHROOT,
  OPTION_EXCLUDE,
  OPTION_FORMAT,
  OPTION_OPTIONS,
  OPTION_HELP,
  OPTION_INCLUDE,
  OPTION_KEEP_NEWER_FILES,
  OPTION_LZMA,
  OPTION_NEWER_CTIME,
  OPTION_NEWER_CTIME_THAN,
  OPTION_NEWER_MTIME,
  OPTION_NEWER_MTIME_THAN,
  OPTION_NODUMP,
  OPTION_NO_SAME_OWNER,
  OPTION_NO_SAME_PERMISSIONS,
  OPTION_NULL,
  OPTION_NUMERIC_OWNER,
  OPTION_ONE_FILE_SYSTEM,
  OPTION_POSIX,
  OPTION_SAME_OWNER,
  OPTION_STRIP_COMPONENTS,
  OPTION_THREADS,
  OPTION_TOTALS,
  OPTION_USE_COMPRESS_PROGRAM,
  OPTION_VERSION,
};

// Returns the next option's code, '?' after a scanning error (a warning
// has been printed, except for an unknown letter) or -1 at the end of the
// options; sets q->argument and advances q->argv / q->argc.
int quill_getopt(struct quill *q);
// Puts the scanner back into its initial state (a new command line).
void quill_getopt_reset();

// ---- Start-up, checks and dispatch (quill.cpp) ------------------------------

// The whole program: returns the exit status.
int quill_main(int argc, char **argv);
// Start-up, option scanning and the post-scan checks, without running a
// mode.  Fatal errors end the process.
void quill_parse_command_line(struct quill *q, int argc, char **argv);
// Runs the chosen mode and the final clean-up; returns the exit status.
int quill_run_mode(struct quill *q);

void set_mode(struct quill *q, char letter);
void only_mode(struct quill *q, const char *option, const char *allowed_modes);
[[noreturn]] void usage();
[[noreturn]] void long_help();
[[noreturn]] void version();

// Progress signal: need_report() returns whether SIGUSR1 arrived since the
// last call, and clears the request.
int need_report();
void siginfo_handler(int signal_number);

// Mode entry points.  Each reports trouble by setting q->exit_status to 1.
void tar_mode_c(struct quill *q);
void tar_mode_r(struct quill *q);
void tar_mode_u(struct quill *q);
void tar_mode_t(struct quill *q);
void tar_mode_x(struct quill *q);

// ---- Path rewriting and directory changes (subst.cpp, pathedit.cpp) --------

// -s rules.  add_substitution parses one rule (errors are fatal).
void add_substitution(struct quill *q, const char *rule_text);
// Returns 1 when some rule rewrote `name` (result holds the new name),
// 0 when no rule matched, -1 when a replacement names a group the pattern
// lacks (result is then cleared).  With targets_only only rules flagged
// 's' are tried.
int apply_substitution(struct quill *q, const char *name, std::string &result,
                       int targets_only);
void cleanup_substitution(struct quill *q);

// Record a -C directory / perform the recorded change.
void set_chdir(struct quill *q, const char *dir);
void do_chdir(struct quill *q);
// --chroot: makes the current directory the root, after loading the
// user and group lookups so that none is later loaded from inside the tree.
void do_chroot(struct quill *q);

// Returns a pointer into path past `count` "/" separators, or null when
// nothing is left.
const char *strip_components(const char *path, int count);

// The names of one entry as edit_pathname sees them.
struct quill_entry_names {
  std::string pathname;
  std::optional<std::string> hardlink;
  std::optional<std::string> symlink;
};
// Applies the -s rules, --strip-components and the removal of leading
// "/" and drive letters.  Returns 0 when the entry is to be processed and
// non-zero when it must be skipped.
int edit_names(struct quill *q, quill_entry_names &names);
// The same on an entry, whose names are rewritten in place.
int edit_pathname(struct quill *q, struct tote_entry *entry);

// ---- List and extract modes, shared output routines (read.cpp) -------------
// READ-SECTION: declarations owned by read.cpp go here.

// The shared loop of -t and -x: mode is 't' or 'x'.
void read_archive(struct quill *q, char mode);
// One long listing line (no final newline) for the current entry.
void list_item_verbose(struct quill *q, FILE *out, struct tote_entry *entry);

// What the extraction progress callback reports on.
struct progress_data {
  struct quill *q = nullptr;
  struct tote *handle = nullptr;        // the read handle
  struct tote_entry *entry = nullptr;   // the current entry, or null
};
// Extraction progress callback (data: a progress_data); prints a report
// only when need_report() says SIGUSR1 arrived.
void progress_func(void *data);

// Output routines of every mode (util.cpp).
// Formats like fprintf, then writes the text with unprintable characters
// and backslashes escaped.  Outside text must go in as an argument.
void safe_fprintf(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Stores c at buffer + offset, escaped when it is not a printable ASCII
// byte or is a backslash; returns the bytes stored (1, 2 or 4).  The
// buffer needs room for 4 bytes at offset.
int quill_expand_char(char *buffer, size_t offset, unsigned char c);
// Asks the formatted question (escaped) followed by " (y/N)? " on
// standard error and reads the answer from descriptor 2: 1 for yes.
int yes(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Decimal text of value in a static buffer, overwritten by the next call.
const char *tar_i64toa(int64_t value);

// ---- Create, append and update modes (write.cpp) ---------------------------
// WRITE-SECTION: declarations owned by write.cpp go here.

// Writes every operand (and the -T list) into an opened write handle,
// then closes and frees it.
void write_archive(struct tote *handle, struct quill *q);
// Progress report on standard error for the entry being written.
void report_write(struct quill *q, struct tote *handle, struct tote_entry *entry,
                  int64_t bytes_done);
// 1 when the file passes the --newer* filters and, in update mode, is
// newer than its last copy in the archive; else 0.
int new_enough(struct quill *q, const char *path, const struct stat *status);
// Update mode: records (or refreshes) the modification time of a name
// found in the archive.
void add_dir_list(struct quill *q, const char *path, int64_t mtime_sec, long mtime_nsec);
// 0 when both paths name the same entry ("./" prefix and one trailing
// "/" ignored), else the difference of the first differing bytes.
int pathcmp(const char *a, const char *b);
