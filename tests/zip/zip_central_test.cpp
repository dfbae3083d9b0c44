// Zip reader by the central directory (input that can seek): modes and
// symbolic links from the directory, sizes before the data, encrypted
// entries refused, prepended data, local headers that disagree, padding
// after a deflate stream, the empty archive in every end-record form, and
// the fall back to reading as a stream.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "zip_test_util.h"

using namespace zip_test;
using tote_test::TempDir;

namespace {

// A failing command is reported with its error output, but the test goes on. For a pipeline the
// shell gives the status of the last command, so in "zip ... | cat" a failure of zip itself does
// not show in that status.
std::string sh_ok(const std::string& command, const std::string& cwd) {
  tote_test::RunOptions options;
  options.cwd = cwd;
  tote_test::RunResult r = tote_test::sh(command, options);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

// Gives the first match, or null when the name is absent. The pointer refers to an element of
// r.entries and becomes invalid once r is assigned again or destroyed.
const ReadEntry* find(const ReadResult& r, const std::string& name) {
  for (const ReadEntry& e : r.entries)
    if (e.name == name) return &e;
  return nullptr;
}

// ---- Modes and file types ---------------------------------------------------

TEST(ZipCentralModes, ExternalAttributesDecideModeAndType) {
  // The low byte of the external attributes holds the DOS flags, the upper 16 bits the Unix mode.
  // The upper byte of made_by names the host: 3 is Unix, 0 is DOS and 0x0a is NTFS, which decides
  // the half that counts. For example, 0100755 << 16 under host 3 means a regular file with 0755,
  // yet the name "n/" still turns it into a directory.
  const uint32_t dos_directory = 0x10, dos_read_only = 0x01;
  struct Case {
    const char* label;
    const char* name;
    unsigned made_by;
    uint32_t external;
    unsigned mode;
  } cases[] = {
      {"unix file", "f", 0x031e, (0100750u << 16), AE_IFREG | 0750},
      {"unix directory", "d/", 0x031e, (040700u << 16) | dos_directory, AE_IFDIR | 0700},
      {"unix permissions without a type", "p", 0x0314, 0600u << 16, AE_IFREG | 0600},
      {"unix name ending in a slash", "n/", 0x0314, 0100755u << 16, AE_IFDIR | 0755},
      {"unix host, no mode", "z", 0x0314, 0, AE_IFREG | 0644},
      {"dos file", "w", 0x0014, 0x20, AE_IFREG | 0644},
      {"dos read-only file", "r", 0x0014, dos_read_only, AE_IFREG | 0444},
      {"dos directory", "dd/", 0x0014, dos_directory, AE_IFDIR | 0755},
      {"dos directory without a slash", "ds", 0x0014, dos_directory, AE_IFDIR | 0755},
      {"ntfs host ignores the upper half", "t", 0x0a14, 0100777u << 16, AE_IFREG | 0644},
  };
  // Each case gets an archive of its own, so a wrong mode can be traced to one combination of
  // host, attributes and name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CentralEntry e{.local = {.name = c.name}, .made_by = c.made_by, .external = c.external};
    ReadResult r = read_central(central_archive({e}));
    // The fatal checks come first because the lines below index entries[0], which must exist.
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].header_status, TOTE_OK) << r.entries[0].header_error;
    EXPECT_EQ(r.entries[0].mode, c.mode);
  }
}

TEST(ZipCentralModes, SymbolicLinkTargetIsTheData) {
  // 0120000 is the symbolic link type and 0777 the permissions. Zip has no field for a link
  // target, so the target is stored as the entry's data.
  const uint32_t link = 0120777u << 16;
  // Method 0 stores the target as it is and method 8 deflates it, so in the second round the
  // reader must inflate the data to learn the target.
  for (unsigned method : {0u, 8u}) {
    SCOPED_TRACE(method);
    std::vector<CentralEntry> entries = {
        {.local = {.name = "link", .data = "../target/file", .method = method}, .external = link},
        {.local = {.name = "after", .data = "plain"}},
    };
    ReadResult r = read_central(central_archive(entries), 7);
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].mode, AE_IFLNK | 0777);
    EXPECT_EQ(r.entries[0].symlink, "../target/file");
    // The bytes were used up as the target, so the link reports no size and no data of its own.
    // The entry after it shows that the reader still finds the right place to go on.
    EXPECT_EQ(r.entries[0].size, 0);
    EXPECT_EQ(r.entries[0].data, "");
    EXPECT_EQ(r.entries[1].data, "plain");
  }
  // A target whose CRC-32 does not match is not trusted.
  CentralEntry bad{.local = {.name = "link", .data = "t", .crc_override = 7}, .external = link};
  // The target belongs to the header, so the mismatch shows in the header status and not first in
  // a data call.
  ReadResult r = read_central(central_archive({bad}));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].header_status, TOTE_FAILED);
  EXPECT_NE(r.entries[0].header_error.find("ZIP bad CRC"), std::string::npos);
}

// ---- Layout -------------------------------------------------------------------

TEST(ZipCentralLayout, DirectoryFindsEveryEntryWhereverItIs) {
  // The three entries differ in where their sizes can be found. The last one has zeros in its
  // local header and a descriptor after its data, so before the data is read only the directory
  // can give its size.
  std::vector<CentralEntry> entries = {
      {.local = {.name = "one", .data = std::string(5000, '1'), .method = 8}},
      {.local = {.name = "two", .data = "second"}},
      {.local = {.name = "three", .data = "third", .method = 8, .descriptor = true,
                 .zero_header_sizes = true}},
  };
  // The order lists indexes into entries as the directory is to name them; an empty list keeps the
  // given order. With {2, 0, 1} the directory names "three", "one", "two".
  struct Case {
    const char* label;
    std::string prefix;
    size_t gap;
    std::vector<size_t> order;
  } cases[] = {
      {"plain", "", 0, {}},
      // Data before the archive that its offsets do not count.
      {"shell stub", "#!/bin/sh\necho self-extracting\nexit 0\n", 0, {}},
      // Bytes between entries that a stream reader would stumble on.
      {"gaps", "", 100, {}},
      {"directory order", "", 0, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string archive = central_archive(entries, c.prefix, c.gap, c.order);
    // Blocks of 3 bytes are shorter than a 4-byte zip signature, so every signature is split
    // between blocks. The large size covers the ordinary case.
    for (size_t block : {size_t{3}, size_t{10240}}) {
      ReadResult r = read_all(archive, block, true, Walk::central);
      ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
      ASSERT_EQ(r.entries.size(), 3u);
      for (const ReadEntry& e : r.entries) {
        EXPECT_EQ(e.header_status, TOTE_OK) << e.name << ": " << e.header_error;
        EXPECT_EQ(e.data_status, 0) << e.name << ": " << e.data_error;
        // Sizes come before the data, descriptor or not.
        EXPECT_TRUE(e.size_set) << e.name;
        EXPECT_EQ(e.size, static_cast<int64_t>(e.data.size())) << e.name;
      }
      EXPECT_EQ(find(r, "one")->data, std::string(5000, '1'));
      EXPECT_EQ(find(r, "two")->data, "second");
      EXPECT_EQ(find(r, "three")->data, "third");
      // The walk follows the directory and not the position in the file, so index 2 of entries has
      // to come out first.
      if (!c.order.empty()) {
        EXPECT_EQ(r.entries[0].name, "three");
      }
    }
  }
}

TEST(ZipCentralLayout, PaddingAfterDeflateStreamIsSkipped) {
  for (Walk walk : {Walk::stream, Walk::central}) {
    SCOPED_TRACE(walk == Walk::central ? "central" : "stream");
    // A deflate stream marks its own end, so the five bytes of padding lie between that end and
    // the next header. A reader that looked for the next entry right after the stream would find
    // "JUNK!" where it expects a signature.
    LocalEntry padded{.name = "padded", .data = std::string(300, 'p'), .method = 8,
                      .padding = "JUNK!"};
    std::vector<CentralEntry> entries = {{.local = padded},
                                         {.local = {.name = "next", .data = "n"}}};
    std::string archive = central_archive(entries);
    ReadResult r = read_all(archive, 4, false, walk);
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].data, padded.data);
    EXPECT_EQ(r.entries[0].data_status, 0) << r.entries[0].data_error;
    // This entry lies behind the padding, so its data comes out right only if exactly those five
    // bytes were passed over.
    EXPECT_EQ(r.entries[1].data, "n");
    EXPECT_EQ(r.entries[1].data_status, 0) << r.entries[1].data_error;
  }
}

TEST(ZipCentralLayout, EmptyArchiveInEveryEndRecordForm) {
  std::string plain = end_record();
  std::string commented = "PK\5\6";
  // The zero fields are appended by count because a zero byte inside a literal would end the
  // string when it is converted. With the 4-byte signature and the 2-byte comment length they form
  // the 22 fixed bytes of the end record.
  commented.append(16, '\0');
  // The length must equal that of the text that follows. The comment moves the record away from
  // the last 22 bytes, so a reader has to search backwards for it.
  put16(commented, 7);
  commented += "comment";
  // Zip64 end record, its locator, then an end record of saturated fields.
  std::string zip64 = "PK\6\6";
  // The size leaves out the signature and the size field itself: two 2-byte versions, two 4-byte
  // disk numbers and four 8-byte fields make 4 + 8 + 32 = 44.
  put64(zip64, 44);
  put16(zip64, 45);
  put16(zip64, 45);
  put32(zip64, 0);
  put32(zip64, 0);
  for (int i = 0; i < 4; ++i) put64(zip64, 0);
  zip64 += "PK\6\7";
  // The locator holds the disk of the Zip64 end record, its offset and the number of disks. The
  // offset is 0 because that record starts the archive; anything put in front of it would have to
  // be added here.
  put32(zip64, 0);
  put64(zip64, 0);
  put32(zip64, 1);
  zip64 += "PK\5\6";
  put32(zip64, 0);
  // Counts of 0xffff and a size and offset of 0xffffffff mean that the real values are in the
  // Zip64 record. Taken literally they would promise 65535 entries.
  put16(zip64, 0xffff);
  put16(zip64, 0xffff);
  put32(zip64, 0xffffffff);
  put32(zip64, 0xffffffff);
  put16(zip64, 0);
  for (const std::string& archive : {plain, commented, zip64}) {
    // Both ways of reading must treat an archive without entries as a regular end, not as an
    // unknown format or a damaged file.
    for (Walk walk : {Walk::stream, Walk::central}) {
      ReadResult r = read_all(archive, 10240, true, walk);
      EXPECT_EQ(r.final_status, TOTE_EOF) << r.final_error;
      EXPECT_TRUE(r.entries.empty());
      EXPECT_EQ(r.close_status, TOTE_OK);
    }
  }
}

// ---- Damage -------------------------------------------------------------------

TEST(ZipCentralDamage, LocalHeaderThatDisagreesFailsThatEntryOnly) {
  // The message carries the name from the directory, so the cases that override the name expect
  // "central" and not "local". The extra block of the last case holds version 1, then a 4-byte
  // user and group id, both 0x3e8 or 1000. Its length of 11 is given because the bytes contain
  // zeros.
  struct Case {
    const char* label;
    CentralEntry entry;
    const char* message;
  } cases[] = {
      {"name", {.local = {.name = "local", .data = "x"}, .name_override = "central"},
       "ZIP local header does not match the central directory: central"},
      {"method", {.local = {.name = "m", .data = "x"}, .method_override = 8},
       "ZIP local header does not match the central directory: m"},
      // With the owner in the directory the local header waits for the data.
      {"name, read with the data",
       {.local = {.name = "local", .data = "x"},
        .name_override = "central",
        .extra = extra_block(0x7875, std::string("\1\4\xe8\3\0\0\4\xe8\3\0\0", 11))},
       "ZIP local header does not match the central directory: central"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<CentralEntry> entries = {c.entry, {.local = {.name = "next", .data = "fine"}}};
    ReadResult r = read_central(central_archive(entries));
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 2u);
    // Found with the data, or with the header when the owner is read
    // from the local header (no owner block in the directory here).
    const ReadEntry& e = r.entries[0];
    EXPECT_TRUE(e.header_status == TOTE_FAILED || e.data_status == TOTE_WARN);
    // The first two cases have no extra block, so both sides are true and the header fails. In the
    // last one both sides are false, and the check above then requires TOTE_WARN from the data
    // calls.
    EXPECT_EQ(e.header_status == TOTE_FAILED, c.entry.extra.empty());
    EXPECT_EQ(e.header_status == TOTE_FAILED ? e.header_error : e.data_error, c.message);
    // Whichever call reports the mismatch, no byte of the doubtful entry may be handed out.
    EXPECT_EQ(e.data, "");
    EXPECT_EQ(r.entries[1].data, "fine");
  }
}

TEST(ZipCentralDamage, UnusableDirectoryFallsBackToStreamWithOneWarning) {
  std::vector<CentralEntry> entries = {{.local = {.name = "a", .data = "first"}},
                                       {.local = {.name = "b", .data = "second"}}};
  const std::string good = central_archive(entries);
  // The directory follows the entries, and their data does not contain this signature, so the
  // first match is the directory record of "a".
  const size_t directory = good.find("PK\1\2");
  std::string wrong_count = good;
  // The end record has no comment and takes the last 22 bytes. The total count is at offset 10 in
  // it, which is 12 bytes from the end. Its low byte changes from 2 to 5, so the count no longer
  // agrees with the two records present.
  wrong_count[wrong_count.size() - 12] = 5;  // entries in total
  std::string bad_signature = good;
  // The third signature byte changes from 1 to 9, so the first directory record is no longer
  // recognised.
  bad_signature[directory + 2] = 9;
  // This removes the whole end record. The directory records are still there, but nothing tells
  // where they start.
  std::string no_end = good.substr(0, good.size() - 22);
  for (const std::string& archive : {wrong_count, bad_signature, no_end}) {
    ReadResult r = read_central(archive);
    ASSERT_EQ(r.entries.size(), 2u) << r.final_error;
    // The warning comes with the first header and is not repeated: the second entry must be
    // TOTE_OK. Names and data are intact because the damage lies behind both entries.
    EXPECT_EQ(r.entries[0].header_status, TOTE_WARN);
    EXPECT_NE(r.entries[0].header_error.find("reading the archive as a stream"),
              std::string::npos)
        << r.entries[0].header_error;
    EXPECT_EQ(r.entries[0].data, "first");
    EXPECT_EQ(r.entries[1].header_status, TOTE_OK);
    EXPECT_EQ(r.entries[1].data, "second");
  }
}

TEST(ZipCentralDamage, HostileDirectoryValuesFailCleanly) {
  std::vector<CentralEntry> entries = {{.local = {.name = "a", .data = "first"}},
                                       {.local = {.name = "b", .data = "second"}}};
  const std::string good = central_archive(entries);
  const size_t first = good.find("PK\1\2");
  // Takes the archive by value, so good stays unchanged for the next case. The bytes are written
  // lowest first, as zip stores numbers: 0x7ffffff0 becomes f0 ff ff 7f.
  auto patch32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // Offset 42 in a directory record is the position of the local header and offset 20 the
  // compressed size. Only the record of "a" is changed, so "b" can serve as the control.
  const std::string cases[] = {
      patch32(good, first + 42, 0x7ffffff0),  // local header past the end
      patch32(good, first + 42, 3),           // local header inside another
      patch32(good, first + 20, 0x7ffffff0),  // compressed size past the end
  };
  for (const std::string& archive : cases) {
    ReadResult r = read_central(archive, 5);
    ASSERT_EQ(r.entries.size(), 2u) << r.final_error;
    // The error may appear with the header or with the data, depending on when the reader meets
    // the bad value. The test only requires that it appears, that it has a message and that the
    // walk still reaches "b" and the end.
    EXPECT_TRUE(r.entries[0].header_status == TOTE_FAILED || r.entries[0].data_status != 0);
    EXPECT_FALSE(r.entries[0].header_error.empty() && r.entries[0].data_error.empty());
    EXPECT_EQ(r.entries[1].data, "second");
    EXPECT_EQ(r.final_status, TOTE_EOF);
  }
}

// ---- Peers ----------------------------------------------------------------------

struct PeerTree {
  TempDir dir;
  PeerTree() {
    // The mode given to mkdir is reduced by the umask; 0750 comes through the common values 022
    // and 027 unchanged.
    mkdir((dir / "d").c_str(), 0750);
    tote_test::write_file(dir / "d/a.txt", "hello\n");
    // Set explicitly because the mode of a new file depends on the umask.
    chmod((dir / "d/a.txt").c_str(), 0640);
    tote_test::write_file(dir / "d/b.txt", std::string(20000, 'b'));
    // The target is relative to the link's own directory, so it leads to d/a.txt and still fits
    // after extraction elsewhere.
    symlink("a.txt", (dir / "d/link").c_str());
  }
};

TEST(ZipCentralPeers, InfoZipSymlinksModesAndEncryption) {
  TOTE_REQUIRE_PEER_OR_SKIP("zip");
  PeerTree tree;
  // With -y zip stores the link itself; without it the link would be followed and archived as a
  // copy of a.txt. Recursing with -r also adds the entry "d/" that is checked below.
  sh_ok("zip -q -r -y links.zip d", tree.dir.path());
  ReadResult r = read_central(tote_test::read_file(tree.dir / "links.zip"));
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  ASSERT_NE(find(r, "d/link"), nullptr);
  EXPECT_EQ(find(r, "d/link")->mode & AE_IFMT, AE_IFLNK);
  EXPECT_EQ(find(r, "d/link")->symlink, "a.txt");
  EXPECT_EQ(find(r, "d/a.txt")->mode, AE_IFREG | 0640);
  EXPECT_EQ(find(r, "d/")->mode, AE_IFDIR | 0750);

  // Encrypted entries, deflated and stored, seekable and streamed: each
  // is refused by name and the walk reaches the plain entry after them.
  for (const char* command :
       {"zip -q -e -P secret enc.zip d/a.txt d/b.txt && zip -q enc.zip d/link",
        "zip -q -0 -e -P secret enc.zip d/a.txt d/b.txt && zip -q enc.zip d/link",
        "zip -q -e -P secret - d/a.txt d/b.txt | cat > enc.zip && zip -q enc.zip d/link"}) {
    SCOPED_TRACE(command);
    // zip updates an archive that already exists, so entries from the previous command would
    // otherwise remain in the new one.
    std::remove((tree.dir / "enc.zip").c_str());
    // The second zip call in each command runs without -e and so adds an unencrypted entry. It
    // also lacks -y, so d/link goes in as a regular file with the content of a.txt.
    sh_ok(command, tree.dir.path());
    const std::string archive = tote_test::read_file(tree.dir / "enc.zip");
    for (Walk walk : {Walk::stream, Walk::central}) {
      r = read_all(archive, 10240, false, walk);
      // A refused entry must not end the walk: the failure stays in its header status, and the end
      // is still reached.
      ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
      ASSERT_EQ(r.entries.size(), 3u);
      for (const char* name : {"d/a.txt", "d/b.txt"}) {
        ASSERT_NE(find(r, name), nullptr) << name;
        EXPECT_EQ(find(r, name)->header_status, TOTE_FAILED);
        EXPECT_EQ(find(r, name)->header_error,
                  std::string("Encrypted zip entry not supported: ") + name);
      }
      ASSERT_NE(find(r, "d/link"), nullptr);
      EXPECT_EQ(find(r, "d/link")->header_status, TOTE_OK);
      EXPECT_EQ(find(r, "d/link")->data_status, 0);
    }
  }
}

TEST(ZipCentralCli, QuillAndWrenUseTheDirectoryOfARegularFile) {
  TOTE_REQUIRE_PEER_OR_SKIP("zip", "unzip");
  PeerTree tree;
  // Streamed: every size follows its data, only the directory has them.
  // (Info-ZIP cannot stream a link: that one is in a second archive.)
  sh_ok("zip -q -r - d -x d/link | cat > s.zip && zip -q -y l.zip d/link && mkdir x",
        tree.dir.path());
  // The archive is named as a file, so quill can seek to the directory and show the sizes while
  // listing.
  tote_test::RunResult r = tote_test::run_quill({"-tvf", "s.zip"}, tote_test::in_dir(tree.dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  // This is how a listing shows mode 0640. The spaces around 20000 below keep the search from
  // matching part of a longer number.
  EXPECT_NE(r.out.find("-rw-r-----"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 20000 "), std::string::npos) << r.out;
  r = tote_test::run_quill({"-tvf", "l.zip"}, tote_test::in_dir(tree.dir.path()));
  EXPECT_NE(r.out.find("d/link -> a.txt"), std::string::npos) << r.out;
  // Forced to stream, the sizes are not known before the data.
  r = tote_test::run_quill({"-tvf", "s.zip", "--options", "zip:stream"},
                           tote_test::in_dir(tree.dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  // The size must be absent here, which shows that the listing above really took it from the
  // directory.
  EXPECT_EQ(r.out.find(" 20000 "), std::string::npos) << r.out;

  // Both archives are unpacked into the same directory x, so the link from the second lands beside
  // the files of the first. The paths start with ../ because quill runs inside x.
  for (const char* archive : {"../s.zip", "../l.zip"}) {
    r = tote_test::run_quill({"-xpf", archive}, tote_test::in_dir(tree.dir / "x"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  struct stat st;
  // lstat looks at the entry itself; for the link below, stat would follow it and report the
  // regular file a.txt.
  ASSERT_EQ(lstat((tree.dir / "x/d/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat((tree.dir / "x/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(lstat((tree.dir / "x/d/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tote_test::read_file(tree.dir / "x/d/b.txt"), std::string(20000, 'b'));

  // An encrypted entry: named, nothing written for it, exit status 1.
  sh_ok("zip -q -e -P pw enc.zip d/a.txt && zip -q enc.zip d/b.txt && mkdir y z",
        tree.dir.path());
  r = tote_test::run_quill({"-xf", "../enc.zip"}, tote_test::in_dir(tree.dir / "y"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Encrypted zip entry not supported: d/a.txt"), std::string::npos) << r.err;
  // A non-zero result means the path does not exist, so not even an empty file may be left for the
  // refused entry.
  EXPECT_NE(access((tree.dir / "y/d/a.txt").c_str(), F_OK), 0);
  // The exit status of 1 must not mean that extraction stopped: the entry after the refused one is
  // complete.
  EXPECT_EQ(tote_test::read_file(tree.dir / "y/d/b.txt"), std::string(20000, 'b'));
  // Here the archive arrives on standard input and is unpacked in z. It has no entry for d itself,
  // so that directory has to be made for d/b.txt.
  r = tote_test::run_wren({"-id"}, tote_test::with_input(tote_test::read_file(tree.dir / "enc.zip"),
                                                         tree.dir / "z"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Encrypted zip entry not supported: d/a.txt"), std::string::npos) << r.err;
  EXPECT_EQ(tote_test::read_file(tree.dir / "z/d/b.txt"), std::string(20000, 'b'));
}

}  // namespace
