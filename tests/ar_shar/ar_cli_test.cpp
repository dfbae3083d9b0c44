// Ar archives through the programs: a library's symbol and name tables
// are never listed, extracted or copied as members; quill writes every
// name whole in both variants (the GNU/SVR4 name table first of all), and
// what the format cannot hold, or data that falls short, fails the run
// with the message on the member concerned.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

using tote_test::RunResult;
using tote_test::TempDir;

namespace {

// Resizing works both ways: a short string is filled with spaces, but one longer than `width` is
// cut without notice. Callers must therefore keep each value within its field, which for a member
// name means 16 bytes.
std::string pad(std::string s, size_t width) {
  s.resize(width, ' ');
  return s;
}

// The header is 60 bytes: fields of 16, 12, 6, 6, 8 and 10, then the two-byte terminator. The size
// field counts the data alone; the newline after odd-length data keeps the next header on an even
// offset and is not part of the member. So "one" is recorded as 3 bytes but takes 4, while "two!"
// takes exactly 4.
std::string member(const std::string& name, const std::string& data) {
  std::string out = pad(name, 16) + pad("1234567890", 12) + pad("0", 6) + pad("0", 6) +
                    pad("100644", 8) + pad(std::to_string(data.size()), 10) + "`\n" + data;
  if (data.size() % 2) out += '\n';
  return out;
}

// Every file below `dir`, as "name=contents" lines in name order.
std::string tree_of(const std::string& dir) {
  // Sorting in the C locale makes the result independent of the user's locale and of directory
  // order, so two trees can be compared as strings. The paths keep find's "./" prefix, and the
  // `echo` after each entry ends it with a newline even if the file's contents have none.
  RunResult r = tote_test::sh("cd " + tote_test::shell_quote(dir) +
                              " && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do "
                              "printf '%s=' \"$f\"; if [ -f \"$f\" ]; then cat \"$f\"; "
                              "else echo '<not a file>'; fi; echo; done");
  return r.out;
}

std::string quoted(const std::string& s) { return tote_test::shell_quote(s); }

// Both libraries hold the same two real members, so listing and extraction can be held to the same
// names and contents, whichever tables surround them.
TEST(ArCli, LibraryTablesAreNoMembers) {
  // GNU: symbol table, 64-bit symbol table, name table, a short and a
  // long name.  BSD: its symbol table and a long name in the data.
  const std::string gnu = "!<arch>\n" + member("/", std::string(8, '\0')) +
                          member("/SYM64/", std::string(16, '\0')) +
                          member("//", "a_member_with_a_long_name.o/\n") +
                          member("short.o/", "one") + member("/0", "two!");
  // In "#1/27" the number is the length of the name stored at the front of the data. The member is
  // thus recorded with 31 bytes, of which the first 27 are "a_member_with_a_long_name.o" and the
  // last 4, "two!", are the contents.
  const std::string bsd = "!<arch>\n" + member("__.SYMDEF", std::string(8, '\0')) +
                          member("#1/27", "a_member_with_a_long_name.otwo!") +
                          member("short.o", "one");
  for (const auto& [label, bytes] : {std::pair<const char*, std::string>{"gnu", gnu},
                                     std::pair<const char*, std::string>{"bsd", bsd}}) {
    SCOPED_TRACE(label);
    TempDir dir;
    tote_test::write_file(dir / "lib.a", bytes);
    RunResult listed = tote_test::run_quill({"-tf", dir / "lib.a"});
    EXPECT_EQ(0, listed.status) << listed.err;
    EXPECT_EQ("", listed.err);
    std::vector<std::string> names = {"short.o", "a_member_with_a_long_name.o"};
    // Listings follow archive order, and the BSD sample has its long-named member first.
    if (std::string(label) == "bsd") std::swap(names[0], names[1]);
    EXPECT_EQ(names[0] + "\n" + names[1] + "\n", listed.out);

    RunResult wren_listed = tote_test::run_wren({"-it"}, tote_test::with_input(bytes));
    EXPECT_EQ(0, wren_listed.status) << wren_listed.err;
    EXPECT_EQ(names[0] + "\n" + names[1] + "\n", wren_listed.out);
    // The GNU table names begin with "/", so a notice about removing a leading slash would show
    // that a table had been handled as a member. The search is for that word only, because wren's
    // error output is not required to be empty here.
    EXPECT_EQ(std::string::npos, wren_listed.err.find("Removing")) << wren_listed.err;

    // One string serves both variants: tree_of sorts by name, so the different member order inside
    // the archives does not show.
    const std::string expected = "./a_member_with_a_long_name.o=two!\n./short.o=one\n";
    // Each program extracts into a directory of its own, so files left by quill cannot hide
    // something wren failed to write.
    ASSERT_EQ(0, ::mkdir((dir / "q").c_str(), 0755));
    RunResult x = tote_test::run_quill({"-xf", dir / "lib.a"}, tote_test::in_dir(dir / "q"));
    EXPECT_EQ(0, x.status) << x.err;
    EXPECT_EQ("", x.err);
    EXPECT_EQ(expected, tree_of(dir / "q"));

    ASSERT_EQ(0, ::mkdir((dir / "w").c_str(), 0755));
    RunResult i = tote_test::run_wren({"-i"}, tote_test::with_input(bytes, dir / "w"));
    EXPECT_EQ(0, i.status) << i.err;
    EXPECT_EQ(std::string::npos, i.err.find("Removing")) << i.err;
    EXPECT_EQ(expected, tree_of(dir / "w"));
  }
}

TEST(ArCli, BinutilsLibraryExtractsToItsMembers) {
  TOTE_REQUIRE_PEER_OR_SKIP("ar");
  TempDir dir;
  tote_test::write_file(dir / "a.o", "short member\n");
  tote_test::write_file(dir / "a_member_with_a_long_name.o", "long member\n");
  std::string names = " a.o a_member_with_a_long_name.o";
  // A compiled object gives the library a symbol table.
  tote_test::write_file(dir / "sym.c", "int exported_symbol(void) { return 42; }\n");
  // The compiler is optional. If `cc` is absent or fails, the library is built from the two text
  // members alone and the comparison still holds, only without a compiled object in it.
  if (tote_test::sh("cd " + quoted(dir.path()) + " && cc -c sym.c -o object_with_symbols.o")
          .status == 0)
    names += " object_with_symbols.o";
  ASSERT_EQ(0, tote_test::sh("cd " + quoted(dir.path()) + " && ar rcs lib.a" + names).status);
  ASSERT_EQ(0, ::mkdir((dir / "out").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((dir / "ref").c_str(), 0755));
  // What `ar` itself extracts is the reference, so the test needs no expected contents for the
  // compiled object, whose bytes depend on the compiler.
  ASSERT_EQ(0, tote_test::sh("cd " + quoted(dir / "ref") + " && ar x ../lib.a").status);
  RunResult x = tote_test::run_quill({"-xf", dir / "lib.a"}, tote_test::in_dir(dir / "out"));
  EXPECT_EQ(0, x.status) << x.err;
  EXPECT_EQ("", x.err);
  EXPECT_EQ(tree_of(dir / "ref"), tree_of(dir / "out"));
  ASSERT_EQ(0, ::mkdir((dir / "wren").c_str(), 0755));
  RunResult i = tote_test::run_wren(
      {"-i"}, tote_test::with_input(tote_test::read_file(dir / "lib.a"), dir / "wren"));
  EXPECT_EQ(0, i.status) << i.err;
  EXPECT_EQ(tree_of(dir / "ref"), tree_of(dir / "wren"));
}

struct Source {
  std::string path;  // below src/
  std::string data;
};

// The sizes sit on either side of the short-name limit: "fifteen_chars.o" has 15 bytes and still
// fits the GNU name field with its "/", while "sixteen_chars_.o" has 16 and must go to the name
// table. Odd and even data lengths both occur. The string with an embedded NUL needs its explicit
// length 4, or it would end up empty. Base names must stay distinct, since extraction is flat, and
// other tests pick entries by index, so the order matters.
const std::vector<Source> kSources = {
    {"short.o", "a"},
    {"fifteen_chars.o", std::string(15, 'f')},
    {"sixteen_chars_.o", "sixteen\n"},
    {"sub/a_much_longer_member_name_than_sixteen.bin", std::string("\0\1\2\n", 4)},
    {"sub/deeper/another_long_member_name.o", "x"},
};

// The sources written below dir/src; returns the operands naming them.
std::vector<std::string> make_sources(const TempDir& dir) {
  std::vector<std::string> operands;
  // This is EXPECT rather than ASSERT because ASSERT returns without a value, which a function
  // returning a vector does not allow.
  EXPECT_EQ(0, tote_test::sh("mkdir -p " + quoted(dir / "src/sub/deeper")).status);
  for (const Source& s : kSources) {
    tote_test::write_file(dir / ("src/" + s.path), s.data);
    operands.push_back(s.path);
  }
  return operands;
}

std::string base_names(const std::vector<Source>& sources) {
  std::string out;
  // For a path without a slash, rfind gives npos, and npos + 1 wraps round to 0, so the whole path
  // is taken as the base name.
  for (const Source& s : sources) out += s.path.substr(s.path.rfind('/') + 1) + "\n";
  return out;
}

TEST(ArCli, QuillWritesEveryNameWhole) {
  TOTE_REQUIRE_PEER_OR_SKIP("ar");
  for (const char* format : {"argnu", "arsvr4", "ar", "arbsd"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    std::vector<std::string> args = {"--format", format, "-cf", dir / "out.a", "-C", dir / "src"};
    // The operands are relative to src, hence the "-C" already in `args`. The range expression is
    // evaluated once, before the loop, so the files exist by the time quill runs.
    for (const std::string& operand : make_sources(dir)) args.push_back(operand);
    RunResult made = tote_test::run_quill(args);
    EXPECT_EQ(0, made.status) << made.err;
    EXPECT_EQ("", made.err);
    RunResult listed = tote_test::sh("ar t " + quoted(dir / "out.a"));
    EXPECT_EQ(0, listed.status) << listed.err;
    // The comparison is exact, so a name cut at the field width fails it, and so does a name table
    // that shows up as a member.
    EXPECT_EQ(base_names(kSources), listed.out);
    EXPECT_EQ(base_names(kSources), tote_test::run_quill({"-tf", dir / "out.a"}).out);
    ASSERT_EQ(0, ::mkdir((dir / "x").c_str(), 0755));
    ASSERT_EQ(0, tote_test::sh("cd " + quoted(dir / "x") + " && ar x ../out.a").status);
    for (const Source& s : kSources) {
      const std::string base = s.path.substr(s.path.rfind('/') + 1);
      EXPECT_EQ(s.data, tote_test::read_file(dir / ("x/" + base))) << base;
    }
  }
}

TEST(ArCli, NameTableFollowsListsDirectoriesAndRewriting) {
  TOTE_REQUIRE_PEER_OR_SKIP("ar");
  TempDir dir;
  make_sources(dir);
  // -C inside a -T list (which the operands then start from), -C among
  // the operands, and a -s rule that makes a short name long.
  // The list is read twice, from standard input too.
  const std::string list = "-C\n" + dir / "src" + "\nshort.o\nsixteen_chars_.o\n";
  tote_test::write_file(dir / "list", list);
  // With "-", names_file puts a temporary copy in standard input's place and rewinds it. Without
  // the rewind the second reading would find the list at its end, losing its two files and also
  // the "-C" that "fifteen_chars.o" depends on.
  for (const std::string& from : {dir / "list", std::string("-")}) {
    SCOPED_TRACE(from);
    // The rule turns "short.o", 7 bytes, into "short_renamed_to_be_long.o", 26 bytes, so the name
    // table must be built from rewritten names and not from those on disk. The later "-C sub" is
    // relative and adds to the list's directory, giving src/sub.
    RunResult made = tote_test::run_quill(
        {"--format", "argnu", "-s", "/short/short_renamed_to_be_long/", "-cf", dir / "out.a",
         "-T", from, "fifteen_chars.o", "-C", "sub", "a_much_longer_member_name_than_sixteen.bin"},
        tote_test::with_input(from == "-" ? list : ""));
    EXPECT_EQ(0, made.status) << made.err;
    EXPECT_EQ("", made.err);
    RunResult listed = tote_test::sh("ar t " + quoted(dir / "out.a"));
    EXPECT_EQ("short_renamed_to_be_long.o\nsixteen_chars_.o\nfifteen_chars.o\n"
              "a_much_longer_member_name_than_sixteen.bin\n",
              listed.out)
        << listed.err;
  }
}

TEST(ArCli, QuillCopiesALibraryWithItsLongNames) {
  TOTE_REQUIRE_PEER_OR_SKIP("ar");
  TempDir dir;
  make_sources(dir);
  // The source library: binutils, GNU variant, with its own name table.
  ASSERT_EQ(0, tote_test::sh("cd " + quoted(dir / "src") +
                             " && ar rcs ../lib.a short.o sixteen_chars_.o "
                             "sub/a_much_longer_member_name_than_sixteen.bin")
                   .status);
  // Entry 1, the fifteen-byte name, is left out because the library does not contain it. The first
  // three come from the library in its own order, and the last from disk.
  const std::vector<Source> expected = {kSources[0], kSources[2], kSources[3], kSources[4]};
  const std::string library = tote_test::read_file(dir / "lib.a");
  struct Case {
    const char* format;
    bool from_stdin;  // "@-": read once, so read ahead for the name table
  };
  // The label becomes the output name, so the two "argnu" cases do not write to the same archive.
  for (const Case& c : {Case{"argnu", false}, Case{"arbsd", false}, Case{"argnu", true}}) {
    const std::string label = std::string(c.format) + (c.from_stdin ? "-stdin" : "");
    SCOPED_TRACE(label);
    const std::string out = dir / (label + ".a");
    // A library, then a file with a long name of its own, under -C.
    RunResult made = tote_test::run_quill(
        {"--format", c.format, "-cf", out, c.from_stdin ? "@-" : "@" + dir / "lib.a", "-C",
         dir / "src/sub", "deeper/another_long_member_name.o"},
        tote_test::with_input(c.from_stdin ? library : ""));
    EXPECT_EQ(0, made.status) << made.err;
    EXPECT_EQ("", made.err);
    RunResult listed = tote_test::sh("ar t " + quoted(out));
    EXPECT_EQ(0, listed.status) << listed.err;
    EXPECT_EQ(base_names(expected), listed.out);
    const std::string x = out + ".x";
    ASSERT_EQ(0, ::mkdir(x.c_str(), 0755));
    // The shell has changed directory by the time `ar` runs, so `out` has to be an absolute path.
    ASSERT_EQ(0, tote_test::sh("cd " + quoted(x) + " && ar x " + quoted(out)).status);
    for (const Source& s : expected) {
      const std::string base = s.path.substr(s.path.rfind('/') + 1);
      EXPECT_EQ(s.data, tote_test::read_file(x + "/" + base)) << base;
    }
  }
}

TEST(ArCli, WhatTheFormatCannotHoldFailsTheRun) {
  TOTE_REQUIRE_PEER_OR_SKIP("ar");
  TempDir dir;
  ASSERT_EQ(0, ::mkdir((dir / "d").c_str(), 0755));
  ASSERT_EQ(0, ::symlink("f", (dir / "l").c_str()));
  tote_test::write_file(dir / "f", "file");
  for (const char* format : {"argnu", "arbsd"}) {
    SCOPED_TRACE(format);
    const std::string out = dir / (std::string(format) + ".a");
    RunResult made = tote_test::run_quill({"--format", format, "-cf", out, "-C", dir.path(), "d",
                                           "l", "f"});
    // A refused operand sets the exit status but does not stop the run: "f" comes last and must
    // still be archived, as the only member.
    EXPECT_EQ(1, made.status);
    EXPECT_NE(std::string::npos, made.err.find("d: Regular file required")) << made.err;
    EXPECT_NE(std::string::npos, made.err.find("l: Regular file required")) << made.err;
    EXPECT_EQ(std::string::npos, made.err.find("Truncated write")) << made.err;
    EXPECT_EQ("f\n", tote_test::sh("ar t " + quoted(out)).out);
  }

  // Ar has no hard links: every name of a file from disk carries the
  // data; a data-less link copied from another archive is refused.
  ASSERT_EQ(0, ::link((dir / "f").c_str(), (dir / "f2").c_str()));
  // Both operands are names of one inode, and the second must still come out with the full
  // contents.
  RunResult linked = tote_test::run_quill({"--format", "argnu", "-cf", dir / "links.a", "-C",
                                           dir.path(), "f", "f2"});
  EXPECT_EQ(0, linked.status) << linked.err;
  EXPECT_EQ("file", tote_test::sh("ar p " + quoted(dir / "links.a") + " f2").out);
  ASSERT_EQ(0, tote_test::run_quill({"--format", "ustar", "-cf", dir / "links.tar", "-C",
                                     dir.path(), "f", "f2"})
                   .status);
  // The ustar archive stores "f2" as a link to "f" without data. refuse_hard_link recognises the
  // link and the ar output format, sets the exit status and skips the member, so only "f" is
  // copied.
  RunResult copied = tote_test::run_quill({"--format", "argnu", "-cf", dir / "copied.a",
                                           "@" + dir / "links.tar"});
  EXPECT_EQ(1, copied.status);
  EXPECT_NE(std::string::npos, copied.err.find("f2: Can't copy hard link")) << copied.err;
  EXPECT_EQ("f\n", tote_test::sh("ar t " + quoted(dir / "copied.a")).out);

  // A source whose member's data is cut short: the member is completed
  // with zeros, the archive stays whole, and the message names it.
  tote_test::write_file(dir / "first", "hello world\n");
  tote_test::write_file(dir / "second_with_a_long_name", "second line of data\n");
  ASSERT_EQ(0, tote_test::run_quill({"--format", "ustar", "-cf", dir / "t.tar", "-C", dir.path(),
                                     "first", "second_with_a_long_name"})
                   .status);
  const std::string whole = tote_test::read_file(dir / "t.tar");
  // The cut falls 4 bytes into the second member's data: 512 for the first header, 512 for its 12
  // bytes padded to a block, 512 for the second header, then "seco".
  tote_test::write_file(dir / "cut.tar", whole.substr(0, 3 * 512 + 4));
  for (const char* format : {"argnu", "arbsd"}) {
    SCOPED_TRACE(format);
    const std::string out = dir / (std::string("cut-") + format + ".a");
    // When reading the source fails, copy_file_data sets the exit status but returns 0, so
    // copy_entry still finishes the member instead of leaving the program at once.
    RunResult made = tote_test::run_quill({"--format", format, "-cf", out, "@" + dir / "cut.tar"});
    EXPECT_EQ(1, made.status);
    EXPECT_NE(std::string::npos,
              made.err.find("second_with_a_long_name: Entry remaining bytes larger than 0"))
        << made.err;
    RunResult listed = tote_test::sh("ar t " + quoted(out));
    EXPECT_EQ(0, listed.status) << listed.err;
    EXPECT_EQ("first\nsecond_with_a_long_name\n", listed.out);
    RunResult printed = tote_test::sh("ar p " + quoted(out) + " second_with_a_long_name");
    // The full member is 20 bytes long, so after the 4 that survived, 16 zeros make up the size
    // already promised in its header.
    EXPECT_EQ(std::string("seco") + std::string(16, '\0'), printed.out);
  }
}

}  // namespace
