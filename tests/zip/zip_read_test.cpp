// Zip reader: archives from Info-ZIP zip and Python's zipfile (made at
// test time), and generated records for the layouts and damage no peer
// produces.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <map>

#include "test_support.h"
#include "zip_test_util.h"

using namespace zip_test;
using tote_test::TempDir;

namespace {

// What a stream says of permissions: nothing, so the defaults.
constexpr unsigned kDirMode = AE_IFDIR | 0755;
constexpr unsigned kFileMode = AE_IFREG | 0644;

// A small tree with an even-second mtime, so that DOS times (two-second
// resolution) and extended timestamps agree.
struct SourceTree {
  // The constructor body runs after these default initializers, so it can already use dir, mtime
  // and modes. Only files is filled in the body itself.
  TempDir dir;
  int64_t mtime = 1600000000;  // 2020-09-13, even
  std::map<std::string, std::string> files;
  // Permissions unlike the defaults, so that only a reader of the
  // central directory gets them right.
  std::map<std::string, unsigned> modes = {{"d/", AE_IFDIR | 0750},
                                           {"d/sub/", AE_IFDIR | 0705},
                                           {"d/a.txt", AE_IFREG | 0600},
                                           {"d/empty", AE_IFREG | 0640},
                                           {"d/sub/big.txt", AE_IFREG | 0604}};

  // The order of steps matters. Creating an entry updates the mtime of its directory, so utime
  // runs only once every file and directory exists. The chmod calls come last and leave the mtimes
  // alone. Each mode keeps the owner's read access, and search access on directories, so the peers
  // can still read the tree.
  SourceTree() {
    std::string big;
    // The numbers run 0, 7919, 5831 (15838 - 10007) and so on, and repeat only after 10007 lines.
    // That gives nearly 98 KB of text, far more than one 10240-byte block or the 3000-byte buffer
    // in read_all, so the entry has to be read in many pieces.
    for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + "\n";
    files = {{"d/a.txt", "hello\n"}, {"d/empty", ""}, {"d/sub/big.txt", big}};
    mkdir((dir / "d").c_str(), 0755);
    mkdir((dir / "d/sub").c_str(), 0755);
    for (auto& [name, content] : files) tote_test::write_file(dir / name, content);
    for (const char* name : {"d/a.txt", "d/empty", "d/sub/big.txt", "d/sub", "d"}) {
      struct utimbuf times = {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
      utime((dir / name).c_str(), &times);
    }
    // The keys in modes carry the archive's trailing slash for directories, which chmod accepts.
    // The mask drops the file type bits, which chmod does not take.
    for (auto& [name, mode] : modes) chmod((dir / name).c_str(), mode & 07777);
  }
};

// Checks one read of the tree against its source. Entries the tree does not know are tolerated as
// long as their statuses are good, which lets an archive carry an additional entry. A failed
// ASSERT leaves only this helper and the calling test goes on, so the label is what tells the
// combinations apart.
void expect_tree(const ReadResult& r, const SourceTree& tree, bool with_dirs, bool exact_mtime,
                 const std::string& label, Walk walk = Walk::stream) {
  SCOPED_TRACE(label);
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  // Holds pointers into r.entries, so it must not outlive r. If a name occurs twice, the later
  // entry is the one compared.
  std::map<std::string, const ReadEntry*> by_name;
  for (const ReadEntry& e : r.entries) {
    EXPECT_EQ(e.header_status, TOTE_OK) << e.name;
    EXPECT_EQ(e.data_status, 0) << e.name << ": " << e.data_error;
    by_name[e.name] = &e;
  }
  for (auto& [name, content] : tree.files) {
    ASSERT_TRUE(by_name.count(name)) << name;
    const ReadEntry& e = *by_name[name];
    // A stream of local headers yields the default mode, while the central directory must yield
    // the exact one set by chmod. The at() call throws for a file missing from modes, so the two
    // maps in SourceTree have to be extended together.
    EXPECT_EQ(e.mode, walk == Walk::central ? tree.modes.at(name) : kFileMode) << name;
    EXPECT_EQ(e.data, content) << name;
    // Sizes are compared only for the central walk. A streamed entry may keep its size in a
    // descriptor after the data, so the size can be unset when the header is read.
    if (walk == Walk::central) {
      EXPECT_TRUE(e.size_set) << name;
      EXPECT_EQ(e.size, static_cast<int64_t>(content.size())) << name;
    }
    if (exact_mtime) {
      EXPECT_EQ(e.mtime, tree.mtime) << name;
    }
  }
  // Directories are looked up with their trailing slash and checked for mode and empty data, but
  // not for mtime.
  if (with_dirs) {
    for (const char* name : {"d/", "d/sub/"}) {
      ASSERT_TRUE(by_name.count(name)) << name;
      EXPECT_EQ(by_name[name]->mode, walk == Walk::central ? tree.modes.at(name) : kDirMode);
      EXPECT_TRUE(by_name[name]->data.empty());
    }
  }
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A failed
// command is therefore recorded and the test carries on with whatever output there is.
std::string sh_ok(const std::string& command, const std::string& cwd) {
  tote_test::RunOptions options;
  options.cwd = cwd;
  tote_test::RunResult r = tote_test::sh(command, options);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

// ---- Peers ------------------------------------------------------------------

TEST(ZipReadPeers, InfoZipArchivesReadExactly) {
  TOTE_REQUIRE_PEER_OR_SKIP("zip");
  SourceTree tree;
  struct Case {
    const char* label;
    const char* command;
    bool with_dirs;
  } cases[] = {
      {"deflated", "zip -q -r out.zip d", true},
      {"stored", "zip -q -r -0 out.zip d", true},
      {"zip64 fields", "zip -q -r -fz out.zip d", true},
      // Output to a pipe: descriptors after every file.
      {"streamed", "zip -q -r - d | cat > out.zip", true},
  };
  for (const Case& c : cases) {
    // zip updates an archive that already exists, so the previous case's file has to go or its
    // entries would be carried over.
    std::remove((tree.dir / "out.zip").c_str());
    sh_ok(c.command, tree.dir.path());
    std::string archive = tote_test::read_file(tree.dir / "out.zip");
    // A block of 1 splits every signature and field across reads, 13 puts the splits at shifting
    // places, and 10240 is the default of read_all.
    for (size_t block : {size_t{1}, size_t{13}, size_t{10240}}) {
      const std::string label = std::string(c.label) + " block " + std::to_string(block);
      expect_tree(read_all(archive, block), tree, c.with_dirs, true, label);
      expect_tree(read_central(archive, block), tree, c.with_dirs, true, label + " central",
                  Walk::central);
    }
  }
}

TEST(ZipReadPeers, InfoZipStandardInputStream) {
  TOTE_REQUIRE_PEER_OR_SKIP("zip");
  SourceTree tree;
  const std::string& content = tree.files["d/sub/big.txt"];
  // Zip64 streaming (24-byte descriptor) and plain streaming (16 bytes).
  for (const char* command : {"zip -q - - < d/sub/big.txt | cat > out.zip",
                              "zip -q -fz- - - < d/sub/big.txt | cat > out.zip"}) {
    SCOPED_TRACE(command);
    sh_ok(command, tree.dir.path());
    // With blocks of 7 bytes, neither the 16-byte nor the 24-byte descriptor fits in one block.
    ReadResult r = read_all(tote_test::read_file(tree.dir / "out.zip"), 7);
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].name, "-");
    // The length of standard input is unknown when the header is written, so the reader must
    // report no size and find the end from the data.
    EXPECT_FALSE(r.entries[0].size_set);
    EXPECT_EQ(r.entries[0].data_status, 0) << r.entries[0].data_error;
    EXPECT_EQ(r.entries[0].data, content);
  }
}

TEST(ZipReadPeers, PythonZipfileArchives) {
  TOTE_REQUIRE_PEER_OR_SKIP("python3");
  SourceTree tree;
  // Seekable output, and unseekable output (stored and deflated entries
  // with descriptors, one forced to zip64).
  const char* script = R"PY(
import io, sys, zipfile
class Sink(io.RawIOBase):
    def __init__(self): self.b = bytearray()
    def writable(self): return True
    def write(self, x): self.b += x; return len(x)
def add(z):
    z.write('d', 'd/')
    z.write('d/sub', 'd/sub/')
    for n in ('d/a.txt', 'd/empty', 'd/sub/big.txt'): z.write(n)
mode = sys.argv[1]
if mode == 'seekable':
    with zipfile.ZipFile('out.zip', 'w', zipfile.ZIP_DEFLATED) as z: add(z)
else:
    s = Sink()
    method = zipfile.ZIP_STORED if mode == 'stream-stored' else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(s, 'w', method) as z:
        add(z)
        with z.open('zip64', 'w', force_zip64=True) as f: f.write(b'PK\x07\x08' * 100)
    open('out.zip', 'wb').write(s.b)
)PY";
  // The script sits beside d, not in it, so it is not archived and does not disturb the mtime of
  // d.
  tote_test::write_file(tree.dir / "make.py", script);
  for (const char* mode : {"seekable", "stream-stored", "stream-deflated"}) {
    sh_ok(std::string("python3 make.py ") + mode, tree.dir.path());
    std::string archive = tote_test::read_file(tree.dir / "out.zip");
    for (size_t block : {size_t{5}, size_t{10240}}) {
      ReadResult r = read_all(archive, block);
      // Python's zipfile stores only the DOS time, in local time. The exact mtime check holds
      // because the tree's mtime is even and the reader converts back from local time.
      expect_tree(r, tree, true, true, std::string(mode) + " block " + std::to_string(block));
      expect_tree(read_central(archive, block), tree, true, true,
                  std::string(mode) + " central block " + std::to_string(block), Walk::central);
      // The zip64 entry is not part of the tree, so expect_tree does not compare its content. The
      // script writes it last, hence back(). Its 400 bytes are nothing but descriptor signatures,
      // and in the stored stream none of them may be taken for the end of the data.
      if (std::string(mode) != "seekable") {
        ASSERT_FALSE(r.entries.empty());
        EXPECT_EQ(r.entries.back().name, "zip64");
        std::string expected;
        for (int i = 0; i < 100; ++i) expected += "PK\x07\x08";
        EXPECT_EQ(r.entries.back().data, expected);
      }
    }
  }
}

// ---- Generated layouts ------------------------------------------------------

TEST(ZipReadLayout, StubAndSpanningMarkerAreSkipped) {
  LocalEntry e{.name = "f", .data = "deflated first entry", .method = 8};
  // The stub spans many 4096-byte blocks and holds a full end record signature, which must not
  // stop the search. It ends in a bare "PK", so the first entry begins as "PKPK\3\4" and the
  // search has to pick up again at the second P.
  std::string stub = "MZ" + std::string(70000, 'x') + "PK\5\6 PK\3 PK";
  std::string archive = stub + e.bytes() + end_record();
  ReadResult r = read_all(archive, 4096);
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].data, "deflated first entry");

  r = read_all("PK00" + e.bytes() + end_record());
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].data, "deflated first entry");
  // The 2.0 comes from the default version field of 20 and the method name from method 8.
  EXPECT_EQ(r.format_name, "ZIP 2.0 (deflation)");
}

TEST(ZipReadLayout, ExtraFieldBlocks) {
  // The flag byte 0x07 announces three times, which follow in the order mtime, atime, ctime.
  std::string ut = "\x07";
  put32(ut, 1000000000);
  put32(ut, 1000000100);
  put32(ut, 1000000200);
  std::string owner;
  put16(owner, 1234);
  put16(owner, 567);
  std::string mtime_only = "\x05";  // mtime and ctime flagged, only mtime present
  put32(mtime_only, 1100000000);
  // A block whose declared size runs past the field ends the walk.
  std::string overrun = extra_block(0x5455, mtime_only);
  overrun += "\x55\x78\xff\x00\x01\x02";

  LocalEntry full{.name = "full", .data = "x", .extra = extra_block(0x5455, ut) +
                                                        extra_block(0x7855, owner)};
  LocalEntry partial{.name = "partial", .data = "y", .extra = overrun};
  LocalEntry empty_ut{.name = "empty-ut", .data = "z", .extra = extra_block(0x5455, "")};
  ReadResult r = read_all(full.bytes() + partial.bytes() + empty_ut.bytes() + end_record());
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].mtime, 1000000000);
  EXPECT_EQ(r.entries[0].atime, 1000000100);
  EXPECT_EQ(r.entries[0].ctime, 1000000200);
  EXPECT_EQ(r.entries[0].uid, 1234);
  EXPECT_EQ(r.entries[0].gid, 567);
  EXPECT_EQ(r.entries[1].mtime, 1100000000);
  // The ctime flag is set in this block but no bytes follow for it, so the time must stay unset
  // instead of being read from whatever comes next.
  EXPECT_FALSE(r.entries[1].atime_set);
  EXPECT_FALSE(r.entries[1].ctime_set);
  EXPECT_EQ(r.entries[1].uid, 0);
  EXPECT_EQ(r.entries[1].data, "y");
  // Without a usable block the DOS time counts: 2025-01-01 12:00:00 local.
  struct tm local = {};
  // These values restate the LocalEntry defaults. In the date 0x5a21 the top seven bits are 45,
  // counted from 1980, so 2025, with month 1 and day 1; the time 0x6000 has hour 12 in its top
  // five bits. tm_year counts from 1900, hence 125.
  local.tm_year = 125;
  local.tm_mon = 0;
  local.tm_mday = 1;
  local.tm_hour = 12;
  // Lets mktime work out whether summer time applies, so the expected value fits whatever zone the
  // test runs in.
  local.tm_isdst = -1;
  EXPECT_EQ(r.entries[2].mtime, static_cast<int64_t>(mktime(&local)));
}

TEST(ZipReadLayout, DirectoryAndDescriptorForms) {
  // A local header has no mode field, so the trailing slash in the name is what marks this entry
  // as a directory.
  LocalEntry dir{.name = "dir/"};
  LocalEntry deflated{.name = "deflated", .data = std::string(50000, 'q') + "tail", .method = 8,
                      .descriptor = true, .zero_header_sizes = true};
  // Stored with its length only in the descriptor; the data holds a
  // descriptor signature that does not match what precedes it.
  std::string tricky = "abc";
  // The false descriptor gives both sizes as 3, which fits the "abc" before it, but its CRC of 0
  // is not that of "abc". A reader that compared only sizes would end the entry here and lose the
  // remaining 20 bytes.
  tricky += "PK\7\x08";
  put32(tricky, 0);
  put32(tricky, 3);
  put32(tricky, 3);
  tricky += "more";
  LocalEntry stored{.name = "stored", .data = tricky, .descriptor = true,
                    .zero_header_sizes = true};
  // With no data at all, the descriptor follows the header directly and must be recognized at
  // offset 0.
  LocalEntry empty{.name = "empty", .descriptor = true, .zero_header_sizes = true};
  std::string archive = dir.bytes() + deflated.bytes() + stored.bytes() + empty.bytes() +
                        "PK\1\2 central directory is never read";
  for (size_t block : {size_t{1}, size_t{16}, size_t{10240}}) {
    SCOPED_TRACE(block);
    ReadResult r = read_all(archive, block);
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(r.entries[0].mode, kDirMode);
    EXPECT_TRUE(r.entries[0].size_set);
    EXPECT_EQ(r.entries[0].size, 0);
    EXPECT_FALSE(r.entries[1].size_set);
    EXPECT_EQ(r.entries[1].data, deflated.data);
    EXPECT_EQ(r.entries[2].data, tricky);
    EXPECT_EQ(r.entries[3].data, "");
    for (const ReadEntry& e : r.entries) EXPECT_EQ(e.data_status, 0) << e.name << e.data_error;
  }
}

// ---- Damage -----------------------------------------------------------------

TEST(ZipReadDamage, MismatchesWarnAfterAllDataAndReadingGoesOn) {
  // Each case falsifies one recorded value, for example a size of 9 for the 7 bytes of "payload".
  // The message is matched as a substring because the CRC text goes on with computed digits.
  struct Case {
    const char* label;
    LocalEntry entry;
    const char* message;
  } cases[] = {
      {"stored crc", LocalEntry{.name = "f", .data = "payload", .crc_override = 0x1234},
       "ZIP bad CRC: 0x"},
      {"deflated crc in descriptor",
       LocalEntry{.name = "f", .data = "payload", .method = 8, .descriptor = true,
                  .zero_header_sizes = true, .crc_override = 0x1234},
       "ZIP bad CRC: 0x"},
      {"uncompressed size",
       LocalEntry{.name = "f", .data = "payload", .method = 8, .uncompressed_size_override = 9},
       "ZIP uncompressed data is wrong size"},
      {"compressed size in descriptor",
       LocalEntry{.name = "f", .data = "payload", .method = 8, .descriptor = true,
                  .zero_header_sizes = true, .compressed_size_override = 1},
       "ZIP compressed data is wrong size"},
  };
  // Reading this entry intact shows that the reader stopped at the right byte of the damaged one.
  LocalEntry next{.name = "next", .data = "fine"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Blocks of 3 bytes are shorter than a signature, so each signature is split.
    ReadResult r = read_all(c.entry.bytes() + next.bytes() + end_record(), 3);
    ASSERT_EQ(r.entries.size(), 2u) << r.final_error;
    EXPECT_EQ(r.entries[0].data, "payload");  // every byte delivered first
    EXPECT_EQ(r.entries[0].data_status, TOTE_WARN);
    EXPECT_NE(r.entries[0].data_error.find(c.message), std::string::npos)
        << r.entries[0].data_error;
    EXPECT_EQ(r.entries[1].data, "fine");
    EXPECT_EQ(r.final_status, TOTE_EOF);
  }
}

TEST(ZipReadDamage, UnsupportedMethod) {
  // The header gives the compressed size, so the reader can step over data it cannot decode and
  // only warns.
  LocalEntry imploded{.name = "old", .data = "raw imploded bytes", .method = 6};
  LocalEntry next{.name = "next", .data = "fine"};
  ReadResult r = read_all(imploded.bytes() + next.bytes() + end_record());
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].data_status, TOTE_WARN);
  EXPECT_EQ(r.entries[0].data_error, "Unsupported ZIP compression method (imploded)");
  EXPECT_EQ(r.entries[1].data, "fine");
  EXPECT_EQ(r.final_status, TOTE_EOF);

  // With a descriptor the entry's end cannot be found.
  imploded.descriptor = true;
  // read_all stores the entry and stops at a fatal data status, so only one entry is left and
  // "next" is not reached.
  r = read_all(imploded.bytes() + next.bytes() + end_record());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].data_status, TOTE_FATAL);
}

TEST(ZipReadDamage, BadRecordsAreFatalWithAClearMessage) {
  std::string huge_sizes;
  put64(huge_sizes, UINT64_C(0xffffffffffffff00));
  put64(huge_sizes, UINT64_C(0xffffffffffffff00));
  // The 32-bit sizes in the header stay truthful, so the error can come only from the zip64 block.
  // Read as a signed 64-bit number, its sizes would be -256.
  LocalEntry zip64{.name = "big", .data = "x", .extra = extra_block(0x0001, huge_sizes)};
  // A deflated entry whose stream starts with a reserved block type.
  std::string garbage_stream =
      LocalEntry{.name = "bad", .data = std::string(8, '\xff'), .method = 9}.bytes();
  // Offset 8 is the low byte of the method field, after the signature (4), version (2) and flags
  // (2). Building with method 9 keeps the body raw, and the method is then changed to 8. The low
  // three bits of 0xff mean a final block of type 3, which deflate reserves.
  garbage_stream[8] = 8;
  struct Case {
    const char* label;
    std::string archive;
    const char* message;
  } cases[] = {
      {"descriptor in place of a header", "PK\7\x08" + std::string(40, '\0'),
       "Bad ZIP file: Unexpected end-of-entry record"},
      {"unknown signature", LocalEntry{.name = "a", .data = "1"}.bytes() + "PK\x09\x09",
       "Damaged ZIP file or unsupported format variant (9,9)"},
      {"not a signature after an entry", LocalEntry{.name = "a", .data = "1"}.bytes() + "XXXX",
       "Bad ZIP file"},
      {"size beyond 63 bits", zip64.bytes() + end_record(),
       "Damaged ZIP file: entry size out of range"},
      {"corrupt deflate stream", garbage_stream + end_record(), "ZIP decompression failed"},
      {"no input at all after an entry", LocalEntry{.name = "a", .data = "1"}.bytes(),
       "Truncated ZIP file header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // read_all copies a fatal data error into final_status and final_error, so one check serves
    // failures in headers and in data alike.
    ReadResult r = read_all(c.archive);
    EXPECT_EQ(r.final_status, TOTE_FATAL);
    EXPECT_NE(r.final_error.find(c.message), std::string::npos) << r.final_error;
  }
}

// Every prefix of a real archive fails cleanly: an error with a message,
// never a crash, never an archive that silently reads as complete.
TEST(ZipReadDamage, EveryTruncationFailsCleanly) {
  // The four entries cover a directory, stored data of known length, deflated data with a
  // descriptor, and stored data whose end has to be searched for, so the cuts fall inside each of
  // these forms and between them.
  LocalEntry dir{.name = "dir/"};
  LocalEntry stored{.name = "dir/s", .data = "stored bytes"};
  LocalEntry deflated{.name = "dir/d", .data = std::string(3000, 'z') + "end", .method = 8,
                      .descriptor = true, .zero_header_sizes = true};
  LocalEntry scanned{.name = "dir/x", .data = "scanned", .descriptor = true,
                     .zero_header_sizes = true};
  std::string archive =
      dir.bytes() + stored.bytes() + deflated.bytes() + scanned.bytes() + end_record();
  // Confirms the whole archive reads well, otherwise the failures below would prove nothing.
  ASSERT_EQ(read_all(archive).final_status, TOTE_EOF);
  size_t end_of_entries = archive.size() - end_record().size();
  // The last length tried is end_of_entries + 3, one byte short of the end record's signature.
  // With all four bytes present a stream reader has reached its stopping point, so longer prefixes
  // may read as complete.
  for (size_t length = 0; length < end_of_entries + 4; ++length) {
    SCOPED_TRACE(length);
    ReadResult r = read_all(archive.substr(0, length), 7);
    EXPECT_EQ(r.final_status, TOTE_FATAL);
    EXPECT_FALSE(r.final_error.empty());
  }
}

TEST(ZipReadDamage, NotZipIsUnrecognized) {
  for (std::string input : {std::string(""), std::string("PK"), std::string("plain text file")}) {
    // The refusal may come from opening or from the first header call. read_all reports both in
    // the same fields.
    ReadResult r = read_all(input);
    EXPECT_EQ(r.final_status, TOTE_FATAL);
    EXPECT_EQ(r.final_error, "Unrecognized archive format");
  }
}

// ---- Through the command line ----------------------------------------------

TEST(ZipReadCli, QuillExtractsInfoZipArchive) {
  TOTE_REQUIRE_PEER_OR_SKIP("zip");
  SourceTree tree;
  // The archive is streamed, so its entries carry descriptors. Extraction happens in x, which
  // keeps the results apart from the source files they are compared with.
  sh_ok("zip -q -r - d | cat > out.zip && mkdir x", tree.dir.path());
  tote_test::RunOptions options;
  options.cwd = tree.dir / "x";
  tote_test::RunResult r = tote_test::run({tote_test::quill_path(), "-xf", "../out.zip"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  for (auto& [name, content] : tree.files) {
    EXPECT_EQ(tote_test::read_file(tree.dir / ("x/" + name)), content) << name;
    struct stat st;
    ASSERT_EQ(stat((tree.dir / ("x/" + name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, tree.mtime) << name;
  }
}

}  // namespace
