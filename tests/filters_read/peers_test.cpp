// Archives compressed or wrapped by the peers are read back with their
// exact content, whatever size of block the client hands out.
#include <gtest/gtest.h>

#include "filters_read_support.h"

using filters_test::read_all;
using filters_test::TarFixture;

namespace {

// Builds archives with outside tools and checks that the library returns the original files
// unchanged. Each PeerCase command runs through TarFixture::make, and read_all then decodes the
// output at three block sizes to compare names, contents and the reported compression. The RPM
// test assembles its package with a Python script, reads it through all filters, then through the
// rpm filter alone, and finally damages a header to see it refused. Commands run in the fixture
// directory, which holds x.tar and takes helper files such as p1 and p2.
struct PeerCase {
  const char *label;
  const char *command;  // run in the fixture directory; writes the archive to stdout
  const char *compression;
  int code;
};

// The expected name and code belong to the layer decoded last, the one directly around the tar:
// "gzip -c x.tar | uuencode -m x.tgz" expects gzip, not uu. Rows that split x.tar lose and repeat
// no byte, because tail counts from 1: head -c 7000 ends with byte 7000 and tail -c +7001 begins
// with the next.
const PeerCase kPeerCases[] = {
    {"gzip1", "gzip -1 -c x.tar", "gzip", TOTE_COMPRESSION_GZIP},
    {"gzip9", "gzip -9 -c x.tar", "gzip", TOTE_COMPRESSION_GZIP},
    {"gzipN", "gzip -N -c x.tar", "gzip", TOTE_COMPRESSION_GZIP},
    {"gzip_members", "head -c 7000 x.tar | gzip -c > p1 && tail -c +7001 x.tar | gzip -9 -c > p2 && cat p1 p2",
     "gzip", TOTE_COMPRESSION_GZIP},
    {"gzip_zero_padding", "gzip -c x.tar; head -c 3000 /dev/zero", "gzip", TOTE_COMPRESSION_GZIP},
    {"bzip2", "bzip2 -c x.tar", "bzip2", TOTE_COMPRESSION_BZIP2},
    {"bzip2_streams", "head -c 9000 x.tar | bzip2 -c > p1 && tail -c +9001 x.tar | bzip2 -1 -c > p2 && cat p1 p2",
     "bzip2", TOTE_COMPRESSION_BZIP2},
    {"xz", "xz -c x.tar", "xz", TOTE_COMPRESSION_XZ},
    {"xz_streams", "head -c 5000 x.tar | xz -c > p1 && tail -c +5001 x.tar | xz -c > p2 && cat p1 p2",
     "xz", TOTE_COMPRESSION_XZ},
    {"lzma", "xz --format=lzma -c x.tar", "lzma", TOTE_COMPRESSION_LZMA},
    {"compress", "compress -c x.tar", "compress (.Z)", TOTE_COMPRESSION_COMPRESS},
    {"compress_b10", "compress -b 10 -c x.tar", "compress (.Z)", TOTE_COMPRESSION_COMPRESS},
    {"compress_b12", "compress -b 12 -c x.tar", "compress (.Z)", TOTE_COMPRESSION_COMPRESS},
    {"uuencode", "uuencode x.tar x.tar", "uu", TOTE_COMPRESSION_UU},
    {"uuencode_base64", "uuencode -m x.tar x.tar", "uu", TOTE_COMPRESSION_UU},
    {"uuencode_mail_header",
     "printf 'From: someone\\nSubject: the archive\\n\\n'; uuencode x.tar x.tar; echo bye",
     "uu", TOTE_COMPRESSION_UU},
    {"uuencode_crlf", "uuencode -m x.tar x.tar | sed 's/$/\\r/'", "uu", TOTE_COMPRESSION_UU},
    {"uuencode_lone_cr", "uuencode x.tar x.tar | tr '\\n' '\\r'", "uu", TOTE_COMPRESSION_UU},
    {"uuencode_two_blocks",
     "head -c 7000 x.tar > p1 && tail -c +7001 x.tar > p2 && uuencode p1 p1 && echo between && uuencode -m p2 p2",
     "uu", TOTE_COMPRESSION_UU},
    {"zstd", "zstd -q -c x.tar", "zstd", TOTE_COMPRESSION_ZSTD},
    {"zstd19_piped", "zstd -q -19 -c < x.tar", "zstd", TOTE_COMPRESSION_ZSTD},
    {"zstd_long", "zstd -q --long=27 -c < x.tar", "zstd", TOTE_COMPRESSION_ZSTD},
    {"zstd_frames", "head -c 7000 x.tar | zstd -q -c && tail -c +7001 x.tar | zstd -q -3 -c",
     "zstd", TOTE_COMPRESSION_ZSTD},
    // Skippable frames (magic 50 2A 4D 18, length 5) first, between and last.
    {"zstd_skippable",
     "s() { printf '\\120\\052\\115\\030\\005\\000\\000\\000hello'; }; s; head -c 9000 x.tar | zstd -q -c; s; "
     "tail -c +9001 x.tar | zstd -q -c; s",
     "zstd", TOTE_COMPRESSION_ZSTD},
    {"zstd_zero_padding", "zstd -q -c x.tar; head -c 3000 /dev/zero", "zstd", TOTE_COMPRESSION_ZSTD},
    {"lz4", "lz4 -q -c x.tar", "lz4", TOTE_COMPRESSION_LZ4},
    {"lz4_hc", "lz4 -q -9 -c < x.tar", "lz4", TOTE_COMPRESSION_LZ4},
    {"lz4_small_dependent_blocks", "lz4 -q -B4 -BD -c x.tar", "lz4", TOTE_COMPRESSION_LZ4},
    {"lz4_block_checksums_content_size", "lz4 -q -B5 -BX --content-size -c x.tar", "lz4",
     TOTE_COMPRESSION_LZ4},
    {"lz4_legacy", "lz4 -q -l -c x.tar", "lz4", TOTE_COMPRESSION_LZ4},
    {"lz4_frames_and_legacy",
     "head -c 7000 x.tar | lz4 -q -c && tail -c +7001 x.tar | head -c 5000 | lz4 -q -l -c && "
     "tail -c +12001 x.tar | lz4 -q -c",
     "lz4", TOTE_COMPRESSION_LZ4},
    {"lz4_skippable",
     "s() { printf '\\132\\052\\115\\030\\005\\000\\000\\000hello'; }; s; lz4 -q -c x.tar; s",
     "lz4", TOTE_COMPRESSION_LZ4},
    // Stacked layers: each is detected in its own round.
    {"uu_gzip", "gzip -c x.tar | uuencode -m x.tgz", "gzip", TOTE_COMPRESSION_GZIP},
    {"gzip_uu_bzip2", "bzip2 -c x.tar | uuencode y | gzip -c", "bzip2", TOTE_COMPRESSION_BZIP2},
};

class PeerArchives : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerArchives, ReadWithExactContent) {
  TarFixture fixture;
  std::string archive = fixture.make(GetParam().command);
  // make records a failed command but goes on, so an empty result ends the test here.
  ASSERT_FALSE(archive.empty());
  // A block of 1 << 20 bytes takes in the whole archive at once, while 37 splits headers, encoded
  // lines and compressed data at uneven places.
  for (size_t read_size : {size_t{10240}, size_t{1} << 20, size_t{37}}) {
    SCOPED_TRACE("read size " + std::to_string(read_size));
    auto result = read_all(archive, read_size);
    EXPECT_EQ(result.status, TOTE_OK) << result.error;
    EXPECT_EQ(result.compression, GetParam().compression);
    EXPECT_EQ(result.compression_code, GetParam().code);
    EXPECT_EQ(result.entries, fixture.expected);
  }
}

// Labels become part of the test names, which GoogleTest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Filters, PeerArchives, ::testing::ValuesIn(kPeerCases),
                         [](const auto &info) { return std::string(info.param.label); });

// An RPM package: lead, signature header (padded to 8 bytes), package
// header, then a gzip payload holding the tar.
const char kRpmGenerator[] = R"PY(
import struct, sys
def header(entries, data):
    index = b''.join(struct.pack('>IIII', tag, typ, off, cnt) for tag, typ, off, cnt in entries)
    return b'\x8e\xad\xe8\x01' + b'\0' * 4 + struct.pack('>II', len(entries), len(data)) + index + data
lead = b'\xed\xab\xee\xdb' + bytes([3, 0]) + struct.pack('>H', 0) + struct.pack('>H', 1)
lead += b'pkg-1.0'.ljust(66, b'\0') + struct.pack('>HH', 1, 5) + b'\0' * 16
assert len(lead) == 96
sig = header([(1000, 4, 0, 1), (1004, 7, 4, 9)], struct.pack('>I', 1234) + b'abcdefghi')
sig += b'\0' * ((8 - len(sig) % 8) % 8)
main = header([(1000, 6, 0, 1), (1001, 6, 8, 1)], b'pkg\0\0\0\0\0' + b'1.0\0')
payload = open(sys.argv[1], 'rb').read()
sys.stdout.buffer.write(lead + sig + main + payload)
)PY";

TEST(RpmWrapper, YieldsThePayloadForTheNextRound) {
  TarFixture fixture;
  tote_test::write_file(fixture.dir / "rpm.py", kRpmGenerator);
  // Run for the file it writes; its standard output is empty.
  fixture.make("gzip -c x.tar > payload.gz");
  // The signature header takes 16 bytes of preamble, 32 of index and 13 of data, 61 in all, so the
  // script adds 3 zeros to reach 64. With the 96-byte lead before it and the unpadded 60-byte
  // package header after it, the payload begins at offset 220.
  std::string rpm = fixture.make("python3 rpm.py payload.gz");
  // At 5 bytes a block, the lead and both headers arrive in many pieces.
  for (size_t read_size : {size_t{10240}, size_t{5}}) {
    auto result = read_all(rpm, read_size);
    EXPECT_EQ(result.status, TOTE_OK) << result.error;
    // Unwrapping gives a gzip stream that the next round detects, so the reported name is no
    // longer rpm.
    EXPECT_EQ(result.compression, "gzip");
    EXPECT_EQ(result.entries, fixture.expected);
  }
  // The wrapper alone yields exactly the payload bytes.
  auto only_rpm = [](struct tote *a) { tote_read_support_compression_rpm(a); };
  struct tote *a = tote_read_new();
  // With no gzip filter registered the chain ends at the rpm layer, leaving the payload
  // compressed.
  only_rpm(a);
  tote_read_support_format_all(a);
  ASSERT_EQ(tote_read_open_memory2(a, rpm.data(), rpm.size(), 300), TOTE_OK);
  EXPECT_STREQ(tote_compression_name(a), "rpm");
  auto *top = static_cast<tote_read *>(a)->filter;
  std::string payload;
  for (;;) {
    ssize_t avail = 0;
    // Asks for at least one byte and learns from avail how many are ready.
    const void *p = __tote_read_filter_ahead(top, 1, &avail);
    if (p == nullptr) break;
    payload.append(static_cast<const char *>(p), avail);
    // Consuming exactly what was copied moves the stream on; without it the next call would offer
    // the same bytes again.
    __tote_read_filter_consume(top, avail);
  }
  // The loop also ends on an error, and this comparison then fails on the missing bytes.
  EXPECT_EQ(payload, tote_test::read_file(fixture.dir / "payload.gz"));
  tote_read_finish(a);

  // A damaged first header is refused.
  std::string broken = rpm;
  // The lead fills offsets 0 to 95, so this overwrites the first byte of the signature header's
  // magic.
  broken[96] = 'X';
  auto result = read_all(broken);
  EXPECT_EQ(result.status, TOTE_FATAL);
  EXPECT_EQ(result.error, "Unrecoginized rpm header");
}

}  // namespace
