// Archives written by GNU tar (every --format, sparse versions, base-256
// sizes and ids) and by Python's tarfile (GNU and PAX, non-ASCII names)
// are read through the library and compared with the files they came from.
// Each archive is read whole, in 1-byte and 300-byte blocks, and from a pipe.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "tar_read_support.h"
#include "test_support.h"

using namespace tar_test;
using tote_test::TempDir;

namespace {

// The function-local static runs the shell once and every later call reuses the answer. The status
// is that of grep, the last command in the pipe, so a tar that is some other implementation counts
// as absent, just like no tar at all.
bool have_gnu_tar() {
  static const bool ok = tote_test::sh("tar --version 2>/dev/null | grep -q 'GNU tar'").status == 0;
  return ok;
}

// Paths and link targets go through here before they are joined into shell commands. Option
// strings do not, since the shell has to split those into separate words.
std::string quote(const std::string &s) { return tote_test::shell_quote(s); }

// ASSERT_EQ can only be used in a function returning void, and its return leaves this helper
// alone. A failed command is recorded as a fatal failure, but the caller carries on with its next
// statement.
void must(const std::string &command) {
  auto r = tote_test::sh(command);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

std::string read_bytes(const std::string &path) { return tote_test::read_file(path); }

// Reads an archive file in every delivery pattern; all must agree.
Archive read_archive_file(const std::string &path, bool small_blocks = true) {
  std::string bytes = read_bytes(path);
  // This read is the reference. The other patterns are compared with it, and it is also what the
  // caller gets back for the checks against the source files.
  Archive whole = read_tar(bytes);
  std::vector<Archive> others;
  if (small_blocks) {
    others.push_back(read_tar(bytes, 1));
  }
  others.push_back(read_tar(bytes, 300));
  // From a pipe, in whatever pieces the pipe delivers.
  {
    // The descriptor stays owned by the FILE from popen, so the reader must be drained and
    // finished before pclose closes it and waits for cat.
    FILE *pipe = popen(("cat " + quote(path)).c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    tote *a = tote_read_new();
    tote_read_support_format_tar(a);
    EXPECT_EQ(tote_read_open_fd(a, fileno(pipe), 10240), TOTE_OK);
    others.push_back(read_opened(a));
    tote_read_finish(a);
    pclose(pipe);
  }
  for (const Archive &other : others) {
    EXPECT_EQ(other.final_status, whole.final_status);
    EXPECT_EQ(other.final_error, whole.final_error);
    EXPECT_EQ(other.entries.size(), whole.entries.size());
    // The size check above does not stop the function, so the shorter length bounds the loop and a
    // count mismatch cannot index past the end of either list.
    for (size_t i = 0; i < std::min(other.entries.size(), whole.entries.size()); ++i) {
      EXPECT_EQ(other.entries[i].pathname, whole.entries[i].pathname);
      EXPECT_EQ(other.entries[i].data, whole.entries[i].data) << whole.entries[i].pathname;
      EXPECT_EQ(other.entries[i].data_status, whole.entries[i].data_status);
    }
  }
  return whole;
}

// Makes names from the archive, from GNU tar's listing and from hard link targets comparable:
// "./dir/sub/" becomes "dir/sub". The top directory "./" becomes an empty string.
std::string strip_dot(std::string name) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

// An id without a passwd entry gives an empty string, and compare_with_tree then expects the
// archive to hold an empty user name too.
std::string user_name(uid_t uid) {
  struct passwd *pw = getpwuid(uid);
  return pw ? pw->pw_name : "";
}

std::string group_name(gid_t gid) {
  struct group *gr = getgrgid(gid);
  return gr ? gr->gr_name : "";
}

// Builds a tree with files of several sizes, a directory, a symlink and a
// hard link, a FIFO, and names and link targets past 100 bytes.
void build_tree(const std::string &root) {
  // The steps depend on order: directories come before the files in them, "one" before its hard
  // link, and the timestamps last, because writing to a file would reset its modification time.
  must("mkdir -p " + quote(root + "/dir/sub"));
  tote_test::write_file(root + "/empty", "");
  tote_test::write_file(root + "/one", "1");
  // Tar pads file data to 512-byte records. This file fills one record exactly, while the 513-byte
  // file below takes two, the second with 511 bytes of padding that must not show up as data.
  tote_test::write_file(root + "/block", std::string(512, 'b'));
  std::string varied;
  // The largest product, 69999 * 7919 = 554322081, fits in an int. The pattern repeats only every
  // 2048 bytes, so data shifted by a single 512-byte record compares unequal.
  for (int i = 0; i < 70000; ++i) varied.push_back(static_cast<char>((i * 7919) >> 3));
  tote_test::write_file(root + "/dir/varied", varied);
  tote_test::write_file(root + "/dir/sub/513", std::string(513, 'x'));
  must("chmod 0751 " + quote(root + "/dir/sub/513"));
  must("ln -s dir/varied " + quote(root + "/symlink"));
  must("ln " + quote(root + "/one") + " " + quote(root + "/hardlink"));
  must("mkfifo " + quote(root + "/fifo"));
  // Under "./" this directory's path is 137 bytes, and the file in it has a path of 228. That is
  // too long for a 100-byte name field, but ustar can split it into a prefix of 137 (limit 155)
  // and a name of 90.
  std::string deep = root + "/dir/" + std::string(60, 'd') + "/" + std::string(70, 'e');
  must("mkdir -p " + quote(deep));
  tote_test::write_file(deep + "/" + std::string(90, 'f'), "deep file");
  // The target does not exist, so this link can be examined only with calls that do not follow it.
  must("ln -s " + quote(std::string(120, 't')) + " " + quote(root + "/longlink"));
  // The first pair is the access time and the second the modification time. Its 750000
  // microseconds become the 750000000 nanoseconds expected from the posix format.
  struct timeval times[2] = {{1600000000, 250000}, {1500000000, 750000}};
  for (const char *name : {"/empty", "/one", "/block", "/dir/varied"})
    utimes((root + name).c_str(), times);
}

// Compares each entry read with the file it came from.
void compare_with_tree(const Archive &archive, const std::string &root, const std::string &format) {
  SCOPED_TRACE(format);
  // A v7 header has no fields for user and group names. Fractions of a second are expected only
  // from posix, whose pax records can carry them.
  bool names = format != "v7";
  bool nanoseconds = format == "posix";
  bool long_links = format != "v7" && format != "ustar";
  for (const Entry &e : archive.entries) {
    std::string name = strip_dot(e.pathname);
    // Only a bare "." is skipped. An entry "./" has become an empty name, so its path is root +
    // "/" and the top directory is compared like the others.
    if (name == ".") continue;
    SCOPED_TRACE(name);
    std::string path = root + "/" + name;
    struct stat st;
    // lstat describes a symlink itself, which is what the archive stores, and it also works for
    // the dangling "longlink".
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(e.uid, static_cast<int64_t>(st.st_uid));
    EXPECT_EQ(e.gid, static_cast<int64_t>(st.st_gid));
    EXPECT_EQ(e.mode & 07777, st.st_mode & 07777);
    EXPECT_EQ(e.mtime, st.st_mtim.tv_sec);
    if (nanoseconds) {
      EXPECT_EQ(e.mtime_nsec, st.st_mtim.tv_nsec);
    }
    if (names) {
      EXPECT_EQ(e.uname, user_name(st.st_uid));
      EXPECT_EQ(e.gname, group_name(st.st_gid));
    }
    // Either "one" or "hardlink" may be stored as the link, depending on the order in which tar
    // meets them. Sharing an inode proves the target right either way. The contents belong to the
    // other entry, so type, size and data are not checked here.
    if (e.has_hardlink) {
      struct stat target;
      ASSERT_EQ(lstat((root + "/" + strip_dot(e.hardlink)).c_str(), &target), 0);
      EXPECT_EQ(target.st_ino, st.st_ino);
      continue;
    }
    EXPECT_EQ(e.filetype, st.st_mode & S_IFMT);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(e.size, st.st_size);
      EXPECT_EQ(e.data, read_bytes(path));
      // Reading has to finish by reaching the end of the data. An error after the last byte would
      // leave the data equal but the status different.
      EXPECT_EQ(e.data_status, TOTE_EOF);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      ASSERT_GT(n, 0);
      // readlink adds no terminator, so the string is built from the returned length. Where links
      // are cut, the 120-byte target is expected as 100 bytes, while "dir/varied" keeps its 10:
      // resizing it to 100 would pad it with NUL bytes.
      std::string expected(target, static_cast<size_t>(n));
      // v7 and ustar cannot hold it: the peer stores the first 100 bytes.
      if (!long_links) expected.resize(std::min<size_t>(expected.size(), 100));
      EXPECT_EQ(e.symlink, expected);
      EXPECT_EQ(e.size, 0);
    }
  }
}

// Names GNU tar itself lists for the archive.
std::vector<std::string> peer_listing(const std::string &archive) {
  // Literal quoting stops tar from escaping characters in names, so each line holds the name as
  // stored. A name containing a newline would be split in two, so the tree must not have one.
  auto r = tote_test::sh("tar --quoting-style=literal -tf " + quote(archive));
  std::vector<std::string> names;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    // A last line without a newline runs to the end of the output; start then moves past the size
    // and the loop ends.
    if (end == std::string::npos) end = r.out.size();
    names.push_back(strip_dot(r.out.substr(start, end - start)));
    start = end + 1;
  }
  return names;
}

// The parameter is the value for --format and also selects what compare_with_tree expects.
class GnuTarFormats : public ::testing::TestWithParam<std::string> {};

TEST_P(GnuTarFormats, EveryEntryMatchesItsSource) {
  if (!have_gnu_tar()) TOTE_PEER_UNAVAILABLE("GNU tar not installed");
  TempDir tmp;
  std::string root = tmp / "src";
  build_tree(root);
  std::string archive = tmp / "a.tar";
  // Formats that cannot hold some members leave them out (and say so).
  tote_test::sh("tar --format=" + GetParam() + " -cf " + quote(archive) + " -C " + quote(root) +
                " .");
  Archive r = read_archive_file(archive);
  EXPECT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  std::vector<std::string> ours;
  for (const Entry &e : r.entries) {
    ours.push_back(strip_dot(e.pathname));
    EXPECT_EQ(e.header_status, TOTE_OK) << e.pathname << ": " << e.error;
  }
  // Order and count have to agree as well as names. A member that tar left out is missing from
  // both lists, so it causes no mismatch.
  EXPECT_EQ(ours, peer_listing(archive));
  // Two equally short lists would also compare equal, so this demands that a useful number of
  // members was really archived.
  EXPECT_GE(ours.size(), 8u);
  compare_with_tree(r, root, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Tar, GnuTarFormats,
                         ::testing::Values("v7", "oldgnu", "gnu", "ustar", "posix"));

// A sparse file: data at the start, in the middle and near the end, with
// a hole at the end as well.
std::string make_sparse(const std::string &path) {
  // Holes come from writing beyond the current end. The last piece ends at 3145728 + 8192 =
  // 3153920 and the file at 4194404, which leaves a final hole of 1040484 bytes and a size that is
  // no multiple of 512.
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  const std::pair<off_t, std::string> pieces[] = {
      {0, std::string(5000, 'a')}, {1 << 20, std::string(3, 'b')}, {3 << 20, std::string(8192, 'c')}};
  for (const auto &[offset, data] : pieces)
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(ftruncate(fd, (4 << 20) + 100), 0);
  close(fd);
  // Reading the file back turns the holes into zero bytes, so the result is the full logical
  // content.
  return read_bytes(path);
}

// The name becomes the test's suffix; the options are pasted unquoted into the tar command.
struct SparseCase {
  std::string name;
  std::string options;
};

class GnuTarSparse : public ::testing::TestWithParam<SparseCase> {};

TEST_P(GnuTarSparse, HolesAndDataMatch) {
  if (!have_gnu_tar()) TOTE_PEER_UNAVAILABLE("GNU tar not installed");
  TempDir tmp;
  must("mkdir " + quote(tmp / "src"));
  std::string expected = make_sparse(tmp / "src/sparse");
  tote_test::write_file(tmp / "src/after", "after the sparse file");
  std::string archive = tmp / "s.tar";
  // Naming the members fixes their order and avoids a "./" prefix, so the entries can be checked
  // by index and exact name.
  must("tar " + GetParam().options + " -cf " + quote(archive) + " -C " + quote(tmp / "src") +
       " sparse after");
  Archive r = read_archive_file(archive, false);
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 2u);
  const Entry &s = r.entries[0];
  EXPECT_EQ(s.pathname, "sparse");
  EXPECT_EQ(s.size, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(s.data_status, TOTE_EOF) << s.error;
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of about 4 MB, as
  // EXPECT_EQ would.
  EXPECT_TRUE(s.data == expected);
  EXPECT_GT(s.blocks.size(), 1u);  // delivered as separate data blocks
  // This entry is readable only if the reader consumed exactly the stored bytes of the sparse
  // file, not its much larger logical size.
  EXPECT_EQ(r.entries[1].data, "after the sparse file");
  // Small blocks too (the data is small even though the file is not).
  Archive bytewise = read_tar(read_bytes(archive), 1);
  ASSERT_EQ(bytewise.entries.size(), 2u);
  EXPECT_TRUE(bytewise.entries[0].data == expected);
  // The plain read call gives the same bytes, the hole at the end included.
  tote *a = tote_read_new();
  tote_read_support_format_tar(a);
  ASSERT_EQ(tote_read_open_filename(a, archive.c_str(), 10240), TOTE_OK);
  tote_entry *entry = nullptr;
  ASSERT_EQ(tote_read_next_header(a, &entry), TOTE_OK);
  std::string plain;
  // 7000 divides none of the piece offsets or sizes, so calls can end in the middle of data or of
  // a hole.
  char piece[7000];
  ssize_t got;
  while ((got = tote_read_data(a, piece, sizeof piece)) > 0) plain.append(piece, static_cast<size_t>(got));
  // The loop stops on zero or a negative result; only zero means that the end was reached without
  // an error.
  EXPECT_EQ(got, 0);
  EXPECT_EQ(plain.size(), expected.size());
  EXPECT_TRUE(plain == expected);
  EXPECT_EQ(tote_read_next_header(a, &entry), TOTE_OK);
  EXPECT_STREQ(tote_entry_pathname(entry), "after");
  tote_read_finish(a);
}

INSTANTIATE_TEST_SUITE_P(
    Tar, GnuTarSparse,
    ::testing::Values(SparseCase{"gnu", "--format=gnu --sparse"},
                      SparseCase{"oldgnu", "--format=oldgnu --sparse"},
                      SparseCase{"pax00", "--format=posix --sparse --sparse-version=0.0"},
                      SparseCase{"pax01", "--format=posix --sparse --sparse-version=0.1"},
                      SparseCase{"pax10", "--format=posix --sparse --sparse-version=1.0"}),
    [](const auto &info) { return info.param.name; });

// Entries are read block by block here. Entry data from read_tar includes the holes as zeros, as
// the sparse test shows, and for this file that would mean 9 GiB in memory.
TEST(GnuTarLarge, Base256SizesAndIds) {
  if (!have_gnu_tar()) TOTE_PEER_UNAVAILABLE("GNU tar not installed");
  TempDir tmp;
  must("mkdir " + quote(tmp / "src"));
  // A 9 GiB file that is almost all hole: its size needs base-256 (GNU) or
  // a pax record.
  std::string big = tmp / "src/big";
  int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The size is 9663676416, above the 8589934591 that eleven octal digits can express. The 64-bit
  // constant is needed because 9 << 30 overflows an int.
  const int64_t size = INT64_C(9) << 30;
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
  close(fd);
  tote_test::write_file(tmp / "src/small", "ids");
  for (const std::string format : {"gnu", "posix"}) {
    SCOPED_TRACE(format);
    std::string archive = tmp / (format + ".tar");
    // Seven octal digits reach only 2097151, so both ids are also too large for the ordinary
    // header fields. The --sparse option keeps the archive small enough to load into memory.
    must("tar --format=" + format + " --sparse --owner=bigu:3000000 --group=bigg:4000000 -cf " +
         quote(archive) + " -C " + quote(tmp / "src") + " big small");
    std::string bytes = read_bytes(archive);
    // Zero stands for one block holding the whole archive.
    for (size_t block : {size_t(0), size_t(300)}) {
      tote *a = tote_read_new();
      tote_read_support_format_tar(a);
      ASSERT_EQ(tote_read_open_memory2(a, bytes.data(), bytes.size(), block ? block : bytes.size()),
                TOTE_OK);
      tote_entry *e = nullptr;
      ASSERT_EQ(tote_read_next_header(a, &e), TOTE_OK) << tote_error_string(a);
      EXPECT_STREQ(tote_entry_pathname(e), "big");
      EXPECT_EQ(tote_entry_size(e), size);
      EXPECT_EQ(tote_entry_uid(e), 3000000);
      EXPECT_EQ(tote_entry_gid(e), 4000000);
      EXPECT_STREQ(tote_entry_uname(e), "bigu");
      // Data blocks, where they are, hold what the file holds.
      const void *buffer;
      size_t n;
      int64_t offset;
      std::map<int64_t, std::string> blocks;
      int r;
      while ((r = tote_read_data_block(a, &buffer, &n, &offset)) == TOTE_OK)
        blocks[offset] += std::string(static_cast<const char *>(buffer), n);
      EXPECT_EQ(r, TOTE_EOF);
      // At the end of the data the offset reports the full logical size, so a reader that lost
      // count in the hole fails here.
      EXPECT_EQ(offset, size);
      std::string joined_head, joined_tail;
      // For a 4096-byte block at offset 0, bytes 4 to 4095 must be zero; for one that ends at the
      // file's size, all but its last four must be.
      for (const auto &[at, data] : blocks) {
        EXPECT_LE(at + static_cast<int64_t>(data.size()), size);
        if (at == 0) joined_head = data.substr(0, 4);
        if (at + static_cast<int64_t>(data.size()) == size)
          joined_tail = data.substr(data.size() - 4);
        // Everything else in a data block is zero.
        for (size_t i = (at == 0 ? 4 : 0);
             i < data.size() - (at + static_cast<int64_t>(data.size()) == size ? 4 : 0); ++i)
          if (data[i] != 0) {
            ADD_FAILURE() << "non-zero byte at " << at + static_cast<int64_t>(i);
            // One report for each block is enough; a misplaced block could otherwise produce
            // thousands.
            break;
          }
      }
      // Both strings stay empty if no block covered that end of the file, so missing data fails as
      // well as wrong data.
      EXPECT_EQ(joined_head, "head");
      EXPECT_EQ(joined_tail, "tail");
      ASSERT_EQ(tote_read_next_header(a, &e), TOTE_OK);
      EXPECT_STREQ(tote_entry_pathname(e), "small");
      // The buffer is zeroed and larger than the three bytes read, which leaves a terminator for
      // the string comparison.
      char text[8] = {};
      EXPECT_EQ(tote_read_data(a, text, sizeof text), 3);
      EXPECT_STREQ(text, "ids");
      EXPECT_EQ(tote_read_next_header(a, &e), TOTE_EOF);
      tote_read_finish(a);
    }
  }
}

// ---- Python's tarfile ----------------------------------------------------------

const char *const kPythonScript = R"PY(
import io, sys, tarfile
fmt = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT}[sys.argv[2]]
names = ["caf\u00e9.txt", "\u65e5\u672c/\u8a9e\u30d5\u30a1\u30a4\u30eb", "plain",
         "long-" + "\u00fc" * 80 + "/x" * 30]
with tarfile.open(sys.argv[1], "w", format=fmt, encoding="utf-8") as t:
    for i, name in enumerate(names):
        data = (name + "\n").encode("utf-8") * (i + 1)
        info = tarfile.TarInfo(name)
        info.size = len(data)
        info.mode = 0o640 + i
        info.uid, info.gid = 1000 + i, 2000 + i
        info.uname, info.gname = "u\u00e9" if i == 0 else "user", "grp"
        info.mtime = 1700000000 + i + (0.5 if fmt == tarfile.PAX_FORMAT else 0)
        t.addfile(info, io.BytesIO(data))
    link = tarfile.TarInfo("\u00e9-link")
    link.type = tarfile.SYMTYPE
    link.linkname = "t\u00e4rget-" + "y" * 120
    t.addfile(link)
)PY";

struct PythonCase {
  std::string format;
  std::string locale;
};

class PythonTarfile : public ::testing::TestWithParam<PythonCase> {
 protected:
  // The locale belongs to the whole process, so it is put back after each case, including skipped
  // ones, to keep later tests unaffected.
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(PythonTarfile, NonAsciiNamesAndMetadata) {
  if (tote_test::sh("python3 -c 'import tarfile'").status != 0)
    TOTE_PEER_UNAVAILABLE("python3 with tarfile not installed");
  if (std::setlocale(LC_ALL, GetParam().locale.c_str()) == nullptr)
    GTEST_SKIP() << "locale " << GetParam().locale << " missing";
  TempDir tmp;
  tote_test::write_file(tmp / "make.py", kPythonScript);
  std::string archive = tmp / "py.tar";
  must("python3 " + quote(tmp / "make.py") + " " + quote(archive) + " " + GetParam().format);
  Archive r = read_archive_file(archive);
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  // These must match the script's list in order and in UTF-8 bytes. A hex escape swallows every
  // hex digit after it, so an escape may not be followed directly by a letter from a to f or a
  // digit.
  const std::vector<std::string> names = {
      "caf\xc3\xa9.txt", "\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab",
      "plain", [] {
        // The result is 5 + 160 + 60 = 225 bytes, well past a 100-byte name field.
        std::string s = "long-";
        for (int i = 0; i < 80; ++i) s += "\xc3\xbc";
        for (int i = 0; i < 30; ++i) s += "/x";
        return s;
      }()};
  ASSERT_EQ(r.entries.size(), names.size() + 1);
  bool utf8_locale = GetParam().locale != "C";
  for (size_t i = 0; i < names.size(); ++i) {
    const Entry &e = r.entries[i];
    SCOPED_TRACE(names[i]);
    // The bytes are the UTF-8 the writer stored, whatever the locale.
    EXPECT_EQ(e.pathname, names[i]);
    std::string line = names[i] + "\n";
    std::string data;
    // Entry i holds its line i + 1 times, as in the script, so the four files differ in both
    // length and content.
    for (size_t k = 0; k <= i; ++k) data += line;
    EXPECT_EQ(e.data, data);
    EXPECT_EQ(e.mode & 07777, 0640u + i);
    EXPECT_EQ(e.uid, static_cast<int64_t>(1000 + i));
    EXPECT_EQ(e.gid, static_cast<int64_t>(2000 + i));
    EXPECT_EQ(e.uname, i == 0 ? "u\xc3\xa9" : "user");
    EXPECT_EQ(e.mtime, static_cast<int64_t>(1700000000 + i));
    if (GetParam().format == "pax") {
      // The script adds 0.5, which a binary floating-point number holds exactly, so no rounding
      // needs to be allowed for.
      EXPECT_EQ(e.mtime_nsec, 500000000);
    }
    // Pax names that the C locale cannot show are kept as UTF-8, with a
    // warning that they could not be converted.
    bool ascii = names[i] == "plain";
    if (GetParam().format == "pax" && !utf8_locale && !ascii)
      EXPECT_EQ(e.header_status, TOTE_WARN);
    else
      EXPECT_EQ(e.header_status, TOTE_OK) << e.error;
  }
  const Entry &link = r.entries.back();
  EXPECT_EQ(link.pathname, "\xc3\xa9-link");
  // The target takes 8 + 120 = 128 bytes in UTF-8, so it too exceeds a 100-byte link field.
  EXPECT_EQ(link.symlink, "t\xc3\xa4rget-" + std::string(120, 'y'));
  EXPECT_EQ(link.filetype, AE_IFLNK);
}

INSTANTIATE_TEST_SUITE_P(Tar, PythonTarfile,
                         ::testing::Values(PythonCase{"gnu", "C"}, PythonCase{"gnu", "C.UTF-8"},
                                           PythonCase{"pax", "C"}, PythonCase{"pax", "C.UTF-8"}),
                         [](const auto &info) {
                           // Test names may contain only letters, digits and underscores, so
                           // "C.UTF-8" is shortened, giving names such as "pax_UTF8".
                           std::string locale = info.param.locale == "C" ? "C" : "UTF8";
                           return info.param.format + "_" + locale;
                         });

}  // namespace
