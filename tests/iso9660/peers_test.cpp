// Images written by genisoimage and xorriso (Rock Ridge, Joliet, plain
// ISO 9660, zisofs) are read back with exact names, types, modes, link
// targets, times and content; damaged copies of them fail cleanly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iso_read_util.h"
#include "test_support.h"

namespace {

using iso_test::Entry;
using iso_test::Listing;
using tote_test::TempDir;

// 2009-02-13 23:31:30 UTC. Whole seconds only, because the seven-byte record date has no room for
// fractions.
constexpr int64_t kStamp = 1234567890;
// Image times are recorded in local time with an offset from UTC; a zone
// with a half-hour offset checks that the offset is undone.
const std::map<std::string, std::string> kZone = {{"TZ", "XST-5:30"}};

// At 55 characters it is within Joliet's usual limit of 64, so both extensions can keep it
// unchanged.
const char kLongName[] = "Long File Name With Spaces And MixedCase 0123456789.txt";

// A linear congruential generator with a fixed seed, so each run gets the same bytes. They come
// from bits 23 to 30 of the state, because the low bits of such a generator repeat after short
// periods.
std::string pseudo_random(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

void stamp(const std::string &path) {
  struct timespec times[2] = {{kStamp, 0}, {kStamp, 0}};
  // Without AT_SYMLINK_NOFOLLOW the call would try to date the link's target, which need not
  // exist. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What the source tree holds, with paths relative to its root. Both names of the hard-linked pair
// appear in `files`.
struct Tree {
  std::map<std::string, std::string> files;  // path -> content
  std::map<std::string, mode_t> modes;
  std::map<std::string, std::string> links;  // path -> target
  std::vector<std::string> directories;
};

// Builds the source tree under `root` and returns what it holds.
Tree make_tree(const std::string &root) {
  Tree t;
  // Nine nested directories go past the eight levels that plain ISO 9660 allows, so a Rock Ridge
  // writer has to relocate the deep ones.
  std::string deep = "a/b/c/d/e/f/g/h/i";
  std::string at;
  // Visits each prefix in turn ("a", "a/b", and so on), so a parent exists before its child. After
  // the last part `start` becomes size + 1, which ends the loop.
  for (size_t start = 0; start <= deep.size();) {
    size_t slash = deep.find('/', start);
    if (slash == std::string::npos) slash = deep.size();
    at = deep.substr(0, slash);
    mkdir((root + "/" + at).c_str(), 0755);
    // mkdir() applies the umask, so the mode is set again explicitly.
    chmod((root + "/" + at).c_str(), 0755);
    t.directories.push_back(at);
    start = slash + 1;
  }
  mkdir((root + "/emptydir").c_str(), 0755);
  chmod((root + "/emptydir").c_str(), 0755);
  t.directories.push_back("emptydir");
  t.files[deep + "/deep.txt"] = "deep down\n";
  t.files[kLongName] = "long name\n";
  // The extra 123 bytes leave the last block partly filled, so a reader that ignores the exact
  // size would return padding too.
  t.files["big5m"] = pseudo_random(5 * 1024 * 1024 + 123);
  // Two empty files may share an extent in the image, yet they must not be reported as hard links
  // of each other.
  t.files["empty1"] = "";
  t.files["empty2"] = "";
  t.files["f1"] = "linked\n";
  t.files["script.sh"] = "#!/bin/sh\necho hi\n";
  t.files["secret"] = "s3cret\n";
  for (const auto &[path, content] : t.files) {
    tote_test::write_file(root + "/" + path, content);
    chmod((root + "/" + path).c_str(), 0644);  // whatever the umask
    t.modes[path] = 0644;
  }
  chmod((root + "/script.sh").c_str(), 0755);
  t.modes["script.sh"] = 0755;
  chmod((root + "/secret").c_str(), 0600);
  t.modes["secret"] = 0600;
  // Linked after the modes are final, so both names share the 0644 set in the loop. The second
  // name is added to `files` only now; earlier, the loop would have written it as a separate file.
  link((root + "/f1").c_str(), (root + "/f1hard").c_str());
  t.files["f1hard"] = t.files["f1"];
  t.modes["f1hard"] = 0644;
  t.links["rel"] = "../lib/x";
  t.links["abs"] = "/usr/share/doc";
  for (const auto &[path, target] : t.links) symlink(target.c_str(), (root + "/" + path).c_str());
  for (const auto &[path, content] : t.files) stamp(root + "/" + path);
  for (const auto &[path, target] : t.links) stamp(root + "/" + path);
  // Directories are dated after everything inside them exists, because creating an entry renews
  // the directory's modification time. The root is dated last for the same reason.
  for (auto it = t.directories.rbegin(); it != t.directories.rend(); ++it) stamp(root + "/" + *it);
  stamp(root);
  return t;
}

std::string make_image(const TempDir &dir, const std::string &command) {
  const std::string out = dir / "image.iso";
  // Removes an earlier image, so that a failed writer cannot leave an old one to be read as the
  // result.
  unlink(out.c_str());
  tote_test::RunOptions options;
  // Only the writer runs in the test zone. "XST-5:30" in POSIX notation is 5:30 ahead of UTC, so
  // the recorded times need their offset taken off to give kStamp again.
  options.env = kZone;
  tote_test::RunResult r = tote_test::sh(
      command + " -o " + tote_test::shell_quote(out) + " " + tote_test::shell_quote(dir / "src"), options);
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. The
  // path is returned even after a failure.
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return out;
}

// Which set of names the reader is expected to report, and so which checks apply.
enum class Names { rock_ridge, joliet, plain };

struct Maker {
  const char *command;
  Names names;
};

class PeerImages : public ::testing::TestWithParam<Maker> {};

TEST_P(PeerImages, ReadBackExactly) {
  const Maker &maker = GetParam();
  // The first word of the command is the program whose presence decides whether the test runs.
  std::string program = std::string(maker.command).substr(0, std::string(maker.command).find(' '));
  TOTE_REQUIRE_PEER_OR_SKIP(program);
  TempDir dir;
  mkdir((dir / "src").c_str(), 0755);
  Tree tree = make_tree(dir / "src");
  Listing l = iso_test::read_image_file(make_image(dir, maker.command));
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  // Warnings count as failures here, as these images are undamaged.
  for (const Entry &e : l.entries) EXPECT_EQ(e.header_status, TOTE_OK) << e.path << ": " << e.error;

  const Entry *root = l.find(".");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->mode & AE_IFMT, AE_IFDIR);

  // Plain names come back in upper case, so the keys of `tree` do not match. A few samples are
  // checked, with directories only down to the sixth level, and the test ends early.
  if (maker.names == Names::plain) {
    EXPECT_EQ(l.format, TOTE_FORMAT_ISO9660);
    const Entry *big = l.find("BIG5M");
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(big->data == tree.files["big5m"]);
    EXPECT_EQ(big->mtime, kStamp);
    ASSERT_NE(l.find("A/B/C/D/E/F"), nullptr);
    EXPECT_NE(l.find("SCRIPT.SH"), nullptr);
    return;
  }

  const bool rock_ridge = maker.names == Names::rock_ridge;
  // With both -R and -J in the image, Rock Ridge must be the one chosen.
  EXPECT_EQ(l.format, rock_ridge ? TOTE_FORMAT_ISO9660_ROCKRIDGE : TOTE_FORMAT_ISO9660);
  for (const auto &[path, content] : tree.files) {
    // Without Rock Ridge the writer drops directories nested too deeply.
    if (!rock_ridge && path.find("a/b/c/d/e/f/g") == 0) continue;
    const Entry *e = l.find(path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(e->mode & AE_IFMT, AE_IFREG) << path;
    EXPECT_EQ(e->mtime, kStamp) << path;
    if (rock_ridge) {
      // Permission bits are compared only with Rock Ridge, as Joliet records carry no POSIX mode.
      EXPECT_EQ(e->mode & 07777, tree.modes[path]) << path;
    }
    // Which name of the pair holds the data depends on the order in the image, so that is settled
    // after the loop. Both must report two links, even for Joliet, whose records have no link
    // count.
    if (path == "f1" || path == "f1hard") {
      EXPECT_EQ(e->nlink, 2u) << path;
      continue;
    }
    EXPECT_EQ(e->hardlink, "") << path;
    EXPECT_EQ(e->size, static_cast<int64_t>(content.size())) << path;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(e->data == content) << path;
  }
  // One of the pair holds the data, the other links to it.
  const Entry *f1 = l.find("f1");
  const Entry *f1hard = l.find("f1hard");
  ASSERT_TRUE(f1 && f1hard);
  // The data holder is the one without a link target. If neither name were reported as a link, the
  // last comparison would fail, as an empty string is not the first one's path.
  const Entry *first = f1->hardlink.empty() ? f1 : f1hard;
  const Entry *second = first == f1 ? f1hard : f1;
  EXPECT_EQ(first->data, "linked\n");
  EXPECT_EQ(second->hardlink, first->path);

  for (const std::string &path : tree.directories) {
    if (!rock_ridge && path.find("a/b/c/d/e/f/g") == 0) continue;
    const Entry *e = l.find(path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(e->mode & AE_IFMT, AE_IFDIR) << path;
    EXPECT_EQ(e->mtime, kStamp) << path;
  }
  if (rock_ridge) {
    // An empty directory counts its own name and its "." entry; "h" below has one more for the
    // ".." of its child "i". As "h" lies in the deep part, this also checks counts around
    // relocated directories.
    EXPECT_EQ(l.find("emptydir")->nlink, 2u);
    EXPECT_EQ(l.find("a/b/c/d/e/f/g/h")->nlink, 3u);
    for (const auto &[path, target] : tree.links) {
      const Entry *e = l.find(path);
      ASSERT_NE(e, nullptr) << path;
      EXPECT_EQ(e->mode & AE_IFMT, AE_IFLNK) << path;
      EXPECT_EQ(e->symlink, target) << path;
      EXPECT_EQ(e->mtime, kStamp) << path;
    }
    // Writers gather relocated directories under "rr_moved"; the reader must put them back in
    // place and hide that helper.
    for (const Entry &e : l.entries) EXPECT_EQ(e.path.find("rr_moved"), std::string::npos) << e.path;
  }
}

// Each writer runs with Rock Ridge alone and together with Joliet, where the richer extension must
// win. The Joliet-only and plain cases use genisoimage.
INSTANTIATE_TEST_SUITE_P(
    Writers, PeerImages,
    ::testing::Values(Maker{"genisoimage -quiet -R", Names::rock_ridge},
                      Maker{"genisoimage -quiet -R -J", Names::rock_ridge},
                      Maker{"xorriso -as mkisofs -quiet -R", Names::rock_ridge},
                      Maker{"xorriso -as mkisofs -quiet -R -J", Names::rock_ridge},
                      Maker{"genisoimage -quiet -J", Names::joliet},
                      Maker{"genisoimage -quiet", Names::plain}));

// Names and link targets too long for one directory record go on in
// continuation areas.
TEST(PeerLongNames, ContinuedNamesAndTargets) {
  // A record is at most 255 bytes long, and 200 for the name leaves too little for the fixed part,
  // the ISO name and the other entries.
  const std::string name(200, 'n');
  std::string target;
  // Builds "c10/c11/.../c69", 239 characters. In an SL entry each component takes two bytes plus
  // its three of text, 300 in all, so one record cannot hold the target.
  for (int i = 0; i < 60; ++i) target += (i ? "/c" : "c") + std::to_string(10 + i);
  TOTE_REQUIRE_PEER_OR_SKIP("xorriso", "genisoimage");
  for (const char *command : {"xorriso -as mkisofs -quiet -R", "genisoimage -quiet -R"}) {
    TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / ("src/" + name)).c_str(), 0755);
    tote_test::write_file(dir / ("src/" + name + "/" + name), "inner");
    symlink(target.c_str(), (dir / "src/link").c_str());
    // The writer is given a time limit: it is the one that may loop.
    Listing l = iso_test::read_image_file(make_image(dir, std::string("timeout 60 ") + command));
    ASSERT_EQ(l.final_status, TOTE_EOF) << command << ": " << l.final_error;
    ASSERT_NE(l.find(name), nullptr) << command;
    ASSERT_NE(l.find(name + "/" + name), nullptr) << command;
    EXPECT_EQ(l.find(name + "/" + name)->data, "inner");
    ASSERT_NE(l.find("link"), nullptr) << command;
    EXPECT_EQ(l.find("link")->symlink, target) << command;
    // Proves that the writer really used a continuation area: a CE entry has length 28 (0x1c),
    // four header bytes plus three fields of eight, and version 1.
    EXPECT_NE(tote_test::read_file(dir / "image.iso").find("CE\x1c\x01"), std::string::npos) << command;
  }
}

// ---- zisofs ---------------------------------------------------------------------

std::map<std::string, std::string> compressible_files() {
  std::string text;
  // Numbered lines compress well yet all differ, so blocks returned in the wrong order would show.
  for (int i = 0; text.size() < 700000; ++i) text += "line " + std::to_string(i) + " of some text\n";
  // The set covers text over many compressed blocks, long runs of zeros, a file of four bytes, and
  // one that joins 40000 hardly compressible bytes, 70000 zeros and 50000 of text.
  return {{"text", text},
          {"zeros", std::string(200000, '\0') + "tail"},
          {"small", "tiny"},
          {"mixed", pseudo_random(40000) + std::string(70000, '\0') + text.substr(0, 50000)}};
}

// The size must be that of the original content, not of the compressed data stored in the image.
void expect_files(const Listing &l, const std::map<std::string, std::string> &files) {
  ASSERT_EQ(l.final_status, TOTE_EOF) << l.final_error;
  for (const auto &[path, content] : files) {
    const Entry *e = l.find(path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(e->size, static_cast<int64_t>(content.size())) << path;
    EXPECT_TRUE(e->data == content) << path << " differs";
  }
}

TEST(PeerZisofs, XorrisoFilter) {
  TOTE_REQUIRE_PEER_OR_SKIP("xorriso");
  TempDir dir;
  mkdir((dir / "src").c_str(), 0755);
  auto files = compressible_files();
  for (const auto &[path, content] : files) tote_test::write_file(dir / ("src/" + path), content);
  tote_test::RunResult r = tote_test::sh("xorriso -outdev " + tote_test::shell_quote(dir / "z.iso") + " -map " +
                                         tote_test::shell_quote(dir / "src") +
                                         " / -set_filter_r --zisofs / -- 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // The image must really hold compressed files.
  ASSERT_NE(tote_test::read_file(dir / "z.iso").find("\x37\xe4\x53\x96\xc9\xdb\xd6\x07"), std::string::npos);
  expect_files(iso_test::read_image_file(dir / "z.iso"), files);

  // Damaged copies end with an error, never a crash or a hang.
  const std::string image = tote_test::read_file(dir / "z.iso");
  // Starts at byte 32768, sector 16, where the volume descriptors begin. The step is no multiple
  // of 2048, so the cuts fall at varying places inside a block.
  for (size_t cut = 32768; cut < image.size(); cut += 20011) {
    tote_test::write_file(dir / "cut.iso", image.substr(0, cut));
    Listing l = iso_test::read_image_file(dir / "cut.iso");
    // A clean end is accepted too, since a cut may remove only bytes that the reader does not
    // need.
    EXPECT_TRUE(l.final_status == TOTE_FATAL || l.final_status == TOTE_EOF) << cut;
    if (l.final_status == TOTE_FATAL) {
      EXPECT_FALSE(l.final_error.empty()) << cut;
    }
  }
  std::string garbled = image;
  // Byte 70000 lies in block 34, so the descriptors stay intact and the damage lands further on.
  // The step is two blocks and three bytes, which shifts the position within the block each time,
  // and XOR with a nonzero value always changes the byte.
  for (size_t at = 70000; at < garbled.size(); at += 4099) garbled[at] = static_cast<char>(garbled[at] ^ 0x5a);
  tote_test::write_file(dir / "garbled.iso", garbled);
  Listing g = iso_test::read_image_file(dir / "garbled.iso");
  EXPECT_TRUE(g.final_status == TOTE_FATAL || g.final_status == TOTE_EOF);
}

TEST(PeerZisofs, CompressedTreeFromMkzftree) {
  TOTE_REQUIRE_PEER_OR_SKIP("mkzftree", "genisoimage");
  TempDir dir;
  mkdir((dir / "src").c_str(), 0755);
  auto files = compressible_files();
  for (const auto &[path, content] : files) tote_test::write_file(dir / ("src/" + path), content);
  // Here the files are compressed beforehand: mkzftree writes a compressed copy of the tree, and
  // genisoimage with -z records those files as zisofs. The && keeps a failed first step from being
  // hidden by the second.
  tote_test::RunResult r = tote_test::sh("mkzftree " + tote_test::shell_quote(dir / "src") + " " +
                                         tote_test::shell_quote(dir / "zsrc") + " && genisoimage -quiet -R -z -o " +
                                         tote_test::shell_quote(dir / "z.iso") + " " +
                                         tote_test::shell_quote(dir / "zsrc"));
  ASSERT_EQ(r.status, 0) << r.err;
  expect_files(iso_test::read_image_file(dir / "z.iso"), files);
}

// ---- Through the filters and the tools ----------------------------------------------

TEST(PeerImagesCli, QuillExtractsRockRidgeImageAndGzippedCopy) {
  TOTE_REQUIRE_PEER_OR_SKIP("genisoimage");
  TempDir dir;
  mkdir((dir / "src").c_str(), 0755);
  Tree tree = make_tree(dir / "src");
  std::string image = make_image(dir, "genisoimage -quiet -R -J");
  // With -c gzip leaves the original in place, so the loop can extract both the image and its
  // compressed copy.
  ASSERT_EQ(tote_test::sh("gzip -c " + tote_test::shell_quote(image) + " > " +
                          tote_test::shell_quote(dir / "image.iso.gz")).status, 0);
  for (const std::string &archive : {image, dir / "image.iso.gz"}) {
    std::string out = dir / "out";
    // Starts each round from an empty directory, so files from the first archive cannot satisfy
    // the checks for the second.
    tote_test::sh("rm -rf " + tote_test::shell_quote(out));
    mkdir(out.c_str(), 0755);
    tote_test::RunResult r = tote_test::run({tote_test::quill_path(), "-xf", archive, "-C", out});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &[path, content] : tree.files) {
      EXPECT_TRUE(tote_test::read_file(out + "/" + path) == content) << path;
      struct stat st {};
      ASSERT_EQ(stat((out + "/" + path).c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mtime, kStamp) << path;
      EXPECT_EQ(st.st_mode & 07777, tree.modes[path]) << path;
    }
    struct stat one {}, two {};
    ASSERT_EQ(stat((out + "/f1").c_str(), &one), 0);
    ASSERT_EQ(stat((out + "/f1hard").c_str(), &two), 0);
    // Equal inode numbers show that the pair was extracted as a real hard link and not as two
    // copies.
    EXPECT_EQ(one.st_ino, two.st_ino);
    for (const auto &[path, target] : tree.links) {
      char buffer[256] = {};
      // readlink() adds no terminator; the zeroed buffer and the byte held back provide it.
      ASSERT_GT(readlink((out + "/" + path).c_str(), buffer, sizeof buffer - 1), 0) << path;
      EXPECT_EQ(std::string(buffer), target);
    }
  }
}

}  // namespace
