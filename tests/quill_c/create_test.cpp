// quill -c, -r and -u run as a program: archives checked by GNU tar and
// Python's tarfile, round trips through quill -x, operand handling, name
// lists, appending and updating, and the failures that must not pass as
// success.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::TempDir;
using tote_test::quill_path;
using tote_test::in_dir;
using tote_test::run_quill;
using tote_test::read_file;
using tote_test::run;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::write_file;

namespace {

// Member names as GNU tar lists them.
std::string gnu_list(const std::string &archive) {
  // Only standard output is returned, so a tar that fails shows up in the caller as a list of
  // names that doesn't match. The option silences GNU tar's complaints about pax keywords it
  // doesn't know.
  return sh("tar --warning=no-unknown-keyword -tf " + shell_quote(archive)).out;
}

// Python's reading of the archive: one line per member, data read fully.
RunResult python_check(const std::string &archive) {
  // The script sits in single quotes for the shell, so it must hold none itself. A failed assert
  // or an unreadable header ends Python with a nonzero status, and callers look at that status
  // rather than at the printed count. isfile() is false for hard links, links and directories, so
  // only regular members are read.
  return sh("python3 -c 'import sys,tarfile\n"
            "t=tarfile.open(sys.argv[1])\n"
            "n=0\n"
            "for m in t:\n"
            "  n+=1\n"
            "  if m.isfile(): assert len(t.extractfile(m).read())==m.size\n"
            "print(n)' " + shell_quote(archive));
}

// A tree with the awkward cases: long names, hard links, symbolic links
// (one with a long target), empty directories, a sparse file, a FIFO.
void make_edge_tree(const std::string &root, bool long_names) {
  // d/a.txt gets three names (d/a.txt, d/sub/hard and hard2), so a link group spans directories.
  // The sparse file is a 3 MiB hole followed by three bytes, 3145731 bytes in all, so data lost
  // after the hole changes the content.
  std::string script = "set -e; mkdir -p " + shell_quote(root) + "; cd " + shell_quote(root) +
                       "; mkdir -p empty d/empty2 d/sub; echo hello > d/a.txt;"
                       " ln d/a.txt d/sub/hard; ln d/a.txt hard2; ln -s a.txt d/link;"
                       " head -c 200000 /dev/urandom > d/blob; truncate -s 3M sparse;"
                       " printf end >> sparse; mkfifo fifo; : > zero;"
                       " printf 'x' > 'sp ace'";
  // printf repeats its format for each number from seq while %.0s prints nothing of it, so L is
  // 120 letters. $L/$L/$L.txt is then 120 + 1 + 120 + 1 + 124 = 366 characters, more than the 255
  // that ustar's prefix and name fields hold together. The 3000-letter link target likewise
  // exceeds its 100-byte link field.
  if (long_names)
    script += "; L=$(printf 'n%.0s' $(seq 1 120)); mkdir -p $L/$L; echo deep > $L/$L/$L.txt;"
              " ln $L/$L/$L.txt deephard; T=$(printf 't%.0s' $(seq 1 3000)); ln -s $T longtarget";
  RunResult r = sh(script);
  // The fatal gtest assertions compile only in functions that return void, which is why this
  // helper reports failure here instead of returning the result.
  ASSERT_EQ(r.status, 0) << r.err;
}

// Pairs a format with whether the tree may hold names and link targets too long for plain ustar
// headers; the ustar case must keep long_names false.
struct FormatCase {
  const char *format;   // "" for the default (restricted pax)
  bool long_names;
};

class CreateFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(CreateFormats, PeersAgreeAndExtractionReproducesTheTree) {
  TempDir dir;
  make_edge_tree(dir / "src/tree", GetParam().long_names);
  std::vector<std::string> args = {"-cf", dir / "out.tar"};
  // An empty format leaves the option out altogether, so quill's own default is what gets tested.
  if (GetParam().format[0] != '\0') args.push_back(std::string("--format=") + GetParam().format);
  // Changing to src makes the stored names start with "tree/", which the comparison and the
  // extraction below both rely on.
  args.insert(args.end(), {"-C", dir / "src", "tree"});
  RunResult c = run_quill(args);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");

  // tar -d checks each member against the file under src, but it says nothing of files the archive
  // lacks. The recursive diff after the extraction covers those.
  RunResult d = sh("tar --warning=no-unknown-keyword -df " + shell_quote(dir / "out.tar") +
                   " -C " + shell_quote(dir / "src"));
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  RunResult p = python_check(dir / "out.tar");
  EXPECT_EQ(p.status, 0) << p.err;

  ASSERT_EQ(mkdir((dir / "x").c_str(), 0755), 0);
  RunResult x = run_quill({"-xf", dir / "out.tar", "-C", dir / "x"});
  EXPECT_EQ(x.status, 0) << x.err;
  // diff can't compare two FIFOs and prints a line for the pair even when both are right, so that
  // line is filtered out. The pipeline's status is that of grep, which is 1 when nothing is left,
  // so the test looks at the output instead.
  RunResult diff = sh("diff -r --no-dereference " + shell_quote(dir / "src/tree") + " " +
                      shell_quote(dir / "x/tree") + " | grep -v 'is a fifo while'");
  EXPECT_EQ(diff.out, "");
  // diff compares contents only and would accept two separate copies, so the shared inode is what
  // proves that the hard link was restored.
  struct stat a, h;
  ASSERT_EQ(stat((dir / "x/tree/d/a.txt").c_str(), &a), 0);
  ASSERT_EQ(stat((dir / "x/tree/d/sub/hard").c_str(), &h), 0);
  EXPECT_EQ(a.st_ino, h.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Formats, CreateFormats,
                         testing::Values(FormatCase{"ustar", false}, FormatCase{"pax", true},
                                         FormatCase{"", true}));

TEST(Create, RealTreeIsVerifiedByGnuTar) {
  TempDir dir;
  RunResult c = run_quill({"-cf", dir / "inc.tar", "-C", "/usr", "include"});
  // The message is cut to 2000 characters because a large tree can produce a very long error text.
  ASSERT_EQ(c.status, 0) << c.err.substr(0, 2000);
  RunResult d = sh("tar --warning=no-unknown-keyword -df " + shell_quote(dir / "inc.tar") +
                   " -C /usr");
  EXPECT_EQ(d.status, 0) << d.out.substr(0, 2000);
  EXPECT_EQ(python_check(dir / "inc.tar").status, 0);
}

TEST(Create, OperandErrors) {
  TempDir dir;
  RunResult none = run_quill({"-cf", dir / "a.tar"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no files or directories specified"), std::string::npos);

  // The operand before the dangling -C is already handled when the error comes up. The archive
  // must still be finished properly and list x, although the exit status is 1.
  write_file(dir / "x", "x");
  RunResult missing_c = run_quill({"-cf", dir / "b.tar", "x", "-C"}, in_dir(dir.path()));
  EXPECT_EQ(missing_c.status, 1);
  EXPECT_NE(missing_c.err.find("Missing argument for -C"), std::string::npos);
  EXPECT_EQ(gnu_list(dir / "b.tar"), "x\n");

  // An operand that can't be found doesn't stop the ones after it: x is archived, and the failure
  // remains visible in the exit status.
  RunResult absent = run_quill({"-cf", dir / "c.tar", "absent", "x"}, in_dir(dir.path()));
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("absent: Cannot stat"), std::string::npos);
  EXPECT_EQ(gnu_list(dir / "c.tar"), "x\n");
}

TEST(Create, DirectoryChangesBetweenOperands) {
  TempDir dir;
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) +
               " && mkdir -p t/y && echo 1 > t/x && echo 2 > t/y/z && echo 3 > abs").status,
            0);
  // Operands are taken from left to right and each -C starts from the directory the last one set.
  // x is t/x, "-C y" then leads to t/y, the absolute operand doesn't depend on either, and z is
  // t/y/z.
  RunResult r =
      run_quill({"-cf", dir / "a.tar", "-C", dir / "t", "x", "-C", "y", dir / "abs", "z"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The absolute operand is stored without its leading "/".
  EXPECT_EQ(gnu_list(dir / "a.tar"), "x\n" + (dir / "abs").substr(1) + "\nz\n");
}

TEST(Create, NameListsWithDirectoryLinesAndNulSeparators) {
  TempDir dir;
  // The "--" keeps mkdir from reading -C as an option, and the "./" does the same for the
  // redirection's path by spelling out a file name.
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && mkdir sub && echo 1 > sub/f && echo 2 > g"
               " && mkdir -- -C && echo 3 > ./-C/h").status,
            0);
  // A line "-C" makes the next line a directory to change to, so f is found in sub and stored as
  // "f", not "sub/f".
  write_file(dir / "list", "-C\nsub\nf\n");
  RunResult r = run_quill({"-cf", dir / "a.tar", "-T", dir / "list"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(gnu_list(dir / "a.tar"), "f\n");

  // Here -C is the last line, with no directory after it, which must be an error and not be taken
  // for a file name.
  write_file(dir / "bad", "g\n-C\n");
  RunResult bad = run_quill({"-cf", dir / "b.tar", "-T", dir / "bad"}, in_dir(dir.path()));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Unexpected end of filename list; directory expected after -C"),
            std::string::npos);

  // In a NUL-separated list "-C" is an ordinary name.
  write_file(dir / "nul", std::string("g\0-C\0", 5));
  // The list was built with an explicit length of 5 because a plain C string would end at its
  // first NUL. Read as a name, -C is the directory made above, so its content follows it into the
  // archive.
  RunResult nul =
      run_quill({"-cf", dir / "c.tar", "--null", "-T", dir / "nul"}, in_dir(dir.path()));
  ASSERT_EQ(nul.status, 0) << nul.err;
  EXPECT_EQ(gnu_list(dir / "c.tar"), "g\n-C/\n-C/h\n");
}

TEST(Create, SymbolicLinkPolicies) {
  TempDir dir;
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && mkdir real && echo 1 > real/f"
               " && ln -s real top && ln -s f real/inner").status,
            0);
  // Archives "top" with the extra options and returns the type letter of each member in archive
  // order: "l" for a symbolic link, "d" for a directory, "-" for a regular file. With -H, top
  // gives "d", f gives "-" and inner gives "l", so "d-l". Each call rewrites a.tar. The check
  // inside is an EXPECT because a lambda that returns a value can't use ASSERT.
  auto types = [&](const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"-cf", dir / "a.tar"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("top");
    RunResult r = run_quill(args, in_dir(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    return sh("tar -tvf " + shell_quote(dir / "a.tar") + " | cut -c1 | tr -d '\\n'").out;
  };
  EXPECT_EQ(types({}), "l");            // the operand itself, not followed
  EXPECT_EQ(types({"-H"}), "d-l");      // operand followed, links inside kept
  EXPECT_EQ(types({"-L"}), "d--");      // everything followed
  EXPECT_EQ(types({"-h"}), "d--");
}

TEST(Create, LinkLoopWithFollowedLinksEnds) {
  TempDir dir;
  // d/s/up points back to d, so following links would descend through d/s/up/s/up without end.
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && mkdir -p d/s && ln -s .. d/s/up").status, 0);
  RunResult r = run_quill({"-cf", dir / "a.tar", "-L", "d"}, in_dir(dir.path()));
  // Skipping the repeated directory is only a warning, so the status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("d/s/up: Directory is already being archived"), std::string::npos);
}

TEST(Create, NoRecursionTotalsAndBlocking) {
  TempDir dir;
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && mkdir d && echo 1 > d/f").status, 0);
  RunResult n = run_quill({"-cf", dir / "n.tar", "-n", "--totals", "d"}, in_dir(dir.path()));
  ASSERT_EQ(n.status, 0) << n.err;
  EXPECT_EQ(gnu_list(dir / "n.tar"), "d/\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "n.tar").c_str(), &st), 0);
  // The total is compared with the size of the file on disk, so it has to count headers, end
  // marker and padding, not just member data.
  EXPECT_NE(n.err.find("Total bytes written: " + std::to_string(st.st_size)), std::string::npos);

  // The blocking factor counts 512-byte records, so 20 gives blocks of 20 * 512 = 10240 bytes and
  // the file must end on such a boundary.
  RunResult b = run_quill({"-cf", dir / "b.tar", "-b", "20", "d"}, in_dir(dir.path()));
  ASSERT_EQ(b.status, 0) << b.err;
  ASSERT_EQ(stat((dir / "b.tar").c_str(), &st), 0);
  EXPECT_EQ(st.st_size % 10240, 0);

  // No -b is given here: output to standard output must be padded to 10240 bytes by default.
  RunResult out = run_quill({"-cf", "-", "d"}, in_dir(dir.path()));
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(out.out.size() % 10240, 0u);
}

TEST(Create, VerboseListingAndArchiveInsideTheTree) {
  TempDir dir;
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && mkdir d && echo 1 > d/f").status, 0);
  // The archive lies in the directory being archived, so the walk comes across its own output
  // file. It must be skipped with a message but without a failing status, and must not appear
  // among the members.
  RunResult r = run_quill({"-cvf", "d/self.tar", "d"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("a d\n"), std::string::npos);
  EXPECT_NE(r.err.find("a d/f\n"), std::string::npos);
  EXPECT_NE(r.err.find("d/self.tar: Can't add archive to itself"), std::string::npos);
  EXPECT_EQ(gnu_list(dir / "d/self.tar"), "d/\nd/f\n");
}

// A file whose recorded size is more than it yields (files in /sys report
// a page but hold less) is padded in the archive and reported.
TEST(Create, ShortSourceIsReportedAsAnError) {
  const char *source = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st;
  // A size of 0 would leave nothing to fall short of, so the test needs a file that reports more
  // than it holds.
  if (stat(source, &st) != 0 || st.st_size == 0) GTEST_SKIP() << "no short /sys file";
  TempDir dir;
  RunResult r = run_quill({"-cf", dir / "a.tar", source});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File shrank by"), std::string::npos) << r.err;
  // Python reads each regular member to its recorded size, so this passes only if the padding
  // fills the gap between header and data.
  EXPECT_EQ(python_check(dir / "a.tar").status, 0);
}

TEST(Create, CopiesEntriesFromOtherArchives) {
  TempDir dir;
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && mkdir s && echo 1 > s/one && echo 22 > s/two"
               " && tar -czf src.tgz s && echo 3 > own").status,
            0);
  // "@src.tgz" copies members out of another archive, here a compressed one. The exclusion applies
  // to those members too, and an ordinary file operand can follow.
  RunResult r = run_quill({"-cf", dir / "a.tar", "--exclude", "s/two", "@src.tgz", "own"},
                          in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(gnu_list(dir / "a.tar"), "s/\ns/one\nown\n");
  EXPECT_EQ(sh("tar -xOf " + shell_quote(dir / "a.tar") + " s/one").out, "1\n");

  // "@-" takes the source archive from standard input, which the run options supply.
  RunOptions in;
  in.input = read_file(dir / "src.tgz");
  in.cwd = dir.path();
  RunResult piped = run_quill({"-cf", dir / "b.tar", "@-"}, in);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(gnu_list(dir / "b.tar"), "s/\ns/one\ns/two\n");

  // A source archive that can't be opened makes the status 1 but doesn't keep the next operand
  // out.
  RunResult missing = run_quill({"-cf", dir / "c.tar", "@absent.tar", "own"}, in_dir(dir.path()));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(gnu_list(dir / "c.tar"), "own\n");
}

// newc holds hard links back until their last link; one whose other
// links lie outside the tree is written after the walk has left its
// directory, and must still carry its data.
TEST(Create, HeldBackLinksKeepTheirData) {
  TempDir dir;
  // f has a link count of 2 but its other name is outside t, so its last link never turns up
  // during the walk. p1 and p2 are a complete group, for comparison.
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && mkdir -p t/sub && echo held > t/sub/f"
               " && ln t/sub/f outside && echo pair > t/p1 && ln t/p1 t/sub/p2").status,
            0);
  RunResult r = run_quill({"-cf", "n.cpio", "--format=newc", "t"}, in_dir(dir.path()));
  if (r.status != 0 && r.err.find("not supported") != std::string::npos)
    GTEST_SKIP() << "no newc writer in this build";
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(mkdir((dir / "x").c_str(), 0755), 0);
  ASSERT_EQ(sh("cd " + shell_quote(dir / "x") + " && cpio -id --quiet < ../n.cpio").status, 0);
  EXPECT_EQ(read_file(dir / "x/t/sub/f"), "held\n");
  EXPECT_EQ(read_file(dir / "x/t/sub/p2"), "pair\n");
  struct stat a, b;
  ASSERT_EQ(stat((dir / "x/t/p1").c_str(), &a), 0);
  ASSERT_EQ(stat((dir / "x/t/sub/p2").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// SIGUSR1 asks for one progress report from the copy loop.  No sleeps: the
// FIFO holds at most 64 KiB, so once the first 300000 bytes are written
// quill (which installs its handler at start) is inside the data of "big";
// once kill has returned the signal is pending, and quill handles it before
// it runs again, so before it copies any of the rest.
TEST(Create, ProgressReportOnSignal) {
  TempDir dir;
  // Opening the FIFO for writing waits until quill opens it for reading, and descriptor 3 stays
  // open so that quill sees no end of file between the two parts. head sends bytes 1 to 300000 and
  // tail starts at 300001, so nothing is lost or doubled. At the kill quill has read at least
  // 300000 - 65536 = 234464 bytes. Closing descriptor 3 gives the end of file without which wait
  // could hang, and wait passes on quill's status.
  std::string script =
      "set -e; cd " + shell_quote(dir.path()) +
      "; head -c 1000000 /dev/urandom > big; tar -cf src.tar big; mkfifo p; " +
      shell_quote(quill_path()) +
      " -cf out.tar @p 2>err.txt & QP=$!; exec 3>p; head -c 300000 src.tar >&3;"
      " kill -USR1 $QP; tail -c +300001 src.tar >&3; exec 3>&-; wait $QP; cat err.txt";
  RunResult r = sh(script);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("In: 1 files, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Current: big ("), std::string::npos) << r.out;
  // The count before the slash depends on how far the copy had come, so only the total is checked.
  EXPECT_NE(r.out.find("/1000000 bytes)\n"), std::string::npos) << r.out;
  EXPECT_TRUE(sh("tar -xOf " + shell_quote(dir / "out.tar") + " big | cmp - " +
                 shell_quote(dir / "big")).status == 0);
}

TEST(Create, NodumpSkipsFlaggedFilesAndDirectories) {
  TempDir dir;
  RunResult made = sh("cd " + shell_quote(dir.path()) + " && mkdir -p d/skipdir && echo a > d/keep"
                      " && echo b > d/skip && echo c > d/skipdir/inner"
                      " && chattr +d d/skip d/skipdir 2>/dev/null");
  if (made.status != 0) GTEST_SKIP() << "the file system has no no-dump flag";
  RunResult r = run_quill({"-cf", "a.tar", "--nodump", "d"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  // skipdir/inner has no flag of its own; it is left out because its directory is not entered.
  EXPECT_EQ(gnu_list(dir / "a.tar"), "d/\nd/keep\n");
  // The same tree without --nodump shows that the flag alone changes nothing: d, keep, skip,
  // skipdir and inner make 5 lines.
  RunResult all = run_quill({"-cf", "b.tar", "d"}, in_dir(dir.path()));
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(sh("tar -tf " + shell_quote(dir / "b.tar") + " | wc -l").out, "5\n");
}

TEST(Create, CheckLinksReportsLinksLeftOut) {
  TempDir dir;
  ASSERT_EQ(
      sh("cd " + shell_quote(dir.path()) + " && mkdir d && echo x > d/f && ln d/f other").status,
      0);
  // d/f has two links and one of them is archived, hence "1 missing". The report doesn't affect
  // the status.
  RunResult partial = run_quill({"-cf", "a.tar", "-l", "d"}, in_dir(dir.path()));
  EXPECT_EQ(partial.status, 0);
  EXPECT_NE(partial.err.find("d/f: not all links archived (1 missing)"), std::string::npos)
      << partial.err;
  RunResult whole = run_quill({"-cf", "b.tar", "-l", "d", "other"}, in_dir(dir.path()));
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.err, "");
}

// ---- Append and update -------------------------------------------------------

TEST(Append, AddsToGnuArchivesAndCreatesMissingOnes) {
  TempDir dir;
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && mkdir d && echo 1 > d/a && echo 2 > d/b"
               " && tar --format=gnu -cf g.tar d && echo 3 > c").status,
            0);
  RunResult r = run_quill({"-rf", "g.tar", "c"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("tar -tf " + shell_quote(dir / "g.tar") + " | sort").out, "c\nd/\nd/a\nd/b\n");
  // Reading an old and a new member in one run shows that the new one took the place of the old
  // end marker; GNU tar would otherwise stop before reaching c.
  EXPECT_EQ(sh("tar -xOf " + shell_quote(dir / "g.tar") + " d/a c").out, "1\n3\n");
  EXPECT_EQ(python_check(dir / "g.tar").status, 0);

  RunResult fresh = run_quill({"-rf", "new.tar", "c"}, in_dir(dir.path()));
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(gnu_list(dir / "new.tar"), "c\n");

  RunResult twice = run_quill({"-rf", "new.tar", "d/a"}, in_dir(dir.path()));
  ASSERT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(gnu_list(dir / "new.tar"), "c\nd/a\n");
}

// A member whose header only draws a warning does not end the scan:
// nothing after it may be overwritten.
TEST(Append, GoesOnPastWarningHeaders) {
  TempDir dir;
  write_file(dir / "c", "3");
  // Only member a carries the extra pax header. b comes after it, so a scan that ended at a would
  // let the appended c overwrite b, and the listing would show it.
  RunResult made = sh("cd " + shell_quote(dir.path()) + " && python3 -c 'import tarfile,io\n"
                      "t=tarfile.open(\"w.tar\",\"w\",format=tarfile.PAX_FORMAT)\n"
                      "for n,h in ((\"a\",{\"LIBTOTE.xattr.x%00y\":\"eA==\"}),(\"b\",{})):\n"
                      "  i=tarfile.TarInfo(n); i.size=1; i.pax_headers=h\n"
                      "  t.addfile(i,io.BytesIO(b\"z\"))\n"
                      "t.close()'");
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult r = run_quill({"-rf", "w.tar", "c"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(gnu_list(dir / "w.tar"), "a\nb\nc\n");
}

TEST(Append, RefusesWhatItCannotAppendToAndLeavesItUntouched) {
  TempDir dir;
  // cut.tar holds the 512-byte header of f and 188 bytes of its data block, so the header is sound
  // but the archive ends in the middle of a block.
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && echo 1 > f && tar -czf z.tgz f"
               " && head -c 3000 /dev/urandom > junk && tar -cf t.tar f"
               " && head -c 700 t.tar > cut.tar").status,
            0);
  struct Case {
    const char *archive;
    const char *message;
  } cases[] = {
      {"z.tgz", "Cannot append to compressed archive."},
      {"junk", "Cannot append to junk"},
      {"cut.tar", "Cannot append to cut.tar"},
  };
  for (const Case &c : cases) {
    std::string before = read_file(dir / c.archive);
    RunResult r = run_quill({"-rf", c.archive, "f"}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1) << c.archive;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The contents are compared inside EXPECT_TRUE so that a failure doesn't print binary data.
    EXPECT_TRUE(read_file(dir / c.archive) == before) << c.archive << " was changed";
  }
  RunResult stdout_target = run_quill({"-rf", "-", "f"}, in_dir(dir.path()));
  EXPECT_EQ(stdout_target.status, 1);
  EXPECT_NE(stdout_target.err.find("Cannot append to stdout."), std::string::npos);

  // t.tar is a sound archive, so the refusal comes from asking for cpio on a tar file.
  RunResult cpio = run_quill({"-rf", "t.tar", "--format=cpio", "f"}, in_dir(dir.path()));
  EXPECT_EQ(cpio.status, 1);
  EXPECT_NE(cpio.err.find("Format cpio is incompatible with the archive t.tar."),
            std::string::npos);
}

TEST(Update, AddsOnlyWhatChangedEvenInsideUnchangedDirectories) {
  TempDir dir;
  // Whole-second times make the archived and the current times compare equal for what didn't
  // change. Creating d/new alters the time of d, so d is set back to 2020 last; this leaves a
  // directory that looks unchanged with changed content inside.
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && mkdir d && echo 1 > d/a && echo 2 > d/b"
               " && echo 3 > c && touch -d '2020-01-01 00:00:00' d/a d/b c d"
               " && tar -cf g.tar d c"
               " && echo changed > d/b && touch -d '2021-01-01 00:00:00' d/b"
               " && echo new > d/new && touch -d '2020-01-01 00:00:00' d").status,
            0);
  RunResult r = run_quill({"-uf", "g.tar", "d", "c"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  // The first four members are those GNU tar wrote, and they must still be there: an update
  // appends newer copies and doesn't replace old ones.
  ASSERT_EQ(sh("tar -tf " + shell_quote(dir / "g.tar") + " | head -n 4 | sort").out,
            "c\nd/\nd/a\nd/b\n");
  // d and c are unchanged; inside d only d/b changed and d/new is new.
  EXPECT_EQ(sh("tar -tf " + shell_quote(dir / "g.tar") + " | tail -n +5 | sort").out,
            "d/b\nd/new\n");
  EXPECT_EQ(python_check(dir / "g.tar").status, 0);
}

// Names are compared as they are stored, after path rewriting.
TEST(Update, ComparesRewrittenNames) {
  TempDir dir;
  write_file(dir / "f", "1");
  // The rule replaces the empty match at the start of the name with "x/", so f is stored as x/f.
  ASSERT_EQ(run_quill({"-cf", "a.tar", "-s", "|^|x/|", "f"}, in_dir(dir.path())).status, 0);
  RunResult r = run_quill({"-uf", "a.tar", "-s", "|^|x/|", "f"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(gnu_list(dir / "a.tar"), "x/f\n");
  // Without the rewriting the name is f, which the archive doesn't hold, so the file is added
  // although it hasn't changed.
  RunResult plain = run_quill({"-uf", "a.tar", "f"}, in_dir(dir.path()));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(gnu_list(dir / "a.tar"), "x/f\nf\n");
}

}  // namespace

// Members whose sizes follow their data (a streamed zip) are measured
// before they are copied into a format that needs the size up front.
TEST(CreateCopy, StreamedZipMembersKeepTheirData) {
  TempDir dir;
  const std::string big(200000, 'z');
  write_file(dir / "small", "abc\n");
  write_file(dir / "big", big);
  RunResult c =
      run_quill({"-c", "--format=zip", "-f", dir / "a.zip", "-C", dir.path(), "small", "big"});
  ASSERT_EQ(c.status, 0) << c.err;

  for (const char *format : {"ustar", "pax", "newc", "cpio"}) {
    SCOPED_TRACE(format);
    const std::string out = dir / (std::string("copy.") + format);
    RunResult copy =
        run_quill({"-c", std::string("--format=") + format, "-f", out, "@" + (dir / "a.zip")});
    ASSERT_EQ(copy.status, 0) << copy.err;
    const std::string listing = run_quill({"-tvf", out}).out;
    // The 4 is the size of small ("abc" and a newline), which must be in the copied header even
    // though the zip gives it only after the data.
    EXPECT_NE(listing.find(" 4 "), std::string::npos) << listing;
    const std::string extracted = dir / (std::string("x.") + format);
    ASSERT_EQ(sh("mkdir " + shell_quote(extracted)).status, 0);
    RunResult x = run_quill({"-xf", out, "-C", extracted});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file(extracted + "/small"), "abc\n");
    EXPECT_EQ(read_file(extracted + "/big"), big);
  }

  // GNU tar agrees on the copied data.
  RunResult peer = sh("tar -xOf " + shell_quote(dir / "copy.ustar") + " small");
  EXPECT_EQ(peer.out, "abc\n");
}

// A tar hard-link member has no data of its own; copied into cpio or zip
// it would become an empty file.  It is refused with a message and a
// failing status, while the other members are still copied.
TEST(CreateCopy, HardLinkMembersAreNotTurnedIntoEmptyFiles) {
  TempDir dir;
  // tar stores one with its data because it is named first, and two as a link to it.
  ASSERT_EQ(sh("mkdir " + shell_quote(dir / "src") + " && cd " + shell_quote(dir / "src") +
               " && echo data > one && ln one two && tar -cf ../a.tar one two")
                .status,
            0);
  for (const char *format : {"newc", "cpio", "zip"}) {
    SCOPED_TRACE(format);
    const std::string out = dir / (std::string("copy.") + format);
    RunResult copy =
        run_quill({"-c", std::string("--format=") + format, "-f", out, "@" + (dir / "a.tar")});
    EXPECT_EQ(copy.status, 1);
    EXPECT_NE(copy.err.find("two: Can't copy hard link to one"), std::string::npos) << copy.err;
    const std::string listing = run_quill({"-tf", out}).out;
    // The refused link must leave no entry behind, not even an empty one.
    EXPECT_EQ(listing, "one\n");
  }
  // Tar formats keep the link.
  RunResult copy =
      run_quill({"-c", "--format=ustar", "-f", dir / "copy.tar", "@" + (dir / "a.tar")});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(run_quill({"-tf", dir / "copy.tar"}).out, "one\ntwo\n");
}
