// The gzip, bzip2, xz, lzma and compress stages: every stage with every
// tar format round-trips through our reader and is accepted by the peer
// tool; padding and last-block rules; the gzip wrapper; levels; client
// writers that take less than offered or fail; the stage's error paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zlib.h>

#include "filters_write_util.h"

using namespace filters_write;
using tote_test::TempDir;
using tote_test::read_file;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::write_file;

namespace {

struct Stage {
  const char* name;
  int (*setter)(tote*);
  int code;
  const char* test_command;     // peer integrity check, file appended
  const char* decode_command;   // peer decompression to stdout, file appended
  // Zero padding after the stream, written on devices only: ignored by
  // the peer (gzip, bzip2, xz), decoded as NUL bytes (compress), or not
  // written at all (lzma, whose readers reject anything after the end of
  // the data).
  enum { kIgnored, kDecodedAsNuls, kNotPadded } padding;
};

const Stage kStages[] = {
    {"gzip", tote_write_set_compression_gzip, TOTE_COMPRESSION_GZIP, "gzip -t", "gzip -dc",
     Stage::kIgnored},
    {"bzip2", tote_write_set_compression_bzip2, TOTE_COMPRESSION_BZIP2, "bzip2 -t", "bzip2 -dc",
     Stage::kIgnored},
    {"xz", tote_write_set_compression_xz, TOTE_COMPRESSION_XZ, "xz -t", "xz -dc",
     Stage::kIgnored},
    {"lzma", tote_write_set_compression_lzma, TOTE_COMPRESSION_LZMA, "xz --format=lzma -t",
     "xz --format=lzma -dc", Stage::kNotPadded},
    {"compress", tote_write_set_compression_compress, TOTE_COMPRESSION_COMPRESS,
     "compress -dc >/dev/null", "compress -dc", Stage::kDecodedAsNuls},
    {"zstd", tote_write_set_compression_zstd, TOTE_COMPRESSION_ZSTD, "zstd -q -t", "zstd -q -dc",
     Stage::kIgnored},
    {"lz4", tote_write_set_compression_lz4, TOTE_COMPRESSION_LZ4, "lz4 -q -t", "lz4 -q -dc",
     Stage::kIgnored},
};

const Stage& stage(const std::string& name) {
  for (const Stage& s : kStages)
    if (name == s.name) return s;
  throw std::runtime_error("no stage " + name);
}

Configure setter_of(const Stage& s) { return [&s](tote* a) { return s.setter(a); }; }

std::string uncompressed_archive(int format_code, const std::vector<Member>& members) {
  Sink sink;
  WriteSettings settings;
  settings.format_code = format_code;
  EXPECT_EQ(write_members(sink, tote_write_set_compression_none, members, settings), TOTE_OK);
  return sink.bytes;
}

// Decompresses with the peer tool.
std::string peer_decode(const Stage& s, const std::string& compressed) {
  TempDir dir;
  write_file(dir / "in", compressed);
  auto r = sh(std::string(s.decode_command) + " " + shell_quote(dir / "in"));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

const int kTarFormats[] = {TOTE_FORMAT_TAR_USTAR, TOTE_FORMAT_TAR_PAX_INTERCHANGE,
                           TOTE_FORMAT_TAR_PAX_RESTRICTED};

// ---- Every stage, every tar format ------------------------------------

TEST(StageStreams, EveryStageAndTarFormatRoundTripsAndPeersAccept) {
  const auto members = sample_members();
  for (const Stage& s : kStages) {
    for (int format : kTarFormats) {
      SCOPED_TRACE(std::string(s.name) + " format " + std::to_string(format));
      Sink sink;
      WriteSettings settings;
      settings.format_code = format;
      ASSERT_EQ(write_members(sink, setter_of(s), members, settings), TOTE_OK);

      int compression = -1;
      EXPECT_EQ(read_members(sink.bytes, &compression), members);
      EXPECT_EQ(compression, s.code);

      TempDir dir;
      write_file(dir / "a", sink.bytes);
      auto t = sh(std::string(s.test_command) + " " + shell_quote(dir / "a"));
      EXPECT_EQ(t.status, 0) << t.err;

      // The tar stream inside is our uncompressed archive, zero-padded to
      // whole 10240-byte blocks, and GNU tar reads it.
      std::string plain = uncompressed_archive(format, members);
      std::string decoded = peer_decode(s, sink.bytes);
      ASSERT_EQ(decoded.size() % 10240, 0u);
      ASSERT_GE(decoded.size(), plain.size());
      EXPECT_TRUE(decoded.compare(0, plain.size(), plain) == 0);
      EXPECT_EQ(decoded.find_first_not_of('\0', plain.size()), std::string::npos);
      write_file(dir / "a.tar", decoded);
      auto list = sh("tar -tf " + shell_quote(dir / "a.tar"));
      EXPECT_EQ(list.status, 0) << list.err;
      EXPECT_EQ(list.out, "small.txt\nempty\ndir/big.bin\ndir/noise.bin\n");
    }
  }
}

// The two newest stages with the cpio writers as well: our reader and the
// peer tool with GNU cpio behind it read the members back.
TEST(StageStreams, ZstdAndLz4WithCpioFormats) {
  const auto members = sample_members();
  for (const char* name : {"zstd", "lz4"}) {
    const Stage& s = stage(name);
    for (int format : {TOTE_FORMAT_CPIO_POSIX, TOTE_FORMAT_CPIO_SVR4_NOCRC}) {
      SCOPED_TRACE(std::string(name) + " format " + std::to_string(format));
      Sink sink;
      WriteSettings settings;
      settings.format_code = format;
      ASSERT_EQ(write_members(sink, setter_of(s), members, settings), TOTE_OK);
      int compression = -1;
      EXPECT_EQ(read_members(sink.bytes, &compression), members);
      EXPECT_EQ(compression, s.code);
      TempDir dir;
      write_file(dir / "a", sink.bytes);
      auto list = sh(std::string(s.decode_command) + " " + shell_quote(dir / "a") +
                     " | cpio --quiet -it");
      EXPECT_EQ(list.status, 0) << list.err;
      EXPECT_EQ(list.out, "small.txt\nempty\ndir/big.bin\ndir/noise.bin\n");
    }
  }
}

// Output reaches the client only in whole blocks, except the last: a
// callback sink is no device, so the compressed stream ends where its data
// ends whatever the last-block rule says (the rule for devices is tested
// in tests/write).
TEST(StageStreams, BlocksAndLastBlockPadding) {
  const std::vector<Member> members = {{"f", sample_data(50000)}};
  struct Case {
    int bytes_in_last_block;
    int block;
  };
  const Case cases[] = {{1, 1024}, {-1, 1024}, {0, 4096}, {512, 10240}, {512, 700}};
  for (const Stage& s : kStages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + " last=" + std::to_string(c.bytes_in_last_block) +
                   " block=" + std::to_string(c.block));
      Sink sink;
      WriteSettings settings;
      settings.bytes_per_block = c.block;
      settings.bytes_in_last_block = c.bytes_in_last_block;
      ASSERT_EQ(write_members(sink, setter_of(s), members, settings), TOTE_OK);
      ASSERT_FALSE(sink.calls.empty());
      for (size_t i = 0; i + 1 < sink.calls.size(); ++i)
        EXPECT_EQ(sink.calls[i], static_cast<size_t>(c.block));
      size_t last = sink.calls.back();
      EXPECT_LE(last, static_cast<size_t>(c.block));
      EXPECT_EQ(read_members(sink.bytes), members);
      std::string decoded = peer_decode(s, sink.bytes);
      EXPECT_EQ(decoded.size() % c.block, 0u);
    }
  }
}

// The tar writers ask for the uncompressed stream to be padded to whole
// blocks; a raw stream without that flag is compressed as it stands.
TEST(StageStreams, UncompressedPaddingToWholeBlocks) {
  for (const Stage& s : kStages) {
    SCOPED_TRACE(s.name);
    Sink sink;
    WriteHandle a(tote_write_new());
    ASSERT_EQ(tote_write_set_format_ustar(a.get()), TOTE_OK);
    ASSERT_EQ(s.setter(a.get()), TOTE_OK);
    tote_write_set_bytes_in_last_block(a.get(), 1);
    ASSERT_EQ(tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr), TOTE_OK);
    Entry e(tote_entry_new());
    tote_entry_copy_pathname(e.get(), "f");
    tote_entry_set_filetype(e.get(), AE_IFREG);
    tote_entry_set_size(e.get(), 10241 - 512 - 1024);
    ASSERT_EQ(tote_write_header(a.get(), e.get()), TOTE_OK);
    std::string data(10241 - 512 - 1024, 'x');
    ASSERT_EQ(tote_write_data(a.get(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    ASSERT_EQ(tote_write_close(a.get()), TOTE_OK);
    // 512 header + 8705 data (padded to 9216) + 1024 end = 10752: padded
    // to 20480 by the stage.
    EXPECT_EQ(peer_decode(s, sink.bytes).size(), 20480u);
    EXPECT_EQ(tote_position_uncompressed(a.get()), 10752);
    EXPECT_EQ(tote_position_compressed(a.get()), static_cast<int64_t>(sink.bytes.size()));
  }
}

// An archive without entries is its end marker, padded to one block.
TEST(StageStreams, EmptyArchiveIsOneEndBlockPadded) {
  for (const Stage& s : kStages) {
    SCOPED_TRACE(s.name);
    Sink sink;
    ASSERT_EQ(write_members(sink, setter_of(s), {}), TOTE_OK);
    std::string decoded = peer_decode(s, sink.bytes);
    EXPECT_EQ(decoded, std::string(10240, '\0'));
  }
}

// ---- gzip wrapper --------------------------------------------------------

TEST(GzipStage, HeaderAndTrailerFields) {
  Sink sink;
  const std::vector<Member> members = {{"f", sample_data(5000)}};
  time_t before = time(nullptr);
  ASSERT_EQ(write_members(sink, tote_write_set_compression_gzip, members), TOTE_OK);
  time_t after = time(nullptr);
  const std::string& z = sink.bytes;
  ASSERT_GT(z.size(), 18u);
  EXPECT_EQ(z.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  uint32_t mtime = 0, crc = 0, isize = 0;
  for (int i = 3; i >= 0; --i) mtime = mtime << 8 | static_cast<unsigned char>(z[4 + i]);
  EXPECT_GE(mtime, static_cast<uint32_t>(before));
  EXPECT_LE(mtime, static_cast<uint32_t>(after));
  EXPECT_EQ(z[8], '\0');
  EXPECT_EQ(z[9], '\x03');
  // bytes_in_last_block 1: the file ends right after the trailer.
  for (int i = 3; i >= 0; --i) isize = isize << 8 | static_cast<unsigned char>(z[z.size() - 4 + i]);
  for (int i = 3; i >= 0; --i) crc = crc << 8 | static_cast<unsigned char>(z[z.size() - 8 + i]);
  std::string decoded = peer_decode(stage("gzip"), z);
  EXPECT_EQ(isize, decoded.size());
  EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(decoded.data()),
                       static_cast<uInt>(decoded.size())));
}

// Whatever the block size, the 8-byte trailer arrives whole, also when
// fewer than 8 bytes are free after the deflate data: then the trailer is
// split between the last full block and a short final one.
TEST(GzipStage, TrailerSplitAcrossTheLastTwoBlocks) {
  const std::vector<Member> members = {{"f", sample_data(3000, 9)}};
  int split = 0;
  for (int block = 100; block < 1100 && split < 4; ++block) {
    Sink sink;
    WriteSettings settings;
    settings.bytes_per_block = block;
    ASSERT_EQ(write_members(sink, tote_write_set_compression_gzip, members, settings), TOTE_OK);
    if (sink.calls.size() < 2 || sink.calls.back() >= 8) continue;
    SCOPED_TRACE(block);
    ++split;
    EXPECT_EQ(sink.calls[sink.calls.size() - 2], static_cast<size_t>(block));
    EXPECT_EQ(read_members(sink.bytes), members);
    TempDir dir;
    write_file(dir / "a.gz", sink.bytes);
    EXPECT_EQ(sh("gzip -t " + shell_quote(dir / "a.gz")).status, 0);
  }
  EXPECT_GT(split, 0) << "no block size left fewer than 8 bytes for the trailer";
}

TEST(GzipStage, BlockSizeBelowTenFailsAtOpen) {
  WriteHandle a(tote_write_new());
  tote_write_set_format_ustar(a.get());
  tote_write_set_compression_gzip(a.get());
  tote_write_set_bytes_per_block(a.get(), 9);
  Sink sink;
  EXPECT_EQ(tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr), TOTE_FATAL);
  EXPECT_STREQ(tote_error_string(a.get()), "GZip compressor requires a minimum 10 byte block size");
  tote_write_close(a.get());
  EXPECT_TRUE(sink.bytes.empty());
}

TEST(CompressStage, BlockSizeBelowFourFailsAtOpen) {
  WriteHandle a(tote_write_new());
  tote_write_set_format_ustar(a.get());
  tote_write_set_compression_compress(a.get());
  tote_write_set_bytes_per_block(a.get(), 3);
  Sink sink;
  EXPECT_EQ(tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr), TOTE_FATAL);
  EXPECT_STREQ(tote_error_string(a.get()), "Can't write Compress header as single block");
}

// ---- Levels --------------------------------------------------------------

std::string compressed_with(const Stage& s, const std::string& options,
                            const std::vector<Member>& members) {
  Sink sink;
  WriteSettings settings;
  settings.options = options;
  EXPECT_EQ(write_members(sink, setter_of(s), members, settings), TOTE_OK);
  return sink.bytes;
}

TEST(StageLevels, LevelsChangeTheOutput) {
  const std::vector<Member> members = {{"f", sample_data(400000, 5)}};
  for (const char* name : {"gzip", "bzip2", "xz", "lzma"}) {
    SCOPED_TRACE(name);
    const Stage& s = stage(name);
    std::string low = compressed_with(s, "compression-level=1", members);
    std::string high = compressed_with(s, std::string(name) + ":compression-level=9", members);
    EXPECT_EQ(read_members(low), members);
    EXPECT_EQ(read_members(high), members);
    EXPECT_NE(low.substr(10), high.substr(10));
    EXPECT_LT(high.size(), low.size());
  }
  // gzip level 0 stores: bigger than the input's compressible part.
  std::string stored = compressed_with(stage("gzip"), "compression-level=0", members);
  EXPECT_GT(stored.size(), 400000u);
  EXPECT_EQ(read_members(stored), members);
}

TEST(StageLevels, ClampedLevels) {
  const std::vector<Member> members = {{"f", sample_data(20000, 2)}};
  // bzip2 0 is taken as 1: the stream header names the block size.
  EXPECT_EQ(compressed_with(stage("bzip2"), "compression-level=0", members).substr(0, 4), "BZh1");
  EXPECT_EQ(compressed_with(stage("bzip2"), "", members).substr(0, 4), "BZh9");
  // xz and lzma 7-9 are taken as 6, the default.
  for (const char* name : {"xz", "lzma"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(compressed_with(stage(name), "compression-level=9", members),
              compressed_with(stage(name), "", members));
    EXPECT_NE(compressed_with(stage(name), "compression-level=0", members),
              compressed_with(stage(name), "", members));
  }
}

TEST(StageLevels, BadOptionsWarnAndChangeNothing) {
  const char* bad[] = {"compression-level=10", "!compression-level", "compression-level=x",
                       "level=3"};
  for (const char* name : {"gzip", "bzip2", "xz", "lzma"}) {
    for (const char* option : bad) {
      SCOPED_TRACE(std::string(name) + " " + option);
      WriteHandle a(tote_write_new());
      ASSERT_EQ(stage(name).setter(a.get()), TOTE_OK);
      EXPECT_EQ(tote_write_set_compressor_options(a.get(), option), TOTE_WARN);
      EXPECT_NE(std::string(tote_error_string(a.get())).find("Unsupported option"),
                std::string::npos);
    }
  }
  // compress has no options at all.
  WriteHandle a(tote_write_new());
  ASSERT_EQ(tote_write_set_compression_compress(a.get()), TOTE_OK);
  EXPECT_EQ(tote_write_set_compressor_options(a.get(), "compression-level=1"), TOTE_WARN);
}

// ---- Client writers --------------------------------------------------------

TEST(StageClient, ShortWritesAreCompleted) {
  const auto members = sample_members();
  for (const Stage& s : kStages) {
    SCOPED_TRACE(s.name);
    Sink sink;
    sink.max_per_call = 777;
    WriteSettings settings;
    settings.bytes_in_last_block = -1;
    ASSERT_EQ(write_members(sink, setter_of(s), members, settings), TOTE_OK);
    EXPECT_EQ(read_members(sink.bytes), members);
    EXPECT_EQ(*std::max_element(sink.calls.begin(), sink.calls.end()), 777u);
  }
}

TEST(StageClient, FailingWriterIsFatal) {
  for (const Stage& s : kStages) {
    SCOPED_TRACE(s.name);
    // First call fails: a full buffer during the data, or the last block.
    for (int fail_on : {0, 2}) {
      Sink sink;
      sink.fail_on_call = fail_on;
      WriteHandle a(tote_write_new());
      tote_write_set_format_ustar(a.get());
      s.setter(a.get());
      tote_write_set_bytes_per_block(a.get(), 1024);
      ASSERT_EQ(tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr), TOTE_OK);
      Entry e(tote_entry_new());
      tote_entry_copy_pathname(e.get(), "f");
      tote_entry_set_filetype(e.get(), AE_IFREG);
      std::string data = noise(20000);
      tote_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
      ASSERT_EQ(tote_write_header(a.get(), e.get()), TOTE_OK);
      ssize_t n = tote_write_data(a.get(), data.data(), data.size());
      int closed = tote_write_close(a.get());
      EXPECT_TRUE(n < 0 || closed == TOTE_FATAL);
      EXPECT_EQ(closed, TOTE_FATAL);
    }
  }
}

TEST(StageClient, OpenerResultIsReturned) {
  for (const Stage& s : kStages) {
    SCOPED_TRACE(s.name);
    WriteHandle a(tote_write_new());
    tote_write_set_format_ustar(a.get());
    s.setter(a.get());
    Sink sink;
    auto refuse = [](tote* h, void*) {
      tote_set_error(h, EACCES, "opener refused");
      return TOTE_FATAL;
    };
    EXPECT_EQ(tote_write_open(a.get(), &sink, refuse, sink_write, nullptr), TOTE_FATAL);
    EXPECT_STREQ(tote_error_string(a.get()), "opener refused");
    tote_write_close(a.get());
    EXPECT_TRUE(sink.bytes.empty());
  }
}

// Names and codes, before open (set early by the setters) and after.
TEST(StageClient, CompressionCodesAndNames) {
  for (const Stage& s : kStages) {
    SCOPED_TRACE(s.name);
    WriteHandle a(tote_write_new());
    ASSERT_EQ(s.setter(a.get()), TOTE_OK);
    EXPECT_EQ(tote_compression(a.get()), s.code);
    EXPECT_STREQ(tote_compression_name(a.get()), s.name);
    WriteHandle b(tote_write_new());
    ASSERT_EQ(tote_write_set_compression_by_name(b.get(), s.name), TOTE_OK);
    EXPECT_EQ(tote_compression(b.get()), s.code);
    WriteHandle c(tote_write_new());
    ASSERT_EQ(tote_write_set_compression(c.get(), s.code), TOTE_OK);
    EXPECT_STREQ(tote_compression_name(c.get()), s.name);
  }
}

// ---- compress specifics ----------------------------------------------------

// The input as the only member of a ustar archive, compressed.
std::string compress_raw(const std::string& input, int bytes_in_last_block = 1) {
  Sink sink;
  WriteSettings settings;
  settings.bytes_in_last_block = bytes_in_last_block;
  EXPECT_EQ(write_members(sink, tote_write_set_compression_compress, {{"f", input}}, settings),
            TOTE_OK);
  return sink.bytes;
}

TEST(CompressStage, StreamsThePeerDecodes) {
  struct Case {
    const char* label;
    std::string data;
  };
  const Case cases[] = {
      {"one byte repeated (code equal to the next free code)", std::string(300000, 'a')},
      {"incompressible data past a full table (CLEAR)", noise(1500000)},
      {"text that fills the table and keeps compressing", sample_data(900000, 4)},
      {"width changes at 512, 1024, ...", sample_data(6000, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string z = compress_raw(c.data);
    EXPECT_EQ(z.substr(0, 3), std::string("\x1f\x9d\x90", 3));
    EXPECT_EQ(read_members(z), (std::vector<Member>{{"f", c.data}}));
    std::string decoded = peer_decode(stage("compress"), z);
    ASSERT_GE(decoded.size(), 512 + c.data.size());
    EXPECT_TRUE(decoded.compare(512, c.data.size(), c.data) == 0);
  }
}

// With no format writer nothing reaches the stage: the output is the bare
// stream header (compress) or an empty stream, unpadded on a callback sink
// whatever the last-block rule.
TEST(StageStreams, EmptyInputIsAnEmptyStream) {
  for (const Stage& s : kStages) {
    SCOPED_TRACE(s.name);
    for (int last : {1, -1}) {
      WriteHandle a(tote_write_new());
      s.setter(a.get());
      tote_write_set_bytes_per_block(a.get(), 512);
      tote_write_set_bytes_in_last_block(a.get(), last);
      Sink sink;
      ASSERT_EQ(tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr), TOTE_OK);
      ASSERT_EQ(tote_write_close(a.get()), TOTE_OK);
      if (s.code == TOTE_COMPRESSION_COMPRESS) {
        EXPECT_EQ(sink.bytes, std::string("\x1f\x9d\x90", 3));
      } else {
        EXPECT_LT(sink.bytes.size(), 512u);
      }
      EXPECT_EQ(peer_decode(s, sink.bytes), "");
    }
  }
}

TEST(CompressStage, UncompressedPositionIsCounted) {
  WriteHandle a(tote_write_new());
  tote_write_set_format_ustar(a.get());
  tote_write_set_compression_compress(a.get());
  Sink sink;
  ASSERT_EQ(tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr), TOTE_OK);
  Entry e(tote_entry_new());
  tote_entry_copy_pathname(e.get(), "f");
  tote_entry_set_filetype(e.get(), AE_IFREG);
  tote_entry_set_size(e.get(), 1000);
  ASSERT_EQ(tote_write_header(a.get(), e.get()), TOTE_OK);
  std::string data(1000, 'z');
  tote_write_data(a.get(), data.data(), data.size());
  ASSERT_EQ(tote_write_close(a.get()), TOTE_OK);
  EXPECT_EQ(tote_position_uncompressed(a.get()), 512 + 1024 + 1024);
  EXPECT_EQ(tote_position_compressed(a.get()), static_cast<int64_t>(sink.bytes.size()));
}

}  // namespace
