// Damaged input behind every filter: truncation, a broken gzip trailer and
// garbage after each magic end in TOTE_FATAL with a message, never in a
// hang, a crash or a clean status.
#include <gtest/gtest.h>

#include "filters_read_support.h"

using filters_test::read_all;
using filters_test::TarFixture;

namespace {

// Feeds deliberately broken archives to the library and checks that the failure is reported. For
// each table row a fresh TarFixture runs the command, the Damage value picks how the result is
// altered, and read_all reads it at two block sizes. A second test uses decode_raw on cut streams
// to check that the bytes decoded before the failure are correct. The commands run at test time,
// so the compressors have to be installed.
enum class Damage { truncate_half, garbage_after_magic, flip_crc, flip_isize, flip_last };

struct DamageCase {
  const char *label;
  const char *command;
  Damage damage;
  size_t magic_length;   // bytes kept before the garbage
  const char *message;   // expected in the error text ("" = any)
};

// The ten bytes kept for gzip are its whole fixed header, so the garbage reaches the inflater
// instead of spoiling the recognition of the format.
const DamageCase kDamageCases[] = {
    {"gzip_truncated", "gzip -c x.tar", Damage::truncate_half, 0, "Truncated gzip input"},
    {"gzip_bad_crc", "gzip -c x.tar", Damage::flip_crc, 0, "gzip CRC mismatch"},
    {"gzip_bad_isize", "gzip -c x.tar", Damage::flip_isize, 0, "gzip length mismatch"},
    {"gzip_garbage", "gzip -c x.tar", Damage::garbage_after_magic, 10, "gzip decompression failed"},
    {"bzip2_truncated", "bzip2 -c x.tar", Damage::truncate_half, 0, "Truncated bzip2 input"},
    {"bzip2_garbage", "bzip2 -c x.tar", Damage::garbage_after_magic, 10, "bzip decompression failed"},
    {"xz_truncated", "xz -c x.tar", Damage::truncate_half, 0, "Truncated xz input"},
    {"xz_garbage", "xz -c x.tar", Damage::garbage_after_magic, 6, "Lzma library error"},
    {"lzma_truncated", "xz --format=lzma -c x.tar", Damage::truncate_half, 0, "Truncated lzma input"},
    {"lzma_garbage", "xz --format=lzma -c x.tar", Damage::garbage_after_magic, 13, ""},
    {"compress_garbage", "compress -c x.tar", Damage::garbage_after_magic, 3, ""},
    {"uu_truncated", "uuencode x.tar x.tar", Damage::truncate_half, 0, "Insufficient compressed data"},
    {"base64_truncated", "uuencode -m x.tar x.tar", Damage::truncate_half, 0, "Insufficient compressed data"},
    {"uu_garbage", "uuencode x.tar x.tar", Damage::garbage_after_magic, 400, "Insufficient compressed data"},
    {"zstd_truncated", "zstd -q -c x.tar", Damage::truncate_half, 0, "Truncated zstd input"},
    {"zstd_garbage", "zstd -q -c x.tar", Damage::garbage_after_magic, 4, ""},
    {"zstd_bad_checksum", "zstd -q -c x.tar", Damage::flip_last, 0, "checksum"},
    {"lz4_truncated", "lz4 -q -c x.tar", Damage::truncate_half, 0, "Truncated lz4 input"},
    {"lz4_garbage", "lz4 -q -c x.tar", Damage::garbage_after_magic, 7, ""},
    {"lz4_bad_checksum", "lz4 -q -c x.tar", Damage::flip_last, 0, "ontentChecksum"},
    {"lz4_legacy_truncated", "lz4 -q -l -c x.tar", Damage::truncate_half, 0, "Truncated lz4 input"},
    {"lz4_legacy_garbage", "lz4 -q -l -c x.tar", Damage::garbage_after_magic, 4, "lz4"},
};

// Needs no state of its own. Instantiated as Filters/DamagedInput, it stays apart from the plain
// DamagedInput test below.
class DamagedInput : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedInput, FailsWithMessage) {
  const DamageCase &c = GetParam();
  TarFixture fixture;
  std::string archive = fixture.make(c.command);
  switch (c.damage) {
    case Damage::truncate_half:
      archive.resize(archive.size() / 2);
      break;
    case Damage::garbage_after_magic: {
      std::string garbage;
      // The fixed seed gives the same garbage in every run. The top byte is taken below because
      // the low bits of such a generator repeat after short periods.
      uint32_t x = 99;
      for (int i = 0; i < 5000; i++) {
        x = x * 69069u + 1u;
        garbage.push_back(static_cast<char>(x >> 24));
      }
      archive = archive.substr(0, c.magic_length) + garbage;
      break;
    }
    case Damage::flip_crc:
      // The gzip trailer is the last eight bytes, CRC first and length second, so this touches
      // only the CRC.
      archive[archive.size() - 8] ^= 0x01;
      break;
    case Damage::flip_isize:
      // The CRC stays correct here, so it is the length check that has to report the damage.
      archive[archive.size() - 4] ^= 0x01;
      break;
    case Damage::flip_last:
      // The streams damaged this way end in a content checksum, so the data before it is intact.
      archive[archive.size() - 1] ^= 0x01;
      break;
  }
  for (size_t read_size : {size_t{10240}, size_t{333}}) {
    auto result = read_all(archive, read_size);
    // read_all folds failures from opening, reading and closing into one status, so trailer damage
    // found late counts too.
    EXPECT_EQ(result.status, TOTE_FATAL) << result.error;
    EXPECT_NE(result.error, "");
    EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, DamagedInput, ::testing::ValuesIn(kDamageCases),
                         [](const auto &info) { return std::string(info.param.label); });

// What was decoded before the input ended is handed over first (bzip2
// with 100k blocks, so its first block is complete).
TEST(DamagedInput, TruncatedStreamsDeliverWhatWasDecoded) {
  TarFixture fixture;
  // The zstd input is split into two frames after 100000 bytes, so the first is complete when the
  // archive is cut.
  for (const char *command : {"gzip -c x.tar", "bzip2 -1 -c x.tar", "xz -c x.tar",
                              "head -c 100000 x.tar | zstd -q -c; tail -c +100001 x.tar | zstd -q -c",
                              "lz4 -q -B4 -c x.tar"}) {
    SCOPED_TRACE(command);
    std::string archive = fixture.make(command);
    archive.resize(archive.size() * 3 / 4);
    auto raw = filters_test::decode_raw(archive);
    EXPECT_EQ(raw.status, TOTE_FATAL);
    // Guards the prefix comparison below, which an empty output would pass.
    EXPECT_GT(raw.output.size(), 16384u);
    EXPECT_EQ(raw.output, fixture.tar.substr(0, raw.output.size()));
  }
}

}  // namespace
