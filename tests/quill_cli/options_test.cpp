// The effect of quill's options on the option record (in-process), and the
// command-line failures, help, version and usage texts of the built
// program, compared byte for byte.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "quill.h"
#include "test_support.h"

using tote_test::run;
using tote_test::RunOptions;
using tote_test::RunResult;

namespace {

// ---- In-process: the record after scanning and the post-scan checks ---------

struct Parsed {
  // q keeps pointers into argv, and the elements of argv point into the strings of storage, so the
  // three have to live together. Copying a Parsed, or growing storage after parse() has run, would
  // leave q pointing at the wrong memory.
  std::vector<std::string> storage;
  std::vector<char *> argv;
  quill q;
};

// Parses `words` (after the program name) as quill would.  Only for
// command lines that are accepted: a fatal error would end the test.
void parse(Parsed &p, const std::vector<std::string> &words) {
  // Needs a fresh Parsed: storage is replaced here, but argv is only appended to, so a second call
  // on the same object would leave the first call's words at the front.
  p.storage = {"quill"};
  p.storage.insert(p.storage.end(), words.begin(), words.end());
  // Pointers are taken only once storage has its final size, because inserting more words could
  // move the strings and invalidate them.
  for (auto &word : p.storage)
    p.argv.push_back(word.data());
  // The terminating null follows the C convention for argv and is not counted. For {"-x"} argc is
  // 2 while the vector holds 3 elements.
  p.argv.push_back(nullptr);
  quill_parse_command_line(&p.q, static_cast<int>(p.storage.size()), p.argv.data());
}

// Builds from the named constants what a plain -x should give for whoever runs the tests, so the
// expectations hold both for root and for an ordinary user.
int default_extract_flags() {
  int flags = TOTE_EXTRACT_TIME | TOTE_EXTRACT_SECURE_SYMLINKS |
              TOTE_EXTRACT_SECURE_NODOTDOT;
  if (geteuid() == 0)
    flags |= TOTE_EXTRACT_OWNER | TOTE_EXTRACT_PERM | TOTE_EXTRACT_ACL |
             TOTE_EXTRACT_XATTR | TOTE_EXTRACT_FFLAGS;
  return flags;
}

TEST(OptionRecord, DefaultsFollowTheEffectiveUser) {
  Parsed p;
  parse(p, {"-x"});
  EXPECT_EQ(p.q.mode, 'x');
  EXPECT_EQ(p.q.extract_flags, default_extract_flags());
  // Pins the numeric values as well, since the check above would still pass if a constant changed
  // on both sides. 0x03E7 is 0x0304 plus 0x00E3, the five bits that only root gets by default.
  EXPECT_EQ(p.q.extract_flags, geteuid() == 0 ? 0x03E7 : 0x0304);
  EXPECT_EQ(p.q.user_uid, geteuid());
  EXPECT_EQ(p.q.tape_fd, -1);
  EXPECT_EQ(p.q.bytes_per_block, 0);
  // After parsing, argc counts only the operands left over; the program name and the options are
  // gone.
  EXPECT_EQ(p.q.argc, 0);
}

TEST(OptionRecord, ExtractFlagOptions) {
  // The flags that -P drops and those that -p adds are grouped here because each option switches
  // its whole group at once.
  const int secure = TOTE_EXTRACT_SECURE_SYMLINKS | TOTE_EXTRACT_SECURE_NODOTDOT;
  const int perms = TOTE_EXTRACT_PERM | TOTE_EXTRACT_ACL | TOTE_EXTRACT_XATTR |
                    TOTE_EXTRACT_FFLAGS;
  struct Case {
    // Each row gives the change against the defaults: added is set first, then dropped is cleared,
    // so a flag in both would end up off. Rows that drop owner or permission flags remove a
    // default when run as root; for an ordinary user they show that the earlier option was undone.
    std::vector<std::string> words;
    int added;
    int dropped;
  } cases[] = {
      {{"-xk"}, TOTE_EXTRACT_NO_OVERWRITE, 0},
      {{"-xm"}, 0, TOTE_EXTRACT_TIME},
      {{"-xP"}, 0, secure},
      {{"-xp"}, perms, 0},
      {{"-xS"}, TOTE_EXTRACT_SPARSE, 0},
      {{"-xU"}, TOTE_EXTRACT_UNLINK, 0},
      {{"-x", "--keep-newer-files"}, TOTE_EXTRACT_NO_OVERWRITE_NEWER, 0},
      {{"-x", "--same-owner"}, TOTE_EXTRACT_OWNER, 0},
      {{"-x", "--same-owner", "--no-same-owner"}, 0, TOTE_EXTRACT_OWNER},
      {{"-xp", "--no-same-permissions"}, 0, perms},
      {{"-xo", "--same-owner"}, 0, TOTE_EXTRACT_OWNER},   // -o wins after scanning
  };
  for (const Case &c : cases) {
    Parsed p;
    parse(p, c.words);
    // For -xm this is the defaults without TOTE_EXTRACT_TIME; for -xk it is the defaults plus
    // TOTE_EXTRACT_NO_OVERWRITE. The whole word is compared, so an option that disturbs an
    // unrelated flag fails too.
    int expected = (default_extract_flags() | c.added) & ~c.dropped;
    EXPECT_EQ(p.q.extract_flags, expected) << c.words[0];
  }
}

TEST(OptionRecord, RecordedValues) {
  Parsed p;
  // One long command line that mixes an old-style cluster with short and long options. An option
  // that took too many or too few words would shift everything after it, and the operand check at
  // the end would notice.
  parse(p, {"tvf", "a.tar", "-b", "8192", "-C", "a", "-C", "b", "--null",
            "--null", "--numeric-owner", "--totals", "-T", "list", "-q",
            "--options", "gzip:9", "--strip-components", "3", "-O", "pattern"});
  EXPECT_EQ(p.q.mode, 't');
  // A single v gives 2 in list mode, so this field is not simply the number of v's on the command
  // line.
  EXPECT_EQ(p.q.verbose, 2);
  EXPECT_STREQ(p.q.tape_name, "a.tar");
  // The argument counts 512-byte records: 8192 * 512 = 4194304. 8192 is also the largest value
  // that -b accepts.
  EXPECT_EQ(p.q.bytes_per_block, 4194304);
  ASSERT_TRUE(p.q.pending_dir.has_value());
  // A second relative -C is joined to the first instead of replacing it, and the result is held as
  // pending in the record.
  EXPECT_EQ(*p.q.pending_dir, "a/b");
  // Repeats are counted here, so two --null options give 2 and not just a true value.
  EXPECT_EQ(p.q.null_separated, 2);
  EXPECT_EQ(p.q.numeric_owner, 1);
  EXPECT_EQ(p.q.show_totals, 1);
  EXPECT_STREQ(p.q.names_from_file, "list");
  EXPECT_TRUE(p.q.fast_read);
  EXPECT_STREQ(p.q.option_string, "gzip:9");
  EXPECT_EQ(p.q.strip_components, 3);
  EXPECT_TRUE(p.q.to_stdout);
  ASSERT_EQ(p.q.argc, 1);
  EXPECT_STREQ(p.q.argv[0], "pattern");
}

TEST(OptionRecord, CreateOptions) {
  Parsed p;
  // Repeating -c is accepted because both name the same mode; a different second mode is a fatal
  // error, as the failure table shows for -cx.
  parse(p, {"-c", "-c", "-f", "-", "-h", "-z", "--one-file-system", "--nodump",
            "-n", "-l", "--use-compress-program", "zstd", "--posix", "dir"});
  EXPECT_EQ(p.q.mode, 'c');
  // The name "-" is stored as a null pointer, which stands for standard input or output, so code
  // that uses tape_name has to allow for null.
  EXPECT_EQ(p.q.tape_name, nullptr);
  EXPECT_EQ(p.q.symlink_mode, 'L');
  EXPECT_EQ(p.q.create_compression, 'z');
  EXPECT_TRUE(p.q.one_file_system);
  EXPECT_TRUE(p.q.honor_nodump);
  EXPECT_TRUE(p.q.no_subdirs);
  EXPECT_TRUE(p.q.warn_links);
  EXPECT_STREQ(p.q.compress_program, "zstd");
  EXPECT_STREQ(p.q.create_format, "pax");

  Parsed lzma;
  parse(lzma, {"-c", "--lzma", "-f", "-"});
  // Compression is recorded as the option's code. -z has a letter and gives 'z', while --lzma has
  // none and gives its OPTION_ constant.
  EXPECT_EQ(lzma.q.create_compression, OPTION_LZMA);
}

TEST(OptionRecord, OptionOMeansUstarOnCreateAndNoOwnerOnExtract) {
  Parsed create;
  // -o comes before both the mode and --format=pax, yet ustar wins. The meaning of -o can only be
  // settled once the mode is known, so it is applied after scanning and overrides a format given
  // later.
  parse(create, {"-o", "--format=pax", "-c", "-f", "-"});
  EXPECT_STREQ(create.q.create_format, "ustar");
  EXPECT_FALSE(create.q.no_owner);

  Parsed extract;
  parse(extract, {"-xo"});
  EXPECT_TRUE(extract.q.no_owner);
  EXPECT_EQ(extract.q.extract_flags & TOTE_EXTRACT_OWNER, 0);
}

TEST(OptionRecord, TapeComesFromTheEnvironment) {
  setenv("TAPE", "/tmp/some.tar", 1);
  Parsed p;
  parse(p, {"-t"});
  unsetenv("TAPE");
  EXPECT_STREQ(p.q.tape_name, "/tmp/some.tar");

  // No TAPE: the tape device when there is one, else standard input.
  Parsed q;
  parse(q, {"-t"});
  struct stat st;
  if (stat("/dev/tape", &st) == 0)
    EXPECT_STREQ(q.q.tape_name, "/dev/tape");
  else
    EXPECT_EQ(q.q.tape_name, nullptr);

  // "-" in the environment is treated like "-f -", so the result is null even on a machine that
  // has /dev/tape.
  setenv("TAPE", "-", 1);
  Parsed dash;
  parse(dash, {"-t"});
  unsetenv("TAPE");
  EXPECT_EQ(dash.q.tape_name, nullptr);
}

TEST(OptionRecord, NewerThanFileTakesItsTimes) {
  tote_test::TempDir dir;
  tote_test::write_file(dir / "ref", "x");
  struct stat st;
  ASSERT_EQ(stat((dir / "ref").c_str(), &st), 0);
  Parsed p;
  // --newer-than fills the ctime pair and --newer-mtime-than the mtime pair. Nanoseconds are
  // compared too, so a limit cut to whole seconds would fail on most file systems with fine
  // timestamps.
  parse(p, {"-c", "-f", "-", "--newer-than", dir / "ref", "--newer-mtime-than",
            dir / "ref"});
  EXPECT_EQ(p.q.newer_ctime_sec, st.st_ctim.tv_sec);
  EXPECT_EQ(p.q.newer_ctime_nsec, st.st_ctim.tv_nsec);
  EXPECT_EQ(p.q.newer_mtime_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(p.q.newer_mtime_nsec, st.st_mtim.tv_nsec);
}

TEST(OptionRecord, NewerDateIsParsed) {
  // The value is copied at once because the setenv below may invalidate the pointer from getenv.
  // Afterwards old_tz serves only to tell an unset TZ from an empty one.
  const char *old_tz = std::getenv("TZ");
  std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  Parsed p;
  parse(p, {"-t", "--newer", "2009-01-15", "--newer-mtime", "20090116"});
  if (old_tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library caches the zone, so it is told to read TZ again after the restore; otherwise
  // later tests in this process could still run in UTC.
  tzset();
  // Midnight UTC on 2009-01-15 is day 14259 after the epoch, and 14259 * 86400 = 1231977600. The
  // mtime date is one day later, hence 86400 more; using two dates shows that the limits are not
  // mixed up.
  EXPECT_EQ(p.q.newer_ctime_sec, 1231977600);
  EXPECT_EQ(p.q.newer_mtime_sec, 1232064000);
}

TEST(ProgressSignal, FlagIsSetByTheSignalAndClearedByTheReport) {
  Parsed p;
  // Parsing installs the SIGUSR1 handler, so it must come before raise(): the default action of
  // that signal would end the test program.
  parse(p, {"-t"});
  struct sigaction installed;
  // With a null new action, sigaction only reads back the current handler and leaves it in place.
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &installed), 0);
  // Interrupted reads and writes resume instead of failing with EINTR.
  EXPECT_NE(installed.sa_flags & SA_RESTART, 0);
  EXPECT_EQ(need_report(), 0);
  // raise() returns only after the handler has run, so the flag is already set at the next call.
  // need_report() clears what it reads, which gives the sequence 0, 1, 0.
  raise(SIGUSR1);
  EXPECT_EQ(need_report(), 1);
  EXPECT_EQ(need_report(), 0);
}

// ---- The built program --------------------------------------------------------

const std::string usage_text =
    "Usage:\n"
    "  List:    quill -tf <archive-filename>\n"
    "  Extract: quill -xf <archive-filename>\n"
    "  Create:  quill -cf <archive-filename> [filenames...]\n"
    "  Help:    quill --help\n";

// Used twice: as the whole output of --version and as the required last line of the help.
const std::string version_text = "quill 2.8.4 - libtote 2.8.4\n";

// The suffix appears only in the first line. It is empty when the program runs as quill and
// "(quill)" under another name; the example commands use the name alone.
std::string help_text(const std::string &name, const std::string &suffix) {
  return name + suffix + ": manipulate archive files\n"
         "First option must be a mode specifier:\n"
         "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract\n"
         "Common Options:\n"
         "  -b #  Use # 512-byte records per I/O block\n"
         "  -f <filename>  Location of archive (default /dev/tape)\n"
         "  -v    Verbose\n"
         "  -w    Interactive\n"
         "Create: " + name + " -c [options] [<file> | <dir> | @<archive> | -C <dir> ]\n"
         "  <file>, <dir>  add these items to archive\n"
         "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma\n"
         "  --format {ustar|pax|cpio|shar}  Select archive format\n"
         "  --exclude <pattern>  Skip files that match pattern\n"
         "  -C <dir>  Change to <dir> before processing remaining files\n"
         "  @<archive>  Add entries from <archive> to output\n"
         "List: " + name + " -t [options] [<patterns>]\n"
         "  <patterns>  If specified, list only entries that match\n"
         "Extract: " + name + " -x [options] [<patterns>]\n"
         "  <patterns>  If specified, extract only entries that match\n"
         "  -k    Keep (don't overwrite) existing files\n"
         "  -m    Don't restore modification times\n"
         "  -O    Write entries to stdout, don't restore to disk\n"
         "  -p    Restore permissions (including ACLs, owner, file flags)\n";
}

// The help keeps its classic first lines, then lists every option, and
// ends with the version line.
void expect_help(const RunResult &r, const std::string &name, const std::string &suffix) {
  const std::string head = help_text(name, suffix);
  // If the output is shorter than the head, substr returns what there is and the comparison fails
  // without throwing.
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_NE(r.out.find("\nAll options"), std::string::npos);
  // Has to be fatal: with shorter output the subtraction below would wrap around and substr would
  // throw. It leaves only this helper, so the calling test goes on.
  ASSERT_GE(r.out.size(), version_text.size());
  EXPECT_EQ(r.out.substr(r.out.size() - version_text.size()), version_text);
}

// Every run starts without $TAPE unless the test sets it.
RunResult quill_run(const std::vector<std::string> &words, RunOptions options = {}) {
  // try_emplace does nothing when the key exists, so a TAPE entry supplied by the test wins. The
  // options are a by-value copy, and the caller's own are not altered.
  options.env.try_emplace("TAPE", "\x01unset");
  return tote_test::run_quill(words, options);
}

TEST(QuillProgram, HelpAndVersionTexts) {
  // Covers the long and short forms, an abbreviation, help after a mode, and help through -W. All
  // must exit 0 with nothing on standard error, even where no mode is given.
  for (const auto &words : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--he"}, {"-c", "--help"}, {"-W", "help"}}) {
    RunResult r = quill_run(words);
    EXPECT_EQ(r.status, 0) << words[0];
    expect_help(r, "quill", "");
    EXPECT_EQ(r.err, "");
  }
  RunResult v = quill_run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, version_text);
  EXPECT_EQ(v.err, "");
}

TEST(QuillProgram, HelpUnderAnotherNameNamesBoth) {
  tote_test::TempDir dir;
  // A symbolic link runs the same binary under another name, so the name in the texts has to come
  // from how the program was invoked.
  ASSERT_EQ(symlink(tote_test::quill_path().c_str(), (dir / "archiver").c_str()), 0);
  RunResult r = run({dir / "archiver", "--help"});
  EXPECT_EQ(r.status, 0);
  expect_help(r, "archiver", "(quill)");

  RunResult u = run({dir / "archiver", "-Q"});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err, "archiver: Unknown option -Q\n"
                   "Usage:\n"
                   "  List:    archiver -tf <archive-filename>\n"
                   "  Extract: archiver -xf <archive-filename>\n"
                   "  Create:  archiver -cf <archive-filename> [filenames...]\n"
                   "  Help:    archiver --help\n");
}

struct FailureCase {
  std::vector<std::string> words;
  std::string err;   // all of standard error
};

// GoogleTest finds this by argument-dependent lookup and prints the words when a case fails. The
// quotes make an empty argument visible as ''.
void PrintTo(const FailureCase &c, std::ostream *os) {
  for (const auto &word : c.words)
    *os << "'" << word << "' ";
}

class QuillFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(QuillFailure, ExitsOneWithTheMessage) {
  const FailureCase &c = GetParam();
  RunResult r = quill_run(c.words);
  EXPECT_EQ(r.status, 1);
  // Nothing may reach standard output on failure, where it could be taken for archive data.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
}

std::string fatal(const std::string &message) { return "quill: " + message + "\n"; }

// These rows are built during static initialization, in order of definition, so usage_text must
// stay defined above them. In a conflict the later option is named first: "-z -j" reports -j and
// then -z. 18446744073709551636 is 2^64 + 20, which would wrap to a valid 20 if overflow went
// unnoticed. An option may be reported under a related name: -h as -L, and --posix as --format.
const FailureCase failure_cases[] = {
    // Scanner errors print their warning, then the usage.
    {{}, fatal("Must specify one of -c, -r, -t, -u, -x")},
    {{"tf"}, fatal("Option f requires an argument") + usage_text},
    {{"-Q"}, fatal("Unknown option -Q") + usage_text},
    {{"cWf", "format=pax", "out"}, usage_text},
    {{"--new=1"},
     fatal("Ambiguous option --new=1 (matches --newer-than and --newer-mtime-than)") +
         usage_text},
    {{"--verbose=1"}, fatal("Option --verbose does not allow an argument") + usage_text},
    {{"-W", "bogus"}, fatal("Option -W bogus is not supported") + usage_text},
    // Mode and compression conflicts.
    {{"-cx"}, fatal("Can't specify both -x and -c")},
    {{"-z", "-z", "-c"}, fatal("Can't specify both -z and -z")},
    {{"-z", "-j"}, fatal("Can't specify both -j and -z")},
    {{"--lzma", "-J"}, fatal("Can't specify both -J and --lzma")},
    {{"-Z", "--lzma"}, fatal("Can't specify both --lzma and -Z")},
    // Numeric arguments.
    {{"-b", "0"}, fatal("Argument to -b is out of range (1..8192)")},
    {{"-b", "8193"}, fatal("Argument to -b is out of range (1..8192)")},
    {{"-b", "20x"}, fatal("Argument to -b is out of range (1..8192)")},
    {{"-b", "-1"}, fatal("Argument to -b is out of range (1..8192)")},
    {{"-b", ""}, fatal("Argument to -b is out of range (1..8192)")},
    {{"-b", "18446744073709551636"}, fatal("Argument to -b is out of range (1..8192)")},
    {{"-x", "--strip-components", "1x"},
     fatal("Argument to --strip-components is not a valid count: 1x")},
    {{"-x", "--strip-components", "99999999999"},
     fatal("Argument to --strip-components is not a valid count: 99999999999")},
    // Options that the mode does not take, in the order they are checked.
    {{"-th"}, fatal("Option -L is not permitted in mode -t")},
    {{"-t", "--one-file-system"}, fatal("Option --one-file-system is not permitted in mode -t")},
    {{"-c", "--fast-read"}, fatal("Option --fast-read is not permitted in mode -c")},
    {{"-x", "--nodump", "-o"}, fatal("Option --nodump is not permitted in mode -x")},
    {{"-o", "-t"}, fatal("Option -o is not permitted in mode -t")},
    {{"-u", "-o"}, fatal("Option -o is not permitted in mode -u")},
    {{"-x", "-n"}, fatal("Option -n is not permitted in mode -x")},
    {{"-c", "-O"}, fatal("Option -O is not permitted in mode -c")},
    {{"-t", "-U"}, fatal("Option -U is not permitted in mode -t")},
    {{"-u", "--check-links"}, fatal("Option --check-links is not permitted in mode -u")},
    {{"-r", "-j"}, fatal("Option -j is not permitted in mode -r")},
    {{"-u", "--lzma"}, fatal("Option --lzma is not permitted in mode -u")},
    {{"-x", "--format", "pax"}, fatal("Option --format is not permitted in mode -x")},
    {{"-x", "--posix"}, fatal("Option --format is not permitted in mode -x")},
    {{"-t", "-H"}, fatal("Option -H is not permitted in mode -t")},
    {{"-c", "--strip-components", "1"},
     fatal("Option --strip-components is not permitted in mode -c")},
    // Errors in the arguments themselves.
    {{"-c", "--newer-than", "/nonexistent/missing"},
     fatal("Can't open file /nonexistent/missing")},
    {{"-c", "--newer", "not a date at all"}, fatal("Can't parse date 'not a date at all'")},
    {{"-t", "--newer-mtime", "%s%n"}, fatal("Can't parse date '%s%n'")},
    {{"-t", "-s", ""}, fatal("Empty replacement string")},
};

INSTANTIATE_TEST_SUITE_P(Table, QuillFailure, testing::ValuesIn(failure_cases));

TEST(QuillProgram, WithoutArchiveNameStandardInputAndOutputServe) {
  struct stat st;
  // With a tape device present, a missing -f would select the device, so the standard streams
  // would not be used.
  if (stat("/dev/tape", &st) == 0)
    GTEST_SKIP() << "/dev/tape exists here";
  tote_test::TempDir dir;
  tote_test::write_file(dir / "member", "data\n");
  RunResult created = quill_run({"-c", "member"}, tote_test::in_dir(dir.path()));
  EXPECT_EQ(created.status, 0) << created.err;
  // Fatal because the listing below reads these bytes. A tar member takes a 512-byte header block
  // before its data, so a real archive must be larger than that.
  ASSERT_GT(created.out.size(), 512u);
  // Creating must not have left a plain file at the default device path, which could happen when
  // running as root.
  EXPECT_NE(stat("/dev/tape", &st), 0);

  // Feeds the captured archive straight back through standard input, so both default streams are
  // checked with the same bytes.
  RunResult listed = quill_run({"-t"}, tote_test::with_input(created.out));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "member\n");

  // Appending needs a file to seek in.
  RunResult appended = quill_run({"-r", "member"}, tote_test::in_dir(dir.path()));
  EXPECT_EQ(appended.status, 1);
  EXPECT_EQ(appended.err, "quill: Cannot append to stdout.\n");
}

}  // namespace
