// quill start-up, the effect of each option, the checks of which options
// fit the chosen mode, the dispatch to the five modes, the usage, help and
// version texts, and the SIGUSR1 progress request.
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "quill.h"
#include "tofe.h"

#include "getdate.h"

namespace {

// Comes from the library header at compile time, so the program's own number follows the library
// it was built against; version() prints it next to the number the library reports when run.
constexpr const char quill_version[] = TOTE_VERSION_DOTTED;
// Used twice: as the archive name when TAPE is unset, and in check_options(), which drops it again
// when no such device exists.
constexpr const char default_tape[] = "/dev/tape";

// Written only by the signal handler and by need_report().
volatile sig_atomic_t siginfo_occurred = 0;

// --exclude-vcs: the files and directories of version-control systems.
constexpr const char *vcs_patterns[] = {
    ".git", ".svn", ".hg", ".bzr", "CVS", "_darcs", ".gitignore", ".gitmodules",
    ".gitattributes", ".cvsignore", ".hgignore", ".hgtags", ".bzrignore", ".arch-ids",
    "{arch}", "=RELEASE-ID", "=meta-update", "=update",
};
// --exclude-backups: editor backup and lock files.
constexpr const char *backup_patterns[] = {"*~", "#*#", ".#*"};

// Adds the patterns one by one, just as repeated --exclude options would. The option name serves
// only the error message, and the first pattern that cannot be added ends the run.
void exclude_all(quill *q, const char *option, std::span<const char *const> patterns) {
  for (const char *pattern : patterns)
    if (tofe_exclude(&q->matching, pattern) != 0)
      tofe_errc(1, 0, "Couldn't exclude %s for %s", pattern, option);
}

// Defined further down, next to the other mode and text routines.
void siginfo_handler(int signal_number);
// Declared here because scan_options() and check_options() call these before their definitions.
void set_mode(quill *q, char letter);
void only_mode(quill *q, const char *option, const char *allowed_modes);
// The [[noreturn]] on this and version() is what lets their cases in scan_options() stand without
// a break.
[[noreturn]] void long_help();
[[noreturn]] void version();

// Strict decimal parsing: digits only, no sign, no trailing text, and no
// value above `limit`.  Returns false when the text is not such a number.
bool parse_count(const char *text, long limit, long &value) {
  // Without this test an empty argument would pass the loop untouched and count as 0.
  if (text == nullptr || *text == '\0')
    return false;
  long result = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    int digit = *p - '0';
    // Tests before multiplying, so that result never overflows. With limit 8192 and "8192", the
    // last step has result 819 and digit 2: (8192 - 2) / 10 is 819, so it is accepted. With "8193"
    // the bound is 818 and the text is refused.
    if (result > (limit - digit) / 10)
      return false;
    result = result * 10 + digit;
  }
  // Written only on success; after a false return the caller's variable still holds its old value.
  value = result;
  return true;
}

// How a recorded compression option is named in messages: "-z", "--lzma".
std::string compression_option_text(char code) {
  // The three long-only codes are small enum numbers (--lzma is 9), not printable letters, so they
  // need their names spelled out. The other codes are the option letters themselves.
  if (code == OPTION_LZMA)
    return "--lzma";
  if (code == OPTION_ZSTD)
    return "--zstd";
  if (code == OPTION_LZ4)
    return "--lz4";
  return std::string("-") + code;
}

// Unlike set_mode(), this refuses any second compression option, even the same one again: "-z -z"
// is an error. The message names the new option first, then the recorded one.
void set_compression(quill *q, char code) {
  if (q->create_compression != 0)
    tofe_errc(1, 0, "Can't specify both %s and %s",
              compression_option_text(code).c_str(),
              compression_option_text(q->create_compression).c_str());
  q->create_compression = code;
}

// Takes the time limit from an existing file, with its nanoseconds, which a date argument cannot
// give. stat() follows symbolic links, so the target's time counts. A file that cannot be examined
// is fatal, since the run would otherwise go on with no filter.
void newer_than_file(quill *q, const char *path, bool modification_time) {
  struct stat st;
  if (stat(path, &st) != 0)
    tofe_errc(1, 0, "Can't open file %s", path);
  // True serves --newer-mtime-than and false serves --newer-ctime-than; the two limits are stored
  // apart, so both can be in force in one run.
  if (modification_time) {
    q->newer_mtime_sec = st.st_mtim.tv_sec;
    q->newer_mtime_nsec = st.st_mtim.tv_nsec;
  } else {
    q->newer_ctime_sec = st.st_ctim.tv_sec;
    q->newer_ctime_nsec = st.st_ctim.tv_nsec;
  }
}

// Relative dates are reckoned from `now`, which the caller takes once for the whole command line.
// -1 is the parser's failure value and ends the run here.
int64_t date_argument(int64_t now, const char *text) {
  int64_t when = get_date(now, text);
  if (when == -1)
    tofe_errc(1, 0, "Can't parse date '%s'", text);
  return when;
}

// What the scan learns but cannot settle on the spot, because the mode or a later option may still
// change its meaning. check_options() reads the first three members; the modes see none of this
// record.
struct scan_flags {
  bool option_o = false;
  bool option_h = false;
  bool tape_defaulted = false;   // neither -f nor TAPE named the archive
  int pattern_style = 0;         // TOFE_STYLE_* for the patterns that follow
};

// --xattrs, --acls and --selinux ask for attributes and ACLs both when
// reading files and when extracting (as any user); the --no- forms leave
// them out of both.
void metadata_option(quill *q, int opt) {
  // One row ties an option to the bit for reading from disk and the bit for extraction, and says
  // whether both are set or cleared.
  struct kind {
    int option, read_bit, extract_bit;
    bool on;
  };
  // --selinux shares the extraction bit of --xattrs but has its own reading bit. So "--no-xattrs
  // --selinux" reads only the SELinux attribute of the two kinds, yet leaves attribute extraction
  // switched on.
  static constexpr kind kinds[] = {
      {OPTION_XATTRS, TOTE_READ_DISK_XATTRS, TOTE_EXTRACT_XATTR, true},
      {OPTION_NO_XATTRS, TOTE_READ_DISK_XATTRS, TOTE_EXTRACT_XATTR, false},
      {OPTION_ACLS, TOTE_READ_DISK_ACLS, TOTE_EXTRACT_ACL, true},
      {OPTION_NO_ACLS, TOTE_READ_DISK_ACLS, TOTE_EXTRACT_ACL, false},
      {OPTION_NO_FFLAGS, TOTE_READ_DISK_FFLAGS, TOTE_EXTRACT_FFLAGS, false},
      {OPTION_SELINUX, TOTE_READ_DISK_SELINUX, TOTE_EXTRACT_XATTR, true},
  };
  // Options act in command-line order, so of --acls and --no-acls the later one wins. An option
  // without a row changes nothing.
  for (const kind &k : kinds) {
    if (k.option != opt)
      continue;
    if (k.on) {
      q->read_metadata |= k.read_bit;
      q->extract_flags |= k.extract_bit;
    } else {
      q->read_metadata &= ~k.read_bit;
      q->extract_flags &= ~k.extract_bit;
    }
  }
}

// Clears before it sets, so opposite styles such as anchored and unanchored are never both on.
// Bits outside the two masks survive: --no-wildcards followed by --anchored leaves literal and
// anchored together.
void set_pattern_style(quill *q, scan_flags &flags, int set, int clear) {
  flags.pattern_style = (flags.pattern_style & ~clear) | set;
  tofe_matching_set_style(&q->matching, flags.pattern_style);
}

// Applies each option to the record as it is met, so later options can undo earlier ones. Whatever
// depends on the mode waits for check_options(), because the mode letter may come after the
// option. The defaults must be in the record before this runs, since many cases only set or clear
// single bits.
void scan_options(quill *q, int64_t now, scan_flags &flags) {
  quill_option_scanner scanner;
  int opt;
  while ((opt = quill_getopt(q, &scanner)) != -1) {
    // Belongs to the option just scanned and is replaced by the next one. Several cases keep the
    // pointer itself, which is valid for the whole run because it points into argv.
    const char *arg = q->argument;
    switch (opt) {
      // Accepted and ignored.
      case 'B':
        break;
      case 'b': {
        long blocks = 0;
        // parse_count() lets 0 through, hence the separate lower bound. The largest value gives
        // 8192 * 512 = 4194304 bytes, well within an int; "-b 20" gives 10240.
        if (!parse_count(arg, 8192, blocks) || blocks < 1)
          tofe_errc(1, 0, "Argument to -b is out of range (1..8192)");
        q->bytes_per_block = static_cast<int>(blocks) * 512;
        break;
      }
      case 'C':
        // Only records the directory; do_chdir() enters it later.
        set_chdir(q, arg);
        break;
      case 'c':
      case 'd':
      case 'r':
      case 'u':
      case 'x':
        set_mode(q, static_cast<char>(opt));
        break;
      case 't':
        set_mode(q, 't');
        // Listing counts as one level of verbosity by itself, so -t gives 1 and -tv gives 2.
        // progress_start() leaves mode 't' out of its verbose test for this reason.
        q->verbose++;
        break;
      case 'f':
        // A null name means standard input or output throughout the program.
        q->tape_name = std::strcmp(arg, "-") == 0 ? nullptr : arg;
        // An archive named by the user is kept even if it is /dev/tape and no such device exists;
        // only the built-in default is dropped in check_options().
        flags.tape_defaulted = false;
        break;
      case 'H':
        q->symlink_mode = 'H';
        break;
      case 'L':
        q->symlink_mode = 'L';
        break;
      case 'h':
        q->symlink_mode = 'L';
        // Remembered apart from the symlink mode so that -h without a mode can show the help
        // instead of an error.
        flags.option_h = true;
        break;
      case 'I':
      case 'T':
        q->names_from_file = arg;
        break;
      case 'J':
      case 'j':
      case 'y':
      case 'Z':
      case 'z':
      case OPTION_LZMA:
      case OPTION_ZSTD:
      case OPTION_LZ4:
        // The long-only codes are small enough to fit a char, so they share the field with the
        // letters without clashing.
        set_compression(q, static_cast<char>(opt));
        break;
      case 'a':
        q->auto_compress = true;
        break;
      case 'k':
        q->extract_flags |= TOTE_EXTRACT_NO_OVERWRITE;
        break;
      case 'l':
      case OPTION_CHECK_LINKS:
        q->warn_links = true;
        break;
      case 'm':
        q->extract_flags &= ~TOTE_EXTRACT_TIME;
        break;
      case 'n':
        q->no_subdirs = true;
        break;
      case 'O':
        q->to_stdout = true;
        break;
      case 'o':
        // Only noted here: -o means a format when creating and an owner rule when extracting, and
        // the mode may not be known yet.
        flags.option_o = true;
        break;
      case 'P':
        // Takes away two protections that quill_parse_command_line() switches on by default. The
        // separate absolute_paths flag tells the name-editing code to keep leading slashes.
        q->extract_flags &=
            ~(TOTE_EXTRACT_SECURE_SYMLINKS | TOTE_EXTRACT_SECURE_NODOTDOT);
        q->absolute_paths = true;
        break;
      case 'p':
        // Restoring the owner is not part of this set; that bit belongs to --same-owner and
        // --no-same-owner.
        q->extract_flags |= TOTE_EXTRACT_PERM | TOTE_EXTRACT_ACL |
                            TOTE_EXTRACT_XATTR | TOTE_EXTRACT_FFLAGS;
        break;
      case 'q':
        q->fast_read = true;
        break;
      case 'S':
        q->extract_flags |= TOTE_EXTRACT_SPARSE;
        break;
      case 's':
        add_substitution(q, arg);
        break;
      case 'U':
        q->extract_flags |= TOTE_EXTRACT_UNLINK;
        // The extraction bit does the work on disk, while this flag lets check_options() reject -U
        // outside -x.
        q->unlink_first = true;
        break;
      case 'v':
        q->verbose++;
        break;
      case 'w':
        q->interactive = true;
        break;
      case 'X':
        if (tofe_exclude_from_file(&q->matching, arg) != 0)
          tofe_errc(1, 0, "failed to process exclusions from file %s", arg);
        break;
      case OPTION_CHROOT:
        q->chroot_on_extract = true;
        break;
      case OPTION_EXCLUDE:
        if (tofe_exclude(&q->matching, arg) != 0)
          tofe_errc(1, 0, "Couldn't exclude %s\n", arg);
        break;
      case OPTION_FORMAT:
        q->create_format = arg;
        break;
      case OPTION_OPTIONS:
        q->option_string = arg;
        break;
      case OPTION_THREADS:
        // Digits only and at most four of them, so 0 to 9999. The value is never turned into a
        // number here; it is stored as library option text, for example "threads=8".
        if (arg == nullptr || arg[0] == '\0' || std::strspn(arg, "0123456789") != std::strlen(arg) ||
            std::strlen(arg) > 4)
          tofe_errc(1, 0, "Invalid --threads value: %s", arg != nullptr ? arg : "");
        q->thread_option = std::string("threads=") + arg;
        break;
      case OPTION_HELP:
        long_help();
      case OPTION_INCLUDE:
        if (tofe_include(&q->matching, arg) != 0)
          tofe_errc(1, 0, "Failed to add %s to inclusion list", arg);
        break;
      case OPTION_KEEP_NEWER_FILES:
        q->extract_flags |= TOTE_EXTRACT_NO_OVERWRITE_NEWER;
        break;
      case OPTION_NEWER_CTIME:
        q->newer_ctime_sec = date_argument(now, arg);
        break;
      case OPTION_NEWER_CTIME_THAN:
        newer_than_file(q, arg, false);
        break;
      case OPTION_NEWER_MTIME:
        q->newer_mtime_sec = date_argument(now, arg);
        break;
      case OPTION_NEWER_MTIME_THAN:
        newer_than_file(q, arg, true);
        break;
      case OPTION_NODUMP:
        q->honor_nodump = true;
        break;
      case OPTION_ACLS:
      case OPTION_NO_ACLS:
      case OPTION_NO_FFLAGS:
      case OPTION_NO_XATTRS:
      case OPTION_SELINUX:
      case OPTION_XATTRS:
        metadata_option(q, opt);
        break;
      case OPTION_NO_SAME_OWNER:
        q->extract_flags &= ~TOTE_EXTRACT_OWNER;
        break;
      case OPTION_NO_SAME_PERMISSIONS:
        // Clears exactly the bits that -p sets, including those root gets by default.
        q->extract_flags &= ~(TOTE_EXTRACT_PERM | TOTE_EXTRACT_ACL |
                              TOTE_EXTRACT_XATTR | TOTE_EXTRACT_FFLAGS);
        break;
      case OPTION_NULL:
        q->null_separated++;
        break;
      case OPTION_NUMERIC_OWNER:
        q->numeric_owner++;
        break;
      case OPTION_ONE_FILE_SYSTEM:
        q->one_file_system = true;
        break;
      case OPTION_POSIX:
        // Shares the field with --format, so the last of the two on the command line wins.
        q->create_format = "pax";
        break;
      case OPTION_SAME_OWNER:
        q->extract_flags |= TOTE_EXTRACT_OWNER;
        break;
      case OPTION_STRIP_COMPONENTS: {
        long count = 0;
        // The limit is the largest 32-bit int, which keeps the narrowing below exact.
        if (!parse_count(arg, 2147483647L, count))
          tofe_errc(1, 0, "Argument to --strip-components is not a valid count: %s",
                    arg);
        q->strip_components = static_cast<int>(count);
        break;
      }
      case OPTION_TOTALS:
        q->show_totals++;
        break;
      case OPTION_USE_COMPRESS_PROGRAM:
        q->compress_program = arg;
        break;
      case OPTION_SPARSE:
        q->sparse_files = true;
        q->extract_flags |= TOTE_EXTRACT_SPARSE;
        break;
      case OPTION_EXCLUDE_VCS:
        exclude_all(q, "--exclude-vcs", vcs_patterns);
        break;
      case OPTION_EXCLUDE_BACKUPS:
        exclude_all(q, "--exclude-backups", backup_patterns);
        break;
      case OPTION_EXCLUDE_CACHES:
        q->exclude_caches = true;
        break;
      case OPTION_PROGRESS:
        // The argument is optional: bare --progress asks for the terminal line, which
        // progress_start() later turns off if standard error is not a terminal.
        if (arg == nullptr)
          q->progress_mode = 't';
        else if (std::strcmp(arg, "plain") == 0)
          q->progress_mode = 'p';
        else
          tofe_errc(1, 0, "Invalid --progress value: %s (use --progress or --progress=plain)",
                    arg);
        break;
      case OPTION_VERSION:
        version();
      case OPTION_ABSOLUTE_NAMES:
        q->extract_flags &=
            ~(TOTE_EXTRACT_SECURE_SYMLINKS | TOTE_EXTRACT_SECURE_NODOTDOT);
        q->absolute_paths = true;
        break;
      case OPTION_RECURSION:
        q->no_subdirs = false;
        break;
      case 'N':
        q->newer_ctime_sec = date_argument(now, arg);
        break;
      // A leading "s" is dropped only when one of the listed delimiters follows, so "s/a/b/g" goes
      // on as "/a/b/g". The test for '\0' is needed because strchr() also finds the terminating
      // null, and a bare "s" would otherwise lose its letter.
      case OPTION_TRANSFORM:
        // The sed form "s/old/new/flags" is taken too.
        if (arg[0] == 's' && arg[1] != '\0' && std::strchr("/|,:#@!%^_+=", arg[1]) != nullptr)
          ++arg;
        add_substitution(q, arg);
        break;
      case OPTION_SKIP_OLD_FILES:
        q->extract_flags |= TOTE_EXTRACT_NO_OVERWRITE;
        // The extraction bit is the same as for -k; this flag marks the quiet variant.
        q->skip_old_files = true;
        break;
      case OPTION_OVERWRITE:
        // Undoes an earlier -k, --keep-newer-files or --skip-old-files; any of them given
        // afterwards takes effect again.
        q->extract_flags &= ~(TOTE_EXTRACT_NO_OVERWRITE | TOTE_EXTRACT_NO_OVERWRITE_NEWER);
        q->skip_old_files = false;
        break;
      case OPTION_WILDCARDS:
        set_pattern_style(q, flags, 0, TOFE_STYLE_LITERAL);
        break;
      case OPTION_NO_WILDCARDS:
        set_pattern_style(q, flags, TOFE_STYLE_LITERAL, 0);
        break;
      case OPTION_ANCHORED:
        set_pattern_style(q, flags, TOFE_STYLE_ANCHORED, TOFE_STYLE_UNANCHORED);
        break;
      case OPTION_NO_ANCHORED:
        set_pattern_style(q, flags, TOFE_STYLE_UNANCHORED, TOFE_STYLE_ANCHORED);
        break;
      case OPTION_SORT:
        parse_sort_option(q, arg);
        break;
      case OPTION_MTIME:
        q->overrides.have_mtime = true;
        q->overrides.mtime = parse_mtime_option(now, arg);
        break;
      case OPTION_CLAMP_MTIME:
        q->overrides.clamp_mtime = true;
        break;
      case OPTION_OWNER:
        parse_owner_option(q, arg, false);
        break;
      case OPTION_GROUP:
        parse_owner_option(q, arg, true);
        break;
      case OPTION_MODE:
        parse_mode_option(q, arg);
        break;
      case OPTION_REPRODUCIBLE:
        // Only a flag for now; set_reproducible() acts on it after the scan, when the other
        // overrides are known.
        q->overrides.reproducible = true;
        break;
      case OPTION_FULL_TIME:
        q->full_time = 1;
        break;
      case OPTION_UTC:
        q->utc_times = true;
        break;
      // Reached for the '?' of a scanning error and for any code without a case of its own.
      default:
        usage();
    }
  }
}

// Runs once, after the whole command line is known. The missing-mode tests come first because
// everything below relies on a mode being set.
void check_options(quill *q, const scan_flags &flags) {
  if (q->mode == 0 && flags.option_h)
    long_help();
  if (q->mode == 0)
    tofe_errc(1, 0, "Must specify one of -c, -r, -t, -u, -x");
  if (q->one_file_system)
    only_mode(q, "--one-file-system", "cru");
  if (q->fast_read)
    only_mode(q, "--fast-read", "xtd");
  if (q->honor_nodump)
    only_mode(q, "--nodump", "cru");
  if (flags.option_o) {
    switch (q->mode) {
      case 'c':
        // Done after the scan, so with -c the -o option replaces any --format, wherever the two
        // stood on the command line.
        q->create_format = "ustar";
        break;
      case 'x':
        q->no_owner = true;
        q->extract_flags &= ~TOTE_EXTRACT_OWNER;
        break;
      default:
        // Neither 'x' nor 'c' can arrive here, so this call always ends in the error message.
        only_mode(q, "-o", "xc");
        break;
    }
  }
  if (q->no_subdirs)
    only_mode(q, "-n", "cru");
  if (q->to_stdout)
    only_mode(q, "-O", "xt");
  if (q->unlink_first)
    only_mode(q, "-U", "x");
  if (q->warn_links)
    only_mode(q, "--check-links", "cr");
  if (q->create_compression != 0)
    only_mode(q, compression_option_text(q->create_compression).c_str(), "cxtd");
  if (q->create_format != nullptr)
    only_mode(q, "--format", "cru");
  // The option's name is rebuilt from the stored letter. Since -h is stored as 'L', a misplaced -h
  // is reported as -L.
  if (q->symlink_mode != 0) {
    const char text[] = {'-', q->symlink_mode, '\0'};
    only_mode(q, text, "cru");
  }
  // A count of 0 looks like no option at all and is accepted in every mode.
  if (q->strip_components != 0)
    only_mode(q, "--strip-components", "xtd");
  if (q->exclude_caches)
    only_mode(q, "--exclude-caches", "cru");
  // Called in every mode and without looking at --reproducible first, because SOURCE_DATE_EPOCH is
  // handled there too.
  set_reproducible(q);

  // No -f and no TAPE: the tape device when there is one, else standard
  // input and output.  An archive is never written to, or read from, a
  // terminal: that is a forgotten -f.
  if (flags.tape_defaulted && q->tape_name != nullptr &&
      std::strcmp(q->tape_name, default_tape) == 0) {
    struct stat st;
    // With no device at the default path the name becomes null, and the two terminal checks that
    // follow then apply to this case as well.
    if (stat(default_tape, &st) != 0)
      q->tape_name = nullptr;
  }
  if (q->tape_name == nullptr && q->mode == 'c' && isatty(STDOUT_FILENO))
    tofe_errc(1, 0, "Refusing to write archive contents to terminal (missing -f option?)");
  if (q->tape_name == nullptr && std::strchr("txd", q->mode) != nullptr && isatty(STDIN_FILENO))
    tofe_errc(1, 0, "Refusing to read archive contents from terminal (missing -f option?)");
}

// The record is zeroed so that no field of the structure is left undefined, and no other signal is
// blocked while the handler runs.
void install_progress_signal() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = siginfo_handler;
  sigemptyset(&action.sa_mask);
  // Restart interrupted reads and writes: a progress request must never
  // make an archive operation fail.
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &action, nullptr) != 0)
    tofe_errc(1, errno, "sigaction(SIGUSR1) failed");
}

// Does nothing but set the flag, since printing is not allowed inside a signal handler. The report
// is made later by code that polls need_report().
void siginfo_handler(int) { siginfo_occurred = 1; }

}  // namespace

// Several signals between two calls count as one request. The value is copied before the flag is
// cleared, otherwise the answer would always be 0.
int need_report() {
  int requested = siginfo_occurred;
  siginfo_occurred = 0;
  return requested;
}

namespace {

// Repeating the same mode is harmless, so "-c -c" passes while "-c -x" is fatal.
void set_mode(quill *q, char letter) {
  if (q->mode != 0 && q->mode != letter)
    tofe_errc(1, 0, "Can't specify both -%c and -%c", letter, q->mode);
  q->mode = letter;
}

// The test for mode 0 is not redundant: strchr() would match a zero character against the end of
// the string and so permit the option.
void only_mode(quill *q, const char *option, const char *allowed_modes) {
  if (q->mode == 0 || std::strchr(allowed_modes, q->mode) == nullptr)
    tofe_errc(1, 0, "Option %s is not permitted in mode -%c", option, q->mode);
}

}  // namespace

// The short text for a bad command line: it goes to standard error and the exit status is 1,
// whereas --help ends with 0.
void usage() {
  static const char *const usage_lines[] = {
      "Usage:",
      "  List:    %p -tf <archive-filename>",
      "  Extract: %p -xf <archive-filename>",
      "  Create:  %p -cf <archive-filename> [filenames...]",
      "  Help:    %p --help",
  };
  tofe_print_help_lines(stderr, usage_lines);
  std::exit(1);
}

namespace {

void long_help() {
  // Defaults such as /dev/tape and 20 blocks are written out in the text, not taken from the
  // constants, so a change to either must be repeated here.
  static const char *const help_lines[] = {
      "First option must be a mode specifier:",
      "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract",
      "Common Options:",
      "  -b #  Use # 512-byte records per I/O block",
      "  -f <filename>  Location of archive (default /dev/tape)",
      "  -v    Verbose",
      "  -w    Interactive",
      "Create: %p -c [options] [<file> | <dir> | @<archive> | -C <dir> ]",
      "  <file>, <dir>  add these items to archive",
      "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma",
      "  --format {ustar|pax|cpio|shar}  Select archive format",
      "  --exclude <pattern>  Skip files that match pattern",
      "  -C <dir>  Change to <dir> before processing remaining files",
      "  @<archive>  Add entries from <archive> to output",
      "List: %p -t [options] [<patterns>]",
      "  <patterns>  If specified, list only entries that match",
      "Extract: %p -x [options] [<patterns>]",
      "  <patterns>  If specified, extract only entries that match",
      "  -k    Keep (don't overwrite) existing files",
      "  -m    Don't restore modification times",
      "  -O    Write entries to stdout, don't restore to disk",
      "  -p    Restore permissions (including ACLs, owner, file flags)",
      "",
      "All options (long names may be abbreviated; -W name=value is --name=value):",
      "Modes:",
      "  -c, --create   -r, --append   -t, --list   -u, --update   -x, --extract",
      "  -d, --diff, --compare  compare the archive with the file system",
      "Archive:",
      "  -f, --file FILE      archive (- is standard input/output; default $TAPE or /dev/tape)",
      "  -b, --block-size N   N 512-byte records per block (1-8192, default 20)",
      "  -B, --read-full-blocks  accepted for compatibility",
      "  --format NAME        ustar pax posix cpio odc newc shar shardump zip mtree ar arbsd argnu arsvr4",
      "  --posix              same as --format=pax",
      "  -o                   create: ustar; extract: do not restore owners",
      "  --options LIST       module:key=value,module:!key,... for the library's modules",
      "                       (pax:!devino leaves out dev/ino/nlink; gzip:!timestamp: time 0)",
      "Compression:",
      "  -z, --gzip, --gunzip  -j, -y, --bzip2, --bzip, --bunzip2  -J, --xz  --lzma",
      "  -Z, --compress, --uncompress   --zstd   --lz4",
      "  -a, --auto-compress  create: choose the compression from the archive's suffix",
      "  --use-compress-program CMD  filter through CMD (-d added to read)",
      "  --threads N          N threads (0: one per core, the default; 1: single-threaded)",
      "Selection:",
      "  --exclude PATTERN    skip names that match",
      "  -X, --exclude-from FILE  exclusion patterns from FILE",
      "  --include PATTERN    take only names that match",
      "  -T, -I, --files-from FILE  names to archive from FILE",
      "  --null               -T names are NUL-separated",
      "  -n, --norecurse, --no-recursion  do not descend into directories; --recursion: do",
      "  -q, --fast-read      stop after the first match of each pattern",
      "  -N, --newer, --newer-ctime DATE; --newer-than, --newer-ctime-than FILE",
      "  --newer-mtime DATE; --newer-mtime-than FILE",
      "  --nodump             skip files marked nodump",
      "  --exclude-vcs        skip version-control files and directories",
      "  --exclude-backups    skip editor backups (*~, #*#, .#*)",
      "  --exclude-caches     skip the contents of directories with a CACHEDIR.TAG",
      "  --one-file-system    stay on the file systems of the operands",
      "  --wildcards, --no-wildcards  patterns after it are shell patterns / literal names",
      "  --anchored, --no-anchored    patterns after it match from the start / any element",
      "Names:",
      "  -C, --directory, --cd DIR  change to DIR first",
      "  -s, --transform, --xform /REGEX/REPLACEMENT/[gps]  rewrite names",
      "  --strip-components N remove N leading name components",
      "  -P, --absolute-paths, --absolute-names, --insecure  keep / and .., write through symlinks",
      "Extraction:",
      "  -k, --keep-old-files  --keep-newer-files  -U, --unlink, --unlink-first",
      "  --skip-old-files     quietly keep existing files and directories",
      "  --overwrite          replace existing files (the default; undoes the three above)",
      "  -m, --modification-time  do not restore modification times",
      "  -p, --preserve-permissions, --same-permissions; --no-same-permissions",
      "  --same-owner; --no-same-owner; --numeric-owner",
      "  -O, --to-stdout      data to standard output",
      "  -S                   restore sparse files with holes",
      "  --chroot             chroot to the current directory before extracting",
      "Metadata (create and extract):",
      "  --no-xattrs, --no-acls, --no-fflags  leave out extended attributes, ACLs, file flags",
      "  --xattrs, --acls     keep them (the default; on extraction also when not root)",
      "  --selinux            keep the security.selinux attribute too",
      "Creation:",
      "  -L, --dereference    follow symbolic links   -H  follow them on the command line",
      "  -h                   same as -L (alone: this help)",
      "  -l, --check-links    warn when links of a file are missing",
      "  --sparse             store the holes of sparse files (pax); on extract, as -S",
      "  --reproducible       same bytes from the same files (sorted, owner root, SOURCE_DATE_EPOCH)",
      "  --sort none|name|inode  order of each directory's members",
      "  --mtime DATE|FILE, --clamp-mtime  set (or only lower) modification times",
      "  --owner NAME[:UID], --group NAME[:GID], --mode CHANGES  override them",
      "  --numeric-owner      on create: no user or group names",
      "Other:",
      "  -v, --verbose  -w, --interactive, --confirmation  --totals  --help  --version",
      "  --full-time, --utc   full dates in the long listing; in UTC",
      "  --progress[=plain]   status line on a terminal (plain: a line every few seconds)",
  };
  tofe_print_long_help("quill", help_lines);
  // Ends the process, which is how this function keeps its [[noreturn]] promise.
  version();
}

void version() {
  std::printf("quill %s - %s\n", quill_version, tote_version());
  std::exit(0);
}

}  // namespace

// Order matters throughout: the signal handler and program name first, then the defaults, then the
// options that modify them, and the checks last. On return the mode is set and the options fit it.
void quill_parse_command_line(quill *q, int argc, char **argv) {
  *q = quill{};
  q->tape_fd = -1;
  scan_flags flags;

  // Comes first because the default action of SIGUSR1 ends the process; from here on an early
  // progress request is merely noted.
  install_progress_signal();
  // Set before anything below can print a message; an empty argument list is covered by the
  // fallback name.
  tofe_set_progname(argc > 0 ? argv[0] : nullptr, "quill");
  // Read once, so that all relative dates on one command line are measured from the same moment.
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Not fatal: after a failed call the program carries on in the locale it started with.
  if (std::setlocale(LC_ALL, "") == nullptr)
    tofe_warnc(0, "Failed to set default locale");
  q->user_uid = geteuid();

  const char *tape = std::getenv("TAPE");
  q->tape_name = tape != nullptr ? tape : default_tape;
  // TAPE may be "-" with the same meaning as "-f -".
  if (tape != nullptr && std::strcmp(tape, "-") == 0)
    q->tape_name = nullptr;
  // False whenever TAPE is set, even to /dev/tape, so a name chosen through the environment is not
  // dropped for lack of a device.
  flags.tape_defaulted = tape == nullptr;

  // The starting point for every user. -m and -P take bits away from it, and other options add to
  // it.
  q->extract_flags = TOTE_EXTRACT_TIME | TOTE_EXTRACT_SECURE_SYMLINKS |
                     TOTE_EXTRACT_SECURE_NODOTDOT;
  // Root restores owners and full metadata unless told otherwise, for instance by --no-same-owner
  // or --no-same-permissions.
  if (q->user_uid == 0)
    q->extract_flags |= TOTE_EXTRACT_OWNER | TOTE_EXTRACT_PERM |
                        TOTE_EXTRACT_ACL | TOTE_EXTRACT_XATTR |
                        TOTE_EXTRACT_FFLAGS;

  // The scanner advances both fields, so after the scan they describe the words it has not
  // consumed.
  q->argc = argc;
  q->argv = argv;
  scan_options(q, now, flags);
  check_options(q, flags);
}

namespace {

// Runs the chosen mode and the final clean-up; returns the exit status.
int quill_run_mode(quill *q) {
  // Needs no default case: check_options() has refused a missing mode, and set_mode() is only ever
  // given these six letters.
  switch (q->mode) {
    case 'c':
      tar_mode_c(q);
      break;
    case 'r':
      tar_mode_r(q);
      break;
    case 't':
      tar_mode_t(q);
      break;
    case 'u':
      tar_mode_u(q);
      break;
    case 'x':
      tar_mode_x(q);
      break;
    case 'd':
      tar_mode_d(q);
      break;
  }
  // Must come before the closing warning: it removes the status line and the diagnostic hook. If
  // no progress is running it returns at once.
  progress_end();
  tofe_cleanup_exclusions(&q->matching);
  cleanup_substitution(q);
  // A recorded error outranks differences: its status is returned even if -d also found some.
  // Differences alone give 1 without this warning, and a clean run gives 0.
  if (q->exit_status != 0)
    tofe_warnc(0, "Error exit delayed from previous errors.");
  // Differences found by -d are the answer, not an error.
  return q->exit_status != 0 ? q->exit_status : (q->differences_found ? 1 : 0);
}

}  // namespace

// The record lives in this frame, so everything it owns lasts until the mode has finished and the
// exit status has been worked out.
int quill_main(int argc, char **argv) {
  quill q;
  quill_parse_command_line(&q, argc, argv);
  return quill_run_mode(&q);
}
