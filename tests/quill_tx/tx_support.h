// Helpers of the quill list/extract tests: running quill with a fixed
// locale and time zone, running small python3 archive generators, and
// describing a file tree so that two trees can be compared.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

// Members are written with designated initializers naming only what
// differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tx {

using tote_test::RunOptions;
using tote_test::RunResult;

// Runs the built quill with TZ=UTC and LC_ALL=C unless the options say
// otherwise.
inline RunResult quill(const std::vector<std::string> &args, RunOptions options = {}) {
  options.env.emplace("TZ", "UTC");
  options.env.emplace("LC_ALL", "C");
  return tote_test::run_quill(args, options);
}

// Runs a python3 script (text) with the given arguments; fails the test
// when it does not exit 0.
inline void python(const tote_test::TempDir &dir, const std::string &script,
                   const std::vector<std::string> &args) {
  const std::string path = dir / "generator.py";
  tote_test::write_file(path, script);
  std::vector<std::string> argv{"/usr/bin/env", "python3", path};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = tote_test::run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// One member of a generated archive.  Kinds: f file, d directory, l
// symbolic link, h hard link (data allowed), c/b devices, p FIFO.
struct Member {
  std::string name;
  char kind = 'f';
  std::string data;
  std::string mtime = "1600000000";   // python number literal
  std::string uname = "alice";
  int uid = 1000;
  std::string gname = "staff";
  int gid = 50;
  int mode = 0644;
  std::string link;
  int major = 0, minor = 0;
};

inline std::string hex(const std::string &text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Writes `name` in dir with python3's tarfile in the given format
// (GNU_FORMAT, PAX_FORMAT, USTAR_FORMAT) and returns its path.  Names,
// link targets and data travel as hex so that any byte survives.
inline std::string make_archive(const tote_test::TempDir &dir, const std::vector<Member> &members,
                                const std::string &format = "GNU_FORMAT",
                                const std::string &name = "a.tar") {
  static const char *const generator = R"(
import sys, tarfile, io, ast
members = ast.literal_eval(open(sys.argv[2]).read())
def text(h):
    return bytes.fromhex(h).decode('utf-8', 'surrogateescape')
with tarfile.open(sys.argv[1], 'w', format=getattr(tarfile, sys.argv[3])) as t:
    for (name, kind, data, mtime, uname, uid, gname, gid, mode, link, major, minor) in members:
        info = tarfile.TarInfo(text(name))
        info.type = {'f': tarfile.REGTYPE, 'd': tarfile.DIRTYPE, 'l': tarfile.SYMTYPE,
                     'h': tarfile.LNKTYPE, 'c': tarfile.CHRTYPE, 'b': tarfile.BLKTYPE,
                     'p': tarfile.FIFOTYPE}[kind]
        info.mtime = mtime
        info.uname, info.uid, info.gname, info.gid = uname, uid, gname, gid
        info.mode = mode
        info.linkname = text(link)
        info.devmajor, info.devminor = major, minor
        payload = bytes.fromhex(data)
        info.size = len(payload)
        t.addfile(info, io.BytesIO(payload) if payload else None)
)";
  std::string list = "[\n";
  for (const Member &m : members) {
    list += "('" + hex(m.name) + "', '" + std::string(1, m.kind) + "', '" + hex(m.data) +
            "', " + m.mtime + ", '" + m.uname + "', " + std::to_string(m.uid) + ", '" + m.gname +
            "', " + std::to_string(m.gid) + ", " + std::to_string(m.mode) + ", '" + hex(m.link) +
            "', " + std::to_string(m.major) + ", " + std::to_string(m.minor) + "),\n";
  }
  list += "]\n";
  const std::string members_path = dir / "members.txt";
  tote_test::write_file(members_path, list);
  const std::string archive = dir / name;
  python(dir, generator, {archive, members_path, format});
  return archive;
}

// One object of a tree, as far as extraction must reproduce it.
struct Node {
  char type = '?';          // f, d, l, p, c, b
  mode_t perm = 0;          // 07777 bits (not compared for symlinks)
  int64_t mtime = 0;        // seconds (not compared for symlinks)
  std::string content;      // regular files
  std::string target;       // symlinks
  ino_t inode = 0;
  dev_t rdev = 0;
};

inline std::map<std::string, Node> describe(const std::string &root) {
  std::map<std::string, Node> tree;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      continue;
    Node node;
    node.perm = st.st_mode & 07777;
    node.mtime = st.st_mtime;
    node.inode = st.st_ino;
    if (S_ISREG(st.st_mode)) {
      node.type = 'f';
      node.content = tote_test::read_file(path);
    } else if (S_ISDIR(st.st_mode)) {
      node.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      node.type = 'l';
      node.target = fs::read_symlink(it->path()).string();
    } else if (S_ISFIFO(st.st_mode)) {
      node.type = 'p';
    } else if (S_ISCHR(st.st_mode)) {
      node.type = 'c';
      node.rdev = st.st_rdev;
    } else if (S_ISBLK(st.st_mode)) {
      node.type = 'b';
      node.rdev = st.st_rdev;
    }
    tree[path.substr(root.size() + 1)] = node;
  }
  return tree;
}

// Expects two trees to hold the same names, types, contents, link
// targets, modes, modification times and hard-link groups.
inline void expect_same_tree(const std::string &expected_root, const std::string &actual_root) {
  auto expected = describe(expected_root);
  auto actual = describe(actual_root);
  std::vector<std::string> expected_names, actual_names;
  for (auto &[name, node] : expected) expected_names.push_back(name);
  for (auto &[name, node] : actual) actual_names.push_back(name);
  ASSERT_EQ(expected_names, actual_names);
  std::map<ino_t, ino_t> inode_pairs;   // expected inode -> actual inode
  std::map<ino_t, ino_t> reverse_pairs;
  for (auto &[name, want] : expected) {
    const Node &got = actual[name];
    SCOPED_TRACE(name);
    EXPECT_EQ(want.type, got.type);
    EXPECT_EQ(want.content, got.content);
    EXPECT_EQ(want.target, got.target);
    EXPECT_EQ(want.rdev, got.rdev);
    if (want.type != 'l') {
      EXPECT_EQ(want.perm, got.perm);
      EXPECT_EQ(want.mtime, got.mtime);
    }
    if (want.type == 'f') {
      auto [it, fresh] = inode_pairs.emplace(want.inode, got.inode);
      EXPECT_EQ(it->second, got.inode) << "hard-link group split";
      auto [rit, rfresh] = reverse_pairs.emplace(got.inode, want.inode);
      EXPECT_EQ(rit->second, want.inode) << "files linked that were not";
    }
  }
}

}  // namespace tx
