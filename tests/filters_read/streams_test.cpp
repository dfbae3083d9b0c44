// Bid scores and hand-made streams for the cases the peers do not make:
// gzip header walks, crafted LZW code sequences, and uudecode text with
// long lines, odd line ends and bad data lines.
#include <gtest/gtest.h>

#include "filters_read_support.h"

using filters_test::bid_of;
using filters_test::builtin_filters;
using filters_test::decode_raw;
using filters_test::read_all;
using filters_test::TarFixture;
using filters_test::winner_of;

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string le32(uint32_t v) {
  return bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

// lzma-alone header: properties, dictionary size, uncompressed size, one data byte.
std::string lzma_header(int properties, uint32_t dictionary, bool known_size) {
  std::string h = bytes({properties}) + le32(dictionary);
  h += known_size ? le32(1000) + le32(0) : std::string(8, '\xFF');
  return h + "x";
}

// `winner` is the filter chosen among all the built-in ones ("" for none);
// `registration` names the filter the input is shaped for.
struct BidCase {
  const char *label;
  int (*registration)(struct tote *);
  std::string input;
  const char *winner;
};

std::vector<BidCase> bid_cases() {
  const std::string bz_block = "BZh9" + bytes({0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) + "abcd";
  const std::string bz_end = "BZh1" + bytes({0x17, 0x72, 0x45, 0x38, 0x50, 0x90}) + "abcd";
  const std::string gz = bytes({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}) + "data";
  std::string rpm = bytes({0xED, 0xAB, 0xEE, 0xDB, 3, 0, 0, 1});
  const std::string zstd = bytes({0x28, 0xB5, 0x2F, 0xFD, 0x04, 0x58});
  const std::string lz4 = bytes({0x04, 0x22, 0x4D, 0x18, 0x64, 0x70, 0xB9});
  const std::string skippable = bytes({0x5E, 0x2A, 0x4D, 0x18}) + le32(3) + "abc";
  return {
      {"zstd", tote_read_support_compression_zstd, zstd, "zstd"},
      {"zstd_short", tote_read_support_compression_zstd, zstd.substr(0, 3), ""},
      {"zstd_after_skippable", tote_read_support_compression_zstd, skippable + skippable + zstd, "zstd"},
      {"skippable_only", tote_read_support_compression_zstd, skippable, "zstd"},
      {"lz4", tote_read_support_compression_lz4, lz4, "lz4"},
      {"lz4_after_skippable", tote_read_support_compression_lz4, skippable + lz4, "lz4"},
      {"lz4_bad_version", tote_read_support_compression_lz4,
       bytes({0x04, 0x22, 0x4D, 0x18, 0x84, 0x70, 0xB9}), ""},
      {"lz4_legacy", tote_read_support_compression_lz4, bytes({0x02, 0x21, 0x4C, 0x18, 9, 0, 0, 0}), "lz4"},
      {"bzip2_block", tote_read_support_compression_bzip2, bz_block, "bzip2"},
      {"bzip2_end_of_stream", tote_read_support_compression_bzip2, bz_end, "bzip2"},
      {"bzip2_bad_level", tote_read_support_compression_bzip2, "BZh0" + bz_block.substr(4), ""},
      {"bzip2_short", tote_read_support_compression_bzip2, "BZh91AY&S", ""},
      {"gzip", tote_read_support_compression_gzip, gz, "gzip"},
      {"gzip_reserved_flag", tote_read_support_compression_gzip,
       bytes({0x1F, 0x8B, 8, 0x20, 0, 0, 0, 0, 0, 3}) + "data", ""},
      {"gzip_not_deflate", tote_read_support_compression_gzip,
       bytes({0x1F, 0x8B, 7, 0, 0, 0, 0, 0, 0, 3}) + "data", ""},
      {"gzip_unterminated_name", tote_read_support_compression_gzip,
       bytes({0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3}) + "name", ""},
      {"xz", tote_read_support_compression_xz, bytes({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0}), "xz"},
      {"xz_wrong", tote_read_support_compression_xz, bytes({0xFD, 0x37, 0x7A, 0x58, 0x5A, 1}), ""},
      {"lzma_8m_unknown", tote_read_support_compression_lzma, lzma_header(0x5D, 8 << 20, false), "lzma"},
      {"lzma_3m_known", tote_read_support_compression_lzma, lzma_header(0x5D, 3 << 20, true), ""},
      {"lzma_3m_unknown", tote_read_support_compression_lzma, lzma_header(0x5D, 3 << 20, false), "lzma"},
      {"lzma_64k_plain", tote_read_support_compression_lzma, lzma_header(0x00, 65536, true), "lzma"},
      {"lzma_bad_properties", tote_read_support_compression_lzma, lzma_header(0xE1, 65536, true), ""},
      {"lzma_short", tote_read_support_compression_lzma, lzma_header(0x5D, 8 << 20, false).substr(0, 13), ""},
      {"compress", tote_read_support_compression_compress, bytes({0x1F, 0x9D, 0x90}), "compress"},
      {"compress_wrong", tote_read_support_compression_compress, bytes({0x1F, 0x9E, 0x90}), ""},
      {"rpm", tote_read_support_compression_rpm, rpm, "rpm"},
      {"rpm_version_5", tote_read_support_compression_rpm, bytes({0xED, 0xAB, 0xEE, 0xDB, 5, 0, 0, 1}), ""},
      {"uu_first", tote_read_support_compression_uu, "begin 644 f\nM86)C\n`\nend\n", "uu"},
      {"uu_after_header", tote_read_support_compression_uu, "Subject: x\n\nbegin 644 f\n#86)C\n`\nend\n", "uu"},
      {"base64_with_end", tote_read_support_compression_uu, "begin-base64 644 f\nYWJj\n====\n", "uu"},
      {"base64_more_lines", tote_read_support_compression_uu, "begin-base64 644 f\nYWJj\nYWJj\n====\n", "uu"},
      {"uu_bad_mode", tote_read_support_compression_uu, "begin 6x4 f\nM86)C\n`\nend\n", ""},
      {"uu_binary_preamble", tote_read_support_compression_uu, "a\tb\nbegin 644 f\nM86)C\n`\nend\n", ""},
      {"uu_length_over_45", tote_read_support_compression_uu, "begin 644 f\nz86)C\n`\nend\n", ""},
  };
}

TEST(FilterBids, WhichFilterWins) {
  for (const BidCase &c : bid_cases()) {
    EXPECT_EQ(winner_of(builtin_filters(), c.input), c.winner) << c.label;
    // The filter the input is shaped for recognises it exactly when it wins.
    EXPECT_EQ(bid_of(c.registration, c.input) > 0, *c.winner != '\0') << c.label;
  }
}

// The look-ahead for a begin line is bounded.
TEST(FilterBids, UudecodeLooksAheadABoundedAmount) {
  std::string block = "begin 644 f\nM86)C\n`\nend\n";
  EXPECT_EQ(winner_of(builtin_filters(), std::string(100000, 'x') + "\n" + block), "uu");
  EXPECT_EQ(winner_of(builtin_filters(), std::string(300000, 'x') + "\n" + block), "");
}

// ---- gzip header walk -------------------------------------------------

// A gzip member with the given flags and optional fields around the raw
// deflate data of `gzip -c` (whose own header has no optional fields).
std::string regzip(const std::string &member, int flags, const std::string &fields) {
  return bytes({0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 3}) + fields + member.substr(10);
}

TEST(GzipHeader, OptionalFieldsAreWalked) {
  TarFixture fixture;
  std::string member = fixture.make("gzip -c < x.tar");
  std::string long_name(200000, 'n');
  struct {
    const char *label;
    int flags;
    std::string fields;
    bool readable;
  } cases[] = {
      {"extra", 0x04, bytes({5, 0}) + "EXTRA", true},
      {"name_longer_than_a_block", 0x08, long_name + '\0', true},
      {"name_and_comment", 0x18, std::string("n\0comment\0", 10), true},
      {"header_crc", 0x02, bytes({0x12, 0x34}), true},
      {"everything", 0x1E, bytes({2, 0}) + "XX" + std::string("n\0c\0", 4) + "\x01\x02", true},
      {"name_over_the_limit", 0x08, std::string(1100000, 'n') + '\0', false},
  };
  for (const auto &c : cases) {
    auto result = read_all(regzip(member, c.flags, c.fields), 4000);
    if (c.readable) {
      EXPECT_EQ(result.status, TOTE_OK) << c.label << ": " << result.error;
      EXPECT_EQ(result.entries, fixture.expected) << c.label;
    } else {
      EXPECT_NE(result.compression, "gzip") << c.label;
      EXPECT_EQ(result.status, TOTE_FATAL) << c.label;
    }
  }
}

TEST(GzipHeader, TrailingBytesAfterLastMember) {
  TarFixture fixture;
  std::string member = fixture.make("gzip -c < x.tar");
  // Anything that is not a member header ends the data quietly ...
  auto padded = decode_raw(member + std::string(100, '\0') + "trailing text");
  EXPECT_EQ(padded.status, TOTE_OK) << padded.error;
  EXPECT_EQ(padded.output, fixture.tar);
  // ... but a member cut inside its header is truncated input.
  auto cut = decode_raw(member + member.substr(0, 6));
  EXPECT_EQ(cut.status, TOTE_FATAL);
  EXPECT_EQ(cut.error, "Truncated gzip input");
  EXPECT_EQ(cut.output, fixture.tar);
}

// The inflater may read past the end of a member's deflate data into its
// trailer, also from an earlier piece of input than the one it ends in;
// the trailer, the next member and the bytes after the last one must come
// out the same for every way the input is cut.
TEST(GzipMembers, EverySplitOfConcatenatedMembers) {
  TarFixture fixture;
  // The first member ends where the filter's 64 KiB output block fills,
  // so that the end of its stream is found by the next call.
  std::string members = fixture.make("head -c 65536 x.tar | gzip -c") +
                        fixture.make("gzip -1 -c < x.tar") + fixture.make("printf '' | gzip -c") +
                        fixture.make("printf abc | gzip -9 -c") +
                        fixture.make("head -c 3000 x.tar | gzip -c");
  const std::string expected =
      fixture.tar.substr(0, 65536) + fixture.tar + "abc" + fixture.tar.substr(0, 3000);
  auto one_thread = [](struct tote *a) {
    tote_read_support_compression_gzip(a);
    ASSERT_EQ(tote_read_set_filter_options(a, "threads=1"), TOTE_OK);
  };
  for (const std::string &tail : {std::string(), std::string(20, '\0')}) {
    for (size_t piece : {1, 2, 3, 5, 7, 8, 9, 13, 4093, 65536}) {
      auto result = decode_raw(members + tail, one_thread, piece);
      EXPECT_EQ(result.status, TOTE_OK) << piece << ": " << result.error;
      EXPECT_TRUE(result.output == expected) << "pieces of " << piece << " bytes";
    }
  }
  // A damaged trailer is still noticed when the inflater read it ahead.
  std::string bad = members;
  bad[bad.size() - 8] ^= 1;
  for (size_t piece : {1, 7, 65536}) {
    auto result = decode_raw(bad, one_thread, piece);
    EXPECT_EQ(result.status, TOTE_FATAL) << piece;
    EXPECT_EQ(result.error, "gzip CRC mismatch") << piece;
  }
}

// ---- compress ---------------------------------------------------------

// Packs codes least-significant bit first after a .Z header.  `section`
// pads to the next section boundary (sections of `width` bytes counted
// from the start of the stream, as the encoder does after a clear code).
struct LzwWriter {
  std::string out;
  uint32_t buffer = 0;
  int count = 0;
  explicit LzwWriter(int flags) { out = bytes({0x1F, 0x9D, flags}); }
  void code(int value, int width) {
    buffer |= static_cast<uint32_t>(value) << count;
    count += width;
    while (count >= 8) {
      out.push_back(static_cast<char>(buffer & 0xFF));
      buffer >>= 8;
      count -= 8;
    }
  }
  void section(int width) {
    if (count > 0) out.push_back(static_cast<char>(buffer & 0xFF));
    buffer = 0;
    count = 0;
    while (out.size() % width != 0) out.push_back('\0');
  }
  std::string finish() {
    if (count > 0) out.push_back(static_cast<char>(buffer & 0xFF));
    count = 0;
    return out;
  }
};

TEST(CompressStream, CraftedCodeSequences) {
  // 'a', then 257 (the next free code: "a" + its first byte), then 258.
  LzwWriter repeat(0x90);
  repeat.code('a', 9);
  repeat.code(257, 9);
  repeat.code(258, 9);
  auto r = decode_raw(repeat.finish());
  EXPECT_EQ(r.status, TOTE_OK) << r.error;
  EXPECT_EQ(r.output, "aaaaaa");

  // A clear code mid-section skips to the boundary and restarts at 9 bits.
  LzwWriter clear(0x90);
  clear.code('x', 9);
  clear.code('y', 9);
  clear.code(256, 9);
  clear.section(9);
  clear.code('z', 9);
  clear.code(257, 9);
  r = decode_raw(clear.finish());
  EXPECT_EQ(r.status, TOTE_OK) << r.error;
  EXPECT_EQ(r.output, "xyzzz");

  // A long run of clear codes is no deeper than one.
  LzwWriter run(0x90);
  run.code('A', 9);
  for (int i = 0; i < 150000; i++) {
    run.code(256, 9);
    run.section(9);
  }
  run.code('B', 9);
  r = decode_raw(run.finish());
  EXPECT_EQ(r.status, TOTE_OK) << r.error;
  EXPECT_EQ(r.output, "AB");

  // A stream that ends inside a code simply ends.
  std::string cut = repeat.out.substr(0, repeat.out.size() - 1);
  r = decode_raw(cut);
  EXPECT_EQ(r.status, TOTE_OK) << r.error;
  EXPECT_EQ(r.output, "aaa");
}

TEST(CompressStream, InvalidStreamsAreRefused) {
  struct {
    const char *label;
    std::string stream;
  } cases[] = {
      {"first_code_is_next_free", [] {
         LzwWriter w(0x90);
         w.code(257, 9);
         return w.finish();
       }()},
      {"next_free_without_previous_after_clear", [] {
         LzwWriter w(0x90);
         for (int c : {'a', 'b', 'c'}) w.code(c, 9);
         w.code(256, 9);
         w.section(9);
         w.code(257, 9);
         return w.finish();
       }()},
      {"code_beyond_table", [] {
         LzwWriter w(0x90);
         w.code('a', 9);
         w.code(300, 9);
         return w.finish();
       }()},
      {"width_above_16", bytes({0x1F, 0x9D, 0x91, 0x61, 0, 0})},
      {"header_cut", bytes({0x1F, 0x9D})},
  };
  for (const auto &c : cases) {
    auto r = decode_raw(c.stream);
    EXPECT_EQ(r.status, TOTE_FATAL) << c.label;
    EXPECT_NE(r.error, "") << c.label;
    EXPECT_EQ(r.error.find("Invalid compressed data") == std::string::npos,
              std::string(c.label) == "header_cut")
        << c.label << ": " << r.error;
  }
}

// ---- uudecode ---------------------------------------------------------

std::string base64(const std::string &data) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(alphabet[(v >> k) & 63]);
  }
  if (i < data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

TEST(Uudecode, LongLines) {
  TarFixture fixture;
  std::string encoded = base64(fixture.tar);
  // A first data line of ordinary length (the bid reads it), then one line
  // of 230 KB.
  std::string text = "begin-base64 644 x.tar\n" + encoded.substr(0, 76) + "\n" +
                     encoded.substr(76) + "\n====\n";
  for (size_t read_size : {size_t{10240}, size_t{1} << 20, size_t{1000}}) {
    auto result = read_all(text, read_size);
    EXPECT_EQ(result.status, TOTE_OK) << result.error;
    EXPECT_EQ(result.entries, fixture.expected);
  }
  // Long text lines before, between and after blocks are skipped.
  std::string uu = fixture.make("uuencode x.tar x.tar");
  std::string half = fixture.make("head -c 10240 x.tar | uuencode y");
  std::string filler(80000, 'q');
  std::string mixed = filler + "\n" + half + std::string(2000000, 'w') + "\n" + uu +
                      std::string(3000000, 'e');
  auto raw = decode_raw(mixed, nullptr, 65536);
  EXPECT_EQ(raw.status, TOTE_OK) << raw.error;
  EXPECT_EQ(raw.output, fixture.tar.substr(0, 10240) + fixture.tar);
}

TEST(Uudecode, LineForms) {
  struct {
    const char *label;
    std::string text;
    int status;
    std::string output;
  } cases[] = {
      {"one_character_name", "begin 644 f\n#86)C\n`\nend\n", TOTE_OK, "abc"},
      {"no_newline_after_end", "begin 644 f\n#86)C\n`\nend", TOTE_OK, "abc"},
      {"crlf", "begin 644 f\r\n#86)C\r\n`\r\nend\r\n", TOTE_OK, "abc"},
      {"lone_cr", "begin 644 f\r#86)C\r`\rend\r", TOTE_OK, "abc"},
      {"base64_unpadded_end", "begin-base64 644 f\nYWJjZA\n====\n", TOTE_OK, "abcd"},
      {"two_blocks", "begin 644 f\n#86)C\n`\nend\ntext\nbegin-base64 644 g\nZGVm\n====\n",
       TOTE_OK, "abcdef"},
      {"length_beyond_line", "begin 644 f\n#86)C\n-86)C\n`\nend\n", TOTE_FATAL, "abc"},
      {"missing_end", "begin 644 f\n#86)C\n`\nfinish\n", TOTE_FATAL, "abc"},
      {"no_end_at_all", "begin 644 f\n#86)C\n#86)C\n", TOTE_FATAL, "abcabc"},
      {"bad_base64", "begin-base64 644 f\nYWJj\nYW!j\n====\n", TOTE_FATAL, "abc"},
      {"binary_after_end", "begin 644 f\n#86)C\n`\nend\n\x01\x02", TOTE_FATAL, "abc"},
  };
  for (const auto &c : cases) {
    for (size_t read_size : {size_t{4096}, size_t{1}}) {
      auto r = decode_raw(c.text, nullptr, read_size);
      EXPECT_EQ(r.compression, "uu") << c.label;
      EXPECT_EQ(r.status, c.status) << c.label << " " << read_size << ": " << r.error;
      if (c.status == TOTE_OK) {
        EXPECT_EQ(r.output, c.output) << c.label << " " << read_size;
      } else {
        // Bytes decoded before the fault may be handed over first.
        EXPECT_EQ(c.output.substr(0, r.output.size()), r.output) << c.label;
        EXPECT_EQ(r.error, "Insufficient compressed data") << c.label;
      }
    }
  }
}

}  // namespace
