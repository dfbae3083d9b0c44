// Mtree texts that try to make the reader look at files outside the
// working directory: absolute names, "..", symbolic links at the end or
// on the way, devices and FIFOs.  None of them yields a byte from outside
// (a warning, the entry without data), while names under the working
// directory keep their data; and quill -x of such a text copies nothing
// from outside and exits 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtree_test_util.h"

using mtree_test::read_mtree_text;
using mtree_test::ReadResult;
using tote_test::read_file;
using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::TempDir;
using tote_test::write_file;

namespace {

const std::string kSecret = "secret outside the working directory\n";

// root/outside/secret (what must stay unread) and root/work, the working
// directory while the reader runs.
class HostileTree {
 public:
  HostileTree() {
    char buffer[4096];
    old_ = getcwd(buffer, sizeof buffer) ? buffer : "/";
    EXPECT_EQ(0, mkdir((root_ / "outside").c_str(), 0755));
    EXPECT_EQ(0, mkdir((root_ / "work").c_str(), 0755));
    write_file(root_ / "outside/secret", kSecret);
    EXPECT_EQ(0, chdir((root_ / "work").c_str()));
    EXPECT_EQ(0, mkdir("inner", 0755));
    write_file("inner/file", "inside\n");
    EXPECT_EQ(0, symlink((root_ / "outside/secret").c_str(), "to_secret"));
    EXPECT_EQ(0, symlink((root_ / "outside").c_str(), "to_outside"));
    EXPECT_EQ(0, symlink("/dev/zero", "to_zero"));
    EXPECT_EQ(0, mkfifo("fifo", 0644));
  }
  ~HostileTree() { (void)chdir(old_.c_str()); }
  std::string secret_path() const { return root_ / "outside/secret"; }
  const TempDir& root() const { return root_; }

 private:
  TempDir root_;
  std::string old_;
};

struct HostileCase {
  const char* what;
  std::string line;     // one mtree line, after "#mtree"
  const char* error;    // start of the warning expected
};

TEST(MtreeHostile, NothingOutsideTheWorkingDirectoryIsRead) {
  HostileTree tree;
  const std::vector<HostileCase> cases = {
      {"content through ..", "x type=file content=../outside/secret", "Not reading"},
      {"content deep through ..", "x type=file content=inner/../../outside/secret",
       "Not reading"},
      {"absolute content", "x type=file content=" + tree.secret_path(), "Not reading"},
      {"content /dev/zero", "x type=file content=/dev/zero", "Not reading"},
      {"name through ..", "../outside/secret type=file", "Not reading"},
      {"full name through ..", "./../outside/secret type=file", "Not reading"},
      {"content is a link out", "x type=file content=to_secret",
       "mtree specification has different type"},
      {"name is a link out", "to_secret type=file", "mtree specification has different type"},
      {"link to /dev/zero", "x type=file content=to_zero",
       "mtree specification has different type"},
      {"directory link on the way", "x type=file content=to_outside/secret", "Can't open"},
      {"name through a directory link", "to_outside/secret type=file", "Can't open"},
      {"content is a FIFO", "x type=file content=fifo",
       "mtree specification has different type"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    ReadResult r = read_mtree_text("#mtree\n" + c.line + "\n");
    ASSERT_EQ(TOTE_EOF, r.final_status) << r.final_error;
    ASSERT_EQ(1u, r.records.size());
    EXPECT_EQ(TOTE_WARN, r.records[0].status);
    EXPECT_EQ(0u, r.records[0].error.find(c.error)) << r.records[0].error;
    EXPECT_EQ("", r.records[0].data);
    EXPECT_EQ(0, r.records[0].size);
  }
}

TEST(MtreeHostile, NamesUnderTheWorkingDirectoryKeepTheirData) {
  HostileTree tree;
  ReadResult r = read_mtree_text(
      "#mtree\n"
      "inner/file type=file\n"
      "./inner/file type=file\n"
      "y type=file content=./inner/file\n"
      "z type=file content=inner//file\n"
      "inner type=dir\n"
      "file type=file\n");  // relative to "inner": inner/file
  ASSERT_EQ(TOTE_EOF, r.final_status) << r.final_error;
  ASSERT_EQ(6u, r.records.size());
  for (size_t i : {0u, 1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(r.records[i].path);
    EXPECT_EQ(TOTE_OK, r.records[i].status) << r.records[i].error;
    EXPECT_EQ("inside\n", r.records[i].data);
  }
  EXPECT_EQ("inner/file", r.records[5].path);
  EXPECT_EQ(static_cast<unsigned>(AE_IFDIR), r.records[4].type);
  EXPECT_EQ(TOTE_OK, r.records[4].status) << r.records[4].error;
}

TEST(MtreeHostile, QuillExtractCopiesNothingFromOutside) {
  HostileTree tree;
  write_file("spec",
             "#mtree\n"
             "a type=file content=../outside/secret\n"
             "b type=file content=" + tree.secret_path() + "\n"
             "c type=file content=to_secret\n"
             "d type=file content=/dev/zero\n"
             "e type=file content=to_outside/secret\n"
             "f type=file content=inner/file\n");
  // Extracted where the text is read: quill reads the named files
  // relative to the directory it extracts into.
  RunOptions in_work;
  in_work.cwd = tree.root() / "work";
  RunResult x = tote_test::run({tote_test::quill_path(), "-xf", "spec"}, in_work);
  EXPECT_EQ(1, x.status) << x.err;
  EXPECT_NE(std::string::npos, x.err.find("Not reading ../outside/secret")) << x.err;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    SCOPED_TRACE(name);
    // Either not made or made empty: never a byte of the secret or of /dev/zero.
    struct stat st;
    if (lstat((tree.root() / (std::string("work/") + name)).c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(0, st.st_size);
    }
  }
  EXPECT_EQ("inside\n", read_file(tree.root() / "work/f"));
  EXPECT_EQ(kSecret, read_file(tree.secret_path()));
}

}  // namespace
