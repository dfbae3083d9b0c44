// Read sources (descriptor, named file, standard input, memory) and the
// copy of entry data to a descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "read_test_helpers.h"
#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

using namespace read_test;
using tote_test::TempDir;

namespace {

struct Handle {
  struct tote *a = tote_read_new();
  ScriptFormat script;
  Handle() { script.register_on(a); }
  ~Handle() {
    if (a != nullptr) tote_read_finish(a);
  }
  tote_read *r() const { return R(a); }
  std::string ahead(size_t n) {
    ssize_t avail;
    const void *p = __tote_read_ahead(r(), n, &avail);
    return p == nullptr ? "<null>" : std::string(static_cast<const char *>(p), n);
  }
};

// Bytes this process has read through read(2) and similar calls.
long long bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

void write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(ReadSourceFd, RegularFileSkipsWholeBlocksBySeeking) {
  TempDir dir;
  std::string data = pattern(100000, 3);
  tote_test::write_file(dir / "archive", data);
  int fd = open((dir / "archive").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Handle h;
  ASSERT_EQ(tote_read_open_fd(h.a, fd, 10240), TOTE_OK);
  struct stat st;
  fstat(fd, &st);
  EXPECT_EQ(h.r()->skip_file_dev, static_cast<int64_t>(st.st_dev));
  EXPECT_EQ(h.r()->skip_file_ino, static_cast<int64_t>(st.st_ino));
  ASSERT_EQ(h.ahead(1), data.substr(0, 1));  // one block read
  long long before = bytes_read_so_far();
  // 10240 buffered, then 25000: 20480 by seek, 4520 read from one block.
  EXPECT_EQ(__tote_read_skip(h.r(), 35240), 35240);
  long long after = bytes_read_so_far();
  EXPECT_EQ(h.ahead(16), data.substr(35240, 16));
  if (before >= 0) {
    EXPECT_LE(after - before, 10240 + 4096);
  }
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 40960);
  EXPECT_EQ(tote_position_compressed(h.a), 40960);
  tote_read_close(h.a);
  EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "the descriptor source never closes";
  close(fd);
}

TEST(ReadSourceFd, SeekNeverPassesTheEndOfATruncatedFile) {
  TempDir dir;
  tote_test::write_file(dir / "short", std::string(30000, 's'));
  int fd = open((dir / "short").c_str(), O_RDONLY);
  Handle h;
  ASSERT_EQ(tote_read_open_fd(h.a, fd, 10240), TOTE_OK);
  ASSERT_EQ(h.ahead(1), "s");
  EXPECT_EQ(__tote_read_skip(h.r(), 100000), TOTE_FATAL);
  EXPECT_STREQ(tote_error_string(h.a),
               "Truncated input file (needed 100000 bytes, only 30000 available)");
  close(fd);
}

TEST(ReadSourceFd, PipeSkipsByReading) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string data = pattern(200000, 5);
  std::thread writer([&] {
    write_all(fds[1], data);
    close(fds[1]);
  });
  {
    Handle h;
    ASSERT_EQ(tote_read_open_fd(h.a, fds[0], 10240), TOTE_OK);
    EXPECT_EQ(h.r()->skip_file_ino, 0);
    EXPECT_EQ(__tote_read_skip(h.r(), 150001), 150001);
    EXPECT_EQ(h.ahead(100), data.substr(150001, 100));
    EXPECT_EQ(__tote_read_skip(h.r(), 100000), TOTE_FATAL);
    EXPECT_STREQ(tote_error_string(h.a),
                 "Truncated input file (needed 100000 bytes, only 49999 available)");
  }
  writer.join();
  close(fds[0]);
}

TEST(ReadSourceFd, ReadErrorIsReported) {
  int fd = open("/", O_RDONLY | O_DIRECTORY);  // read(2) on a directory fails
  ASSERT_GE(fd, 0);
  Handle h;
  ASSERT_EQ(tote_read_open_fd(h.a, fd, 512), TOTE_OK);
  ssize_t avail;
  EXPECT_EQ(__tote_read_ahead(h.r(), 1, &avail), nullptr);
  EXPECT_EQ(avail, TOTE_FATAL);
  EXPECT_EQ(tote_errno(h.a), EISDIR);
  EXPECT_EQ(std::string(tote_error_string(h.a)), "Error reading fd " + std::to_string(fd));
  close(fd);
}

TEST(ReadSourceFilename, MissingFileFailsToOpen) {
  Handle h;
  EXPECT_EQ(tote_read_open_filename(h.a, "/nonexistent/dir/archive.tar", 10240), TOTE_FATAL);
  EXPECT_EQ(tote_errno(h.a), ENOENT);
  EXPECT_STREQ(tote_error_string(h.a), "Failed to open '/nonexistent/dir/archive.tar'");
}

TEST(ReadSourceFilename, NamedFileIsReadSkippedAndClosed) {
  TempDir dir;
  std::string data = pattern(50000, 9);
  tote_test::write_file(dir / "a", data);
  Handle h;
  int probe = dup(0);  // the lowest free descriptor, which open will take
  close(probe);
  ASSERT_EQ(tote_read_open_file(h.a, (dir / "a").c_str(), 4096), TOTE_OK);
  EXPECT_EQ(fcntl(probe, F_GETFD) >= 0, true);
  EXPECT_NE(h.r()->skip_file_ino, 0);
  EXPECT_EQ(__tote_read_skip(h.r(), 40000), 40000);
  EXPECT_EQ(h.ahead(10), data.substr(40000, 10));
  tote_read_close(h.a);
  EXPECT_EQ(fcntl(probe, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(ReadSourceFilename, StandardInputIsReadButNeverClosed) {
  int saved = dup(0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  write_all(fds[1], "from stdin");
  close(fds[1]);
  dup2(fds[0], 0);
  close(fds[0]);
  for (const char *name : {static_cast<const char *>(nullptr), ""}) {
    Handle h;
    ASSERT_EQ(tote_read_open_filename(h.a, name, 1024), TOTE_OK);
    if (name == nullptr) {
      EXPECT_EQ(h.ahead(10), "from stdin");
    }
    tote_read_close(h.a);
    EXPECT_EQ(fcntl(0, F_GETFD) >= 0, true);
  }
  dup2(saved, 0);
  close(saved);
}

TEST(ReadSourceFilename, ClosingDrainsAPipe) {
  TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);
  std::string data(300000, 'p');
  size_t written = 0;
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    while (written < data.size()) {
      ssize_t w = write(fd, data.data() + written, data.size() - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      written += static_cast<size_t>(w);
    }
    close(fd);
  });
  {
    Handle h;
    ASSERT_EQ(tote_read_open_filename(h.a, fifo.c_str(), 10240), TOTE_OK);
    EXPECT_EQ(h.ahead(4), "pppp");
    EXPECT_EQ(tote_read_close(h.a), TOTE_OK);
  }
  writer.join();
  EXPECT_EQ(written, data.size());
}

TEST(ReadSourceMemory, BlocksAndSkips) {
  std::string data = pattern(5000, 11);
  for (size_t block : {size_t{0}, size_t{1}, size_t{300}}) {
    Handle h;
    ASSERT_EQ(tote_read_open_memory2(h.a, data.data(), data.size(), block), TOTE_OK);
    EXPECT_EQ(h.ahead(700), data.substr(0, 700));
    EXPECT_EQ(__tote_read_skip(h.r(), 4000), 4000);
    EXPECT_EQ(h.ahead(1000), data.substr(4000));
    EXPECT_EQ(__tote_read_skip(h.r(), 1001), TOTE_FATAL);
  }
  Handle empty;
  ASSERT_EQ(tote_read_open_memory(empty.a, nullptr, 0), TOTE_OK);
  EXPECT_EQ(empty.ahead(1), "<null>");
}

// ---- Data copy to a descriptor ---------------------------------------------

constexpr int64_t MiB = 1048576;

ScriptEntry sparse_entry(const std::string &tail_block) {
  // "abc" at 0, a block at 1 MiB, and a trailing hole up to 4 MiB.
  return ScriptEntry{4 * MiB, {{0, "abc"}, {MiB, tail_block}}};
}

std::string expanded(const std::string &tail_block) {
  std::string out(4 * MiB, '\0');
  out.replace(0, 3, "abc");
  out.replace(MiB, tail_block.size(), tail_block);
  return out;
}

TEST(ReadDataIntoFd, SparseEntriesLandRelativeToTheStartingPosition) {
  TempDir dir;
  std::string block = pattern(static_cast<size_t>(1.5 * MiB), 13);
  Handle h;
  h.script.entries = {sparse_entry(block), {3, {{0, "xyz"}}}};
  ASSERT_EQ(tote_read_open_memory(h.a, "", 0), TOTE_OK);
  int fd = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  write_all(fd, "HEAD");
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  EXPECT_EQ(tote_read_data_into_fd(h.a, fd), TOTE_OK);
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  EXPECT_EQ(tote_read_data_into_fd(h.a, fd), TOTE_OK);
  close(fd);
  std::string content = tote_test::read_file(dir / "out");
  EXPECT_EQ(content.size(), 4 + 4 * MiB + 3);
  EXPECT_TRUE(content == "HEAD" + expanded(block) + "xyz");
}

TEST(ReadDataIntoFd, HolesBecomeZerosOnAPipe) {
  std::string block = pattern(static_cast<size_t>(3 * MiB), 17);
  Handle h;
  h.script.entries = {sparse_entry(block), sparse_entry("second")};
  ASSERT_EQ(tote_read_open_memory(h.a, "", 0), TOTE_OK);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] { received = read_all(fds[0]); });
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  EXPECT_EQ(tote_read_data_into_fd(h.a, fds[1]), TOTE_OK);
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  EXPECT_EQ(tote_read_data_into_fd(h.a, fds[1]), TOTE_OK);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::string want_first(4 * MiB, '\0');
  want_first.replace(0, 3, "abc");
  want_first.replace(MiB, block.size(), block);  // ends exactly at the entry size
  EXPECT_EQ(received.size(), want_first.size() + 4 * MiB);
  EXPECT_TRUE(received == want_first + expanded("second"));
}

TEST(ReadDataIntoFd, FailuresAreReported) {
  TempDir dir;
  Handle h;
  h.script.entries = {{10, {{0, "abc"}, {3, "", TOTE_WARN}}},
                      {10, {{5, "late"}, {0, "early"}}},
                      {3, {{0, "abc"}}}};
  ASSERT_EQ(tote_read_open_memory(h.a, "", 0), TOTE_OK);
  int out_fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  EXPECT_EQ(tote_read_data_into_fd(h.a, out_fd), TOTE_WARN);
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  EXPECT_EQ(tote_read_data_into_fd(h.a, out_fd), TOTE_RETRY);
  EXPECT_STREQ(tote_error_string(h.a), "Encountered out-of-order sparse blocks");
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  int read_only = open("/dev/null", O_RDONLY);
  EXPECT_EQ(tote_read_data_into_fd(h.a, read_only), TOTE_FATAL);
  EXPECT_EQ(tote_errno(h.a), EBADF);
  EXPECT_STREQ(tote_error_string(h.a), "Write error");
  close(read_only);
  close(out_fd);
}

}  // namespace

// A source whose first read fails (here a directory, read() giving
// EISDIR) fails the open with the source's message, instead of letting
// the first header call fail with an empty one.
TEST(ReadSourceFilename, FirstReadFailureFailsTheOpenWithItsMessage) {
  tote_test::TempDir dir;
  struct tote *a = tote_read_new();
  ASSERT_NE(a, nullptr);
  tote_read_support_compression_all(a);
  tote_read_support_format_all(a);
  EXPECT_EQ(tote_read_open_filename(a, dir.path().c_str(), 10240), TOTE_FATAL);
  EXPECT_NE(std::string(tote_error_string(a)).find("Error reading"), std::string::npos)
      << tote_error_string(a);
  EXPECT_EQ(tote_errno(a), EISDIR);
  tote_read_finish(a);
}
