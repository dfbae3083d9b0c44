// The ISO 9660 reader on damaged and hostile images: bad records are
// skipped with a warning while the rest of the tree is kept, empty files
// may record any extent, extents past the end of the medium yield no
// bytes, continuation chains within one block, zisofs blocks of the
// wrong size, hard links to multi-extent files, and names that would
// step outside their directory.
#include <sys/stat.h>
#include <zlib.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iso_builder.h"
#include "iso_read_util.h"
#include "test_support.h"

namespace {

using namespace iso_test;

const std::string kRootSystemUse = sp_entry() + px_entry(040755, 2);

std::vector<std::string> paths(const Listing &l) {
  std::vector<std::string> out;
  for (const Entry &e : l.entries) out.push_back(e.path);
  return out;
}

std::set<std::string> path_set(const Listing &l) {
  std::set<std::string> out;
  for (const Entry &e : l.entries) out.insert(e.path);
  return out;
}

TEST(Iso9660Hostile, BadRecordsAreSkippedAndTheRestKept) {
  struct Case {
    const char *label;
    std::string record;
    const char *message;
  };
  std::string short_record(20, '\0');
  short_record[0] = 20;
  std::string no_identifier = dir_record(30, 1, 0, "F.;1");
  no_identifier[32] = 0;
  std::string long_identifier = dir_record(30, 1, 0, "F.;1");
  long_identifier[32] = 100;
  const Case cases[] = {
      {"short record", short_record, "Invalid length of directory record"},
      {"identifier length 0", no_identifier, "Invalid length of file identifier"},
      {"identifier too long", long_identifier, "Invalid length of file identifier"},
      {"extent beyond the volume", dir_record(900000, 1, 0, "F.;1"), "Invalid location of extent of file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Image img;
    img.directory(24, 24, {dir_record(30, 1, 0, "A.;1"), c.record, dir_record(25, kBlock, kFlagDirectory, "SUB")});
    img.directory(25, 24, {dir_record(31, 2, 0, "IN.;1")});
    img.put_block(30, "a");
    img.put_block(31, "in");
    Listing l = read_image(img.build());
    EXPECT_EQ(l.final_status, TOTE_EOF) << l.final_error;
    EXPECT_EQ(paths(l), (std::vector<std::string>{".", "SUB", "A", "SUB/IN"}));
    ASSERT_FALSE(l.entries.empty());
    EXPECT_EQ(l.entries[0].header_status, TOTE_WARN);
    EXPECT_EQ(l.entries[0].error, c.message);
    if (const Entry *in = l.find("SUB/IN")) {
      EXPECT_EQ(in->data, "in");
    }
  }
}

// Empty files hold no data: their extent may be anywhere (writers put it
// at the end of the volume, or at 0), and they do not end the reading of
// the directories.
TEST(Iso9660Hostile, EmptyFilesMayRecordAnyExtent) {
  Image img;
  img.directory(24, 24,
                {dir_record(0, 0, 0, "E0.;1"), dir_record(0xffffff00u, 0, 0, "EEND.;1"),
                 dir_record(25, kBlock, kFlagDirectory, "SUB")});
  img.directory(25, 24, {dir_record(26, kBlock, kFlagDirectory, "DEEPER"), dir_record(31, 2, 0, "IN.;1")});
  img.directory(26, 25, {});
  img.put_block(31, "in");
  Listing l = read_image(img.build());
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  EXPECT_EQ(path_set(l), (std::set<std::string>{".", "SUB", "SUB/DEEPER", "E0", "EEND", "SUB/IN"}));
  for (const Entry &e : l.entries) {
    EXPECT_EQ(e.header_status, TOTE_OK) << e.path << ": " << e.error;
    EXPECT_EQ(e.data_status, 0) << e.path << ": " << e.error;
  }
  EXPECT_EQ(l.find("SUB/IN")->data, "in");
  EXPECT_EQ(l.find("EEND")->size, 0);
}

TEST(Iso9660Hostile, PeerImageWithoutPaddingAndAnEmptyFile) {
  TOTE_REQUIRE_PEER_OR_SKIP("genisoimage");
  tote_test::TempDir dir;
  // With these two files the empty one's extent is the block just past
  // the end of the volume.
  mkdir((dir / "src").c_str(), 0755);
  tote_test::write_file(dir / "src/a.txt", "hello\n");
  tote_test::write_file(dir / "src/empty", "");
  tote_test::RunResult r = tote_test::sh("genisoimage -quiet -R -no-pad -o " + tote_test::shell_quote(dir / "n.iso") +
                                         " " + tote_test::shell_quote(dir / "src"));
  ASSERT_EQ(r.status, 0) << r.err;
  Listing l = read_image_file(dir / "n.iso");
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  EXPECT_EQ(path_set(l), (std::set<std::string>{".", "a.txt", "empty"}));
  for (const Entry &e : l.entries) EXPECT_EQ(e.header_status, TOTE_OK) << e.path << ": " << e.error;
  EXPECT_EQ(l.find("a.txt")->data, "hello\n");
}

// A multi-extent file whose last extent runs past the end of the medium
// gives a warning and no bytes at all: not those of its other pieces.
TEST(Iso9660Hostile, ExtentPastTheEndGivesNoData) {
  Image img;
  img.directory(24, 24,
                {dir_record(40, 5, 0, "AFTER.;1"), dir_record(32, 2048, kFlagMultiExtent, "MULTI.;1"),
                 dir_record(34, 2048, kFlagMultiExtent, "MULTI.;1"), dir_record(36, 50000000, 0, "MULTI.;1")});
  img.put_block(32, std::string(2048, 'x'));
  img.put_block(34, std::string(2048, 'y'));
  img.put_block(40, "after");
  Listing l = read_image(img.build());
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  const Entry *multi = l.find("MULTI");
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->header_status, TOTE_WARN);
  EXPECT_EQ(multi->error, "File is beyond end-of-media: MULTI");
  EXPECT_EQ(multi->data.size(), 0u);
  EXPECT_EQ(multi->data_status, 0);
  ASSERT_NE(l.find("AFTER"), nullptr);
  EXPECT_EQ(l.find("AFTER")->data, "after");
}

// Records in two directories share one multi-extent file: the second is
// a hard link with no data and no warning, whether or not it is read.
TEST(Iso9660Hostile, HardLinkToMultiExtentFile) {
  Image img;
  img.directory(24, 24,
                {dir_record(25, kBlock, kFlagDirectory, "D"), dir_record(32, 2048, kFlagMultiExtent, "MULTI.;1"),
                 dir_record(34, 100, 0, "MULTI.;1")});
  img.directory(25, 24, {dir_record(32, 2048, kFlagMultiExtent, "LINK.;1"), dir_record(34, 100, 0, "LINK.;1")});
  img.put_block(32, std::string(2048, 'x'));
  img.put_block(34, std::string(100, 'y'));
  for (bool read_data : {true, false}) {
    SCOPED_TRACE(read_data ? "data read" : "data skipped");
    Listing l = read_image(img.build(), {.read_data = read_data});
    ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
    EXPECT_EQ(paths(l), (std::vector<std::string>{".", "D", "MULTI", "D/LINK"}));
    for (const Entry &e : l.entries) {
      EXPECT_EQ(e.header_status, TOTE_OK) << e.path << ": " << e.error;
      EXPECT_EQ(e.data_status, 0) << e.path << ": " << e.error;
    }
    const Entry *link = l.find("D/LINK");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->hardlink, "MULTI");
    EXPECT_EQ(link->data, "");
    if (read_data) {
      EXPECT_EQ(l.find("MULTI")->data, std::string(2048, 'x') + std::string(100, 'y'));
    }
  }
}

// A continuation area may continue further on in its own block.
TEST(Iso9660Hostile, ContinuationChainWithinOneBlock) {
  Image img;
  img.directory(24, 24,
                {dir_record(30, 3, 0, "C.;1", px_entry(0100644) + nm_entry("first-", 1) + ce_entry(26, 0, 40))},
                kRootSystemUse);
  img.put(26 * kBlock, nm_entry("second-", 1) + ce_entry(26, 200, 30));
  img.put(26 * kBlock + 200, nm_entry("third"));
  img.put_block(30, "abc");
  Listing l = read_image(img.build());
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  ASSERT_EQ(paths(l), (std::vector<std::string>{".", "first-second-third"}));
  EXPECT_EQ(l.entries[0].header_status, TOTE_OK) << l.entries[0].error;
  EXPECT_EQ(l.entries[1].data, "abc");
}

// zisofs data whose block i is the zlib stream of inputs[i].
std::string zisofs_blocks(uint32_t uncompressed, const std::vector<std::string> &inputs) {
  std::string header("\x37\xe4\x53\x96\xc9\xdb\xd6\x07", 8);
  header += le32(uncompressed);
  header += static_cast<char>(4);
  header += static_cast<char>(15);
  header += std::string(2, '\0');
  std::string streams;
  std::vector<uint32_t> pointers;
  const uint32_t base = static_cast<uint32_t>(header.size() + 4 * (inputs.size() + 1));
  for (const std::string &piece : inputs) {
    pointers.push_back(base + static_cast<uint32_t>(streams.size()));
    uLongf length = compressBound(piece.size());
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef *>(&out[0]), &length, reinterpret_cast<const Bytef *>(piece.data()),
              piece.size(), 9);
    out.resize(length);
    streams += out;
  }
  pointers.push_back(base + static_cast<uint32_t>(streams.size()));
  std::string body = header;
  for (uint32_t p : pointers) body += le32(p);
  return body + streams;
}

TEST(Iso9660Hostile, ZisofsBlockOfTheWrongSizeIsAnError) {
  const uint32_t size = 70000;  // blocks of 32768, 32768 and 4464 bytes
  struct Case {
    const char *label;
    std::vector<size_t> block_sizes;
    const char *message;
  };
  const Case cases[] = {
      {"first block short", {32768 - 10, 32768, 4464}, "zisofs block 0 decompresses to fewer than its 32768 bytes"},
      {"first block long", {32768 + 5, 32768, 4464}, "zisofs block 0 decompresses to more than its 32768 bytes"},
      {"last block long", {32768, 32768, 4464 + 10}, "zisofs block 2 decompresses to more than its 4464 bytes"},
      {"last block short", {32768, 32768, 4000}, "zisofs block 2 decompresses to fewer than its 4464 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> inputs;
    for (size_t n : c.block_sizes) inputs.push_back(std::string(n, static_cast<char>('a' + inputs.size())));
    std::string body = zisofs_blocks(size, inputs);
    Image img;
    img.directory(24, 24,
                  {dir_record(30, static_cast<uint32_t>(body.size()), 0, "Z.;1",
                              px_entry(0100644) + nm_entry("z") + zf_entry(size))},
                  kRootSystemUse);
    img.put_block(30, body);
    Listing l = read_image(img.build());
    EXPECT_EQ(l.final_status, TOTE_FATAL);
    EXPECT_EQ(l.final_error, c.message);
  }
}

// Names are single steps: "." and "..", "/" and NUL in a Rock Ridge or
// Joliet name are dropped with a warning, and a name with nothing left
// gives an empty pathname, which callers skip.
TEST(Iso9660Hostile, UnsafeNamesAreDropped) {
  struct Case {
    const char *label;
    std::string nm;
    const char *path;
    bool warned;
  };
  const Case cases[] = {
      {"plain", "ok", "ok", false},
      {"dot dot", "..", "", true},
      {"dot", ".", "", true},
      {"climbing", "../../etc/passwd", "etc/passwd", true},
      {"absolute", "/abs", "abs", true},
      {"NUL", std::string("x\0y", 3), "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Image img;
    img.directory(24, 24, {dir_record(30, 2, 0, "F.;1", px_entry(0100644) + nm_entry(c.nm))}, kRootSystemUse);
    img.put_block(30, "ff");
    Listing l = read_image(img.build());
    ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_EQ(l.entries[1].path, c.path);
    EXPECT_EQ(l.entries[1].header_status, c.warned ? TOTE_WARN : TOTE_OK) << l.entries[1].error;
    if (c.warned) {
      EXPECT_EQ(l.entries[1].error.rfind("Dropped unsafe components of name '", 0), 0u);
    }
  }

  // The contents of a directory named ".." stay inside the tree.
  Image rr;
  rr.directory(24, 24, {dir_record(25, kBlock, kFlagDirectory, "UP", px_entry(040755, 2) + nm_entry(".."))},
               kRootSystemUse);
  rr.directory(25, 24, {dir_record(30, 2, 0, "IN.;1", px_entry(0100644) + nm_entry("in"))});
  rr.put_block(30, "in");
  Listing l = read_image(rr.build());
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  EXPECT_EQ(paths(l), (std::vector<std::string>{".", "", "in"}));
  EXPECT_EQ(l.find("in")->data, "in");

  // Joliet names likewise.
  auto ucs2 = [](const std::string &ascii) {
    std::string out;
    for (char ch : ascii) out += std::string(1, '\0') + ch;
    return out;
  };
  Image joliet;
  joliet.set_joliet(28, kBlock);
  joliet.directory(24, 24, {dir_record(30, 2, 0, "A.;1"), dir_record(31, 2, 0, "B.;1")});
  joliet.directory(28, 28, {dir_record(30, 2, 0, ucs2("..")), dir_record(31, 2, 0, ucs2("a/b"))});
  joliet.put_block(30, "aa");
  joliet.put_block(31, "bb");
  Listing j = read_image(joliet.build());
  ASSERT_EQ(j.final_status, TOTE_EOF) << j.final_error;
  EXPECT_EQ(paths(j), (std::vector<std::string>{".", "", "a/b"}));
  for (size_t i = 1; i < j.entries.size(); ++i) EXPECT_EQ(j.entries[i].header_status, TOTE_WARN);
}

}  // namespace
