// Write-to-disk handle: path clean-up, object creation, overwrite
// policies, parents, data and size restoration, directory fix-ups.
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "disk_test_util.h"

using namespace disk_test;

namespace {

// Tests mix bare names such as "f" with path("f") for the same object, so they need the working
// directory to be the temporary directory.
class WriteDisk : public InTempDir {};

TEST_F(WriteDisk, PathCleanupTable) {
  struct Case {
    const char *name;
    mode_t type;
    const char *created;  // path that must exist afterwards, or null
  } cases[] = {
      {"./a//b/.", AE_IFDIR, "a/b"},
      {"x///y/./z", AE_IFREG, "x/y/z"},
      {"././", AE_IFDIR, "."},
      {"a/..b", AE_IFREG, "a/..b"},
      {"trail/", AE_IFDIR, "trail"},
  };
  // One handle takes the whole table, so a row also depends on the entry before it having been
  // finished properly. Both secure flags are on to show that "a/..b" passes: ".." is refused as a
  // complete path component, not as the start of a longer name.
  Handle a = make_disk(TOTE_EXTRACT_SECURE_NODOTDOT | TOTE_EXTRACT_SECURE_SYMLINKS);
  for (const Case &c : cases) {
    Entry e = make_entry(c.name, c.type | 0755, 0);
    Outcome o = put(a.get(), e.get());
    EXPECT_EQ(o.header, TOTE_OK) << c.name << ": " << o.message;
    EXPECT_TRUE(exists(c.created)) << c.name;
  }
  EXPECT_FALSE(exists("./a//b/.x"));
}

// Path clean-up strips trailing slashes, as in "trail/", but a lone "/" must survive: stripped to
// nothing it would be refused as an empty pathname. The mode is compared after the close because
// that is when delayed directory modes are applied.
TEST_F(WriteDisk, RootAloneStaysRoot) {
  struct stat before = lstat_of("/");
  Handle a = make_disk(0);
  Entry e = make_entry("/", AE_IFDIR | 0755, 0);
  EXPECT_EQ(put(a.get(), e.get()).header, TOTE_OK);
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
  EXPECT_EQ(lstat_of("/").st_mode, before.st_mode);
}

TEST_F(WriteDisk, RefusedNames) {
  struct Case {
    const char *name;
    int flags;
    const char *message;
  } cases[] = {
      {"", 0, "Invalid empty pathname"},
      {"a/../b", TOTE_EXTRACT_SECURE_NODOTDOT, "Path contains '..'"},
      {"a/..", TOTE_EXTRACT_SECURE_NODOTDOT, "Path contains '..'"},
      {"..", TOTE_EXTRACT_SECURE_NODOTDOT, "Path contains '..'"},
      {"/x/../../etc", TOTE_EXTRACT_SECURE_NODOTDOT, "Path contains '..'"},
  };
  for (const Case &c : cases) {
    // The flags differ between rows, so the handle is made afresh for each one.
    Handle a = make_disk(c.flags);
    Entry e = make_entry(c.name, AE_IFREG | 0644, 0);
    EXPECT_EQ(tote_write_header(a.get(), e.get()), TOTE_FAILED) << c.name;
    EXPECT_STREQ(tote_error_string(a.get()), c.message) << c.name;
    // A failed header leaves the handle ready for the next entry.
    Entry next = make_entry("ok", AE_IFREG | 0644, 0);
    EXPECT_EQ(tote_write_header(a.get(), next.get()), TOTE_OK);
    EXPECT_EQ(tote_write_finish_entry(a.get()), TOTE_OK);
    // Removes the follow-up file so that the next row creates "ok" anew instead of replacing it.
    unlink("ok");
  }
  // The names starting with "a/" must be refused before parents are made; a check that came later
  // would leave the directory "a" behind.
  EXPECT_FALSE(exists("a"));
}

// The kernel resolves "a/../b" by passing through "a", so "a" has to exist before "b" can be
// opened. It is made as a missing parent, and the file then lands beside it, not inside it.
TEST_F(WriteDisk, DotDotKeptWithoutTheSecureFlag) {
  Handle a = make_disk(0);
  Entry e = make_entry("a/../b", AE_IFREG | 0644, 0);
  EXPECT_EQ(put(a.get(), e.get()).header, TOTE_OK);
  EXPECT_TRUE(S_ISDIR(lstat_of("a").st_mode));  // created on the way
  EXPECT_TRUE(S_ISREG(lstat_of("b").st_mode));
}

// The order of entries matters: "file" has to be on disk before "hard" can link to it. The results
// are examined after the close, since directory modes and times may be held back until then.
TEST_F(WriteDisk, EveryObjectType) {
  Handle a = make_disk(TOTE_EXTRACT_TIME | TOTE_EXTRACT_PERM);
  const int64_t when = 1500000000;

  Entry file = file_entry("file", 0640, "hello");
  tote_entry_set_mtime(file.get(), when, 123456789);
  tote_entry_set_atime(file.get(), when - 10, 5);
  Outcome o = put(a.get(), file.get(), "hello");
  EXPECT_EQ(o.header, TOTE_OK) << o.message;
  EXPECT_EQ(o.data, TOTE_OK) << o.message;
  EXPECT_EQ(o.finish, TOTE_OK) << o.message;

  Entry dir = make_entry("dir", AE_IFDIR | 0750, 0);
  tote_entry_set_mtime(dir.get(), when, 0);
  EXPECT_EQ(put(a.get(), dir.get()).header, TOTE_OK);

  Entry link = symlink_entry("link", "file");
  tote_entry_set_mtime(link.get(), when, 0);
  EXPECT_EQ(put(a.get(), link.get()).header, TOTE_OK);

  Entry hard = hardlink_entry("hard", "file");
  EXPECT_EQ(put(a.get(), hard.get()).header, TOTE_OK);

  Entry fifo = make_entry("fifo", AE_IFIFO | 0600, 0);
  EXPECT_EQ(put(a.get(), fifo.get()).header, TOTE_OK);

  Entry sock = make_entry("sock", AE_IFSOCK | 0644, 0);
  EXPECT_EQ(put(a.get(), sock.get()).header, TOTE_OK);

  // Making device nodes needs privilege, so these two entries, and the matching checks below, run
  // for root alone.
  if (geteuid() == 0) {
    Entry chr = make_entry("null", AE_IFCHR | 0666, 0);
    tote_entry_set_rdev(chr.get(), makedev(1, 3));
    EXPECT_EQ(put(a.get(), chr.get()).header, TOTE_OK);
    Entry blk = make_entry("blk", AE_IFBLK | 0600, 0);
    tote_entry_set_rdev(blk.get(), makedev(7, 200));
    EXPECT_EQ(put(a.get(), blk.get()).header, TOTE_OK);
  }
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK) << tote_error_string(a.get());

  // This stat comes before read_file opens the file, because reading can move the access time
  // checked below.
  struct stat st = lstat_of("file");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, when);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, when - 10);
  // The two names are "file" and "hard"; the symbolic link does not add to the count.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(tote_test::read_file("file"), "hello");

  st = lstat_of("dir");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, when);

  st = lstat_of("link");
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_sec, when);  // the link's own time, not its target's
  char target[16] = {};
  // readlink writes no terminating null. The zeroed buffer and the size reduced by one supply it,
  // and 4 is the length of "file".
  EXPECT_EQ(readlink("link", target, sizeof target - 1), 4);
  EXPECT_STREQ(target, "file");

  EXPECT_EQ(lstat_of("hard").st_ino, lstat_of("file").st_ino);
  st = lstat_of("fifo");
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  st = lstat_of("sock");
  EXPECT_TRUE(S_ISREG(st.st_mode));  // sockets become empty files
  EXPECT_EQ(st.st_size, 0);

  if (geteuid() == 0) {
    st = lstat_of("null");
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    // Write permission for group and others survives here because TOTE_EXTRACT_PERM sets the mode
    // in full, where the umask alone would have decided without it.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    st = lstat_of("blk");
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(7, 200));
  }
}

TEST_F(WriteDisk, ModeWithoutPermLosesSpecialBitsAndUmask) {
  Handle a = make_disk(0);
  Entry e = file_entry("f", 06777, "");
  EXPECT_EQ(put(a.get(), e.get()).header, TOTE_OK);
  // Two steps lead here: the set-user-ID and set-group-ID bits go (06777 to 0777), then the umask
  // takes its share (0777 & ~022 = 0755). The test therefore needs a umask of 022 at the time the
  // handle is made.
  EXPECT_EQ(perm_of("f"), 0755u);
}

// A directory entry that declares 512 bytes gets its size set to 0 in the caller's own entry. A
// caller that ignores this and writes anyway gets a warning, not a fatal error.
TEST_F(WriteDisk, HeaderReportsNoDataForObjectsWithout) {
  Handle a = make_disk(0);
  Entry e = make_entry("d", AE_IFDIR | 0755, 512);
  EXPECT_EQ(tote_write_header(a.get(), e.get()), TOTE_OK);
  EXPECT_EQ(tote_entry_size(e.get()), 0);  // the caller learns no data is wanted
  EXPECT_EQ(tote_write_data(a.get(), "x", 1), TOTE_WARN);
  EXPECT_STREQ(tote_error_string(a.get()), "Attempt to write to an empty file");
}

// With keep-newer, a file with the same time as the entry counts as not older and stays. The entry
// must be later to win: 2000000001 against 2000000000 on disk replaces it, while 2000000000 does
// not.
TEST_F(WriteDisk, OverwritePolicies) {
  struct Case {
    const char *label;
    int flags;
    int64_t entry_mtime;  // the file on disk has mtime 2000000000
    int expected;
    const char *message;
    const char *content_after;
  } cases[] = {
      {"default replaces", 0, 1000000000, TOTE_OK, nullptr, "new"},
      {"no-overwrite", TOTE_EXTRACT_NO_OVERWRITE, 1000000000, TOTE_FAILED, "Already exists", "old"},
      {"keep-newer, equal", TOTE_EXTRACT_NO_OVERWRITE_NEWER, 2000000000, TOTE_FAILED,
       "File on disk is not older; skipping.", "old"},
      {"keep-newer, disk newer", TOTE_EXTRACT_NO_OVERWRITE_NEWER, 1000000000, TOTE_FAILED,
       "File on disk is not older; skipping.", "old"},
      {"keep-newer, disk older", TOTE_EXTRACT_NO_OVERWRITE_NEWER, 2000000001, TOTE_OK, nullptr,
       "new"},
      {"unlink first", TOTE_EXTRACT_UNLINK, 1000000000, TOTE_OK, nullptr, "new"},
  };
  for (const Case &c : cases) {
    tote_test::write_file(path("f"), "old");
    // The first element is the access time and the second the modification time, the one the
    // keep-newer rows depend on. It is set by hand because a freshly written file would carry the
    // current time.
    struct timespec times[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "f", times, 0), 0);
    // A second name keeps the old inode alive, so a replacement shows.
    ASSERT_EQ(link("f", "f.keep"), 0);
    const ino_t old_inode = lstat_of("f").st_ino;

    Handle a = make_disk(c.flags);
    Entry e = file_entry("f", 0644, "new");
    tote_entry_set_mtime(e.get(), c.entry_mtime, 0);
    Outcome o = put(a.get(), e.get(), "new");
    // A refusal shows up in the header result, so that is the value compared with the expected
    // one.
    EXPECT_EQ(o.header, c.expected) << c.label;
    if (c.message != nullptr) {
      EXPECT_EQ(o.message, c.message) << c.label;
    }
    EXPECT_EQ(tote_test::read_file(path("f")), c.content_after) << c.label;
    if (c.expected == TOTE_OK) {
      EXPECT_NE(lstat_of("f").st_ino, old_inode) << c.label;  // replaced, not rewritten
    }
    // Overwriting in place would also change this second name, as both share the old inode; "old"
    // here shows that the data went to a new one.
    EXPECT_EQ(tote_test::read_file(path("f.keep")), "old") << c.label;
    unlink("f");
    // Both names have to go, or link() would fail with EEXIST in the next row.
    unlink("f.keep");
  }
}

// The steps build on each other: "d" keeps its contents for the refusal further down, and "e",
// turned from a directory into a file, is what later blocks "e/sub".
TEST_F(WriteDisk, ExistingDirectoryCases) {
  // A directory entry over an existing directory keeps it and its contents.
  ASSERT_EQ(mkdir("d", 0700), 0);
  tote_test::write_file(path("d/keep"), "x");
  Handle a = make_disk(TOTE_EXTRACT_PERM);
  Entry e = make_entry("d", AE_IFDIR | 0751, 0);
  EXPECT_EQ(put(a.get(), e.get()).header, TOTE_OK);
  EXPECT_EQ(perm_of("d"), 0700u);  // the new mode waits for close
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
  EXPECT_EQ(perm_of("d"), 0751u);
  EXPECT_TRUE(exists("d/keep"));

  // A file over an empty directory removes the directory.
  ASSERT_EQ(mkdir("e", 0755), 0);
  Entry f = file_entry("e", 0644, "data");
  Outcome o = put(a.get(), f.get(), "data");
  EXPECT_EQ(o.header, TOTE_OK) << o.message;
  EXPECT_TRUE(S_ISREG(lstat_of("e").st_mode));

  // ... but not a directory with contents.
  Entry g = file_entry("d", 0644, "");
  // The removal works for an empty directory alone, so "d/keep" is what makes this header fail.
  o = put(a.get(), g.get());
  EXPECT_EQ(o.header, TOTE_FAILED);
  EXPECT_EQ(o.message, "Can't remove already-existing dir");
  EXPECT_TRUE(exists("d/keep"));

  // With no-overwrite a file cannot become the directory an entry needs,
  // and the message names that directory, not the entry's missing parent.
  Handle k = make_disk(TOTE_EXTRACT_NO_OVERWRITE);
  Entry h = make_entry("e/sub", AE_IFREG | 0644, 0);
  o = put(k.get(), h.get());
  EXPECT_EQ(o.header, TOTE_FAILED);
  EXPECT_EQ(o.message, "Can't create directory 'e'");
  // EEXIST reports the file standing at "e"; ENOENT would point to the missing parent instead.
  EXPECT_EQ(tote_errno(k.get()), EEXIST);
}

TEST_F(WriteDisk, MissingParentsAreCreated) {
  umask(0);  // parents want 0777: outside 0700..0775, so fixed up at close
  Handle a = make_disk(0);
  Entry e = file_entry("a/b/c", 0644, "x");
  Outcome o = put(a.get(), e.get(), "x");
  EXPECT_EQ(o.header, TOTE_OK) << o.message;
  // The wanted mode is 0777, but write permission for others (0002) is held back while the handle
  // is in use, leaving 0775 until the close.
  EXPECT_EQ(perm_of("a"), 0775u);
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
  EXPECT_EQ(perm_of("a"), 0777u);
  EXPECT_EQ(perm_of("a/b"), 0777u);
  EXPECT_EQ(tote_test::read_file(path("a/b/c")), "x");

  umask(022);
  tote_write_disk_set_options(a.get(), 0);  // the handle reads the umask here
  Entry f = file_entry("p/q/r", 0644, "");
  EXPECT_EQ(put(a.get(), f.get()).header, TOTE_OK);
  // Now 0777 & ~022 gives 0755, which lies within 0700..0775, so the final mode is already there
  // and no close is needed before checking it.
  EXPECT_EQ(perm_of("p"), 0755u);
  EXPECT_EQ(perm_of("p/q"), 0755u);
}

// Without permission to make parents, the failure to create the file itself is reported: the
// message names the full entry path and the error number is ENOENT.
TEST_F(WriteDisk, NoAutodirRefusesMissingParents) {
  Handle a = make_disk(TOTE_EXTRACT_NO_AUTODIR);
  Entry e = file_entry("a/b/c", 0644, "");
  Outcome o = put(a.get(), e.get());
  EXPECT_EQ(o.header, TOTE_FAILED);
  EXPECT_EQ(o.message, "Can't create 'a/b/c'");
  EXPECT_EQ(tote_errno(a.get()), ENOENT);
  EXPECT_FALSE(exists("a"));
}

// With the default flags a file in a parent's place gives way to a directory.
// ExistingDirectoryCases covers the opposite outcome under TOTE_EXTRACT_NO_OVERWRITE.
TEST_F(WriteDisk, ParentThatIsAFileIsReplaced) {
  tote_test::write_file(path("a"), "file in the way");
  Handle a = make_disk(0);
  Entry e = file_entry("a/b", 0644, "");
  EXPECT_EQ(put(a.get(), e.get()).header, TOTE_OK);
  EXPECT_TRUE(S_ISDIR(lstat_of("a").st_mode));
}

TEST_F(WriteDisk, NewDirectoryModeAndTimesAtClose) {
  Handle a = make_disk(TOTE_EXTRACT_PERM | TOTE_EXTRACT_TIME);
  // Mode 0555 has no owner write bit, so applying it at once would stop an ordinary user from
  // creating "a/b" inside. The directory gets a usable mode first and 0555 at the close.
  Entry top = make_entry("a", AE_IFDIR | 0555, 0);
  tote_entry_set_mtime(top.get(), 1000000000, 0);
  EXPECT_EQ(put(a.get(), top.get()).header, TOTE_OK);
  struct stat st = lstat_of("a");
  EXPECT_GE(st.st_mode & 0777, 0700u);
  EXPECT_LE(st.st_mode & 0777, 0775u);

  Entry sub = make_entry("a/b", AE_IFDIR | 0700, 0);
  tote_entry_set_mtime(sub.get(), 1100000000, 0);
  EXPECT_EQ(put(a.get(), sub.get()).header, TOTE_OK);
  // Creating a/b/f after both would spoil the times of a/b without fix-ups.
  Entry f = file_entry("a/b/f", 0644, "");
  EXPECT_EQ(put(a.get(), f.get()).header, TOTE_OK);

  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
  EXPECT_EQ(perm_of("a"), 0555u);
  // Creating "a/b" changed the modification time of "a", so this value can hold only if the time
  // is set after the contents are in place.
  EXPECT_EQ(lstat_of("a").st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(lstat_of("a/b").st_mtim.tv_sec, 1100000000);

  // The handle goes on after a close; a second close applies nothing old.
  Entry c = make_entry("c", AE_IFDIR | 0700, 0);
  EXPECT_EQ(put(a.get(), c.get()).header, TOTE_OK);
  // This change by hand is the probe: if the first close had left its fix-ups queued, the second
  // would put "a" back to 0555. The entry "c" gives the second close some work of its own.
  ASSERT_EQ(chmod("a", 0700), 0);
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
  EXPECT_EQ(perm_of("a"), 0700u);
}

// The link entry declares 3 bytes, which go into the inode it shares with "orig". The old 16 bytes
// must be cut off first, or "orig" would read "newginal content". Equal inode numbers show that
// the link was not swapped for a separate file.
TEST_F(WriteDisk, HardLinkWithDataReplacesContent) {
  Handle a = make_disk(0);
  Entry f = file_entry("orig", 0644, "original content");
  put(a.get(), f.get(), "original content");
  Entry h = hardlink_entry("link", "orig", 3);
  Outcome o = put(a.get(), h.get(), "new");
  EXPECT_EQ(o.header, TOTE_OK) << o.message;
  EXPECT_EQ(o.data, TOTE_OK) << o.message;
  EXPECT_EQ(tote_test::read_file(path("orig")), "new");
  EXPECT_EQ(lstat_of("orig").st_ino, lstat_of("link").st_ino);
}

TEST_F(WriteDisk, DataPastTheDeclaredSize) {
  Handle a = make_disk(0);
  Entry e = file_entry("f", 0644, "12345");
  ASSERT_EQ(tote_write_header(a.get(), e.get()), TOTE_OK);
  // The block is clipped, not rejected: five of the ten bytes fit the declared size and are
  // written, and the warning reports the rest.
  EXPECT_EQ(tote_write_data_block(a.get(), "1234567890", 10, 0), TOTE_WARN);
  EXPECT_STREQ(tote_error_string(a.get()), "Write request too large");
  // An offset beyond the end writes nothing.
  EXPECT_EQ(tote_write_data_block(a.get(), "abc", 3, 100), TOTE_WARN);
  EXPECT_EQ(tote_write_finish_entry(a.get()), TOTE_OK);
  EXPECT_EQ(tote_test::read_file(path("f")), "12345");
}

TEST_F(WriteDisk, SequentialWritesAndNegativeOffset) {
  Handle a = make_disk(0);
  Entry e = file_entry("f", 0644, "abcdef");
  ASSERT_EQ(tote_write_header(a.get(), e.get()), TOTE_OK);
  // tote_write_data returns the number of bytes taken and continues from the previous position,
  // whereas tote_write_data_block returns a status and takes an offset. After "abc", 6 - 3 = 3
  // bytes are left, so "defgh" yields 3.
  EXPECT_EQ(tote_write_data(a.get(), "abc", 3), 3);
  EXPECT_EQ(tote_write_data(a.get(), "defgh", 5), 3);  // clipped at the size
  EXPECT_LT(tote_write_data_block(a.get(), "x", 1, -5), TOTE_OK);
  EXPECT_EQ(tote_write_finish_entry(a.get()), TOTE_OK);
  EXPECT_EQ(tote_test::read_file(path("f")), "abcdef");
}

// Finishing the entry makes up the difference between the bytes received and the declared size:
// 100 of 10000 arrive, and the other 9900 read back as zeros.
TEST_F(WriteDisk, ShortDataIsExtendedToTheDeclaredSize) {
  Handle a = make_disk(0);
  Entry e = make_entry("f", AE_IFREG | 0644, 10000);
  Outcome o = put(a.get(), e.get(), std::string(100, 'x'));
  EXPECT_EQ(o.finish, TOTE_OK) << o.message;
  EXPECT_EQ(lstat_of("f").st_size, 10000);
  std::string content = tote_test::read_file(path("f"));
  EXPECT_EQ(content.substr(0, 100), std::string(100, 'x'));
  EXPECT_EQ(content.substr(100), std::string(9900, '\0'));

  // A file whose data never came still ends with its declared size.
  Entry g = make_entry("g", AE_IFREG | 0644, 4096);
  o = put(a.get(), g.get());
  EXPECT_EQ(lstat_of("g").st_size, 4096);
}

TEST_F(WriteDisk, SparseWritingLeavesHoles) {
  Handle a = make_disk(TOTE_EXTRACT_SPARSE);
  std::string data(1 << 20, '\0');
  data.push_back('!');
  // The data is 1048577 bytes long and the entry declares 4096 more, so the test covers a hole
  // before the last data byte as well as the extension after it.
  Entry e = make_entry("sparse", AE_IFREG | 0644, static_cast<int64_t>(data.size()) + 4096);
  Outcome o = put(a.get(), e.get(), data);
  EXPECT_EQ(o.data, TOTE_OK) << o.message;
  EXPECT_EQ(o.finish, TOTE_OK) << o.message;
  struct stat st = lstat_of("sparse");
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()) + 4096);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The 256 KiB limit
  // leaves room for large blocks and still fails if the zeros were stored.
  EXPECT_LT(st.st_blocks * 512, 256 * 1024);  // far less than the 1 MiB written
  std::string content = tote_test::read_file(path("sparse"));
  EXPECT_EQ(content[1 << 20], '!');
  // The first nonzero byte being the '!' at 1 << 20 shows that the skipped range reads as zeros
  // and the offset after it was kept.
  EXPECT_EQ(content.find_first_not_of('\0'), static_cast<size_t>(1 << 20));
}

// Components of 90 characters plus a slash are added until the path reaches 3000, which takes 33
// levels (33 * 91 = 3003). The working directory is compared before and after, since a change made
// while handling such a path would redirect later relative names.
TEST_F(WriteDisk, DeepPathIsCreatedAndCwdKept) {
  std::string deep;
  while (deep.size() < 3000) deep += std::string(90, 'd') + "/";
  deep += "leaf";
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);

  Handle a = make_disk(TOTE_EXTRACT_SECURE_SYMLINKS | TOTE_EXTRACT_SECURE_NODOTDOT |
                       TOTE_EXTRACT_TIME | TOTE_EXTRACT_PERM);
  Entry e = file_entry(deep, 0600, "deep data");
  tote_entry_set_mtime(e.get(), 1234567890, 0);
  Outcome o = put(a.get(), e.get(), "deep data");
  EXPECT_EQ(o.header, TOTE_OK) << o.message;
  EXPECT_EQ(o.finish, TOTE_OK) << o.message;

  // A deep directory with a mode that is set at close.
  std::string deep_dir = deep.substr(0, deep.rfind('/')) + "/sub";
  // Mode 0500 lacks owner write, so it is left for the close, which then has to find this
  // directory again through its long path.
  Entry d = make_entry(deep_dir, AE_IFDIR | 0500, 0);
  tote_entry_set_mtime(d.get(), 1111111111, 0);
  EXPECT_EQ(put(a.get(), d.get()).header, TOTE_OK);
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK) << tote_error_string(a.get());

  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);

  // Walk down to check what was made.
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  size_t pos = 0;
  // Opens one component at a time relative to the directory above it, so the long path is not
  // passed whole. The parent is closed once its child is open, and "leaf" is left over because no
  // slash follows it.
  for (size_t slash; (slash = deep.find('/', pos)) != std::string::npos; pos = slash + 1) {
    int next = openat(dir, deep.substr(pos, slash - pos).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    close(dir);
    dir = next;
  }
  struct stat st;
  ASSERT_EQ(fstatat(dir, "leaf", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_size, 9);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  ASSERT_EQ(fstatat(dir, "sub", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1111111111);
  close(dir);
}

TEST_F(WriteDisk, ReplacingASymlinkWarnsOnce) {
  ASSERT_EQ(symlink("nowhere", "x"), 0);
  Handle a = make_disk(TOTE_EXTRACT_SECURE_SYMLINKS);
  Entry e = file_entry("x", 0644, "");
  // The header succeeds and yet leaves a message: removing the link is a notice, not a failure. It
  // is read straight away, before another call can replace it.
  EXPECT_EQ(tote_write_header(a.get(), e.get()), TOTE_OK);
  EXPECT_STREQ(tote_error_string(a.get()), "Removing symlink x");
  EXPECT_EQ(tote_write_finish_entry(a.get()), TOTE_OK);
  EXPECT_TRUE(S_ISREG(lstat_of("x").st_mode));

  // A symbolic-link entry replacing a link says nothing.
  Entry l = symlink_entry("y", "t1");
  put(a.get(), l.get());
  Entry l2 = symlink_entry("y", "t2");
  EXPECT_EQ(tote_write_header(a.get(), l2.get()), TOTE_OK);
  // The same handle held the "Removing symlink x" text earlier, so this also shows that an old
  // message does not linger into a later header.
  EXPECT_STREQ(tote_error_string(a.get()), "(Empty error message)");
}

// With no header written there is no entry to complete, and both calls still return TOTE_OK, so a
// caller may finish or close a handle it has not used.
TEST_F(WriteDisk, FinishEntryInHeaderStateDoesNothing) {
  Handle a = make_disk(0);
  EXPECT_EQ(tote_write_finish_entry(a.get()), TOTE_OK);
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
}

}  // namespace
