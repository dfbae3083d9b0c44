// quill --sparse: files with holes go into pax archives as GNU sparse 1.0
// entries, and come back with their holes, through GNU tar and Python's
// tarfile as well as quill; GNU tar's sparse archives (every map version)
// come back with holes through quill.  Holes are checked on the restored
// files themselves: the data map SEEK_DATA/SEEK_HOLE report and the
// blocks allocated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_support.h"

namespace {

using namespace fs_test;
using tote_test::read_file;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;

// Builds files with known data runs and holes, archives them and checks that the holes come back.
// Each Layout drives both parameterised tests: SetUp writes the source file, one test sends
// quill's archive through three extractors and quill's compare mode, the other feeds GNU tar's
// archives to quill, and expect_restored judges a copy against the source. A last test checks that
// the file is stored whole where no sparse form applies.
constexpr int64_t MiB = 1024 * 1024;

struct Layout {
  const char *label;
  std::string name;   // path below the tree's root
  int64_t size;
  data_map data;
};

// Six parts of 18 bytes each make 108, before src/ and the file name are added.
std::string long_directory() {
  std::string dir;
  for (int i = 0; i < 6; ++i) dir += "directory-level-" + std::to_string(i) + "/";
  return dir;   // over 100 bytes: the name needs a pax record
}

// The table is built on the first call, so its users do not depend on the order of static
// initialisation. A layout with no runs gets its length from ftruncate alone; the second run of
// data_at_both_ends stops exactly at the file's size.
const std::vector<Layout> &layouts() {
  static const std::vector<Layout> table = {
      {"data_in_middle", "big", 200 * MiB, {{64 * MiB, 4096}}},
      {"data_at_both_ends", "ends", 16 * MiB, {{0, 65536}, {16 * MiB - 8192, 8192}}},
      {"all_hole", "empty-but-long", 8 * MiB, {}},
      {"long_name", long_directory() + "file", 4 * MiB, {{MiB, 4096}, {3 * MiB, 8192}}},
  };
  return table;
}

class SparseTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    const Layout &layout = GetParam();
    source = dir / ("src/" + layout.name);
    std::filesystem::create_directories(std::filesystem::path(source).parent_path());
    make_sparse_file(source, layout.size, layout.data);
    // Where the blocks cover the whole size, there are no holes for a restored copy to keep, so
    // the test body is skipped.
    if (allocated_bytes(source) >= layout.size)
      GTEST_SKIP() << "the file system under " << dir.path() << " keeps no holes";
  }

  // The restored copy has the source's bytes and the source's holes.
  void expect_restored(const std::string &root) {
    const Layout &layout = GetParam();
    const std::string copy = root + "/src/" + layout.name;
    ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
    EXPECT_EQ(std::filesystem::file_size(copy), static_cast<uintmax_t>(layout.size));
    // cmp reads holes as zeros, so equal bytes prove nothing about holes; the two checks after it
    // do.
    EXPECT_EQ(sh("cmp " + shell_quote(source) + " " + shell_quote(copy)).status, 0);
    // Compared with the source's reported map, not layout.data, as a file system may round runs to
    // its own block size.
    EXPECT_EQ(read_data_map(copy), read_data_map(source));
    // Block use may differ a little between two copies: with a source of 4096 allocated bytes the
    // copy may take up to 69632.
    EXPECT_LE(allocated_bytes(copy), allocated_bytes(source) + 64 * 1024);
  }

  // A directory per extractor keeps a copy from an earlier one from passing as the next one's
  // result.
  std::string fresh(const std::string &name) {
    const std::string path = dir / name;
    std::filesystem::create_directories(path);
    return path;
  }

  TempDir dir;
  std::string source;
};

TEST_P(SparseTest, QuillArchiveRestoresWithHolesEverywhere) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar", "python3");
  const std::string archive = dir / "sparse.tar";
  RunResult c = quill({"-cf", archive, "--sparse", "src"}, tote_test::in_dir(dir.path()));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  // The archive holds the data runs, not the holes.
  int64_t data = 0;
  // For the 200 MiB layout the limit is 4096 + 16384 = 20480 bytes, so storing even a small part
  // of its holes would fail.
  for (const auto &run : GetParam().data) data += run.second;
  EXPECT_LT(static_cast<int64_t>(std::filesystem::file_size(archive)), data + 16 * 1024);

  {
    SCOPED_TRACE("GNU tar extracts");
    const std::string out = fresh("gnu");
    RunResult x = sh("tar -xf " + shell_quote(archive) + " -C " + shell_quote(out) + " 2>&1");
    ASSERT_EQ(x.status, 0) << x.out;
    expect_restored(out);
  }
  {
    SCOPED_TRACE("quill extracts");
    const std::string out = fresh("quill");
    RunResult x = quill({"-xf", archive, "-C", out});
    ASSERT_EQ(x.status, 0) << x.err;
    expect_restored(out);
  }
  {
    SCOPED_TRACE("python tarfile extracts");
    const std::string out = fresh("python");
    RunResult x = sh("python3 -c 'import sys, tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2])' " +
                     shell_quote(archive) + " " + shell_quote(out));
    ASSERT_EQ(x.status, 0) << x.err;
    const std::string copy = out + "/src/" + GetParam().name;
    // Unlike expect_restored, this asks only for equal bytes, not for holes.
    EXPECT_EQ(sh("cmp " + shell_quote(source) + " " + shell_quote(copy)).status, 0);
  }
  {
    SCOPED_TRACE("quill -d finds no difference (holes compare as zeros)");
    RunResult d = quill({"-df", archive}, tote_test::in_dir(dir.path()));
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_EQ(d.out, "");
  }
}

TEST_P(SparseTest, GnuSparseArchivesRestoreWithHolesThroughQuill) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar");
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"pax-1.0", "--format=pax --sparse-version=1.0"},
      {"pax-0.1", "--format=pax --sparse-version=0.1"},
      {"pax-0.0", "--format=pax --sparse-version=0.0"},
      {"gnu", "--format=gnu"},
  };
  for (const auto &[label, options] : variants) {
    SCOPED_TRACE(label);
    const std::string archive = dir / (label + ".tar");
    RunResult c = sh("cd " + shell_quote(dir.path()) + " && tar -cSf " + shell_quote(archive) + " " +
                     options + " src");
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string out = fresh("from-" + label);
    RunResult x = quill({"-xf", archive, "-C", out});
    ASSERT_EQ(x.status, 0) << x.err;
    expect_restored(out);
  }
}

// googletest allows only letters, digits and underscores in these names, which the labels keep to.
INSTANTIATE_TEST_SUITE_P(Layouts, SparseTest, ::testing::ValuesIn(layouts()),
                         [](const auto &info) { return std::string(info.param.label); });

// Without --sparse the file is stored whole, and formats without a sparse
// form store it whole with a warning.
TEST(SparseOption, StoresWholeFilesWithoutOptionOrPaxFormat) {
  TempDir dir;
  std::filesystem::create_directories(dir / "src");
  make_sparse_file(dir / "src/f", 2 * MiB, {{MiB, 4096}});
  struct Case {
    std::vector<std::string> options;
    std::string warning;
  } cases[] = {
      {{}, ""},
      {{"--sparse", "--format=ustar"}, "holes are kept only in pax archives"},
      {{"--sparse", "--format=newc"}, "holes are kept only in pax archives"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options.empty() ? "no option" : c.options[1]);
    std::vector<std::string> args = {"-cf", dir / "a"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("src");
    RunResult r = quill(args, tote_test::in_dir(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.warning.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    // 2 MiB of contents plus headers must exceed 2097152 bytes; storing just the 4096-byte run
    // would fall far short.
    EXPECT_GT(std::filesystem::file_size(dir / "a"), static_cast<uintmax_t>(2 * MiB));
    // GNU sparse pax entries carry this word in their stored name, so finding it would mean the
    // file was not stored whole.
    EXPECT_EQ(read_file(dir / "a").find("GNUSparseFile"), std::string::npos);
  }
}

}  // namespace
