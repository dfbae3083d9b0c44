// Table tests for the tar reader's pure parsers: numeric fields, the
// checksum, pax records and values, Base64, attribute names, sparse maps
// and the UTF-8 decoder used for ACL text.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "read/tote_read_format_tar_private.h"
#include "tar_read_support.h"

using namespace tar_reader;

namespace {

// Feeds short hand-written inputs straight to the tar reader's parsing functions and checks the
// exact results, with no archive opened. Some tests loop over a table whose rows pair an input
// with its expected outcome, so a new case is usually one new row. The block tests get 512-byte
// headers from tar_test::header, which computes the checksum last, so an altered field still
// arrives with a matching sum unless break_checksum is set. No state is shared between tests, but
// several reuse one output variable across calls, where the order of steps matters.
struct NumberCase {
  std::string field;
  int64_t expected;
};

TEST(TarAtol, OctalAndBase256) {
  // The explicit lengths matter: built from a bare literal, a field would end at its first NUL and
  // lose its padding or base-256 bytes. In the 2^33 row, 0x02 has four bytes after it, giving 2 *
  // 2^32 = 8589934592. Octal overflow below zero stops at -INT64_MAX, while base-256 reaches
  // INT64_MIN. The last row is exactly 2^63 - 1, so it fits without clamping.
  const NumberCase cases[] = {
      {std::string("0000644\0", 8), 0644},
      {std::string("   755 \0", 8), 0755},
      {std::string("\t\t17", 4), 017},
      {std::string("-17\0", 4), -017},
      {std::string("", 0), 0},
      {std::string("\0\0\0\0", 4), 0},
      {std::string("   x12", 6), 0},                      // no digit
      {std::string("12389", 5), 0123},                     // stops at a non-octal digit
      {std::string("777777777777777777777777", 24), INT64_MAX},  // saturates
      {std::string("-777777777777777777777777", 25), -INT64_MAX},
      // Base-256: 0x80 starts a positive number, 0xFF a negative one.
      {std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), INT64_C(8589934592)},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\0\x07", 12), 7},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), -1},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00", 12), -256},
      {std::string("\x81\0\0\0\0\0\0\0\0\0\0\0", 12), INT64_MAX},  // 2^80 clamps
      {std::string("\xc0\0\0\0\0\0\0\0\0\0\0\0", 12), INT64_MIN},  // -2^86 clamps
      {std::string("\x80\x7f\xff\xff\xff\xff\xff\xff\xff", 9), INT64_MAX},
  };
  for (const auto &c : cases)
    EXPECT_EQ(tar_atol(c.field.data(), c.field.size()), c.expected)
        << "field of " << c.field.size() << " bytes";
}

TEST(TarAtol, NeverReadsPastTheField) {
  // The digits after the width must not be taken.
  const char text[] = "0000000777";
  // The first seven characters are all zeros; widening the field by one takes in the first 7 and
  // nothing after it.
  EXPECT_EQ(tar_atol(text, 7), 0);
  EXPECT_EQ(tar_atol(text, 8), 07);
}

TEST(TarAtol10, DecimalSaturates) {
  // As with octal, negative overflow gives -INT64_MAX, not INT64_MIN.
  const std::pair<std::string, int64_t> cases[] = {
      {"0", 0}, {"1234", 1234}, {" 42", 42}, {"-5", -5}, {"12abc", 12}, {"", 0},
      {"99999999999999999999999", INT64_MAX}, {"-99999999999999999999999", -INT64_MAX},
  };
  for (const auto &[text, expected] : cases) EXPECT_EQ(tar_atol10(text), expected) << text;
}

TEST(TarChecksum, UnsignedSignedAndBroken) {
  tar_test::Header plain;
  auto block = tar_test::header(plain);
  EXPECT_TRUE(tar_checksum_valid(reinterpret_cast<const unsigned char *>(block.data())));
  EXPECT_EQ(tar_bid_block(reinterpret_cast<const unsigned char *>(block.data())), 106);

  tar_test::Header high;
  // Each 0xE9 byte counts as 233 unsigned but -23 signed, so 90 of them put the two sums 90 * 256
  // = 23040 apart. The block can therefore pass only if the signed sum is accepted too.
  high.name = std::string(90, '\xe9');  // bytes whose signed and unsigned sums differ
  high.signed_checksum = true;
  block = tar_test::header(high);
  EXPECT_TRUE(tar_checksum_valid(reinterpret_cast<const unsigned char *>(block.data())));

  tar_test::Header broken;
  // The stored sum is one too high. This header is plain ASCII, so its signed and unsigned sums
  // are equal and the stored value matches neither.
  broken.break_checksum = true;
  block = tar_test::header(broken);
  EXPECT_FALSE(tar_checksum_valid(reinterpret_cast<const unsigned char *>(block.data())));
  // A bad checksum brings the bid to 0 even though the ustar magic is intact.
  EXPECT_EQ(tar_bid_block(reinterpret_cast<const unsigned char *>(block.data())), 0);
}

TEST(TarBid, Scores) {
  std::string zero(512, '\0');
  // A zeroed block cannot pass as a header, since the eight blanks assumed for the checksum field
  // already sum to 256, yet it still gets a low bid of its own.
  EXPECT_EQ(tar_bid_block(reinterpret_cast<const unsigned char *>(zero.data())), 10);
  tar_test::Header h;
  // With v7 the magic bytes stay zero and the bid is 50; either the ustar or the gnu magic raises
  // it by 56 to 106.
  h.magic = tar_test::Header::v7;
  auto block = tar_test::header(h);
  EXPECT_EQ(tar_bid_block(reinterpret_cast<const unsigned char *>(block.data())), 50);
  h.magic = tar_test::Header::gnu;
  block = tar_test::header(h);
  EXPECT_EQ(tar_bid_block(reinterpret_cast<const unsigned char *>(block.data())), 106);
  // The checksum is recomputed for the new type, so the 0 comes from the type byte and not from a
  // bad sum.
  h.type = '!';
  block = tar_test::header(h);
  EXPECT_EQ(tar_bid_block(reinterpret_cast<const unsigned char *>(block.data())), 0);
  // Restore a valid type first, so that the mode field is the only thing left to reject.
  h.type = '0';
  h.raw = {{100, "z"}};  // mode field must start with an octal digit, NUL, space or 0xFF
  block = tar_test::header(h);
  EXPECT_EQ(tar_bid_block(reinterpret_cast<const unsigned char *>(block.data())), 0);
}

// The key and value are compared only when status is 1, and the message only when it is -1.
struct RecordCase {
  std::string body;
  int status;            // of the first call
  std::string key, value;
  std::string message;
};

TEST(PaxRecord, Splitting) {
  // The leading number counts the whole record: its own digits, the space and the final newline.
  // "11 a=b=c\nd\n" is 3 + 7 + 1 = 11 bytes. In "8 a=bc\nX" the eighth byte is X instead of a
  // newline, so the record is refused.
  const RecordCase cases[] = {
      {"30 mtime=1234567890.123456789\n", 1, "mtime", "1234567890.123456789", ""},
      {"11 a=b=c\nd\n", 1, "a", "b=c\nd", ""},  // value may hold '=' and newlines
      {"6 a=\n\n", 1, "a", "\n", ""},
      {"", 0, "", "", ""},
      {"1x a=b\n", -1, "", "", "Ignoring malformed pax extended attributes"},
      {"1000000 a=b\n", -1, "", "", "Rejecting pax extended attribute > 1MB"},
      {"99999999999999999999 a=b\n", -1, "", "", "Rejecting pax extended attribute > 1MB"},
      {"99 path=short\n", -1, "", "", "Ignoring malformed pax extended attribute"},
      {"0 \n", -1, "", "", "Ignoring malformed pax extended attribute"},
      {"8 a=bc\nX", -1, "", "", "Ignoring malformed pax extended attribute"},
      {"12345", -1, "", "", "Ignoring malformed pax extended attribute"},
      {"7 abcd\n", -1, "", "", "Invalid pax extended attributes"},
      {"6 =ab\n", -1, "", "", "Ignoring pax extended attribute with an empty key"},
  };
  for (const auto &c : cases) {
    std::string_view rest = c.body, key, value;
    // Starts as null so that a failure which sets no message is caught by the assertion below,
    // before a std::string is built from the pointer.
    const char *message = nullptr;
    int r = pax_next_record(rest, key, value, message);
    EXPECT_EQ(r, c.status) << c.body;
    if (r == 1) {
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(value, c.value);
    }
    if (r == -1) {
      ASSERT_NE(message, nullptr) << c.body;
      EXPECT_EQ(std::string(message), c.message) << c.body;
    }
  }
}

TEST(PaxRecord, SequenceOfRecords) {
  // The text needs a named string because rest only views it; a temporary would be gone before the
  // first call. The two records are "9 path=a\n" and "11 size=12\n".
  std::string body = tar_test::pax_record("path", "a") + tar_test::pax_record("size", "12");
  std::string_view rest = body, key, value;
  const char *message = nullptr;
  ASSERT_EQ(pax_next_record(rest, key, value, message), 1);
  EXPECT_EQ(key, "path");
  ASSERT_EQ(pax_next_record(rest, key, value, message), 1);
  EXPECT_EQ(value, "12");
  // Two successful calls must have used up rest, so the third reports the end with 0.
  EXPECT_EQ(pax_next_record(rest, key, value, message), 0);
}

TEST(PaxTime, SecondsAndFractions) {
  // Nanoseconds count forward from the seconds value even before the epoch, so -0.25 becomes -1 s
  // plus 750000000 ns. Seconds that overflow are clamped, but the fraction is kept.
  struct Case {
    std::string text;
    int64_t seconds;
    long nanoseconds;
  } const cases[] = {
      {"1234567890.123456789", 1234567890, 123456789},
      {"0", 0, 0},
      {"12.5", 12, 500000000},
      {"12.0000000019", 12, 1},  // digits past the ninth are dropped
      {"-5", -5, 0},
      {"-5.5", -6, 500000000},   // 5.5 s before the epoch
      {"-0.25", -1, 750000000},
      {"99999999999999999999.5", INT64_MAX, 500000000},
      {"", 0, 0},
  };
  for (const auto &c : cases) {
    // No row expects -99, so an output left unwritten shows up as a mismatch, even for empty text.
    int64_t s = -99;
    long ns = -99;
    pax_time(c.text, s, ns);
    EXPECT_EQ(s, c.seconds) << c.text;
    EXPECT_EQ(ns, c.nanoseconds) << c.text;
  }
}

TEST(PaxBase64, Decoding) {
  // Padding is optional: the six characters of "dGVzdA" carry 36 bits, which give four bytes with
  // the last 4 bits dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"dGVzdA==", "test"}, {"dGVzdA", "test"}, {"dGVz", "tes"}, {"dGU=", "te"},
      {"d G\nV z", "tes"},  // characters outside the alphabet are skipped
      {"dGVz_dGVz", "tes"},  // '_' ends the data
      {"", ""}, {"AAEC/w==", std::string("\0\1\2\xff", 4)}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto &[text, expected] : cases) EXPECT_EQ(pax_base64_decode(text), expected) << text;
}

TEST(PaxXattrName, PercentEscapes) {
  std::string out;
  EXPECT_TRUE(pax_xattr_name_decode("user%2Ename", out));
  EXPECT_EQ(out, "user.name");
  // Hex digits work in either case. An escape with bad digits or cut off by the end of the text is
  // kept literally.
  EXPECT_TRUE(pax_xattr_name_decode("a%2eb%zz%4", out));
  EXPECT_EQ(out, "a.b%zz%4");
  EXPECT_TRUE(pax_xattr_name_decode("100%", out));
  EXPECT_EQ(out, "100%");
  // An escape that decodes to NUL fails the whole name, unlike a malformed one.
  EXPECT_FALSE(pax_xattr_name_decode("user.a%00b", out));
}

TEST(PaxSparseMap, Pairs) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  EXPECT_TRUE(pax_sparse_map_parse("0,10,100,5", pairs));
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{{0, 10}, {100, 5}}));
  // Cleared before each parse so that the expected list holds only that call's pairs.
  pairs.clear();
  EXPECT_TRUE(pax_sparse_map_parse(",7", pairs));  // an empty element counts as 0
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{{0, 7}}));
  pairs.clear();
  EXPECT_FALSE(pax_sparse_map_parse("0,10,x,5", pairs));
  // Pairs read ahead of the bad element stay in the list, so only the return value tells a caller
  // that the map is incomplete.
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{{0, 10}}));
  pairs.clear();
  EXPECT_TRUE(pax_sparse_map_parse("99999999999999999999999,1", pairs));
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{{INT64_MAX, 1}}));
  pairs.clear();
  EXPECT_FALSE(pax_sparse_map_parse("-1,5", pairs));
}

TEST(PaxUtf8ToWide, Decoding) {
  std::vector<wchar_t> out;
  ASSERT_TRUE(pax_utf8_to_wide("user:\xc3\xa9l\xc3\xa8ve:rw-", out));
  // Building the wstring from a bare pointer relies on the decoder ending its output with a NUL.
  // It also stops at the first one, so the next case checks only the text before the embedded NUL.
  EXPECT_EQ(std::wstring(out.data()), L"user:\u00e9l\u00e8ve:rw-");
  ASSERT_TRUE(pax_utf8_to_wide(std::string("ab\0cd", 5), out));
  EXPECT_EQ(std::wstring(out.data()), L"ab");
  // Only the lead byte turns into '?'; the '(' after it is not swallowed and is decoded as itself.
  ASSERT_TRUE(pax_utf8_to_wide("a\xc3(b", out));  // bad continuation byte
  EXPECT_EQ(std::wstring(out.data()), L"a?(b");
  EXPECT_FALSE(pax_utf8_to_wide("a\x80", out));    // stray continuation as lead
  EXPECT_FALSE(pax_utf8_to_wide("a\xe2\x82", out));  // truncated
  EXPECT_FALSE(pax_utf8_to_wide("\xff", out));
  // This has to come before the 5000-character call, whose output would need more room than 1024
  // anyway.
  EXPECT_GE(out.capacity(), 1024u);
  std::string long_text(5000, 'a');
  ASSERT_TRUE(pax_utf8_to_wide(long_text, out));
  EXPECT_EQ(std::wcslen(out.data()), 5000u);
}

}  // namespace
