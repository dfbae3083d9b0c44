// Holes of files read from disk: with the sparse setting on, a file with
// holes gets its data blocks as the entry's map (a file ending in a hole
// also a last block of length 0 at its size); files without holes, and
// every file with the setting off, get none.  The descriptor's offset is
// left where it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "test_handles.h"
#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

namespace {

using Map = std::vector<std::pair<int64_t, int64_t>>;
using tote_test::TempDir;

Map map_of(tote_entry *entry) {
  Map map;
  int64_t offset = 0;
  int64_t length = 0;
  tote_entry_sparse_reset(entry);
  while (tote_entry_sparse_next(entry, &offset, &length) == TOTE_OK) map.emplace_back(offset, length);
  return map;
}

void make_file(const std::string &path, int64_t size, const Map &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto &[offset, length] : data) {
    std::string bytes(static_cast<size_t>(length), 'x');
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), length);
  }
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

TEST(ReadDiskSparse, DataBlocksBecomeTheMap) {
  constexpr int64_t MiB = 1 << 20;
  struct Case {
    const char *label;
    int64_t size;
    Map data;
    Map expected;
  };
  const Case cases[] = {
      {"hole between", 4 * MiB, {{0, 4096}, {4 * MiB - 8192, 8192}},
       {{0, 4096}, {4 * MiB - 8192, 8192}}},
      {"trailing hole", 4 * MiB, {{MiB, 4096}}, {{MiB, 4096}, {4 * MiB, 0}}},
      {"all hole", 2 * MiB, {}, {{2 * MiB, 0}}},
      {"no hole", 65536, {{0, 65536}}, {}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / "f";
    make_file(path, c.size, c.data);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (c.size > 65536 && st.st_blocks * 512 >= c.size)
      GTEST_SKIP() << "the file system keeps no holes";

    tote_test::ReadHandle disk(tote_read_disk_new());
    tote_test::Entry entry(tote_entry_new());
    tote_entry_copy_sourcepath(entry.get(), path.c_str());
    tote_entry_copy_pathname(entry.get(), "f");
    // Off: no map.
    ASSERT_EQ(tote_read_disk_entry_from_file(disk.get(), entry.get(), -1, nullptr), TOTE_OK);
    EXPECT_EQ(tote_entry_sparse_count(entry.get()), 0);

    // On, opened by path, and through the caller's descriptor.
    ASSERT_EQ(tote_read_disk_set_sparse(disk.get(), 1), TOTE_OK);
    ASSERT_EQ(tote_read_disk_entry_from_file(disk.get(), entry.get(), -1, nullptr), TOTE_OK);
    EXPECT_EQ(map_of(entry.get()), c.expected);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);
    ASSERT_EQ(tote_read_disk_entry_from_file(disk.get(), entry.get(), fd, &st), TOTE_OK);
    EXPECT_EQ(map_of(entry.get()), c.expected);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
    close(fd);
  }
}

}  // namespace
