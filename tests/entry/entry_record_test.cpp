// The entry record: defaults, multi-form text under two locales, link
// fields, numeric fields, the stat view, the mode string, clone and clear.
#include <sys/sysmacros.h>

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "entry_test_util.h"
#include "tote.h"
#include "tote_entry.h"

using namespace entry_test;

// These tests drive the entry record through its C functions, each building fresh records so that
// no test leans on another. Most set fields through one function and read them back through
// another, so a wrong conversion, a stale cached form or a missed flag shows up as a mismatch.
// Text tests that depend on conversion pin the locale first, because it decides which forms can be
// derived. The later tests cover what is computed from several fields, the stat view and the mode
// string, then copying, clearing and walking the sparse list.
TEST(EntryRecord, FreshEntryIsEmpty) {
  EntryPtr e = make_entry();
  tote_entry *p = e.get();
  EXPECT_EQ(tote_entry_pathname(p), nullptr);
  EXPECT_EQ(tote_entry_pathname_w(p), nullptr);
  EXPECT_EQ(tote_entry_pathname_utf8(p), nullptr);
  EXPECT_EQ(tote_entry_hardlink(p), nullptr);
  EXPECT_EQ(tote_entry_symlink(p), nullptr);
  EXPECT_EQ(tote_entry_uname(p), nullptr);
  EXPECT_EQ(tote_entry_gname_w(p), nullptr);
  EXPECT_EQ(tote_entry_sourcepath(p), nullptr);
  EXPECT_EQ(tote_entry_size(p), 0);
  EXPECT_EQ(tote_entry_mode(p), 0u);
  EXPECT_EQ(tote_entry_uid(p), 0);
  EXPECT_EQ(tote_entry_nlink(p), 0u);
  EXPECT_EQ(tote_entry_dev(p), 0u);
  EXPECT_EQ(tote_entry_size_is_set(p), 0);
  EXPECT_EQ(tote_entry_atime_is_set(p), 0);
  EXPECT_EQ(tote_entry_birthtime_is_set(p), 0);
  EXPECT_EQ(tote_entry_ctime_is_set(p), 0);
  EXPECT_EQ(tote_entry_mtime_is_set(p), 0);
  EXPECT_EQ(tote_entry_fflags_text(p), nullptr);
  // The string has eleven characters: one for the type, nine for permissions and a last column for
  // the ACL mark, blank here.
  EXPECT_STREQ(tote_entry_strmode(p), "?--------- ");
  // Clear returns the record it was given, so null comes back as null; free accepts null as well.
  EXPECT_EQ(tote_entry_clear(nullptr), nullptr);
  tote_entry_free(nullptr);
}

// Under a UTF-8 locale every form converts to every other.
TEST(EntryText, ConversionsUnderUtf8Locale) {
  // The locale must be switched before any text is converted, and it stays switched until this
  // object leaves scope.
  ScopedLocale locale("C.UTF-8");
  if (!locale.available()) GTEST_SKIP() << "C.UTF-8 locale not installed";
  EntryPtr e = make_entry();

  tote_entry_copy_pathname(e.get(), "caf\xc3\xa9");
  // The bytes c3 a9 decode to the one character U+00E9, so five bytes become four wide characters.
  EXPECT_EQ(wstr(tote_entry_pathname_w(e.get())), L"caf\u00e9");
  EXPECT_EQ(str(tote_entry_pathname_utf8(e.get())), "caf\xc3\xa9");

  // Here the wide form is the one stored, so the multibyte getter has to encode it.
  tote_entry_copy_uname_w(e.get(), L"\u00fcser");
  EXPECT_EQ(str(tote_entry_uname(e.get())), "\xc3\xbcser");

  // The result 1 says the text could also be expressed in the current locale; the C locale test
  // shows the 0 case.
  EXPECT_EQ(tote_entry_update_gname_utf8(e.get(), "gr\xc3\xbcppe"), 1);
  EXPECT_EQ(str(tote_entry_gname(e.get())), "gr\xc3\xbcppe");
  EXPECT_EQ(wstr(tote_entry_gname_w(e.get())), L"gr\u00fcppe");
}

// The C locale refuses bytes >= 0x80: failed conversions fall back as
// documented and bytes are never widened one by one.
TEST(EntryText, ConversionsUnderCLocale) {
  // Every C library provides the "C" locale, so this test needs no availability check.
  ScopedLocale locale("C");
  EntryPtr e = make_entry();

  // Wide text the locale cannot encode: the multibyte getter gives UTF-8.
  tote_entry_copy_pathname_w(e.get(), L"caf\u00e9");
  EXPECT_EQ(str(tote_entry_pathname(e.get())), "caf\xc3\xa9");
  EXPECT_EQ(wstr(tote_entry_pathname_w(e.get())), L"caf\u00e9");

  // UTF-8 that decodes but cannot be put in the locale: 0, wide kept.
  EXPECT_EQ(tote_entry_update_uname_utf8(e.get(), "\xc3\xbcser"), 0);
  EXPECT_EQ(wstr(tote_entry_uname_w(e.get())), L"\u00fcser");
  // The 0 above reports only that the locale conversion failed. The text is not lost, and the
  // multibyte getter falls back to its UTF-8 bytes.
  EXPECT_EQ(str(tote_entry_uname(e.get())), "\xc3\xbcser");

  // Raw high bytes stored as multibyte text have no wide or UTF-8 form.
  tote_entry_copy_gname(e.get(), "gr\xc3\xbcppe");
  // The stored form is returned byte for byte even though the locale cannot interpret it; only the
  // derived forms are missing.
  EXPECT_EQ(str(tote_entry_gname(e.get())), "gr\xc3\xbcppe");
  EXPECT_EQ(tote_entry_gname_w(e.get()), nullptr);
  EXPECT_EQ(tote_entry_gname_utf8(e.get()), nullptr);

  // ASCII converts in every direction.
  EXPECT_EQ(tote_entry_update_pathname_utf8(e.get(), "plain/name"), 1);
  EXPECT_EQ(str(tote_entry_pathname(e.get())), "plain/name");
  EXPECT_EQ(wstr(tote_entry_pathname_w(e.get())), L"plain/name");
}

TEST(EntryText, InvalidUtf8AndEmptyText) {
  for (const char *name : {"C", "C.UTF-8"}) {
    // Declared inside the loop so that each pass restores the old locale before the next one
    // switches.
    ScopedLocale locale(name);
    // Continuing instead of skipping keeps the result of the "C" pass when the other locale is not
    // installed.
    if (!locale.available()) continue;
    SCOPED_TRACE(name);
    EntryPtr e = make_entry();
    // The bytes ff and fe cannot occur in UTF-8, so decoding fails under either locale. The update
    // returns 0 but still keeps the raw bytes as the multibyte form, leaving no wide form.
    EXPECT_EQ(tote_entry_update_pathname_utf8(e.get(), "bad\xff\xfe"), 0);
    EXPECT_EQ(str(tote_entry_pathname(e.get())), "bad\xff\xfe");
    EXPECT_EQ(tote_entry_pathname_w(e.get()), nullptr);

    // Empty multibyte text widens to nothing, which counts as a failure.
    tote_entry_copy_pathname(e.get(), "");
    // An empty name is still a set value. A null result would turn into "(none)" in str() and fail
    // this comparison.
    EXPECT_EQ(str(tote_entry_pathname(e.get())), "");
    EXPECT_EQ(tote_entry_pathname_w(e.get()), nullptr);

    // None unsets; update with none unsets and succeeds.
    tote_entry_copy_pathname(e.get(), nullptr);
    EXPECT_EQ(tote_entry_pathname(e.get()), nullptr);
    // Gives the field a value first, so that the null update has something to remove.
    tote_entry_copy_uname(e.get(), "u");
    EXPECT_EQ(tote_entry_update_uname_utf8(e.get(), nullptr), 1);
    EXPECT_EQ(tote_entry_uname(e.get()), nullptr);
  }
}

TEST(EntryText, SettingOneFormMakesTheOthersStale) {
  ScopedLocale locale("C.UTF-8");
  if (!locale.available()) GTEST_SKIP();
  EntryPtr e = make_entry();
  tote_entry_copy_pathname(e.get(), "first");
  ASSERT_EQ(wstr(tote_entry_pathname_w(e.get())), L"first");  // cached wide form
  // The wide read just before matters: without it no wide form would be cached, and this change
  // could not expose a stale one.
  tote_entry_copy_pathname(e.get(), "second");
  EXPECT_EQ(wstr(tote_entry_pathname_w(e.get())), L"second");
  // The same rule in the other direction: storing wide text must drop both the multibyte "second"
  // and any UTF-8 form.
  tote_entry_copy_pathname_w(e.get(), L"third");
  EXPECT_EQ(str(tote_entry_pathname(e.get())), "third");
  EXPECT_EQ(str(tote_entry_pathname_utf8(e.get())), "third");
}

// The two link targets are separate fields that can both be set. The link shortcuts choose between
// them by whether the symlink is set at that moment, so the order of calls in this test matters.
TEST(EntryLinks, HardlinkAndSymlinkAreIndependent) {
  EntryPtr e = make_entry();
  tote_entry_copy_symlink(e.get(), "sym-target");
  tote_entry_copy_hardlink(e.get(), "hard-target");
  EXPECT_EQ(str(tote_entry_symlink(e.get())), "sym-target");
  EXPECT_EQ(str(tote_entry_hardlink(e.get())), "hard-target");

  // With the symlink set, the link shortcuts write the symlink field.
  tote_entry_set_link(e.get(), "new-sym");
  EXPECT_EQ(str(tote_entry_symlink(e.get())), "new-sym");
  EXPECT_EQ(str(tote_entry_hardlink(e.get())), "hard-target");

  // Clearing the symlink hides the stale text; the shortcut then goes to
  // the hardlink field.
  tote_entry_copy_symlink(e.get(), nullptr);
  EXPECT_EQ(tote_entry_symlink(e.get()), nullptr);
  EXPECT_EQ(tote_entry_symlink_w(e.get()), nullptr);
  // With no symlink set, this replaces "hard-target" and must not bring the symlink back.
  tote_entry_copy_link_w(e.get(), L"new-hard");
  EXPECT_EQ(str(tote_entry_hardlink(e.get())), "new-hard");
  EXPECT_EQ(tote_entry_symlink(e.get()), nullptr);

  EXPECT_EQ(tote_entry_update_symlink_utf8(e.get(), "utf8-sym"), 1);
  EXPECT_EQ(str(tote_entry_symlink(e.get())), "utf8-sym");
  // Passing null through the wide setter unsets the whole field, so the multibyte getter gives
  // null too, while the symlink keeps its value.
  tote_entry_copy_hardlink_w(e.get(), nullptr);
  EXPECT_EQ(tote_entry_hardlink(e.get()), nullptr);
  EXPECT_EQ(str(tote_entry_symlink(e.get())), "utf8-sym");

  tote_entry_copy_sourcepath(e.get(), "/src/file");
  EXPECT_EQ(str(tote_entry_sourcepath(e.get())), "/src/file");
}

TEST(EntryNumbers, SettersGettersAndFlags) {
  EntryPtr e = make_entry();
  tote_entry *p = e.get();
  // Negative seconds stand for times before the epoch and must survive with their nanoseconds.
  tote_entry_set_mtime(p, -5, 123);
  EXPECT_EQ(tote_entry_mtime(p), -5);
  EXPECT_EQ(tote_entry_mtime_nsec(p), 123);
  EXPECT_NE(tote_entry_mtime_is_set(p), 0);
  // Unsetting zeroes both parts as well as the flag, so a reader has to ask the flag to tell an
  // unset time from a real zero.
  tote_entry_unset_mtime(p);
  EXPECT_EQ(tote_entry_mtime(p), 0);
  EXPECT_EQ(tote_entry_mtime_nsec(p), 0);
  EXPECT_EQ(tote_entry_mtime_is_set(p), 0);
  tote_entry_set_birthtime(p, 7, 8);
  EXPECT_EQ(tote_entry_birthtime(p), 7);
  EXPECT_NE(tote_entry_birthtime_is_set(p), 0);

  // A size of zero counts as set; the flag records that a value was given, not that it is nonzero.
  tote_entry_set_size(p, 0);
  EXPECT_NE(tote_entry_size_is_set(p), 0);
  tote_entry_set_size(p, INT64_MAX);
  EXPECT_EQ(tote_entry_size(p), INT64_MAX);
  tote_entry_unset_size(p);
  EXPECT_EQ(tote_entry_size(p), 0);
  EXPECT_EQ(tote_entry_size_is_set(p), 0);

  tote_entry_set_mode(p, AE_IFREG | 0644);
  // Only the type bits are replaced: regular file with 0644 becomes directory with 0644.
  tote_entry_set_filetype(p, AE_IFDIR);
  EXPECT_EQ(tote_entry_mode(p), AE_IFDIR | 0644);
  tote_entry_set_perm(p, 07755 | AE_IFLNK);  // type bits of the argument are ignored
  // The permission part includes the set-id and sticky bits, so all of 07755 is taken while the
  // directory type stays.
  EXPECT_EQ(tote_entry_mode(p), AE_IFDIR | 07755);
  EXPECT_EQ(tote_entry_filetype(p), AE_IFDIR);

  // Each half is set on its own and must leave the other alone, so the two calls together give
  // device 8:1.
  tote_entry_set_devmajor(p, 8);
  tote_entry_set_devminor(p, 1);
  EXPECT_EQ(tote_entry_dev(p), makedev(8, 1));
  // Major 259 does not fit in 8 bits and minor 70000 does not fit in 16, so this catches a split
  // that truncates either half.
  tote_entry_set_dev(p, makedev(259, 70000));
  EXPECT_EQ(tote_entry_devmajor(p), 259u);
  EXPECT_EQ(tote_entry_devminor(p), 70000u);
  tote_entry_set_rdevmajor(p, 4);
  tote_entry_set_rdevminor(p, 64);
  EXPECT_EQ(tote_entry_rdev(p), makedev(4, 64));
  tote_entry_set_rdev(p, makedev(1, 3));
  EXPECT_EQ(tote_entry_rdevmajor(p), 1u);
  EXPECT_EQ(tote_entry_rdevminor(p), 3u);

  // Both pairs of names reach the same inode number: it is set through one name and read through
  // the other.
  tote_entry_set_ino(p, INT64_MAX);
  EXPECT_EQ(tote_entry_ino64(p), INT64_MAX);
  tote_entry_set_ino64(p, 42);
  EXPECT_EQ(tote_entry_ino(p), 42);
}

TEST(EntryStat, CachedUntilAFieldChanges) {
  EntryPtr e = make_entry();
  tote_entry_set_size(e.get(), 100);
  tote_entry_set_mode(e.get(), AE_IFREG | 0600);
  tote_entry_set_mtime(e.get(), 1000, 5);
  // The returned pointer refers to a cache kept with the entry, not to a fresh copy, which the
  // pointer comparison below relies on.
  const struct stat *st = tote_entry_stat(e.get());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->st_size, 100);
  EXPECT_EQ(st->st_mode, AE_IFREG | 0600);
  EXPECT_EQ(st->st_mtim.tv_sec, 1000);
  EXPECT_EQ(st->st_mtim.tv_nsec, 5);

  // Scribble on the cache: an unchanged entry must hand it back untouched.
  const_cast<struct stat *>(st)->st_size = 555;
  EXPECT_EQ(tote_entry_stat(e.get()), st);
  EXPECT_EQ(tote_entry_stat(e.get())->st_size, 555);
  // Setting a field invalidates the cache, so the next call rebuilds it and the planted 555 gives
  // way to 200.
  tote_entry_set_size(e.get(), 200);
  EXPECT_EQ(tote_entry_stat(e.get())->st_size, 200);
}

// The platform's ids are unsigned and nlink_t is 64-bit; both convert
// without losing values the entry can hold.
TEST(EntryStat, CopyStatRoundTripsLargeIds) {
  // The braces zero every member, so those not assigned below hold no stray values.
  struct stat in {};
  in.st_mode = S_IFREG | 0640;
  // This id is above 2147483647, so passing it through a signed 32-bit integer would turn it
  // negative.
  in.st_uid = 4000000000u;
  in.st_gid = 65534;
  in.st_nlink = 3;
  // The inode number needs more than 32 bits, which exposes any narrowing on the way in or out.
  in.st_ino = 0x123456789abcULL;
  in.st_dev = makedev(8, 2);
  in.st_rdev = 0;
  in.st_size = 4096;
  in.st_atim = {10, 1};
  in.st_ctim = {20, 2};
  in.st_mtim = {30, 3};
  EntryPtr e = make_entry();
  // Besides copying values, this marks the times and the size as set, as the flag checks below
  // confirm.
  tote_entry_copy_stat(e.get(), &in);
  EXPECT_EQ(tote_entry_uid(e.get()), 4000000000LL);
  EXPECT_EQ(tote_entry_gid(e.get()), 65534);
  EXPECT_EQ(tote_entry_ino64(e.get()), 0x123456789abcLL);
  EXPECT_NE(tote_entry_atime_is_set(e.get()), 0);
  EXPECT_NE(tote_entry_size_is_set(e.get()), 0);
  EXPECT_EQ(tote_entry_ctime_nsec(e.get()), 2);

  const struct stat *out = tote_entry_stat(e.get());
  EXPECT_EQ(out->st_uid, in.st_uid);
  EXPECT_EQ(out->st_gid, in.st_gid);
  EXPECT_EQ(out->st_ino, in.st_ino);
  EXPECT_EQ(out->st_dev, in.st_dev);
  EXPECT_EQ(out->st_nlink, in.st_nlink);
  EXPECT_EQ(out->st_mode, in.st_mode);
  EXPECT_EQ(out->st_mtim.tv_sec, 30);

  // The entry's link count tops out at UINT_MAX, 4294967295. A larger count is clamped to it;
  // plain truncation would give 705032704.
  in.st_nlink = 5000000000ULL;
  tote_entry_copy_stat(e.get(), &in);
  EXPECT_EQ(tote_entry_nlink(e.get()), UINT_MAX);
}

TEST(EntryStrmode, Table) {
  // One row: the mode to set, whether to add a hardlink target or an access ACL entry, and the
  // exact string expected.
  struct Case {
    mode_t mode;
    bool hardlink;
    bool access_acl;
    const char *expected;
  };
  // A special bit shares the execute column: 04755 has owner execute, so it shows "s", while 04644
  // lacks it and shows "S". The same goes for set-group-id in the group column and for sticky, "t"
  // or "T", in the last one. Rows without type bits start with "h" if a hardlink is set and "?"
  // otherwise.
  const Case cases[] = {
      {AE_IFREG | 0104755, false, false, "-rwsr-xr-x "},
      {AE_IFDIR | 01777, false, true, "drwxrwxrwt+"},
      {AE_IFREG | 04644, false, false, "-rwSr--r-- "},
      {AE_IFREG | 02750, false, false, "-rwxr-s--- "},
      {AE_IFREG | 02740, false, false, "-rwxr-S--- "},
      {AE_IFDIR | 01770, false, false, "drwxrwx--T "},
      {AE_IFIFO | 0600, false, false, "prw------- "},
      {AE_IFCHR | 0620, false, false, "crw--w---- "},
      {AE_IFBLK | 0660, false, false, "brw-rw---- "},
      {AE_IFLNK | 0777, false, false, "lrwxrwxrwx "},
      {AE_IFSOCK | 0755, false, false, "srwxr-xr-x "},
      {0644, true, false, "hrw-r--r-- "},
      {0644, false, false, "?rw-r--r-- "},
      {0, false, false, "?--------- "},
  };
  for (const Case &c : cases) {
    EntryPtr e = make_entry();
    tote_entry_set_mode(e.get(), c.mode);
    if (c.hardlink) tote_entry_copy_hardlink(e.get(), "target");
    // An access ACL entry for a named user turns the trailing blank into "+".
    if (c.access_acl)
      tote_entry_acl_add_entry(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS, 7, TOTE_ENTRY_ACL_USER, 1000, "bob");
    // The mode is printed in octal so that a failure can be matched to its table row.
    EXPECT_STREQ(tote_entry_strmode(e.get()), c.expected) << std::oct << c.mode;
  }
  // A default-only ACL does not mark the mode string.
  EntryPtr e = make_entry();
  tote_entry_set_mode(e.get(), AE_IFDIR | 0755);
  tote_entry_acl_add_entry(e.get(), TOTE_ENTRY_ACL_TYPE_DEFAULT, 7, TOTE_ENTRY_ACL_USER_OBJ, -1, nullptr);
  EXPECT_STREQ(tote_entry_strmode(e.get()), "drwxr-xr-x ");
}

TEST(EntryLifecycle, CloneIsDeepAndClearEmpties) {
  EntryPtr e = make_entry();
  tote_entry_copy_pathname(e.get(), "dir/file");
  tote_entry_copy_uname_w(e.get(), L"owner");
  tote_entry_copy_hardlink(e.get(), "dir/other");
  tote_entry_set_mode(e.get(), AE_IFREG | 0640);
  tote_entry_set_size(e.get(), 77);
  tote_entry_set_nlink(e.get(), 2);
  tote_entry_set_fflags(e.get(), 1, 2);
  tote_entry_acl_add_entry(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS, 6, TOTE_ENTRY_ACL_USER, 1000, "bob");
  tote_entry_xattr_add_entry(e.get(), "user.a", "xyz", 3);
  tote_entry_sparse_add_entry(e.get(), 4096, 100);
  // Building the original's stat view before cloning gives the clone a cache it could wrongly
  // share.
  const struct stat *original_stat = tote_entry_stat(e.get());

  EntryPtr c(tote_entry_clone(e.get()));
  ASSERT_NE(c, nullptr);
  EXPECT_NE(tote_entry_stat(c.get()), original_stat);  // the clone starts its own cache
  // The original is changed, stripped of its lists and cleared before the clone is read, so any
  // storage the two shared would show up as wrong values below.
  tote_entry_copy_pathname(e.get(), "changed");
  tote_entry_acl_clear(e.get());
  tote_entry_xattr_clear(e.get());
  tote_entry_clear(e.get());

  EXPECT_EQ(str(tote_entry_pathname(c.get())), "dir/file");
  EXPECT_EQ(str(tote_entry_uname(c.get())), "owner");
  EXPECT_EQ(str(tote_entry_hardlink(c.get())), "dir/other");
  EXPECT_EQ(tote_entry_size(c.get()), 77);
  EXPECT_NE(tote_entry_size_is_set(c.get()), 0);
  // The starting zeros differ from the expected 1 and 2, so the results must come from the call.
  unsigned long set = 0, clear = 0;
  tote_entry_fflags(c.get(), &set, &clear);
  EXPECT_EQ(set, 1u);
  EXPECT_EQ(clear, 2u);
  // The first three parts come from mode 0640, which gives rw-, r-- and ---. The added entry
  // follows, its permission 6 shown as rw-.
  EXPECT_EQ(wstr(tote_entry_acl_text_w(c.get(), TOTE_ENTRY_ACL_TYPE_ACCESS)),
            L"user::rw-,group::r--,other::---,user:bob:rw-");
  const char *name;
  const void *value;
  size_t size;
  // Reset returns the number of attributes and starts the walk, so it has to come before next.
  ASSERT_EQ(tote_entry_xattr_reset(c.get()), 1);
  ASSERT_EQ(tote_entry_xattr_next(c.get(), &name, &value, &size), TOTE_OK);
  // The value is a counted block of bytes, so the string is built from the returned size, not from
  // a terminating NUL.
  EXPECT_EQ(std::string(static_cast<const char *>(value), size), "xyz");
  int64_t offset, length;
  ASSERT_EQ(tote_entry_sparse_reset(c.get()), 1);
  ASSERT_EQ(tote_entry_sparse_next(c.get(), &offset, &length), TOTE_OK);
  EXPECT_EQ(offset, 4096);
  EXPECT_EQ(length, 100);

  // The cleared original is as good as new.
  EXPECT_EQ(tote_entry_pathname(e.get()), nullptr);
  EXPECT_EQ(tote_entry_hardlink(e.get()), nullptr);
  EXPECT_EQ(tote_entry_size_is_set(e.get()), 0);
  EXPECT_EQ(tote_entry_acl_count(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS), 0);
  EXPECT_EQ(tote_entry_xattr_count(e.get()), 0);
  EXPECT_EQ(tote_entry_sparse_count(e.get()), 0);
  EXPECT_STREQ(tote_entry_strmode(e.get()), "?--------- ");
}

TEST(EntrySparse, BlocksInOrderThenWarn) {
  EntryPtr e = make_entry();
  tote_entry_sparse_add_entry(e.get(), 0, 10);
  tote_entry_sparse_add_entry(e.get(), -1, 10);  // refused
  tote_entry_sparse_add_entry(e.get(), 100, 20);
  // Three blocks were offered but the negative offset was refused, so the count is 2 and the walk
  // goes straight from offset 0 to 100.
  ASSERT_EQ(tote_entry_sparse_reset(e.get()), 2);
  int64_t offset, length;
  ASSERT_EQ(tote_entry_sparse_next(e.get(), &offset, &length), TOTE_OK);
  EXPECT_EQ(offset, 0);
  ASSERT_EQ(tote_entry_sparse_next(e.get(), &offset, &length), TOTE_OK);
  EXPECT_EQ(offset, 100);
  EXPECT_EQ(length, 20);
  // Running past the last block gives TOTE_WARN, which is how a caller knows to stop.
  EXPECT_EQ(tote_entry_sparse_next(e.get(), &offset, &length), TOTE_WARN);
}
