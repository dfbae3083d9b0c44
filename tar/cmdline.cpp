// quill's option scanner.
//
// Three command-line styles are accepted:
//   old style   the first word without a leading "-" is a cluster of
//               letters whose arguments are the following whole words
//               ('cbf 20 out' is -c, -b 20, -f out);
//   short       "-xvf arch", "-farch", with "-W name=value" as a long option;
//   long        "--name", "--name=value", "--name value"; any unambiguous
//               prefix of a name is accepted.
// Options end at "--" or at the first word that does not begin with "-".
#include <cstring>
#include <string_view>

#include "quill.h"
#include "tofe.h"

namespace {

// A letter followed by ":" takes an argument.
constexpr const char short_options[] =
    "aBb:C:cdf:HhI:JjkLlmN:nOoPpqrSs:T:tUuvW:wX:xyZz";

// One row of the long-option table. The code is what quill_getopt returns: either a short letter,
// so that both spellings reach the caller as the same value ("gzip" and "gunzip" both give 'z'),
// or an OPTION_ constant. An optional argument is taken only after "=", never from the next word.
struct long_option {
  const char *name;
  bool required_argument;
  int code;
  bool optional_argument = false;   // "--name" or "--name=value"
};

// Table order matters: a prefix that matches several rows is reported as
// ambiguous naming the last two, and an exact name stops the search.
constexpr long_option tar_longopts[] = {
    {"absolute-paths", false, 'P'},
    {"acls", false, OPTION_ACLS},
    {"append", false, 'r'},
    {"auto-compress", false, 'a'},
    {"block-size", true, 'b'},
    {"bunzip2", false, 'j'},
    {"bzip", false, 'j'},
    {"bzip2", false, 'j'},
    {"cd", true, 'C'},
    {"check-links", false, OPTION_CHECK_LINKS},
    {"chroot", false, OPTION_CHROOT},
    {"compare", false, 'd'},
    {"compress", false, 'Z'},
    {"confirmation", false, 'w'},
    {"create", false, 'c'},
    {"dereference", false, 'L'},
    {"diff", false, 'd'},
    {"directory", true, 'C'},
    {"exclude", true, OPTION_EXCLUDE},
    {"exclude-backups", false, OPTION_EXCLUDE_BACKUPS},
    {"exclude-caches", false, OPTION_EXCLUDE_CACHES},
    {"exclude-from", true, 'X'},
    {"exclude-vcs", false, OPTION_EXCLUDE_VCS},
    {"extract", false, 'x'},
    {"fast-read", false, 'q'},
    {"file", true, 'f'},
    {"files-from", true, 'T'},
    {"format", true, OPTION_FORMAT},
    {"options", true, OPTION_OPTIONS},
    {"gunzip", false, 'z'},
    {"gzip", false, 'z'},
    {"help", false, OPTION_HELP},
    {"include", true, OPTION_INCLUDE},
    {"interactive", false, 'w'},
    {"insecure", false, 'P'},
    {"keep-newer-files", false, OPTION_KEEP_NEWER_FILES},
    {"keep-old-files", false, 'k'},
    {"list", false, 't'},
    {"lz4", false, OPTION_LZ4},
    {"lzma", false, OPTION_LZMA},
    {"modification-time", false, 'm'},
    {"newer", true, OPTION_NEWER_CTIME},
    {"newer-ctime", true, OPTION_NEWER_CTIME},
    {"newer-ctime-than", true, OPTION_NEWER_CTIME_THAN},
    {"newer-mtime", true, OPTION_NEWER_MTIME},
    {"newer-mtime-than", true, OPTION_NEWER_MTIME_THAN},
    {"newer-than", true, OPTION_NEWER_CTIME_THAN},
    {"nodump", false, OPTION_NODUMP},
    {"no-acls", false, OPTION_NO_ACLS},
    {"no-fflags", false, OPTION_NO_FFLAGS},
    {"norecurse", false, 'n'},
    {"no-recursion", false, 'n'},
    {"no-same-owner", false, OPTION_NO_SAME_OWNER},
    {"no-same-permissions", false, OPTION_NO_SAME_PERMISSIONS},
    {"no-xattrs", false, OPTION_NO_XATTRS},
    {"null", false, OPTION_NULL},
    {"numeric-owner", false, OPTION_NUMERIC_OWNER},
    {"one-file-system", false, OPTION_ONE_FILE_SYSTEM},
    {"posix", false, OPTION_POSIX},
    {"preserve-permissions", false, 'p'},
    {"progress", false, OPTION_PROGRESS, true},
    {"read-full-blocks", false, 'B'},
    {"same-owner", false, OPTION_SAME_OWNER},
    {"same-permissions", false, 'p'},
    {"selinux", false, OPTION_SELINUX},
    {"sparse", false, OPTION_SPARSE},
    {"strip-components", true, OPTION_STRIP_COMPONENTS},
    {"to-stdout", false, 'O'},
    {"threads", true, OPTION_THREADS},
    {"totals", false, OPTION_TOTALS},
    {"uncompress", false, 'Z'},
    {"unlink", false, 'U'},
    {"unlink-first", false, 'U'},
    {"update", false, 'u'},
    {"use-compress-program", true, OPTION_USE_COMPRESS_PROGRAM},
    // Further names for the options above, and the reproducible-archive
    // and listing options.
    {"absolute-names", false, OPTION_ABSOLUTE_NAMES},
    {"anchored", false, OPTION_ANCHORED},
    {"clamp-mtime", false, OPTION_CLAMP_MTIME},
    {"full-time", false, OPTION_FULL_TIME},
    {"group", true, OPTION_GROUP},
    {"mode", true, OPTION_MODE},
    {"mtime", true, OPTION_MTIME},
    {"no-anchored", false, OPTION_NO_ANCHORED},
    {"no-wildcards", false, OPTION_NO_WILDCARDS},
    {"overwrite", false, OPTION_OVERWRITE},
    {"owner", true, OPTION_OWNER},
    {"recursion", false, OPTION_RECURSION},
    {"reproducible", false, OPTION_REPRODUCIBLE},
    {"skip-old-files", false, OPTION_SKIP_OLD_FILES},
    {"sort", true, OPTION_SORT},
    {"transform", true, OPTION_TRANSFORM},
    {"utc", false, OPTION_UTC},
    {"wildcards", false, OPTION_WILDCARDS},
    {"xform", true, OPTION_TRANSFORM},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xattrs", false, OPTION_XATTRS},
    {"xz", false, 'J'},
    {"zstd", false, OPTION_ZSTD},
    {nullptr, false, 0},
};

using scan_state = quill_option_scanner::step;

// Returns the position of `letter` in short_options, or null when it is
// not an option letter.  ":" only marks arguments and is never a letter.
const char *find_short_option(char letter) {
  // strchr counts the terminating NUL as part of the string, so a NUL letter would otherwise be
  // found at the end of short_options. A ":" would match one of the argument marks.
  if (letter == '\0' || letter == ':')
    return nullptr;
  return std::strchr(short_options, letter);
}

// The pointer must be a non-null result of find_short_option. For the last letter in the list
// spec[1] is the terminator, which reads as "no argument".
bool takes_argument(const char *spec) { return spec[1] == ':'; }

// A letter that is no option is named before the usage text follows.
int unknown_letter(char letter) {
  // Bytes outside printable ASCII are shown in octal, so 0x07 is printed as \007. The cast keeps
  // bytes above 0x7f from turning negative where char is signed.
  if (static_cast<unsigned char>(letter) >= 0x20 && static_cast<unsigned char>(letter) < 0x7f)
    tofe_warnc(0, "Unknown option -%c", letter);
  else
    tofe_warnc(0, "Unknown option -\\%03o", static_cast<unsigned char>(letter));
  // Both callers have already stepped past the letter, so the next call goes on with the one after
  // it.
  return '?';
}

// Consumes the next word, returning it, or null when none is left.
const char *take_word(quill *q) {
  // The count is tested first, so argv is not read once the words are used up.
  if (q->argc <= 0 || *q->argv == nullptr)
    return nullptr;
  const char *word = *q->argv;
  ++q->argv;
  --q->argc;
  return word;
}

// Looks at the next word without consuming it, which lets the scanner stop at a non-option word
// and leave it in q->argv for the caller.
const char *peek_word(const quill *q) {
  if (q->argc <= 0)
    return nullptr;
  return *q->argv;
}

// Resolves scanner->word, the text after the prefix, against the table and returns the row's code,
// or '?' after a message. The prefix, "--" or "-W ", serves only the messages.
int scan_long_option(quill *q, quill_option_scanner *scanner, const char *prefix) {
  // Set before anything can fail, so that every return, errors included, resumes at the next word.
  scanner->state = scan_state::next_word;
  const char *opt_word = scanner->word;
  std::string_view word(opt_word);
  std::string_view name = word;
  const char *inline_argument = nullptr;
  // Only the first "=" splits, so "transform=a=b" has the argument "a=b". The argument points into
  // the original word and is not copied. After "file=" it is empty but not null, and so counts as
  // given.
  if (size_t equals = word.find('='); equals != std::string_view::npos) {
    name = word.substr(0, equals);
    inline_argument = opt_word + equals + 1;
  }

  const long_option *match = nullptr;
  const long_option *second_match = nullptr;
  // "ver" matches the rows "verbose" and "version", leaving both pointers set, while "verb" leaves
  // second_match null. An empty name, as in "--=x", is a prefix of every row and so ends up
  // ambiguous.
  for (const long_option *row = tar_longopts; row->name != nullptr; ++row) {
    std::string_view row_name(row->name);
    if (!row_name.starts_with(name))
      continue;
    second_match = match;
    match = row;
    // A row that starts with the name and has the same length is equal to it, so earlier prefix
    // matches no longer count.
    if (row_name.size() == name.size()) {
      second_match = nullptr;
      break;
    }
  }

  if (match == nullptr) {
    tofe_warnc(0, "Option %s%s is not supported", prefix, opt_word);
    return '?';
  }
  // Rows are compared here, not codes: "bz" is refused although "bzip" and "bzip2" both mean 'j'.
  if (second_match != nullptr) {
    tofe_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", prefix,
               opt_word, match->name, second_match->name);
    return '?';
  }
  if (match->required_argument) {
    if (inline_argument == nullptr) {
      // The next word is taken whatever it looks like: "--file -x" makes "-x" the argument.
      inline_argument = take_word(q);
      if (inline_argument == nullptr) {
        tofe_warnc(0, "Option %s%s requires an argument", prefix, match->name);
        return '?';
      }
    }
    q->argument = inline_argument;
  } else if (match->optional_argument) {
    // Null here means that no "=" was given. In "--progress 5" the "5" stays behind as the next
    // word.
    q->argument = inline_argument;
  } else if (inline_argument != nullptr) {
    tofe_warnc(0, "Option %s%s does not allow an argument", prefix,
               match->name);
    return '?';
  }
  return match->code;
}

}  // namespace

// Returns one option per call: its letter or code, '?' after a message, or -1 when the options
// end. The position is kept in the scanner between calls, so the same scanner and q must be passed
// each time. Moving from one state to another loops within the call; only a result leaves it.
int quill_getopt(quill *q, quill_option_scanner *scanner) {
  // Cleared on each call so that an option without an argument does not show the previous one's.
  q->argument = nullptr;
  const char *prefix = "--";
  // These are references, so that assignments below persist in the scanner for the next call.
  scan_state &state = scanner->state;
  const char *&opt_word = scanner->word;

  for (;;) {
    switch (state) {
      case scan_state::start: {
        take_word(q);   // the program name
        const char *word = peek_word(q);
        if (word == nullptr)
          return -1;
        // A word with "-" is left for next_word to take, while an old-style cluster is taken here,
        // since its letters are read from opt_word.
        if (word[0] == '-') {
          state = scan_state::next_word;
        } else {
          state = scan_state::old_style;
          opt_word = take_word(q);
        }
        continue;
      }

      // The letters advance opt_word while their arguments advance q->argv, so each letter that
      // needs an argument gets the next unused word, in the order of the letters. At the end of
      // the cluster, scanning goes on with the ordinary styles.
      case scan_state::old_style: {
        char letter = *opt_word;
        if (letter == '\0') {
          state = scan_state::next_word;
          continue;
        }
        ++opt_word;
        const char *spec = find_short_option(letter);
        if (spec == nullptr)
          return unknown_letter(letter);
        if (takes_argument(spec)) {
          const char *argument = take_word(q);
          if (argument == nullptr) {
            tofe_warnc(0, "Option %c requires an argument", letter);
            return '?';
          }
          q->argument = argument;
        }
        return static_cast<unsigned char>(letter);
      }

      case scan_state::next_word: {
        const char *word = peek_word(q);
        // Tested before the word is taken, so the first non-option word stays for the caller. A
        // "--" is consumed.
        if (word == nullptr || word[0] != '-')
          return -1;
        take_word(q);
        if (std::strcmp(word, "--") == 0)
          return -1;
        // The bare "--" has to be handled above, or it would arrive here as a long option with an
        // empty name.
        if (word[1] == '-') {
          state = scan_state::long_option;
          opt_word = word + 2;
        } else {
          state = scan_state::short_option;
          opt_word = word + 1;
        }
        continue;
      }

      // With "-xvf arch", x and v return with the state unchanged, then f finds opt_word empty and
      // takes "arch". With "-farch" the rest of the word is the argument. A lone "-" has no
      // letters and is passed over.
      case scan_state::short_option: {
        char letter = *opt_word;
        if (letter == '\0') {
          state = scan_state::next_word;
          continue;
        }
        ++opt_word;
        const char *spec = find_short_option(letter);
        if (spec == nullptr)
          return unknown_letter(letter);
        if (!takes_argument(spec))
          return static_cast<unsigned char>(letter);
        const char *argument = opt_word;
        if (*argument == '\0') {
          argument = take_word(q);
          if (argument == nullptr) {
            tofe_warnc(0, "Option -%c requires an argument", letter);
            return '?';
          }
        }
        // The argument of -W is scanned as a long option within the same call, so the caller sees
        // the long option's code and never 'W'. "-W file=a" and "-Wfile a" both give 'f' with the
        // argument "a".
        if (letter == 'W') {
          opt_word = argument;
          prefix = "-W ";
          state = scan_state::long_option;
          continue;
        }
        // The argument used up the rest of the word, so no letters are left in it.
        state = scan_state::next_word;
        q->argument = argument;
        return static_cast<unsigned char>(letter);
      }

      case scan_state::long_option:
        return scan_long_option(q, scanner, prefix);
    }
  }
}
