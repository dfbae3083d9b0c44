// Extraction keeps the parent directory it last checked (and some of its
// ancestors) open between entries, and reads the umask without changing
// it.  These cases make sure neither shortcut changes where objects go or
// which modes they end up with.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "disk_test_util.h"

using namespace disk_test;

namespace {

constexpr int kSecure = TOTE_EXTRACT_SECURE_SYMLINKS | TOTE_EXTRACT_SECURE_NODOTDOT;

class ParentCache : public InTempDir {};

int open_descriptors() {
  int count = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++count;
  closedir(d);
  return count;
}

// Moves between siblings, parents and children in every order a tree can
// be listed in; each file must land at its own path.
TEST_F(ParentCache, EntriesLandWhereTheirNamesSay) {
  const std::vector<std::string> names = {
      "a/b/c/f1", "a/b/c/f2", "a/b/f3", "a/b/d/f4", "a/f5",  "a/b/c/e/f6",
      "a/b/c/f7", "a/bb/f8",  "a/b/f9", "f10",      "x/f11", "a/b/c/e/f12",
  };
  Handle a = make_disk(kSecure);
  for (const std::string &n : names) {
    Entry e = file_entry(n, 0644, n);
    Outcome o = put(a.get(), e.get(), n);
    EXPECT_EQ(o.header, TOTE_OK) << n << ": " << o.message;
  }
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
  for (const std::string &n : names) EXPECT_EQ(tote_test::read_file(path(n)), n);
}

// A client may change directory between entries: names are then relative
// to the new working directory.
TEST_F(ParentCache, ChangingDirectoryBetweenEntries) {
  ASSERT_EQ(mkdir("one", 0755), 0);
  ASSERT_EQ(mkdir("two", 0755), 0);
  Handle a = make_disk(kSecure);
  ASSERT_EQ(chdir("one"), 0);
  for (const char *name : {"d/f", "d/f2"}) {  // "d" made, then checked
    Entry e = file_entry(name, 0644, "1");
    EXPECT_EQ(put(a.get(), e.get(), "1").header, TOTE_OK);
  }
  ASSERT_EQ(chdir("../two"), 0);
  Entry e2 = file_entry("d/g", 0644, "2");
  EXPECT_EQ(put(a.get(), e2.get(), "2").header, TOTE_OK);
  ASSERT_EQ(chdir(".."), 0);
  EXPECT_EQ(tote_test::read_file(path("two/d/g")), "2");
  EXPECT_FALSE(exists(path("one/d/g")));
}

// A checked directory removed by someone else is made again.
TEST_F(ParentCache, CheckedDirectoryRemovedBetweenEntries) {
  Handle a = make_disk(kSecure);
  Entry e1 = file_entry("d/f", 0644, "1");
  EXPECT_EQ(put(a.get(), e1.get(), "1").header, TOTE_OK);
  ASSERT_EQ(unlink("d/f"), 0);
  ASSERT_EQ(rmdir("d"), 0);
  Entry e2 = file_entry("d/g", 0644, "2");
  Outcome o = put(a.get(), e2.get(), "2");
  EXPECT_EQ(o.header, TOTE_OK) << o.message;
  EXPECT_EQ(tote_test::read_file(path("d/g")), "2");
}

// A hostile depth does not keep a descriptor open per level.
TEST_F(ParentCache, DeepTreesKeepFewDescriptors) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "n/";
  Handle a = make_disk(kSecure);
  const int before = open_descriptors();
  for (const char *leaf : {"f", "g"}) {
    Entry e = file_entry(deep + leaf, 0644, "x");
    Outcome o = put(a.get(), e.get(), "x");
    EXPECT_EQ(o.header, TOTE_OK) << o.message;
  }
  EXPECT_LE(open_descriptors(), before + 40);
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(tote_test::read_file(path(deep + "g")), "x");
}

// The umask is read (when the handle is made and when its options are
// set, never per entry), not changed; modes it would take bits from are
// set in full afterwards.
TEST_F(ParentCache, UmaskIsLeftAloneAndModesComeOutRight) {
  umask(027);
  Handle a = make_disk(kSecure | TOTE_EXTRACT_PERM);
  Entry f = file_entry("files/open", 0666, "x");
  EXPECT_EQ(put(a.get(), f.get(), "x").header, TOTE_OK);
  EXPECT_EQ(umask(027), 027u);  // untouched by the header
  EXPECT_EQ(perm_of("files/open"), 0666u);
  Entry p = make_entry("files/pipe", AE_IFIFO | 0666, 0);
  EXPECT_EQ(put(a.get(), p.get()).header, TOTE_OK);
  EXPECT_EQ(perm_of("files/pipe"), 0666u);
  Entry d = make_entry("files/dir", AE_IFDIR | 0777, 0);
  EXPECT_EQ(put(a.get(), d.get()).header, TOTE_OK);
  EXPECT_EQ(perm_of("files/dir"), 0775u);  // writable until close
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
  EXPECT_EQ(perm_of("files/dir"), 0777u);

  // Without the permission flag the umask applies, and a parent made on
  // the way stays usable by its owner even when the umask takes owner bits.
  umask(0700);
  Handle b = make_disk(0);
  Entry g = file_entry("q/r/s", 0644, "y");
  Outcome o = put(b.get(), g.get(), "y");
  EXPECT_EQ(o.header, TOTE_OK) << o.message;
  EXPECT_EQ(perm_of("q"), 0775u);
  EXPECT_EQ(perm_of("q/r/s"), 0044u);
  EXPECT_EQ(tote_write_close(b.get()), TOTE_OK);
  EXPECT_EQ(perm_of("q"), 0077u);

  // A umask changed after the handle was made counts from the next
  // setting of the options.
  Handle c = make_disk(0);
  umask(077);
  tote_write_disk_set_options(c.get(), 0);
  Entry h = file_entry("later", 0666, "z");
  EXPECT_EQ(put(c.get(), h.get(), "z").header, TOTE_OK);
  EXPECT_EQ(perm_of("later"), 0600u);
  umask(022);
}

}  // namespace
