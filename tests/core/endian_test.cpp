// Byte-order helpers round-trip and place bytes in the documented order.
#include <gtest/gtest.h>

#include <cstring>

#include "core/tote_endian.h"

namespace {

// Known bytes are decoded at 16, 32 and 64 bits in both orders, and encoded values are checked by
// comparing bytes or decoding them again.
TEST(Endian, DecodeAndEncodeUnaligned) {
  unsigned char bytes[9] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const unsigned char *p = bytes + 1;  // deliberately unaligned
  EXPECT_EQ(tote_be16dec(p), 0x0102u);
  EXPECT_EQ(tote_le16dec(p), 0x0201u);
  EXPECT_EQ(tote_be32dec(p), 0x01020304u);
  EXPECT_EQ(tote_le32dec(p), 0x04030201u);
  EXPECT_EQ(tote_be64dec(p), 0x0102030405060708ULL);
  EXPECT_EQ(tote_le64dec(p), 0x0807060504030201ULL);

  unsigned char out[9] = {};
  tote_be64enc(out + 1, 0x0102030405060708ULL);
  EXPECT_EQ(std::memcmp(out + 1, p, 8), 0);
  tote_le64enc(out + 1, 0x0807060504030201ULL);
  EXPECT_EQ(std::memcmp(out + 1, p, 8), 0);
  tote_be32enc(out + 1, 0xA1B2C3D4u);
  EXPECT_EQ(out[1], 0xA1);
  EXPECT_EQ(out[4], 0xD4);
  tote_le32enc(out + 1, 0xA1B2C3D4u);
  EXPECT_EQ(out[1], 0xD4);
  EXPECT_EQ(out[4], 0xA1);
  tote_be16enc(out, 0xBEEF);
  EXPECT_EQ(tote_be16dec(out), 0xBEEFu);
  tote_le16enc(out, 0xBEEF);
  EXPECT_EQ(out[0], 0xEF);
  EXPECT_EQ(tote_le16dec(out), 0xBEEFu);
  // Every byte here has its top bit set, so a decoder that widened signed chars without masking
  // would smear ones over the higher bytes and miss the expected value.
  EXPECT_EQ(tote_be64dec("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE"), 0xFFFFFFFFFFFFFFFEULL);
}

}  // namespace
