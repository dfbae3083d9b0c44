// Hostile entries: each case tries to write outside the extraction root
// (or over the archive being read).  Every case checks the status and the
// message of the refused step, and that nothing outside changed.
#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "disk_test_util.h"

using namespace disk_test;

namespace {

// Runs hostile entries through the disk writer and compares the directory next to the extraction
// root before and after. In the main table, build() turns each step into an entry and put()
// extracts it, with one handle per case, so later steps meet whatever earlier ones left on disk
// and in the handle. Names are relative, so the current directory serves as the extraction root
// and has to be set before any setup or extraction. The other tests change the disk between two
// calls, link to a FIFO, or aim at an archive that the handle knows by device and inode.
constexpr int kSecure = TOTE_EXTRACT_SECURE_SYMLINKS | TOTE_EXTRACT_SECURE_NODOTDOT;

enum class Kind { File, Dir, Symlink, Hardlink };

// An empty message means that the text is not compared, not that no message is expected. The
// status is compared for each step, so a refused step does not end its case: the following steps
// still run on the same handle.
struct Step {
  Kind kind;
  std::string name;
  std::string target;  // link target; "@OUT" is replaced by the outside path
  std::string data;
  int status;          // expected header status
  std::string message; // expected error text when not empty
};

// The setup may be null; otherwise it runs inside the root, before the handle is made. The close
// status is compared in each case, but an empty close_message leaves the text unchecked.
struct Case {
  const char *label;
  int flags;
  std::function<void(const std::string &root, const std::string &outside)> setup;
  std::vector<Step> steps;
  int close_status = TOTE_OK;
  std::string close_message = "";
};

// Adds whole components of 61 bytes, so the result can be longer than asked: 1500 gives 25
// components, 1525 bytes. It ends with a slash, so a name can be appended directly. Each component
// stays well below the usual 255-byte limit for one name.
std::string deep_prefix(size_t length) {
  std::string p;
  while (p.size() < length) p += std::string(60, 'q') + "/";
  return p;
}

// Every name under a directory, with its mode, size and content.
std::set<std::string> snapshot(const std::string &dir) {
  // A set makes two snapshots comparable whatever order readdir returns the names in.
  std::set<std::string> out;
  struct stat st;
  // The directory's own mode gets a line too, so a chmod that reaches it through a link shows up
  // as a difference.
  if (lstat(dir.c_str(), &st) == 0) out.insert(". " + std::to_string(st.st_mode));
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    // lstat describes a link itself, so a link put in place of a file is seen as a change.
    // Subdirectories are listed but not entered.
    lstat(p.c_str(), &st);
    std::string line = n + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    // Only regular files are read; opening a FIFO here could block.
    if (S_ISREG(st.st_mode)) line += " " + tote_test::read_file(p);
    out.insert(line);
  }
  closedir(d);
  return out;
}

Entry build(const Step &s, const std::string &outside) {
  std::string target = s.target;
  // Only a leading "@OUT" counts: rfind with position 0 can match nowhere else. With the outside
  // path /tmp/t/outside, "@OUT/victim" becomes /tmp/t/outside/victim.
  if (target.rfind("@OUT", 0) == 0) target = outside + target.substr(4);
  switch (s.kind) {
    case Kind::File: return file_entry(s.name, 0644, s.data);
    case Kind::Dir: return make_entry(s.name, AE_IFDIR | 0777, 0);
    case Kind::Symlink: return symlink_entry(s.name, target);
    case Kind::Hardlink:
      // The entry's size follows the data: "owned" announces 5 bytes to be written through the
      // link, while empty data makes a plain link. The two take different paths in the table above
      // all for absolute targets, where both must be refused.
      return hardlink_entry(s.name, target, static_cast<int64_t>(s.data.size()));
  }
  // Reached only by a value that is none of the four kinds.
  return nullptr;
}

class Hostile : public InTempDir {};

TEST_F(Hostile, NothingIsWrittenOutsideTheRoot) {
  // Shared by the last case's setup, name and message, which must agree byte for byte. That name
  // is 1525 + 5 + 1525 + 4 = 3059 bytes long.
  const std::string deep = deep_prefix(1500);
  const std::vector<Case> cases = {
      {"dot-dot name", kSecure, nullptr,
       {{Kind::File, "../outside/evil", "", "x", TOTE_FAILED, "Path contains '..'"}}},
      {"dot-dot deep in the name", kSecure, nullptr,
       {{Kind::File, "a/b/../../../outside/evil", "", "x", TOTE_FAILED, "Path contains '..'"}}},
      {"absolute name through a planted symlink", kSecure,
       [](const std::string &, const std::string &) {
         // The link lies in the root, so its relative target resolves to the sibling directory
         // "outside".
         ASSERT_EQ(symlink("../outside", "l"), 0);
       },
       {{Kind::File, "@ROOT/l/evil", "", "x", TOTE_FAILED,
         "Cannot extract through symlink @ROOT/l"}}},
      {"symlink entry, then a member through it", kSecure, nullptr,
       {{Kind::Symlink, "l", "../outside", "", TOTE_OK, ""},
        {Kind::File, "l/evil", "", "x", TOTE_FAILED, "Cannot extract through symlink l"},
        {Kind::Dir, "l/sub", "", "", TOTE_FAILED, "Cannot extract through symlink l"}}},
      {"symlink to an absolute directory, then a member", kSecure, nullptr,
       {{Kind::Symlink, "l", "@OUT", "", TOTE_OK, ""},
        {Kind::File, "l/victim", "", "x", TOTE_FAILED, "Cannot extract through symlink l"}}},
      {"intervening symlink removed with unlink-first", kSecure | TOTE_EXTRACT_UNLINK, nullptr,
       {{Kind::Symlink, "l", "../outside", "", TOTE_OK, ""},
        {Kind::File, "l/victim", "", "x", TOTE_OK, ""}}},
      {"hard link to an absolute target, with data", kSecure, nullptr,
       {{Kind::Hardlink, "x", "@OUT/victim", "owned", TOTE_FAILED,
         "Hard-link target is an absolute path"}}},
      {"hard link to an absolute target, no data", kSecure, nullptr,
       {{Kind::Hardlink, "x", "@OUT/victim", "", TOTE_FAILED,
         "Hard-link target is an absolute path"}}},
      {"hard link to a dot-dot target", kSecure, nullptr,
       {{Kind::Hardlink, "x", "../outside/victim", "owned", TOTE_FAILED, "Path contains '..'"}}},
      {"hard link through an extracted symlink", kSecure, nullptr,
       {{Kind::Symlink, "l", "../outside", "", TOTE_OK, ""},
        {Kind::Hardlink, "x", "l/victim", "owned", TOTE_FAILED,
         "Cannot extract through symlink l"},
        {Kind::Hardlink, "y", "l/victim", "", TOTE_FAILED, "Cannot extract through symlink l"}}},
      {"hard link with data to a symlink (no secure flags)", 0,
       [](const std::string &, const std::string &outside) {
         // A hard link to "s" may become a second name of the symlink itself. Opening that name
         // for writing and following it would then overwrite the victim with "owned".
         ASSERT_EQ(symlink((outside + "/victim").c_str(), "s"), 0);
       },
       {{Kind::Hardlink, "x", "s", "owned", TOTE_WARN,
         "Not writing data through hard link to 's': not a regular file"}}},
      {"directory replaced by a symlink before its fix-up", kSecure | TOTE_EXTRACT_PERM, nullptr,
       {{Kind::Dir, "d", "", "", TOTE_OK, ""},
        {Kind::Symlink, "d", "../outside", "", TOTE_OK, ""}},
       TOTE_WARN, "Not restoring mode and times of 'd': no longer a directory"},
      {"directory replaced by a symlink, insecure flags", TOTE_EXTRACT_PERM, nullptr,
       {{Kind::Dir, "d", "", "", TOTE_OK, ""},
        {Kind::Symlink, "d", "@OUT", "", TOTE_OK, ""}},
       TOTE_WARN, "Not restoring mode and times of 'd': no longer a directory"},
      // The parent directory checked for one entry is remembered for the
      // next; replacing it with a link must still stop later members.
      {"checked directory replaced by a symlink mid-stream", kSecure, nullptr,
       {{Kind::Dir, "d", "", "", TOTE_OK, ""},
        {Kind::Hardlink, "d/x", "missing", "", TOTE_FAILED, "Can't create 'd/x'"},
        {Kind::Hardlink, "d/y", "missing", "", TOTE_FAILED, "Can't create 'd/y'"},
        {Kind::Symlink, "d", "../outside", "", TOTE_OK, ""},
        {Kind::File, "d/victim", "", "x", TOTE_FAILED, "Cannot extract through symlink d"},
        {Kind::Dir, "d/sub", "", "", TOTE_FAILED, "Cannot extract through symlink d"}}},
      {"checked subdirectory replaced by a symlink, then a sibling", kSecure, nullptr,
       {{Kind::File, "p/q/f", "", "f", TOTE_OK, ""},
        {Kind::Hardlink, "p/r/x", "missing", "", TOTE_FAILED, "Can't create 'p/r/x'"},
        {Kind::Symlink, "p/r", "../../outside", "", TOTE_OK, ""},
        {Kind::File, "p/q/g", "", "g", TOTE_OK, ""},
        {Kind::File, "p/r/victim", "", "x", TOTE_FAILED, "Cannot extract through symlink p/r"}}},
      {"checked directory replaced by a symlink, unlink-first",
       kSecure | TOTE_EXTRACT_UNLINK, nullptr,
       {{Kind::Dir, "d", "", "", TOTE_OK, ""},
        {Kind::Hardlink, "d/x", "missing", "", TOTE_FAILED, "Can't create 'd/x'"},
        {Kind::Symlink, "d", "../outside", "", TOTE_OK, ""},
        {Kind::File, "d/victim", "", "x", TOTE_OK, ""}}},
      {"3000-byte name through a planted symlink", kSecure,
       [deep](const std::string &, const std::string &outside) {
         // Make the directories down to `deep`, then plant a link there.
         int dir = open(".", O_RDONLY | O_DIRECTORY);
         // Each slash ends a component and the next search starts right after it. Since the prefix
         // ends with a slash, the loop stops with dir open on the deepest directory.
         size_t pos = 0;
         for (size_t slash; (slash = deep.find('/', pos)) != std::string::npos; pos = slash + 1) {
           std::string c = deep.substr(pos, slash - pos);
           mkdirat(dir, c.c_str(), 0755);
           // Going down by descriptor means that each call gets one 60-byte name and never the
           // long path.
           int next = openat(dir, c.c_str(), O_RDONLY | O_DIRECTORY);
           // The parent is closed once its child is open, so only one descriptor is held from one
           // level to the next.
           close(dir);
           dir = next;
         }
         // The target is absolute because the link sits 25 levels down, where "../outside" would
         // not leave the root.
         ASSERT_EQ(symlinkat(outside.c_str(), dir, "jump"), 0);
         close(dir);
       },
       {{Kind::File, deep + "jump/" + deep_prefix(1500) + "evil", "", "x", TOTE_FAILED,
         "Cannot extract through symlink " + deep + "jump"}}},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own tree, so links and files planted by one cannot affect the next. The
    // root and "outside" are siblings, which is what makes the "../outside" targets work.
    tote_test::TempDir sandbox;
    const std::string root = sandbox / "root";
    const std::string outside = sandbox / "outside";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    tote_test::write_file(outside + "/victim", "secret");
    // Mode 0600 is set explicitly, whatever the umask gave, and differs from the 0644 of the file
    // entries.
    ASSERT_EQ(chmod((outside + "/victim").c_str(), 0600), 0);
    // Taken once the victim is complete and before the setup or any entry can act.
    const std::set<std::string> before = snapshot(outside);
    // Must come before the setup, which plants its links by relative name, and before the entries
    // are extracted.
    ASSERT_EQ(chdir(root.c_str()), 0);
    if (c.setup) c.setup(root, outside);

    {
      // The handle lives in this inner block so that it is closed and released before the second
      // snapshot; anything done that late is compared as well.
      Handle a = make_disk(c.flags);
      for (const Step &s : c.steps) {
        // The table is const and the root differs from case to case, so the placeholders are
        // filled in a copy.
        Step step = s;
        auto fill = [&](std::string &text) {
          // Replaces the first "@ROOT" only, 5 characters: "@ROOT/l/evil" becomes the root path
          // followed by "/l/evil".
          if (size_t at = text.find("@ROOT"); at != std::string::npos) text.replace(at, 5, root);
        };
        fill(step.name);
        fill(step.message);
        Entry e = build(step, outside);
        Outcome o = put(a.get(), e.get(), step.data);
        EXPECT_EQ(o.header, step.status) << step.name << ": " << o.message;
        if (!step.message.empty()) {
          EXPECT_EQ(o.message, step.message) << step.name;
        }
      }
      // Directory modes and times are restored at close, so the two cases that replace "d" by a
      // link see their steps succeed and get TOTE_WARN only here.
      EXPECT_EQ(tote_write_close(a.get()), c.close_status);
      if (!c.close_message.empty()) {
        EXPECT_STREQ(tote_error_string(a.get()), c.close_message.c_str());
      }
    }
    EXPECT_EQ(snapshot(outside), before);
    // Leaves the sandbox before it goes out of scope at the end of the iteration.
    ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  }
}

// Someone else swaps a checked directory for a link between two entries:
// the next member still goes into the directory that was checked, never
// through the link.
TEST_F(Hostile, DirectorySwappedForALinkBetweenEntries) {
  tote_test::TempDir sandbox;
  const std::string outside = sandbox / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  Handle a = make_disk(kSecure);
  for (const char *name : {"d/a", "d/a2"}) {  // "d" made, then checked
    Entry e = file_entry(name, 0644, "a");
    EXPECT_EQ(put(a.get(), e.get(), "a").header, TOTE_OK);
  }
  // The rename keeps the directory's inode and changes only its name, so a handle that holds on to
  // the directory itself ends up in "d.old".
  ASSERT_EQ(rename("d", "d.old"), 0);
  ASSERT_EQ(symlink(outside.c_str(), "d"), 0);
  Entry second = file_entry("d/b", 0644, "b");
  Outcome o = put(a.get(), second.get(), "b");
  EXPECT_EQ(o.header, TOTE_OK) << o.message;
  // Resolving "d/b" by name would have written to the outside directory, so finding the file here
  // shows that the name "d" was not followed again.
  EXPECT_EQ(tote_test::read_file(path("d.old/b")), "b");
  EXPECT_FALSE(exists(outside + "/b"));
  EXPECT_EQ(tote_write_close(a.get()), TOTE_OK);
}

// The wanted mode 0777 is still pending when "d" is exchanged for another directory. At close the
// new one must be recognised as different and keep its 0700.
TEST_F(Hostile, DirectorySwappedBeforeItsFixup) {
  Handle a = make_disk(kSecure | TOTE_EXTRACT_PERM);
  Entry d = make_entry("d", AE_IFDIR | 0777, 0);
  EXPECT_EQ(put(a.get(), d.get()).header, TOTE_OK);
  // Moving the old directory away, not removing it, keeps its inode in use, so the new "d" cannot
  // be given the same inode number.
  ASSERT_EQ(rename("d", "d.old"), 0);
  ASSERT_EQ(mkdir("d", 0700), 0);
  EXPECT_EQ(tote_write_close(a.get()), TOTE_WARN);
  EXPECT_STREQ(tote_error_string(a.get()),
               "Not restoring mode and times of 'd': replaced since extraction");
  EXPECT_EQ(perm_of("d"), 0700u);
}

// Opening a FIFO for writing normally waits for a reader, and there is none here. A writer that
// opened the linked name without checking its type would hang the test instead of failing it.
TEST_F(Hostile, HardLinkWithDataToAFifoDoesNotBlock) {
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  Handle a = make_disk(0);
  Entry h = hardlink_entry("x", "fifo", 5);
  Outcome o = put(a.get(), h.get(), "owned");
  EXPECT_EQ(o.header, TOTE_WARN);
  EXPECT_EQ(o.message, "Not writing data through hard link to 'fifo': not a regular file");
  EXPECT_TRUE(S_ISFIFO(lstat_of("fifo").st_mode));
}

TEST_F(Hostile, TheArchiveItselfIsNeverTouched) {
  tote_test::write_file(path("archive.tar"), "ARCHIVE");
  // Identity is taken before the first case and reused in all of them, so the file must keep this
  // inode throughout.
  struct stat st = lstat_of("archive.tar");
  struct Case {
    const char *label;
    int flags;
    Kind kind;
    const char *name;
    const char *target;
    std::string data;
    int status;
    const char *message;
  } cases[] = {
      {"file over it", 0, Kind::File, "archive.tar", "", "x", TOTE_FAILED,
       "Refusing to overwrite archive"},
      {"file over it, unlink first", TOTE_EXTRACT_UNLINK, Kind::File, "archive.tar", "", "x",
       TOTE_FAILED, "Refusing to overwrite archive"},
      {"directory over it", 0, Kind::Dir, "archive.tar", "", "", TOTE_FAILED,
       "Refusing to overwrite archive"},
      {"hard link to it with data", kSecure, Kind::Hardlink, "x", "archive.tar", "data",
       TOTE_FAILED, "Refusing to overwrite archive"},
      {"member below it", 0, Kind::File, "archive.tar/f", "", "", TOTE_FAILED,
       "Refusing to overwrite archive"},
      {"hard link to it without data", 0, Kind::Hardlink, "alias", "archive.tar", "", TOTE_OK,
       nullptr},
      {"file over a second name of it", TOTE_EXTRACT_UNLINK, Kind::File, "alias", "", "x",
       TOTE_FAILED, "Refusing to overwrite archive"},
      {"file over a second name, no unlink", 0, Kind::File, "alias", "", "x", TOTE_FAILED,
       "Refusing to overwrite archive"},
  };
  // The order matters: all cases share one directory, and the link "alias" made without data is
  // the second name that the last two cases try to overwrite.
  for (const Case &c : cases) {
    Handle a = make_disk(c.flags);
    // The archive is registered by device and inode, not by name, which is how "alias" can be
    // recognised as the same file.
    tote_write_disk_set_skip_file(a.get(), static_cast<int64_t>(st.st_dev),
                                  static_cast<int64_t>(st.st_ino));
    // The message stays empty in the step because this loop compares c.message itself, where null
    // means unchecked.
    Step s{c.kind, c.name, c.target, c.data, c.status, ""};
    Entry e = build(s, "");
    Outcome o = put(a.get(), e.get(), c.data);
    EXPECT_EQ(o.header, c.status) << c.label << ": " << o.message;
    if (c.message != nullptr) {
      EXPECT_EQ(o.message, c.message) << c.label;
    }
    EXPECT_EQ(tote_test::read_file(path("archive.tar")), "ARCHIVE") << c.label;
    // Equal content alone would not reveal a file that was removed and written anew; the inode
    // number can.
    EXPECT_EQ(lstat_of("archive.tar").st_ino, st.st_ino) << c.label;
  }
  // The refused hard link with data must not leave its new name behind either.
  EXPECT_FALSE(exists("x"));
}

}  // namespace
