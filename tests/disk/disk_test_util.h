// Helpers for driving a write-to-disk handle with entries built in memory.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "test_handles.h"
#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

namespace disk_test {

using Entry = tote_test::Entry;

using Handle = tote_test::WriteHandle;

inline Handle make_disk(int flags) {
  tote *a = tote_write_disk_new();
  EXPECT_NE(a, nullptr);
  tote_write_disk_set_options(a, flags);
  return Handle(a);
}

// An entry of the given type and permissions; size set when size >= 0.
inline Entry make_entry(const std::string &path, mode_t mode, int64_t size = -1) {
  Entry e(tote_entry_new());
  tote_entry_copy_pathname(e.get(), path.c_str());
  tote_entry_set_mode(e.get(), mode);
  if (size >= 0) tote_entry_set_size(e.get(), size);
  return e;
}

inline Entry file_entry(const std::string &path, mode_t perm, const std::string &data) {
  return make_entry(path, AE_IFREG | perm, static_cast<int64_t>(data.size()));
}

inline Entry symlink_entry(const std::string &path, const std::string &target) {
  Entry e = make_entry(path, AE_IFLNK | 0777, 0);
  tote_entry_copy_symlink(e.get(), target.c_str());
  return e;
}

inline Entry hardlink_entry(const std::string &path, const std::string &target,
                            int64_t size = 0) {
  Entry e = make_entry(path, AE_IFREG | 0644, size);
  tote_entry_copy_hardlink(e.get(), target.c_str());
  return e;
}

struct Outcome {
  int header = TOTE_OK;
  int data = TOTE_OK;
  int finish = TOTE_OK;
  std::string message;  // the error text of the first step that was not OK
};

// Header, data (one block at offset 0 when not empty), finish entry.
inline Outcome put(tote *a, tote_entry *e, const std::string &data = "") {
  Outcome o;
  auto note = [&](int status) {
    if (status != TOTE_OK && o.message.empty()) o.message = tote_error_string(a);
  };
  o.header = tote_write_header(a, e);
  note(o.header);
  if (o.header >= TOTE_WARN && !data.empty()) {
    o.data = static_cast<int>(tote_write_data_block(a, data.data(), data.size(), 0));
    note(o.data);
  }
  o.finish = tote_write_finish_entry(a);
  note(o.finish);
  return o;
}

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline struct stat lstat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline mode_t perm_of(const std::string &path) { return lstat_of(path).st_mode & 07777; }

// Runs each test inside a fresh directory (the extraction root) with a
// known umask; restores both afterwards.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(old_cwd_, 0);
    ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  }
  void TearDown() override {
    if (old_cwd_ < 0) return;  // SetUp was skipped
    EXPECT_EQ(fchdir(old_cwd_), 0);
    close(old_cwd_);
    umask(old_umask_);
  }
  std::string path(const std::string &name) const { return tmp_ / name; }

  tote_test::TempDir tmp_;

 private:
  int old_cwd_ = -1;
  mode_t old_umask_ = 022;
};

}  // namespace disk_test
