// The header checksum test must accept exactly the blocks a plain
// byte-by-byte reference accepts: the stored value equals the sum of the
// 512 bytes, with the chksum field counted as spaces, taken over unsigned
// bytes or over signed bytes.  Checked on random blocks and on blocks
// crafted to sit on the edges of both sums.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "read/tote_read_format_tar_private.h"

using namespace tar_reader;

namespace {

using Block = std::vector<unsigned char>;

bool reference_checksum_valid(const Block &block) {
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  int64_t stored = tar_atol8(reinterpret_cast<const char *>(block.data()) + 148, 8);
  return stored == unsigned_sum || stored == signed_sum;
}

struct Sums {
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
};

Sums sums_of(const Block &block) {
  Sums s;
  for (size_t i = 0; i < 512; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : block[i];
    s.unsigned_sum += c;
    s.signed_sum += static_cast<signed char>(c);
  }
  return s;
}

// Stores `value` in the chksum field: six octal digits, NUL and space, or
// for a negative value '-' and as many digits as it needs, NUL-terminated.
void store_checksum(Block &block, int64_t value) {
  char text[32];
  std::memset(block.data() + 148, 0, 8);
  if (value < 0) {
    int n = std::snprintf(text, sizeof text, "-%llo", static_cast<unsigned long long>(-value));
    ASSERT_LT(n, 8);
    std::memcpy(block.data() + 148, text, static_cast<size_t>(n));
  } else {
    int n = std::snprintf(text, sizeof text, "%06llo", static_cast<unsigned long long>(value));
    ASSERT_EQ(n, 6);
    std::memcpy(block.data() + 148, text, 6);
    block[155] = ' ';
  }
}

void expect_agrees(const Block &block, const std::string &what) {
  EXPECT_EQ(tar_checksum_valid(block.data()), reference_checksum_valid(block)) << what;
}

TEST(TarChecksumFast, AgreesWithReferenceOnRandomBlocks) {
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    Block block(512);
    // Mix of blocks: plain ASCII headers, blocks full of high bytes, and
    // fully random ones.
    const int kind = round % 3;
    for (auto &c : block) {
      int v = byte(rng);
      c = static_cast<unsigned char>(kind == 0 ? v % 0x60 + 0x20 : kind == 1 ? v | 0x80 : v);
    }
    const Sums s = sums_of(block);
    const int64_t choices[] = {s.unsigned_sum, s.signed_sum, s.unsigned_sum + 1,
                               s.signed_sum - 1, s.unsigned_sum - 256, s.signed_sum + 256};
    const int64_t pick = choices[round % 6];
    if (round % 7 != 0) store_checksum(block, pick);  // else keep the random bytes there
    expect_agrees(block, "round " + std::to_string(round));
    accepted += reference_checksum_valid(block) ? 1 : 0;
  }
  // The table above must exercise both outcomes in quantity.
  EXPECT_GT(accepted, 800);
  EXPECT_LT(accepted, 3500);
}

TEST(TarChecksumFast, CraftedEdges) {
  struct Case {
    const char *what;
    unsigned char fill;
    int64_t delta_from_unsigned;  // stored value relative to the unsigned sum
    bool use_signed;              // relative to the signed sum instead
    bool expected;
  };
  const Case cases[] = {
      {"zeros, unsigned", 0x00, 0, false, true},
      {"zeros, off by one", 0x00, 1, false, false},
      {"all 0x7f, unsigned", 0x7f, 0, false, true},
      {"all 0x80, unsigned", 0x80, 0, false, true},
      {"all 0x80, signed (negative)", 0x80, 0, true, true},
      {"all 0xff, signed (negative)", 0xff, 0, true, true},
      {"all 0xff, signed minus one", 0xff, -1, true, false},
      {"all 0xff, unsigned minus 256", 0xff, -256, false, false},
  };
  for (const auto &c : cases) {
    Block block(512, c.fill);
    const Sums s = sums_of(block);
    store_checksum(block, (c.use_signed ? s.signed_sum : s.unsigned_sum) + c.delta_from_unsigned);
    EXPECT_EQ(tar_checksum_valid(block.data()), c.expected) << c.what;
    expect_agrees(block, c.what);
  }

  // High bytes inside the chksum field itself must not leak into either
  // sum: the field is read as text, and here holds no digit at all.
  Block high_field(512, 0);
  std::memset(high_field.data() + 148, 0xff, 8);
  expect_agrees(high_field, "chksum field of 0xff bytes");
  EXPECT_FALSE(tar_checksum_valid(high_field.data()));

  // A field whose digits are followed by high bytes: the digits count.
  Block trailing(512, 0);
  const Sums s = sums_of(trailing);
  store_checksum(trailing, s.unsigned_sum);
  trailing[154] = 0x80;
  trailing[155] = 0xff;
  EXPECT_TRUE(tar_checksum_valid(trailing.data()));
  expect_agrees(trailing, "digits then high bytes");
}

}  // namespace
