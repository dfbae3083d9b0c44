// The ISO 9660 reader on images composed byte by byte: volume recognition,
// names, hard links, multi-extent files, Rock Ridge entries, relocation,
// Joliet selection, zisofs, and damaged or hostile layouts.
#include <sys/sysmacros.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iso_builder.h"
#include "iso_read_util.h"

namespace {

using namespace iso_test;

// Passed as the last argument of Image::directory for the root when a test expects Rock Ridge
// names. The images built without it are read by their plain ISO 9660 or Joliet names.
const std::string kRootSystemUse = sp_entry() + px_entry(040755, 2);

// The PX and NM entries come first and extra is appended after them, so a caller can add further
// entries without disturbing the name.
std::string rr_file(uint32_t location, uint32_t size, const std::string &iso_name,
                    const std::string &name, const std::string &extra = "", uint32_t mode = 0100644) {
  return dir_record(location, size, 0, iso_name, px_entry(mode) + nm_entry(name) + extra);
}

// The extent size is fixed at one block, so a directory announced through this helper must fit its
// records into kBlock bytes.
std::string rr_dir(uint32_t location, const std::string &iso_name, const std::string &name,
                   const std::string &extra = "") {
  return dir_record(location, kBlock, kFlagDirectory, iso_name, px_entry(040755, 2) + nm_entry(name) + extra);
}

// Keeps the order in which the reader returned the entries, so comparing the result checks the
// order as well as the names.
std::vector<std::string> paths(const Listing &l) {
  std::vector<std::string> out;
  for (const Entry &e : l.entries) out.push_back(e.path);
  return out;
}

// ---- Recognition --------------------------------------------------------------

TEST(Iso9660Bid, RecognisesPrimaryAndTerminatorOnly) {
  Image ok;
  // The first argument is the directory's own block and the second its parent's. The root names
  // itself as parent, hence 24 twice.
  ok.directory(24, 24, {});
  Listing l = read_image(ok.build(), {.all_formats = true});
  EXPECT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  EXPECT_EQ(l.format, TOTE_FORMAT_ISO9660);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].path, ".");

  Image low_root(16);
  Listing low = read_image(low_root.build());
  EXPECT_EQ(low.final_status, TOTE_FATAL);
  EXPECT_EQ(low.final_error, "Unrecognized archive format");

  std::string no_terminator = ok.build();
  // Block 16 holds the primary descriptor and block 17 the terminator. The first byte of a
  // descriptor is its type, and 255 marks a terminator, so 200 leaves the descriptor set without
  // an end.
  no_terminator[17 * kBlock] = static_cast<char>(200);
  EXPECT_EQ(read_image(no_terminator).final_error, "Unrecognized archive format");

  // Shorter than the 48 KiB the recognition needs.
  EXPECT_EQ(read_image(ok.build().substr(0, 40000)).final_error, "Unrecognized archive format");
}

// ---- Plain ISO 9660 --------------------------------------------------------------

TEST(Iso9660Plain, NamesLinksAndMultiExtentFiles) {
  Image img;
  // A and B record the same extent, which is what makes them links without Rock Ridge. The three
  // MULTI records form one file: the flag on the first two says that more follows, and the pieces
  // at blocks 32, 34 and 37 have gaps between them, so they cannot be read as one run.
  img.directory(24, 24,
                {dir_record(25, kBlock, kFlagDirectory, "SUB"),
                 dir_record(30, 5, 0, "A.;1"), dir_record(30, 5, 0, "B.;1"),
                 dir_record(31, 0, 0, "E1.;1"), dir_record(31, 0, 0, "E2.;1"),
                 dir_record(32, 2048, kFlagMultiExtent, "MULTI.;1"),
                 dir_record(34, 2048, kFlagMultiExtent, "MULTI.;1"),
                 dir_record(37, 100, 0, "MULTI.;1"), dir_record(38, 3, 0, "README.;1"),
                 dir_record(39, 3, 0, "TAR.GZ;1")});
  img.directory(25, 24, {dir_record(26, kBlock, kFlagDirectory, "DEEPER")});
  img.directory(26, 25, {});
  img.put_block(30, "hello");
  // A different letter for each piece makes a swapped, repeated or missing extent show up in the
  // data comparison. The first two fill exactly one block and the last is a partial one.
  std::string piece1(2048, 'x'), piece2(2048, 'y'), piece3(100, 'z');
  img.put_block(32, piece1);
  img.put_block(34, piece2);
  img.put_block(37, piece3);
  img.put_block(38, "abc");
  img.put_block(39, "gz!");
  Listing l = read_image(img.build());
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  // Directories come out before the files, and the files follow in the order of their extents,
  // from block 30 to 39. The version suffix is removed, and so is a dot left at the end: "A.;1"
  // becomes "A" while "TAR.GZ;1" keeps its inner dot.
  EXPECT_EQ(paths(l), (std::vector<std::string>{".", "SUB", "SUB/DEEPER", "A", "B", "E1", "E2", "MULTI",
                                                "README", "TAR.GZ"}));
  const Entry *root = l.find(".");
  EXPECT_EQ(root->nlink, 3u);  // one subdirectory + 2
  // Without PX entries no permissions are recorded, so the reader supplies owner-only modes:
  // 040700 for the directory here and 0100400 for the file below.
  EXPECT_EQ(root->mode, 040700u);
  EXPECT_EQ(l.find("SUB/DEEPER")->nlink, 2u);

  const Entry *a = l.find("A");
  const Entry *b = l.find("B");
  EXPECT_EQ(a->mode, 0100400u);
  EXPECT_EQ(a->data, "hello");
  EXPECT_EQ(a->nlink, 2u);
  // The second name for extent 30 carries the link target in place of the contents: its size is
  // unset, reported as -1, and its data is empty. Both names still report a link count of 2.
  EXPECT_EQ(b->hardlink, "A");
  EXPECT_EQ(b->nlink, 2u);
  EXPECT_EQ(b->size, -1);
  EXPECT_EQ(b->data, "");

  // Empty files share an extent but are not links of each other.
  EXPECT_EQ(l.find("E1")->hardlink, "");
  EXPECT_EQ(l.find("E2")->hardlink, "");
  EXPECT_EQ(l.find("E2")->nlink, 1u);

  const Entry *multi = l.find("MULTI");
  // The size is the sum over the three records: 2048 + 2048 + 100 = 4196.
  EXPECT_EQ(multi->size, 4196);
  EXPECT_EQ(multi->data, piece1 + piece2 + piece3);
  EXPECT_EQ(l.find("README")->data, "abc");
  EXPECT_EQ(l.find("TAR.GZ")->data, "gz!");
}

TEST(Iso9660Plain, DirectoryAfterFileDataIsReturnedWithoutContents) {
  Image img;
  // FIRST has its data at block 26 and LATE its records at block 30, so the directory lies behind
  // file data on the medium.
  img.directory(24, 24, {dir_record(26, 5, 0, "FIRST.;1"), dir_record(30, kBlock, kFlagDirectory, "LATE")});
  img.put_block(26, "first");
  img.directory(30, 24, {dir_record(31, 4, 0, "INNER.;1")});
  img.put_block(31, "gone");
  Listing l = read_image(img.build());
  EXPECT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  // INNER is missing from the list although its record and data are intact. The reader reports
  // LATE itself and still ends normally.
  EXPECT_EQ(paths(l), (std::vector<std::string>{".", "FIRST", "LATE"}));
  EXPECT_EQ(l.find("FIRST")->data, "first");
}

// date7 takes the year counted from 1900 and, as its last argument, the zone offset in quarter
// hours. The recorded time is local, so the offset is subtracted: 8 means 120 minutes east and
// gives 981173106 - 7200 = 981165906, while -3 means 45 minutes west and adds 2700.
TEST(Iso9660Plain, RecordingTimes) {
  struct Case {
    std::string date;
    int64_t expected;
  };
  const Case cases[] = {
      {date7(101, 2, 3, 4, 5, 6, 0), 981173106},
      {date7(101, 2, 3, 4, 5, 6, 8), 981173106 - 2 * 3600},   // UTC+2
      {date7(101, 2, 3, 4, 5, 6, -3), 981173106 + 45 * 60},   // UTC-0:45
      {date7(101, 2, 3, 4, 5, 6, 60), 981173106},             // offset out of range: ignored
      {date7(200, 1, 1, 0, 0, 0, 0), INT64_C(4102444800)},    // 2100, beyond 32 bits
      {date7(70, 1, 1, 0, 0, 0, 0), 0},
      {date7(100, 2, 29, 12, 0, 0, 0), 951825600},            // leap day of 2000
  };
  for (const Case &c : cases) {
    Image img;
    img.directory(24, 24, {dir_record(30, 1, 0, "F.;1", "", c.date)});
    img.put_block(30, "x");
    Listing l = read_image(img.build());
    // The root is entry 0 and the file entry 1, so the count has to hold before the index below is
    // used.
    ASSERT_EQ(l.entries.size(), 2u) << l.final_error;
    EXPECT_EQ(l.entries[1].mtime, c.expected);
  }
}

// ---- Damage ------------------------------------------------------------------

TEST(Iso9660Damage, OutOfOrderAndOutOfMediaAreWarnings) {
  Image img;
  img.directory(24, 24, {dir_record(30, 50000000, 0, "HUGE.;1"), dir_record(24, kBlock, kFlagDirectory, "LOOP"),
                         dir_record(25, kBlock, kFlagDirectory, "OK")});
  // BEHIND's data lies before the directories already read.
  img.directory(25, 24, {dir_record(31, 2, 0, "IN.;1"), dir_record(20, 10, 0, "BEHIND.;1")});
  img.put_block(31, "in");
  Listing l = read_image(img.build());
  EXPECT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  // A directory pointing back at the root is not read again...
  const Entry *root = l.find(".");
  ASSERT_NE(root, nullptr);
  // LOOP has no entry of its own to carry the warning, so it is reported on the root. The
  // directory records have therefore been examined by the time the root is returned.
  EXPECT_EQ(root->header_status, TOTE_WARN);
  EXPECT_NE(root->error.find("Ignoring out-of-order directory (LOOP)"), std::string::npos) << root->error;
  // ...and the other directories still are.
  ASSERT_NE(l.find("OK/IN"), nullptr);
  // Block 31 lies inside the range that HUGE claims from block 30 on, yet the contents of IN are
  // still returned in full.
  EXPECT_EQ(l.find("OK/IN")->data, "in");
  const Entry *behind = l.find("OK/BEHIND");
  ASSERT_NE(behind, nullptr);
  EXPECT_EQ(behind->header_status, TOTE_WARN);
  EXPECT_NE(behind->error.find("Ignoring out-of-order file @"), std::string::npos) << behind->error;
  EXPECT_EQ(behind->data, "");
  const Entry *huge = l.find("HUGE");
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(huge->error, "File is beyond end-of-media: HUGE");
  EXPECT_EQ(huge->data, "");
}

TEST(Iso9660Damage, TruncatedImagesEndWithAnError) {
  Image img;
  img.directory(24, 24, {dir_record(25, kBlock, kFlagDirectory, "D"), dir_record(40, 10000, 0, "DATA.;1")});
  img.directory(25, 24, {});
  img.put_block(40, std::string(10000, 'd'));
  const std::string full = img.build(0);
  // The uncut image must read to the end; otherwise the failures below would say nothing about the
  // cuts.
  ASSERT_EQ(read_image(full).final_status, TOTE_EOF);
  // The cuts move through the layout: 49152 is 24 * 2048 and removes the root directory entirely,
  // the next two fall inside the root and inside D, and the last three remove all, about half and
  // the final byte of the 10000 bytes of DATA.
  for (size_t cut : {size_t(49152), size_t(24 * kBlock + 100), size_t(25 * kBlock + 7), size_t(40 * kBlock),
                     size_t(40 * kBlock + 5000), size_t(40 * kBlock + 9999)}) {
    // A block setting of 7 is smaller than a single directory record, so the same cuts are also
    // tried with records that do not fit in one block.
    for (size_t block : {size_t(10240), size_t(7)}) {
      Listing l = read_image(full.substr(0, cut), {.block = block});
      EXPECT_EQ(l.final_status, TOTE_FATAL) << "cut at " << cut;
      EXPECT_FALSE(l.final_error.empty()) << "cut at " << cut;
    }
  }
}

// ---- Rock Ridge ------------------------------------------------------------------

TEST(Iso9660RockRidge, NamesModesOwnersTimesAndDevices) {
  // Flag byte 0x83 combines creation time (1), modification time (2) and the long form (0x80). A
  // long date is 16 digits, ending in hundredths of a second, plus a zone byte, here zero. The
  // flag byte is a literal of its own because a hex escape would swallow the digits after it.
  std::string long_dates = std::string("\x83", 1) + "2001020304050600" + '\0' + "2002020304050600" + '\0';
  Image img;
  // The 1 passed to nm_entry sets the continue flag, so "long-" and "name" join into one name. In
  // STOP the NM entry comes after ST and is not used, which leaves the ISO name. Records without
  // contents use extent 0 and size 0.
  img.directory(
      24, 24,
      {dir_record(30, 4, 0, "SPLIT.;1", px_entry(0100640, 1, 1000, 100) + nm_entry("long-", 1) + nm_entry("name")),
       dir_record(0, 0, 0, "TIMES.;1", px_entry(0100600) + nm_entry("times") + susp("TF", long_dates)),
       dir_record(0, 0, 0, "DEV1.;1", px_entry(020644) + nm_entry("dev1") + susp("PN", both32(4) + both32(5))),
       dir_record(0, 0, 0, "DEV2.;1", px_entry(060644) + nm_entry("dev2") + susp("PN", both32(0) + both32(0x0803))),
       dir_record(0, 0, 0, "STOP.;1", px_entry(0100644) + susp("ST", "") + nm_entry("ignored")),
       dir_record(0, 0, 0, "AFTER.;1", px_entry(0100644) + nm_entry("after"))},
      kRootSystemUse);
  img.put_block(30, "data");
  Listing l = read_image(img.build());
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  EXPECT_EQ(l.format, TOTE_FORMAT_ISO9660_ROCKRIDGE);
  const Entry *split = l.find("long-name");
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->mode, 0100640u);
  EXPECT_EQ(split->uid, 1000);
  EXPECT_EQ(split->gid, 100);
  EXPECT_EQ(split->data, "data");
  // SPLIT has no TF entry, so no creation time may be reported for it.
  EXPECT_FALSE(split->birthtime_set);

  const Entry *times = l.find("times");
  ASSERT_NE(times, nullptr);
  EXPECT_TRUE(times->birthtime_set);
  EXPECT_EQ(times->birthtime, 981173106);
  EXPECT_EQ(times->mtime, 1012709106);

  EXPECT_EQ(l.find("dev1")->rdev, makedev(4, 5));
  // With a high word of zero, the low word holds both numbers: 0x0803 splits into major 8 and
  // minor 3. For dev1 the two words are the major and minor directly.
  EXPECT_EQ(l.find("dev2")->rdev, makedev(8, 3));
  // ST closes only its own area: the next record still has its name.
  EXPECT_NE(l.find("STOP"), nullptr);
  EXPECT_NE(l.find("after"), nullptr);
}

TEST(Iso9660RockRidge, SymbolicLinkComponents) {
  struct Case {
    std::string system_use;
    const char *target;
  };
  // Component flags are 1 for "continues in the next component", 2 for ".", 4 for ".." and 8 for
  // the root; the final argument 1 of sl_entry says that another SL entry follows. A separator
  // goes between finished components only: "a", then "bc" continued by "de", gives "a/bcde", while
  // "a", "b" and "c" give "a/b/c".
  const Case cases[] = {
      {sl_entry({{4, ""}, {0, "lib"}, {0, "x"}}), "../lib/x"},
      {sl_entry({{8, ""}, {0, "usr"}, {0, "bin"}}), "/usr/bin"},
      {sl_entry({{2, ""}, {0, "here"}}), "./here"},
      {sl_entry({{0, "a"}, {0, "b"}}, 1) + sl_entry({{0, "c"}}), "a/b/c"},
      {sl_entry({{0, "a"}, {1, "bc"}}, 1) + sl_entry({{0, "de"}}), "a/bcde"},
      // A component longer than the entry ends it.
      {susp("SL", std::string("\0\0\x03" "ab", 5)), ""},
  };
  for (const Case &c : cases) {
    Image img;
    img.directory(24, 24, {dir_record(0, 0, 0, "L.;1", px_entry(0120777) + nm_entry("l") + c.system_use)},
                  kRootSystemUse);
    Listing l = read_image(img.build());
    ASSERT_EQ(l.entries.size(), 2u) << l.final_error;
    EXPECT_EQ(l.entries[1].symlink, c.target);
    EXPECT_EQ(l.entries[1].mode, 0120777u);
  }
}

// Both files are empty and share extent 31, which in a plain image would not link them. Here the
// PX entries carry the same serial number, 77, and that makes the second a link to the first.
TEST(Iso9660RockRidge, SerialNumbersGroupHardLinks) {
  Image img;
  img.directory(24, 24,
                {dir_record(31, 0, 0, "E1.;1", px_entry_serial(0100644, 2, 0, 0, 77) + nm_entry("one")),
                 dir_record(31, 0, 0, "E2.;1", px_entry_serial(0100644, 2, 0, 0, 77) + nm_entry("two"))},
                kRootSystemUse);
  Listing l = read_image(img.build());
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  EXPECT_EQ(paths(l), (std::vector<std::string>{".", "one", "two"}));
  EXPECT_EQ(l.find("two")->hardlink, "one");
  EXPECT_EQ(l.find("one")->nlink, 2u);
}

TEST(Iso9660RockRidge, ContinuationAreas) {
  Image img;
  // The name starts in the record and ends in a continuation block, which
  // itself continues into a second one.
  img.directory(24, 24, {dir_record(30, 3, 0, "C.;1", px_entry(0100644) + nm_entry("first-", 1) + ce_entry(26, 100, 40))},
                kRootSystemUse);
  // The NM entry takes 5 + 7 = 12 bytes and the CE entry 28, which together fill the 40 bytes
  // announced by the record. The second area announces 30 bytes although its NM entry needs 10, so
  // the rest of an area may be unused.
  img.put(26 * kBlock + 100, nm_entry("second-", 1) + ce_entry(27, 0, 30));
  img.put(27 * kBlock, nm_entry("third"));
  img.put_block(30, "abc");
  Listing l = read_image(img.build());
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  ASSERT_NE(l.find("first-second-third"), nullptr) << paths(l).back();
  EXPECT_EQ(l.find("first-second-third")->data, "abc");

  // An area that names its own start again, or lies behind, is refused
  // with a warning; the record keeps what it had.
  for (uint32_t location : {26u, 20u}) {
    Image bad;
    bad.directory(24, 24, {dir_record(30, 3, 0, "C.;1", px_entry(0100644) + nm_entry("c") + ce_entry(26, 0, 40))},
                  kRootSystemUse);
    bad.put(26 * kBlock, ce_entry(location, 0, 40));
    bad.put_block(30, "abc");
    Listing b = read_image(bad.build());
    EXPECT_EQ(b.final_status, TOTE_EOF) << b.final_error;
    ASSERT_EQ(paths(b), (std::vector<std::string>{".", "c"}));
    // The warning is attached to the root, the first entry returned. The file itself keeps the
    // name and data that its own record supplied.
    EXPECT_EQ(b.entries[0].header_status, TOTE_WARN);
    EXPECT_EQ(b.entries[0].error, "Invalid location in SUSP \"CE\" extension");
    EXPECT_EQ(b.entries[1].data, "abc");
  }
}

TEST(Iso9660RockRidge, RelocatedDirectoryReturnsUnderItsPlaceholder) {
  Image img;
  img.directory(24, 24, {rr_dir(25, "A", "a"), rr_dir(26, "RR_MOVED", "rr_moved")}, kRootSystemUse);
  // The placeholder is recorded as an ordinary empty file, without the directory flag. Its CL
  // entry gives block 27, where the real directory lies, and the record of that directory under
  // RR_MOVED is marked with RE.
  img.directory(25, 24, {dir_record(0, 0, 0, "DEEP", px_entry(040755, 2) + nm_entry("deep") + cl_entry(27))});
  img.directory(26, 24, {rr_dir(27, "DEEP", "deep", re_entry())});
  img.directory(27, 26, {rr_dir(28, "SUB", "sub"), rr_file(30, 5, "FILE.;1", "file")});
  img.directory(28, 27, {});
  img.put_block(30, "moved");
  Listing l = read_image(img.build());
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  // rr_moved does not appear once its only child has gone back to its place, and the contents of
  // deep follow the placeholder's path.
  EXPECT_EQ(paths(l), (std::vector<std::string>{".", "a", "a/deep", "a/deep/sub", "a/deep/file"}));
  // The counts describe the restored tree: the root has a as its one subdirectory and a has deep,
  // so both are 1 + 2 = 3.
  EXPECT_EQ(l.find(".")->nlink, 3u);
  EXPECT_EQ(l.find("a")->nlink, 3u);
  EXPECT_EQ(l.find("a/deep/file")->data, "moved");
}

TEST(Iso9660RockRidge, RelocationIntoOwnDescendantIsRefused) {
  Image img;
  img.directory(24, 24, {rr_dir(26, "RR_MOVED", "rr_moved")}, kRootSystemUse);
  img.directory(26, 24, {rr_dir(27, "DEEP", "deep", re_entry())});
  // The placeholder sits inside the relocated directory's own child.
  img.directory(27, 26, {rr_dir(28, "SUB", "sub")});
  img.directory(28, 27, {dir_record(0, 0, 0, "BACK", px_entry(040755, 2) + nm_entry("back") + cl_entry(27))});
  Listing l = read_image(img.build());
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  // Following BACK to block 27 would make deep a descendant of itself. The placeholder is dropped
  // instead, and rr_moved and deep stay visible where they are recorded.
  EXPECT_EQ(paths(l), (std::vector<std::string>{".", "rr_moved", "rr_moved/deep", "rr_moved/deep/sub"}));
}

// ---- Joliet -------------------------------------------------------------------------

std::string ucs2(const std::u16string &text) {
  std::string out;
  // Joliet names are big-endian, so the high byte goes first. The loop runs over 16-bit units:
  // U+1F600 arrives as the pair D83D DE00 and becomes the bytes D8 3D DE 00, which the reader has
  // to join into one character.
  for (char16_t c : text) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xff);
  }
  return out;
}

TEST(Iso9660Joliet, TreeChoice) {
  struct Case {
    bool rock_ridge;
    const char *options;
    const char *expected;
  };
  // With both trees present Rock Ridge wins, and Joliet is used when Rock Ridge is absent or
  // switched off. Turning Joliet off leaves the ISO name; the two spellings of that option must
  // act alike.
  const Case cases[] = {
      {false, nullptr, "Read Me \xc3\xbc \xf0\x9f\x98\x80.txt"},
      {false, "iso9660:joliet=off", "README.TXT"},
      {false, "iso9660:!joliet", "README.TXT"},
      {true, nullptr, "readme-rr"},
      {true, "iso9660:!rockridge", "Read Me \xc3\xbc \xf0\x9f\x98\x80.txt"},
  };
  for (const Case &c : cases) {
    Image img;
    img.set_joliet(28, kBlock);
    img.directory(24, 24,
                  {dir_record(30, 2, 0, "README.TXT;1", c.rock_ridge ? px_entry(0100644) + nm_entry("readme-rr") : "")},
                  c.rock_ridge ? kRootSystemUse : "");
    // Both trees point at block 30, so the data is the same whichever is chosen and the name alone
    // tells which tree was read.
    img.directory(28, 28, {dir_record(30, 2, 0, ucs2(u"Read Me \u00fc \U0001F600.txt;1"))});
    img.put_block(30, "jj");
    Listing l = read_image(img.build(), {.options = c.options});
    ASSERT_EQ(l.entries.size(), 2u) << l.final_error;
    EXPECT_EQ(l.entries[1].path, c.expected) << (c.options ? c.options : "");
    EXPECT_EQ(l.entries[1].data, "jj");
  }
}

// ---- zisofs ------------------------------------------------------------------------

// Stored zisofs data for `content` with 32 KiB blocks; all-zero blocks are
// left out (equal pointers).
std::string zisofs_body(const std::string &content) {
  const size_t block = 32768;
  // Rounds up, so 100000 bytes give 4 blocks and empty content gives none.
  size_t blocks = (content.size() + block - 1) / block;
  std::string header("\x37\xe4\x53\x96\xc9\xdb\xd6\x07", 8);
  header += le32(static_cast<uint32_t>(content.size()));
  // The header length is stored in units of 4 bytes and the block size as a power of two: 4 stands
  // for the 16 bytes built here and 15 for 32768. Both have to agree with the rest of the body.
  header += static_cast<char>(4);
  header += static_cast<char>(15);
  header += std::string(2, '\0');
  std::string streams;
  std::vector<uint32_t> pointers;
  // Streams start after the header and the pointer table. The table has one pointer more than
  // there are blocks, since block i ends where pointer i + 1 begins: 4 blocks give 16 + 4 * 5 =
  // 36.
  uint32_t base = static_cast<uint32_t>(header.size() + 4 * (blocks + 1));
  for (size_t i = 0; i < blocks; ++i) {
    pointers.push_back(base + static_cast<uint32_t>(streams.size()));
    std::string piece = content.substr(i * block, block);
    // The pointer is already stored, so skipping the stream makes the next pointer equal to it,
    // and an empty range is read back as zeros.
    if (piece.find_first_not_of('\0') == std::string::npos) continue;
    uLongf length = compressBound(piece.size());
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef *>(&out[0]), &length, reinterpret_cast<const Bytef *>(piece.data()),
              piece.size(), 9);
    // compress2 has replaced the worst-case length with the real one. Unused bytes left in place
    // would shift the pointers of later blocks.
    out.resize(length);
    streams += out;
  }
  pointers.push_back(base + static_cast<uint32_t>(streams.size()));
  std::string body = header;
  for (uint32_t p : pointers) body += le32(p);
  return body + streams;
}

// Damage is applied before the body is measured, so the directory record matches the altered body.
// log2_block goes into the ZF entry only, while the body keeps 15, so another value makes the two
// disagree.
std::string zisofs_image(const std::string &content, const std::function<void(std::string &)> &damage = {},
                         int log2_block = 15) {
  std::string body = zisofs_body(content);
  if (damage) damage(body);
  Image img;
  img.directory(24, 24,
                {dir_record(30, static_cast<uint32_t>(body.size()), 0, "Z.;1",
                            px_entry(0100644) + nm_entry("z") + zf_entry(static_cast<uint32_t>(content.size()), log2_block))},
                kRootSystemUse);
  img.put_block(30, body);
  return img.build();
}

// Numbered lines make the text differ from block to block, so blocks returned in the wrong order
// would not compare equal. The final resize cuts the last line to give the exact size.
std::string text(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + "\n";
  s.resize(size);
  return s;
}

TEST(Iso9660Zisofs, Decompresses) {
  // The first content fills three blocks and leaves 100000 - 98304 = 1696 bytes for a fourth. The
  // empty one has no blocks, so its body is the header and a single pointer, 20 bytes in all.
  const std::string contents[] = {
      text(100000),
      text(32768) + std::string(32768, '\0'),  // last block all zeros
      text(32768) + std::string(1000, '\0'),   // zero block cut at the file's end
      std::string(),
  };
  for (const std::string &content : contents) {
    for (size_t block : {size_t(10240), size_t(333)}) {
      Listing l = read_image(zisofs_image(content), {.block = block});
      ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
      const Entry *z = l.find("z");
      ASSERT_NE(z, nullptr);
      EXPECT_EQ(z->size, static_cast<int64_t>(content.size()));
      EXPECT_EQ(z->data.size(), content.size());
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which can be
      // 100000 bytes long.
      EXPECT_TRUE(z->data == content);
    }
  }
}

TEST(Iso9660Zisofs, DamagedBodiesFail) {
  struct Case {
    const char *label;
    std::function<void(std::string &)> damage;
    int log2_block;
    const char *message;
  };
  // The 70000 bytes of text need 3 blocks, so the pointer table covers bytes 16 to 31 and the
  // first stream starts at 32. Byte 16 turns the first pointer from 32 into 33, bytes 20 to 22
  // raise the second far beyond the body, and bytes 40 to 59 lie inside the first stream.
  const Case cases[] = {
      {"magic", [](std::string &b) { b[0] = 'X'; }, 15, "Illegal zisofs file body"},
      {"header size", [](std::string &b) { b[12] = 5; }, 15, "Illegal zisofs file body"},
      {"block size", [](std::string &) {}, 40, "Illegal zisofs file body"},
      {"first pointer", [](std::string &b) { b[16] = static_cast<char>(b[16] + 1); }, 15,
       "Illegal zisofs block pointers(cannot seek)"},
      {"pointer past the data", [](std::string &b) { b[20] = b[21] = b[22] = static_cast<char>(0x7f); }, 15,
       "Illegal zisofs block pointers"},
      {"stream", [](std::string &b) { for (size_t i = 40; i < 60; ++i) b[i] = static_cast<char>(0xff); }, 15,
       "zisofs decompression failed"},
  };
  for (const Case &c : cases) {
    Listing l = read_image(zisofs_image(text(70000), c.damage, c.log2_block));
    EXPECT_EQ(l.final_status, TOTE_FATAL) << c.label;
    // rfind with position 0 is a prefix test, so text after the expected message is accepted. The
    // shorter pointer message would therefore also match the "(cannot seek)" variant.
    EXPECT_EQ(l.final_error.rfind(c.message, 0), 0u) << c.label << ": " << l.final_error;
  }
}

}  // namespace
