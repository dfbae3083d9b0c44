// quill -c reuses one entry record from file to file and reads each
// file's last piece together with a look one byte past its end.  A tree
// that mixes hard-link groups (some held back by newc, one with a link
// outside the tree), symbolic links, long and short names, and sizes
// around the copy-buffer boundary must come out of the peers' extraction
// exactly as it went in, with no warning.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "test_support.h"

using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::TempDir;
using tote_test::quill_path;
using tote_test::read_file;
using tote_test::run;
using tote_test::sh;
using tote_test::shell_quote;

namespace {

struct ReuseCase {
  const char *format;    // quill --format value, "" for the default
  const char *extract;   // peer command run in the target directory, archive on stdin
};

class CreateReuse : public testing::TestWithParam<ReuseCase> {};

const char *const kSizes[] = {"0", "1", "65535", "65536", "65537", "131072", "131073"};

TEST_P(CreateReuse, PeersExtractTheTreeExactly) {
  TempDir dir;
  std::string script = "set -e; cd " + shell_quote(dir.path()) +
                       "; mkdir -p t/sub; L=$(printf 'l%.0s' $(seq 1 90));"
                       " echo first > t/a; ln t/a t/sub/a2; ln t/a t/z3;"
                       " echo second > t/b; ln t/b outside;"
                       " ln -s a t/sym; echo long > t/sub/$L; echo s > t/c;";
  for (const char *size : kSizes)
    script += std::string(" head -c ") + size + " /dev/urandom > t/size" + size + ";";
  ASSERT_EQ(sh(script).status, 0);

  std::vector<std::string> args = {quill_path(), "-cf", dir / "out.ar"};
  if (GetParam().format[0] != '\0')
    args.push_back(std::string("--format=") + GetParam().format);
  args.push_back("t");
  RunOptions options;
  options.cwd = dir.path();
  RunResult created = run(args, options);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");

  ASSERT_EQ(mkdir((dir / "x").c_str(), 0755), 0);
  RunResult extracted = sh("cd " + shell_quote(dir / "x") + " && " + GetParam().extract +
                           " < ../out.ar");
  ASSERT_EQ(extracted.status, 0) << extracted.err;

  RunResult same = sh("cd " + shell_quote(dir.path()) + " && diff -r --no-dereference t x/t");
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  struct stat a, a2, z3, b, c, sym;
  ASSERT_EQ(stat((dir / "x/t/a").c_str(), &a), 0);
  ASSERT_EQ(stat((dir / "x/t/sub/a2").c_str(), &a2), 0);
  ASSERT_EQ(stat((dir / "x/t/z3").c_str(), &z3), 0);
  ASSERT_EQ(stat((dir / "x/t/b").c_str(), &b), 0);
  ASSERT_EQ(stat((dir / "x/t/c").c_str(), &c), 0);
  ASSERT_EQ(lstat((dir / "x/t/sym").c_str(), &sym), 0);
  EXPECT_EQ(a.st_ino, a2.st_ino);
  EXPECT_EQ(a.st_ino, z3.st_ino);
  EXPECT_EQ(a.st_nlink, 3u);
  // Files met after a link group are files of their own.
  EXPECT_NE(b.st_ino, a.st_ino);
  EXPECT_EQ(b.st_nlink, 1u);
  EXPECT_EQ(c.st_nlink, 1u);
  EXPECT_EQ(read_file(dir / "x/t/b"), "second\n");
  EXPECT_TRUE(S_ISLNK(sym.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CreateReuse,
    testing::Values(ReuseCase{"", "tar --warning=no-unknown-keyword -xf -"},
                    ReuseCase{"ustar", "tar -xf -"},
                    ReuseCase{"newc", "cpio -idm --quiet"},
                    ReuseCase{"cpio", "cpio -idm --quiet"}),
    [](const testing::TestParamInfo<ReuseCase> &info) {
      return std::string(info.param.format[0] != '\0' ? info.param.format : "default");
    });

}  // namespace
