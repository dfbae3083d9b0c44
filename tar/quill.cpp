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
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "quill.h"
#include "tofe.h"

#include "getdate.h"

namespace {

constexpr const char quill_version[] = TOTE_VERSION_DOTTED;
constexpr const char default_tape[] = "/dev/tape";

// Written only by the signal handler and by need_report().
volatile sig_atomic_t siginfo_occurred = 0;

// Defined further down, next to the other mode and text routines.
void siginfo_handler(int signal_number);
void set_mode(quill *q, char letter);
void only_mode(quill *q, const char *option, const char *allowed_modes);
[[noreturn]] void long_help();
[[noreturn]] void version();

// Strict decimal parsing: digits only, no sign, no trailing text, and no
// value above `limit`.  Returns false when the text is not such a number.
bool parse_count(const char *text, long limit, long &value) {
  if (text == nullptr || *text == '\0')
    return false;
  long result = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    int digit = *p - '0';
    if (result > (limit - digit) / 10)
      return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

// How a recorded compression option is named in messages: "-z", "--lzma".
std::string compression_option_text(char code) {
  if (code == OPTION_LZMA)
    return "--lzma";
  if (code == OPTION_ZSTD)
    return "--zstd";
  if (code == OPTION_LZ4)
    return "--lz4";
  return std::string("-") + code;
}

void set_compression(quill *q, char code) {
  if (q->create_compression != 0)
    tofe_errc(1, 0, "Can't specify both %s and %s",
              compression_option_text(code).c_str(),
              compression_option_text(q->create_compression).c_str());
  q->create_compression = code;
}

void newer_than_file(quill *q, const char *path, bool modification_time) {
  struct stat st;
  if (stat(path, &st) != 0)
    tofe_errc(1, 0, "Can't open file %s", path);
  if (modification_time) {
    q->newer_mtime_sec = st.st_mtim.tv_sec;
    q->newer_mtime_nsec = st.st_mtim.tv_nsec;
  } else {
    q->newer_ctime_sec = st.st_ctim.tv_sec;
    q->newer_ctime_nsec = st.st_ctim.tv_nsec;
  }
}

int64_t date_argument(int64_t now, const char *text) {
  int64_t when = get_date(now, text);
  if (when == -1)
    tofe_errc(1, 0, "Can't parse date '%s'", text);
  return when;
}

struct scan_flags {
  bool option_o = false;
  bool option_h = false;
  bool tape_defaulted = false;   // neither -f nor TAPE named the archive
};

void scan_options(quill *q, int64_t now, scan_flags &flags) {
  quill_option_scanner scanner;
  int opt;
  while ((opt = quill_getopt(q, &scanner)) != -1) {
    const char *arg = q->argument;
    switch (opt) {
      case 'B':
        break;
      case 'b': {
        long blocks = 0;
        if (!parse_count(arg, 8192, blocks) || blocks < 1)
          tofe_errc(1, 0, "Argument to -b is out of range (1..8192)");
        q->bytes_per_block = static_cast<int>(blocks) * 512;
        break;
      }
      case 'C':
        set_chdir(q, arg);
        break;
      case 'c':
      case 'r':
      case 'u':
      case 'x':
        set_mode(q, static_cast<char>(opt));
        break;
      case 't':
        set_mode(q, 't');
        q->verbose++;
        break;
      case 'f':
        q->tape_name = std::strcmp(arg, "-") == 0 ? nullptr : arg;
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
        flags.option_o = true;
        break;
      case 'P':
        q->extract_flags &=
            ~(TOTE_EXTRACT_SECURE_SYMLINKS | TOTE_EXTRACT_SECURE_NODOTDOT);
        q->absolute_paths = true;
        break;
      case 'p':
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
      case OPTION_NO_SAME_OWNER:
        q->extract_flags &= ~TOTE_EXTRACT_OWNER;
        break;
      case OPTION_NO_SAME_PERMISSIONS:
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
        q->create_format = "pax";
        break;
      case OPTION_SAME_OWNER:
        q->extract_flags |= TOTE_EXTRACT_OWNER;
        break;
      case OPTION_STRIP_COMPONENTS: {
        long count = 0;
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
      case OPTION_VERSION:
        version();
      default:
        usage();
    }
  }
}

void check_options(quill *q, const scan_flags &flags) {
  if (q->mode == 0 && flags.option_h)
    long_help();
  if (q->mode == 0)
    tofe_errc(1, 0, "Must specify one of -c, -r, -t, -u, -x");
  if (q->one_file_system)
    only_mode(q, "--one-file-system", "cru");
  if (q->fast_read)
    only_mode(q, "--fast-read", "xt");
  if (q->honor_nodump)
    only_mode(q, "--nodump", "cru");
  if (flags.option_o) {
    switch (q->mode) {
      case 'c':
        q->create_format = "ustar";
        break;
      case 'x':
        q->no_owner = true;
        q->extract_flags &= ~TOTE_EXTRACT_OWNER;
        break;
      default:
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
    only_mode(q, compression_option_text(q->create_compression).c_str(), "cxt");
  if (q->create_format != nullptr)
    only_mode(q, "--format", "cru");
  if (q->symlink_mode != 0) {
    const char text[] = {'-', q->symlink_mode, '\0'};
    only_mode(q, text, "cru");
  }
  if (q->strip_components != 0)
    only_mode(q, "--strip-components", "xt");

  // Writing modes create the archive when it is missing.  The built-in
  // default names a device; when that device is absent, creating a plain
  // file in /dev would hide the mistake, so ask for -f instead.
  if (flags.tape_defaulted && std::strchr("cru", q->mode) != nullptr &&
      q->tape_name != nullptr && std::strcmp(q->tape_name, default_tape) == 0) {
    struct stat st;
    if (stat(default_tape, &st) != 0)
      tofe_errc(1, 0,
                "No archive named and %s does not exist; use -f to name the "
                "archive (-f - for standard output)",
                default_tape);
  }
}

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

void siginfo_handler(int) { siginfo_occurred = 1; }

}  // namespace

int need_report() {
  int requested = siginfo_occurred;
  siginfo_occurred = 0;
  return requested;
}

namespace {

void set_mode(quill *q, char letter) {
  if (q->mode != 0 && q->mode != letter)
    tofe_errc(1, 0, "Can't specify both -%c and -%c", letter, q->mode);
  q->mode = letter;
}

void only_mode(quill *q, const char *option, const char *allowed_modes) {
  if (q->mode == 0 || std::strchr(allowed_modes, q->mode) == nullptr)
    tofe_errc(1, 0, "Option %s is not permitted in mode -%c", option, q->mode);
}

}  // namespace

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
  static const char *const help_lines[] = {
      "First option must be a mode specifier:",
      "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract",
      "Common Options:",
      "  -b #  Use # 512-byte records per I/O block",
      "  -f <filename>  Location of archive (default /dev/tape)",
      "  -v    Verbose",
      "  -w    Interactive",
      "  --threads N  Compress/decompress with N threads (0: one per core, the default)",
      "Create: %p -c [options] [<file> | <dir> | @<archive> | -C <dir> ]",
      "  <file>, <dir>  add these items to archive",
      "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma",
      "  --zstd, --lz4  Compress archive with zstd/lz4",
      "  -a, --auto-compress  Choose the compression from the archive's suffix",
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
  };
  tofe_print_long_help("quill", help_lines);
  version();
}

void version() {
  std::printf("quill %s - %s\n", quill_version, tote_version());
  std::exit(0);
}

}  // namespace

void quill_parse_command_line(quill *q, int argc, char **argv) {
  *q = quill{};
  q->tape_fd = -1;
  scan_flags flags;

  install_progress_signal();
  tofe_set_progname(argc > 0 ? argv[0] : nullptr, "quill");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (std::setlocale(LC_ALL, "") == nullptr)
    tofe_warnc(0, "Failed to set default locale");
  q->user_uid = geteuid();

  const char *tape = std::getenv("TAPE");
  q->tape_name = tape != nullptr ? tape : default_tape;
  flags.tape_defaulted = tape == nullptr;

  q->extract_flags = TOTE_EXTRACT_TIME | TOTE_EXTRACT_SECURE_SYMLINKS |
                     TOTE_EXTRACT_SECURE_NODOTDOT;
  if (q->user_uid == 0)
    q->extract_flags |= TOTE_EXTRACT_OWNER | TOTE_EXTRACT_PERM |
                        TOTE_EXTRACT_ACL | TOTE_EXTRACT_XATTR |
                        TOTE_EXTRACT_FFLAGS;

  q->argc = argc;
  q->argv = argv;
  scan_options(q, now, flags);
  check_options(q, flags);
}

namespace {

// Runs the chosen mode and the final clean-up; returns the exit status.
int quill_run_mode(quill *q) {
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
  }
  tofe_cleanup_exclusions(&q->matching);
  cleanup_substitution(q);
  if (q->exit_status != 0)
    tofe_warnc(0, "Error exit delayed from previous errors.");
  return q->exit_status;
}

}  // namespace

int quill_main(int argc, char **argv) {
  quill q;
  quill_parse_command_line(&q, argc, argv);
  return quill_run_mode(&q);
}
