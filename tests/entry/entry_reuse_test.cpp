// Clearing an entry for reuse: readers clear one record at every header
// and the create loop clears one record per file, so a cleared record
// must look freshly made whatever it held, and text stored afterwards
// must come back exactly, with nothing left over from the longer or
// differently encoded text stored before.
#include <string>

#include <gtest/gtest.h>

#include "entry_test_util.h"

using namespace entry_test;

namespace {

// Every text field in every form, every number, every list.
void fill_everything(tote_entry *e, const std::string &long_text) {
  EXPECT_EQ(tote_entry_update_pathname_utf8(e, ("p\xc3\xa4th/" + long_text).c_str()), 1);
  EXPECT_NE(tote_entry_pathname_w(e), nullptr);
  tote_entry_copy_uname_w(e, L"owner-name");
  EXPECT_NE(tote_entry_uname(e), nullptr);
  EXPECT_NE(tote_entry_uname_utf8(e), nullptr);
  tote_entry_copy_gname(e, "group-name");
  EXPECT_NE(tote_entry_gname_w(e), nullptr);
  tote_entry_copy_hardlink(e, long_text.c_str());
  tote_entry_copy_symlink_w(e, L"symlink-target");
  tote_entry_copy_sourcepath(e, "/source/path");
  tote_entry_set_fflags(e, 1, 2);
  tote_entry_set_atime(e, 1, 2);
  tote_entry_set_ctime(e, 3, 4);
  tote_entry_set_mtime(e, 5, 6);
  tote_entry_set_birthtime(e, 7, 8);
  tote_entry_set_size(e, 99);
  tote_entry_set_mode(e, AE_IFREG | 04755);
  tote_entry_set_uid(e, 10);
  tote_entry_set_gid(e, 20);
  tote_entry_set_ino64(e, 30);
  tote_entry_set_nlink(e, 4);
  tote_entry_set_devmajor(e, 8);
  tote_entry_set_devminor(e, 1);
  tote_entry_set_rdev(e, 1234);
  tote_entry_acl_add_entry(e, TOTE_ENTRY_ACL_TYPE_ACCESS, 6, TOTE_ENTRY_ACL_USER, 1000, "bob");
  tote_entry_xattr_add_entry(e, "user.a", "xyz", 3);
  tote_entry_sparse_add_entry(e, 4096, 100);
  EXPECT_NE(tote_entry_stat(e), nullptr);
  EXPECT_NE(tote_entry_acl_text_w(e, TOTE_ENTRY_ACL_TYPE_ACCESS), nullptr);
  EXPECT_EQ(tote_entry_acl_reset(e, TOTE_ENTRY_ACL_TYPE_ACCESS), 4);
}

void expect_fresh(tote_entry *e) {
  EXPECT_EQ(tote_entry_pathname(e), nullptr);
  EXPECT_EQ(tote_entry_pathname_utf8(e), nullptr);
  EXPECT_EQ(tote_entry_pathname_w(e), nullptr);
  EXPECT_EQ(tote_entry_uname(e), nullptr);
  EXPECT_EQ(tote_entry_uname_utf8(e), nullptr);
  EXPECT_EQ(tote_entry_uname_w(e), nullptr);
  EXPECT_EQ(tote_entry_gname(e), nullptr);
  EXPECT_EQ(tote_entry_gname_w(e), nullptr);
  EXPECT_EQ(tote_entry_hardlink(e), nullptr);
  EXPECT_EQ(tote_entry_symlink(e), nullptr);
  EXPECT_EQ(tote_entry_symlink_w(e), nullptr);
  EXPECT_EQ(tote_entry_sourcepath(e), nullptr);
  EXPECT_EQ(tote_entry_fflags_text(e), nullptr);
  unsigned long set = 9, clear = 9;
  tote_entry_fflags(e, &set, &clear);
  EXPECT_EQ(set, 0u);
  EXPECT_EQ(clear, 0u);
  EXPECT_EQ(tote_entry_atime_is_set(e), 0);
  EXPECT_EQ(tote_entry_ctime_is_set(e), 0);
  EXPECT_EQ(tote_entry_mtime_is_set(e), 0);
  EXPECT_EQ(tote_entry_birthtime_is_set(e), 0);
  EXPECT_EQ(tote_entry_mtime(e), 0);
  EXPECT_EQ(tote_entry_mtime_nsec(e), 0);
  EXPECT_EQ(tote_entry_size_is_set(e), 0);
  EXPECT_EQ(tote_entry_size(e), 0);
  EXPECT_EQ(tote_entry_mode(e), 0u);
  EXPECT_EQ(tote_entry_uid(e), 0);
  EXPECT_EQ(tote_entry_gid(e), 0);
  EXPECT_EQ(tote_entry_ino64(e), 0);
  EXPECT_EQ(tote_entry_nlink(e), 0u);
  EXPECT_EQ(tote_entry_dev(e), 0u);
  EXPECT_EQ(tote_entry_rdev(e), 0u);
  EXPECT_EQ(tote_entry_acl_count(e, TOTE_ENTRY_ACL_TYPE_ACCESS), 0);
  EXPECT_EQ(tote_entry_acl_reset(e, TOTE_ENTRY_ACL_TYPE_ACCESS), 0);
  EXPECT_EQ(tote_entry_xattr_count(e), 0);
  EXPECT_EQ(tote_entry_xattr_reset(e), 0);
  EXPECT_EQ(tote_entry_sparse_count(e), 0);
  EXPECT_STREQ(tote_entry_strmode(e), "?--------- ");
  // The stat view is rebuilt from the cleared values.
  const struct stat *st = tote_entry_stat(e);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->st_size, 0);
  EXPECT_EQ(st->st_mode, 0u);
  EXPECT_EQ(st->st_mtim.tv_sec, 0);
}

}  // namespace

TEST(EntryReuse, ClearedRecordLooksNewAndTakesShorterText) {
  // 100 bytes stays in the kept buffers; 100,000 exceeds what is kept.
  for (size_t length : {size_t{100}, size_t{100000}}) {
    SCOPED_TRACE(length);
    ScopedLocale locale("C.UTF-8");
    if (!locale.available()) GTEST_SKIP() << "no C.UTF-8 locale";
    EntryPtr e = make_entry();
    const std::string long_text(length, 'n');
    for (int round = 0; round < 2; ++round) {
      fill_everything(e.get(), long_text);
      ASSERT_EQ(tote_entry_clear(e.get()), e.get());
      expect_fresh(e.get());
    }

    // Each setter form after a clear: the other forms are derived from
    // the new text alone.
    tote_entry_copy_pathname(e.get(), "a");
    EXPECT_EQ(str(tote_entry_pathname(e.get())), "a");
    EXPECT_EQ(wstr(tote_entry_pathname_w(e.get())), L"a");
    EXPECT_EQ(str(tote_entry_pathname_utf8(e.get())), "a");
    tote_entry_copy_hardlink_w(e.get(), L"h");
    EXPECT_EQ(str(tote_entry_hardlink(e.get())), "h");
    EXPECT_EQ(tote_entry_update_gname_utf8(e.get(), "g"), 1);
    EXPECT_EQ(wstr(tote_entry_gname_w(e.get())), L"g");
    EXPECT_EQ(str(tote_entry_gname(e.get())), "g");
    // An empty text is a value, not an unset field.
    tote_entry_copy_uname(e.get(), "");
    EXPECT_EQ(str(tote_entry_uname(e.get())), "");
    EXPECT_EQ(tote_entry_symlink(e.get()), nullptr);

    tote_entry_clear(e.get());
    expect_fresh(e.get());
  }
}

// A clone taken before a clear keeps its own text.
TEST(EntryReuse, CloneIsUntouchedByClearingTheOriginal) {
  ScopedLocale locale("C.UTF-8");
  if (!locale.available()) GTEST_SKIP() << "no C.UTF-8 locale";
  EntryPtr e = make_entry();
  fill_everything(e.get(), "target");
  EntryPtr c(tote_entry_clone(e.get()));
  ASSERT_NE(c, nullptr);
  tote_entry_clear(e.get());
  tote_entry_copy_pathname(e.get(), "other");
  EXPECT_EQ(str(tote_entry_hardlink(c.get())), "target");
  EXPECT_EQ(wstr(tote_entry_symlink_w(c.get())), L"symlink-target");
  EXPECT_EQ(tote_entry_xattr_count(c.get()), 1);
  EXPECT_EQ(str(tote_entry_pathname(e.get())), "other");
}
