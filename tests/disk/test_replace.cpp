// Replacing an existing file with the write-to-disk handle: the data goes
// to a temporary beside it and takes its place only when the entry
// completes; a failed entry (data given up, a write that failed, a close
// in the middle of the data) leaves the old file and no temporary, and a
// new file that failed keeps only the bytes written.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <string>

#include "disk/tote_write_disk_private.h"
#include "disk_test_util.h"

using namespace disk_test;
using tote_test::read_file;
using tote_test::write_file;

namespace {

class Replace : public InTempDir {};

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// Completed replacements wherever the name is reached from: the working
// directory, a checked parent descriptor, a path cut into pieces.
TEST_F(Replace, CompletedReplacementTable) {
  const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                           std::string(200, 'f') + "/" + std::string(200, 'g') + "/" +
                           std::string(200, 'h') + "/" + std::string(200, 'i') + "/";
  struct Case {
    const char *label;
    std::string dir;  // "" or ending in "/"
    int flags;
  } cases[] = {
      {"plain", "", 0},
      {"subdirectory", "a/b/", 0},
      {"checked parent", "a/b/", TOTE_EXTRACT_SECURE_SYMLINKS},
      {"deep path", deep, 0},
      {"deep path, checked", deep, TOTE_EXTRACT_SECURE_SYMLINKS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::create_directories(path(c.dir.empty() ? "." : c.dir));
    write_file(path(c.dir + "f"), "old");
    ASSERT_EQ(link(path(c.dir + "f").c_str(), path(c.dir + "other").c_str()), 0);
    Handle a = make_disk(c.flags);
    Entry e = file_entry(c.dir + "f", 0640, "new data");
    tote_entry_set_mtime(e.get(), 1234567890, 0);
    Outcome o = put(a.get(), e.get(), "new data");
    EXPECT_EQ(o.header, TOTE_OK) << o.message;
    EXPECT_EQ(o.finish, TOTE_OK) << o.message;
    EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
    EXPECT_EQ(read_file(path(c.dir + "f")), "new data");
    EXPECT_EQ(read_file(path(c.dir + "other")), "old");
    EXPECT_EQ(perm_of(path(c.dir + "f")), 0640u);
    EXPECT_EQ(names_in(path(c.dir.empty() ? "." : c.dir)), (std::set<std::string>{"f", "other"}));
    std::filesystem::remove(path(c.dir + "f"));
    std::filesystem::remove(path(c.dir + "other"));
  }
}

// Without the secure flag a link at the name is replaced, never written
// through.
TEST_F(Replace, LinkAtTheNameIsReplacedNotFollowed) {
  write_file(path("target"), "old");
  ASSERT_EQ(symlink("target", "x"), 0);
  Handle a = make_disk(0);
  Entry e = file_entry("x", 0644, "new");
  Outcome o = put(a.get(), e.get(), "new");
  EXPECT_EQ(o.finish, TOTE_OK) << o.message;
  EXPECT_TRUE(S_ISREG(lstat_of("x").st_mode));
  EXPECT_EQ(read_file(path("x")), "new");
  EXPECT_EQ(read_file(path("target")), "old");
}

enum class Failure { given_up, write_failed, closed_in_data };

// Writes half of a 1 MiB entry and fails as told.
void fail_half_way(tote *a, tote_entry *e, Failure how) {
  const std::string half(512 << 10, 'n');
  ASSERT_EQ(tote_write_header(a, e), TOTE_OK);
  ASSERT_EQ(tote_write_data_block(a, half.data(), half.size(), 0), TOTE_OK);
  switch (how) {
    case Failure::given_up:
      __tote_write_disk_data_failed(a);
      EXPECT_EQ(tote_write_finish_entry(a), TOTE_OK);
      break;
    case Failure::write_failed: {
      // A file-size limit makes the next write fail as a full disk would.
      struct rlimit saved;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
      struct rlimit limit = saved;
      limit.rlim_cur = 600 << 10;
      void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      const int w = static_cast<int>(tote_write_data_block(a, half.data(), half.size(), half.size()));
      const std::string message = tote_error_string(a);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
      signal(SIGXFSZ, old_handler);
      EXPECT_EQ(w, TOTE_WARN);
      EXPECT_EQ(message, "Write failed");
      EXPECT_EQ(tote_errno(a), EFBIG);
      EXPECT_EQ(tote_write_finish_entry(a), TOTE_OK);
      break;
    }
    case Failure::closed_in_data:
      break;
  }
  EXPECT_EQ(tote_write_close(a), TOTE_OK);
}

TEST_F(Replace, FailedEntryTable) {
  const struct {
    const char *label;
    Failure how;
    off_t new_file_at_most;  // what a new file keeps
  } cases[] = {
      {"data given up", Failure::given_up, 512 << 10},
      {"write failed", Failure::write_failed, 600 << 10},
      {"closed in the middle of the data", Failure::closed_in_data, 512 << 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    write_file(path("f"), "good");
    {
      Handle a = make_disk(0);
      Entry e = make_entry("f", AE_IFREG | 0644, 1 << 20);
      fail_half_way(a.get(), e.get(), c.how);
    }
    EXPECT_EQ(read_file(path("f")), "good");
    EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{"f"});
    ASSERT_EQ(unlink("f"), 0);

    {
      Handle a = make_disk(0);
      Entry e = make_entry("g", AE_IFREG | 0644, 1 << 20);
      fail_half_way(a.get(), e.get(), c.how);
    }
    const off_t kept = lstat_of("g").st_size;
    EXPECT_GE(kept, 512 << 10);
    EXPECT_LE(kept, c.new_file_at_most);
    ASSERT_EQ(unlink("g"), 0);
  }
}

}  // namespace

namespace {

// The archive being read is checked again when a replacement is renamed
// into place: an archive that took the name after the header is kept.
TEST_F(Replace, ArchiveAtTheNameAtRenameTimeIsKept) {
  write_file(path("f"), "old");
  Handle a = make_disk(0);
  Entry e = file_entry("f", 0644, "new");
  ASSERT_EQ(tote_write_header(a.get(), e.get()), TOTE_OK);
  ASSERT_EQ(tote_write_data_block(a.get(), "new", 3, 0), TOTE_OK);
  write_file(path("archive"), "archive");
  ASSERT_EQ(rename("archive", "f"), 0);
  const struct stat st = lstat_of("f");
  tote_write_disk_set_skip_file(a.get(), static_cast<int64_t>(st.st_dev),
                                static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(tote_write_finish_entry(a.get()), TOTE_FAILED);
  EXPECT_STREQ(tote_error_string(a.get()), "Refusing to overwrite archive");
  EXPECT_EQ(read_file(path("f")), "archive");
  EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{"f"});
}

}  // namespace
