// Mtree reader: line syntax, keywords, defaults, directory nesting,
// escapes, malformed input, and the files on disk an mtree text names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtree_test_util.h"

using mtree_test::InScratchDir;
using mtree_test::read_mtree_text;
using mtree_test::ReadResult;
using mtree_test::Record;
using tote_test::write_file;

namespace {

TEST(MtreeRead, KeywordsFillEntryFields) {
  InScratchDir scratch;
  ReadResult r = read_mtree_text(
      "#mtree\n"
      "./f type=file mode=0640 uid=5 gid=6 uname=user gname=grp size=10 time=1234567890.25 "
      "nlink=3 flags=uchg,nodump\n"
      "./l type=link link=target\\040x\n"
      "./c type=char device=native,4,64\n"
      "./b type=block device=native,0x10,010\n"
      "./d type=dir mode=755\n"
      "./p type=fifo\n"
      "./n type=char device=515\n"
      "./s type=socket\n");
  ASSERT_EQ(TOTE_EOF, r.final_status) << r.final_error;
  ASSERT_EQ(8u, r.records.size());
  EXPECT_EQ(TOTE_FORMAT_MTREE, r.format);
  const Record& f = r.records[0];
  EXPECT_EQ(TOTE_OK, f.status) << f.error;
  EXPECT_EQ("./f", f.path);
  EXPECT_EQ(AE_IFREG, f.type);
  EXPECT_EQ(0640u, f.perm);
  EXPECT_EQ(5, f.uid);
  EXPECT_EQ(6, f.gid);
  EXPECT_EQ("user", f.uname);
  EXPECT_EQ("grp", f.gname);
  EXPECT_EQ(10, f.size);
  EXPECT_EQ(1234567890, f.mtime);
  EXPECT_EQ(25, f.mtime_nsec);  // the digits after the point, as a number
  EXPECT_EQ(3u, f.nlink);
  EXPECT_EQ("uchg,nodump", f.fflags);
  EXPECT_EQ(AE_IFLNK, r.records[1].type);
  EXPECT_EQ("target x", r.records[1].symlink);
  EXPECT_EQ(AE_IFCHR, r.records[2].type);
  EXPECT_EQ(4u, r.records[2].rdevmajor);
  EXPECT_EQ(64u, r.records[2].rdevminor);
  EXPECT_EQ(16u, r.records[3].rdevmajor);  // hexadecimal
  EXPECT_EQ(8u, r.records[3].rdevminor);   // octal
  EXPECT_EQ(AE_IFDIR, r.records[4].type);
  EXPECT_EQ(0755u, r.records[4].perm);
  EXPECT_EQ(AE_IFIFO, r.records[5].type);
  EXPECT_EQ(makedev(2, 3), makedev(r.records[6].rdevmajor, r.records[6].rdevminor));
  EXPECT_EQ(AE_IFSOCK, r.records[7].type);
  for (const Record& rec : r.records) EXPECT_EQ(TOTE_OK, rec.status) << rec.path << rec.error;
}

TEST(MtreeRead, SetAndUnsetDefaults) {
  InScratchDir scratch;
  ReadResult r = read_mtree_text(
      "#mtree\n"
      "/set type=file uid=0 gid=0 mode=644\n"
      "a uid=5\n"
      "/set mode=600\n"
      "b\n"
      "/unset mode gid\n"
      "c\n"
      "/unset all\n"
      "d type=dir\n");
  ASSERT_EQ(TOTE_EOF, r.final_status) << r.final_error;
  ASSERT_EQ(4u, r.records.size());
  EXPECT_EQ(5, r.records[0].uid);
  EXPECT_EQ(0, r.records[0].gid);
  EXPECT_EQ(0644u, r.records[0].perm);
  EXPECT_EQ(0600u, r.records[1].perm);  // a later default replaces one key only
  EXPECT_EQ(AE_IFREG, r.records[1].type);
  EXPECT_EQ(0u, r.records[2].perm);  // mode unset, no file on disk
  EXPECT_EQ(TOTE_OK, r.records[2].status);
  EXPECT_EQ(AE_IFDIR, r.records[3].type);
  EXPECT_EQ(TOTE_OK, r.records[3].status);
}

TEST(MtreeRead, RelativeNamesNestUnderDirectories) {
  InScratchDir scratch;
  ReadResult r = read_mtree_text(
      "#mtree\n"
      "top type=dir\n"
      "  sub type=dir\n"
      "    f1 type=file\n"
      "  ..\n"
      "  f2 type=file\n"
      "..\n"
      "f3 type=file\n"
      "..\n"  // above the top: stays at the top
      "f4 type=file\n"
      "./abs/x type=file\n"
      ". type=dir\n");
  ASSERT_EQ(TOTE_EOF, r.final_status) << r.final_error;
  std::vector<std::string> paths;
  for (const Record& rec : r.records) paths.push_back(rec.path);
  EXPECT_EQ((std::vector<std::string>{"top", "top/sub", "top/sub/f1", "top/f2", "f3", "f4",
                                      "./abs/x", "."}),
            paths);
}

TEST(MtreeRead, RepeatedFullPathsMerge) {
  InScratchDir scratch;
  ReadResult r = read_mtree_text(
      "#mtree\n"
      "./a type=file uid=1 mode=600\n"
      "./b type=file\n"
      "./a uid=2 size=7\n");
  ASSERT_EQ(TOTE_EOF, r.final_status) << r.final_error;
  ASSERT_EQ(2u, r.records.size());
  EXPECT_EQ("./a", r.records[0].path);
  EXPECT_EQ(2, r.records[0].uid);
  EXPECT_EQ(0600u, r.records[0].perm);
  EXPECT_EQ(7, r.records[0].size);
  EXPECT_EQ("./b", r.records[1].path);
}

TEST(MtreeRead, NameEscapes) {
  InScratchDir scratch;
  struct Case {
    const char* written;
    std::string decoded;
  } cases[] = {
      {"a\\040b", "a b"},
      {"a\\sb\\tc", "a b\tc"},
      {"\\075eq\\134", "=eq\\"},
      {"x\\q", "x\\q"},         // unknown escape: backslash kept
      {"x\\477", "x\\477"},     // first digit above 3: not an escape
      {"x\\0", "x"},            // NUL ends the name
      {"x\\01y", "x\\01y"},     // neither three digits nor a lone \0
      {"tail\\", "tail\\"},
      // vis(3) forms: meta, meta-control, control, escaped punctuation.
      {"caf\\M-C\\M-)", "caf\xc3\xa9"},
      {"\\M-f\\M^W\\M-%\\M-f\\M^\\\\M-,", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"sp\\sace\\#odd", "sp ace#odd"},
      {"sp\\040ace\\043odd", "sp ace#odd"},
      {"c\\^Xd\\^?e\\M^?", "c\x18" "d\x7f" "e\xff"},
      {"g\\*\\?\\[\\]\\\\", "g*?[]\\"},
      {"esc\\E", "esc\x1b"},
      {"m\\Mx", "m\\Mx"},   // "\M" without "-" or "^": backslash kept
  };
  for (const Case& c : cases) {
    ReadResult r = read_mtree_text(std::string("#mtree\n") + c.written + " type=file\n");
    ASSERT_EQ(1u, r.records.size()) << c.written;
    EXPECT_EQ(c.decoded, r.records[0].path) << c.written;
  }
}

TEST(MtreeRead, LineSyntax) {
  InScratchDir scratch;
  // Comments, blank lines, CR lines, continuation lines, and a last line
  // without newline (ended by the end of input).
  ReadResult r = read_mtree_text(
      "#mtree\n"
      "# comment\n"
      "\n"
      "   \t\n"
      "\r\n"
      "./a \\\n"
      "    type=file \\\n"
      "    uid=9\n"
      "./b type=file\r\n"
      "./c type=file");
  ASSERT_EQ(TOTE_EOF, r.final_status) << r.final_error;
  ASSERT_EQ(3u, r.records.size());
  EXPECT_EQ(9, r.records[0].uid);
  EXPECT_EQ(TOTE_OK, r.records[0].status) << r.records[0].error;
  EXPECT_EQ("./b", r.records[1].path);
  EXPECT_EQ(TOTE_OK, r.records[1].status) << r.records[1].error;
  EXPECT_EQ("./c", r.records[2].path);
  EXPECT_EQ(TOTE_OK, r.records[2].status) << r.records[2].error;

  // The last line's keywords count too, and a continuation there ends
  // with the input.
  for (const char* last : {"./d type=dir uid=7", "./d type=dir \\\n uid=7", "./d type=dir uid=7 \\"}) {
    ReadResult t = read_mtree_text(std::string("#mtree\n./e type=file\n") + last);
    ASSERT_EQ(TOTE_EOF, t.final_status) << t.final_error;
    ASSERT_EQ(2u, t.records.size()) << last;
    EXPECT_EQ(AE_IFDIR, t.records[1].type) << last;
    EXPECT_EQ(7, t.records[1].uid) << last;
  }
}

TEST(MtreeRead, LineLengthBound) {
  InScratchDir scratch;
  const size_t limit = 65536;
  auto line_of = [](size_t total) {
    std::string prefix = "./a type=file tags=";
    return prefix + std::string(total - prefix.size() - 1, 'x') + "\n";
  };
  ReadResult ok = read_mtree_text("#mtree\n" + line_of(limit), 1000);
  EXPECT_EQ(TOTE_EOF, ok.final_status) << ok.final_error;
  EXPECT_EQ(1u, ok.records.size());
  ReadResult too_long = read_mtree_text("#mtree\n" + line_of(limit + 1), 1000);
  EXPECT_EQ(TOTE_FATAL, too_long.final_status);
  EXPECT_EQ("Line too long", too_long.final_error);
  EXPECT_TRUE(too_long.records.empty());
  // A long physical line with no newline at all is bounded too.
  ReadResult runaway = read_mtree_text("#mtree\n" + std::string(3 * limit, 'a'), 4096);
  EXPECT_EQ(TOTE_FATAL, runaway.final_status);
}

TEST(MtreeRead, LineLevelErrorsAreFatal) {
  InScratchDir scratch;
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"#mtree\n./a type=file\n/unset uid=0\n", "/unset shall not contain `='"},
      {"#mtree\n./a type=file\n\n/bogus x\n", "Can't parse line 4"},
      {"#mtree\n/set\n", "Can't parse line 2"},
  };
  for (const Case& c : cases) {
    ReadResult r = read_mtree_text(c.text);
    EXPECT_EQ(TOTE_FATAL, r.final_status) << c.text;
    EXPECT_EQ(c.error, r.final_error) << c.text;
    EXPECT_TRUE(r.records.empty()) << c.text;
  }
}

TEST(MtreeRead, KeywordErrorsWarnAndStillReturnTheEntry) {
  InScratchDir scratch;
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"./a type=file mode=u+rw", "Symbolic mode \"u+rw\" unsupported"},
      {"./a type=file uid", "Malformed attribute \"uid\" (117)"},
      {"./a type=file colour=red", "Unrecognized key colour=red"},
      {"./a type=door", "Unrecognized file type \"door\""},
      {"./a type=char device=native,1", "Malformed device attribute"},
      {"./a type=char device=native,x,1", "Malformed device attribute"},
      {"./a mode=644", "Missing type keyword in mtree specification"},
      {"./a type=file size=-5", "Invalid size value \"-5\""},
      {"./a type=file uid=-1", "Invalid uid value \"-1\""},
      {"./a type=file gid=99999999999", "Invalid gid value \"99999999999\""},
      {"./a type=file time=5.1234567890", "Invalid time value \"5.1234567890\""},
  };
  for (const Case& c : cases) {
    ReadResult r = read_mtree_text(std::string("#mtree\n") + c.line + "\n./b type=file\n");
    ASSERT_EQ(TOTE_EOF, r.final_status) << c.line << ": " << r.final_error;
    ASSERT_EQ(2u, r.records.size()) << c.line;
    EXPECT_EQ(TOTE_WARN, r.records[0].status) << c.line;
    EXPECT_EQ(c.error, r.records[0].error) << c.line;
    EXPECT_EQ(TOTE_OK, r.records[1].status) << c.line << r.records[1].error;
  }
  // A refused value leaves the field alone.
  ReadResult r = read_mtree_text("#mtree\n./a type=file size=-5 uid=-1 nlink=-2\n");
  ASSERT_EQ(1u, r.records.size());
  EXPECT_EQ(0, r.records[0].size);
  EXPECT_EQ(0, r.records[0].uid);
  EXPECT_EQ(0u, r.records[0].nlink);
}

TEST(MtreeRead, NumbersSaturate) {
  InScratchDir scratch;
  ReadResult r = read_mtree_text("#mtree\n./a type=file size=99999999999999999999999 time=-3.0\n");
  ASSERT_EQ(1u, r.records.size());
  EXPECT_EQ(INT64_MAX, r.records[0].size);
  EXPECT_EQ(-3, r.records[0].mtime);
}

TEST(MtreeRead, BidsOnlyOnMtreeSignature) {
  InScratchDir scratch;
  ReadResult other = read_mtree_text("#mtre\n./a type=file\n");
  EXPECT_EQ(TOTE_FATAL, other.final_status);
  EXPECT_EQ("Unrecognized archive format", other.final_error);
  ReadResult empty_text = read_mtree_text("#mtree\n");
  EXPECT_EQ(TOTE_EOF, empty_text.final_status);
  EXPECT_TRUE(empty_text.records.empty());
}

TEST(MtreeRead, AttributesAndDataFromDisk) {
  InScratchDir scratch;
  write_file("real", "hello, world\n");
  ASSERT_EQ(0, chmod("real", 0604));
  struct timespec times[2] = {{1000, 0}, {2000000000, 123456789}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, "real", times, 0));
  write_file("other", "other data");
  ReadResult r = read_mtree_text(
      "#mtree\n"
      "real type=file\n"
      "./real type=file size=5 mode=700\n"
      "named type=file contents=other\n"
      "missing type=file uid=3\n"
      "gone type=file optional\n"
      "absent type=file contents=nonexistent\n");
  ASSERT_EQ(TOTE_EOF, r.final_status) << r.final_error;
  ASSERT_EQ(5u, r.records.size());
  const Record& real = r.records[0];
  EXPECT_EQ(TOTE_OK, real.status) << real.error;
  EXPECT_EQ(0604u, real.perm);
  EXPECT_EQ(13, real.size);
  EXPECT_EQ(2000000000, real.mtime);
  EXPECT_EQ(123456789, real.mtime_nsec);
  EXPECT_EQ(static_cast<int64_t>(getuid()), real.uid);
  EXPECT_EQ("hello, world\n", real.data);
  // The size and mode in the mtree text win over the disk's.
  EXPECT_EQ(5, r.records[1].size);
  EXPECT_EQ(0700u, r.records[1].perm);
  EXPECT_EQ("hello", r.records[1].data);
  EXPECT_EQ("named", r.records[2].path);
  EXPECT_EQ("other data", r.records[2].data);
  // Missing without "optional": only the attributes written in the mtree text.
  EXPECT_EQ("missing", r.records[3].path);
  EXPECT_EQ(TOTE_OK, r.records[3].status);
  EXPECT_EQ(3, r.records[3].uid);
  EXPECT_EQ("", r.records[3].data);
  // "gone" is skipped; a missing contents= file is reported.
  EXPECT_EQ("absent", r.records[4].path);
  EXPECT_EQ(TOTE_WARN, r.records[4].status);
  EXPECT_EQ("Can't open nonexistent", r.records[4].error.substr(0, 22));
}

TEST(MtreeRead, DiskTypeMismatch) {
  InScratchDir scratch;
  ASSERT_EQ(0, mkdir("adir", 0755));
  ASSERT_EQ(0, mkfifo("pipe", 0644));
  write_file("target", "secret");
  ASSERT_EQ(0, symlink("target", "link"));
  ReadResult r = read_mtree_text(
      "#mtree\n"
      "adir type=file\n"
      "pipe type=file\n"   // must not block on the FIFO
      "link type=file\n"   // not followed
      "adir type=file optional\n"
      "link type=link\n");
  ASSERT_EQ(TOTE_EOF, r.final_status) << r.final_error;
  ASSERT_EQ(4u, r.records.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TOTE_WARN, r.records[i].status);
    EXPECT_EQ("mtree specification has different type for " + r.records[i].path,
              r.records[i].error);
    EXPECT_EQ("", r.records[i].data);
    EXPECT_EQ(0, r.records[i].size);
  }
  EXPECT_EQ("link", r.records[3].path);
  EXPECT_EQ(TOTE_OK, r.records[3].status) << r.records[3].error;
}

TEST(MtreeRead, DirectoryFromDiskHasNoData) {
  InScratchDir scratch;
  ASSERT_EQ(0, mkdir("d", 0750));
  ASSERT_EQ(0, chmod("d", 0750));  // whatever the umask
  ReadResult r = read_mtree_text("#mtree\nd type=dir\n");
  ASSERT_EQ(1u, r.records.size());
  EXPECT_EQ(TOTE_OK, r.records[0].status) << r.records[0].error;
  EXPECT_EQ(0750u, r.records[0].perm);
  EXPECT_EQ(0, r.records[0].size);
  EXPECT_EQ("", r.records[0].data);
}

TEST(MtreeRead, HardLinksOnDiskArePaired) {
  InScratchDir scratch;
  write_file("one", "shared");
  ASSERT_EQ(0, link("one", "two"));
  ReadResult r = read_mtree_text("#mtree\none type=file\ntwo type=file\n");
  ASSERT_EQ(2u, r.records.size());
  EXPECT_EQ("", r.records[0].hardlink);
  EXPECT_EQ(2u, r.records[0].nlink);
  EXPECT_EQ("one", r.records[1].hardlink);
  EXPECT_EQ(6, r.records[1].size);
}

TEST(MtreeRead, SkippingDataClosesTheFile) {
  InScratchDir scratch;
  write_file("f", std::string(200000, 'z'));
  std::string text = "#mtree\nf type=file\n./f type=file\n";
  // Only headers: every entry's data is skipped.
  struct tote* a = tote_read_new();
  tote_read_support_format_mtree(a);
  ASSERT_EQ(TOTE_OK, tote_read_open_memory(a, text.data(), text.size()));
  struct tote_entry* e;
  int count = 0;
  while (tote_read_next_header(a, &e) == TOTE_OK) ++count;
  EXPECT_EQ(2, count);
  // The data arrives in blocks with increasing offsets.
  EXPECT_EQ(TOTE_OK, tote_read_finish(a));
  a = tote_read_new();
  tote_read_support_format_mtree(a);
  ASSERT_EQ(TOTE_OK, tote_read_open_memory(a, text.data(), text.size()));
  ASSERT_EQ(TOTE_OK, tote_read_next_header(a, &e));
  const void* block;
  size_t size;
  int64_t offset, expected = 0;
  while (tote_read_data_block(a, &block, &size, &offset) == TOTE_OK) {
    EXPECT_EQ(expected, offset);
    expected += static_cast<int64_t>(size);
  }
  EXPECT_EQ(200000, expected);
  tote_read_finish(a);
}

}  // namespace
