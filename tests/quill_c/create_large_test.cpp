// quill -c and -r with files large enough to take the descriptor path of
// the library (in-kernel copy or block-buffer reads): archives compared
// with the tree by GNU tar in every output configuration, and files that
// shrink or grow between the header and the data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::TempDir;
using tote_test::in_dir;
using tote_test::run_quill;
using tote_test::quill_path;
using tote_test::read_file;
using tote_test::run;
using tote_test::sh;
using tote_test::shell_quote;

namespace {

// Files around the small-file limit and a few of several MiB, with data
// that differs from block to block.
void make_tree(const TempDir &dir) {
  std::string script =
      "import os\n"
      "os.makedirs('d/sub', exist_ok=True)\n"
      "sizes = {'d/a': 32768, 'd/b': 32769, 'd/c': 3 * 1048576 + 7, 'd/sub/e': 5 * 1048576,\n"
      "         'd/sub/f': 1048576 + 512, 'd/g': 700001, 'd/empty': 0}\n"
      "for n, (name, size) in enumerate(sorted(sizes.items())):\n"
      "    block = bytes((i * 7 + n) % 251 + 1 for i in range(4093))\n"
      "    data = (block * (size // len(block) + 1))[:size]\n"
      "    open(name, 'wb').write(data)\n";
  ASSERT_EQ(0,
            sh("cd " + shell_quote(dir.path()) + " && python3 -c " + shell_quote(script)).status);
}

RunResult gnu_compare(const TempDir &dir, const std::string &archive) {
  return sh("cd " + shell_quote(dir.path()) + " && tar -df " + shell_quote(archive));
}

// Runs quill -cwf archive name with standard error on a socket: when the
// confirmation question comes, `change` (Python, on the file `name`)
// runs, then the answer "y" goes back.  Prints quill's standard error and
// its exit status.
RunResult create_changing(const TempDir &dir, const std::string &name, const std::string &change) {
  std::string script =
      "import socket, subprocess, sys\n"
      "a, b = socket.socketpair()\n"
      "p = subprocess.Popen([sys.argv[1], '-cwf', 'changed.tar', sys.argv[2]], stderr=b)\n"
      "b.close()\n"
      "text = b''\n"
      "while b'(y/N)?' not in text:\n"
      "    got = a.recv(4096)\n"
      "    if not got: break\n"
      "    text += got\n"
      "name = sys.argv[2]\n" +
      change +
      "\n"
      "a.sendall(b'y\\n')\n"
      "while True:\n"
      "    got = a.recv(4096)\n"
      "    if not got: break\n"
      "    text += got\n"
      "sys.stdout.write(text.decode())\n"
      "sys.exit(p.wait())\n";
  return sh("cd " + shell_quote(dir.path()) + " && python3 -c " + shell_quote(script) + " " +
            shell_quote(quill_path()) + " " + shell_quote(name));
}

}  // namespace

TEST(CreateLarge, GnuTarFindsNoDifferenceInAnyOutputConfiguration) {
  TempDir dir;
  make_tree(dir);
  struct Case {
    std::vector<std::string> args;
    std::string archive;
  };
  const std::vector<Case> cases = {
      {{"-cf", "plain.tar", "d"}, "plain.tar"},
      {{"--format", "pax", "-cf", "pax.tar", "d"}, "pax.tar"},
      {{"-b", "1", "-cf", "b1.tar", "d"}, "b1.tar"},
      {{"-b", "7", "-cf", "b7.tar", "d"}, "b7.tar"},
      {{"-czf", "z.tgz", "d"}, "z.tgz"},
  };
  for (const Case &c : cases) {
    RunResult r = run_quill(c.args, in_dir(dir.path()));
    ASSERT_EQ(0, r.status) << c.archive << ": " << r.err;
    RunResult diff = gnu_compare(dir, c.archive);
    EXPECT_EQ(0, diff.status) << c.archive << ": " << diff.out << diff.err;
  }

  // To a pipe, and appended to an archive that already holds a member.
  RunResult piped = sh("cd " + shell_quote(dir.path()) + " && " + shell_quote(quill_path()) +
                       " -cf - d | cat > piped.tar");
  ASSERT_EQ(0, piped.status) << piped.err;
  EXPECT_EQ(0, gnu_compare(dir, "piped.tar").status);
  ASSERT_EQ(0, run_quill({"-cf", "appended.tar", "d/g"}, in_dir(dir.path())).status);
  RunResult appended = run_quill({"-rf", "appended.tar", "d/sub", "d/c"}, in_dir(dir.path()));
  ASSERT_EQ(0, appended.status) << appended.err;
  EXPECT_EQ(0, gnu_compare(dir, "appended.tar").status);
  EXPECT_EQ("d/c\nd/g\nd/sub/\nd/sub/e\nd/sub/f\n",
            sh("tar -tf " + shell_quote(dir / "appended.tar") + " | LC_ALL=C sort").out);

  // The cpio formats through their own peer.
  ASSERT_EQ(0, run_quill({"--format", "newc", "-cf", "d.cpio", "d"}, in_dir(dir.path())).status);
  ASSERT_EQ(0, sh("mkdir " + shell_quote(dir / "x") + " && cd " + shell_quote(dir / "x") +
                  " && cpio -id --quiet < ../d.cpio && cmp d/sub/e ../d/sub/e && cmp d/c ../d/c")
                   .status);
}

TEST(CreateLarge, FileThatShrankOrGrewAfterItsHeader) {
  TempDir dir;
  make_tree(dir);
  struct Case {
    const char *name;
    const char *change;
    const char *message;
    int status;
    size_t kept;  // bytes of the file's data before the zeros
  };
  const Case cases[] = {
      {"d/sub/e", "open(name, 'r+b').truncate(3 * 1048576 + 100)",
       "File shrank by 2097052 bytes; the rest is written as zeros", 1, 3 * 1048576 + 100},
      {"d/sub/e", "open(name, 'r+b').truncate(0)",
       "File shrank by 5242880 bytes; the rest is written as zeros", 1, 0},
      {"d/sub/e", "open(name, 'ab').write(b'more' * 1000)",
       "Truncated write; file may have grown while being archived.", 1, 5 * 1048576},
      // A file small enough to go through the copy buffer.
      {"d/a", "open(name, 'ab').write(b'more')",
       "Truncated write; file may have grown while being archived.", 1, 32768},
  };
  for (const Case &c : cases) {
    std::string original = read_file(dir / c.name);
    RunResult r = create_changing(dir, c.name, c.change);
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
    RunResult data = sh("tar -xOf " + shell_quote(dir / "changed.tar") + " " + c.name);
    ASSERT_EQ(0, data.status) << data.err;
    ASSERT_EQ(original.size(), data.out.size());
    EXPECT_TRUE(data.out.substr(0, c.kept) == original.substr(0, c.kept));
    EXPECT_TRUE(data.out.substr(c.kept) == std::string(original.size() - c.kept, '\0'));
    tote_test::write_file(dir / c.name, original);
  }
}
