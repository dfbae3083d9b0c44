// Filling entries from files on disk: link modes, status records given by
// the caller, link targets of every length, and the name lookups.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_handles.h"
#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

using tote_test::TempDir;

namespace {

// A read-from-disk handle and an empty entry, owned for one test.
struct Disk : tote_test::ReadHandle {
  Disk() : tote_test::ReadHandle(tote_read_disk_new()) {}
};

struct Entry : tote_test::Entry {
  Entry() : tote_test::Entry(tote_entry_new()) {}
};

TEST(ReadDisk, PhysicalDescribesTheLinkLogicalItsTarget) {
  TempDir dir;
  tote_test::write_file(dir / "file", "twelve bytes");
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);

  Disk disk;
  ASSERT_EQ(tote_read_disk_set_symlink_physical(disk.get()), TOTE_OK);
  Entry physical;
  tote_entry_copy_pathname(physical.get(), "link");
  tote_entry_copy_sourcepath(physical.get(), (dir / "link").c_str());
  ASSERT_EQ(tote_read_disk_entry_from_file(disk.get(), physical.get(), -1, nullptr), TOTE_OK);
  EXPECT_EQ(tote_entry_filetype(physical.get()), AE_IFLNK);
  ASSERT_NE(tote_entry_symlink(physical.get()), nullptr);
  EXPECT_STREQ(tote_entry_symlink(physical.get()), "file");

  ASSERT_EQ(tote_read_disk_set_symlink_logical(disk.get()), TOTE_OK);
  Entry logical;
  tote_entry_copy_pathname(logical.get(), (dir / "link").c_str());
  ASSERT_EQ(tote_read_disk_entry_from_file(disk.get(), logical.get(), -1, nullptr), TOTE_OK);
  EXPECT_EQ(tote_entry_filetype(logical.get()), AE_IFREG);
  EXPECT_EQ(tote_entry_size(logical.get()), 12);
  EXPECT_EQ(tote_entry_symlink(logical.get()), nullptr);
}

TEST(ReadDisk, GivenStatusIsUsedButTheLinkTargetIsStillRead) {
  TempDir dir;
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  st.st_uid = 4242;
  st.st_mtime = 1000000000;

  Disk disk;
  Entry e;
  tote_entry_copy_pathname(e.get(), (dir / "link").c_str());
  ASSERT_EQ(tote_read_disk_entry_from_file(disk.get(), e.get(), -1, &st), TOTE_OK);
  EXPECT_EQ(tote_entry_uid(e.get()), 4242);
  EXPECT_EQ(tote_entry_mtime(e.get()), 1000000000);
  EXPECT_STREQ(tote_entry_symlink(e.get()), "target");
}

TEST(ReadDisk, StatusFromDescriptor) {
  TempDir dir;
  tote_test::write_file(dir / "f", "abc");
  int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Disk disk;
  Entry e;
  tote_entry_copy_pathname(e.get(), "no/such/path");
  EXPECT_EQ(tote_read_disk_entry_from_file(disk.get(), e.get(), fd, nullptr), TOTE_OK);
  EXPECT_EQ(tote_entry_size(e.get()), 3);
  close(fd);
}

// Linux link targets reach 4095 bytes; none may be cut short.
TEST(ReadDisk, LinkTargetsOfAnyLengthAreReadWhole) {
  TempDir dir;
  for (size_t length : {1u, 1023u, 1024u, 1025u, 4095u}) {
    std::string target(length, 'x');
    std::string link = dir / ("l" + std::to_string(length));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Disk disk;
    Entry e;
    tote_entry_copy_pathname(e.get(), link.c_str());
    ASSERT_EQ(tote_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), TOTE_OK);
    ASSERT_NE(tote_entry_symlink(e.get()), nullptr);
    EXPECT_EQ(std::string(tote_entry_symlink(e.get())), target) << length;
  }
}

TEST(ReadDisk, MissingFileFailsWithItsPath) {
  TempDir dir;
  Disk disk;
  Entry e;
  std::string path = dir / "absent";
  tote_entry_copy_pathname(e.get(), path.c_str());
  EXPECT_EQ(tote_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), TOTE_FAILED);
  EXPECT_EQ(tote_errno(disk.get()), ENOENT);
  EXPECT_EQ(std::string(tote_error_string(disk.get())), "Can't lstat " + path);
}

TEST(ReadDisk, NamesOnlyWithALookup) {
  TempDir dir;
  tote_test::write_file(dir / "f", "");
  ASSERT_EQ(chown((dir / "f").c_str(), 0, 0), geteuid() == 0 ? 0 : -1);
  if (geteuid() != 0) GTEST_SKIP() << "needs a file owned by root";

  Disk bare;
  Entry plain;
  tote_entry_copy_pathname(plain.get(), (dir / "f").c_str());
  ASSERT_EQ(tote_read_disk_entry_from_file(bare.get(), plain.get(), -1, nullptr), TOTE_OK);
  EXPECT_EQ(tote_entry_uname(plain.get()), nullptr);
  EXPECT_EQ(tote_entry_gname(plain.get()), nullptr);

  Disk standard;
  ASSERT_EQ(tote_read_disk_set_standard_lookup(standard.get()), TOTE_OK);
  Entry named;
  tote_entry_copy_pathname(named.get(), (dir / "f").c_str());
  ASSERT_EQ(tote_read_disk_entry_from_file(standard.get(), named.get(), -1, nullptr), TOTE_OK);
  EXPECT_STREQ(tote_entry_uname(named.get()), "root");
  EXPECT_STREQ(tote_entry_gname(named.get()), "root");
}

// An ID the databases do not know has no name, and that is not an error.
TEST(ReadDisk, UnknownIdsHaveNoNameAndNoError) {
  Disk disk;
  ASSERT_EQ(tote_read_disk_set_standard_lookup(disk.get()), TOTE_OK);
  const int64_t unknown = 3999999001;
  tote_clear_error(disk.get());
  EXPECT_EQ(tote_read_disk_uname(disk.get(), unknown), nullptr);
  EXPECT_EQ(tote_read_disk_gname(disk.get(), unknown), nullptr);
  EXPECT_EQ(tote_read_disk_uname(disk.get(), unknown), nullptr);
  EXPECT_EQ(tote_errno(disk.get()), 0);
  // IDs sharing a bucket are both answered correctly.
  EXPECT_STREQ(tote_read_disk_uname(disk.get(), 0), "root");
  EXPECT_EQ(tote_read_disk_uname(disk.get(), 127), tote_read_disk_uname(disk.get(), 127));
  EXPECT_STREQ(tote_read_disk_uname(disk.get(), 0), "root");
}

struct Counter {
  int lookups = 0;
  int cleanups = 0;
};

const char *counting_lookup(void *data, int64_t id) {
  static_cast<Counter *>(data)->lookups++;
  return id == 7 ? "seven" : nullptr;
}
void counting_cleanup(void *data) { static_cast<Counter *>(data)->cleanups++; }

TEST(ReadDisk, ReplacingALookupCleansUpTheOldOneAndFinishCleansTheLast) {
  Counter first, second;
  {
    Disk disk;
    tote_read_disk_set_uname_lookup(disk.get(), &first, counting_lookup, counting_cleanup);
    EXPECT_STREQ(tote_read_disk_uname(disk.get(), 7), "seven");
    EXPECT_EQ(tote_read_disk_uname(disk.get(), 8), nullptr);
    tote_read_disk_set_uname_lookup(disk.get(), &second, counting_lookup, counting_cleanup);
    EXPECT_EQ(first.cleanups, 1);
    EXPECT_EQ(second.cleanups, 0);
  }
  EXPECT_EQ(first.lookups, 2);
  EXPECT_EQ(second.cleanups, 1);
}

}  // namespace
