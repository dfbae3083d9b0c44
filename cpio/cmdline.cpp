// wren's command line: the option scanner, owner specifications, the
// usage, help and version texts, and main's checks and mode dispatch.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "wren.h"

namespace {

// A letter followed by ":" takes an argument. cpio_getopt looks letters up here, and "W:" is never
// returned as such: its argument is scanned again as a long option.
const char short_options[] = "0AaBC:cdE:F:f:H:hI:iJjLlmnO:opR:rtuvW:yZz";

// One long option. `code` is what the scanner returns: the short letter where one exists, so that
// both spellings reach the same case in wren_main, or else an OPTION_ constant.
struct long_option {
  const char *name;
  bool required;
  int code;
};

// scan_long walks this table up to the null name, so the last row must stay last.
const long_option cpio_longopts[] = {
    {"acls", false, OPTION_ACLS},
    {"create", false, 'o'},
    {"extract", false, 'i'},
    {"file", true, 'F'},
    {"format", true, 'H'},
    {"help", false, 'h'},
    {"insecure", false, OPTION_INSECURE},
    {"link", false, 'l'},
    {"list", false, 't'},
    {"lz4", false, OPTION_LZ4},
    {"lzma", false, OPTION_LZMA},
    {"make-directories", false, 'd'},
    {"no-acls", false, OPTION_NO_ACLS},
    {"no-fflags", false, OPTION_NO_FFLAGS},
    {"no-preserve-owner", false, OPTION_NO_PRESERVE_OWNER},
    {"no-xattrs", false, OPTION_NO_XATTRS},
    {"null", false, '0'},
    {"numeric-uid-gid", false, 'n'},
    {"owner", true, 'R'},
    {"pass-through", false, 'p'},
    {"preserve-modification-time", false, 'm'},
    {"preserve-owner", false, OPTION_PRESERVE_OWNER},
    {"quiet", false, OPTION_QUIET},
    {"selinux", false, OPTION_SELINUX},
    {"threads", true, OPTION_THREADS},
    {"unconditional", false, 'u'},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xattrs", false, OPTION_XATTRS},
    {"xz", false, 'J'},
    {"zstd", false, OPTION_ZSTD},
    {nullptr, false, 0},
};

using scan_state = cpio_scan_state;

// Resolves the long option in scan_word, for both "--name" and "-W name"; `prefix` only serves the
// messages. Returns the row's code with any value in cpio->argument, or '?' after a warning.
int scan_long(struct cpio *cpio, const char *prefix) {
  // Set before any return. After -W the state is still short_opts and scan_word points at the long
  // name, whose letters would otherwise be scanned next as short options.
  cpio->scan_state = scan_state::next_word;
  std::string name;
  // Only the first "=" splits, so "--file=a=b" gives the value "a=b". "--file=" gives an empty
  // value, which still counts as given.
  const char *equals = std::strchr(cpio->scan_word, '=');
  if (equals != nullptr) {
    name.assign(cpio->scan_word, static_cast<size_t>(equals - cpio->scan_word));
    cpio->argument = equals + 1;
  } else {
    name = cpio->scan_word;
  }
  // `match` is the latest row that fits and `second` the one before it. "--no" fits four rows, and
  // the warning names the last two, --no-xattrs and --no-preserve-owner.
  const long_option *match = nullptr;
  const long_option *second = nullptr;
  for (const long_option *row = cpio_longopts; row->name != nullptr; ++row) {
    // Comparing only as many characters as were typed is what allows abbreviations: "--verb" finds
    // "verbose".
    if (std::strncmp(row->name, name.c_str(), name.size()) != 0) continue;
    second = match;
    match = row;
    // A name typed in full wins at once, even over an earlier row that merely begins with it.
    if (std::strlen(row->name) == name.size()) {
      second = nullptr;
      break;
    }
  }
  if (match == nullptr) {
    tofe_warnc(0, "Option %s%s is not supported", prefix, cpio->scan_word);
    return '?';
  }
  if (second != nullptr) {
    tofe_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", prefix, cpio->scan_word,
               match->name, second->name);
    return '?';
  }
  if (match->required) {
    // Without "=", the next word is the value, even when it starts with "-". It is consumed here
    // so that the scan resumes after it.
    if (cpio->argument == nullptr) {
      if (cpio->argc <= 0) {
        tofe_warnc(0, "Option %s%s requires an argument", prefix, match->name);
        return '?';
      }
      cpio->argument = *cpio->argv;
      ++cpio->argv;
      --cpio->argc;
    }
  } else if (cpio->argument != nullptr) {
    // Reached for input such as "--list=x".
    tofe_warnc(0, "Option %s%s does not allow an argument", prefix, match->name);
    return '?';
  }
  return match->code;
}

}  // namespace

// Returns the next option's code, '?' for a bad option, or -1 at the end of the options. State is
// kept in the struct between calls, because one word such as "-itv" yields several options. After
// -1, argc and argv stand at the first operand.
int cpio_getopt(struct cpio *cpio) {
  // Cleared on each call, so that an option without a value never shows the previous option's.
  cpio->argument = nullptr;
  for (;;) {
    switch (cpio->scan_state) {
      case scan_state::start:
        // Skips the program name; an empty argument vector is left as it is.
        if (cpio->argc > 0) {
          ++cpio->argv;
          --cpio->argc;
        }
        cpio->scan_state = scan_state::next_word;
        break;
      case scan_state::next_word: {
        // The first word without a leading "-" ends the scan and stays in argv. Options are not
        // looked for after operands: in "-i foo -v", "-v" is a pattern.
        if (cpio->argc <= 0 || cpio->argv[0] == nullptr || cpio->argv[0][0] != '-') return -1;
        const char *word = cpio->argv[0];
        ++cpio->argv;
        --cpio->argc;
        // The "--" has already been consumed, so it does not become an operand.
        if (std::strcmp(word, "--") == 0) return -1;
        if (word[1] == '-') {
          cpio->scan_word = word + 2;
          return scan_long(cpio, "--");
        }
        // For a lone "-" this is the empty string, and the next state moves straight on to the
        // following word.
        cpio->scan_word = word + 1;
        cpio->scan_state = scan_state::short_opts;
        break;
      }
      case scan_state::short_opts: {
        char letter = *cpio->scan_word;
        if (letter == '\0') {
          cpio->scan_state = scan_state::next_word;
          break;
        }
        ++cpio->scan_word;
        // ":" is kept out of the lookup because strchr would find the argument markers in the
        // table.
        const char *spec = letter != ':' ? std::strchr(short_options, letter) : nullptr;
        if (spec == nullptr) return '?';
        if (spec[1] != ':') return letter;
        const char *text;
        // The rest of the word is the value if there is any, otherwise the next word is. "-oHnewc"
        // gives 'o', then 'H' with "newc"; "-H newc" means the same.
        if (*cpio->scan_word != '\0') {
          text = cpio->scan_word;
        } else if (cpio->argc > 0) {
          text = cpio->argv[0];
          ++cpio->argv;
          --cpio->argc;
        } else {
          tofe_warnc(0, "Option -%c requires an argument", letter);
          cpio->scan_state = scan_state::next_word;
          return '?';
        }
        // "-W owner=root" is handled as "--owner=root". scan_long may still take a further word,
        // as in "-W owner root".
        if (letter == 'W') {
          cpio->scan_word = text;
          return scan_long(cpio, "-W ");
        }
        cpio->scan_state = scan_state::next_word;
        cpio->argument = text;
        return letter;
      }
      case scan_state::long_opt:
        return scan_long(cpio, "--");
    }
  }
}

// Accepts plain digits only, with no sign or blanks, and both bounds are inclusive. On failure
// *value is left untouched.
bool parse_decimal(const char *text, int64_t low, int64_t high, int64_t *value) {
  if (text == nullptr || *text == '\0') return false;
  int64_t v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Tested before multiplying, so v never overflows. With v at 922337203685477580, a next digit
    // of 7 gives exactly INT64_MAX and passes; for 8 the limit drops to 922337203685477579 and the
    // text is refused.
    if (v > (INT64_MAX - (*p - '0')) / 10) return false;
    v = v * 10 + (*p - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

namespace {

// Ids are unsigned 32-bit; the all-ones value means "no id" to the system.
constexpr int64_t kMaxId = 0xfffffffeLL;

// `gid` may be null when the login group is not wanted. The ids are copied out at once, since
// getpwnam's result can be overwritten by a later lookup.
bool find_user(const std::string &name, int64_t *uid, int64_t *gid) {
  struct passwd *pw = getpwnam(name.c_str());
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  if (gid != nullptr) *gid = pw->pw_gid;
  return true;
}

}  // namespace

// Returns null on success or an error text, with -1 in *uid or *gid for a part not given. "root"
// sets the user only, "root:" adds root's login group, ":wheel" sets the group only. The text may
// sit in a static buffer: the caller must not free it, and the next failure overwrites it.
const char *owner_parse(const char *spec, int64_t *uid, int64_t *gid) {
  static char message[128];
  *uid = -1;
  *gid = -1;
  if (spec == nullptr || *spec == '\0') return "Invalid empty user/group spec";

  // A ":" always separates user and group, so user names may contain
  // dots.  Without one, a "." separates them only when the whole text is
  // not a user name.
  std::string user;
  const char *group = nullptr;
  bool separated = false;
  const char *colon = std::strchr(spec, ':');
  if (colon != nullptr) {
    user.assign(spec, static_cast<size_t>(colon - spec));
    group = colon + 1;
    separated = true;
  } else if (spec[0] == '.') {
    // ".wheel" means the same as ":wheel".
    group = spec + 1;
    separated = true;
  } else {
    const char *dot = std::strchr(spec, '.');
    int64_t ignored = 0;
    // This lookup only decides how to read the dot; the uid it stores is reset below and looked up
    // again. "john.staff" stays whole if such a user exists, otherwise it becomes user "john" and
    // group "staff".
    if (dot != nullptr && !find_user(spec, uid, nullptr) &&
        !parse_decimal(spec, 0, kMaxId, &ignored)) {
      user.assign(spec, static_cast<size_t>(dot - spec));
      group = dot + 1;
      separated = true;
    } else {
      user = spec;
    }
    *uid = -1;
  }

  if (!user.empty()) {
    // The login group is filled in only when a separator was present; a group named after the
    // separator replaces it below.
    if (!find_user(user, uid, separated ? gid : nullptr)) {
      int64_t id = 0;
      // Names are tried before numbers, so a user actually called "1000" wins over the id 1000.
      // The highest number accepted is 4294967294.
      if (!parse_decimal(user.c_str(), 0, kMaxId, &id)) {
        std::snprintf(message, sizeof message, "Couldn't lookup user ``%s''", user.c_str());
        *uid = *gid = -1;
        return message;
      }
      *uid = id;
    }
  }
  // An empty group, as in "root:", keeps the login group found above.
  if (group != nullptr && *group != '\0') {
    struct group *gr = getgrnam(group);
    if (gr != nullptr) {
      *gid = gr->gr_gid;
    } else {
      int64_t id = 0;
      if (!parse_decimal(group, 0, kMaxId, &id)) {
        std::snprintf(message, sizeof message, "Couldn't lookup group ``%s''", group);
        *uid = *gid = -1;
        return message;
      }
      *gid = id;
    }
  }
  return nullptr;
}

// Does not return: it exits with status 1. wren_main relies on that after a bad option or owner.
void usage() {
  static const char *const usage_lines[] = {
      "Brief Usage:",
      "  List:    %p -it < archive",
      "  Extract: %p -i < archive",
      "  Create:  %p -o < filenames > archive",
      "  Help:    %p --help",
  };
  tofe_print_help_lines(stderr, usage_lines);
  std::exit(1);
}

// Does not return either, because version() at its end exits with status 0.
void long_help() {
  static const char *const text[] = {
      "First option must be a mode specifier:",
      "  -i Input  -o Output  -p Pass",
      "Common Options:",
      "  -v    Verbose",
      "Create: %p -o [options]  < [list of files] > [archive]",
      "  -J,-y,-z,--lzma  Compress archive with xz/bzip2/gzip/lzma",
      "  --format {odc|newc|ustar}  Select archive format",
      "List: %p -it < [archive]",
      "Extract: %p -i [options] < [archive]",
      "",
      "All options (long names may be abbreviated; -W name is --name):",
      "Modes:",
      "  -o, --create   -i, --extract   -t, --list   -p, --pass-through",
      "Archive:",
      "  -F, -I, -O, --file FILE  archive instead of standard input/output",
      "  -H, --format NAME    odc newc ustar pax zip ...; -c same as -H odc",
      "  -A                   append (refused)   -B  5120-byte blocks   -C N  N-byte blocks",
      "Compression:",
      "  -z  gzip   -j, -y  bzip2   -J, --xz  xz   --lzma  lzma   -Z  compress",
      "  --zstd  zstd   --lz4  lz4",
      "  --threads N          N threads (0: one per core, the default; 1: single-threaded)",
      "Selection:",
      "  -E FILE  patterns from FILE   -f PATTERN  skip matches   -0, --null  NUL-separated",
      "  -L                   follow symbolic links",
      "Extraction:",
      "  -d, --make-directories  -u, --unconditional  -m, --preserve-modification-time",
      "  -a  restore access times   -l, --link  link instead of copying (pass)",
      "  -R, --owner USER[:GROUP]  --preserve-owner  --no-preserve-owner",
      "  -r  rename interactively   --insecure  allow absolute names, .. and symlinks",
      "  --xattrs, --acls     read attributes (and ACLs, the default); -p copies them",
      "  --selinux            with the security.selinux attribute",
      "  --no-acls, --no-fflags, --no-xattrs  leave out ACLs, file flags, attributes",
      "Other:",
      "  -v, --verbose  -n, --numeric-uid-gid  --quiet  -h, --help  --version",
  };
  tofe_print_long_help("wren", text);
  version();
}

void version() {
  std::printf("wren %s -- %s\n", WREN_VERSION, tote_version());
  std::exit(0);
}

// Sets the defaults, applies the options in command-line order, checks that they fit together and
// runs one mode. The result is the process's exit status.
int wren_main(int argc, char **argv) {
  struct cpio record;
  struct cpio *cpio = &record;
  tofe_set_progname(argc > 0 ? argv[0] : nullptr, "wren");
  // Names in archives are converted through the locale's encoding.
  std::setlocale(LC_ALL, "");
  // -1 means no override. Zero could not serve as the mark, since it is root's id; the modes test
  // for >= 0.
  cpio->uid_override = -1;
  cpio->gid_override = -1;
  cpio->argc = argc;
  cpio->argv = argv;
  // The defaults are the restrictive ones, and options clear bits from them: -d, -u and --insecure
  // each lift a refusal.
  cpio->extract_flags = TOTE_EXTRACT_NO_AUTODIR | TOTE_EXTRACT_NO_OVERWRITE_NEWER |
                        TOTE_EXTRACT_SECURE_SYMLINKS | TOTE_EXTRACT_SECURE_NODOTDOT |
                        TOTE_EXTRACT_PERM | TOTE_EXTRACT_FFLAGS | TOTE_EXTRACT_ACL;
  // Ownership is restored by default only for root. This comes before the option loop so that
  // --preserve-owner and --no-preserve-owner can override it.
  if (geteuid() == 0) cpio->extract_flags |= TOTE_EXTRACT_OWNER;
  cpio->bytes_per_block = 512;

  int opt;
  while ((opt = cpio_getopt(cpio)) != -1) {
    switch (opt) {
      case '0': cpio->option_null = 1; break;
      case 'A': cpio->option_append = 1; break;
      case 'a': cpio->option_atime_restore = 1; break;
      case 'B': cpio->bytes_per_block = 5120; break;
      case 'C': {
        int64_t size = 0;
        // The INT_MAX bound keeps the cast to int below from losing anything.
        if (!parse_decimal(cpio->argument, 1, INT_MAX, &size))
          tofe_errc(1, 0, "Invalid blocksize %s", cpio->argument);
        cpio->bytes_per_block = static_cast<int>(size);
        break;
      }
      case 'c': cpio->format = "odc"; break;
      case 'd': cpio->extract_flags &= ~TOTE_EXTRACT_NO_AUTODIR; break;
      case 'E':
        // Uses option_null as it stands at this point, so -0 affects a pattern file only when it
        // comes before -E.
        if (tofe_include_from_file(&cpio->matching, cpio->argument, cpio->option_null) != 0)
          tofe_errc(1, 0, "Error : %s", cpio->argument);
        break;
      case 'I':
        // -I, -O and -F share one file name, and the last one given wins. The extra flag lets the
        // checks after the loop tie -I to -i and -O to -o.
        cpio->option_input_file = 1;
        cpio->filename = cpio->argument;
        break;
      case 'O':
        cpio->option_output_file = 1;
        cpio->filename = cpio->argument;
        break;
      case 'F': cpio->filename = cpio->argument; break;
      case 'f':
        if (tofe_exclude(&cpio->matching, cpio->argument) != 0)
          tofe_errc(1, 0, "Couldn't exclude %s", cpio->argument);
        break;
      case 'H': cpio->format = cpio->argument; break;
      // Needs no break, as long_help() exits.
      case 'h': long_help();
      case 'i':
        // Any second mode letter is refused, even the same one again.
        if (cpio->mode != 0) tofe_errc(1, 0, "Cannot use both -i and -%c", cpio->mode);
        cpio->mode = 'i';
        break;
      case 'J':
      case 'j':
      case 'y':
      case 'Z':
      case 'z':
      case OPTION_LZMA:
      case OPTION_ZSTD:
      // The code is stored as a char and compared with the same constants in mode_out, so each
      // OPTION_ value used here must fit in a char.
      case OPTION_LZ4: cpio->compress = static_cast<char>(opt); break;
      case OPTION_THREADS: {
        const char *count = cpio->argument != nullptr ? cpio->argument : "";
        // One to four digits, so at most 9999. The count stays text, such as "threads=4", because
        // the library takes it as an option string.
        if (count[0] == '\0' || std::strspn(count, "0123456789") != std::strlen(count) ||
            std::strlen(count) > 4)
          tofe_errc(1, 0, "Invalid --threads value: %s", count);
        cpio->thread_option = std::string("threads=") + count;
        break;
      }
      case 'L': cpio->option_follow_links = 1; break;
      case 'l': cpio->option_link = 1; break;
      case 'm': cpio->extract_flags |= TOTE_EXTRACT_TIME; break;
      case 'n': cpio->option_numeric_uid_gid = 1; break;
      case 'o':
        if (cpio->mode != 0) tofe_errc(1, 0, "Cannot use both -o and -%c", cpio->mode);
        cpio->mode = 'o';
        break;
      case 'p':
        if (cpio->mode != 0) tofe_errc(1, 0, "Cannot use both -p and -%c", cpio->mode);
        cpio->mode = 'p';
        // Names given to pass mode may contain "..", as in "../x", so this refusal is lifted.
        cpio->extract_flags &= ~TOTE_EXTRACT_SECURE_NODOTDOT;
        break;
      case 'R': {
        int64_t uid = -1, gid = -1;
        const char *message = owner_parse(cpio->argument, &uid, &gid);
        if (message != nullptr) {
          tofe_warnc(0, "%s", message);
          usage();
        }
        // Only the parts given are stored, so "-R root -R :wheel" sets both.
        if (uid != -1) cpio->uid_override = uid;
        if (gid != -1) cpio->gid_override = gid;
        break;
      }
      case 'r': cpio->option_rename = 1; break;
      case 't': cpio->option_list = 1; break;
      case 'u': cpio->extract_flags &= ~TOTE_EXTRACT_NO_OVERWRITE_NEWER; break;
      case 'v': cpio->verbose++; break;
      case OPTION_INSECURE:
        // Also read by destination_of, which then leaves leading "/" characters on names and link
        // targets.
        cpio->option_insecure = 1;
        cpio->extract_flags &= ~(TOTE_EXTRACT_SECURE_SYMLINKS | TOTE_EXTRACT_SECURE_NODOTDOT);
        break;
      case OPTION_NO_PRESERVE_OWNER: cpio->extract_flags &= ~TOTE_EXTRACT_OWNER; break;
      case OPTION_PRESERVE_OWNER: cpio->extract_flags |= TOTE_EXTRACT_OWNER; break;
      case OPTION_QUIET: cpio->quiet = 1; break;
      // Attributes, ACLs and file flags: read in -o and -p, restored in -p
      // (extended attributes only when asked for).
      case OPTION_XATTRS:
      case OPTION_SELINUX:
        // The metadata options change two masks: copy-out uses only read_metadata, copy-in only
        // extract_flags, and pass mode both.
        cpio->read_metadata |= opt == OPTION_XATTRS ? TOTE_READ_DISK_XATTRS : TOTE_READ_DISK_SELINUX;
        cpio->extract_flags |= TOTE_EXTRACT_XATTR;
        break;
      case OPTION_NO_XATTRS:
        cpio->read_metadata &= ~TOTE_READ_DISK_XATTRS;
        cpio->extract_flags &= ~TOTE_EXTRACT_XATTR;
        break;
      case OPTION_ACLS:
        cpio->read_metadata |= TOTE_READ_DISK_ACLS;
        cpio->extract_flags |= TOTE_EXTRACT_ACL;
        break;
      case OPTION_NO_ACLS:
        cpio->read_metadata &= ~TOTE_READ_DISK_ACLS;
        cpio->extract_flags &= ~TOTE_EXTRACT_ACL;
        break;
      case OPTION_NO_FFLAGS:
        cpio->read_metadata &= ~TOTE_READ_DISK_FFLAGS;
        cpio->extract_flags &= ~TOTE_EXTRACT_FFLAGS;
        break;
      case OPTION_VERSION: version();
      // The scanner's '?' ends up here.
      default: usage();
    }
  }

  // -t alone implies -i. This has to precede the checks below, or "-t -I file" would be refused
  // for lack of -i.
  if (cpio->option_list && cpio->mode == 0) cpio->mode = 'i';
  if (cpio->option_list && cpio->mode != 'i') tofe_errc(1, 0, "Option -t requires -i");
  if (cpio->option_numeric_uid_gid && !cpio->option_list)
    tofe_errc(1, 0, "Option -n requires -it");
  if (cpio->format != nullptr && cpio->mode != 'o') tofe_errc(1, 0, "Option --format requires -o");
  if (cpio->option_link && cpio->mode != 'p') tofe_errc(1, 0, "Option -l requires -p");
  if (cpio->option_input_file && cpio->mode != 'i') tofe_errc(1, 0, "Option -I requires -i");
  if (cpio->option_output_file && cpio->mode != 'o') tofe_errc(1, 0, "Option -O requires -o");

  switch (cpio->mode) {
    case 'i':
      // In copy-in and list, the remaining words are patterns that select members.
      while (cpio->argc > 0 && *cpio->argv != nullptr) {
        if (tofe_include(&cpio->matching, *cpio->argv) != 0)
          tofe_errc(1, 0, "Couldn't include %s", *cpio->argv);
        --cpio->argc;
        ++cpio->argv;
      }
      if (cpio->option_list)
        mode_list(cpio);
      else
        mode_in(cpio);
      break;
    case 'o':
      // Filled in only now: a default set earlier would trip the check that --format requires -o.
      if (cpio->format == nullptr) cpio->format = "odc";
      mode_out(cpio);
      break;
    case 'p':
      // The empty string is refused too, because mode_pass looks at the last character of the
      // target.
      if (cpio->argc <= 0 || *cpio->argv == nullptr || **cpio->argv == '\0')
        tofe_errc(1, 0, "-p mode requires a target directory");
      mode_pass(cpio, *cpio->argv);
      break;
    default:
      tofe_errc(1, 0, "Must specify at least one of -i, -o, or -p");
  }

  // The modes consult the patterns for each member, so they are released only afterwards.
  tofe_cleanup_exclusions(&cpio->matching);
  // Set to 1 by failures that let the run continue; fatal ones exit without coming back here.
  return cpio->return_value;
}
