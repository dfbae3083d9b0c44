// Archives written through the library are read by GNU tar and Python's
// tarfile: names at the ustar edges, long and non-ASCII paths, links,
// modes, ids beyond the octal fields, nanosecond and negative times, sizes
// above 8 GiB streamed through a pipe, and a tree generated on disk that
// GNU tar compares against the archive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "write_test_util.h"

using namespace write_test;
using tote_test::TempDir;
using tote_test::read_file;
using tote_test::sh;
using tote_test::shell_quote;

namespace {

// Builds tar archives with the write API and has separate reader processes judge them. One path
// takes a table of edge cases that also records which ones plain ustar can hold, writes it, and
// checks it against a parsed listing, the extracted files and a tar compare. A second path makes a
// tree on disk, archives it from lstat results and has tar compare the two. The last streams an
// oversized entry into a reader's standard input. Order matters: listing rows are matched to
// members by position, and a hard link has to come after its target.
struct EdgeMember {
  std::string name;
  unsigned type = AE_IFREG;
  unsigned perm = 0644;
  std::string link;          // symlink target, or hard-link target when hard
  bool hard = false;
  int64_t uid = 0, gid = 0;
  int64_t mtime = 1234567890;
  long nsec = 0;
  bool ustar_ok = true;      // whether plain ustar can hold it
  // Derived from the name, so a reader that mixes up two members is caught by content: "setuid"
  // gives "data of setuid\n", 15 bytes. Links and directories give an empty string, which also
  // makes their entry size 0.
  std::string data() const { return type == AE_IFREG && !hard ? "data of " + name + "\n" : ""; }
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

std::vector<EdgeMember> edge_members() {
  std::vector<EdgeMember> s;
  // The loop stops at 228 characters, the first length not below 220, and the member that uses it
  // adds 72 more to reach 300.
  std::string dirs300;
  while (dirs300.size() < 220) dirs300 += "level" + std::to_string(dirs300.size()) + "/";
  auto add = [&](const std::string& name, auto&& tweak) {
    EdgeMember member;
    member.name = name;
    tweak(member);
    s.push_back(member);
  };
  auto plain = [](EdgeMember&) {};
  auto not_ustar = [](EdgeMember& x) { x.ustar_ok = false; };
  // 8 + 92 = 100 characters, exactly the ustar name field with no room for a terminating NUL. It
  // is also the target of "sym" and "hard", so it has to be added before them for the hard link to
  // extract.
  const std::string target100 = "long100/" + repeat('a', 92);
  add(target100, plain);
  // 101 characters, one too many for the name field, so ustar has to split it at the slash into
  // prefix "d" and a 99-character name.
  add("d/" + repeat('b', 99), plain);
  // The longest path ustar can hold: a full 155-byte prefix, the slash that is not stored, and a
  // full 100-byte name.
  add(repeat('p', 155) + "/" + repeat('c', 100), plain);
  // Also 256 characters in total, but the only slash leaves a 156-byte prefix, one over the limit.
  // The position of the slash decides, not the length.
  add(repeat('q', 156) + "/" + repeat('e', 99), not_ustar);
  add(dirs300 + repeat('f', 300 - dirs300.size()), not_ustar);
  add("caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", plain);
  add("sym", [&](EdgeMember& x) { x.type = AE_IFLNK; x.perm = 0777; x.link = target100; });
  add("longsym", [](EdgeMember& x) {
    x.type = AE_IFLNK; x.perm = 0777; x.link = repeat('t', 150); x.ustar_ok = false;
  });
  add("hard", [&](EdgeMember& x) { x.link = target100; x.hard = true; });
  add("dir", [](EdgeMember& x) { x.type = AE_IFDIR; x.perm = 01777; });
  // 262143 is 0777777, the largest id in six octal digits.
  add("ids-262143", [](EdgeMember& x) { x.uid = x.gid = 262143; });
  // The uid is 07777777, the largest value in seven octal digits; the gid is one more and is what
  // makes ustar refuse the entry.
  add("ids-2097151", [](EdgeMember& x) { x.uid = 2097151; x.gid = 2097152; x.ustar_ok = false; });
  // This is 2^32 - 2, the highest usable 32-bit id, because chown takes 2^32 - 1 as "leave
  // unchanged".
  add("ids-4294967294", [](EdgeMember& x) { x.uid = x.gid = 4294967294LL; x.ustar_ok = false; });
  // Stays ustar_ok although ustar has no place for the fraction: the header call is expected to
  // succeed and the fraction to be lost, not the entry refused.
  add("ns", [](EdgeMember& x) { x.nsec = 123456789; });
  // Seconds are floored and nanoseconds count forward, so this is -6 + 0.5 = -5.5 seconds, the
  // same split that stat reports after extraction.
  add("neg", [](EdgeMember& x) { x.mtime = -6; x.nsec = 500000000; x.ustar_ok = false; });
  add("setuid", [](EdgeMember& x) { x.perm = 04755; });
  return s;
}

Entry entry_of(const EdgeMember& member) {
  Entry e(tote_entry_new());
  tote_entry_copy_pathname(e.get(), member.name.c_str());
  tote_entry_set_filetype(e.get(), member.type);
  tote_entry_set_perm(e.get(), member.perm);
  tote_entry_set_uid(e.get(), member.uid);
  tote_entry_set_gid(e.get(), member.gid);
  tote_entry_set_mtime(e.get(), member.mtime, member.nsec);
  tote_entry_set_size(e.get(), static_cast<int64_t>(member.data().size()));
  // The hard flag is tested first because a hard member has a link string too and would otherwise
  // be written as a symlink.
  if (member.hard)
    tote_entry_copy_hardlink(e.get(), member.link.c_str());
  else if (!member.link.empty())
    tote_entry_copy_symlink(e.get(), member.link.c_str());
  return e;
}

// Writes the members; checks that exactly those ustar cannot hold fail and
// that the run goes on past them.
void write_members(int format, const std::vector<EdgeMember>& members, const std::string& path) {
  Handle a(tote_write_new());
  ASSERT_EQ(TOTE_OK, tote_write_set_format(a.get(), format));
  ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), path.c_str()));
  for (const EdgeMember& member : members) {
    Entry e = entry_of(member);
    int status = tote_write_header(a.get(), e.get());
    if (format == TOTE_FORMAT_TAR_USTAR && !member.ustar_ok) {
      EXPECT_EQ(TOTE_FAILED, status) << member.name;
      EXPECT_STRNE("(Empty error message)", tote_error_string(a.get()));
      // No data is offered for a refused entry. The next header goes to the same handle, which
      // shows that TOTE_FAILED does not end the archive.
      continue;
    }
    ASSERT_EQ(TOTE_OK, status) << member.name << ": " << tote_error_string(a.get());
    std::string data = member.data();
    // Links and directories come through here with zero bytes, and the call must then return 0.
    ASSERT_EQ(static_cast<ssize_t>(data.size()), tote_write_data(a.get(), data.data(), data.size()));
  }
  ASSERT_EQ(TOTE_OK, tote_write_close(a.get()));
}

// Prints one line of nine tab-separated columns per member. The last is the number of bytes
// actually read, apart from the size in the header; a hard link is not isreg() and counts 0.
const char* kPythonDump = R"PY(
import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    for m in t:
        data = t.extractfile(m).read() if m.isreg() else b""
        print("\t".join([m.name, m.linkname, m.type.decode(), "%o" % m.mode, str(m.uid),
                         str(m.gid), str(m.size), repr(float(m.mtime)), str(len(data))]))
)PY";

std::vector<std::vector<std::string>> python_members(const std::string& archive) {
  tote_test::RunOptions opts;
  // Lets names that are not ASCII, or not valid UTF-8, leave Python as their original bytes
  // whatever the caller's locale is.
  opts.env["PYTHONIOENCODING"] = "utf-8:surrogateescape";
  auto r = sh("python3 -c " + shell_quote(kPythonDump) + " " + shell_quote(archive), opts);
  // An EXPECT, since gtest's ASSERT macros can only be used in functions that return void. After a
  // failure the caller still stops at its row count check.
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    size_t start = 0, tab;
    // An empty column, such as the link name of a plain file, is kept as an empty field, so column
    // numbers stay fixed. Member names must not contain tabs or newlines.
    while ((tab = line.find('\t', start)) != std::string::npos) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(line.substr(start));
    rows.push_back(fields);
  }
  return rows;
}

// Each kept line gets its newline back, so the result is empty only when every line was one of the
// notes.
std::string without_unknown_keyword_notes(const std::string& text) {
  std::istringstream lines(text);
  std::string kept, line;
  while (std::getline(lines, line))
    if (line.find("Ignoring unknown extended header keyword 'SCHILY.") == std::string::npos)
      kept += line + "\n";
  return kept;
}

class PeersRead : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(PeersRead, EdgeEntriesRoundTrip) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar", "python3");
  const int format = GetParam();
  setlocale(LC_ALL, "C.UTF-8");
  TempDir dir;
  std::string archive = dir / "a.tar";
  std::vector<EdgeMember> members = edge_members();
  write_members(format, members, archive);
  // Keeps the table's order, so that held[i] and rows[i] below are the same member.
  std::vector<EdgeMember> held;
  for (const EdgeMember& s : members)
    if (format != TOTE_FORMAT_TAR_USTAR || s.ustar_ok) held.push_back(s);
  // Fractions survive in full pax, and in restricted pax when the entry
  // needs an extended header anyway (a time before the epoch).
  auto kept_nsec = [format](const EdgeMember& s) -> long {
    if (format == TOTE_FORMAT_TAR_PAX_INTERCHANGE) return s.nsec;
    if (format == TOTE_FORMAT_TAR_PAX_RESTRICTED && s.mtime < 0) return s.nsec;
    return 0;
  };

  // Python's tarfile.
  auto rows = python_members(archive);
  ASSERT_EQ(held.size(), rows.size());
  for (size_t i = 0; i < held.size(); ++i) {
    const EdgeMember& s = held[i];
    const auto& row = rows[i];
    ASSERT_EQ(9u, row.size());
    EXPECT_EQ(s.name, row[0]);
    EXPECT_EQ(s.link, row[1]) << s.name;
    // These are the tar type flags. Hard is tested first because such a member still has the
    // regular file type.
    const char* type = s.hard ? "1" : s.type == AE_IFLNK ? "2" : s.type == AE_IFDIR ? "5" : "0";
    EXPECT_EQ(type, row[2]) << s.name;
    char mode[16];
    snprintf(mode, sizeof mode, "%o", s.perm);
    EXPECT_EQ(mode, row[3]) << s.name;
    EXPECT_EQ(std::to_string(s.uid), row[4]) << s.name;
    EXPECT_EQ(std::to_string(s.gid), row[5]) << s.name;
    EXPECT_EQ(std::to_string(s.data().size()), row[6]) << s.name;
    double expected_time = static_cast<double>(s.mtime) + kept_nsec(s) / 1e9;
    // A double near 1234567890 has steps of about 2.4e-7, so the nanoseconds cannot match exactly;
    // 1e-6 still detects a lost fraction.
    EXPECT_NEAR(expected_time, std::stod(row[7]), 1e-6) << s.name;
    EXPECT_EQ(std::to_string(s.data().size()), row[8]) << s.name;
  }

  // GNU tar lists every entry, extracts them, and finds no difference.
  tote_test::RunOptions opts;
  // In the C locale GNU tar prints non-ASCII bytes as octal escapes, and the search for the UTF-8
  // name in the listing would fail.
  opts.env["LC_ALL"] = "C.UTF-8";
  auto list = sh("tar --numeric-owner --full-time -tvf " + shell_quote(archive), opts);
  ASSERT_EQ(0, list.status) << list.err;
  // GNU tar does not know the device, inode and link-count keywords and
  // says so; anything else on its error output is a fault.
  EXPECT_EQ("", without_unknown_keyword_notes(list.err));
  for (const EdgeMember& s : held) EXPECT_NE(std::string::npos, list.out.find(s.name)) << s.name;
  if (format != TOTE_FORMAT_TAR_USTAR) {
    EXPECT_NE(std::string::npos, list.out.find(" 4294967294/4294967294 ")) << list.out;
  }

  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  // The p option keeps the umask from clearing bits, which modes such as 01777 and 04755 depend
  // on. Restoring the owners checked below takes root.
  auto x = sh("tar --numeric-owner -xpf " + shell_quote(archive) + " -C " + shell_quote(out), opts);
  ASSERT_EQ(0, x.status) << x.err;
  for (const EdgeMember& s : held) {
    std::string path = out + "/" + s.name;
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << s.name;
    EXPECT_EQ(s.type, st.st_mode & AE_IFMT) << s.name;
    EXPECT_EQ(static_cast<uint32_t>(s.uid), st.st_uid) << s.name;
    EXPECT_EQ(static_cast<uint32_t>(s.gid), st.st_gid) << s.name;
    if (s.type == AE_IFLNK) {
      EXPECT_EQ(s.link, std::filesystem::read_symlink(path).string());
      continue;
    }
    // A hard link shares its target's inode, so its perm in the table has to equal that of the
    // target.
    EXPECT_EQ(s.perm, st.st_mode & 07777) << s.name;
    if (s.hard) {
      struct stat target;
      ASSERT_EQ(0, lstat((out + "/" + s.link).c_str(), &target));
      // The same inode number proves a real link, where a copy with equal content would not.
      EXPECT_EQ(target.st_ino, st.st_ino);
      continue;
    }
    if (s.type == AE_IFREG) {
      EXPECT_EQ(s.data(), read_file(path)) << s.name;
      EXPECT_EQ(s.mtime, st.st_mtim.tv_sec) << s.name;
      EXPECT_EQ(kept_nsec(s), st.st_mtim.tv_nsec) << s.name;
    }
  }
  auto diff = sh("tar --numeric-owner -df " + shell_quote(archive) + " -C " + shell_quote(out), opts);
  EXPECT_EQ(0, diff.status) << diff.out << diff.err;
  // The locale is process-wide, so it is put back for tests that run later.
  setlocale(LC_ALL, "C");
}

INSTANTIATE_TEST_SUITE_P(Formats, PeersRead,
                         ::testing::Values(TOTE_FORMAT_TAR_USTAR, TOTE_FORMAT_TAR_PAX_INTERCHANGE,
                                           TOTE_FORMAT_TAR_PAX_RESTRICTED),
                         [](const auto& info) {
                           switch (info.param) {
                             case TOTE_FORMAT_TAR_USTAR: return std::string("ustar");
                             case TOTE_FORMAT_TAR_PAX_INTERCHANGE: return std::string("pax");
                             // A format added to the list needs its own case: the default would
                             // name it "restricted" a second time, and gtest rejects duplicate
                             // names.
                             default: return std::string("restricted");
                           }
                         });

namespace {

// Builds a tree on disk with files, long paths, links, a FIFO, big ids
// and (optionally) nanosecond times.
void generate_tree(const std::string& root, bool ns) {
  namespace fs = std::filesystem;
  std::string deep = root;
  // The relative path of the file below comes to 246 characters. It is too long for the ustar name
  // field alone but can be split into a prefix of 149 and a name of 96.
  for (int i = 0; i < 12; ++i) deep += "/subdirectory-" + std::to_string(i);
  fs::create_directories(deep);
  tote_test::write_file(deep + "/" + std::string(60, 'z') + ".dat", std::string(70000, 'y'));
  tote_test::write_file(root + "/plain.txt", "plain\n");
  tote_test::write_file(root + "/empty", "");
  fs::create_symlink("plain.txt", root + "/link");
  fs::create_hard_link(root + "/plain.txt", root + "/hardlink");
  mkfifo((root + "/fifo").c_str(), 0640);
  tote_test::write_file(root + "/owned", "owned\n");
  if (geteuid() == 0) {
    EXPECT_EQ(0, lchown((root + "/owned").c_str(), 2097152, 4294967294U));
    EXPECT_EQ(0, lchown((root + "/empty").c_str(), 262144, 2097151));
  }
  chmod((root + "/plain.txt").c_str(), 0751);
  // Times last, leaves first, so that creating entries does not move them.
  std::vector<std::string> paths;
  for (auto& p : fs::recursive_directory_iterator(root)) paths.push_back(p.path().string());
  std::sort(paths.rbegin(), paths.rend());
  long n = 0;
  for (const std::string& p : paths) {
    // Braced initializers are evaluated left to right, so n is already incremented in the
    // nanoseconds: the first path gets 1500000001 s and 987654320 ns.
    struct timespec times[2] = {{1500000000, 0}, {1500000000 + ++n, ns ? 987654321 - n : 0}};
    // Without the flag, the time meant for "link" would be set on plain.txt.
    utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// Writes every object under root (names relative to it) from lstat, with
// hard links paired by inode.
void archive_tree(int format, const std::string& root, int fd) {
  namespace fs = std::filesystem;
  Handle a(tote_write_new());
  ASSERT_EQ(TOTE_OK, tote_write_set_format(a.get(), format));
  ASSERT_EQ(TOTE_OK, tote_write_open_fd(a.get(), fd));
  std::vector<std::string> paths;
  for (auto& p : fs::recursive_directory_iterator(root)) paths.push_back(p.path().string());
  // Puts a directory before its contents and makes the order of hard links predictable: "hardlink"
  // comes before "plain.txt", so it carries the data and plain.txt becomes the link, as the test
  // expects in the listing.
  std::sort(paths.begin(), paths.end());
  std::map<ino_t, std::string> seen;
  for (const std::string& p : paths) {
    struct stat st;
    ASSERT_EQ(0, lstat(p.c_str(), &st));
    // Cuts off the root and the slash after it, so root must be passed without a trailing slash.
    std::string name = p.substr(root.size() + 1);
    Entry e(tote_entry_new());
    tote_entry_copy_stat(e.get(), &st);
    tote_entry_copy_pathname(e.get(), name.c_str());
    if (S_ISLNK(st.st_mode)) tote_entry_copy_symlink(e.get(), fs::read_symlink(p).c_str());
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      // The first name seen for an inode stays in the map, and later names link to it. The inode
      // number alone is enough while the tree lies on one file system.
      auto [it, fresh] = seen.emplace(st.st_ino, name);
      if (!fresh) tote_entry_copy_hardlink(e.get(), it->second.c_str());
    }
    ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), e.get())) << tote_error_string(a.get());
    if (tote_entry_size(e.get()) > 0) {
      std::string data = read_file(p);
      ASSERT_EQ(static_cast<ssize_t>(data.size()), tote_write_data(a.get(), data.data(), data.size()));
    }
  }
  ASSERT_EQ(TOTE_OK, tote_write_close(a.get()));
}

}  // namespace

TEST(PeersCompare, GeneratedTreeMatchesArchive) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar");
  for (int format : {TOTE_FORMAT_TAR_PAX_INTERCHANGE, TOTE_FORMAT_TAR_PAX_RESTRICTED}) {
    // Restricted pax drops the fraction of these times, so its tree gets whole seconds; otherwise
    // tar would report every such file as different.
    const bool ns = format == TOTE_FORMAT_TAR_PAX_INTERCHANGE;
    TempDir dir;
    std::string tree = dir / "tree";
    std::filesystem::create_directory(tree);
    generate_tree(tree, ns);
    // Lies beside the tree and not in it, so the archive does not pick itself up.
    std::string archive = dir / "tree.tar";
    int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    archive_tree(format, tree, fd);
    close(fd);
    auto diff = sh("tar --numeric-owner -df " + shell_quote(archive) + " -C " + shell_quote(tree));
    EXPECT_EQ(0, diff.status) << format << "\n" << diff.out << diff.err;
    EXPECT_EQ("", diff.out);
    auto list = sh("tar --numeric-owner -tvf " + shell_quote(archive));
    EXPECT_NE(std::string::npos, list.out.find("plain.txt link to hardlink")) << list.out;
    if (geteuid() == 0) {
      EXPECT_NE(std::string::npos, list.out.find("2097152/4294967294"));
    }
  }
}

TEST(PeersStream, SizeAboveEightGiBThroughAPipe) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar", "python3");
  // If a reader exits early, the write then fails with EPIPE and an assertion reports it, where
  // the signal would kill the test process.
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  // 8589934592 is 8^11, the first size that does not fit in eleven octal digits.
  const int64_t big = 8589934592LL + 1000;  // 8 GiB + 1000 bytes
  // Mode "r|" reads strictly forward, as a pipe cannot seek.
  const char* python =
      "import sys, tarfile\n"
      "with tarfile.open(fileobj=sys.stdin.buffer, mode='r|') as t:\n"
      "    for m in t: print(m.name, m.size, m.type.decode())\n";
  const std::string readers[] = {
      "tar --numeric-owner -tvf - > " + shell_quote(dir / "gnu.out") + " 2>&1",
      "python3 -c " + shell_quote(python) + " > " + shell_quote(dir / "py.out") + " 2>&1",
  };
  for (const std::string& reader : readers) {
    FILE* pipe = popen(reader.c_str(), "w");
    ASSERT_NE(nullptr, pipe);
    Handle a(tote_write_new());
    tote_write_set_format_pax_restricted(a.get());
    ASSERT_EQ(TOTE_OK, tote_write_open_fd(a.get(), fileno(pipe)));
    EXPECT_EQ(0, tote_write_get_bytes_in_last_block(a.get()));
    Entry e = make_file("big.bin", big);
    ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), e.get()));
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
    int64_t left = big;
    while (left > 0) {
      // 8 GiB is 8192 full chunks, so the last round writes the remaining 1000 bytes.
      size_t n = left < static_cast<int64_t>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
      ASSERT_EQ(static_cast<ssize_t>(n), tote_write_data(a.get(), chunk.data(), n));
      left -= static_cast<int64_t>(n);
    }
    // A reader finds this entry only if it took the large size correctly and skipped exactly that
    // much data and padding.
    Entry after = make_file("after", 5);
    ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), after.get()));
    ASSERT_EQ(5, tote_write_data(a.get(), "after", 5));
    ASSERT_EQ(TOTE_OK, tote_write_close(a.get()));
    // Whole blocks only: the uncompressed bytes round up to 10240.
    EXPECT_EQ(0, tote_position_compressed(a.get()) % 10240);
    // The handle writes to the pipe's descriptor, so it is released before pclose closes it.
    // pclose then waits for the reader, so the output files are complete when they are read below.
    a.reset();
    EXPECT_EQ(0, pclose(pipe)) << reader;
  }
  std::string gnu = read_file(dir / "gnu.out");
  EXPECT_NE(std::string::npos, gnu.find(" 8589935592 ")) << gnu;
  EXPECT_NE(std::string::npos, gnu.find(" after\n")) << gnu;
  EXPECT_EQ("big.bin 8589935592 0\nafter 5 0\n", read_file(dir / "py.out"));
}
