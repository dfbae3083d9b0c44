// quill --progress: on a terminal (a pseudo-terminal made by python3's pty
// module) a status line is drawn on standard error and erased at the end;
// without a terminal nothing is printed, unless --progress=plain asks for
// ordinary lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_support.h"

namespace {

using namespace fs_test;
using tote_test::in_dir;
using tote_test::read_file;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;
using tote_test::write_file;

// Runs quill with standard error (and input and output) on a new
// pseudo-terminal; returns everything the terminal showed.
std::string run_on_terminal(const TempDir &dir, const std::vector<std::string> &args) {
  const std::string script = dir / "pty_run.py";
  write_file(script,
             "import os, pty, sys\n"
             "pid, fd = pty.fork()\n"
             "if pid == 0:\n"
             "    os.chdir(sys.argv[1])\n"
             "    os.environ['LC_ALL'] = 'C'\n"
             "    os.execv(sys.argv[2], sys.argv[2:])\n"
             "out = b''\n"
             "while True:\n"
             "    try:\n"
             "        chunk = os.read(fd, 65536)\n"
             "    except OSError:\n"
             "        break\n"
             "    if not chunk:\n"
             "        break\n"
             "    out += chunk\n"
             "_, status = os.waitpid(pid, 0)\n"
             "sys.stdout.buffer.write(out)\n"
             "sys.exit(os.waitstatus_to_exitcode(status))\n");
  std::string command = "python3 " + shell_quote(script) + " " + shell_quote(dir.path()) + " " +
                        shell_quote(tote_test::quill_path());
  for (const std::string &arg : args) command += " " + shell_quote(arg);
  RunResult r = sh(command);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "src/sub");
    write_file(dir / "src/a", std::string(300000, 'a'));
    write_file(dir / "src/sub/b", "b\n");
    ASSERT_EQ(quill({"-cf", "a.tar", "src"}, in_dir(dir.path())).status, 0);
    std::filesystem::create_directories(dir / "out");
  }
  TempDir dir;
};

TEST_F(Progress, StatusLineOnTerminalIsDrawnAndErased) {
  TOTE_REQUIRE_PEER_OR_SKIP("python3");
  const std::vector<std::vector<std::string>> runs = {
      {"-xf", "a.tar", "-C", "out", "--progress"},
      {"-tf", "a.tar", "--progress"},
      {"-cf", "b.tar", "--progress", "src"},
  };
  for (const auto &args : runs) {
    SCOPED_TRACE(args[0]);
    const std::string shown = run_on_terminal(dir, args);
    const size_t line = shown.find("\rquill: ");
    ASSERT_NE(line, std::string::npos) << shown;
    EXPECT_NE(shown.find(" files, ", line), std::string::npos) << shown;
    // The last status line is erased (a listing may follow it).
    const size_t last = shown.rfind("\rquill: ");
    EXPECT_NE(shown.find("\r\033[K", last + 1), std::string::npos) << shown;
    EXPECT_EQ(shown.find("quill: ", shown.rfind("\r\033[K")), std::string::npos) << shown;
  }
  // Reading a regular archive file tells how much of it is done.
  EXPECT_NE(run_on_terminal(dir, {"-xf", "a.tar", "-C", "out", "--progress"}).find("% of archive"),
            std::string::npos);
}

TEST_F(Progress, NothingWithoutTerminalUnlessPlain) {
  RunResult quiet = quill({"-xf", "a.tar", "-C", "out", "--progress"}, in_dir(dir.path()));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");

  RunResult plain = quill({"-xf", "a.tar", "-C", "out", "--progress=plain"}, in_dir(dir.path()));
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("quill: 4 files, "), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.back(), '\n');

  RunResult bad = quill({"-tf", "a.tar", "--progress=fancy"}, in_dir(dir.path()));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Invalid --progress value: fancy"), std::string::npos) << bad.err;
}

}  // namespace
