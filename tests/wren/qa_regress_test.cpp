// Regressions found by driving wren end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using tote_test::read_file;
using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;
using tote_test::write_file;

namespace {


}  // namespace

// Zip members written as a stream carry their sizes after the data; copy-in
// must still restore the data instead of leaving empty files.
TEST(QaRegressWren, CopyInRestoresStreamedZipMembers) {
  TempDir dir;
  const std::string big(100000, 'q');
  ASSERT_EQ(sh("mkdir " + shell_quote(dir / "src") + " " + shell_quote(dir / "out")).status, 0);
  write_file(dir / "src/small", "hello\n");
  write_file(dir / "src/big", big);
  RunResult c = sh("cd " + shell_quote(dir / "src") + " && printf 'small\\nbig\\n' | " +
                   shell_quote(tote_test::wren_path()) + " -o -H zip > ../a.zip");
  ASSERT_EQ(c.status, 0) << c.err;

  RunResult in = tote_test::run_wren({"-i", "-F", dir / "a.zip"}, tote_test::in_dir(dir / "out"));
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(read_file(dir / "out/small"), "hello\n");
  EXPECT_EQ(read_file(dir / "out/big"), big);

  // The same through a pipe, from an archive made by Info-ZIP reading its
  // input from standard input (sizes in a data descriptor).
  TOTE_REQUIRE_PEER_OR_SKIP("zip");
  ASSERT_EQ(sh("printf 'streamed' | zip -q " + shell_quote(dir / "s.zip") + " -").status, 0);
  ASSERT_EQ(sh("mkdir " + shell_quote(dir / "out2")).status, 0);
  RunResult piped = sh("cd " + shell_quote(dir / "out2") + " && " +
                       shell_quote(tote_test::wren_path()) + " -i < ../s.zip");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(read_file(dir / "out2/-"), "streamed");
}
