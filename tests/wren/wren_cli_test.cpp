// wren end to end: the command line, the four modes, interoperability
// with GNU cpio in both directions, and hostile archives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"
#include "wren.h"

using tote_test::read_file;
using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;
using tote_test::with_input;
using tote_test::run_wren;
using tote_test::write_file;

namespace {

// Quoted once here, because the tests splice the path into command strings for sh(), where a space
// or other shell character in it would split or change the command.
std::string W() { return shell_quote(tote_test::wren_path()); }

// A tree with the interesting kinds of files.  Hard links, FIFOs and a
// long name always; device nodes only when we may make them.
void make_tree(const std::string& root) {
  // Builds the tree under root, which must already exist. The results of the calls below are not
  // checked; the tests catch trouble later, by comparing describe() of the original with
  // describe() of the copy.
  std::string d = root + "/tree";
  mkdir(d.c_str(), 0755);
  mkdir((d + "/sub").c_str(), 0750);
  write_file(d + "/plain.txt", "plain contents\n");
  write_file(d + "/odd", "abcde");
  write_file(d + "/empty", "");
  // 100000 bytes of repeating letters. The length is not a multiple of 26, so the last run breaks
  // off at 'd', and content that was shifted, repeated or cut short gives a different digest.
  std::string big;
  for (int i = 0; i < 100000; ++i) big += static_cast<char>('a' + i % 26);
  write_file(d + "/sub/big", big);
  // Together with the next line this gives plain.txt three names on one inode, two of them in the
  // top directory and one in sub, so a copy has to rejoin links across directories.
  link((d + "/plain.txt").c_str(), (d + "/sub/hardlink").c_str());
  link((d + "/plain.txt").c_str(), (d + "/hardlink2").c_str());
  symlink("plain.txt", (d + "/symlink").c_str());
  mkfifo((d + "/fifo").c_str(), 0644);
  // Four nested directories with 60-character names (k, l, m, n). Each component stays short
  // enough for the file system, while the full member name grows: "tree" is 4, the directories add
  // 4 * 61, the file 17 + 40, which makes 305 bytes.
  std::string deep = d;
  for (int i = 0; i < 4; ++i) {
    deep += "/" + std::string(60, static_cast<char>('k' + i));
    mkdir(deep.c_str(), 0755);
  }
  write_file(deep + "/long_named_file_" + std::string(40, 'z'), "deep\n");
  // A mode without group or other bits, so that a copy which just applied the default creation
  // mode would show up in describe().
  chmod((d + "/odd").c_str(), 0600);
  // mknod for devices needs privilege. Both trees in a comparison derive from the same source, so
  // leaving the nodes out does not upset the tests.
  if (geteuid() == 0) {
    mknod((d + "/chardev").c_str(), S_IFCHR | 0600, makedev(1, 3));
    mknod((d + "/blockdev").c_str(), S_IFBLK | 0600, makedev(7, 200));
  }
  // Fixed times so that -m has something to restore.
  sh("find " + shell_quote(d) + " -depth -exec touch -h -d '2020-02-03 04:05:06' {} +");
}

// A description of a tree: type, mode, size, link target, mtime, content
// digests, and which names share an inode.  Symbolic links have no times
// of their own to restore here; directory times are compared only when
// `dir_times` is set (GNU cpio does not keep them for directories listed
// before their contents).
std::string describe(const std::string& dir, bool dir_times = true) {
  // Selects the entries whose time is left out. The first find below takes what does not match and
  // prints the mtime; the second takes what does match and prints "-" in that column, so an entry
  // appears once either way.
  std::string times = dir_times ? "-type l" : "\\( -type l -o -type d \\)";
  // The output must not depend on where the tree lives. sed drops the fraction of the mtime, which
  // the archive formats here do not all carry. The awk step replaces inode numbers with the first
  // name in the link group: ./plain.txt is printed as "./plain.txt ./hardlink2". Two trees with
  // different inodes but the same grouping therefore compare equal.
  RunResult r = sh("cd " + shell_quote(dir) + " && { find . ! " + times +
                   " -printf '%y %m %s %l %T@ %n %p\\n'; find . " + times +
                   " -printf '%y %m %s %l - %n %p\\n'; } | sed 's/\\.[0-9]* / /' | sort -k7 && "
                   "find . -type f -exec md5sum {} + | sort -k2 && "
                   "find . -type f -links +1 -printf '%i %p\\n' | sort | "
                   "awk '{if (!($1 in first)) first[$1]=$2; print $2, first[$1]}' | sort");
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be used
  // in a function that returns a string.
  EXPECT_EQ(0, r.status) << r.err;
  return r.out;
}

// ---- Command line -------------------------------------------------------------

TEST(WrenCommandLine, ErrorsAndTheirMessages) {
  // Each row is one complete command line and the text that has to follow "wren: " on standard
  // error. When two modes clash, the message names the later one first: -io gives "both -o and
  // -i". A short option may be reported under its long name, as -c is under --format.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "Must specify at least one of -i, -o, or -p"},
      {{"-ot"}, "Option -t requires -i"},
      {{"-in"}, "Option -n requires -it"},
      {{"-io"}, "Cannot use both -o and -i"},
      {{"-i", "-i"}, "Cannot use both -i and -i"},
      {{"-ic"}, "Option --format requires -o"},
      {{"-o", "-C", "0"}, "Invalid blocksize 0"},
      {{"-o", "-C", "-5"}, "Invalid blocksize -5"},
      {{"-o", "-C", "12x"}, "Invalid blocksize 12x"},
      {{"-o", "-C", "99999999999"}, "Invalid blocksize 99999999999"},
      {{"-p"}, "-p mode requires a target directory"},
      {{"-il"}, "Option -l requires -p"},
      {{"-o", "-I", "x"}, "Option -I requires -i"},
      {{"-i", "-O", "x"}, "Option -O requires -o"},
      {{"--pre"}, "Ambiguous option --pre (matches --preserve-owner and "
                  "--preserve-modification-time)"},
      {{"--nosuch"}, "Option --nosuch is not supported"},
      {{"--owner"}, "Option --owner requires an argument"},
      {{"--quiet=3"}, "Option --quiet does not allow an argument"},
      {{"-C"}, "Option -C requires an argument"},
      {{"-oA"}, "Append mode not yet supported."},
      {{"-o", "-H", "nosuch"}, "No such format 'nosuch'"},
      {{"-o", "-R", "nosuchuser_x"}, "Couldn't lookup user ``nosuchuser_x''"},
      {{"-o", "-R", ":nosuchgroup_x"}, "Couldn't lookup group ``nosuchgroup_x''"},
      {{"-o", "-R", ""}, "Invalid empty user/group spec"},
  };
  for (const auto& c : cases) {
    RunResult r = run_wren(c.args);
    // Only for the failure text, to tell which row went wrong.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(1, r.status) << joined;
    // A substring search, because usage text may surround the message, as the checks after the
    // loop show for a bad owner.
    EXPECT_NE(std::string::npos, r.err.find(std::string("wren: ") + c.message))
        << joined << "\n" << r.err;
  }
  // Scanner errors and bad owners are followed by the usage text.
  RunResult r = run_wren({"-X"});
  EXPECT_EQ(1, r.status);
  // find() returning 0 means the text stands at the very start of standard error, not just
  // somewhere in it.
  EXPECT_EQ(0u, r.err.find("Brief Usage:\n")) << r.err;
  EXPECT_NE(std::string::npos, run_wren({"-o", "-R", "nosuchuser_x"}).err.find("Brief Usage:"));
}

TEST(WrenCommandLine, HelpVersionAndAbbreviations) {
  // Help and version text are requested output: they go to standard output and the status is 0,
  // unlike the usage text after an error, which goes to standard error with status 1.
  RunResult v = run_wren({"--version"});
  EXPECT_EQ(0, v.status);
  EXPECT_EQ("wren 2.8.4 -- libtote 2.8.4\n", v.out);
  RunResult h = run_wren({"-h"});
  EXPECT_EQ(0, h.status);
  EXPECT_EQ(0u, h.out.find("wren: manipulate archive files\nFirst option must be a mode "
                           "specifier:\n  -i Input  -o Output  -p Pass\n"));
  EXPECT_NE(std::string::npos, h.out.find("Create: wren -o [options]  < [list of files] > "
                                          "[archive]\n"));
  EXPECT_NE(std::string::npos, h.out.find("List: wren -it < [archive]\n"));
  EXPECT_NE(std::string::npos, h.out.find("wren 2.8.4 -- libtote 2.8.4\n"));
  // --cr is --create; -t implies -i; an empty archive lists nothing.
  RunResult c = run_wren({"--cr", "--quiet"}, with_input(""));
  EXPECT_EQ(0, c.status) << c.err;
  RunResult t = run_wren({"-t"}, with_input(c.out));
  EXPECT_EQ(0, t.status) << t.err;
  EXPECT_EQ("", t.out);
  // The empty archive made above still holds a trailer entry and is padded to 512 bytes, hence one
  // block. The count goes to standard error, so it does not mix with the names on standard output.
  EXPECT_EQ("1 block\n", t.err);
  // Input of zero bytes is accepted as an archive without members, and counts as 0 blocks rather
  // than 1.
  RunResult zero = run_wren({"-it"}, with_input(""));
  EXPECT_EQ(0, zero.status) << zero.err;
  EXPECT_EQ("0 blocks\n", zero.err);
}

TEST(WrenOwner, ParseForms) {
  // A null message means the text must parse. In uid and gid, -1 stands for "not given", so "root"
  // leaves the group alone, while "root:" also takes that user's own group. Rows with a message
  // are not checked for ids; their -1 values only fill the columns. The numeric rows probe the
  // 32-bit limit: 4294967294 is accepted, 4294967296 (2 to the power 32) is not.
  const struct {
    const char* text;
    int64_t uid, gid;
    const char* message;
  } cases[] = {
      {"root:", 0, 0, nullptr},
      {"root", 0, -1, nullptr},
      {":root", -1, 0, nullptr},
      {".root", -1, 0, nullptr},
      {"root.root", 0, 0, nullptr},  // no ":" and not a user name: split at "."
      {"1234.5678", 1234, 5678, nullptr},
      {"1234:5678", 1234, 5678, nullptr},
      {"4294967294:0", 4294967294LL, 0, nullptr},
      {"no.such.user:0", -1, -1, "Couldn't lookup user ``no.such.user''"},  // ":" wins
      {"-1", -1, -1, "Couldn't lookup user ``-1''"},
      {"4294967296", -1, -1, "Couldn't lookup user ``4294967296''"},
      {"0:99999999999", -1, -1, "Couldn't lookup group ``99999999999''"},
      {"", -1, -1, "Invalid empty user/group spec"},
  };
  for (const auto& c : cases) {
    // Starting from 7, a value that no row expects, proves that owner_parse stores -1 itself for a
    // missing part instead of leaving the variable untouched.
    int64_t uid = 7, gid = 7;
    const char* message = owner_parse(c.text, &uid, &gid);
    if (c.message == nullptr) {
      EXPECT_EQ(nullptr, message) << c.text << ": " << message;
      EXPECT_EQ(c.uid, uid) << c.text;
      EXPECT_EQ(c.gid, gid) << c.text;
    } else {
      // A fatal check, so that a missing message ends the test here with the offending text shown.
      ASSERT_NE(nullptr, message) << c.text;
      EXPECT_STREQ(c.message, message);
    }
  }
}

TEST(WrenListing, DateColumn) {
  // A fixed "now" keeps the result independent of the day the test runs. The limit is 182 * 86400
  // = 15724800 seconds: exactly that far away still shows the time, one second more shows the
  // year. A colon in the column tells the two apart.
  const int64_t now = 1700000000;
  // Within 182 days either way: the time; beyond: the year; a crafted time
  // far away must not wrap into the recent range.
  EXPECT_NE(std::string::npos, list_date(now - 15724800, now).find(':'));
  EXPECT_EQ(std::string::npos, list_date(now - 15724801, now).find(':'));
  EXPECT_EQ(std::string::npos, list_date(now + 15724801, now).find(':'));
  // 2 to the power 32 seconds ahead. If the difference were cut to 32 bits it would come out as 0
  // and the date would pass for a current one.
  EXPECT_EQ(std::string::npos, list_date(now + (INT64_C(1) << 32), now).find(':'));
  // The column has a fixed width of 12, as in "Feb  3  2001", which keeps the fields after it
  // aligned in the long listing.
  EXPECT_EQ(12u, list_date(now - 400 * 86400, now).size());
  // localtime cannot represent this: a fallback is printed.
  EXPECT_EQ("9223372036854775807", list_date(INT64_MAX, now));
}

// ---- Copy-out / copy-in with GNU cpio -------------------------------------------------

TEST(WrenInterop, OurArchivesExtractWithGnuCpio) {
  TOTE_REQUIRE_PEER_OR_SKIP("cpio");
  TempDir t;
  make_tree(t.path());

  // Only formats that both programs handle can be compared here. Each gets its own archive and
  // target directory, so one round cannot hide a failure in the next.
  for (const char* format : {"odc", "newc"}) {
    std::string out = t / (std::string("out.") + format);
    // Running find from the parent directory gives relative names starting with "tree", which is
    // why the copy turns up in dest + "/tree".
    RunResult w = sh("cd " + shell_quote(t.path()) + " && find tree | " + W() + " -o -H " +
                     format + " > " + shell_quote(out));
    ASSERT_EQ(0, w.status) << w.err;
    std::string dest = t / (std::string("x_") + format);
    mkdir(dest.c_str(), 0755);
    RunResult x = sh("cd " + shell_quote(dest) + " && cpio -idm --quiet < " + shell_quote(out));
    ASSERT_EQ(0, x.status) << x.err;
    EXPECT_EQ(describe(t / "tree", false), describe(dest + "/tree", false)) << format;
    // And we read back what we wrote, with the same names as GNU cpio.
    RunResult ours = run_wren({"-it"}, with_input(read_file(out)));
    // The expected listing comes from cpio itself, so the order of members and the spelling of
    // names are checked without writing them out here.
    RunResult theirs = sh("cpio -it --quiet < " + shell_quote(out));
    EXPECT_EQ(theirs.out, ours.out) << format;
  }
}

TEST(WrenInterop, GnuArchivesExtractAndListExactly) {
  TOTE_REQUIRE_PEER_OR_SKIP("cpio");
  TempDir t;
  make_tree(t.path());
  // Taken once, before the loop, with directory times included. find lists a directory before its
  // contents, so wren can only match this if creating the files inside does not leave a new time
  // on the directory.
  std::string want = describe(t / "tree");
  for (const char* format : {"odc", "newc", "crc", "bin"}) {
    std::string in = t / (std::string("gnu.") + format);
    RunResult w = sh("cd " + shell_quote(t.path()) + " && find tree | cpio -o --quiet -H " +
                     format + " > " + shell_quote(in));
    ASSERT_EQ(0, w.status) << w.err;
    std::string dest = t / (std::string("y_") + format);
    mkdir(dest.c_str(), 0755);
    // The archive is read through -I, so standard input is empty; the second argument of
    // with_input is the directory the command runs in, where the files are extracted.
    RunResult x = run_wren({"-idm", "-I", in}, with_input("", dest));
    ASSERT_EQ(0, x.status) << format << ": " << x.err;
    EXPECT_EQ(want, describe(dest + "/tree")) << format;
    RunResult ours = run_wren({"-it", "-F", in});
    RunResult theirs = sh("cpio -it --quiet < " + shell_quote(in));
    EXPECT_EQ(theirs.out, ours.out) << format;
    // The long listing matches too, but for our " link to" notes.
    RunResult ours_v = run_wren({"-itv", "-F", in});
    RunResult theirs_v = sh("cpio -itv --quiet < " + shell_quote(in) + " | grep -v '^[bc]'");
    // Our listing is brought into the form of the other one line by line: the " link to " note is
    // cut off through the end of the line, and device lines are dropped, just as grep drops them
    // from the cpio output.
    std::string stripped;
    size_t start = 0;
    while (start < ours_v.out.size()) {
      size_t end = ours_v.out.find('\n', start);
      std::string line = ours_v.out.substr(start, end - start);
      size_t note = line.find(" link to ");
      if (note != std::string::npos) line.erase(note);
      // Device numbers are printed as "major,minor" without padding.
      if (line[0] != 'b' && line[0] != 'c') stripped += line + "\n";
      start = end + 1;
    }
    EXPECT_EQ(theirs_v.out, stripped) << format;
  }
}

// A big-endian binary archive, made by a generator: no peer on this
// platform writes one.
TEST(WrenInterop, BigEndianBinary) {
  TempDir t;
  std::string archive;
  // Appends the low 16 bits of v, high byte first. The magic 070707 is 0x71c7 and so becomes the
  // bytes 71 c7; a little-endian archive has them the other way round.
  auto word = [&](unsigned v) {
    archive += static_cast<char>((v >> 8) & 0xff);
    archive += static_cast<char>(v & 0xff);
  };
  // Appends one member: a header of 13 words (26 bytes), the name with its NUL, then the data.
  // Name and data are each padded to an even length: "be_dir" takes 7 bytes and gets a pad byte,
  // "be_dir/file" takes 12 and gets none, and the 11 bytes of data get one.
  auto add = [&](const std::string& name, const std::string& data, unsigned mode, unsigned ino,
                 unsigned nlink, uint32_t mtime) {
    word(070707); word(1); word(ino); word(mode); word(1000); word(100); word(nlink); word(0);
    // 32-bit values go in as two words, the high half first. 1500000000 is 0x59682f00, written as
    // 5968 and then 2f00.
    word(mtime >> 16); word(mtime & 0xffff);
    word(static_cast<unsigned>(name.size() + 1));
    word(static_cast<unsigned>(data.size() >> 16)); word(data.size() & 0xffff);
    archive += name + '\0';
    if ((name.size() + 1) % 2) archive += '\0';
    archive += data;
    if (data.size() % 2) archive += '\0';
  };
  add("be_dir", "", 040755, 1, 2, 1500000000);
  // This member and the next share inode 2 and a link count of 2, which is what makes them one
  // file. Both carry the data, so neither depends on the other for its contents.
  add("be_dir/file", "big endian\n", 0100640, 2, 2, 1500000000);
  add("be_dir/link", "big endian\n", 0100640, 2, 2, 1500000000);
  add("TRAILER!!!", "", 0, 0, 1, 0);
  RunResult list = run_wren({"-itvn"}, with_input(archive));
  ASSERT_EQ(0, list.status) << list.err;
  EXPECT_NE(std::string::npos,
            list.out.find("-rw-r-----   2 1000     100            11 "));
  EXPECT_NE(std::string::npos, list.out.find(" be_dir/link link to be_dir/file\n"));
  // The header names uid 1000 and gid 100. Owner restoring is switched off so that a run as root
  // does not hand the files to those ids.
  RunResult x = run_wren({"-idm", "--no-preserve-owner"}, with_input(archive, t.path()));
  ASSERT_EQ(0, x.status) << x.err;
  EXPECT_EQ("big endian\n", read_file(t / "be_dir/link"));
  struct stat a, b;
  ASSERT_EQ(0, stat((t / "be_dir/file").c_str(), &a));
  ASSERT_EQ(0, stat((t / "be_dir/link").c_str(), &b));
  // Equal contents alone could come from two separate files; the same inode number shows that a
  // real hard link was made.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(1500000000, a.st_mtime);
  EXPECT_EQ(0640u, a.st_mode & 07777);
}

// ---- Listings -------------------------------------------------------------------

TEST(WrenListing, ShortAndLongExactly) {
  TempDir t;
  write_file(t / "f", "12345");
  chmod((t / "f").c_str(), 0644);  // whatever the umask
  symlink("f", (t / "s").c_str());
  sh("touch -h -d '2001-02-03 04:05' " + shell_quote(t / "f") + " " + shell_quote(t / "s"));
  // The numeric -R puts known ids into the archive, so the exact comparison below does not depend
  // on who runs the test. With -n the listing prints them as numbers instead of looking up names.
  RunResult w = sh("cd " + shell_quote(t.path()) + " && printf 'f\\ns\\n' | " + W() +
                   " -o -R 4321:8765 --quiet");
  ASSERT_EQ(0, w.status) << w.err;
  RunResult s = run_wren({"-it"}, with_input(w.out));
  EXPECT_EQ("f\ns\n", s.out);
  // Two short members and the trailer together take 249 bytes, padded to one block of 512.
  EXPECT_EQ("1 block\n", s.err);
  RunResult v = run_wren({"-itvn"}, with_input(w.out));
  // Both files date from 2001, well past the 182-day limit, so the year is shown. The size of the
  // symbolic link is the length of its target, "f", which is 1.
  EXPECT_EQ(0, v.status);
  EXPECT_EQ(
      "-rw-r--r--   1 4321     8765            5 Feb  3  2001 f\n"
      "lrwxrwxrwx   1 4321     8765            1 Feb  3  2001 s -> f\n",
      v.out);
  // Recent files show the time of day.
  write_file(t / "new", "x");
  RunResult w2 = sh("cd " + shell_quote(t.path()) + " && echo new | " + W() + " -o --quiet");
  RunResult v2 = run_wren({"-itv", "--quiet"}, with_input(w2.out));
  EXPECT_NE(std::string::npos, v2.out.find(':')) << v2.out;
  if (geteuid() == 0) {
    // A device has no size, so that column holds the major and minor numbers, "4,64". -R 0:0 fixes
    // the owner columns for the comparison.
    mknod((t / "dev").c_str(), S_IFCHR | 0600, makedev(4, 64));
    RunResult w3 = sh("cd " + shell_quote(t.path()) + " && echo dev | " + W() +
                      " -o -H newc --quiet -R 0:0");
    RunResult v3 = run_wren({"-itvn", "--quiet"}, with_input(w3.out));
    EXPECT_EQ(0u, v3.out.find("crw-------   1 0        0            4,64 ")) << v3.out;
  }
}

// ---- Copy-in behaviour --------------------------------------------------------------

std::string make_archive(const std::string& dir, const std::string& names,
                         const std::string& options = "") {
  // Returns the archive bytes captured from standard output. The names become the format string of
  // printf inside single quotes, so callers write "\\n" after each name and must keep "%" and "'"
  // out of them. The options are appended unquoted and may hold several words.
  RunResult r = sh("cd " + shell_quote(dir) + " && printf '" + names + "' | " + W() +
                   " -o --quiet " + options);
  EXPECT_EQ(0, r.status) << r.err;
  return r.out;
}

TEST(WrenCopyIn, MakeDirectoriesTimesAndUnconditional) {
  TempDir src, dst;
  mkdir((src / "a").c_str(), 0755);
  write_file(src / "a/f", "archived\n");
  // An archived time many years back makes the three cases below distinct: a file created now, a
  // file with the archived time, and a file on disk that is newer than the member.
  sh("touch -d @1262304000 " + shell_quote(src / "a/f"));  // 2010-01-01 00:00 UTC
  std::string archive = make_archive(src.path(), "a/f\\n");

  // Without -d the parent is missing: the file is not created, exit 1.
  RunResult no_d = run_wren({"-i"}, with_input(archive, dst.path()));
  EXPECT_EQ(1, no_d.status);
  EXPECT_NE(0, access((dst / "a/f").c_str(), F_OK));

  // -d creates it; without -m the time is now, with -m the archived one.
  RunResult with_d = run_wren({"-id"}, with_input(archive, dst.path()));
  EXPECT_EQ(0, with_d.status) << with_d.err;
  struct stat st;
  ASSERT_EQ(0, stat((dst / "a/f").c_str(), &st));
  // Compared with a margin of a day rather than with the clock: without -m it is enough that the
  // archived time was not applied.
  EXPECT_GT(st.st_mtime, 1262304000 + 86400);
  // The file on disk is now newer: skipped, reported, not an error.
  RunResult skipped = run_wren({"-idm"}, with_input(archive, dst.path()));
  EXPECT_EQ(0, skipped.status) << skipped.err;
  EXPECT_NE(std::string::npos, skipped.err.find("File on disk is not older; skipping."));
  // Different contents reveal whether the file was replaced. Writing it also gives it a current
  // mtime, which keeps it newer than the member.
  write_file(dst / "a/f", "local\n");
  EXPECT_EQ(0, run_wren({"-idm"}, with_input(archive, dst.path())).status);
  EXPECT_EQ("local\n", read_file(dst / "a/f"));
  // -u replaces it, and -m gives it the archived time.
  RunResult u = run_wren({"-idmu"}, with_input(archive, dst.path()));
  EXPECT_EQ(0, u.status) << u.err;
  EXPECT_EQ("archived\n", read_file(dst / "a/f"));
  ASSERT_EQ(0, stat((dst / "a/f").c_str(), &st));
  EXPECT_EQ(1262304000, st.st_mtime);
}

TEST(WrenCopyIn, PatternsOwnersAndVerbose) {
  TempDir src, dst;
  mkdir((src / "keep").c_str(), 0755);
  mkdir((src / "drop").c_str(), 0755);
  write_file(src / "keep/a", "a");
  write_file(src / "keep/b.tmp", "b");
  write_file(src / "drop/c", "c");
  std::string archive = make_archive(src.path(), "keep\\nkeep/a\\nkeep/b.tmp\\ndrop\\ndrop/c\\n");
  // The two selections combine: "keep" picks that directory and what lies below it, and -f then
  // takes out names matching "*.tmp", also inside keep. No -d is needed, because the entry "keep"
  // comes first and creates the directory. With -v, copy-in prints the names on standard output.
  RunResult r = run_wren({"-iv", "-f", "*.tmp", "keep"}, with_input(archive, dst.path()));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("keep\nkeep/a\n", r.out);
  EXPECT_EQ(0, access((dst / "keep/a").c_str(), F_OK));
  EXPECT_NE(0, access((dst / "keep/b.tmp").c_str(), F_OK));
  EXPECT_NE(0, access((dst / "drop").c_str(), F_OK));

  // Giving files to other users takes root, so the owner checks run only then.
  if (geteuid() == 0) {
    TempDir d2;
    RunResult owned = run_wren({"-i", "-R", "4321:8765"}, with_input(archive, d2.path()));
    EXPECT_EQ(0, owned.status) << owned.err;
    struct stat st;
    ASSERT_EQ(0, lstat((d2 / "keep/a").c_str(), &st));
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(8765u, st.st_gid);
    TempDir d3;
    // --no-preserve-owner wins over -R: the files stay with the user who runs the command, here
    // uid 0.
    EXPECT_EQ(0, run_wren({"-i", "-R", "4321:8765", "--no-preserve-owner"},
                          with_input(archive, d3.path()))
                     .status);
    ASSERT_EQ(0, lstat((d3 / "keep/a").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
  }
}

TEST(WrenCopyIn, NameListsWithNulAndIncludeFiles) {
  TempDir src, dst;
  write_file(src / "one", "1");
  write_file(src / "two", "2");
  write_file(src / "three", "3");
  std::string archive = make_archive(src.path(), "one\\ntwo\\nthree\\n");
  // The explicit length of 10 is needed because a string built from a plain literal would end at
  // the first NUL: "one" and "three" with their terminators are 4 + 6 bytes.
  write_file(src / "nul.list", std::string("one\0three\0", 10));
  write_file(src / "lines.list", "two\n");
  // Options act in the order given: -0 has to stand before -E to apply to that list. The names
  // come out in archive order and "two" is left out.
  RunResult r = run_wren({"-it", "-0", "-E", src / "nul.list"}, with_input(archive));
  EXPECT_EQ("one\nthree\n", r.out) << r.err;
  // -E before -0 reads lines.
  RunResult r2 = run_wren({"-it", "-E", src / "lines.list", "-0"}, with_input(archive));
  EXPECT_EQ("two\n", r2.out) << r2.err;
  // Copy-out with NUL-separated names, one containing a newline.
  write_file(src / "new\nline", "n");
  RunResult w = sh("cd " + shell_quote(src.path()) + " && printf 'new\\nline\\0one\\0' | " + W() +
                   " -o0 --quiet");
  ASSERT_EQ(0, w.status) << w.err;
  // The listing escapes the newline inside the name.
  EXPECT_EQ("new\\nline\none\n", run_wren({"-it", "--quiet"}, with_input(w.out)).out);
}

TEST(WrenCopyIn, CompressionBothWays) {
  TempDir src;
  write_file(src / "payload", std::string(5000, 'p'));
  // Each row pairs an option with a command that checks the output independently of wren, reading
  // it from standard input. -j and -y both have to yield bzip2 data.
  const struct {
    const char* option;
    const char* check;
  } cases[] = {{"-z", "gzip -t"}, {"-j", "bzip2 -t"}, {"-y", "bzip2 -t"}, {"-J", "xz -t"},
               {"--lzma", "xz --format=lzma -t"}, {"-Z", "uncompress -c > /dev/null"},
               {"--zstd", "zstd -q -t"}, {"--lz4", "lz4 -q -t"}};
  for (const auto& c : cases) {
    std::string out = src / "out.cpio";
    RunResult w = sh("cd " + shell_quote(src.path()) + " && echo payload | " + W() +
                     " -o -H newc " + c.option + " > " + shell_quote(out));
    ASSERT_EQ(0, w.status) << c.option << w.err;
    RunResult check = sh(std::string(c.check) + " < " + shell_quote(out));
    EXPECT_EQ(0, check.status) << c.option << check.err;
    // No compression option is given when reading, here or in the extraction below, so wren has to
    // recognise the format from the data.
    RunResult list = run_wren({"-it", "-F", out});
    EXPECT_EQ("payload\n", list.out) << c.option << list.err;
    TempDir dst;
    EXPECT_EQ(0, run_wren({"-i", "-F", out}, with_input("", dst.path())).status);
    EXPECT_EQ(std::string(5000, 'p'), read_file(dst / "payload")) << c.option;
  }
}

TEST(WrenCopyIn, HeaderWarningsAndDamage) {
  TempDir src, dst;
  write_file(src / "a", "first");
  write_file(src / "b", "second");
  std::string archive = make_archive(src.path(), "a\\nb\\n");
  // Garbage between the members: a warning, and b is still extracted.
  size_t second = archive.find("070707", 6);
  ASSERT_NE(std::string::npos, second);
  std::string damaged = archive.substr(0, second) + "junk!" + archive.substr(second);
  RunResult r = run_wren({"-i"}, with_input(damaged, dst.path()));
  // Damage in the archive fails the run, though b is restored.
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("wren: Skipped 5 bytes before finding valid header"));
  EXPECT_EQ("second", read_file(dst / "b"));
  // A truncated archive stops with an error.
  TempDir dst2;
  // 40 bytes past the start of the second header ends the input in the middle of that 76-byte
  // header, so the reader meets neither a whole member nor a trailer.
  RunResult cut = run_wren({"-i"}, with_input(archive.substr(0, second + 40), dst2.path()));
  EXPECT_EQ(1, cut.status);
}

TEST(WrenCopyIn, HostileArchivesStayInside) {
  TempDir outside;
  TempDir work;
  // A file outside the working directory that the archive tries to reach in three ways: by
  // absolute name, by climbing with "..", and through a hard link. It must keep its contents
  // whatever the members say.
  std::string victim = outside / "victim";
  write_file(victim, "original\n");
  // Builds one odc member by hand, since the names and link fields needed here are not ones that
  // wren would write. The header is octal text: eight fields of 6 digits, then 11, 6 and 11, which
  // is 76 characters; the buffer leaves room for the final NUL. This format has no padding after
  // name or data.
  auto odc = [](const std::string& name, const std::string& data, unsigned nlink, unsigned ino) {
    char h[80];
    std::snprintf(h, sizeof h, "070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o", 1u, ino,
                  0100644u, 0u, 0u, nlink, 0u, 0u, static_cast<unsigned>(name.size() + 1),
                  static_cast<unsigned>(data.size()));
    return std::string(h, 76) + name + '\0' + data;
  };
  std::string archive;
  archive += odc(victim, "evil absolute\n", 1, 1);
  // victim begins with "/", so it can be joined straight to the last "..". Seven levels are meant
  // to climb out of the working directory to the root.
  archive += odc("../../../../../../.." + victim, "evil dotdot\n", 1, 2);
  // A hard-link group whose first name is absolute: the later link's data
  // would go through it.
  archive += odc(victim, "", 2, 3);
  // The same inode number 3 and link count 2 as the member before make this a further name for
  // that file. The data arrives only here, so writing it goes to whatever the first name was
  // resolved to.
  archive += odc("inside", "evil through link\n", 2, 3);
  archive += odc("TRAILER!!!", "", 1, 0);
  RunResult r = run_wren({"-id"}, with_input(archive, work.path()));
  // Status 1 for the run as a whole, although the members with usable names are still restored, as
  // the last two checks show.
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ("original\n", read_file(victim));
  size_t first = r.err.find("Removing leading '/' from member names");
  EXPECT_NE(std::string::npos, first);
  // Two members have an absolute name; the search continues after the first warning to prove that
  // it is not repeated.
  EXPECT_EQ(std::string::npos, r.err.find("Removing leading", first + 1)) << "warned once";
  // What was absolute landed below the working directory.
  EXPECT_EQ("evil through link\n", read_file(work.path() + victim));
  EXPECT_EQ("evil through link\n", read_file(work / "inside"));
}

TEST(WrenCopyIn, RefusesToOverwriteTheArchive) {
  TempDir t;
  // A file of this name must exist so that it can be archived. It is then overwritten with the
  // archive itself, whose only member now carries the name of the archive file.
  write_file(t / "arch.cpio", "placeholder");
  std::string archive = make_archive(t.path(), "arch.cpio\\n");
  write_file(t / "arch.cpio", archive);
  // -u switches off the test for newer files. Without it, the member could be skipped because of
  // its age and the refusal would not be exercised.
  RunResult r = run_wren({"-iu", "-F", "arch.cpio"}, with_input("", t.path()));
  EXPECT_NE(std::string::npos, r.err.find("Refusing to overwrite archive")) << r.err;
  EXPECT_EQ(archive, read_file(t / "arch.cpio"));
}

TEST(WrenCopyIn, LocaleDoesNotBreakNonAsciiNames) {
  TempDir src;
  // UTF-8 bytes written as hex escapes. The literal is split before the "e", since a hex escape
  // takes in all the hex digits that follow, and "\x9fe" would be read as one character.
  std::string name = "gr\xc3\xbc\xc3\x9f""e-\xe2\x82\xac";
  write_file(src / name, "u");
  for (const char* locale : {"C", "C.UTF-8"}) {
    // The options are filled in by hand because this test has to set LC_ALL as well as the
    // directory and the input.
    RunOptions o;
    o.cwd = src.path();
    o.env["LC_ALL"] = locale;
    o.input = name + "\n";
    RunResult w = tote_test::run({tote_test::wren_path(), "-o", "-H", "newc", "--quiet"}, o);
    ASSERT_EQ(0, w.status) << locale << w.err;
    TempDir dst;
    RunOptions i;
    i.cwd = dst.path();
    i.env["LC_ALL"] = locale;
    i.input = w.out;
    RunResult x = tote_test::run({tote_test::wren_path(), "-iv"}, i);
    EXPECT_EQ(0, x.status) << locale << x.err;
    // Printed names are escaped where the locale cannot show them.
    const std::string shown = std::string(locale) == "C"
                                  ? "gr\\303\\274\\303\\237e-\\342\\202\\254"
                                  : name;
    // In the C locale each byte outside ASCII is shown as a backslash and three octal digits, so
    // 0xc3 becomes \303. In C.UTF-8 the name is printed as it is.
    EXPECT_EQ(shown + "\n", x.out) << locale;
    // The escaping concerns only what is printed: under both locales the file on disk has the
    // original bytes as its name.
    EXPECT_EQ("u", read_file(dst / name)) << locale;
  }
}

// ---- Copy-out behaviour --------------------------------------------------------------

TEST(WrenCopyOut, FailuresSetTheExitStatus) {
  TempDir src;
  write_file(src / "ok", "fine");
  write_file(src / "unreadable", "secret");
  chmod((src / "unreadable").c_str(), 0);
  std::string names = "ok\\nmissing\\n";
  // Root can read a file whatever its mode, so the unreadable name is used, and its message
  // expected, only for other users.
  bool root = geteuid() == 0;
  if (!root) names += "unreadable\\n";
  RunResult r = sh("cd " + shell_quote(src.path()) + " && printf '" + names + "' | " + W() +
                   " -o > out.cpio");
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("missing")) << r.err;
  if (!root) {
    EXPECT_NE(std::string::npos, r.err.find("unreadable: could not open file"));
  }
  // The archive is still whole.
  EXPECT_EQ("ok\n", run_wren({"-it", "--quiet", "-F", src / "out.cpio"}).out);
  // A name too long for the name field is refused, and counted.
  std::string longname(300000, 'n');
  RunResult lr = run_wren({"-o", "--quiet"}, with_input(longname + "\n"));
  EXPECT_EQ(1, lr.status);
}

TEST(WrenCopyOut, BlockSizesAndVerbose) {
  TempDir src;
  write_file(src / "f", std::string(3000, 'f'));
  // The member takes 76 + 2 + 3000 bytes and the trailer 87, in total 3165. The archive is padded
  // to a multiple of the block size: 7 * 512 = 3584 by default, one block of 5120 with -B, and 4 *
  // 1000 with -C 1000.
  const struct {
    std::vector<std::string> options;
    size_t size;
  } cases[] = {{{}, 3584}, {{"-B"}, 5120}, {{"-C", "1000"}, 4000}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-o", "-v"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Run directly rather than through a shell, so that r.out is the archive alone and its size
    // can be compared. The working directory must be src, as the name on the input is relative.
    RunResult r = tote_test::run(
        [&] {
          std::vector<std::string> v = {tote_test::wren_path()};
          v.insert(v.end(), args.begin(), args.end());
          return v;
        }(),
        [&] {
          RunOptions o;
          o.cwd = src.path();
          o.input = "f\n";
          return o;
        }());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.size, r.out.size());
    // In copy-out the archive occupies standard output, so -v prints the names on standard error,
    // ahead of the block count.
    EXPECT_EQ(0u, r.err.find("f\n")) << r.err;
  }
}

TEST(WrenCopyOut, AtimeIsRestoredWithDashA) {
  TempDir src;
  write_file(src / "f", "read me");
  // The first entry is the access time, the second the modification time. The access time is the
  // older one, so even a file system mounted with relatime would update it when the file is read,
  // and the test can tell whether it was put back.
  struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (src / "f").c_str(), times, 0));
  RunResult r = sh("cd " + shell_quote(src.path()) + " && echo f | " + W() + " -oa > /dev/null");
  EXPECT_EQ(0, r.status) << r.err;
  struct stat st;
  ASSERT_EQ(0, stat((src / "f").c_str(), &st));
  EXPECT_EQ(1000000000, st.st_atim.tv_sec);
  // The nanoseconds must survive too; restoring whole seconds only would give 0 here.
  EXPECT_EQ(123456789, st.st_atim.tv_nsec);
  // Setting the access time also writes the modification time, so it must be given its old value
  // and not the current time.
  EXPECT_EQ(1100000000, st.st_mtim.tv_sec);
}

TEST(WrenCopyOut, RenameWithoutTerminalKeepsNames) {
  TempDir src;
  write_file(src / "f", "x");
  // setsid starts wren in a new session without a controlling terminal, so -r has nobody to ask
  // for a new name. The second wren lists the result to show that the member kept its own.
  RunResult r = sh("cd " + shell_quote(src.path()) + " && echo f | setsid " + W() +
                   " -or --quiet | " + W() + " -it --quiet");
  EXPECT_EQ("f\n", r.out) << r.err;
}

// ---- Pass mode ------------------------------------------------------------------------

TEST(WrenPass, CopiesATreeExactly) {
  TempDir t;
  make_tree(t.path());
  // The target lies beside "tree", not inside it, so find does not list the files that the same
  // command is creating.
  std::string dest = t / "dest";
  mkdir(dest.c_str(), 0755);
  RunResult r = sh("cd " + shell_quote(t.path()) + " && find tree | " + W() + " -pdm " +
                   shell_quote(dest));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(describe(t / "tree"), describe(dest + "/tree"));
}

TEST(WrenPass, LinksAndAbsoluteNames) {
  TempDir t;
  make_tree(t.path());
  std::string dest = t / "linked";
  mkdir(dest.c_str(), 0755);
  RunResult r = sh("cd " + shell_quote(t.path()) + " && find tree | " + W() + " -pdl " +
                   shell_quote(dest));
  ASSERT_EQ(0, r.status) << r.err;
  struct stat a, b;
  ASSERT_EQ(0, stat((t / "tree/odd").c_str(), &a));
  ASSERT_EQ(0, stat((dest + "/tree/odd").c_str(), &b));
  // odd has only one name in the source, so a shared inode can only come from -l and not from the
  // hard links that make_tree sets up.
  EXPECT_EQ(a.st_ino, b.st_ino) << "-l links regular files";
  EXPECT_EQ(std::string::npos, r.err.find("Copying file instead"));

  // An absolute source name lands below the target.
  std::string abs_dest = t / "abs";
  mkdir(abs_dest.c_str(), 0755);
  // The "\n" is joined to the path and ends the line in the list of names. -d is needed because
  // the directories of the absolute path do not exist below the target.
  RunResult r2 = run_wren({"-pd", abs_dest}, with_input(t / "tree/plain.txt\n"));
  ASSERT_EQ(0, r2.status) << r2.err;
  EXPECT_EQ("plain contents\n", read_file(abs_dest + t.path() + "/tree/plain.txt"));
}

TEST(WrenPass, LinkFallsBackToCopyAcrossFileSystems) {
  // /dev/shm is a separate file system from the temporary directory on
  // most systems; skip when it is not.
  struct stat shm, tmp;
  TempDir t;
  if (stat("/dev/shm", &shm) != 0 || stat(t.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev || access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system";
  // An array rather than a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char pattern[] = "/dev/shm/wren_test_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  std::string dest = pattern;
  write_file(t / "f", "copied\n");
  RunResult r = sh("cd " + shell_quote(t.path()) + " && echo f | " + W() + " -pl " +
                   shell_quote(dest));
  EXPECT_EQ(0, r.status) << r.err;
  // The fallback is announced but not counted as a failure: the status above is 0 and the contents
  // arrive as a copy.
  EXPECT_NE(std::string::npos, r.err.find("Copying file instead"));
  EXPECT_EQ("copied\n", read_file(dest + "/f"));
  // This directory lies outside the TempDir, so it has to be removed here.
  sh("rm -rf " + shell_quote(dest));
}

}  // namespace

// Archives stored one after another on the same input are read one per
// run: large reads from stdin must not swallow the next archive.
TEST(WrenCopyIn, ConsecutiveArchivesOnOneInput) {
  TempDir src, dst;
  write_file(src / "first", "one\n");
  // Larger than 64 KiB, so that the second archive does not fit into a buffer of that size.
  write_file(src / "second", std::string(70000, 's'));
  std::string both = dst / "both.cpio";
  // Both archives go to one output, one after the other. The block counts on standard error are of
  // no interest and are discarded.
  RunResult made = sh("cd " + shell_quote(src.path()) + " && { echo first | " + W() +
                      " -o -H newc; echo second | " + W() + " -o -H newc; } > " +
                      shell_quote(both) + " 2>/dev/null");
  ASSERT_EQ(0, made.status) << made.err;
  // The braces give both runs the same open file and so a shared read position. The second run
  // starts where the first one left off, so the first must leave the position at the end of its
  // own archive, padding included.
  RunResult r = sh("{ " + W() + " -it; " + W() + " -it; } < " + shell_quote(both));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("first\nsecond\n", r.out);
  RunResult x = sh("cd " + shell_quote(dst.path()) + " && { " + W() + " -i; " + W() +
                   " -i; } < both.cpio");
  EXPECT_EQ(0, x.status) << x.err;
  EXPECT_EQ("one\n", read_file(dst / "first"));
  EXPECT_EQ(std::string(70000, 's'), read_file(dst / "second"));
}

// Zip members written as a stream carry their sizes after the data; copy-in
// must still restore the data instead of leaving empty files.
TEST(WrenCopyIn, RestoresStreamedZipMembers) {
  TempDir dir;
  // Long enough to differ clearly from the 6-byte member, so that both a short and a long member
  // are restored with sizes that come after the data.
  const std::string big(100000, 'q');
  ASSERT_EQ(sh("mkdir " + shell_quote(dir / "src") + " " + shell_quote(dir / "out")).status, 0);
  write_file(dir / "src/small", "hello\n");
  write_file(dir / "src/big", big);
  RunResult c = sh("cd " + shell_quote(dir / "src") + " && printf 'small\\nbig\\n' | " +
                   shell_quote(tote_test::wren_path()) + " -o -H zip > ../a.zip");
  ASSERT_EQ(c.status, 0) << c.err;

  // Read from a named file here, where seeking is possible; the second half of the test feeds the
  // archive through standard input.
  RunResult in = tote_test::run_wren({"-i", "-F", dir / "a.zip"}, tote_test::in_dir(dir / "out"));
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(read_file(dir / "out/small"), "hello\n");
  EXPECT_EQ(read_file(dir / "out/big"), big);

  // The same through a pipe, from an archive made by Info-ZIP reading its
  // input from standard input (sizes in a data descriptor).
  TOTE_REQUIRE_PEER_OR_SKIP("zip");
  ASSERT_EQ(sh("printf 'streamed' | zip -q " + shell_quote(dir / "s.zip") + " -").status, 0);
  ASSERT_EQ(sh("mkdir " + shell_quote(dir / "out2")).status, 0);
  RunResult piped = sh("cd " + shell_quote(dir / "out2") + " && " +
                       shell_quote(tote_test::wren_path()) + " -i < ../s.zip");
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Info-ZIP names a member read from standard input "-", so that is the name of the extracted
  // file.
  EXPECT_EQ(read_file(dir / "out2/-"), "streamed");
}
