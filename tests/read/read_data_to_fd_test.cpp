// The read side's one call for moving entry data straight into a
// descriptor (__tote_read_data_to_fd), as the extraction helper drives
// it: "not now" while bytes wait in the read-ahead buffers, "never for
// this entry" for sources and stages it cannot read past, and the exact
// bytes at their own offsets otherwise.  Archives come from GNU tar.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "read/tote_read_private.h"
#include "test_support.h"

namespace {

using tote_test::TempDir;

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return bytes;
}

struct Extracted {
  std::string bytes;
  int64_t direct = 0;  // bytes that went the direct way
  bool retried = false;
};

// Copies the first entry's data into `out_path` the way extraction does.
Extracted copy_first_entry(struct tote *a, const std::string &out_path, int64_t size) {
  Extracted result;
  struct tote_entry *entry;
  EXPECT_EQ(TOTE_OK, tote_read_next_header(a, &entry)) << tote_error_string(a);
  const int fd = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  bool direct = true;
  int64_t written_end = 0;  // the data is contiguous: each piece starts here
  for (;;) {
    if (direct) {
      int64_t offset = -1;
      const int64_t moved = __tote_read_data_to_fd(static_cast<tote_read *>(a), fd, 1 << 20,
                                                   size, &offset);
      if (moved > 0) {
        EXPECT_EQ(written_end, offset);
        written_end = offset + moved;
        result.direct += moved;
        continue;
      }
      if (moved == TOTE_RETRY) {
        result.retried = true;
      } else {
        EXPECT_EQ(0, moved) << tote_error_string(a);
        direct = false;
      }
    }
    const void *block;
    size_t length;
    int64_t offset;
    const int r = tote_read_data_block(a, &block, &length, &offset);
    if (r == TOTE_EOF) break;
    EXPECT_EQ(TOTE_OK, r) << tote_error_string(a);
    if (r != TOTE_OK) break;
    EXPECT_EQ(written_end, offset);
    EXPECT_EQ(static_cast<ssize_t>(length),
              pwrite(fd, block, length, static_cast<off_t>(offset)));
    written_end = offset + static_cast<int64_t>(length);
  }
  close(fd);
  result.bytes = tote_test::read_file(out_path);
  return result;
}

struct Source {
  const char *what;
  const char *archive;  // made by GNU tar in the scratch directory
  bool from_memory;
  bool direct_expected;
};

TEST(ReadDataToFd, MovesBytesOnlyFromAPlainArchiveFile) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar");
  TempDir dir;
  const std::string data = pattern(300000);
  tote_test::write_file(dir / "big", data);
  tote_test::RunOptions in_dir;
  in_dir.cwd = dir.path();
  ASSERT_EQ(0, tote_test::sh("tar -cf plain.tar big && tar -czf packed.tar.gz big", in_dir).status);

  for (const Source &source : {Source{"plain file", "plain.tar", false, true},
                               Source{"memory", "plain.tar", true, false},
                               Source{"gzip stage", "packed.tar.gz", false, false}}) {
    SCOPED_TRACE(source.what);
    const std::string archive = tote_test::read_file(dir / source.archive);
    struct tote *a = tote_read_new();
    tote_read_support_format_all(a);
    tote_read_support_compression_all(a);
    const int opened = source.from_memory
                           ? tote_read_open_memory(a, archive.data(), archive.size())
                           : tote_read_open_filename(a, (dir / source.archive).c_str(), 10240);
    ASSERT_EQ(TOTE_OK, opened) << tote_error_string(a);
    const Extracted out = copy_first_entry(a, dir / "out", static_cast<int64_t>(data.size()));
    EXPECT_TRUE(out.bytes == data);
    if (source.direct_expected) {
      // The header's block brought the start of the data: it goes first.
      EXPECT_TRUE(out.retried);
      EXPECT_GT(out.direct, int64_t{200000});
    } else {
      EXPECT_EQ(0, out.direct);
    }
    tote_read_finish(a);
  }
}

}  // namespace
