// The directory tree walker: visit order, path forms, failures, symbolic
// links and loops, deep trees, and the working directory and descriptors
// it leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"
#include "../../tar/tree.h"

using tote_test::TempDir;

namespace {

std::string cwd() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

int open_descriptors() {
  int count = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++count;
  closedir(d);
  return count;
}

// Walks from `start`, descending into every directory, and returns the
// visits as "E path|access", "IN", "OUT", "FAIL path", "LOOP path".
std::vector<std::string> walk(const std::string &start, const char *operand,
                              bool follow_links = false) {
  std::string before = cwd();
  EXPECT_EQ(chdir(start.c_str()), 0);
  std::vector<std::string> visits;
  tree *t = tree_open(operand);
  EXPECT_NE(t, nullptr);
  int r;
  while ((r = tree_next(t)) != TREE_DONE) {
    if (r == TREE_ENTRY) {
      visits.push_back("E " + std::string(tree_current_path(t)) + "|" +
                       tree_current_access_path(t));
      bool dir = follow_links ? tree_current_is_dir(t) : tree_current_is_physical_dir(t);
      if (dir && tree_descend(t) != 0) visits.push_back("LOOP " + std::string(tree_current_path(t)));
    } else if (r == TREE_ENTERED) {
      visits.push_back("IN");
    } else if (r == TREE_LEFT) {
      visits.push_back("OUT");
    } else if (r == TREE_DIR_FAILED) {
      visits.push_back("FAIL " + std::string(tree_current_path(t)));
    } else {
      ADD_FAILURE() << "fatal visit";
      break;
    }
  }
  tree_close(t);
  EXPECT_EQ(cwd(), start);
  EXPECT_EQ(chdir(before.c_str()), 0);
  return visits;
}

// Members of a directory in the order the system lists them.
std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

TEST(Tree, PlainFileOperand) {
  TempDir dir;
  tote_test::write_file(dir / "f", "x");
  EXPECT_EQ(walk(dir.path(), "f"), (std::vector<std::string>{"E f|f", "OUT"}));
}

// Depth first: each subdirectory's contents come right after it, before
// the next member of its parent; members in the system's listing order.
TEST(Tree, SubdirectoryContentsFollowTheSubdirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/a").c_str(), 0755), 0);
  tote_test::write_file(dir / "d/b", "");
  ASSERT_EQ(mkdir((dir / "d/c").c_str(), 0755), 0);
  tote_test::write_file(dir / "d/c/inner", "");

  std::vector<std::string> expected = {"E d|d", "IN"};
  for (const std::string &name : listing(dir / "d")) {
    expected.push_back("E d/" + name + "|" + name);
    if (name == "b") continue;
    expected.push_back("IN");
    if (name == "c") expected.push_back("E d/c/inner|inner");
    expected.push_back("OUT");
  }
  expected.push_back("OUT");   // back from d
  expected.push_back("OUT");   // the operand's own node
  EXPECT_EQ(walk(dir.path(), "d"), expected);
}

TEST(Tree, TrailingSlashesAndRoot) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
  tote_test::write_file(dir / "a/b/x", "");
  EXPECT_EQ(walk(dir.path(), "a/b//"),
            (std::vector<std::string>{"E a/b|a/b", "IN", "E a/b/x|x", "OUT", "OUT"}));

  tree *t = tree_open("/");
  ASSERT_EQ(tree_next(t), TREE_ENTRY);
  EXPECT_STREQ(tree_current_path(t), "/");
  tree_descend(t);
  ASSERT_EQ(tree_next(t), TREE_ENTERED);
  ASSERT_EQ(tree_next(t), TREE_ENTRY);
  std::string member = tree_current_path(t);
  EXPECT_EQ(member[0], '/');
  EXPECT_NE(member[1], '/');
  EXPECT_EQ(member.find('/', 1), std::string::npos);
  tree_close(t);
}

TEST(Tree, UnreadableDirectoryIsReportedAndSiblingsFollow) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/locked").c_str(), 0), 0);
  tote_test::write_file(dir / "d/file", "");
  auto visits = walk(dir.path(), "d");
  chmod((dir / "d/locked").c_str(), 0755);
  EXPECT_NE(std::find(visits.begin(), visits.end(), "FAIL d/locked"), visits.end());
  EXPECT_NE(std::find(visits.begin(), visits.end(), "E d/file|file"), visits.end());
}

TEST(Tree, MissingOperandShowsUpInItsStatus) {
  TempDir dir;
  std::string before = cwd();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  tree *t = tree_open("absent");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tree_next(t), TREE_ENTRY);
  EXPECT_EQ(tree_current_lstat(t), nullptr);
  EXPECT_EQ(tree_descend(t), 0);
  EXPECT_EQ(tree_next(t), TREE_LEFT);
  EXPECT_EQ(tree_next(t), TREE_DONE);
  tree_close(t);
  ASSERT_EQ(chdir(before.c_str()), 0);
}

// A link to a directory is entered only when asked, and leaving it comes
// back to the directory that holds the link.
TEST(Tree, LinkToDirectoryReturnsToItsParent) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "elsewhere/deep").c_str(), 0755), 0);
  tote_test::write_file(dir / "elsewhere/deep/t", "");
  ASSERT_EQ(symlink("../elsewhere/deep", (dir / "d/link").c_str()), 0);
  tote_test::write_file(dir / "d/z", "");

  auto physical = walk(dir.path(), "d");
  EXPECT_EQ(std::find(physical.begin(), physical.end(), "E d/link/t|t"), physical.end());

  auto logical = walk(dir.path(), "d", true);
  EXPECT_NE(std::find(logical.begin(), logical.end(), "E d/link/t|t"), logical.end());
  // walk() checks that the walk ends in the starting directory.
}

// Following links, a link back up the chain must not be walked forever.
TEST(Tree, LinkLoopIsRefused) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("..", (dir / "d/sub/up").c_str()), 0);
  ASSERT_EQ(symlink(".", (dir / "d/self").c_str()), 0);
  int fds = open_descriptors();
  auto visits = walk(dir.path(), "d", true);
  EXPECT_NE(std::find(visits.begin(), visits.end(), "LOOP d/sub/up"), visits.end());
  EXPECT_NE(std::find(visits.begin(), visits.end(), "LOOP d/self"), visits.end());
  EXPECT_LT(visits.size(), 20u);
  EXPECT_EQ(open_descriptors(), fds);
}

TEST(Tree, DeepTreeBeyondThePathLimit) {
  TempDir dir;
  std::string before = cwd();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string level(100, 'L');
  const int depth = 60;   // about 6000 bytes of path
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
    ASSERT_EQ(chdir(level.c_str()), 0);
  }
  tote_test::write_file("leaf", "x");
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  int fds = open_descriptors();
  tree *t = tree_open(level.c_str());
  int entries = 0;
  size_t longest = 0;
  int r;
  while ((r = tree_next(t)) != TREE_DONE) {
    ASSERT_NE(r, TREE_FATAL);
    ASSERT_NE(r, TREE_DIR_FAILED);
    if (r != TREE_ENTRY) continue;
    ++entries;
    ASSERT_NE(tree_current_lstat(t), nullptr) << tree_current_access_path(t);
    longest = std::max(longest, tree_current_pathlen(t));
    tree_descend(t);
  }
  tree_close(t);
  EXPECT_EQ(entries, depth + 1);
  EXPECT_GT(longest, static_cast<size_t>(PATH_MAX));
  EXPECT_EQ(cwd(), dir.path());
  EXPECT_EQ(open_descriptors(), fds);

  // Clean up bottom-up; the paths are too long for one call.
  for (int i = 0; i < depth; ++i) ASSERT_EQ(chdir(level.c_str()), 0);
  unlink("leaf");
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(rmdir(level.c_str()), 0);
  }
  ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST(Tree, StatusQueriesAreCachedPerEntry) {
  TempDir dir;
  tote_test::write_file(dir / "f", "x");
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  std::string before = cwd();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  tree *t = tree_open("l");
  ASSERT_EQ(tree_next(t), TREE_ENTRY);
  EXPECT_TRUE(tree_current_is_physical_link(t));
  EXPECT_FALSE(tree_current_is_dir(t));
  const struct stat *first = tree_current_stat(t);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(S_ISREG(first->st_mode));
  unlink("f");   // the cached answer stays
  EXPECT_EQ(tree_current_stat(t), first);
  EXPECT_TRUE(S_ISLNK(tree_current_lstat(t)->st_mode));
  tree_close(t);
  ASSERT_EQ(chdir(before.c_str()), 0);
}

}  // namespace

namespace {

// A directory that cannot be entered (here: removed after it was seen)
// is reported under its own name, and the walk goes on.
TEST(Tree, DirectoryThatCannotBeEnteredIsSkipped) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/gone").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/kept").c_str(), 0755), 0);
  tote_test::write_file(dir / "d/kept/f", "");
  std::string before = cwd();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int fds = open_descriptors();
  tree *t = tree_open("d");
  std::vector<std::string> failed, seen;
  int r;
  while ((r = tree_next(t)) != TREE_DONE) {
    ASSERT_NE(r, TREE_FATAL);
    if (r == TREE_DIR_FAILED) failed.push_back(tree_current_path(t));
    if (r != TREE_ENTRY) continue;
    seen.push_back(tree_current_path(t));
    tree_descend(t);
    if (seen.back() == "d/gone") {
      ASSERT_EQ(rmdir("gone"), 0);
    }
  }
  tree_close(t);
  EXPECT_EQ(failed, std::vector<std::string>{"d/gone"});
  EXPECT_NE(std::find(seen.begin(), seen.end(), "d/kept/f"), seen.end());
  EXPECT_EQ(cwd(), dir.path());
  EXPECT_EQ(open_descriptors(), fds);
  ASSERT_EQ(chdir(before.c_str()), 0);
}

}  // namespace

// With regular files opened by the walk, a listed regular file comes with
// a descriptor whose status is the entry's; links, directories and the
// operand itself get none, and every descriptor is gone once the walk
// moves on.
TEST(Tree, OpensListedRegularFilesWhenAsked) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  tote_test::write_file(dir / "d/f", "data");
  tote_test::write_file(dir / "d/g", "");
  ASSERT_EQ(symlink("f", (dir / "d/l").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "d/sub").c_str(), 0755), 0);
  std::string before = cwd();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int descriptors = open_descriptors();
  tree *t = tree_open("d");
  tree_set_open_regular_files(t, true);
  std::vector<std::string> seen;
  std::vector<int> earlier;
  int r;
  while ((r = tree_next(t)) != TREE_DONE) {
    for (int fd : earlier) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";
    earlier.clear();
    if (r != TREE_ENTRY) continue;
    const struct stat *st = tree_current_lstat(t);
    ASSERT_NE(st, nullptr);
    int fd = tree_current_fd(t);
    std::string name = tree_current_path(t);
    seen.push_back(name + (fd >= 0 ? " open" : ""));
    if (fd >= 0) {
      struct stat by_name;
      ASSERT_EQ(lstat(tree_current_access_path(t), &by_name), 0);
      EXPECT_EQ(by_name.st_ino, st->st_ino);
      EXPECT_TRUE(S_ISREG(st->st_mode));
      EXPECT_EQ(0, lseek(fd, 0, SEEK_CUR));
      earlier.push_back(fd);
    }
    if (name == "d/l") {
      EXPECT_TRUE(S_ISLNK(st->st_mode));
    }
    if (tree_current_is_physical_dir(t)) tree_descend(t);
  }
  tree_close(t);
  EXPECT_EQ(open_descriptors(), descriptors);
  ASSERT_EQ(chdir(before.c_str()), 0);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"d", "d/f open", "d/g open", "d/l", "d/sub"}));
}

// Going deeper holds no descriptor per level: each directory's names are
// read before the walk descends, and only a directory entered through a
// symbolic link keeps one to return through.
TEST(Tree, DescendingKeepsNoDirectoryOpen) {
  TempDir dir;
  std::string path = dir / "d";
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    tote_test::write_file(path + "/f", "");
    path += "/d";
  }
  std::string before = cwd();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const int base = open_descriptors();
  tree *t = tree_open("d");
  int most = 0, deepest = 0;
  int r;
  while ((r = tree_next(t)) != TREE_DONE) {
    ASSERT_TRUE(r == TREE_ENTRY || r == TREE_ENTERED || r == TREE_LEFT) << r;
    most = std::max(most, open_descriptors() - base);
    deepest = std::max(deepest, tree_current_depth(t));
    if (r == TREE_ENTRY && tree_current_is_physical_dir(t)) tree_descend(t);
  }
  tree_close(t);
  EXPECT_EQ(deepest, 40);
  EXPECT_LE(most, 1);   // the operand's return point
  EXPECT_EQ(open_descriptors(), base);
  ASSERT_EQ(chdir(before.c_str()), 0);
}
