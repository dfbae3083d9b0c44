// The mtree writer and reader driven through quill: a tree on disk is
// described with digests (checked with sha256sum), then the description
// is used as an archive whose data comes from the described files.
#include <string>

#include <gtest/gtest.h>

#include "mtree_test_util.h"

using tote_test::quill_path;
using tote_test::read_file;
using tote_test::run;
using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::sh;
using tote_test::TempDir;
using tote_test::write_file;

namespace {

TEST(MtreeCli, DescribeTreeThenExtractFromDescription) {
  TempDir dir;
  ASSERT_EQ(0, sh("mkdir -p " + tote_test::shell_quote(dir / "src/sub")).status);
  write_file(dir / "src/one", "first file\n");
  write_file(dir / "src/sub/two words", std::string(100000, 'w'));
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  RunResult made = run({quill_path(), "-cf", "tree.mtree", "--format=mtree", "--options",
                        "mtree:sha256,indent", "src"},
                       in_dir);
  ASSERT_EQ(0, made.status) << made.err;
  std::string mtree_text = read_file(dir / "tree.mtree");
  ASSERT_EQ(0u, mtree_text.find("#mtree\n"));
  for (const char* name : {"src/one", "src/sub/two words"}) {
    RunResult sum = sh("sha256sum " + tote_test::shell_quote(dir / name));
    std::string digest = sum.out.substr(0, 64);
    EXPECT_NE(std::string::npos, mtree_text.find("sha256digest=" + digest)) << name << "\n"
                                                                            << mtree_text;
  }
  EXPECT_NE(std::string::npos, mtree_text.find("src/sub/two\\040words"));

  RunResult listed = run({quill_path(), "-tf", "tree.mtree"}, in_dir);
  ASSERT_EQ(0, listed.status) << listed.err;
  EXPECT_EQ("src\nsrc/one\nsrc/sub\nsrc/sub/two words\n", listed.out);

  // Used as an archive, the description supplies the described files'
  // data: copy it into a tar archive and unpack that with GNU tar.
  RunResult copied = run({quill_path(), "-cf", "copy.tar", "@tree.mtree"}, in_dir);
  ASSERT_EQ(0, copied.status) << copied.err;
  ASSERT_EQ(0, sh("mkdir " + tote_test::shell_quote(dir / "out")).status);
  RunResult unpacked = sh("tar -xf " + tote_test::shell_quote(dir / "copy.tar") + " -C " +
                          tote_test::shell_quote(dir / "out"));
  ASSERT_EQ(0, unpacked.status) << unpacked.err;
  EXPECT_TRUE(read_file(dir / "out/src/one") == "first file\n");
  EXPECT_TRUE(read_file(dir / "out/src/sub/two words") == std::string(100000, 'w'));
}

}  // namespace
