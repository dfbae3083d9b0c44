// Owner, group and set-ID restoration, as the superuser and as a normal
// user.  The normal-user cases run in a child of this test binary started
// with setpriv when the tests themselves run as root.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "disk_test_util.h"

using namespace disk_test;

namespace {

// Extracts entries with chosen owners, groups and set-ID bits and compares what lstat then
// reports. The two fixtures exclude each other: one skips its tests unless the effective user is
// root, the other skips them if it is. A root run still covers the second group, because the last
// test starts this same binary again as uid 65534 with a filter for those tests. The rule
// throughout is that a set-ID bit survives only if the file really ends up with the owner or group
// it was archived for.
class AsRoot : public InTempDir {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so no temporary directory is entered for a skipped test.
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser";
    InTempDir::SetUp();
  }
};

// The data is empty because only the metadata matters. The set-ID table passes -1 for an owner or
// group that is unknown.
Entry owned_file(const std::string &name, mode_t perm, int64_t uid, int64_t gid) {
  Entry e = file_entry(name, perm, "");
  tote_entry_set_uid(e.get(), uid);
  tote_entry_set_gid(e.get(), gid);
  return e;
}

TEST_F(AsRoot, OwnerAndGroupAreSet) {
  // No lookup is installed, so the numbers in the entries are used as they are.
  Handle a = make_disk(TOTE_EXTRACT_OWNER);
  Entry f = owned_file("f", 0644, 1234, 2345);
  EXPECT_EQ(put(a.get(), f.get()).finish, TOTE_OK);
  struct stat st = lstat_of("f");
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);

  Entry d = make_entry("d", AE_IFDIR | 0755, 0);
  tote_entry_set_uid(d.get(), 1111);
  tote_entry_set_gid(d.get(), 2222);
  EXPECT_EQ(put(a.get(), d.get()).finish, TOTE_OK);
  EXPECT_EQ(lstat_of("d").st_uid, 1111u);

  // A link is given away itself; its target keeps its owner.
  Entry l = symlink_entry("l", "f");
  tote_entry_set_uid(l.get(), 4444);
  tote_entry_set_gid(l.get(), 4444);
  EXPECT_EQ(put(a.get(), l.get()).finish, TOTE_OK);
  EXPECT_EQ(lstat_of("l").st_uid, 4444u);
  EXPECT_EQ(lstat_of("f").st_uid, 1234u);
}

// A new file takes the group of a set-group-ID parent, not the creator's:
// a file wanted with the creator's group must still be given it, also
// when the parent's group was changed by an earlier entry of the handle.
TEST_F(AsRoot, NewFileInSetGroupIdDirectoryGetsTheWantedGroup) {
  const gid_t own = getegid();
  // Must differ from the process's own group, or inheriting the parent's group would look the same
  // as setting the wanted one.
  const gid_t other = own == 4321 ? 4322 : 4321;
  ASSERT_EQ(mkdir("s", 0755), 0);
  ASSERT_EQ(chmod("s", 02755), 0);
  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(chown("t", 0, other), 0);
  ASSERT_EQ(chmod("t", 02755), 0);
  Handle a = make_disk(TOTE_EXTRACT_OWNER | TOTE_EXTRACT_SECURE_SYMLINKS);

  // The parent already has the other group, so the new file starts out with that one and must be
  // changed to the group asked for.
  Entry in_other = owned_file("t/f", 0644, geteuid(), own);
  EXPECT_EQ(put(a.get(), in_other.get()).finish, TOTE_OK);
  EXPECT_EQ(lstat_of("t/f").st_gid, own);

  Entry first = owned_file("s/a", 0644, geteuid(), own);
  EXPECT_EQ(put(a.get(), first.get()).finish, TOTE_OK);
  EXPECT_EQ(lstat_of("s/a").st_gid, own);
  // Gives the existing directory "s" a new group in mid-stream. A handle that still took the
  // parent's group to be the creator's would think that "s/b" needs no change.
  Entry dir = make_entry("s", AE_IFDIR | 0755, 0);
  tote_entry_set_uid(dir.get(), 0);
  tote_entry_set_gid(dir.get(), other);
  EXPECT_EQ(put(a.get(), dir.get()).finish, TOTE_OK);
  ASSERT_EQ(lstat_of("s").st_gid, other);
  // If the bit had been lost, "s/b" would get the creator's group by itself and the last check
  // would prove nothing.
  ASSERT_NE(lstat_of("s").st_mode & S_ISGID, 0u);
  Entry second = owned_file("s/b", 0644, geteuid(), own);
  EXPECT_EQ(put(a.get(), second.get()).finish, TOTE_OK);
  EXPECT_EQ(lstat_of("s/b").st_gid, own);
}

TEST_F(AsRoot, SetIdBitsTable) {
  // Without the owner flag the outcome depends on who the file belongs to anyway: archived uid 0
  // matches root, so 04755 stays, while uid 1234 does not match and leaves 0755 without a warning.
  // A warning is expected only where owner restoration was asked for and the id is unknown.
  struct Case {
    const char *label;
    int flags;
    mode_t perm;
    int64_t uid, gid;
    mode_t expected_perm;
    uid_t expected_uid;
    int expected_status;
    const char *message_part;  // substring of the finish message, or null
  } cases[] = {
      {"owner restored: bits kept", TOTE_EXTRACT_PERM | TOTE_EXTRACT_OWNER, 06755, 1234, 1234,
       06755, 1234, TOTE_OK, nullptr},
      {"owner not restored: SUID dropped silently", TOTE_EXTRACT_PERM, 04755, 1234, 0, 0755, 0,
       TOTE_OK, nullptr},
      {"archived root owner, we are root", TOTE_EXTRACT_PERM, 04755, 0, 0, 04755, 0, TOTE_OK,
       nullptr},
      {"unknown owner and group: no set-ID bits", TOTE_EXTRACT_PERM | TOTE_EXTRACT_OWNER, 06755,
       -1, -1, 0755, 0, TOTE_WARN, "Can't restore SUID bit"},
      {"unknown owner, SUID only", TOTE_EXTRACT_PERM | TOTE_EXTRACT_OWNER, 04755, -1, 5, 0755,
       0, TOTE_WARN, "Can't make file SUID"},
      {"no PERM: special bits never restored", TOTE_EXTRACT_OWNER, 07755, 1234, 1234, 0755,
       1234, TOTE_OK, nullptr},
  };
  for (const Case &c : cases) {
    Handle a = make_disk(c.flags);
    Entry f = owned_file("f", c.perm, c.uid, c.gid);
    // The set-ID decision is judged by the finish status, after the ownership has been dealt with.
    Outcome o = put(a.get(), f.get());
    EXPECT_EQ(o.finish, c.expected_status) << c.label << ": " << o.message;
    if (c.message_part != nullptr) {
      EXPECT_NE(o.message.find(c.message_part), std::string::npos) << c.label << ": " << o.message;
    }
    struct stat st = lstat_of("f");
    EXPECT_EQ(st.st_mode & 07777, c.expected_perm) << c.label;
    EXPECT_EQ(st.st_uid, c.expected_uid) << c.label;
    // The next case must create its file anew, not meet one with the previous owner and bits.
    unlink("f");
  }
}

TEST_F(AsRoot, StandardLookupPrefersNames) {
  Handle a = make_disk(TOTE_EXTRACT_OWNER);
  // With this lookup installed, names are tried before numbers: uid 4321 gives way to root's 0,
  // while the unknown group name falls back to 777.
  ASSERT_EQ(tote_write_disk_set_standard_lookup(a.get()), TOTE_OK);
  Entry f = owned_file("f", 0644, 4321, 777);
  tote_entry_copy_uname(f.get(), "root");
  tote_entry_copy_gname(f.get(), "no-such-group-for-tote-tests");
  EXPECT_EQ(put(a.get(), f.get()).finish, TOTE_OK);
  struct stat st = lstat_of("f");
  EXPECT_EQ(st.st_uid, 0u);    // the name wins over the number
  EXPECT_EQ(st.st_gid, 777u);  // unknown names keep the archived number
}

// ---- Normal user ----------------------------------------------------------

class AsNormalUser : public InTempDir {
 protected:
  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "runs as a normal user (see NormalUser.ViaSetpriv)";
    InTempDir::SetUp();
  }
};

TEST_F(AsNormalUser, CannotGiveFilesAway) {
  Handle a = make_disk(TOTE_EXTRACT_OWNER);
  // Uid 0 is one that a normal user cannot give a file to. The file is still extracted and stays
  // with the user, so the result is a warning and not a failure.
  Entry f = owned_file("f", 0644, 0, 0);
  Outcome o = put(a.get(), f.get());
  EXPECT_EQ(o.finish, TOTE_WARN);
  EXPECT_EQ(o.message, "Can't set UID=0");
  EXPECT_EQ(lstat_of("f").st_uid, geteuid());
}

TEST_F(AsNormalUser, SetIdBitsTable) {
  // Read at run time, since these tests may run directly under any user or as the child's 65534.
  const int64_t me = geteuid();
  const int64_t my_group = getegid();
  // A bit is kept only for an owner or group the user can really provide. In the SGID case group 0
  // cannot be set, and keeping 02755 would lend out the user's own group instead, so 0755 is
  // expected.
  struct Case {
    const char *label;
    int flags;
    mode_t perm;
    int64_t uid, gid;
    mode_t expected_perm;
    int expected_status;
    const char *message_part;
  } cases[] = {
      {"someone else's SUID file, no OWNER", TOTE_EXTRACT_PERM, 04755, 0, my_group, 0755,
       TOTE_OK, nullptr},
      {"my own SUID file", TOTE_EXTRACT_PERM | TOTE_EXTRACT_OWNER, 04755, me, my_group, 04755,
       TOTE_OK, nullptr},
      {"SGID for a group I am not in", TOTE_EXTRACT_PERM | TOTE_EXTRACT_OWNER, 02755, me, 0,
       0755, TOTE_WARN, "Can't restore SGID bit"},
  };
  for (const Case &c : cases) {
    Handle a = make_disk(c.flags);
    Entry f = owned_file("f", c.perm, c.uid, c.gid);
    Outcome o = put(a.get(), f.get());
    EXPECT_EQ(o.finish, c.expected_status) << c.label << ": " << o.message;
    if (c.message_part != nullptr) {
      EXPECT_NE(o.message.find(c.message_part), std::string::npos) << c.label << ": " << o.message;
    }
    EXPECT_EQ(perm_of("f"), c.expected_perm) << c.label;
    EXPECT_EQ(lstat_of("f").st_uid, geteuid()) << c.label;
    unlink("f");
  }
}

TEST(NormalUser, ViaSetpriv) {
  if (geteuid() != 0) GTEST_SKIP() << "already a normal user: the cases ran directly";
  TOTE_REQUIRE_PEER_OR_SKIP("setpriv");
  char self[4096];
  // readlink adds no terminating zero, so one byte is kept free for it and n tells where it goes.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  tote_test::TempDir scratch;
  // The child runs under another uid and must be able to create its own temporary directories in
  // here.
  ASSERT_EQ(chmod(scratch.path().c_str(), 01777), 0);
  tote_test::RunOptions options;
  options.env["TMPDIR"] = scratch.path();
  options.cwd = scratch.path();
  // Clearing the supplementary groups matters for the SGID case: a child still in group 0 would be
  // allowed to set it.
  tote_test::RunResult r = tote_test::run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
       "--gtest_filter=AsNormalUser.*"},
      options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Skipped tests also end with status 0, so the number that passed is checked too. It has to
  // follow the number of AsNormalUser tests, now two.
  EXPECT_NE(r.out.find("[  PASSED  ] 2 tests"), std::string::npos) << r.out;
}

}  // namespace
