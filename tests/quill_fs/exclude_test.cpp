// quill's ready-made exclusion sets on create: version-control files and
// directories, editor backups, and the contents of directories tagged as
// caches (the tag itself is kept; a tag without the signature is not one).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs_support.h"

namespace {

using namespace fs_test;
using tote_test::in_dir;
using tote_test::TempDir;
using tote_test::write_file;

const char kTag[] = "Signature: 8a477f597d28d172789f06886806bc55\n# a cache\n";

// Every name of the tree, and what the set under test keeps of it.
struct ExcludeCase {
  const char *option;
  std::vector<std::string> files;   // created with some content
  std::vector<std::string> kept;    // names listed from the archive
};

std::vector<std::string> listing(const std::string &text) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    names.push_back(text.substr(start, end - start));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExclusionSets, KeepOnlyWhatTheSetAllows) {
  const std::vector<ExcludeCase> cases = {
      {"--exclude-vcs",
       {"p/.git/HEAD", "p/.git/objects/ab", "p/src/.svn/entries", "p/.hg/store", "p/.bzr/x",
        "p/CVS/Root", "p/_darcs/x", "p/.gitignore", "p/src/.gitmodules", "p/.gitattributes",
        "p/.cvsignore", "p/.hgignore", "p/.hgtags", "p/.bzrignore", "p/.arch-ids/x",
        "p/{arch}/x", "p/=RELEASE-ID", "p/=meta-update", "p/=update", "p/src/main.c",
        "p/git", "p/CVSfile", "p/src/a.git"},
       {"p/", "p/CVSfile", "p/git", "p/src/", "p/src/a.git", "p/src/main.c"}},
      {"--exclude-backups",
       {"p/a.c", "p/a.c~", "p/#a.c#", "p/.#a.c", "p/sub~/x", "p/a#b", "p/b.c.orig"},
       {"p/", "p/a#b", "p/a.c", "p/b.c.orig"}},
      {"--exclude-caches",
       {"p/keep", "p/cache/CACHEDIR.TAG", "p/cache/data", "p/cache/deep/x",
        "p/fake/CACHEDIR.TAG", "p/fake/data"},
       {"p/", "p/cache/", "p/cache/CACHEDIR.TAG", "p/fake/", "p/fake/CACHEDIR.TAG",
        "p/fake/data", "p/keep"}},
  };
  for (const ExcludeCase &c : cases) {
    SCOPED_TRACE(c.option);
    TempDir dir;
    for (const std::string &file : c.files) {
      std::filesystem::create_directories(std::filesystem::path(dir / file).parent_path());
      write_file(dir / file, file == "p/cache/CACHEDIR.TAG" ? kTag : "Signature: none\n");
    }
    RunResult created = quill({"-cf", "a.tar", c.option, "p"}, in_dir(dir.path()));
    ASSERT_EQ(created.status, 0) << created.err;
    RunResult listed = quill({"-tf", "a.tar"}, in_dir(dir.path()));
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> names = listing(listed.out);
    std::vector<std::string> expected = c.kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
}

// A tagged directory named as the operand keeps itself and its tag.
TEST(ExclusionSets, TaggedOperandKeepsItsTag) {
  TempDir dir;
  std::filesystem::create_directories(dir / "cache/sub");
  write_file(dir / "cache/CACHEDIR.TAG", kTag);
  write_file(dir / "cache/sub/x", "x");
  ASSERT_EQ(quill({"-cf", "a.tar", "--exclude-caches", "cache"}, in_dir(dir.path())).status, 0);
  RunResult listed = quill({"-tf", "a.tar"}, in_dir(dir.path()));
  EXPECT_EQ(listing(listed.out), (std::vector<std::string>{"cache/", "cache/CACHEDIR.TAG"}));
  RunResult refused = quill({"-xf", "a.tar", "--exclude-caches"}, in_dir(dir.path()));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Option --exclude-caches is not permitted in mode -x"),
            std::string::npos)
      << refused.err;
}

}  // namespace
