// The order quill -c writes a tree in: depth first, each directory's
// contents right after the directory, so that GNU tar restores directory
// times when it extracts with -p; and a deep tree within a small
// descriptor limit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::TempDir;
using tote_test::quill_path;
using tote_test::sh;
using tote_test::shell_quote;

namespace {

RunResult quill_in(const std::string &dir, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {quill_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = dir;
  return tote_test::run(argv, options);
}

// The names below `root`/`path` in depth-first order, each directory's
// members in the order the system lists them, as tar lists them
// (directories with a trailing "/").
void depth_first(const std::string &root, const std::string &path, std::string &out) {
  struct stat st;
  ASSERT_EQ(lstat((root + "/" + path).c_str(), &st), 0);
  if (!S_ISDIR(st.st_mode)) {
    out += path + "\n";
    return;
  }
  out += path + "/\n";
  DIR *d = opendir((root + "/" + path).c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string &name : names) depth_first(root, path + "/" + name, out);
}

bool have_gnu_tar() { return tote_test::have_program("tar"); }

TEST(CreateOrder, NestedTreeIsWrittenDepthFirst) {
  TempDir dir;
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) +
               " && mkdir -p t/a/x/y t/b t/c/z && echo 1 > t/f && echo 2 > t/a/g"
               " && echo 3 > t/a/x/y/h && echo 4 > t/c/z/i && ln -s f t/l && echo 5 > t/a/x/j")
                .status,
            0);
  std::string expected;
  depth_first(dir.path(), "t", expected);
  ASSERT_FALSE(HasFatalFailure());
  for (const char *format : {"pax", "ustar", "newc"}) {
    RunResult made = quill_in(dir.path(), {"--format", format, "-cf", "t.a", "t"});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult listed = quill_in(dir.path(), {"-tf", "t.a"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::string want = expected;
    if (std::string(format) == "newc") {
      // cpio names carry no directory mark.
      std::string plain;
      for (size_t at = 0; at < want.size();) {
        size_t end = want.find('\n', at);
        std::string line = want.substr(at, end - at);
        if (line.back() == '/') line.pop_back();
        plain += line + "\n";
        at = end + 1;
      }
      want = plain;
    }
    EXPECT_EQ(listed.out, want) << format;
  }
  if (!have_gnu_tar()) TOTE_PEER_UNAVAILABLE("GNU tar");
  ASSERT_EQ(quill_in(dir.path(), {"-cf", "t.tar", "t"}).status, 0);
  EXPECT_EQ(sh("tar -tf " + shell_quote(dir / "t.tar")).out, expected);
}

// GNU tar sets a directory's times when the archive leaves it, so a
// directory whose members came later would get the time of extraction.
TEST(CreateOrder, GnuTarKeepsDirectoryTimes) {
  if (!have_gnu_tar()) TOTE_PEER_UNAVAILABLE("GNU tar");
  TempDir dir;
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) +
               " && mkdir -p t/a/deep/er t/b/c t/e && echo 1 > t/a/f && echo 2 > t/b/c/g"
               " && echo 3 > t/a/deep/er/h && echo 4 > t/z"
               " && find t -depth -type d -exec touch -d '2001-02-03 04:05:06' {} +")
                .status,
            0);
  for (const char *format : {"pax", "ustar"}) {
    RunResult made = quill_in(dir.path(), {"--format", format, "-cf", "t.tar", "t"});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult out = sh("mkdir -p " + shell_quote(dir / "x") + " && cd " + shell_quote(dir / "x") +
                       " && rm -rf t && tar -xpf ../t.tar && find t -type d -exec stat -c '%n %Y' {} + "
                       "| LC_ALL=C sort");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out,
              "t 981173106\nt/a 981173106\nt/a/deep 981173106\nt/a/deep/er 981173106\n"
              "t/b 981173106\nt/b/c 981173106\nt/e 981173106\n")
        << format;
  }
}

// A tree far deeper than the descriptor limit: the walk keeps no
// directory open while it goes deeper.
TEST(CreateOrder, DeepTreeWithinASmallDescriptorLimit) {
  TempDir dir;
  const int depth = 200;
  std::string path = "deep";
  for (int i = 0; i < depth; ++i) path += "/d";
  ASSERT_EQ(sh("cd " + shell_quote(dir.path()) + " && mkdir -p " + path + " && echo x > " + path +
               "/leaf && echo y > deep/d/d/top")
                .status,
            0);
  RunResult made = sh("cd " + shell_quote(dir.path()) + " && ulimit -n 20 && " +
                      shell_quote(quill_path()) + " -cf deep.tar deep");
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult listed = quill_in(dir.path(), {"-tf", "deep.tar"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Every directory once and the two files once, with each file after its
  // directory.
  std::vector<std::string> lines;
  for (size_t at = 0; at < listed.out.size();) {
    size_t end = listed.out.find('\n', at);
    lines.push_back(listed.out.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(depth + 3));
  size_t top_at = 0, leaf_at = 0, last_dir_at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "deep/d/d/top") top_at = i;
    if (lines[i] == path + "/leaf") leaf_at = i;
    if (lines[i] == path + "/") last_dir_at = i;
  }
  // deep/d/d holds "d" and "top": top comes right after deep/d/d/ or
  // after the whole subtree of deep/d/d/d, as the listing order decides.
  EXPECT_TRUE(top_at == 3 || top_at == lines.size() - 1) << top_at;
  EXPECT_EQ(leaf_at, last_dir_at + 1);
  if (have_gnu_tar()) {
    RunResult extracted = sh("mkdir " + shell_quote(dir / "x") + " && cd " +
                             shell_quote(dir / "x") + " && tar -xf ../deep.tar && cat " + path +
                             "/leaf");
    EXPECT_EQ(extracted.out, "x\n") << extracted.err;
  }
}

}  // namespace
