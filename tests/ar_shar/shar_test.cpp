// Shar writers: the exact script text, the directory bookkeeping, and the
// real test: running the script with sh recreates the tree, names full
// of shell syntax included, without running anything the names contain.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

using tote_test::TempDir;

namespace {

// One entry to archive. The type and perm bits are combined into the mode, and the strings left
// empty are not set on the entry at all.
struct Item {
  std::string path;
  unsigned type = AE_IFREG;
  std::string data;
  unsigned perm = 0644;
  std::string symlink;
  std::string hardlink;
  std::string uname;
  std::string gname;
};

Item file(const std::string& path, const std::string& data, unsigned perm = 0644) {
  Item i;
  i.path = path;
  i.data = data;
  i.perm = perm;
  return i;
}

Item dir(const std::string& path, unsigned perm = 0755) {
  Item i;
  i.path = path;
  i.type = AE_IFDIR;
  i.perm = perm;
  return i;
}

// The three vectors hold one element per item, in the order the items were passed.
struct Written {
  std::string script;
  std::vector<int> status;    // each header
  std::vector<int> finished;  // each entry's end
  std::vector<std::string> finish_error;
};

// Writes the items with the given shar flavour and returns the script. The chunk argument splits
// file data over several write calls, so line and encoding state has to survive between them.
Written write_shar(const char* format, const std::vector<Item>& items, size_t chunk = 1 << 20) {
  Written out;
  std::vector<char> buffer(8 << 20);
  size_t used = 0;
  struct tote* a = tote_write_new();
  EXPECT_EQ(TOTE_OK, tote_write_set_format_by_name(a, format));
  EXPECT_EQ(TOTE_OK, tote_write_open_memory(a, buffer.data(), buffer.size(), &used));
  for (const Item& it : items) {
    struct tote_entry* e = tote_entry_new();
    tote_entry_copy_pathname(e, it.path.c_str());
    tote_entry_set_mode(e, it.type | it.perm);
    tote_entry_set_size(e, static_cast<int64_t>(it.data.size()));
    if (!it.symlink.empty()) tote_entry_copy_symlink(e, it.symlink.c_str());
    if (!it.hardlink.empty()) tote_entry_copy_hardlink(e, it.hardlink.c_str());
    if (!it.uname.empty()) tote_entry_copy_uname(e, it.uname.c_str());
    if (!it.gname.empty()) tote_entry_copy_gname(e, it.gname.c_str());
    out.status.push_back(tote_write_header(a, e));
    // Empty data makes no write call at all, so an empty file depends on the header and finish
    // calls alone.
    for (size_t at = 0; at < it.data.size(); at += chunk) {
      size_t n = std::min(chunk, it.data.size() - at);
      EXPECT_EQ(static_cast<ssize_t>(n), tote_write_data(a, it.data.data() + at, n));
    }
    out.finished.push_back(tote_write_finish_entry(a));
    // Only the finish step's text is kept; a header that warns shows up through its status.
    out.finish_error.push_back(out.finished.back() == TOTE_OK ? "" : tote_error_string(a));
    tote_entry_free(e);
  }
  EXPECT_EQ(TOTE_OK, tote_write_close(a));
  tote_write_finish(a);
  out.script.assign(buffer.data(), used);
  return out;
}

// Runs the script inside a fresh "out" directory. The script itself lies one level up, so the
// recreated tree holds nothing but what the script made.
tote_test::RunResult run_script(const TempDir& where, const std::string& script) {
  tote_test::write_file(where / "archive.shar", script);
  ::mkdir((where / "out").c_str(), 0755);
  return tote_test::sh("cd " + tote_test::shell_quote(where / "out") + " && sh ../archive.shar");
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(SharWrite, ScriptTextOfThePlainFlavour) {
  // Each data line gets an X that sed strips again, so a line reading SHAR_END inside a file
  // cannot end the here-document early. The quoted delimiter keeps the shell from expanding the
  // text.
  Written w = write_shar("shar", {dir("d"), file("d/a b", "hi\n")});
  EXPECT_EQ(
      "#!/bin/sh\n# This is a shell archive\n"
      "echo x 'd'\nmkdir -p 'd' > /dev/null 2>&1\n"
      "echo x 'd/a b'\nsed 's/^X//' > 'd/a b' << 'SHAR_END'\nXhi\nSHAR_END\nexit\n",
      w.script);

  // Every line is prefixed, empty ones too; a missing final newline is
  // added for the here-document and cut off again afterwards.
  Written lines = write_shar("shar", {file("t", "a\n\nb"), file("e", "")}, 2);
  EXPECT_NE(std::string::npos, lines.script.find("<< 'SHAR_END'\nXa\nX\nXb\nSHAR_END\n"
                                                 "dd if=/dev/null of='t' bs=1 seek=4 "));
  EXPECT_NE(std::string::npos, lines.script.find("test -e 'e' || :> 'e'\n"));

  // With no entry there is nothing to unpack, so not even the script header is written.
  EXPECT_EQ("", write_shar("shar", {}).script);
  EXPECT_EQ("", write_shar("shardump", {}).script);
}

TEST(SharWrite, ParentDirectoriesAreMadeOnce) {
  Written w = write_shar("shar", {file("x/1", "1"), file("x/2", "2"), file("dir10/sub/f", "f"),
                                  file("dir10/g", "g"), file("dir1/h", "h"), file("top", "t"),
                                  dir("."), file("./dotted", "d")});
  // Counts every position where the text occurs. It reads w.script by reference, so w has to
  // outlive it.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = 0; (at = w.script.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // The second file in x finds its directory already made and adds no command.
  EXPECT_EQ(1u, count("mkdir -p 'x' "));
  EXPECT_EQ(1u, count("mkdir -p 'dir10/sub' "));
  EXPECT_EQ(0u, count("mkdir -p 'dir10' "));  // an ancestor of the last one made
  // The name dir1 is a prefix of dir10 as text but not as a path, so the directory made earlier
  // must not count as covering it.
  EXPECT_EQ(1u, count("mkdir -p 'dir1' "));
  // The three are x, dir10/sub and dir1. The top-level file, "." and "./dotted" add none.
  EXPECT_EQ(3u, count("mkdir -p "));
  EXPECT_EQ(0u, count("echo x '.'\n"));
}

TEST(SharWrite, UnrepresentableTypesWarnAndEmitNothing) {
  Item sock;
  sock.path = "socket";
  sock.type = AE_IFSOCK;
  Written w = write_shar("shardump", {sock, file("after", "x")});
  EXPECT_EQ(TOTE_WARN, w.status[0]);
  EXPECT_EQ(std::string::npos, w.script.find("socket"));
  EXPECT_EQ(TOTE_OK, w.status[1]);
}

TEST(SharWrite, PlainFlavourRefusesToLoseNulBytesQuietly) {
  // A shell drops NUL bytes from a here-document: the plain flavour says
  // so on that file; the dump flavour carries them.
  const std::string binary("ab\0cd\0\nef\0gh\n", 14);
  Written plain = write_shar("shar", {file("text", "t\n"), file("binary", binary),
                                      file("after", "x\n")}, 3);
  // The warning comes when the entry is finished, not at its header, and the files on either side
  // are unaffected.
  EXPECT_EQ((std::vector<int>{TOTE_OK, TOTE_WARN, TOTE_OK}), plain.finished);
  EXPECT_NE(std::string::npos, plain.finish_error[1].find("shar dump"));
  EXPECT_NE(std::string::npos, plain.script.find("echo x 'after'"));

  Written dump = write_shar("shardump", {file("binary", binary)});
  EXPECT_EQ(TOTE_OK, dump.finished[0]);
  TempDir where;
  ASSERT_EQ(0, run_script(where, dump.script).status);
  EXPECT_EQ(binary, tote_test::read_file(where / "out/binary"));
}

TEST(SharWrite, DumpFlavourUuencodesInFullLines) {
  Written w = write_shar("shardump", {file("f46", std::string(46, 'A'), 0640), file("ab", "ab")});
  const std::string& s = w.script;
  // A uuencoded line starts with its byte count plus 32. M stands for 45, the most a line carries,
  // so 46 bytes make one full line and one line with a single byte.
  size_t begin = s.find("uudecode -o /dev/stdout > 'f46' << 'SHAR_END'\nbegin 640 f46\nM");
  ASSERT_NE(std::string::npos, begin) << s;
  // Finds the end of the line that starts with M. Its 45 bytes become 60 characters, 61 with the
  // count.
  size_t full = s.find('\n', s.find("\nM", begin) + 1);
  EXPECT_EQ(1 + 60u, full - s.find("\nM", begin) - 1);
  // The leftover byte has the count 1, written as "!". The top six bits of "A" are 16, and adding
  // 32 gives "0".
  EXPECT_EQ(0u, s.compare(full + 1, 2, "!0")) << s.substr(full + 1, 10);
  EXPECT_NE(std::string::npos, s.find("`\nend\nSHAR_END\nchmod 640 'f46'\n"));
  // "ab" with a zero third byte: 0x616200 -> 24 22 8 0.
  EXPECT_NE(std::string::npos, s.find("begin 644 ab\n\"86(`\n`\nend\n"));
}

class SharRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(SharRoundTrip, HostileNamesAreRecreatedAndNeverRun) {
  TempDir where;
  // The script runs in "out", so this is where both the evil script and a bare "touch pwned" would
  // leave their trace.
  const std::string marker = where / "out/pwned";
  // A script that would be run if a name could break out of its word.
  const std::string evil = "#!/bin/sh\ntouch " + marker + "\n";
  // Several names attack a particular way of quoting. With plain single quotes around it,
  // x'$(touch pwned)' would close the quote early and leave the substitution live, and the newline
  // in "nl\n./evil" would start a command of its own.
  const std::vector<std::string> names = {
      "with space",        "quote'single",        "dq\"x",
      "$(touch pwned)",    "`touch pwned`",       "semi;touch pwned",
      "nl\n./evil",        "-n",                  "back\\slash",
      "glob*?[a]",         "misc~#!^{}<>|&",      "trail\n",
      "x'$(touch pwned)'", "a\"'\"$(touch pwned)",
  };
  std::vector<Item> items = {file("evil", evil, 0755), dir("sub dir")};
  for (const std::string& n : names) items.push_back(file("sub dir/" + n, "text of " + n + "\n"));
  items.push_back(file("no newline", "last line"));
  // The names above sit below "sub dir/", so their paths never begin with a dash. This one does,
  // and a command could take it for options.
  items.push_back(file("-rf top", "dash\n"));
  items.push_back(file("empty $(touch pwned)", ""));
  Item link;
  link.path = "sub dir/link $(touch pwned)";
  link.type = AE_IFLNK;
  link.perm = 0777;
  link.symlink = "../evil";
  items.push_back(link);
  // The target must come earlier in the list, because it has to exist when the script makes the
  // link.
  Item hard = file("hard `touch pwned`", "");
  hard.hardlink = "sub dir/quote'single";
  items.push_back(hard);

  // Five-byte chunks cut the contents in the middle of words and lines.
  Written w = write_shar(GetParam(), items, 5);
  auto ran = run_script(where, w.script);
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_FALSE(exists(marker)) << w.script;
  EXPECT_FALSE(exists(where / "out/sub dir/pwned"));
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ("text of " + n + "\n", tote_test::read_file(where / ("out/sub dir/" + n)));
  }
  EXPECT_EQ("last line", tote_test::read_file(where / "out/no newline"));
  EXPECT_EQ("dash\n", tote_test::read_file(where / "out/-rf top"));
  EXPECT_TRUE(exists(where / "out/empty $(touch pwned)"));
  // readlink adds no terminator; the zeroed array, filled to one byte less than its size, supplies
  // it.
  char target[64] = {};
  ASSERT_GT(::readlink((where / "out/sub dir/link $(touch pwned)").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ("../evil", target);
  struct stat a, b;
  ASSERT_EQ(0, ::stat((where / "out/hard `touch pwned`").c_str(), &a));
  ASSERT_EQ(0, ::stat((where / "out/sub dir/quote'single").c_str(), &b));
  // The same inode shows a real hard link and not a copy with equal contents.
  EXPECT_EQ(a.st_ino, b.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Flavours, SharRoundTrip, ::testing::Values("shar", "shardump"));

TEST(SharDump, BinaryDataModesAndLinksSurviveTheScript) {
  TOTE_REQUIRE_PEER_OR_SKIP("uudecode");
  std::string binary;
  // Repeatable patterns that include NULs and bytes above 127. The lengths 3000 and 200000 are not
  // multiples of 45, so both files end in a partial uuencoded line.
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 131 + i / 7) & 0xff);
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>((i * 7919) >> 3);
  Item link;
  link.path = "link";
  link.type = AE_IFLNK;
  link.perm = 0777;
  link.symlink = "exe";
  Item owned = file("owned", "o", 04755);
  owned.uname = "root";
  owned.gname = "root";
  // The read-only directory comes before the file inside it. For an ordinary user the script can
  // only create that file if the directory's final mode is applied afterwards.
  const std::vector<Item> items = {
      file("bin", binary, 0600), file("f46", std::string(46, '\n')), file("big", big),
      file("exe", "#!/bin/sh\n", 0750), link, dir("ro", 0555), file("ro/inside", "kept"),
      owned};
  // The chunk sizes deliver a file in one call, in pieces one byte short of a 45-byte uuencode
  // line, and byte by byte. All must give the same files.
  for (size_t chunk : {size_t{1} << 20, size_t{44}, size_t{1}}) {
    SCOPED_TRACE(chunk);
    TempDir where;
    Written w = write_shar("shardump", items, chunk);
    auto ran = run_script(where, w.script);
    EXPECT_EQ(0, ran.status) << ran.err;
    const std::string out = where / "out/";
    EXPECT_EQ(binary, tote_test::read_file(out + "bin"));
    EXPECT_EQ(std::string(46, '\n'), tote_test::read_file(out + "f46"));
    EXPECT_EQ(big, tote_test::read_file(out + "big"));
    EXPECT_EQ("kept", tote_test::read_file(out + "ro/inside"));
    struct stat st;
    ASSERT_EQ(0, ::stat((out + "bin").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // The link's own 0777 must not reach its target.
    ASSERT_EQ(0, ::stat((out + "exe").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    // lstat looks at the link itself, where stat would follow it to exe.
    ASSERT_EQ(0, ::lstat((out + "link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, ::stat((out + "ro").c_str(), &st));
    EXPECT_EQ(0555u, st.st_mode & 07777);
    // Giving a file to root takes root's rights, so the owner case is checked only then.
    if (::geteuid() == 0) {
      // Ownership is set before the mode, so the set-ID bit stays.
      ASSERT_EQ(0, ::stat((out + "owned").c_str(), &st));
      EXPECT_EQ(04755u, st.st_mode & 07777);
    }
    ::chmod((out + "ro").c_str(), 0755);  // let the temp dir be removed
  }
}

TEST(SharCli, QuillShellArchivesRecreateATree) {
  TempDir where;
  const std::string src = where / "src";
  // The source tree has its own directory, so the archives written beside it do not end up inside
  // themselves.
  ASSERT_EQ(0, ::mkdir(src.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((src + "/d $(x)").c_str(), 0755));
  tote_test::write_file(src + "/d $(x)/it's", "one\ntwo\n");
  tote_test::write_file(src + "/plain", "no newline");
  for (const char* format : {"shar", "shardump"}) {
    SCOPED_TRACE(format);
    // Archiving "." after changing to src gives relative paths, so the script recreates the tree
    // wherever it is run.
    auto made = tote_test::run({tote_test::quill_path(), "--format", format, "-cf",
                                where / (std::string(format) + ".sh"), "-C", src, "."});
    ASSERT_EQ(0, made.status) << made.err;
    const std::string out = where / (std::string("out-") + format);
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
    auto ran = tote_test::sh("cd " + tote_test::shell_quote(out) + " && sh ../" + format + ".sh");
    EXPECT_EQ(0, ran.status) << ran.err;
    EXPECT_EQ("one\ntwo\n", tote_test::read_file(out + "/d $(x)/it's"));
    EXPECT_EQ("no newline", tote_test::read_file(out + "/plain"));
  }
}

TEST(SharCli, PlainShellArchiveOfBinaryDataFailsOnThatFile) {
  TempDir where;
  tote_test::write_file(where / "binary", std::string("a\0b\n", 4));
  tote_test::write_file(where / "text", "t\n");
  // The NUL in the first file must cost only that file: the exit status is 1 and the message names
  // it, with no complaint about the text file after it.
  auto quill = tote_test::run({tote_test::quill_path(), "--format", "shar", "-cf",
                               where / "q.sh", "-C", where.path(), "binary", "text"});
  EXPECT_EQ(1, quill.status);
  EXPECT_NE(std::string::npos, quill.err.find("binary: File contains NUL bytes")) << quill.err;
  EXPECT_EQ(std::string::npos, quill.err.find("text:")) << quill.err;

  // This tool takes the file names on standard input and writes the archive to standard output, so
  // the script is looked for in wren.out.
  auto wren = tote_test::run_wren({"-o", "-H", "shar"},
                                  tote_test::with_input("binary\ntext\n", where.path()));
  EXPECT_EQ(1, wren.status);
  EXPECT_NE(std::string::npos, wren.err.find("binary: File contains NUL bytes")) << wren.err;
  // The file after the failing one must still reach the archive.
  EXPECT_NE(std::string::npos, wren.out.find("echo x 'text'"));
}

}  // namespace
