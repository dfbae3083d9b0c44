// The options of quill's list and extract modes, each run on a generated
// archive: selection (patterns, -q, dates), where data goes (-O, -C,
// --chroot), what happens to existing files (-k, -U, --keep-newer-files),
// what is restored (-m, -p, --numeric-owner, -S), the interactive
// question, the totals and progress reports, and how failures are
// reported and counted.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tx_support.h"

using tote_test::read_file;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;
using tote_test::write_file;
using tx::make_archive;
using tx::Member;
using tx::quill;

namespace {

// Closes standard error in runs that met an error but carried on to the end. Tests append it to
// the specific message and compare the whole text, so an extra or missing diagnostic also fails
// them.
const std::string delayed = "quill: Error exit delayed from previous errors.\n";

// Uses lstat, so a symlink counts as existing even when its target does not. Any lstat failure
// reads as absent.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The zeroed struct matters when lstat fails: EXPECT_EQ records the failure but does not return,
// so callers go on to compare zeros rather than indeterminate values.
struct stat status_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Call it once per TempDir, because mkdir fails if the directory is already there. Later runs in
// the same test reuse the returned path and so see the files left by earlier ones.
std::string make_out(const TempDir &dir) {
  const std::string out = dir / "out";
  EXPECT_EQ(mkdir(out.c_str(), 0755), 0);
  return out;
}

// Runs quill as user and group 65534 with umask 022 (through a shell).
tote_test::RunResult quill_as_nobody(const std::vector<std::string> &args) {
  // The umask is inherited across both execs, so quill itself runs with 022. Because exec replaces
  // the shell, the exit status seen is that of setpriv or quill.
  std::string command = "umask 022; exec setpriv --reuid=65534 --regid=65534 --clear-groups " +
                        shell_quote(tote_test::quill_path());
  // Each argument passes through a shell here, so it must be quoted to arrive as one word.
  for (const auto &a : args) command += " " + shell_quote(a);
  tote_test::RunOptions options;
  options.env["TZ"] = "UTC";
  options.env["LC_ALL"] = "C";
  return sh(command, options);
}

// ---- Selection ---------------------------------------------------------------

TEST(Selection, PatternsSelectAndUnmatchedOnesAreReported) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "x/one"}, {.name = "y"}, {.name = "z"}});
  // No member is called "x"; the pattern selects "x/one" because it matches a leading directory.
  // The unmatched pattern turns the status to 1 but does not suppress the listing.
  auto r = quill({"-tf", archive, "x", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "x/one\n");
  EXPECT_EQ(r.err, "quill: missing: Not found in archive\n" + delayed);

  const std::string out = make_out(dir);
  r = quill({"-xf", archive, "-C", out, "y", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(exists(out + "/y"));
  EXPECT_FALSE(exists(out + "/z"));
  EXPECT_EQ(r.err, "quill: missing: Not found in archive\n" + delayed);
}

TEST(Selection, FastReadStopsAfterEveryPatternMatched) {
  TempDir dir;
  // The second "a" lies behind "b", so it shows whether reading went on after the first match:
  // plain -t prints both, -q only the first.
  auto archive = make_archive(dir, {{.name = "a"}, {.name = "b"}, {.name = "a"}});
  EXPECT_EQ(quill({"-tf", archive, "a"}).out, "a\na\n");
  auto r = quill({"-tqf", archive, "a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a\n");
  // Without a pattern every pattern has matched before the first entry.
  r = quill({"-tqf", archive});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Selection, NewerMtimeThanIsStrictToTheNanosecond) {
  TempDir dir;
  // The pax format is needed because a ustar header holds the time in whole seconds only. Against
  // the reference of .5, "same" tests equality, while "older" and "later_fraction" share its
  // second and differ only in the fraction.
  auto archive = make_archive(dir,
                              {{.name = "older", .mtime = "1600000000.25"},
                               {.name = "same", .mtime = "1600000000.5"},
                               {.name = "later_fraction", .mtime = "1600000000.75"},
                               {.name = "later_second", .mtime = "1600000001"}},
                              "PAX_FORMAT");
  const std::string ref = dir / "ref";
  write_file(ref, "");
  ASSERT_EQ(sh("touch -d @1600000000.5 " + shell_quote(ref)).status, 0);
  auto r = quill({"--newer-mtime-than", ref, "-tf", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "later_fraction\nlater_second\n");
}

// ---- Where the data goes ------------------------------------------------------

TEST(Destination, ToStdoutWritesDataAndCreatesNothing) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "f", .data = "file data\n"},
                                    {.name = "g", .data = "other\n"}});
  const std::string out = make_out(dir);
  tote_test::RunOptions options;
  // Running inside the empty directory means that a file created by mistake under its relative
  // name would land there and show up in describe().
  options.cwd = out;
  auto r = quill({"-xOf", archive, "f"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "file data\n");
  EXPECT_TRUE(tx::describe(out).empty());
}

TEST(Destination, ChangeDirectoryHappensAfterTheArchiveIsOpened) {
  TempDir dir;
  make_archive(dir, {{.name = "f", .data = "data"}});
  // The archive is named relative to the starting directory, and "out" holds no a.tar. If -C took
  // effect before the open, the archive would not be found.
  const std::string out = make_out(dir);
  tote_test::RunOptions options;
  options.cwd = dir.path();
  auto r = quill({"-x", "-f", "a.tar", "-C", "out"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out + "/f"), "data");
}

TEST(Destination, ChrootConfinesAbsoluteSymlinks) {
  if (geteuid() != 0)
    GTEST_SKIP() << "chroot needs root";
  TempDir dir;
  // Inside the new root "/" is the target directory, so the symlink to
  // "/" followed by a member below it stays inside.
  auto archive = make_archive(dir, {{.name = "f", .data = "inside"},
                                    {.name = "root", .kind = 'l', .link = "/"}});
  const std::string out = make_out(dir);
  tote_test::RunOptions options;
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";   // the leak checker needs /proc
  auto r = quill({"--chroot", "-xf", archive, "-C", out}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out + "/f"), "inside");
  // status_of does not follow the link, so this sees the symlink itself and not the directory it
  // points to.
  EXPECT_EQ(status_of(out + "/root").st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK));
}

// ---- Existing files -----------------------------------------------------------

TEST(Existing, KeepOldFilesRefusesToReplace) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "f", .data = "new"}, {.name = "g", .data = "g"}});
  const std::string out = make_out(dir);
  // Only "f" exists beforehand; "g" is there to show that extraction continues after the refusal.
  write_file(out + "/f", "old");
  auto r = quill({"-xkf", archive, "-C", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(out + "/f"), "old");
  EXPECT_EQ(read_file(out + "/g"), "g");
  EXPECT_EQ(r.err, "quill: f: Already exists\n" + delayed);
  // Without -k the file is replaced.
  r = quill({"-xf", archive, "-C", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out + "/f"), "new");
}

TEST(Existing, UnlinkRemovesAnInterveningSymlink) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "d/f", .data = "data"}});
  const std::string out = make_out(dir);
  // The link target lies outside the extraction directory, so writing through out/d would create
  // real/f. Both runs check that this file never appears.
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (out + "/d").c_str()), 0);

  auto r = quill({"-xf", archive, "-C", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quill: d/f: Cannot extract through symlink d\n" + delayed);
  EXPECT_FALSE(exists(dir / "real/f"));

  // The refused run left the symlink in place, so this one starts from the same state. With -U the
  // link gives way to a real directory; the lstat-based S_ISDIR check would fail on a symlink even
  // if it led to a directory.
  r = quill({"-xUf", archive, "-C", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISDIR(status_of(out + "/d").st_mode));
  EXPECT_EQ(read_file(out + "/d/f"), "data");
  EXPECT_FALSE(exists(dir / "real/f"));
}

TEST(Existing, KeepNewerFilesComparesModificationTimes) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "newer_on_disk", .data = "archived"},
                                    {.name = "older_on_disk", .data = "archived"}});
  const std::string out = make_out(dir);
  // Both members carry the default time 1600000000. A file written just now is newer than that,
  // while the other is set back to 1500000000 below, so the two fall on opposite sides of the
  // comparison.
  write_file(out + "/newer_on_disk", "disk");
  write_file(out + "/older_on_disk", "disk");
  ASSERT_EQ(sh("touch -d @1500000000 " + shell_quote(out + "/older_on_disk")).status, 0);
  auto r = quill({"--keep-newer-files", "-xf", archive, "-C", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quill: newer_on_disk: File on disk is not older; skipping.\n" + delayed);
  EXPECT_EQ(read_file(out + "/newer_on_disk"), "disk");
  EXPECT_EQ(read_file(out + "/older_on_disk"), "archived");
}

// ---- What is restored ---------------------------------------------------------

TEST(Restore, ModificationTimeUnlessDashM) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "f", .data = "x"}});
  const std::string out = make_out(dir);
  EXPECT_EQ(quill({"-xf", archive, "-C", out}).status, 0);
  EXPECT_EQ(status_of(out + "/f").st_mtime, 1600000000);
  EXPECT_EQ(quill({"-xmf", archive, "-C", out}).status, 0);
  // The file was replaced without restoring its time, so it carries the current one. The bound
  // lies well above the archived 1600000000 and relies on a system clock that is past it.
  EXPECT_GT(status_of(out + "/f").st_mtime, 1700000000);
}

TEST(Restore, PermissionsAsNonRootNeedDashP) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TOTE_REQUIRE_PEER_OR_SKIP("setpriv");
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "open", .data = "x", .mode = 0777},
                                    {.name = "setuid", .data = "x", .mode = 04755}});
  const std::string out = make_out(dir);
  // User 65534 must be able to search the temporary directory, read the archive and create files
  // in the target. Explicit chmod calls give these modes whatever umask the test runs under.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);

  auto r = quill_as_nobody({"-xf", archive, "-C", out});
  EXPECT_EQ(r.status, 0) << r.err;
  // 0777 with the bits of umask 022 removed gives 0755.
  EXPECT_EQ(status_of(out + "/open").st_mode & 07777, 0755u);   // umask applied
  EXPECT_EQ(status_of(out + "/setuid").st_mode & 07777, 0755u); // set-id dropped
  // An unprivileged process cannot give files away, so the owner is the extracting user and not
  // the one in the header.
  EXPECT_EQ(status_of(out + "/open").st_uid, 65534u);

  // The files of the first run are replaced, which the 0777 target directory permits. With -p the
  // stored 0777 must survive the same umask.
  r = quill_as_nobody({"-xpf", archive, "-C", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(status_of(out + "/open").st_mode & 07777, 0777u);
}

TEST(Restore, RootRestoresOwnerByNameOrByNumber) {
  if (geteuid() != 0)
    GTEST_SKIP() << "restoring owners needs root";
  TempDir dir;
  // The names map to id 0 while the stored numbers are 4321 and 4322, so the resulting owner tells
  // which of the two quill used.
  auto archive = make_archive(dir, {{.name = "f", .data = "x", .uname = "root", .uid = 4321,
                                     .gname = "root", .gid = 4322, .mode = 04755}});
  const std::string out = make_out(dir);
  EXPECT_EQ(quill({"-xf", archive, "-C", out}).status, 0);
  struct stat st = status_of(out + "/f");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // Changing a file's owner can clear its set-id bits, so this also depends on the mode being
  // applied after the owner.
  EXPECT_EQ(st.st_mode & 07777, 04755u);   // root restores set-id bits
  EXPECT_EQ(quill({"--numeric-owner", "-xf", archive, "-C", out}).status, 0);
  st = status_of(out + "/f");
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST(Restore, SparseOptionLeavesHolesForStoredZeros) {
  TempDir dir;
  // One MiB of zeros plus a final byte, 1048577 bytes in all. The "x" makes the file end in real
  // data after the long run that can become a hole.
  const std::string data = std::string(1 << 20, '\0') + "x";
  auto archive = make_archive(dir, {{.name = "f", .data = data}});
  const std::string dense = dir / "dense";
  const std::string sparse = dir / "sparse";
  ASSERT_EQ(mkdir(dense.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(sparse.c_str(), 0755), 0);
  EXPECT_EQ(quill({"-xf", archive, "-C", dense}).status, 0);
  auto r = quill({"-xSf", archive, "-C", sparse});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(sparse + "/f"), data);
  EXPECT_EQ(read_file(dense + "/f"), data);
  // st_blocks counts units of 512 bytes. The dense copy must occupy at least 1048576 bytes and the
  // sparse one less than 524288, which presumes a file system that supports holes and does not
  // itself compress or drop zeros.
  EXPECT_GE(status_of(dense + "/f").st_blocks * 512, 1 << 20);
  EXPECT_LT(status_of(sparse + "/f").st_blocks * 512, 1 << 19);
}

// ---- Interaction ----------------------------------------------------------------

// Runs quill with standard error on a socket, answering each " (y/N)? "
// question with the next answer (an empty answer closes the socket, which
// quill reads as end of input).  Returns everything quill wrote there.
std::string run_interactive(const std::vector<std::string> &args,
                            const std::vector<std::string> &answers, int *status) {
  // A socket pair carries both directions over one descriptor: the child writes its questions to
  // standard error and reads the answers from it. The parent keeps sv[0], the child sv[1].
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptor 2 is a duplicate, so it stays open when both original ends are closed.
    dup2(sv[1], 2);
    close(sv[0]);
    close(sv[1]);
    // Standard input and output go to /dev/null, so answers can only arrive through the socket and
    // a listing on standard output cannot mix with the transcript.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char *> argv;
    // The argument vector only points into this string and into args, so both must stay alive
    // until execv. The const_cast is needed because execv takes non-const pointers, though it does
    // not modify the strings.
    std::string program = tote_test::quill_path();
    argv.push_back(program.data());
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // While the parent held this end open, read would not report end of file after the child exits,
  // and the loop would hang.
  close(sv[1]);
  std::string transcript;
  size_t asked = 0;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(sv[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    transcript.append(buffer, static_cast<size_t>(n));
    // The count is taken afresh over the whole transcript because a read may bring part of a
    // question or several at once. If "(y/" and "N)? " arrive separately, the question counts only
    // once the second piece is in, and the loop below then catches up.
    size_t questions = 0;
    for (size_t pos = 0; (pos = transcript.find("(y/N)? ", pos)) != std::string::npos; ++pos)
      ++questions;
    while (asked < questions) {
      // Questions beyond the supplied answers count as empty answers. The conditional yields a
      // temporary string, which the reference keeps alive for this pass.
      const std::string &answer = asked < answers.size() ? answers[asked] : "";
      ++asked;
      // Only the sending direction is closed: quill reads end of input, yet whatever it writes
      // afterwards is still received.
      if (answer.empty())
        shutdown(sv[0], SHUT_WR);
      else if (write(sv[0], answer.data(), answer.size()) < 0)
        break;
    }
  }
  close(sv[0]);
  // The child is reaped here. An exit by signal is passed on as -1, which no normal exit status
  // can equal.
  int raw = 0;
  waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return transcript;
}

TEST(Interactive, EachEntryIsAskedAndOnlyYesExtracts) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "a"}, {.name = "b"}, {.name = "c\nd"},
                                    {.name = "e"}});
  const std::string out = make_out(dir);
  int status = -1;
  // The answers cover leading blanks with a capital letter, a refusal, a whole word and end of
  // input, in the order of the members. Refusing an entry is not an error, so the status stays 0.
  std::string transcript =
      run_interactive({"-xwf", archive, "-C", out}, {"  Y\n", "n\n", "yes\n", ""}, &status);
  EXPECT_EQ(status, 0);
  // The name in the question is escaped like every printed name.
  EXPECT_EQ(transcript,
            "extract 'a' (y/N)? extract 'b' (y/N)? extract 'c\\nd' (y/N)? "
            "extract 'e' (y/N)? ");
  EXPECT_TRUE(exists(out + "/a"));
  EXPECT_FALSE(exists(out + "/b"));
  // Only the printed name is escaped; the file on disk has a real newline in its name.
  EXPECT_TRUE(exists(out + "/c\nd"));
  EXPECT_FALSE(exists(out + "/e"));   // end of input means no
}

TEST(Reports, VerboseExtractionAndTotals) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "a", .data = "1"}, {.name = "b", .data = "2"}});
  const std::string out = make_out(dir);
  // Two members of one header and one data block each take 2048 bytes, but the total counts the
  // archive with its end padding, 10240 bytes. In extract mode the verbose lines go to standard
  // error.
  auto r = quill({"--totals", "-xvf", archive, "-C", out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "x a\nx b\nTotal bytes read: 10240\n");
  // The leading newline in the search text requires the summary to start a line of its own after
  // the entries.
  r = quill({"-tvvf", archive});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nArchive Format: GNU tar format,  Compression: none\n"),
            std::string::npos)
      << r.out;
}

TEST(Reports, ProgressSignalPrintsOneReport) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "big", .data = std::string(4 << 20, 'b')}});
  const std::string out = make_out(dir);
  // Feed the first half, signal while quill waits for the rest, then the
  // rest: the next data block written prints the report.
  const std::string script =
      "cd " + shell_quote(dir.path()) + " || exit 9; mkfifo pipe || exit 9; " +
      shell_quote(tote_test::quill_path()) +
      " -xvf pipe -C out 2>err & qpid=$!; exec 3>pipe; head -c 2097152 a.tar >&3; "
      "n=0; until grep -q 'x big' err 2>/dev/null || [ $n -ge 600 ]; do sleep 0.1; n=$((n+1)); done; "
      "sleep 0.3; kill -USR1 $qpid; sleep 0.5; tail -c +2097153 a.tar >&3; exec 3>&-; wait $qpid; "
      "rc=$?; cat err; exit $rc";
  // Descriptor 3 holds the pipe open between the halves, so quill waits instead of seeing end of
  // file. The first 2097152 bytes end inside the member's data, and tail counts from 1, so
  // +2097153 continues with the next byte. Polling for "x big" gives up after 600 rounds of 0.1
  // seconds. The script finally prints err, which is why the report is found in r.out.
  auto r = sh(script);
  EXPECT_EQ(r.status, 0) << r.err;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 4 MiB.
  EXPECT_TRUE(read_file(out + "/big") == std::string(4 << 20, 'b'));
  // The verbose line is ended, the report names the entry, and the
  // verbose line's own newline follows at the end of the entry.
  const std::string &e = r.out;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(e.rfind("x big\nIn: ", 0), 0u) << e;
  EXPECT_NE(e.find(" bytes, compression 0%;  Out: 1 files, "), std::string::npos) << e;
  const std::string tail = " bytes\nCurrent: big (4194304 bytes)\n\n";
  // Must be fatal: with a shorter text the unsigned subtraction below would wrap and substr would
  // throw.
  ASSERT_GE(e.size(), tail.size());
  EXPECT_EQ(e.substr(e.size() - tail.size()), tail) << e;
}

// ---- Failures ---------------------------------------------------------------------

TEST(Failures, ExtractionFailureIsReportedAndCounted) {
  TempDir dir;
  // Taken literally, this path climbs out of the target directory and names "escape" beside it.
  // The second member shows that the run goes on after the refusal.
  auto archive = make_archive(dir, {{.name = "a/../../escape", .data = "x"}, {.name = "ok"}});
  const std::string out = make_out(dir);
  auto r = quill({"-xf", archive, "-C", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quill: a/../../escape: Path contains '..'\n" + delayed);
  EXPECT_TRUE(exists(out + "/ok"));
  // With -v the message continues the entry's line.
  r = quill({"-xvf", archive, "-C", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "x a/../../escape: Path contains '..'\nx ok\n" + delayed);
}

TEST(Failures, EntryWithoutPathnameIsSkipped) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "a", .data = "1"}, {.name = "", .data = "2"},
                                    {.name = "b", .data = "3"}});
  auto r = quill({"-tf", archive});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, "quill: Skipping entry without a pathname\n" + delayed);
  const std::string out = make_out(dir);
  r = quill({"-xf", archive, "-C", out});
  EXPECT_EQ(r.status, 1);
  // The correct data for "b" shows that the skipped entry's data was passed over as well, leaving
  // the reader at the next header.
  EXPECT_EQ(read_file(out + "/b"), "3");
}

TEST(Failures, DamagedArchiveRetriesAndFails) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "a", .data = "1"}, {.name = "b", .data = "2"},
                                    {.name = "c", .data = "3"}},
                              "USTAR_FORMAT");
  // Each member takes a 512-byte header and one 512-byte data block, so "a" fills bytes 0 to 1023,
  // "b" 1024 to 2047, and the header of "c" starts at 2048. Overwriting exactly the middle 1024
  // bytes leaves "c" intact to be found after the retry.
  std::string bytes = read_file(archive);
  bytes.replace(1024, 1024, std::string(1024, 'Z'));   // b's header and data
  write_file(archive, bytes);
  auto r = quill({"-tf", archive});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a\nc\n");
  EXPECT_NE(r.err.find("quill: Damaged tar archive\nquill: Retrying...\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - delayed.size()), delayed);
}

TEST(Failures, UnreadableArchiveIsFatal) {
  TempDir dir;
  auto r = quill({"-tf", dir / "missing.tar"});
  EXPECT_EQ(r.status, 1);
  // Only the beginning of the message is compared, so the test does not depend on how the reason
  // is worded.
  EXPECT_EQ(r.err.rfind("quill: Error opening archive: ", 0), 0u) << r.err;
}

}  // namespace
