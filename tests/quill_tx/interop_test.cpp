// quill -t and -x on archives written by GNU tar (every format it writes,
// sparse files included) and by python3's tarfile: the listing names the
// same members in the same order, and the extracted tree equals the
// source in content, types, link targets, hard-link identity, modes and
// modification times (checked by a tree walk and by GNU tar's compare).
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tx_support.h"

using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;

namespace {

struct TreeFeatures {
  bool long_names = true;     // a 186-byte path (fits ustar's prefix split)
  bool long_single = true;    // a single 150-byte name (needs an extension)
  bool special_files = true;  // FIFO and (as root) a character device
  bool sparse = false;        // a 5 MiB file that is mostly holes
};

// Builds root/top with fixed times; directory times are set last.
void build_tree(const std::string &root, const TreeFeatures &features) {
  std::string script = "set -e; cd " + shell_quote(root) + R"(
mkdir -p top/empty_dir top/sub/deep
chmod 0700 top/empty_dir
printf x > top/small
: > top/zero
head -c 512 /dev/zero | tr '\0' 'a' > top/block512
head -c 100000 /dev/urandom > top/big
printf '#!/bin/sh\n' > top/exec.sh; chmod 0750 top/exec.sh
printf 'deep\n' > top/sub/deep/file
printf 'group\n' > top/setgid; chmod 02755 top/setgid
ln -s small top/link
ln -s nowhere top/dangling
printf 'shared\n' > top/hard1; ln top/hard1 top/hard2
)";
  if (features.long_names)
    script += "mkdir -p top/" + std::string(60, 'd') + "/" + std::string(60, 'e') +
              "\nprintf split > top/" + std::string(60, 'd') + "/" + std::string(60, 'e') +
              "/" + std::string(60, 'f') + "\n";
  if (features.long_single)
    script += "printf long > top/" + std::string(150, 'L') + "\n";
  if (features.special_files) {
    script += "mkfifo top/fifo\n";
    if (geteuid() == 0)
      script += "mknod top/null c 1 3\n";
  }
  if (features.sparse)
    script += "truncate -s 5M top/sparse; printf head | dd of=top/sparse conv=notrunc "
              "2>/dev/null; printf middle | dd of=top/sparse bs=1 seek=1048576 conv=notrunc "
              "2>/dev/null; printf tail | dd of=top/sparse bs=1 seek=5242000 conv=notrunc "
              "2>/dev/null\n";
  script += "find top -depth -exec touch -h -d @1600000000 {} +\n";
  auto r = sh(script);
  ASSERT_EQ(r.status, 0) << r.err;
}

void extract_and_compare(const TempDir &dir, const std::string &archive) {
  const std::string out = dir / "out";
  ASSERT_EQ(sh("rm -rf " + shell_quote(out) + " && mkdir " + shell_quote(out)).status, 0);
  auto x = tx::quill({"-x", "-f", archive, "-C", out});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.err, "");
  tx::expect_same_tree(dir / "src", out);
  auto diff = sh("tar -df " + shell_quote(archive) + " -C " + shell_quote(out));
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
}

void expect_same_listing(const std::string &archive) {
  auto ours = tx::quill({"-tf", archive});
  auto theirs = sh("tar -tf " + shell_quote(archive));
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(ours.out, theirs.out);
}

class GnuTarFormats : public ::testing::TestWithParam<const char *> {};

TEST_P(GnuTarFormats, ListsAndExtractsTheSourceTree) {
  const std::string format = GetParam();
  const bool v7 = format == "v7";
  const bool gnu_features = !v7 && format != "ustar";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
  build_tree(dir / "src", {.long_names = !v7,
                           .long_single = gnu_features,
                           .special_files = !v7,
                           .sparse = gnu_features});
  const std::string archive = dir / "a.tar";
  auto c = sh("tar --format=" + format + (gnu_features ? " --sparse" : "") + " -cf " +
              shell_quote(archive) + " -C " + shell_quote(dir / "src") + " top");
  ASSERT_EQ(c.status, 0) << c.err;
  expect_same_listing(archive);
  extract_and_compare(dir, archive);
}

INSTANTIATE_TEST_SUITE_P(Formats, GnuTarFormats,
                         ::testing::Values("v7", "oldgnu", "gnu", "ustar", "posix"));

// GNU tar's three sparse layouts of the pax format.
class GnuTarPaxSparse : public ::testing::TestWithParam<const char *> {};

TEST_P(GnuTarPaxSparse, RestoresContentAndLeavesHoles) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
  build_tree(dir / "src", {.long_names = false, .long_single = false, .special_files = false, .sparse = true});
  const std::string archive = dir / "a.tar";
  auto c = sh(std::string("tar --format=posix --sparse --sparse-version=") + GetParam() +
              " -cf " + shell_quote(archive) + " -C " + shell_quote(dir / "src") + " top");
  ASSERT_EQ(c.status, 0) << c.err;
  expect_same_listing(archive);
  extract_and_compare(dir, archive);
  struct stat st;
  ASSERT_EQ(stat((dir / "out/top/sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5 * 1024 * 1024);
  EXPECT_LT(st.st_blocks * 512, 1024 * 1024) << "holes were filled in";
}

INSTANTIATE_TEST_SUITE_P(Versions, GnuTarPaxSparse, ::testing::Values("0.0", "0.1", "1.0"));

class PythonTarfileFormats : public ::testing::TestWithParam<const char *> {};

TEST_P(PythonTarfileFormats, ListsAndExtractsTheSourceTree) {
  const std::string format = GetParam();
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
  // ustar cannot hold a 150-byte single name; the split long path stays.
  build_tree(dir / "src", {.long_names = true,
                           .long_single = format != "USTAR_FORMAT",
                           .special_files = true,
                           .sparse = false});
  const std::string archive = dir / "a.tar";
  tx::python(dir,
             "import sys, tarfile, os\n"
             "os.chdir(sys.argv[2])\n"
             "with tarfile.open(sys.argv[1], 'w', format=getattr(tarfile, sys.argv[3])) as t:\n"
             "    t.add('top')\n",
             {archive, dir / "src", format});
  expect_same_listing(archive);
  extract_and_compare(dir, archive);
}

INSTANTIATE_TEST_SUITE_P(Formats, PythonTarfileFormats,
                         ::testing::Values("USTAR_FORMAT", "GNU_FORMAT", "PAX_FORMAT"));

// Compressed archives are recognised without being told; an external
// program given with --use-compress-program is used instead.
TEST(Compressed, GnuTarCompressedArchivesAreDetected) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
  build_tree(dir / "src", {.long_names = true, .long_single = true, .special_files = false,
                           .sparse = false});
  for (const char *option : {"-z", "-j", "-J", "--lzma", "-Z"}) {
    SCOPED_TRACE(option);
    const std::string archive = dir / "a.tar.c";
    auto c = sh(std::string("tar ") + option + " -cf " + shell_quote(archive) + " -C " +
                shell_quote(dir / "src") + " top");
    if (c.status != 0)
      continue;   // this peer lacks the compressor
    expect_same_listing(archive);
    extract_and_compare(dir, archive);
  }
}

TEST(Compressed, ExternalProgramDecompresses) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
  build_tree(dir / "src", {.long_names = false, .long_single = false, .special_files = false,
                           .sparse = false});
  const std::string archive = dir / "a.tar.gz";
  ASSERT_EQ(sh("tar -czf " + shell_quote(archive) + " -C " + shell_quote(dir / "src") + " top")
                .status,
            0);
  auto r = tx::quill({"--use-compress-program", "gzip -d", "-tvvf", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Compression: program\n"), std::string::npos) << r.out;
}

}  // namespace
