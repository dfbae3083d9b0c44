// quill -x on members that fail part way: archives of the peers cut short
// (tar, tar.gz/.bz2/.xz, cpio, zip), tiny archives that declare huge
// sizes, a file-size limit standing in for a full disk, a zip member with
// a bad CRC and corrupt gzip data.  A member cut short keeps only the
// bytes that arrived (never a zero tail up to its declared size), the
// exit status is 1, and a good file the member was to replace is left as
// it was, with no temporary beside it.  A replacement that completes
// gives the archive's content, mode and times.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tx_support.h"

using tote_test::have_program;
using tote_test::read_file;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;
using tote_test::write_file;

namespace {

// Bytes that do not compress and differ from one position to the next.
std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

struct Limited {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
};

// Runs quill in `cwd` with a file-size limit; SIGXFSZ ignored when asked
// (then writes past the limit fail with EFBIG, as on a full disk).
Limited quill_limited(const std::string &cwd, const std::vector<std::string> &args,
                      rlim_t fsize, bool ignore_xfsz) {
  const std::string err_path = cwd + "/.stderr";
  std::vector<std::string> argv{tote_test::quill_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> cargv;
  for (std::string &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    struct rlimit limit = {fsize, fsize};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    signal(SIGXFSZ, ignore_xfsz ? SIG_IGN : SIG_DFL);
    setenv("LC_ALL", "C", 1);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  Limited result;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.err = read_file(err_path);
  std::filesystem::remove(err_path);
  return result;
}

// Names in a directory (the test's own stderr capture excluded).
std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != ".stderr") names.insert(e.path().filename().string());
  return names;
}

off_t size_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Makes an archive of src/<member> into `archive` with a peer.
struct Format {
  const char *name;
  const char *peer;
  const char *command;  // run in src; %s is the archive path
};
const Format kFormats[] = {
    {"tar", "tar", "tar --format=gnu -cf %s big"},
    {"tar.gz", "gzip", "tar -cf - big | gzip -n > %s"},
    {"tar.bz2", "bzip2", "tar -cf - big | bzip2 > %s"},
    {"tar.xz", "xz", "tar -cf - big | xz > %s"},
    {"cpio", "cpio", "echo big | cpio --quiet -o -H newc > %s"},
    {"zip", "zip", "zip -q -X %s big"},
};

std::string peer_command(const Format &f, const std::string &archive) {
  std::string command = f.command;
  command.replace(command.find("%s"), 2, shell_quote(archive));
  return command;
}

class PartialMember : public ::testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_ / name; }
  void fresh_out() {
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directory(path("out"));
  }
  TempDir dir_;
};

// Cuts at a quarter, a half and near the end of each archive: the member
// keeps a prefix of its data and is never as long as it claims.
TEST_F(PartialMember, CutArchivesKeepOnlyWhatArrived) {
  const size_t kSize = 400000;
  const std::string data = pattern(kSize, 3);
  std::filesystem::create_directory(path("src"));
  write_file(path("src/big"), data);
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.name);
    TOTE_REQUIRE_PEER_OR_SKIP(f.peer, "tar");
    const std::string whole = path(std::string("whole.") + f.name);
    ASSERT_EQ(sh("cd " + shell_quote(path("src")) + " && " + peer_command(f, whole)).status, 0);
    const off_t archive_size = size_of(whole);
    for (double fraction : {0.25, 0.5, 0.97}) {
      SCOPED_TRACE(fraction);
      const std::string cut = path("cut");
      const std::string bytes = read_file(whole);
      write_file(cut, bytes.substr(0, static_cast<size_t>(archive_size * fraction)));
      fresh_out();
      tote_test::RunOptions options;
      options.cwd = path("out");
      tote_test::RunResult r = tx::quill({"-xf", cut}, options);
      EXPECT_EQ(r.status, 1) << r.err;
      const std::string out = path("out/big");
      if (std::filesystem::exists(out)) {
        const std::string kept = read_file(out);
        EXPECT_LT(kept.size(), kSize);
        EXPECT_TRUE(kept == data.substr(0, kept.size())) << kept.size() << " bytes kept";
      }
    }
    // The whole archive still gives the whole file.
    fresh_out();
    tote_test::RunOptions options;
    options.cwd = path("out");
    tote_test::RunResult r = tx::quill({"-xf", whole}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("out/big")) == data);
  }
}

// A sparse member that completed still ends in its trailing hole.
TEST_F(PartialMember, CompleteSparseMemberKeepsTrailingHole) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar");
  ASSERT_EQ(sh("cd " + shell_quote(dir_.path()) +
               " && mkdir src && printf head > src/sp && truncate -s 3M src/sp && "
               "tar -C src --sparse --format=pax -cf sp.tar sp")
                .status,
            0);
  fresh_out();
  tote_test::RunOptions options;
  options.cwd = path("out");
  tote_test::RunResult r = tx::quill({"-xf", path("sp.tar")}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(size_of(path("out/sp")), 3 << 20);
  EXPECT_EQ(read_file(path("out/sp")).substr(0, 4), "head");
}

// A ustar header block for a regular file `name` whose size field is
// given as its 12 raw bytes.
std::string tar_header(const std::string &name, const std::string &size_field, char type = '0') {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), name.size());
  std::memcpy(&h[100], "0000644", 7);
  std::memcpy(&h[108], "0001750", 7);
  std::memcpy(&h[116], "0001750", 7);
  std::memcpy(&h[124], size_field.data(), 12);
  std::memcpy(&h[136], "14000000000", 11);
  h[156] = type;
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char check[8];
  std::snprintf(check, sizeof check, "%06o", sum);
  std::memcpy(&h[148], check, 7);
  return h;
}

// The size in base 256 (first byte 0x80, big-endian).
std::string base256(uint64_t value) {
  std::string field(12, '\0');
  field[0] = static_cast<char>(0x80);
  for (int i = 11; i > 3; --i, value >>= 8) field[i] = static_cast<char>(value & 0xff);
  return field;
}

// Tiny archives declaring 8 GiB, 2^62 and 9999999999 bytes, with a few
// bytes of data: no big file is made and the process is not killed by
// the file-size limit.
TEST_F(PartialMember, HugeDeclaredSizesMakeNoBigFile) {
  std::string block(512, '\0');
  std::memcpy(&block[0], "payload", 7);
  const std::string pax_record = "19 size=9999999999\n";
  std::string pax_data(512, '\0');
  std::memcpy(&pax_data[0], pax_record.data(), pax_record.size());
  struct Case {
    const char *name;
    std::string archive;
  };
  const Case cases[] = {
      {"8 GiB", tar_header("f", base256(uint64_t{8} << 30)) + block},
      {"2^62", tar_header("f", base256(uint64_t{1} << 62)) + block},
      {"9999999999 by pax",
       tar_header("pax", std::string("00000000023\0", 12), 'x') + pax_data +
           tar_header("f", std::string("00000000000\0", 12)) + block},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("huge.tar"), c.archive);
    fresh_out();
    Limited r = quill_limited(path("out"), {"-xf", path("huge.tar")}, 64 << 20, false);
    EXPECT_EQ(r.status, 1) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(path("out/f").c_str(), &st), 0) << r.err;
    EXPECT_LE(st.st_size, 512);
    EXPECT_LE(st.st_blocks, 64);
  }
}

// A good file with known content, mode and time, which a failing member
// is to replace.
void put_good_file(const std::string &path) {
  write_file(path, "good\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void expect_good_file(const std::string &dir) {
  EXPECT_EQ(read_file(dir + "/f"), "good\n");
  struct stat st {};
  ASSERT_EQ(lstat((dir + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"f"});
}

// Every way a member can fail after its header: the good file it was to
// replace survives and no temporary is left.
TEST_F(PartialMember, FailedReplacementKeepsTheGoodFile) {
  for (const char *peer : {"tar", "gzip", "zip"})
    TOTE_REQUIRE_PEER_OR_SKIP(peer);
  const std::string data = pattern(300000, 9);
  std::filesystem::create_directory(path("src"));
  write_file(path("src/f"), data);
  // Text compresses into Huffman-coded blocks, where a damaged byte is
  // found as bad data at once.
  std::string text;
  for (int i = 0; text.size() < 400000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  write_file(path("src/text"), text);
  const std::string src = shell_quote(path("src"));
  ASSERT_EQ(sh("cd " + src + " && tar -cf ../f.tar f && zip -q -X -0 ../f.zip f && "
               "cp text f && tar -cf - f | gzip -n -9 > ../text.tar.gz && cp ../f.tar ../f2.tar")
                .status,
            0);

  // Cut in the middle of the member's data.
  const std::string tar_bytes = read_file(path("f.tar"));
  write_file(path("cut.tar"), tar_bytes.substr(0, 150000));
  // The stored zip data with one byte changed: the CRC no longer matches.
  std::string zip_bytes = read_file(path("f.zip"));
  const size_t at = zip_bytes.find(data.substr(1000, 64));
  ASSERT_NE(at, std::string::npos);
  zip_bytes[at] = static_cast<char>(zip_bytes[at] ^ 0x55);
  write_file(path("crc.zip"), zip_bytes);
  // Damage in the deflate stream that gzip itself finds as bad data well
  // before the member's end (most damage just changes the output, found
  // only by the CRC after the last byte): four bytes of 0xff, at the
  // first of a series of places where gzip stops early.
  const tote_test::RunResult found = sh(
      "cd " + shell_quote(dir_.path()) +
      " && size=$(wc -c < text.tar.gz) && off=$((size / 3)) && "
      "while [ $off -lt $((size * 2 / 3)) ]; do cp text.tar.gz bad.tar.gz; "
      "printf '\\377\\377\\377\\377' | dd of=bad.tar.gz bs=1 seek=$off conv=notrunc 2>/dev/null; "
      "n=$(gzip -dc bad.tar.gz 2>/dev/null | wc -c); "
      "if [ $n -lt 250000 ]; then echo $off; exit 0; fi; off=$((off + 331)); done; exit 1");
  ASSERT_EQ(found.status, 0) << "no damage that gzip finds early";

  struct Case {
    const char *name;
    std::string archive;
    rlim_t limit;  // file-size limit standing in for a full disk
  };
  const Case cases[] = {
      {"truncated tar", path("cut.tar"), RLIM_INFINITY},
      {"zip bad CRC", path("crc.zip"), RLIM_INFINITY},
      {"corrupt gzip data", path("bad.tar.gz"), RLIM_INFINITY},
      {"full disk", path("f2.tar"), 100000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_out();
    put_good_file(path("out/f"));
    Limited r = quill_limited(path("out"), {"-xf", c.archive}, c.limit, true);
    EXPECT_EQ(r.status, 1) << r.err;
    expect_good_file(path("out"));
  }

  // A new file (nothing to replace) on a full disk keeps what was written
  // and is not brought to its declared size.
  fresh_out();
  Limited r = quill_limited(path("out"), {"-xf", path("f2.tar")}, 100000, true);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Write failed"), std::string::npos) << r.err;
  EXPECT_LE(size_of(path("out/f")), 100000);
  EXPECT_EQ(names_in(path("out")), std::set<std::string>{"f"});

  // With the file-size signal left at its default the run still ends
  // with the write error, not killed half way.
  fresh_out();
  r = quill_limited(path("out"), {"-xf", path("f2.tar")}, 100000, false);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Write failed"), std::string::npos) << r.err;
}

// wren's copy-in stops at the cut: the good file stays, a new file keeps
// what arrived.
TEST_F(PartialMember, WrenCopyInOfCutArchive) {
  TOTE_REQUIRE_PEER_OR_SKIP("cpio");
  const std::string data = pattern(400000, 5);
  std::filesystem::create_directory(path("src"));
  write_file(path("src/f"), data);
  ASSERT_EQ(sh("cd " + shell_quote(path("src")) + " && echo f | cpio --quiet -o -H newc > ../f.cpio")
                .status,
            0);
  tote_test::RunOptions options;
  options.cwd = path("out");
  options.input = read_file(path("f.cpio")).substr(0, 200000);
  fresh_out();
  put_good_file(path("out/f"));
  tote_test::RunResult r = tote_test::run({tote_test::wren_path(), "-iu"}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  expect_good_file(path("out"));

  fresh_out();
  r = tote_test::run({tote_test::wren_path(), "-iu"}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string kept = read_file(path("out/f"));
  EXPECT_LT(kept.size(), data.size());
  EXPECT_TRUE(kept == data.substr(0, kept.size()));
}

// A replacement that completes: the archive's content, mode and time;
// another hard link of the old file keeps the old content; nothing else
// is left in the directory.
TEST_F(PartialMember, CompletedReplacementTakesThePlace) {
  const std::string archive = tx::make_archive(
      dir_, {{.name = "f", .data = "new content\n", .mtime = "1500000000", .mode = 0754}});
  fresh_out();
  put_good_file(path("out/f"));
  ASSERT_EQ(link(path("out/f").c_str(), path("out/g").c_str()), 0);
  tote_test::RunOptions options;
  options.cwd = path("out");
  tote_test::RunResult r = tx::quill({"-xpf", archive}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("out/f")), "new content\n");
  struct stat st {};
  ASSERT_EQ(lstat(path("out/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0754u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(read_file(path("out/g")), "good\n");
  EXPECT_EQ(names_in(path("out")), (std::set<std::string>{"f", "g"}));

  // The flags that keep existing files still do so.
  fresh_out();
  put_good_file(path("out/f"));
  r = tx::quill({"-xkf", archive}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  expect_good_file(path("out"));
}

}  // namespace
