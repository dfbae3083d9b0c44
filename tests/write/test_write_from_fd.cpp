// Entry data taken from a descriptor (tote_write_data_from_fd): the
// archive must be byte for byte the one written with tote_write_data,
// whichever path the data takes (in-kernel copy, reads through the block
// buffer, the general read-and-hand-to-the-writer path), for every
// format that stores data verbatim and for those that do not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "write/tote_write_private.h"
#include "write_test_util.h"

using namespace write_test;
using tote_test::TempDir;
using tote_test::read_file;
using tote_test::write_file;

namespace {

// Data that is never all zeros and differs from block to block.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>((x >> 16) | 1);
  }
  return s;
}

enum class Sink { file, memory };

struct Config {
  const char *format = "ustar";
  int bytes_per_block = 10240;
  bool gzip = false;
  Sink sink = Sink::file;
};

// The file's data from `offset` on, one entry per size.
struct Source {
  std::string path;
  std::string data;
  off_t offset = 0;
};

std::string entry_name(size_t i) { return "f" + std::to_string(i); }

// Writes entries of the given sizes; data comes from `source` (the first
// size bytes after the offset) either through tote_write_data or through
// tote_write_data_from_fd.  Returns the archive.
std::string write_archive(const TempDir &dir, const Config &config,
                          const std::vector<size_t> &sizes, const Source &source, bool from_fd) {
  Handle a(tote_write_new());
  EXPECT_EQ(TOTE_OK, tote_write_set_format_by_name(a.get(), config.format));
  tote_write_set_bytes_per_block(a.get(), config.bytes_per_block);
  if (config.gzip) {
    EXPECT_EQ(TOTE_OK, tote_write_set_compression_gzip(a.get()));
  }
  std::string out = dir / (from_fd ? "fd.out" : "buffer.out");
  std::vector<unsigned char> memory(8 << 20);
  size_t used = 0;
  if (config.sink == Sink::file)
    EXPECT_EQ(TOTE_OK, tote_write_open_filename(a.get(), out.c_str()));
  else
    EXPECT_EQ(TOTE_OK, tote_write_open_memory(a.get(), memory.data(), memory.size(), &used));

  for (size_t i = 0; i < sizes.size(); ++i) {
    Entry e = make_file(entry_name(i), static_cast<int64_t>(sizes[i]));
    EXPECT_EQ(TOTE_OK, tote_write_header(a.get(), e.get()));
    std::string expected = source.data.substr(0, sizes[i]);
    if (from_fd) {
      int fd = open(source.path.c_str(), O_RDONLY);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(source.offset, lseek(fd, source.offset, SEEK_SET));
      EXPECT_EQ(static_cast<int64_t>(sizes[i]),
                tote_write_data_from_fd(a.get(), fd, static_cast<int64_t>(sizes[i])))
          << entry_name(i);
      EXPECT_EQ(source.offset + static_cast<off_t>(sizes[i]), lseek(fd, 0, SEEK_CUR));
      close(fd);
    } else if (!expected.empty()) {
      EXPECT_EQ(static_cast<ssize_t>(expected.size()),
                tote_write_data(a.get(), expected.data(), expected.size()));
    }
  }
  EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
  if (config.sink == Sink::memory) return std::string(memory.begin(), memory.begin() + used);
  return read_file(out);
}

const std::vector<size_t> kEdgeSizes = {0, 1, 511, 512, 10239, 10240, 10241, 3 * 10240 + 7,
                                        (3u << 20) + 5};

Source make_source(const TempDir &dir, off_t offset) {
  Source source;
  source.path = dir / "source";
  source.offset = offset;
  source.data = pattern((3u << 20) + 5, 7);
  write_file(source.path, std::string(static_cast<size_t>(offset), 'p') + source.data);
  return source;
}

const char *const kFormats[] = {"ustar", "pax", "newc", "odc", "argnu", "arbsd"};

}  // namespace

// Every verbatim format, block sizes on and off and odd, source offsets
// that let the kernel copy run (sink and source agree modulo a page) and
// ones that do not.
TEST(WriteFromFd, SameBytesAsWriteDataForEveryVerbatimFormat) {
  TempDir dir;
  for (off_t offset : {off_t{0}, off_t{512}, off_t{1000}}) {
    Source source = make_source(dir, offset);
    for (const char *format : kFormats) {
      for (int block : {10240, 0, 1000, 512}) {
        Config config;
        config.format = format;
        config.bytes_per_block = block;
        std::string expected = write_archive(dir, config, kEdgeSizes, source, false);
        std::string got = write_archive(dir, config, kEdgeSizes, source, true);
        ASSERT_EQ(expected.size(), got.size())
            << format << " block " << block << " offset " << offset;
        EXPECT_TRUE(expected == got) << format << " block " << block << " offset " << offset;
      }
    }
  }
}

// A single entry placed so that its data starts where the sink and the
// source agree modulo a page: the kernel copy must run and the result
// still match.
TEST(WriteFromFd, AlignedDataUsesTheKernelCopy) {
  TempDir dir;
  Source source = make_source(dir, 512);  // ustar data starts at 512
  Config config;
  std::vector<size_t> sizes = {(3u << 20) + 5};
  std::string expected = write_archive(dir, config, sizes, source, false);

  Handle a(tote_write_new());
  tote_write_set_format_ustar(a.get());
  std::string out = dir / "aligned.tar";
  ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), out.c_str()));
  Entry e = make_file(entry_name(0), static_cast<int64_t>(sizes[0]));
  ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), e.get()));
  int fd = open(source.path.c_str(), O_RDONLY);
  ASSERT_EQ(512, lseek(fd, 512, SEEK_SET));
  EXPECT_EQ(static_cast<int64_t>(sizes[0]),
            tote_write_data_from_fd(a.get(), fd, static_cast<int64_t>(sizes[0])));
  tote_write *w = tote_write_cast(a.get());
  if (!w->copy_range_refused) {
    EXPECT_TRUE(w->copy_range_worked);
  }
  EXPECT_EQ(static_cast<int64_t>(512 + sizes[0]), tote_position_uncompressed(a.get()));
  EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
  close(fd);
  EXPECT_TRUE(expected == read_file(out));
}

// Compression, a memory sink and the formats that transform data take the
// general path; the result is still what tote_write_data makes.
TEST(WriteFromFd, FallbackConfigurationsMatch) {
  TempDir dir;
  Source source = make_source(dir, 0);
  std::vector<Config> configs;
  for (const char *format : {"ustar", "newc"}) {
    Config gz;
    gz.format = format;
    gz.gzip = true;
    configs.push_back(gz);
    Config memory;
    memory.format = format;
    memory.sink = Sink::memory;
    configs.push_back(memory);
  }
  for (const char *format : {"zip", "shardump"}) {
    Config other;
    other.format = format;
    configs.push_back(other);
  }
  std::vector<size_t> sizes = {0, 1, 10241, 200000};
  for (const Config &config : configs) {
    std::string expected = write_archive(dir, config, sizes, source, false);
    std::string got = write_archive(dir, config, sizes, source, true);
    if (config.gzip && expected.size() >= 8 && got.size() >= 8) {
      // The gzip header carries the time of writing.
      expected.replace(4, 4, 4, '\0');
      got.replace(4, 4, 4, '\0');
    }
    EXPECT_TRUE(expected == got) << "format " << config.format << " gzip " << config.gzip;
  }
}

// A descriptor that ends before the entry: the count says how much was
// taken, the rest of the entry is zeros as with short tote_write_data,
// and a descriptor with more data than the entry gives only what fits.
TEST(WriteFromFd, ShortDescriptorAndFullEntry) {
  TempDir dir;
  for (off_t offset : {off_t{0}, off_t{512}}) {
    const size_t have = 3 * 10240 + 100;
    const size_t declared = 5 * 10240;
    std::string data = pattern(have, 3);
    std::string path = dir / "short";
    write_file(path, std::string(static_cast<size_t>(offset), 'p') + data);

    std::string expected;
    {
      std::vector<unsigned char> memory(1 << 20);
      size_t used = 0;
      Handle a(tote_write_new());
      tote_write_set_format_ustar(a.get());
      tote_write_set_bytes_in_last_block(a.get(), 1);
      ASSERT_EQ(TOTE_OK, tote_write_open_memory(a.get(), memory.data(), memory.size(), &used));
      Entry e = make_file("short", static_cast<int64_t>(declared));
      tote_write_header(a.get(), e.get());
      tote_write_data(a.get(), data.data(), data.size());
      Entry f = make_file("full", 700);
      tote_write_header(a.get(), f.get());
      tote_write_data(a.get(), data.data(), 700);
      ASSERT_EQ(TOTE_OK, tote_write_close(a.get()));
      expected.assign(memory.begin(), memory.begin() + used);
    }

    std::string out = dir / "short.tar";
    Handle a(tote_write_new());
    tote_write_set_format_ustar(a.get());
    ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), out.c_str()));
    Entry e = make_file("short", static_cast<int64_t>(declared));
    ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), e.get()));
    int fd = open(path.c_str(), O_RDONLY);
    lseek(fd, offset, SEEK_SET);
    EXPECT_EQ(static_cast<int64_t>(have),
              tote_write_data_from_fd(a.get(), fd, static_cast<int64_t>(declared)));
    EXPECT_EQ(0, tote_write_data_from_fd(a.get(), fd, 10));  // at the end of fd
    EXPECT_EQ(offset + static_cast<off_t>(have), lseek(fd, 0, SEEK_CUR));

    Entry f = make_file("full", 700);
    ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), f.get()));
    lseek(fd, offset, SEEK_SET);
    EXPECT_EQ(700, tote_write_data_from_fd(a.get(), fd, 5000));
    EXPECT_EQ(offset + 700, lseek(fd, 0, SEEK_CUR));
    EXPECT_EQ(0, tote_write_data_from_fd(a.get(), fd, 5000));  // the entry is full
    EXPECT_EQ(offset + 700, lseek(fd, 0, SEEK_CUR));
    close(fd);
    EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
    EXPECT_TRUE(expected == read_file(out)) << "offset " << offset;
  }
}

// Entries made from descriptors are read back by the peers.
TEST(WriteFromFd, PeersReadTheResult) {
  TempDir dir;
  Source source = make_source(dir, 0);
  std::vector<size_t> sizes = {10241, (3u << 20) + 5, 511};
  for (std::string format : {"pax", "newc"}) {
    Config config;
    config.format = format.c_str();
    std::string archive = write_archive(dir, config, sizes, source, true);
    std::string path = dir / "peer.archive";
    write_file(path, archive);
    std::string extract = dir / ("x" + format);
    mkdir(extract.c_str(), 0755);
    std::string command = format == "newc"
                              ? "cpio -id --quiet < " + tote_test::shell_quote(path)
                              : "tar -xf " + tote_test::shell_quote(path);
    tote_test::RunOptions options;
    options.cwd = extract;
    auto r = tote_test::sh(command, options);
    ASSERT_EQ(0, r.status) << r.err;
    for (size_t i = 0; i < sizes.size(); ++i)
      EXPECT_TRUE(source.data.substr(0, sizes[i]) == read_file(extract + "/" + entry_name(i)))
          << entry_name(i);
  }
}

// A read error is TOTE_WARN with the descriptor's errno and leaves the
// handle usable; an output failure is TOTE_FATAL and sticks; data the
// writer refuses is TOTE_FAILED.
TEST(WriteFromFd, ErrorsSayWhichSideFailed) {
  TempDir dir;
  {
    Handle a(tote_write_new());
    tote_write_set_format_ustar(a.get());
    ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), (dir / "e.tar").c_str()));
    Entry e = make_file("d", 20000);
    ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), e.get()));
    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(TOTE_WARN, tote_write_data_from_fd(a.get(), directory, 20000));
    EXPECT_EQ(EISDIR, tote_errno(a.get()));
    EXPECT_NE(nullptr, std::strstr(tote_error_string(a.get()), "Read error"));
    close(directory);
    EXPECT_EQ(TOTE_WARN, tote_write_data_from_fd(a.get(), -1, 10));
    EXPECT_EQ(EBADF, tote_errno(a.get()));
    EXPECT_EQ(TOTE_FAILED, tote_write_data_from_fd(a.get(), 0, -1));
    EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
    std::vector<Member> members = parse_tar(read_file(dir / "e.tar"));
    ASSERT_EQ(1u, members.size());
    EXPECT_EQ(std::string(20000, '\0'), members[0].data);
  }
  {
    std::string path = dir / "src";
    write_file(path, pattern(100000, 1));
    Capture capture;
    capture.fail_after_calls = 0;
    Handle a = open_capture(capture, TOTE_FORMAT_TAR_USTAR);
    Entry e = make_file("f", 100000);
    tote_write_header(a.get(), e.get());
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(TOTE_FATAL, tote_write_data_from_fd(a.get(), fd, 100000));
    EXPECT_EQ(TOTE_FATAL, tote_write_data_from_fd(a.get(), fd, 1));
    close(fd);
  }
  {
    // A second GNU name table is refused by the ar writer at its header,
    // and nothing is read for it.
    std::string path = dir / "table";
    write_file(path, "long_member_name.o/\n");
    Handle a(tote_write_new());
    tote_write_set_format_ar_svr4(a.get());
    ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), (dir / "x.a").c_str()));
    for (int round = 0; round < 2; ++round) {
      Entry e = make_file("//", 20);
      ASSERT_EQ(round == 0 ? TOTE_OK : TOTE_FAILED, tote_write_header(a.get(), e.get()));
      int fd = open(path.c_str(), O_RDONLY);
      EXPECT_EQ(round == 0 ? 20 : 0, tote_write_data_from_fd(a.get(), fd, 20));
      EXPECT_EQ(0, lseek(fd, 0, SEEK_CUR) - (round == 0 ? 20 : 0));
      close(fd);
    }
    tote_write_close(a.get());
  }
}

// Regular-file sinks write runs of whole blocks; the bytes, the padding
// and the end-of-archive rules are those of one write per block.
TEST(WriteFromFd, RegularFileRunsKeepTheBytes) {
  TempDir dir;
  std::string data = pattern(700000, 9);
  for (int last : {1, 0, 4096}) {
    for (int block : {10240, 512, 3000}) {
      Capture capture;
      Handle reference = open_capture(capture, TOTE_FORMAT_TAR_USTAR, last, block);
      std::string out = dir / "runs.tar";
      Handle a(tote_write_new());
      tote_write_set_format_ustar(a.get());
      tote_write_set_bytes_per_block(a.get(), block);
      tote_write_set_bytes_in_last_block(a.get(), last);
      ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), out.c_str()));
      for (tote *h : {reference.get(), a.get()}) {
        for (size_t size : {size_t{5}, data.size(), size_t{40000}}) {
          Entry e = make_file("f" + std::to_string(size), static_cast<int64_t>(size));
          tote_write_header(h, e.get());
          tote_write_data(h, data.data(), size);
        }
        EXPECT_EQ(TOTE_OK, tote_write_close(h));
      }
      EXPECT_TRUE(capture.bytes == read_file(out)) << "last " << last << " block " << block;
      ASSERT_FALSE(capture.calls.empty());
      for (size_t i = 0; i + 1 < capture.calls.size(); ++i)
        EXPECT_EQ(static_cast<size_t>(block), capture.calls[i]);
    }
  }
}
