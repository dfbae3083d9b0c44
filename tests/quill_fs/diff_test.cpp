// quill -d: each kind of difference between an archive and the files on
// disk is named in GNU tar's words on standard output and makes the exit
// status 1; an unchanged tree gives no output and 0, whichever peer wrote
// the archive and in whichever format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs_support.h"

namespace {

using namespace fs_test;
using tote_test::in_dir;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;
using tote_test::write_file;

// Runs quill's compare mode on trees built in temporary directories and checks standard output,
// standard error and exit status together. The first test archives a new tree per table row, makes
// one change on disk and then compares; the second looks at verbose names and patterns; the third
// takes one tree through a list of archive writers and has to put it back after each pass. Times
// are set to kTime after writing, since a write moves the modification time and would add a line
// to the exact output expected.
constexpr time_t kTime = 1600000000;

// Stamps a whole second with no nanoseconds, so formats that store only seconds lose nothing.
// Without AT_SYMLINK_NOFOLLOW, stamping t/link would reach t/f and leave the link's own time
// alone. A failed ASSERT leaves just this helper; the caller runs on.
void set_mtime(const std::string &path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct DiffCase {
  const char *label;
  std::function<void(const std::string &root)> change;
  std::string out;        // expected standard output
  std::string err_part;   // expected in standard error ("" = nothing there)
  int status;
};

// The tree t/ with a file per kind of difference, archived by operand so
// that the hard link's second name is known.
void make_tree(const std::string &root) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/t/dir");
  write_file(root + "/t/f", "sixteen bytes..\n");
  write_file(root + "/t/hard1", "linked\n");
  fs::create_hard_link(root + "/t/hard1", root + "/t/hard2");
  fs::create_symlink("f", root + "/t/link");
  chmod((root + "/t/f").c_str(), 0644);
  chmod((root + "/t/dir").c_str(), 0755);
  // t/hard2 needs no stamp of its own, being the same inode as t/hard1.
  for (const char *name : {"/t/f", "/t/hard1", "/t/link", "/t/dir"}) set_mtime(root + name, kTime);
}

TEST(Diff, EachKindOfDifference) {
  const std::vector<DiffCase> cases = {
      {"unchanged", [](const std::string &) {}, "", "", 0},
      {"contents, same size and time",
       [](const std::string &r) {
         // Sixteen bytes like the first text, and the time is put back, so neither size nor time
         // gives the change away and the bytes have to be read.
         write_file(r + "/t/f", "sixteen bytes!!\n");
         set_mtime(r + "/t/f", kTime);
       },
       "t/f: Contents differ\n", "", 1},
      {"size",
       [](const std::string &r) {
         write_file(r + "/t/f", "longer than sixteen bytes\n");
         set_mtime(r + "/t/f", kTime);
       },
       "t/f: Size differs\n", "", 1},
      {"modification time", [](const std::string &r) { set_mtime(r + "/t/f", kTime + 60); },
       "t/f: Mod time differs\n", "", 1},
      {"mode and time together",
       [](const std::string &r) {
         chmod((r + "/t/f").c_str(), 0600);
         set_mtime(r + "/t/f", kTime - 1);
       },
       "t/f: Mode differs\nt/f: Mod time differs\n", "", 1},
      {"directory mode", [](const std::string &r) { chmod((r + "/t/dir").c_str(), 0700); },
       "t/dir: Mode differs\n", "", 1},
      {"symbolic link target",
       [](const std::string &r) {
         std::filesystem::remove(r + "/t/link");
         std::filesystem::create_symlink("hard1", r + "/t/link");
       },
       "t/link: Symlink differs\n", "", 1},
      {"file replaced by a directory",
       [](const std::string &r) {
         std::filesystem::remove(r + "/t/f");
         std::filesystem::create_directory(r + "/t/f");
       },
       "t/f: File type differs\n", "", 1},
      {"hard link broken",
       [](const std::string &r) {
         // Same bytes under a new inode with a new time; the lost link alone is expected in the
         // output.
         std::filesystem::remove(r + "/t/hard2");
         write_file(r + "/t/hard2", "linked\n");
       },
       "t/hard2: Not linked to t/hard1\n", "", 1},
      {"file missing", [](const std::string &r) { std::filesystem::remove(r + "/t/f"); }, "",
       "quill: t/f: Warning: Cannot stat: No such file or directory\n", 1},
  };
  std::vector<DiffCase> all = cases;
  // Giving a file to another owner takes root, so other users run without this row.
  if (geteuid() == 0) {
    all.push_back({"owner",
                   [](const std::string &r) {
                     ASSERT_EQ(lchown((r + "/t/f").c_str(), 12345, 23456), 0);
                   },
                   "t/f: Uid differs\nt/f: Gid differs\n", "", 1});
  }
  for (const DiffCase &c : all) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    make_tree(dir.path());
    // t/hard1 comes before t/hard2, so the second is stored as a link to the first, as the
    // expected message says. t itself is not archived: removing or creating names in it moves its
    // time, which could show up as a further difference.
    RunResult created = quill({"-cf", "a.tar", "t/f", "t/hard1", "t/hard2", "t/link", "t/dir"},
                              in_dir(dir.path()));
    ASSERT_EQ(created.status, 0) << created.err;
    c.change(dir.path());
    RunResult r = quill({"-df", "a.tar"}, in_dir(dir.path()));
    EXPECT_EQ(r.out, c.out);
    // Searching for an empty string succeeds at position 0 whatever was printed, so the empty case
    // needs an exact comparison.
    if (c.err_part.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.status, c.status);
  }
}

// -v names every entry before its differences; patterns select entries as
// in listing, and one that matches nothing is an error.
TEST(Diff, VerboseNamesAndPatterns) {
  TempDir dir;
  make_tree(dir.path());
  ASSERT_EQ(quill({"-cf", "a.tar", "t/f", "t/dir"}, in_dir(dir.path())).status, 0);
  set_mtime(dir / "t/f", kTime + 5);
  RunResult r = quill({"-dvf", "a.tar"}, in_dir(dir.path()));
  EXPECT_EQ(r.out, "t/f\nt/f: Mod time differs\nt/dir/\n");
  EXPECT_EQ(r.status, 1);
  // t/f is still five seconds off, but the pattern leaves it out and the status is 0.
  r = quill({"-df", "a.tar", "t/dir"}, in_dir(dir.path()));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0) << r.err;
  r = quill({"--compare", "-f", "a.tar", "t/none"}, in_dir(dir.path()));
  EXPECT_NE(r.err.find("t/none: Not found in archive"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
}

// Archives of every format we read, written by quill and by the peers: an
// unchanged tree compares equal, a changed file's contents do not.
TEST(Diff, EveryFormatAndWriter) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar", "cpio", "zip", "xorriso", "gzip");
  TempDir dir;
  const std::string root = dir / "root";
  std::filesystem::create_directories(root + "/d/sub");
  write_file(root + "/d/f", "some file data\n");
  write_file(root + "/d/sub/g", "more data\n");
  for (const char *name : {"/d/f", "/d/sub/g", "/d/sub", "/d"}) set_mtime(root + name, kTime);

  struct Writer {
    const char *label;
    std::string command;   // run in root; writes ../archive
  };
  const std::string q = shell_quote(tote_test::quill_path());
  // zip appends .zip to a name without an extension, so its output is renamed. It stores local
  // times, and TZ=UTC matches the zone the quill helper sets.
  const std::vector<Writer> writers = {
      {"quill pax", q + " -cf ../archive d"},
      {"quill ustar gzip", q + " -czf ../archive --format=ustar d"},
      {"quill cpio", q + " -cf ../archive --format=newc d"},
      {"quill zip", q + " -cf ../archive --format=zip d"},
      {"GNU tar", "tar --format=gnu -cf ../archive d"},
      {"GNU tar xz", "tar -cJf ../archive d"},
      {"GNU cpio", "find d | cpio -o -H newc --quiet > ../archive"},
      {"Info-ZIP", "TZ=UTC zip -qr ../a.zip d && mv ../a.zip ../archive"},
      {"xorriso Rock Ridge", "xorriso -as mkisofs -quiet -R -o ../archive . 2>/dev/null"},
  };
  for (const Writer &w : writers) {
    SCOPED_TRACE(w.label);
    // A writer that exits 0 without output must not be judged by the previous pass's archive.
    std::filesystem::remove(dir / "archive");
    RunResult made = sh("cd " + shell_quote(root) + " && " + w.command);
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult same = quill({"-df", "../archive"}, in_dir(root));
    EXPECT_EQ(same.out, "");
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(same.status, 0);

    // Ten bytes like the original, with the time restored, so only the contents can differ.
    write_file(root + "/d/sub/g", "more dat!\n");
    set_mtime(root + "/d/sub/g", kTime);
    RunResult changed = quill({"-df", "../archive"}, in_dir(root));
    EXPECT_EQ(changed.out, "d/sub/g: Contents differ\n");
    EXPECT_EQ(changed.status, 1);
    // Without this the next writer would archive the changed text, the write above would then
    // alter nothing, and the expected difference would not appear.
    write_file(root + "/d/sub/g", "more data\n");
    set_mtime(root + "/d/sub/g", kTime);
    set_mtime(root + "/d/sub", kTime);
  }
}

}  // namespace
