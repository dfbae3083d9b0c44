// The Linux metadata layer: the binary ACL attribute form both ways, what
// the read-from-disk handle reads as it is told, and restoration on a
// file system without support (one warning per file system) and of a
// directory's ACLs and flags after its contents.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <cstring>
#include <string>

#include "disk/tote_disk_metadata.h"
#include "disk_test_util.h"

using namespace disk_test;
using tote_test::sh;
using tote_test::shell_quote;

namespace {

// Checks the binary ACL form against strings put together byte by byte, in both directions and as
// a round trip, then reads and restores metadata on real files. The form tests use name_of and
// id_of as lookups, so their results do not depend on the machine's user database. The file tests
// skip where user attributes, root rights or the needed tools are lacking. On restoring, file
// metadata is reported when the entry is finished, while that of a directory waits for the close
// of the handle.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out += static_cast<char>(v);
  return out;
}

// One 8-byte entry: tag, permissions, id (little-endian).
std::string acl_entry(unsigned tag, unsigned perm, uint32_t id) {
  // Tag and id go low byte first; permissions are at most 7, so their high byte is simply 0. For
  // example acl_entry(2, 6, 1000) gives 02 00 06 00 E8 03 00 00, as 1000 is 0x3E8.
  return bytes({tag & 0xff, tag >> 8, perm, 0, id & 0xff, (id >> 8) & 0xff, (id >> 16) & 0xff,
                id >> 24});
}
// The form starts with a 4-byte little-endian version, 2, followed directly by the entries.
const std::string kVersion = bytes({2, 0, 0, 0});
// Stored as the id of entries that name nobody: owner, owning group, mask and other.
constexpr uint32_t kNoId = 0xFFFFFFFFu;

// Serves for users and groups alike, so both uid 1000 and gid 1000 are "bob". Other ids have no
// name and must show up as numbers.
const char *name_of(void *, int64_t id) { return id == 1000 ? "bob" : nullptr; }

std::wstring acl_text(tote_entry *e, int type) {
  // The extra-id style appends the number to named entries, as in "user:bob:rw-:1000", so a test
  // sees both the name and the id. A null text becomes "(none)" because a wstring cannot be built
  // from null.
  const wchar_t *t = tote_entry_acl_text_w(e, type | TOTE_ENTRY_ACL_STYLE_EXTRA_ID);
  return t != nullptr ? t : L"(none)";
}

TEST(AclForm, DecodeTable) {
  const tote_disk_acl_names names{name_of, name_of, nullptr};
  // Tags are 1 owner, 2 named user, 4 owning group, 8 named group, 0x10 mask and 0x20 other. Seven
  // entries of 8 bytes after the version make 60 bytes.
  const std::string full = kVersion + acl_entry(1, 6, kNoId) + acl_entry(2, 6, 1000) +
                           acl_entry(2, 4, 1001) + acl_entry(4, 4, kNoId) +
                           acl_entry(8, 5, 1000) + acl_entry(0x10, 7, kNoId) +
                           acl_entry(0x20, 0, kNoId);
  // The text is compared after failures as well: a rejected form must not leave the entries read
  // before the bad one. Base entries alone succeed with "(none)", since they fit into the mode
  // bits and need no extended ACL.
  struct Case {
    const char *label;
    std::string form;
    bool ok;
    const wchar_t *text;  // access text afterwards
  } const cases[] = {
      {"named entries get names where the lookup knows them", full, true,
       L"user::rw-,group::r--,other::---,user:bob:rw-:1000,user:1001:r--,group:bob:r-x:1000,"
       L"mask::rwx"},
      {"base entries only", kVersion + acl_entry(1, 7, kNoId) + acl_entry(4, 5, kNoId) +
                                acl_entry(0x20, 1, kNoId),
       true, L"(none)"},
      {"empty", "", false, L"(none)"},
      {"version only", kVersion, true, L"(none)"},
      {"wrong version", bytes({1, 0, 0, 0}) + acl_entry(1, 6, kNoId), false, L"(none)"},
      {"cut entry", kVersion + acl_entry(1, 6, kNoId).substr(0, 7), false, L"(none)"},
      {"unknown tag leaves everything out", kVersion + acl_entry(2, 6, 1000) +
                                                acl_entry(0x40, 6, kNoId),
       false, L"(none)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // A new entry for each case, so no ACL is carried over from the previous one.
    Entry e = make_entry("f", AE_IFREG | 0640);
    EXPECT_EQ(__tote_disk_acl_decode(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS, c.form, names), c.ok);
    EXPECT_EQ(acl_text(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS), c.text);
  }
  // The base entries replace the mode bits.
  Entry e = make_entry("f", AE_IFREG | 0777);
  ASSERT_TRUE(__tote_disk_acl_decode(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS, full, names));
  // Starting from 0777 shows that the bits really come from the ACL: owner 6, group 4, other 0.
  // The group digit is that of the owning group, not the mask's 7.
  EXPECT_EQ(tote_entry_mode(e.get()) & 07777, 0640u);
}

// "bob" is 1000 whatever number comes with it, "ghost" gives -1 for unknown, and any other name,
// or none, keeps the number passed in.
int64_t id_of(void *, const char *name, int64_t id) {
  if (name != nullptr && std::strcmp(name, "bob") == 0) return 1000;
  if (name != nullptr && std::strcmp(name, "ghost") == 0) return -1;
  return id;
}

TEST(AclForm, EncodeSortsComputesTheMaskAndDropsUnknownNames) {
  const tote_disk_acl_ids ids{id_of, id_of, nullptr};
  Entry e = make_entry("d", AE_IFDIR | 0750);
  int dropped = 0;
  // Without ACL entries the result is an empty string, not a form made from the mode bits alone.
  EXPECT_EQ(__tote_disk_acl_encode(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS, ids, &dropped), "");
  const int access = TOTE_ENTRY_ACL_TYPE_ACCESS;
  // The entries are added out of order on purpose. The expected form is sorted by tag, then by id,
  // so user 5 comes before user 1000.
  tote_entry_acl_add_entry(e.get(), access, 2, TOTE_ENTRY_ACL_GROUP, 7, nullptr);
  // The number 2000 must lose to the name: "bob" is looked up as 1000, which is the id stored.
  tote_entry_acl_add_entry(e.get(), access, 6, TOTE_ENTRY_ACL_USER, 2000, "bob");
  tote_entry_acl_add_entry(e.get(), access, 1, TOTE_ENTRY_ACL_USER, 5, nullptr);
  // Unknown to the lookup, so it is left out and counted. Storing the entry under its number 3
  // would give the rights to an unrelated user.
  tote_entry_acl_add_entry(e.get(), access, 7, TOTE_ENTRY_ACL_USER, 3, "ghost");
  // No mask given: the union of the named entries and the owning group.
  EXPECT_EQ(__tote_disk_acl_encode(e.get(), access, ids, &dropped),
            kVersion + acl_entry(1, 7, kNoId) + acl_entry(2, 1, 5) + acl_entry(2, 6, 1000) +
                acl_entry(4, 5, kNoId) + acl_entry(8, 2, 7) + acl_entry(0x10, 7, kNoId) +
                acl_entry(0x20, 0, kNoId));
  // Only "ghost" was dropped. The mask 7 above is 5 | 1 | 6 | 2 from the entries that remain, and
  // the owner, group and other values 7, 5 and 0 come from mode 0750.
  EXPECT_EQ(dropped, 1);

  // A default ACL is stored whole; a given mask is kept as it is.
  const int defaults = TOTE_ENTRY_ACL_TYPE_DEFAULT;
  // Default ACLs have no mode bits to draw on, so owner, group and other are given as entries,
  // with -1 for the id they do not have.
  tote_entry_acl_add_entry(e.get(), defaults, 7, TOTE_ENTRY_ACL_USER_OBJ, -1, nullptr);
  tote_entry_acl_add_entry(e.get(), defaults, 5, TOTE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
  tote_entry_acl_add_entry(e.get(), defaults, 0, TOTE_ENTRY_ACL_OTHER, -1, nullptr);
  // The union of 5 and 6 would be 7, so a mask of 4 would reveal a recomputed one.
  tote_entry_acl_add_entry(e.get(), defaults, 4, TOTE_ENTRY_ACL_MASK, -1, nullptr);
  tote_entry_acl_add_entry(e.get(), defaults, 6, TOTE_ENTRY_ACL_USER, 1000, "bob");
  const std::string form = __tote_disk_acl_encode(e.get(), defaults, ids, nullptr);
  EXPECT_EQ(form, kVersion + acl_entry(1, 7, kNoId) + acl_entry(2, 6, 1000) +
                      acl_entry(4, 5, kNoId) + acl_entry(0x10, 4, kNoId) +
                      acl_entry(0x20, 0, kNoId));
  Entry back = make_entry("d", AE_IFDIR | 0750);
  ASSERT_TRUE(__tote_disk_acl_decode(back.get(), defaults, form, {name_of, name_of, nullptr}));
  // Encoding what was just decoded must give the same bytes, so the mask, order and ids all
  // survive the round trip.
  EXPECT_EQ(__tote_disk_acl_encode(back.get(), defaults, ids, nullptr), form);
}

// Finds out by trying, since support depends on the file system and how it is mounted. The probe
// file is removed whether or not the attribute could be set.
bool user_xattrs_work(const std::string &dir) {
  const std::string probe = dir + "/.probe";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return false;
  const bool ok = fsetxattr(fd, "user.probe", "1", 1, 0) == 0;
  close(fd);
  unlink(probe.c_str());
  return ok;
}

class LinuxMetadata : public InTempDir {};

// Each TOTE_READ_DISK_* bit reads its own kind only.
TEST_F(LinuxMetadata, ReadDiskReadsWhatItIsAskedFor) {
  if (!user_xattrs_work(".")) GTEST_SKIP() << "no user extended attributes here";
  TOTE_REQUIRE_PEER_OR_SKIP("setfacl");
  // The value starts with a zero byte, so code that treats attribute values as C strings would
  // lose it.
  ASSERT_EQ(sh("printf x > f && setfattr -n user.k -v 0x00ff f && setfacl -m u:bin:r f",
               tote_test::in_dir(".")).status,
            0);
  const int fd = open("f", O_RDONLY);
  int flags = FS_NODUMP_FL;
  // Not each file system has these flags; when setting one fails, the flag checks below are left
  // out and the rest still runs.
  const bool have_flags = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  struct Case {
    int metadata;
    int xattrs, acls;
    bool fflags;
  } const cases[] = {
      {TOTE_READ_DISK_XATTRS | TOTE_READ_DISK_ACLS | TOTE_READ_DISK_FFLAGS, 1, 1, true},
      {TOTE_READ_DISK_XATTRS, 1, 0, false},
      {TOTE_READ_DISK_ACLS, 0, 1, false},
      {TOTE_READ_DISK_FFLAGS, 0, 0, true},
      {0, 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.metadata);
    tote_test::ReadHandle disk(tote_read_disk_new());
    // Needed for the ACL text below, where id 2 must appear as "bin".
    ASSERT_EQ(tote_read_disk_set_standard_lookup(disk.get()), TOTE_OK);
    ASSERT_EQ(tote_read_disk_set_metadata(disk.get(), c.metadata), TOTE_OK);
    Entry e(tote_entry_new());
    tote_entry_copy_sourcepath(e.get(), "f");
    // With no descriptor (-1) and no stat data given, the source path set above says which file to
    // read.
    ASSERT_EQ(tote_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), TOTE_OK);
    EXPECT_EQ(tote_entry_xattr_count(e.get()), c.xattrs);
    if (c.xattrs) {
      const char *name;
      const void *value;
      size_t size;
      tote_entry_xattr_reset(e.get());
      ASSERT_EQ(tote_entry_xattr_next(e.get(), &name, &value, &size), TOTE_OK);
      EXPECT_STREQ(name, "user.k");
      // The length is given explicitly because a plain literal would end at its leading zero byte.
      EXPECT_EQ(std::string(static_cast<const char *>(value), size), std::string("\0\xff", 2));
    }
    // Five entries: owner, owning group, other, the named user and the mask that setfacl adds.
    EXPECT_EQ(tote_entry_acl_count(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS), c.acls ? 5 : 0);
    if (c.acls) {
      EXPECT_EQ(acl_text(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS),
                L"user::rw-,group::r--,other::r--,user:bin:r--:2,mask::r--");
    }
    if (have_flags) {
      EXPECT_EQ(tote_entry_fflags_text(e.get()) != nullptr, c.fflags);
    }
  }
}

// A file system without attributes, ACLs or flags (ramfs) is named once
// per kind, for the first file; later files are restored silently.  The
// warning says the object is complete.
TEST_F(LinuxMetadata, UnsupportedFileSystemWarnsOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a ramfs";
  ASSERT_EQ(mkdir("ram", 0755), 0);
  // Even root can be refused a mount, for example in a container, so failure skips the test.
  if (mount("none", "ram", "ramfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount a ramfs: " << std::strerror(errno);
  Handle a = make_disk(TOTE_EXTRACT_XATTR | TOTE_EXTRACT_ACL | TOTE_EXTRACT_FFLAGS);
  // Each entry made here asks for all three kinds of metadata, so each kind has its chance to
  // warn.
  auto entry = [](const char *name) {
    Entry e = file_entry(name, 0644, "x");
    tote_entry_xattr_add_entry(e.get(), "user.k", "v", 1);
    tote_entry_acl_add_entry(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS, 4, TOTE_ENTRY_ACL_USER, 2,
                             nullptr);
    tote_entry_set_fflags(e.get(), FS_NODUMP_FL, 0);
    return e;
  };
  Entry first = entry("ram/1");
  Outcome o = put(a.get(), first.get(), "x");
  // The header and data go through as usual; lack of support shows up in the finish status, with
  // the three reasons joined into one message.
  EXPECT_EQ(o.finish, TOTE_WARN);
  EXPECT_EQ(tote_errno(a.get()), TOTE_ERRNO_NOT_RESTORED);
  EXPECT_EQ(o.message,
            "ACLs are not supported by this file system; Extended attributes are not supported "
            "by this file system; File flags are not supported by this file system");
  // Must go through the same handle and into the same mount to show that the warnings are not
  // repeated.
  Entry second = entry("ram/2");
  o = put(a.get(), second.get(), "x");
  EXPECT_EQ(o.finish, TOTE_OK) << o.message;
  // Another file system is told about again.
  Entry elsewhere = entry("3");
  tote_entry_xattr_clear(elsewhere.get());
  // This name is refused for its prefix, so the message does not depend on which attributes the
  // file system supports. The whole text is compared, so the ACL and the flag must raise no
  // warning here.
  tote_entry_xattr_add_entry(elsewhere.get(), "bogus.k", "v", 1);
  o = put(a.get(), elsewhere.get(), "x");
  EXPECT_EQ(o.message,
            "Refusing to restore extended attribute 'bogus.k': not a user, trusted or security "
            "attribute");
  // The handle has to go first: a descriptor still open inside the mount would make umount fail.
  // The content is read before the unmount because a ramfs loses it then.
  a.reset();
  EXPECT_EQ(tote_test::read_file("ram/2"), "x");
  EXPECT_EQ(umount("ram"), 0);
}

// A directory's ACLs and flags are set at close: its contents inherit no
// default ACL from it, and an immutable directory still gets them.
TEST_F(LinuxMetadata, DirectoryGetsAclsAndFlagsAfterItsContents) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the immutable flag";
  TOTE_REQUIRE_PEER_OR_SKIP("getfacl", "chattr");
  Handle a = make_disk(TOTE_EXTRACT_XATTR | TOTE_EXTRACT_ACL | TOTE_EXTRACT_FFLAGS |
                       TOTE_EXTRACT_TIME | TOTE_EXTRACT_PERM);
  Entry d = make_entry("d", AE_IFDIR | 0750, 0);
  const int defaults = TOTE_ENTRY_ACL_TYPE_DEFAULT;
  tote_entry_acl_add_entry(d.get(), defaults, 7, TOTE_ENTRY_ACL_USER_OBJ, -1, nullptr);
  tote_entry_acl_add_entry(d.get(), defaults, 5, TOTE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
  tote_entry_acl_add_entry(d.get(), defaults, 0, TOTE_ENTRY_ACL_OTHER, -1, nullptr);
  // No mask is given for either ACL, so both are computed: 4 | 5 = 5 for the default one, and 6 |
  // 5 = 7 for the access ACL below, where the 5 comes from mode 0750.
  tote_entry_acl_add_entry(d.get(), defaults, 4, TOTE_ENTRY_ACL_USER, 2, nullptr);
  tote_entry_acl_add_entry(d.get(), TOTE_ENTRY_ACL_TYPE_ACCESS, 6, TOTE_ENTRY_ACL_USER, 2,
                           nullptr);
  // Set straight away, this flag would stop "d/f" from being created in the directory.
  tote_entry_set_fflags(d.get(), FS_IMMUTABLE_FL, 0);
  tote_entry_set_mtime(d.get(), 1500000000, 0);
  EXPECT_EQ(put(a.get(), d.get()).finish, TOTE_OK);
  Entry f = file_entry("d/f", 0600, "x");
  tote_entry_set_fflags(f.get(), FS_APPEND_FL, 0);
  // Linux refuses to set given times on an append-only file, so the time has to be restored before
  // the flag.
  tote_entry_set_mtime(f.get(), 1400000000, 0);
  Outcome o = put(a.get(), f.get(), "x");
  EXPECT_EQ(o.finish, TOTE_OK) << o.message;
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK) << tote_error_string(a.get());

  // A file created under the default ACL would list user 2 here; its absence shows that the ACL
  // was not yet on the directory.
  EXPECT_EQ(sh("getfacl -cp d/f").out, "user::rw-\ngroup::---\nother::---\n\n");
  EXPECT_EQ(sh("getfacl -cpn d").out,
            "user::rwx\nuser:2:rw-\ngroup::r-x\nmask::rwx\nother::---\ndefault:user::rwx\n"
            "default:user:2:r--\ndefault:group::r-x\ndefault:mask::r-x\ndefault:other::---\n\n");
  // Cutting to six characters keeps the columns for "i" and "a" and hides later ones, which vary
  // with the file system.
  EXPECT_EQ(sh("lsattr -d d d/f | cut -c1-6").out, "----i-\n-----a\n");
  // Creating "d/f" changed the directory's time, so this value can only have been set afterwards,
  // and before the immutable flag.
  EXPECT_EQ(lstat_of("d").st_mtime, 1500000000);
  EXPECT_EQ(lstat_of("d/f").st_mtime, 1400000000);
  // Neither an append-only file nor the content of an immutable directory can be deleted, so the
  // flags are cleared for the cleanup.
  sh("chattr -i d; chattr -a d/f");
}

}  // namespace
