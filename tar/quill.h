// quill: the program record shared by every part of the tar-style front
// end, and the declarations that cross a file boundary inside tar/ (the
// tree walker has tree.h; the three files of the writing modes share
// write.h).
//
// main() fills one `quill` record from the command line (cmdline.cpp,
// quill.cpp), checks the mode and option combinations, then hands the
// record to exactly one mode entry point:
//   tar_mode_c                           create           (write.cpp)
//   tar_mode_r, tar_mode_u               append / update  (write_append.cpp)
//   tar_mode_t, tar_mode_x               list / extract           (read.cpp)
//   tar_mode_d                           compare with the disk    (diff.cpp)
// Path rewriting (-s, --strip-components, leading "/" removal) and the
// deferred -C directory change live in subst.cpp and pathedit.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "holders.h"
#include "tote.h"
#include "tote_entry.h"

struct tofe_matching;
struct update_dir_list;     // (path, mtime) list of update mode, defined by write_append.cpp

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

// The archive being written, when it is a regular file, so that the walk
// skips it quietly instead of trying to add it to itself.
struct quill_archive_identity {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;

  void remember(const struct stat &st) {
    known = S_ISREG(st.st_mode);
    dev = st.st_dev;
    ino = st.st_ino;
  }
  bool is(const struct stat &st) const {
    return known && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
  }
};

// -l: a link group met while writing, and how many of its links have not
// been seen yet.
struct quill_link_count {
  unsigned int missing = 0;
  std::string first_name;
};

// What the writing modes change in every entry before its header goes
// out (create_meta.cpp): the reproducible-archive options.
struct quill_create_overrides {
  enum class sort_order { none, name, inode };
  sort_order sort = sort_order::none;          // --sort
  bool sort_given = false;
  bool have_mtime = false;                     // --mtime
  int64_t mtime = 0;
  bool clamp_mtime = false;                    // --clamp-mtime: only lower later times
  bool have_owner = false;                     // --owner=NAME[:UID]
  std::string owner_name;                      // empty: numeric only
  int64_t owner_id = 0;
  bool have_group = false;                     // --group=NAME[:GID]
  std::string group_name;
  int64_t group_id = 0;
  std::string mode_changes;                    // --mode, checked when scanned
  bool reproducible = false;                   // --reproducible
  bool drop_other_times = false;               // no atime / ctime
  bool renumber_inodes = false;                // inode numbers from the walk order
  std::map<std::pair<dev_t, ino_t>, int64_t> inode_numbers;
  int64_t next_inode = 0;
};

// The program record: the options, then what the running mode keeps.
// Strings marked "borrowed" point into argv (or the environment) and live
// for the whole run.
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
  char create_compression = 0;              // 'j','y','z','Z','J', or 9 (--lzma),
                                            // OPTION_ZSTD, OPTION_LZ4
  bool auto_compress = false;               // -a: compression from the archive's suffix
  const char *compress_program = nullptr;   // borrowed
  bool absolute_paths = false;              // -P
  bool chroot_on_extract = false;           // --chroot
  bool one_file_system = false;
  bool fast_read = false;                   // -q
  const char *option_string = nullptr;      // borrowed; --options
  std::string thread_option;                // "threads=N" from --threads, or empty
  bool honor_nodump = false;
  // What is read from disk besides the status (TOTE_READ_DISK_* bits).
  int read_metadata = TOTE_READ_DISK_XATTRS | TOTE_READ_DISK_ACLS | TOTE_READ_DISK_FFLAGS;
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
  uid_t user_uid = 0;                       // effective uid at start-up
  int exit_status = 0;                      // 1 once a mode recorded an error
  bool warned_leading_slash = false;
  bool expect_dir_line = false;             // previous -T line was "-C"
  tofe_read_handle disk_reader;             // writing modes
  tofe_linkresolver link_resolver;          // writing modes
  update_dir_list *update_dirs = nullptr;   // update mode, owned by tar_mode_u
  std::vector<unsigned char> copy_buffer;   // 64 KiB while writing
  tofe_fd stdin_copy;                       // "@-" read ahead (GNU ar name table)
  quill_archive_identity archive;           // writing modes
  std::map<std::pair<dev_t, ino_t>, quill_link_count> link_counts;   // -l
  struct tofe_matching *matching = nullptr; // include/exclude lists
  std::unique_ptr<substitution_list> substitution;   // null until the first -s
  bool sparse_files = false;                // --sparse: store holes on create
  bool exclude_caches = false;              // --exclude-caches
  char progress_mode = 0;                   // --progress: 0, 't' (terminal), 'p' (plain)
  bool differences_found = false;           // -d found a difference (exit 1)
  quill_create_overrides overrides;         // --sort, --mtime, --owner, ... on create
  int full_time = 0;                        // --full-time: listing dates in full
  bool utc_times = false;                   // --utc: listing dates in UTC
  bool skip_old_files = false;              // --skip-old-files: -k, quietly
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
  OPTION_ZSTD,
  OPTION_LZ4,
  OPTION_SPARSE,
  OPTION_EXCLUDE_VCS,
  OPTION_EXCLUDE_CACHES,
  OPTION_EXCLUDE_BACKUPS,
  OPTION_PROGRESS,
  // Metadata read from disk and restored: --acls, --no-acls, --no-fflags,
  // --no-xattrs, --selinux, --xattrs.
  OPTION_ACLS,
  OPTION_NO_ACLS,
  OPTION_NO_FFLAGS,
  OPTION_NO_XATTRS,
  OPTION_SELINUX,
  OPTION_XATTRS,
  // Further long names, and the reproducible-archive options.
  OPTION_ABSOLUTE_NAMES,
  OPTION_ANCHORED,
  OPTION_CLAMP_MTIME,
  OPTION_FULL_TIME,
  OPTION_GROUP,
  OPTION_MODE,
  OPTION_MTIME,
  OPTION_NO_ANCHORED,
  OPTION_NO_WILDCARDS,
  OPTION_OVERWRITE,
  OPTION_OWNER,
  OPTION_RECURSION,
  OPTION_REPRODUCIBLE,
  OPTION_SKIP_OLD_FILES,
  OPTION_SORT,
  OPTION_TRANSFORM,
  OPTION_UTC,
  OPTION_WILDCARDS,
};

// Where the option scanner stands in one command line: a new record
// starts before the program name.
struct quill_option_scanner {
  enum class step { start, old_style, next_word, short_option, long_option };
  step state = step::start;
  const char *word = nullptr;   // cursor inside the current word
};

// Returns the next option's code, '?' after a scanning error (a warning
// has been printed, except for an unknown letter) or -1 at the end of the
// options; sets q->argument and advances q->argv / q->argc.
int quill_getopt(struct quill *q, struct quill_option_scanner *scanner);

// ---- Start-up, checks and dispatch (quill.cpp) ------------------------------

// The whole program: returns the exit status.
int quill_main(int argc, char **argv);
// Start-up, option scanning and the post-scan checks, without running a
// mode.  Fatal errors end the process.
void quill_parse_command_line(struct quill *q, int argc, char **argv);

[[noreturn]] void usage();

// Progress signal: need_report() returns whether SIGUSR1 arrived since the
// last call, and clears the request.
int need_report();

// Mode entry points.  Each reports trouble by setting q->exit_status to 1.
void tar_mode_c(struct quill *q);
void tar_mode_r(struct quill *q);
void tar_mode_u(struct quill *q);
void tar_mode_t(struct quill *q);
void tar_mode_x(struct quill *q);
void tar_mode_d(struct quill *q);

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

// The shared loop of -t, -x and -d: mode is 't', 'x' or 'd'.
void read_archive(struct quill *q, char mode);
// -d: compares one selected entry (its name already edited) with the
// file system and consumes its data.  Returns false when the archive
// cannot be read further.
bool diff_entry(struct quill *q, struct tote *handle, struct tote_entry *entry);

// --progress (progress.cpp): a status line on a terminal, redrawn at most
// ten times a second, or with "plain" a line every few seconds; nothing
// when --progress was not given.  progress_start names the mode's handle
// and the archive's size when known (-1 otherwise).  progress_tick may
// draw; between_entries says that standard error is at the start of a
// line (a -v name is not pending).  progress_hide takes the line away
// before other output; progress_end clears it for good.
void progress_start(struct quill *q, struct tote *handle, int64_t archive_size);
void progress_tick(bool between_entries);
// Reading modes: one more entry read (writing counts the handle's headers).
void progress_count_entry();
void progress_hide();
void progress_end();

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

// ---- Entry overrides of the writing modes (create_meta.cpp) ---------------

// Option arguments, checked while scanning (fatal errors).
void parse_sort_option(struct quill *q, const char *text);
void parse_owner_option(struct quill *q, const char *text, bool group);
void parse_mode_option(struct quill *q, const char *text);
// --mtime: "@SECONDS", the modification time of a file of that name, or a
// date expression.
int64_t parse_mtime_option(int64_t now, const char *text);
// --reproducible, and SOURCE_DATE_EPOCH when it is set.
void set_reproducible(struct quill *q);
// Applies the overrides to an entry about to be written.
void apply_create_overrides(struct quill *q, struct tote_entry *entry);
// --reproducible: inode numbers from the order of writing, device 0;
// the links of one file keep one number.  Called just before the header.
void renumber_inode(struct quill *q, struct tote_entry *entry);
// Applies --mode's changes to permission bits; `directory` for X.
mode_t apply_mode_changes(const char *changes, mode_t mode, bool directory);

// ---- Writing modes (write.cpp, write_append.cpp) ----------------------------
// Their shared pieces are in write.h.

// -a: the compression code (TOTE_COMPRESSION_*) an archive name's suffix
// asks for; TOTE_COMPRESSION_NONE for any other name (write.cpp).
int quill_compression_for_name(const char *path);
