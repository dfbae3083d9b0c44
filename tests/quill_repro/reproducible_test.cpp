// quill's reproducible archives: --reproducible over two copies of one
// tree, made a day apart in different directories, gives the same bytes
// for every format and compression; the single options (--sort, --mtime,
// --clamp-mtime, --owner, --group, --mode, --numeric-owner) as Python's
// tarfile and GNU tar read them; pax:!devino and the gzip header.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "quill.h"
#include "test_support.h"

using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::TempDir;
using tote_test::read_file;
using tote_test::run_quill;
using tote_test::sh;
using tote_test::shell_quote;

namespace {

// The instant lies before both stamps used by the byte comparison, 2026-12-20 and 2026-12-21, so
// clamping lowers every member to it. The listing check there spells the same instant as text, so
// the two must change together.
constexpr const char kEpoch[] = "1500000000";   // 2017-07-14 02:40:00 UTC

// A small tree with a subdirectory, a hard link and (unless the format
// has no room for one) a symbolic link, every time set to `stamp` (a
// touch date).  The blob is the same in every copy.
void make_tree(const std::string &root, const std::string &stamp, bool with_link = true) {
  // The touch comes last because creating entries changes the times of the directories that hold
  // them. Its -h stamps the symbolic link itself instead of following it to b, and sub/hard needs
  // no stamp because it shares b's inode. The chmod calls make the listed modes independent of the
  // umask.
  RunResult r = sh("set -e; mkdir -p " + shell_quote(root) + "; cd " + shell_quote(root) +
                   "; mkdir -p sub/deeper empty; printf one > b; printf two > sub/a;"
                   " seq 1 20000 > sub/deeper/blob; ln b sub/hard;" +
                   std::string(with_link ? " ln -s b link;" : " : > link;") +
                   " chmod 644 b sub/a sub/deeper/blob; chmod 755 . sub sub/deeper empty;"
                   " touch -h -d " + shell_quote(stamp) +
                   " b sub/a sub/deeper/blob link sub/deeper sub empty .");
  // A fatal assertion in a helper returns only from the helper, so the calling test still runs on
  // and fails again at its own checks.
  ASSERT_EQ(r.status, 0) << r.err;
}

// Both strings are tested by their first character, so an unused one must be "" and never null.
struct ReproCase {
  const char *format;        // --format value, "" for the default
  const char *compression;   // "", "-z" or "-J"
};

// googletest finds this by argument type and uses it to show the parameter of a failed case: {"",
// "-z"} prints as "default-z" and {"zip", ""} as "zip plain".
void PrintTo(const ReproCase &c, std::ostream *os) {
  *os << (c.format[0] ? c.format : "default") << (c.compression[0] ? c.compression : " plain");
}

class Reproducible : public testing::TestWithParam<ReproCase> {};

// The tree is entered with -C and archived as ".", so member names are relative and the differing
// parent directories cannot reach them.
RunResult create(const ReproCase &c, const std::string &tree, const std::string &archive) {
  std::vector<std::string> args = {"-c", "--reproducible", "-f", archive};
  // The option is left out for "" so that the format quill picks by itself is covered too, beside
  // the named ones.
  if (c.format[0] != '\0')
    args.push_back(std::string("--format=") + c.format);
  if (c.compression[0] != '\0')
    args.push_back(c.compression);
  args.insert(args.end(), {"-C", tree, "."});
  RunOptions options;
  options.env["SOURCE_DATE_EPOCH"] = kEpoch;
  return run_quill(args, options);
}

TEST_P(Reproducible, TwoRunsOverCopiesADayApartWriteTheSameBytes) {
  const ReproCase &c = GetParam();
  TempDir first;
  TempDir second;
  // The second copy is a day younger and sits elsewhere: new inodes, new
  // times, another parent directory.
  const bool with_link = std::string(c.format) != "zip";
  // For zip, link is an empty regular file instead of a symbolic link, which keeps the set of
  // names the same for every format.
  make_tree(first / "tree", "2026-12-20 10:00:00", with_link);
  make_tree(second / "other/place", "2026-12-21 10:00:00", with_link);
  RunResult a = create(c, first / "tree", first / "out");
  RunResult b = create(c, second / "other/place", second / "out");
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const std::string bytes = read_file(first / "out");
  // Two empty files would also compare equal, so the archive must hold something before the
  // comparison means anything.
  ASSERT_FALSE(bytes.empty());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary archives into the log.
  EXPECT_TRUE(bytes == read_file(second / "out")) << "the two archives differ";

  // Both read back: every member there, the clamped time on each.
  RunResult listed = run_quill({"-tv", "--full-time", "--utc", "-f", first / "out"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("sub/deeper/blob"), std::string::npos) << listed.out;
  // Both stamps are in 2026 and no member name contains that text, so a single hit means that a
  // member kept its own time.
  EXPECT_EQ(listed.out.find("2026-"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("2017-07-14 02:40:00"), std::string::npos) << listed.out;
}

// Each row becomes a test of its own, numbered by its position, so a row inserted in the middle
// renumbers those after it.
const ReproCase repro_cases[] = {
    {"", ""},      {"", "-z"},      {"", "-J"},      {"pax", ""},   {"pax", "-z"},
    {"pax", "-J"}, {"ustar", "-z"}, {"cpio", ""},    {"cpio", "-z"}, {"cpio", "-J"},
    {"newc", ""},  {"newc", "-z"},  {"newc", "-J"},  {"zip", ""},   {"zip", "-z"},
    {"zip", "-J"},
};

INSTANTIATE_TEST_SUITE_P(Table, Reproducible, testing::ValuesIn(repro_cases));

// Without SOURCE_DATE_EPOCH, --mtime gives the date.
TEST(ReproducibleOptions, MtimeInsteadOfTheEnvironment) {
  TempDir dir;
  make_tree(dir / "one", "2026-12-20 10:00:00");
  make_tree(dir / "two", "2026-12-21 10:00:00");
  RunOptions options;
  // The hex escape ends at the u, which is no hex digit, so the value is the byte 1 followed by
  // "unset".
  options.env["SOURCE_DATE_EPOCH"] = "\x01unset";
  for (const char *tree : {"one", "two"}) {
    // The date is earlier than both stamps, so the two trees end up with equal times whether it
    // replaces a later time or only caps it.
    RunResult r = run_quill({"-cz", "--reproducible", "--mtime=2020-02-02 00:00:00 UTC", "-f",
                             dir / (std::string(tree) + ".tgz"), "-C", dir / tree, "."},
                            options);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(read_file(dir / "one.tgz") == read_file(dir / "two.tgz"));
}

// What Python's tarfile sees: one line per member, "name uid gid uname
// gname mode mtime", in archive order.
std::string python_members(const std::string &archive) {
  // The script sits in single quotes for the shell, so inside it only double quotes may be used.
  // The "-" printed for an empty user or group name keeps the number of columns fixed.
  RunResult r = sh("python3 -c 'import sys,tarfile\n"
                   "for m in tarfile.open(sys.argv[1]):\n"
                   "  print(m.name, m.uid, m.gid, m.uname or \"-\", m.gname or \"-\","
                   " oct(m.mode), m.mtime)' " + shell_quote(archive));
  // An ASSERT macro returns without a value and so does not compile in a function returning a
  // string; a failure here is recorded and the partial output is still compared.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(ReproducibleOptions, OwnerGroupModeAndTimesAsTarfileReadsThem) {
  TOTE_REQUIRE_PEER_OR_SKIP("python3");
  TempDir dir;
  make_tree(dir / "t", "2020-01-01 00:00:00 UTC");   // 1577836800
  // Only sub/a is moved past 1600000000, the --mtime of the first two cases, while the rest stays
  // at 1577836800. That one file shows the difference between setting all times and clamping.
  RunResult touched = sh("touch -d '2030-01-01 00:00:00 UTC' " + shell_quote(dir / "t/sub/a"));
  ASSERT_EQ(touched.status, 0);
  // The modes start from 0755 for "." and 0644 for the files. With go-w,u+x a file becomes 0744
  // and the directory stays as it was; with a=r,u+w all three pass through 0444 to 0644, so the
  // directory loses its search bits as well.
  struct Case {
    std::vector<std::string> options;
    std::string expected;   // lines for ".", "b" and "sub/a"
  } cases[] = {
      // --mtime alone sets every time; with --clamp-mtime only the later
      // one is lowered.
      {{"--mtime=@1600000000", "--owner=alice:1234", "--group=staff:99", "--mode=go-w,u+x"},
       ". 1234 99 alice staff 0o755 1600000000\n"
       "b 1234 99 alice staff 0o744 1600000000\n"
       "sub/a 1234 99 alice staff 0o744 1600000000\n"},
      {{"--mtime=@1600000000", "--clamp-mtime", "--owner=0", "--group=0", "--mode=a=r,u+w"},
       ". 0 0 root root 0o644 1577836800\n"
       "b 0 0 root root 0o644 1577836800\n"
       "sub/a 0 0 root root 0o644 1600000000\n"},
      // --numeric-owner on create writes no names; a date expression.
      {{"--mtime=2001-09-09 01:46:40 UTC", "--owner=+7", "--group=+8", "--numeric-owner"},
       ". 7 8 - - 0o755 1000000000\n"
       "b 7 8 - - 0o644 1000000000\n"
       "sub/a 7 8 - - 0o644 1000000000\n"},
  };
  for (const Case &c : cases) {
    // With -n a directory operand does not bring in its contents, so the three operands give
    // exactly the three expected lines. The archive is written beside the tree, not in it, and is
    // overwritten by each case.
    std::vector<std::string> args = {"-c", "-n", "--format=pax", "-f", dir / "o.tar"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-C", dir / "t", ".", "b", "sub/a"});
    RunResult r = run_quill(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(python_members(dir / "o.tar"), c.expected) << c.options[0];
  }
}

TEST(ReproducibleOptions, MtimeFromAFileAndBadArguments) {
  TempDir dir;
  make_tree(dir / "t", "2020-01-01 00:00:00 UTC");
  RunResult r = run_quill({"-c", "-f", dir / "o.tar", "--mtime", dir / "t/b", "-C", dir / "t", "sub"});
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult listed = run_quill({"-tv", "--full-time", "--utc", "-f", dir / "o.tar"});
  EXPECT_NE(listed.out.find("2020-01-01 00:00:00 sub/a"), std::string::npos) << listed.out;

  // The second word of each row must be the bad option, because the loop uses words[1] to label a
  // failure. The error text is compared whole, so one more line on standard error also fails the
  // row.
  struct Bad {
    std::vector<std::string> words;
    std::string err;
  } bad[] = {
      {{"-c", "--sort=size", "x"}, "quill: Invalid argument 'size' for --sort (valid: none, name, inode)\n"},
      {{"-c", "--mode=u+q", "x"}, "quill: Invalid mode given on option: u+q\n"},
      {{"-c", "--mode=17777", "x"}, "quill: Invalid mode given on option: 17777\n"},
      {{"-c", "--owner=no-such-user-here", "x"}, "quill: Invalid owner: no-such-user-here\n"},
      {{"-c", "--group=x:1y", "x"}, "quill: Invalid group id: 1y\n"},
      {{"-c", "--mtime=@12ab", "x"}, "quill: Can't parse date '@12ab'\n"},
  };
  for (const Bad &b : bad) {
    RunResult f = run_quill(b.words);
    EXPECT_EQ(f.status, 1) << b.words[1];
    EXPECT_EQ(f.err, b.err);
  }
  // Apart from the variable this command is valid, so the status 1 can only come from the date
  // that does not parse.
  RunOptions bad_epoch;
  bad_epoch.env["SOURCE_DATE_EPOCH"] = "yesterday";
  RunResult e = run_quill({"-c", "--reproducible", "-f", dir / "o.tar", "-C", dir / "t", "b"}, bad_epoch);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "quill: Invalid SOURCE_DATE_EPOCH: yesterday\n");
}

// chmod's symbolic forms as --mode applies them.
TEST(ReproducibleOptions, ModeChangesTable) {
  // The clauses apply from left to right: go-w,u+rw takes 0222 to 0200 and then to 0600. X adds
  // execute only to a directory or to a file that already has an execute bit, so a+X leaves 0644
  // alone but turns 0744 into 0755. In g=u and o+g the right side copies the bits of another
  // class: 0740 becomes 0770, and 0750 becomes 0755.
  struct Case {
    const char *changes;
    mode_t before;
    bool directory;
    mode_t after;
  } cases[] = {
      {"go-w", 0666, false, 0644},       {"u+rw", 0000, false, 0600},
      {"go-w,u+rw", 0222, false, 0600},  {"a=r", 04755, false, 0444},
      {"u=rwx,g=rx,o=", 0, false, 0750}, {"+x", 0644, false, 0755},
      {"a+X", 0644, false, 0644},        {"a+X", 0644, true, 0755},
      {"a+X", 0744, false, 0755},        {"u+s,g+s", 0755, false, 06755},
      {"+t", 0777, true, 01777},         {"o-t", 01777, true, 0777},
      {"g=u", 0740, false, 0770},        {"o+g", 0750, false, 0755},
      {"0640", 0777, false, 0640},       {"ug+w,o-rwx", 0444, false, 0660},
  };
  // The function is called directly, without starting quill, and std::oct makes a failure read
  // like "go-w on 0666".
  for (const Case &c : cases)
    EXPECT_EQ(apply_mode_changes(c.changes, c.before, c.directory), c.after)
        << c.changes << " on 0" << std::oct << c.before;
}

TEST(ReproducibleOptions, SortOrders) {
  TempDir dir;
  // The files are made in unsorted order, and the names mix a digit, capitals, an underscore and
  // small letters. Byte order puts them in just that sequence, whereas many locales would place a
  // beside A.
  RunResult made = sh("set -e; mkdir -p " + shell_quote(dir / "t") + "; cd " + shell_quote(dir / "t") +
                      "; for n in m B a Z _ zz 0 A; do : > $n; done");
  ASSERT_EQ(made.status, 0);
  RunResult r = run_quill({"-c", "--sort=name", "-f", dir / "o.tar", "-C", dir / "t", "."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_quill({"-tf", dir / "o.tar"}).out, "./\n./0\n./A\n./B\n./Z\n./_\n./a\n./m\n./zz\n");

  // By inode: the order `ls -i` numbers give.
  RunResult i = run_quill({"-c", "--sort=inode", "-f", dir / "i.tar", "-C", dir / "t", "."});
  ASSERT_EQ(i.status, 0) << i.err;
  // The -U leaves the sorting to sort -n, and awk then drops the inode number. The names hold no
  // blanks, so the second field is the whole name; "./" is put in front separately because the
  // directory precedes its contents.
  RunResult by_inode = sh("cd " + shell_quote(dir / "t") +
                          " && ls -i -U | sort -n | awk '{print \"./\" $2}'");
  EXPECT_EQ(run_quill({"-tf", dir / "i.tar"}).out, "./\n" + by_inode.out);
}

TEST(ReproducibleOptions, GnuTarReadsWithoutUnknownKeywordWarnings) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar");
  TempDir dir;
  make_tree(dir / "t", "2020-01-01 00:00:00 UTC");
  // The full pax format writes SCHILY.dev/ino/nlink unless told not to.
  for (const std::vector<std::string> &extra :
       {std::vector<std::string>{"--options", "pax:!devino"},
        std::vector<std::string>{"--reproducible"}}) {
    std::vector<std::string> args = {"-c", "--format=pax", "-f", dir / "o.tar"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-C", dir / "t", "."});
    ASSERT_EQ(run_quill(args).status, 0);
    RunResult gnu = sh("tar -tf " + shell_quote(dir / "o.tar"));
    EXPECT_EQ(gnu.status, 0);
    // GNU tar reports pax keywords it does not know on standard error, so an empty stream shows
    // that none were written.
    EXPECT_EQ(gnu.err, "") << extra[0];
    EXPECT_NE(gnu.out.find("./sub/hard"), std::string::npos);
    // Hard links are still found and written as links.
    RunResult links = sh("tar -tvf " + shell_quote(dir / "o.tar") + " | grep -c ' link to '");
    // The names b and sub/hard share one inode, so exactly one of them is stored as a link to the
    // other, even without the device and inode records.
    EXPECT_EQ(links.out, "1\n") << extra[0];
  }
  // This is the counter-check: without either option the warning does appear, so the silence
  // demanded above says something about the archive.
  ASSERT_EQ(run_quill({"-c", "--format=pax", "-f", dir / "o.tar", "-C", dir / "t", "b"}).status, 0);
  EXPECT_NE(sh("tar -tf " + shell_quote(dir / "o.tar")).err.find("SCHILY.dev"), std::string::npos)
      << "the default keeps the records";
}

TEST(ReproducibleOptions, GzipHeaderHasNoTimeAndNoName) {
  TOTE_REQUIRE_PEER_OR_SKIP("gzip");
  TempDir dir;
  make_tree(dir / "t", "2020-01-01 00:00:00 UTC");
  for (const std::vector<std::string> &extra :
       {std::vector<std::string>{"--reproducible"},
        std::vector<std::string>{"--options", "gzip:!timestamp"}}) {
    std::vector<std::string> args = {"-cz", "-f", dir / "o.tgz"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-C", dir / "t", "."});
    ASSERT_EQ(run_quill(args).status, 0);
    const std::string bytes = read_file(dir / "o.tgz");
    // A gzip header has ten fixed bytes, so this bound guarantees that the slice taken below
    // exists.
    ASSERT_GT(bytes.size(), 10u);
    // Byte 3 holds the flags and bytes 4 to 7 the time. Zero flags also mean that no file name
    // field follows. The expected string is built by count because a literal would end at its
    // first NUL.
    EXPECT_EQ(bytes.substr(3, 5), std::string(5, '\0')) << "flags and time";
    EXPECT_EQ(sh("gzip -t " + shell_quote(dir / "o.tgz")).status, 0);
  }
}

}  // namespace
