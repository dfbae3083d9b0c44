// Extraction with the in-kernel data copy: archives of the peers holding
// members of sizes around block and chunk edges, read from a file or a
// descriptor (copied by the system) and from memory or through gzip
// (copied block by block), must all give the source tree back.  Also a
// truncated archive, sparse members, a refusal by the system, and the
// archive lying inside the target directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "disk_test_util.h"
#include "read/tote_read_private.h"

using namespace disk_test;
using tote_test::read_file;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::write_file;

namespace {

using Reader = tote_test::ReadHandle;

// file_blocks: a file, with the in-kernel copy marked as refused.
enum class Source { file, fd, memory, file_blocks };

// Read system calls made by this process so far.
long read_calls() {
  const std::string io = read_file("/proc/self/io");
  const size_t at = io.find("syscr: ");
  return at == std::string::npos ? -1 : std::stol(io.substr(at + 7));
}

// Bytes that differ from one position to the next and between files.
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

constexpr int kMiB = 1 << 20;
const std::vector<size_t> kSizes = {0,     1,     511,     512,     513,         10239,
                                    10240, 10241, 32767,   32769,   65537,       3 * kMiB + 7,
                                    9 * kMiB + 333};

// src/t: the files above, a directory, a symbolic link, a hard link.
void make_source_tree() {
  ASSERT_EQ(sh("mkdir -p src/t/sub").status, 0);
  uint32_t seed = 1;
  for (size_t size : kSizes)
    write_file("src/t/sub/f" + std::to_string(size), pattern(size, seed++));
  ASSERT_EQ(sh("cd src/t && ln -s sub/f1 link && ln sub/f65537 hard && "
               "touch -d @1400000000 sub/* link hard")
                .status,
            0);
}

struct Outcome {
  int worst = TOTE_OK;
  std::string message;  // first entry that was not OK
  int progress_calls = 0;
  long read_calls = 0;
  bool refused = false;  // the in-kernel copy was refused
};

void count_call(void *data) { ++*static_cast<int *>(data); }

// Extracts every entry of `archive` into the working directory.
Outcome extract(const std::string &archive, Source source, int flags = TOTE_EXTRACT_TIME) {
  Outcome o;
  Reader r(tote_read_new());
  tote_read_support_format_all(r.get());
  tote_read_support_compression_all(r.get());
  std::string bytes;
  int fd = -1;
  int opened = TOTE_FATAL;
  switch (source) {
    case Source::file:
    case Source::file_blocks:
      opened = tote_read_open_filename(r.get(), archive.c_str(), 10240);
      if (source == Source::file_blocks) static_cast<tote_read *>(r.get())->copy_to_fd_refused = true;
      break;
    case Source::fd:
      fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      opened = tote_read_open_fd(r.get(), fd, 10240);
      break;
    case Source::memory:
      bytes = read_file(archive);
      opened = tote_read_open_memory(r.get(), bytes.data(), bytes.size());
      break;
  }
  EXPECT_EQ(opened, TOTE_OK) << tote_error_string(r.get());
  tote_read_extract_set_progress_callback(r.get(), count_call, &o.progress_calls);
  const long reads_before = read_calls();
  tote_entry *entry = nullptr;
  int status;
  while ((status = tote_read_next_header(r.get(), &entry)) == TOTE_OK || status == TOTE_WARN) {
    const std::string name = tote_entry_pathname(entry);
    const int x = tote_read_extract(r.get(), entry, flags);
    if (x != TOTE_OK && o.message.empty()) o.message = name + ": " + tote_error_string(r.get());
    o.worst = std::min(o.worst, x);
    if (x == TOTE_FATAL) break;
  }
  if (o.worst != TOTE_FATAL) {
    EXPECT_EQ(status, TOTE_EOF) << tote_error_string(r.get());
  }
  o.read_calls = read_calls() - reads_before;
  o.refused = static_cast<tote_read *>(r.get())->copy_to_fd_refused;
  tote_read_close(r.get());
  if (fd >= 0) close(fd);
  return o;
}

void expect_same_tree(const std::string &dir) {
  EXPECT_EQ(sh("diff -r --no-dereference src/t " + dir + "/t").status, 0) << dir;
  EXPECT_EQ(lstat_of(dir + "/t/hard").st_ino, lstat_of(dir + "/t/sub/f65537").st_ino);
  EXPECT_EQ(lstat_of(dir + "/t/sub/f" + std::to_string(9 * kMiB + 333)).st_mtim.tv_sec,
            1400000000);
}

class DirectCopy : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    TOTE_REQUIRE_PEER_OR_SKIP("tar", "cpio");
  }

  // Extracts `archive` from every source into its own directory.
  void check_every_source(const std::string &archive) {
    ASSERT_EQ(sh("gzip -c " + archive + " > " + archive + ".gz").status, 0);
    struct Way {
      const char *dir;
      std::string path;
      Source source;
      bool direct;
    };
    const Way ways[] = {{"by-file", archive, Source::file, true},
                        {"by-fd", archive, Source::fd, true},
                        {"by-file-blocks", archive, Source::file_blocks, false},
                        {"by-memory", archive, Source::memory, false},
                        {"by-gzip", archive + ".gz", Source::file, false}};
    for (const Way &way : ways) {
      SCOPED_TRACE(std::string(way.dir) + " " + archive);
      ASSERT_EQ(mkdir(way.dir, 0755), 0);
      ASSERT_EQ(chdir(way.dir), 0);
      Outcome o = extract("../" + way.path, way.source);
      ASSERT_EQ(chdir(".."), 0);
      EXPECT_EQ(o.worst, TOTE_OK) << o.message;
      // 12 MiB read in blocks of 10 KiB take over a thousand reads; the
      // system's copy leaves only the blocks around the headers.
      if (way.direct) {
        EXPECT_LT(o.read_calls, 300);
      } else if (way.source == Source::file_blocks) {
        EXPECT_GT(o.read_calls, 1000);
      }
      expect_same_tree(way.dir);
      ASSERT_EQ(sh(std::string("rm -rf ") + way.dir).status, 0);
    }
  }
};

TEST_F(DirectCopy, TarVariantsGiveTheSameTreeFromEverySource) {
  make_source_tree();
  for (const char *format : {"gnu", "pax", "ustar", "v7"}) {
    const std::string archive = std::string(format) + ".tar";
    ASSERT_EQ(sh(std::string("cd src && tar --format=") + format + " -cf ../" + archive + " t")
                  .status,
              0);
    check_every_source(archive);
  }
}

TEST_F(DirectCopy, CpioVariantsGiveTheSameTreeFromEverySource) {
  make_source_tree();
  for (const char *format : {"odc", "newc", "crc", "bin"}) {
    const std::string archive = std::string(format) + ".cpio";
    ASSERT_EQ(sh(std::string("cd src && find t | sort | cpio --quiet -o -H ") + format + " > ../" +
                 archive)
                  .status,
              0);
    check_every_source(archive);
  }
}

// Cut in the middle of a big member: the copy by the system and the block
// copy stop with the same status and message, after the same bytes.
TEST_F(DirectCopy, TruncatedArchiveFailsAsWithBlocks) {
  ASSERT_EQ(mkdir("src", 0755), 0);
  write_file("src/big", pattern(3 * kMiB + 7, 7));
  write_file("src/after", "after");
  ASSERT_EQ(sh("cd src && tar --format=gnu -cf ../whole.tar big after && "
               "find big after | cpio --quiet -o -H newc > ../whole.cpio")
                .status,
            0);
  struct Case {
    const char *whole;
    const char *cut;
    const char *message;
  };
  for (const Case &c : {Case{"whole.tar", "cut.tar", "big: Truncated tar archive"},
                        Case{"whole.cpio", "cut.cpio", "big: Truncated cpio archive"}}) {
    SCOPED_TRACE(c.whole);
    ASSERT_EQ(sh(std::string("head -c 1600000 ") + c.whole + " > " + c.cut).status, 0);
    std::vector<std::string> kept;
    for (Source source : {Source::file, Source::file_blocks, Source::memory}) {
      ASSERT_EQ(sh("rm -rf out && mkdir out").status, 0);
      ASSERT_EQ(chdir("out"), 0);
      Outcome o = extract(std::string("../") + c.cut, source);
      ASSERT_EQ(chdir(".."), 0);
      EXPECT_EQ(o.worst, TOTE_FATAL);
      EXPECT_EQ(o.message, c.message);
      kept.push_back(read_file("out/big"));
      EXPECT_TRUE(kept.back() == kept[0]) << kept.back().size() << " and " << kept[0].size();
    }
    EXPECT_TRUE(kept[0] == kept[1]) << kept[0].size() << " and " << kept[1].size() << " bytes";
    // What the archive held is there, and nothing past it: a member cut
    // short is not brought to its declared size.
    ASSERT_GT(kept[0].size(), 1500000u);
    EXPECT_TRUE(kept[0].substr(0, 1500000) == pattern(3 * kMiB + 7, 7).substr(0, 1500000));
  }
}

// Members with a sparse map take the block path and keep their holes.
TEST_F(DirectCopy, SparseMembersKeepTheirHoles) {
  ASSERT_EQ(mkdir("src", 0755), 0);
  {
    // Data at 4 MiB (100 kB) and at 8 MiB (1 byte); a hole at the end.
    const std::string data = pattern(100000, 3);
    const int fd = open("src/s", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), 4 * kMiB), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(pwrite(fd, "x", 1, 8 * kMiB), 1);
    EXPECT_EQ(ftruncate(fd, 12 * kMiB), 0);
    close(fd);
  }
  ASSERT_EQ(lstat_of("src/s").st_size, 12 * kMiB);
  for (const char *options : {"--format=gnu", "--format=pax --sparse-version=0.1",
                              "--format=pax --sparse-version=1.0"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(sh(std::string("cd src && tar -S ") + options + " -cf ../s.tar s").status, 0);
    ASSERT_EQ(sh("rm -rf out && mkdir out").status, 0);
    ASSERT_EQ(chdir("out"), 0);
    Outcome o = extract("../s.tar", Source::file);
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(o.worst, TOTE_OK) << o.message;
    EXPECT_EQ(sh("cmp src/s out/s").status, 0);
    const struct stat st = lstat_of("out/s");
    EXPECT_EQ(st.st_size, 12 * kMiB);
    EXPECT_LT(st.st_blocks * 512, 1 * kMiB);  // the holes are holes
  }
}

// Where the system will not copy between the two files (another kind of
// file system), the handle remembers it and carries on with blocks.
TEST_F(DirectCopy, RefusalFallsBackToBlocks) {
  struct stat shm, here;
  if (stat("/dev/shm", &shm) != 0 || stat(".", &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  make_source_tree();
  ASSERT_EQ(sh("cd src && tar --format=gnu -cf ../a.tar t").status, 0);
  char target[] = "/dev/shm/direct-copy-XXXXXX";
  ASSERT_NE(mkdtemp(target), nullptr);
  const std::string archive = path("a.tar");
  const std::string tree = path("src");
  ASSERT_EQ(chdir(target), 0);
  Outcome o = extract(archive, Source::file);
  EXPECT_EQ(o.worst, TOTE_OK) << o.message;
  EXPECT_TRUE(o.refused);
  EXPECT_EQ(sh("diff -r --no-dereference " + tree + "/t t").status, 0);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  sh(std::string("rm -rf ") + target);
}

// The archive lies in the target directory under a member's name: it is
// refused, never written into, and the members around it come out whole.
TEST_F(DirectCopy, ArchiveInTargetIsNeverOverwritten) {
  ASSERT_EQ(mkdir("src", 0755), 0);
  write_file("src/self.tar", pattern(2 * kMiB + 3, 11));
  write_file("src/other", pattern(kMiB + 5, 12));
  ASSERT_EQ(sh("cd src && tar --format=gnu -cf ../self.tar self.tar other").status, 0);
  const std::string before = read_file("self.tar");
  for (int flags : {TOTE_EXTRACT_TIME, TOTE_EXTRACT_TIME | TOTE_EXTRACT_UNLINK}) {
    ASSERT_EQ(sh("rm -f other").status, 0);
    Outcome o = extract("self.tar", Source::file, flags);
    EXPECT_EQ(o.worst, TOTE_WARN);
    EXPECT_EQ(o.message, "self.tar: Refusing to overwrite archive");
    EXPECT_EQ(read_file("self.tar"), before);
    EXPECT_EQ(read_file("other"), pattern(kMiB + 5, 12));
  }
}

}  // namespace
