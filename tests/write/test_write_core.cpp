// The write core, the sinks and the blocking stage: calling order, block
// and last-block rules per sink, option routing, format selection, and
// the handling of failed opens and refused headers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "test_support.h"
#include "write/tote_write_private.h"
#include "write_test_util.h"

using namespace write_test;
using tote_test::TempDir;
using tote_test::read_file;

namespace {

// Interrupted writes, as the descriptor sink saw them: this binary's own
// write() takes the place of the C library's for every caller in it, the
// library included.  It makes the same system call and counts the EINTR
// results on the watched descriptor, so a test can tell that an
// interruption really happened.
std::atomic<int> watched_descriptor{-1};
// Atomic like the descriptor above, because any thread that writes runs through the replacement
// below. A test sets the descriptor first, then zeroes this count, then causes interruptions.
std::atomic<long> interrupted_writes{0};

}  // namespace

// C linkage gives the function the plain symbol name that other callers link to. syscall() reports
// failure as -1 with errno set, just as the usual wrapper does, so callers notice no difference.
extern "C" ssize_t write(int fd, const void* buffer, size_t length) {
  long result = syscall(SYS_write, fd, buffer, length);
  // errno means something only after a failure, so the sign of the result is tested first. While
  // the watched descriptor is -1 nothing is counted: a write to -1 fails with EBADF, not EINTR.
  if (result < 0 && errno == EINTR && fd == watched_descriptor.load()) ++interrupted_writes;
  return static_cast<ssize_t>(result);
}

namespace {

// Drives the uncompressed stage directly with the given writes, then
// closes; returns what the client saw.
Capture run_stage(int bytes_per_block, int bytes_in_last_block, const std::vector<size_t>& writes,
                  size_t max_per_call = SIZE_MAX) {
  // Declared before the handle, and so destroyed after it, because the handle is given its address
  // as client data.
  Capture capture;
  capture.max_per_call = max_per_call;
  Handle a(tote_write_new());
  tote_write_set_bytes_per_block(a.get(), bytes_per_block);
  tote_write_set_bytes_in_last_block(a.get(), bytes_in_last_block);
  // No format is chosen, so the client sees only the bytes pushed below and the padding added at
  // close.
  EXPECT_EQ(TOTE_OK, tote_write_open(a.get(), &capture, nullptr, capture_write, nullptr));
  tote_write* w = tote_write_cast(a.get());
  unsigned char counter = 0;
  for (size_t n : writes) {
    std::string chunk(n, '\0');
    // The counter runs on across chunks, giving 1, 3, 3, 5, 5 and so on, and after 255 it wraps to
    // 0, which the OR turns into 1. Any zero byte in the capture is therefore padding.
    for (char& c : chunk) c = static_cast<char>(++counter | 1);  // never zero
    EXPECT_EQ(TOTE_OK, __tote_write_output(w, chunk.data(), chunk.size()));
  }
  // Closing pushes out the partly filled block, so it has to come before the capture is returned.
  EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
  return capture;
}

}  // namespace

// A last-block size of -1 means that nobody has chosen one yet. Opening a sink may settle it: the
// sink tests below see 1 for a regular file opened by name and 0 for a FIFO.
TEST(WriteCore, FreshHandleDefaults) {
  Handle a(tote_write_new());
  EXPECT_EQ(10240, tote_write_get_bytes_per_block(a.get()));
  EXPECT_EQ(-1, tote_write_get_bytes_in_last_block(a.get()));
  EXPECT_EQ(TOTE_COMPRESSION_NONE, tote_compression(a.get()));
}

// A positive last-block size rounds the tail up to a multiple of itself: with 512, 1537 held bytes
// become 4 * 512 = 2048 and 10000 become 20 * 512 = 10240. Size 1 adds nothing; 0 and an unset -1
// fill the whole 10240-byte block.
TEST(WriteBlocking, LastBlockPadding) {
  struct Case {
    int last_block;
    size_t held;
    size_t expected;
  } cases[] = {
      {512, 1536, 1536}, {512, 1537, 2048}, {512, 10000, 10240},
      {1, 1536, 1536},   {0, 1536, 10240},  {-1, 1, 10240},
  };
  for (const Case& c : cases) {
    // Each case holds less than one 10240-byte block, so nothing leaves before close and exactly
    // one call is expected.
    Capture out = run_stage(10240, c.last_block, {c.held});
    ASSERT_EQ(1u, out.calls.size()) << c.last_block << "/" << c.held;
    EXPECT_EQ(c.expected, out.bytes.size()) << c.last_block << "/" << c.held;
    EXPECT_EQ(std::string(c.expected - c.held, '\0'), out.bytes.substr(c.held));
  }
}

TEST(WriteBlocking, FullBlocksHeldAndDirect) {
  // Exactly one block is held until close; one byte more goes out as one
  // direct block with the extra byte held.
  Capture exact = run_stage(1024, 1, {1024});
  EXPECT_EQ(std::vector<size_t>({1024}), exact.calls);
  Capture more = run_stage(1024, 1, {1025});
  EXPECT_EQ(std::vector<size_t>({1024, 1}), more.calls);
  // A started block is completed first, then whole blocks, then the tail.
  Capture mixed = run_stage(1024, 0, {100, 3000, 10});
  // The 3000-byte write gives 924 bytes to the block begun by the first 100, sends two blocks
  // directly and leaves 28 held. The last 10 make that 38, which close pads to a fourth block.
  EXPECT_EQ(std::vector<size_t>({1024, 1024, 1024, 1024}), mixed.calls);
  ASSERT_EQ(4096u, mixed.bytes.size());
  // The payload is 100 + 3000 + 10 = 3110 bytes and has no zeros, so a zero in this range would
  // mean padding was put between writes.
  EXPECT_EQ(std::string::npos, mixed.bytes.substr(0, 3110).find('\0'));
  EXPECT_EQ(std::string(4096 - 3110, '\0'), mixed.bytes.substr(3110));
}

TEST(WriteBlocking, ShortWritesAreCompleted) {
  // A writer that takes at most 700 bytes per call still receives every
  // byte in order, for buffered and for direct blocks.
  Capture whole = run_stage(1024, 1, {100, 5000, 7});
  // With the limit, a 1024-byte block needs two calls, 700 and then 324. The stage has to resume
  // at the first byte not taken, or the result would differ from the unlimited run.
  Capture partial = run_stage(1024, 1, {100, 5000, 7}, 700);
  EXPECT_EQ(whole.bytes, partial.bytes);
  EXPECT_EQ(5107u, partial.bytes.size());
  for (size_t n : partial.calls) EXPECT_LE(n, 700u);
}

TEST(WriteBlocking, UnblockedOutputPassesStraightThrough) {
  // With block size 0 nothing is held back: each write reaches the client at once, the 3000 bytes
  // split in three only by the 1000-byte limit, and close adds no padding.
  Capture out = run_stage(0, 0, {5, 3000, 1}, 1000);
  EXPECT_EQ(3006u, out.bytes.size());
  EXPECT_EQ(std::vector<size_t>({5, 1000, 1000, 1000, 1}), out.calls);
}

// A last-block size of 0 asks for full blocks, but with nothing held there is no block to pad, so
// close makes no call at all.
TEST(WriteBlocking, NothingHeldWritesNothing) {
  Capture out = run_stage(10240, 0, {});
  EXPECT_TRUE(out.calls.empty());
}

TEST(WriteBlocking, FailingWriterIsFatal) {
  Capture capture;
  capture.fail_after_calls = 0;
  Handle a(tote_write_new());
  tote_write_set_bytes_per_block(a.get(), 512);
  ASSERT_EQ(TOTE_OK, tote_write_open(a.get(), &capture, nullptr, capture_write, nullptr));
  // Four whole blocks cannot all be held, so the stage must call the writer during this output
  // call and the failure shows here instead of at close.
  std::string block(2048, 'x');
  EXPECT_EQ(TOTE_FATAL, __tote_write_output(tote_write_cast(a.get()), block.data(), block.size()));
}

// A refused size leaves the earlier value in force. Zero is accepted by the setter, and whether
// the stage can work with it is decided only at open.
TEST(WriteCore, BlockSizeValidation) {
  Handle a(tote_write_new());
  EXPECT_EQ(TOTE_FATAL, tote_write_set_bytes_per_block(a.get(), -512));
  EXPECT_EQ(10240, tote_write_get_bytes_per_block(a.get()));
  EXPECT_EQ(TOTE_OK, tote_write_set_bytes_per_block(a.get(), 0));

  // A compressing stage cannot work without a block to fill.
  Handle b(tote_write_new());
  tote_write* w = tote_write_cast(b.get());
  __tote_write_replace_compressor(w);
  // This init succeeds, so the fatal result of the open below comes from the block size check and
  // not from the stage itself.
  w->compressor.init = [](tote_write*) { return TOTE_OK; };
  tote_write_set_bytes_per_block(b.get(), 0);
  Capture capture;
  EXPECT_EQ(TOTE_FATAL, tote_write_open(b.get(), &capture, nullptr, capture_write, nullptr));
  EXPECT_NE(nullptr, std::strstr(tote_error_string(b.get()), "block size"));
}

TEST(WriteSinks, LastBlockRuleByFileType) {
  TempDir dir;
  // Regular file by name: exactly the archive's bytes.
  {
    Handle a(tote_write_new());
    tote_write_set_format_ustar(a.get());
    ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), (dir / "a.tar").c_str()));
    EXPECT_EQ(1, tote_write_get_bytes_in_last_block(a.get()));
    Entry e = make_file("f", 3);
    ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), e.get()));
    ASSERT_EQ(3, tote_write_data(a.get(), "abc", 3));
    EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
  }
  // One header block, "abc" padded to a second block, and the 1024-byte end of archive: 2048
  // bytes, with no filling up to 10240.
  EXPECT_EQ(512u * 2 + 1024, read_file(dir / "a.tar").size());

  // A FIFO receives full blocks only, of the size asked for.
  for (int block : {10240, 2048, 512}) {
    std::string fifo = dir / ("fifo" + std::to_string(block));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string received;
    // The reader needs its own thread: opening a FIFO for writing blocks until someone opens it
    // for reading.
    std::thread reader([&] {
      int fd = open(fifo.c_str(), O_RDONLY);
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
      close(fd);
    });
    {
      Handle a(tote_write_new());
      tote_write_set_format_ustar(a.get());
      tote_write_set_bytes_per_block(a.get(), block);
      ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), fifo.c_str()));
      EXPECT_EQ(0, tote_write_get_bytes_in_last_block(a.get()));
      Entry e = make_file("f", 3);
      tote_write_header(a.get(), e.get());
      tote_write_data(a.get(), "abc", 3);
      EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
    }
    // The join comes after the handle is closed, since the reader loop ends only when the last
    // writer is gone. After it, the received bytes can be read without a lock.
    reader.join();
    // Rounds the 2048 archive bytes up to a multiple of the block: (2048 + 10239) / 10240 * 10240
    // = 10240, while blocks of 2048 and 512 both give 2048.
    size_t expected = (2048 + static_cast<size_t>(block) - 1) / block * block;
    EXPECT_EQ(expected, received.size()) << block;
    EXPECT_EQ("f", parse_tar(received).at(0).name);
  }
}

TEST(WriteSinks, StandardOutputGetsFullBlocks) {
  TempDir dir;
  std::string out = dir / "stdout";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Keeps the real standard output so that it can be put back; until then the test's own output
  // would land in the file too.
  int saved = dup(1);
  dup2(fd, 1);
  close(fd);
  {
    Handle a(tote_write_new());
    tote_write_set_format_ustar(a.get());
    ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), ""));
    // Descriptor 1 is a regular file at this point, yet the rule is 0 and not the 1 that a regular
    // file opened by its name gets.
    EXPECT_EQ(0, tote_write_get_bytes_in_last_block(a.get()));
    tote_write_close(a.get());
  }
  dup2(saved, 1);
  close(saved);
  std::string bytes = read_file(out);
  // An archive without entries is just 1024 zero bytes, here padded to one full default block.
  EXPECT_EQ(std::string(10240, '\0'), bytes);

  // The descriptor sink treats descriptor 1 like a device, whatever it is.
  Handle b(tote_write_new());
  ASSERT_EQ(TOTE_OK, tote_write_open_fd(b.get(), 1));
  EXPECT_EQ(0, tote_write_get_bytes_in_last_block(b.get()));
}

TEST(WriteSinks, NamedFileIsTruncatedAndCreatedWithUmask) {
  TempDir dir;
  std::string path = dir / "x.tar";
  tote_test::write_file(path, std::string(50000, 'z'));
  // The umask belongs to the whole process, so it is restored below before anything is checked.
  mode_t old = umask(027);
  {
    Handle a(tote_write_new());
    tote_write_set_format_ustar(a.get());
    ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), path.c_str()));
  }
  std::string fresh = dir / "new.tar";
  {
    Handle a(tote_write_new());
    tote_write_set_format_ustar(a.get());
    ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), fresh.c_str()));
  }
  umask(old);
  // There is no explicit close above: releasing the handle writes the 1024-byte trailer. A file of
  // that size also shows that the 50000 old bytes are gone.
  EXPECT_EQ(std::string(1024, '\0'), read_file(path));
  struct stat st;
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  // The mask drops the file type bits. A creation mode of 0666 under umask 027 leaves 0640.
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(WriteSinks, MemorySink) {
  char buffer[4096];
  // Starts at a value the sink would not produce, so the later check proves that it was stored.
  size_t used = 99;
  Handle a(tote_write_new());
  tote_write_set_format_ustar(a.get());
  ASSERT_EQ(TOTE_OK, tote_write_open_memory(a.get(), buffer, sizeof buffer, &used));
  Entry e = make_file("m", 1);
  tote_write_header(a.get(), e.get());
  tote_write_data(a.get(), "!", 1);
  EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
  // Header, one padded data block and trailer make 2048 bytes. Padding to the default 10240 would
  // not have fitted the 4096-byte buffer.
  EXPECT_EQ(2048u, used);
  EXPECT_EQ("m", parse_tar(std::string(buffer, used)).at(0).name);

  // Too small a buffer is a write error, not silent truncation.
  char small[1000];
  Handle b(tote_write_new());
  tote_write_set_format_ustar(b.get());
  ASSERT_EQ(TOTE_OK, tote_write_open_memory(b.get(), small, sizeof small, &used));
  // Even an empty archive needs 1024 bytes for its trailer, more than the 1000 available, and the
  // error appears only when close writes it.
  EXPECT_EQ(TOTE_FATAL, tote_write_close(b.get()));
}

TEST(WriteCore, ArchiveIsNotAddedToItself) {
  TempDir dir;
  std::string path = dir / "self.tar";
  Handle a(tote_write_new());
  tote_write_set_format_ustar(a.get());
  ASSERT_EQ(TOTE_OK, tote_write_open_filename(a.get(), path.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  Entry self = make_file("self.tar", 0);
  // Gives the entry the device and inode of the archive being written. The refusal rests on these
  // and not on the name, as the same entry is accepted through the pipe below.
  tote_entry_copy_stat(self.get(), &st);
  EXPECT_EQ(TOTE_FAILED, tote_write_header(a.get(), self.get()));
  EXPECT_STREQ("Can't add archive to itself", tote_error_string(a.get()));
  Entry next = make_file("next", 0);
  EXPECT_EQ(TOTE_OK, tote_write_header(a.get(), next.get()));
  EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
  auto members = parse_tar(read_file(path));
  ASSERT_EQ(1u, members.size());
  EXPECT_EQ("next", members[0].name);
  // The refused header is counted too, so the count is 2 although only one member was written.
  EXPECT_EQ(2, tote_file_count(a.get()));

  // Through a pipe there is no file identity to refuse.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  Handle b(tote_write_new());
  tote_write_set_format_ustar(b.get());
  // Unblocked output keeps this to a 512-byte header and a 1024-byte trailer, which fit in the
  // pipe's own buffer, so no reader thread is needed.
  tote_write_set_bytes_per_block(b.get(), 0);
  ASSERT_EQ(TOTE_OK, tote_write_open_fd(b.get(), fds[1]));
  EXPECT_EQ(TOTE_OK, tote_write_header(b.get(), self.get()));
  // Releasing the handle writes the trailer, so both pipe ends must still be open; without a
  // reader the write would raise SIGPIPE.
  b.reset();
  close(fds[0]);
  close(fds[1]);
}

TEST(WriteCore, SecondHeaderFinishesFirstEntry) {
  Capture capture;
  Handle a = open_capture(capture, TOTE_FORMAT_TAR_USTAR);
  Entry first = make_file("first", 1000);
  Entry second = make_file("second", 0);
  ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), first.get()));
  ASSERT_EQ(100, tote_write_data(a.get(), std::string(100, 'a').data(), 100));
  // A tar reader finds the next header from the size in the previous one, so the 900 bytes still
  // owed to the first entry must be written before this header.
  ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), second.get()));
  ASSERT_EQ(TOTE_OK, tote_write_close(a.get()));
  // 900 missing bytes plus 24 bytes of padding are zeros.
  EXPECT_EQ(512u + 1024 + 512 + 1024, capture.bytes.size());
  auto members = parse_tar(capture.bytes);
  ASSERT_EQ(2u, members.size());
  EXPECT_EQ(std::string(100, 'a') + std::string(900, '\0'), members[0].data);
  EXPECT_EQ("second", members[1].name);
}

TEST(WriteCore, RefusedHeaderOpensNoEntry) {
  Capture capture;
  Handle a = open_capture(capture, TOTE_FORMAT_TAR_USTAR);
  Entry socket = make_entry("sock", AE_IFSOCK);
  // TOTE_FAILED concerns this entry alone. The handle stays usable, unlike after TOTE_FATAL, and
  // the next header is accepted.
  EXPECT_EQ(TOTE_FAILED, tote_write_header(a.get(), socket.get()));
  EXPECT_STREQ("tar format cannot archive socket", tote_error_string(a.get()));
  // Data and finish for the refused entry go nowhere.
  EXPECT_EQ(0, tote_write_data(a.get(), "zzzz", 4));
  EXPECT_EQ(TOTE_OK, tote_write_finish_entry(a.get()));
  Entry ok = make_file("ok", 2);
  EXPECT_EQ(TOTE_OK, tote_write_header(a.get(), ok.get()));
  EXPECT_EQ(2, tote_write_data(a.get(), "hi", 2));
  EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
  auto members = parse_tar(capture.bytes);
  ASSERT_EQ(1u, members.size());
  EXPECT_EQ("hi", members[0].data);
  // Exactly one header, one data block and the trailer: neither the refused header nor its "zzzz"
  // left a byte behind.
  EXPECT_EQ(512u + 512 + 1024, capture.bytes.size());
}

TEST(WriteCore, FailedOpenMakesLaterCallsFatal) {
  TempDir dir;
  Handle a(tote_write_new());
  tote_write_set_format_pax_restricted(a.get());
  std::string path = dir / "missing/dir/x.tar";
  EXPECT_EQ(TOTE_FATAL, tote_write_open_filename(a.get(), path.c_str()));
  EXPECT_EQ("Failed to open '" + path + "'", std::string(tote_error_string(a.get())));
  Entry e = make_file("f", 1);
  EXPECT_EQ(TOTE_FATAL, tote_write_header(a.get(), e.get()));
  EXPECT_EQ(TOTE_FATAL, tote_write_data(a.get(), "x", 1));
  EXPECT_EQ(TOTE_FATAL, tote_write_finish_entry(a.get()));
  // Nothing was opened, so close has no trailer to write and reports success, although the calls
  // before it were fatal.
  EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
  EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));  // a second close does nothing
}

TEST(WriteCore, WriteFailureStopsTheHandle) {
  Capture capture;
  capture.fail_after_calls = 0;
  Handle a = open_capture(capture, TOTE_FORMAT_TAR_USTAR, 1, 512);
  Entry e = make_file("f", 4096);
  // The header is held in the 512-byte block; the data forces it out.
  ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), e.get()));
  std::string data(4096, 'd');
  EXPECT_EQ(TOTE_FATAL, tote_write_data(a.get(), data.data(), data.size()));
  EXPECT_EQ(TOTE_FATAL, tote_write_header(a.get(), e.get()));
  // Here the sink did open and then failed, so close reports the failure, in contrast to the
  // handle whose open failed.
  EXPECT_EQ(TOTE_FATAL, tote_write_close(a.get()));
}

namespace {

// Derives from the private data base so that the handle can own it as format data. It only borrows
// the flag, which must outlive the handle.
struct FakeFormat : tote_write_private_data {
  bool* destroyed;
  explicit FakeFormat(bool* flag) : destroyed(flag) {}
};

// Set by fake_destroy and read by OptionsRouting: true if the handle's format operations were
// already null when destroy was called.
bool g_ops_cleared_at_destroy = false;

// Takes the key "x" with any value. TOTE_WARN means the key was not understood, and the caller
// turns that into its own message.
int fake_options(tote_write*, const char* key, const char*) {
  return std::strcmp(key, "x") == 0 ? TOTE_OK : TOTE_WARN;
}

// The cast relies on install_fake having stored a FakeFormat. The flag is set through that state,
// so this must happen before the reset frees it.
int fake_destroy(tote_write* a) {
  g_ops_cleared_at_destroy = a->format.write_header == nullptr && a->format.destroy == nullptr;
  auto* state = static_cast<FakeFormat*>(a->format.format_data.get());
  *state->destroyed = true;
  a->format.format_data.reset();
  return TOTE_OK;
}

void install_fake(tote* handle, bool* destroyed) {
  tote_write* a = tote_write_cast(handle);
  // The previous format has to go first; the fields are then filled in for the fake one.
  __tote_write_replace_format(a);
  a->format.format_data = std::make_unique<FakeFormat>(destroyed);
  a->format.format_name = "fake";
  a->format.options = fake_options;
  a->format.destroy = fake_destroy;
  a->format.write_header = [](tote_write*, tote_entry*) { return TOTE_OK; };
}

}  // namespace

TEST(WriteCore, OptionsRouting) {
  // Declared before the handle, so the flag still exists whenever the fake format is destroyed.
  bool destroyed = false;
  Handle a(tote_write_new());
  install_fake(a.get(), &destroyed);
  // Understood by the format though the uncompressed stage rejects it.
  EXPECT_EQ(TOTE_OK, tote_write_set_options(a.get(), "x"));
  EXPECT_EQ(TOTE_OK, tote_write_set_options(a.get(), "fake:x"));
  EXPECT_EQ(TOTE_WARN, tote_write_set_options(a.get(), "y"));
  EXPECT_EQ(TOTE_WARN, tote_write_set_format_options(a.get(), "y"));
  EXPECT_STREQ("Unsupported option ``y''", tote_error_string(a.get()));
  EXPECT_EQ(TOTE_WARN, tote_write_set_format_options(a.get(), "=x"));
  EXPECT_STREQ("Malformed options string.", tote_error_string(a.get()));
  // This call asks only the compression stage, and the uncompressed one takes no options.
  EXPECT_EQ(TOTE_WARN, tote_write_set_compressor_options(a.get(), "level=3"));
  EXPECT_STREQ("Unsupported option ``level=3''", tote_error_string(a.get()));
  // The combined call goes item by item: each must be taken by the module
  // it names (or, without one, by the format or the stage); a module that
  // exists but is not in use is passed over.
  struct {
    const char *options;
    int status;
    const char *message;
  } combined[] = {
      {"x,fake:x", TOTE_OK, ""},
      {"x,gzip:compression-level=1,xz:threads=2", TOTE_OK, ""},
      {"x,fake:y", TOTE_WARN, "Undefined option: fake:y"},
      {"nosuch:x", TOTE_WARN, "Undefined option: nosuch:x"},
      {"!y=", TOTE_WARN, "Malformed options string."},
      {"x,,x", TOTE_WARN, "Malformed options string."},
  };
  for (const auto &c : combined) {
    EXPECT_EQ(c.status, tote_write_set_options(a.get(), c.options)) << c.options;
    // The message is compared only after a warning, since the table gives no meaningful text for
    // the successful cases.
    if (c.status != TOTE_OK) {
      EXPECT_STREQ(c.message, tote_error_string(a.get())) << c.options;
    }
  }

  // A format without an options operation ignores any string.
  tote_write_set_format_ustar(a.get());
  EXPECT_TRUE(destroyed);
  // With the operations cleared beforehand, a destroy operation cannot be entered a second time
  // through the handle.
  EXPECT_TRUE(g_ops_cleared_at_destroy);
  EXPECT_EQ(TOTE_OK, tote_write_set_format_options(a.get(), "anything=1,!other"));
}

TEST(WriteCore, FormatSelection) {
  Handle a(tote_write_new());
  struct Case {
    int code;
    int expected_code;
    const char* expected_name;
  } cases[] = {
      {TOTE_FORMAT_TAR, TOTE_FORMAT_TAR_PAX_RESTRICTED, "restricted POSIX pax interchange"},
      {TOTE_FORMAT_TAR_USTAR, TOTE_FORMAT_TAR_USTAR, "POSIX ustar"},
      {TOTE_FORMAT_TAR_PAX_INTERCHANGE, TOTE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
      {TOTE_FORMAT_TAR_PAX_RESTRICTED, TOTE_FORMAT_TAR_PAX_RESTRICTED,
       "restricted POSIX pax interchange"},
  };
  // All cases share one handle, so each selection also has to replace the format chosen before it.
  // The general tar code resolves to restricted pax.
  for (const Case& c : cases) {
    EXPECT_EQ(TOTE_OK, tote_write_set_format(a.get(), c.code));
    EXPECT_EQ(c.expected_code, tote_format(a.get()));
    EXPECT_STREQ(c.expected_name, tote_format_name(a.get()));
  }
  EXPECT_EQ(TOTE_FATAL, tote_write_set_format(a.get(), TOTE_FORMAT_AR_GNU));
  EXPECT_STREQ("No such format", tote_error_string(a.get()));
  tote_clear_error(a.get());

  EXPECT_EQ(TOTE_OK, tote_write_set_format_by_name(a.get(), "ustar"));
  EXPECT_EQ(TOTE_FORMAT_TAR_USTAR, tote_format(a.get()));
  EXPECT_EQ(TOTE_OK, tote_write_set_format_by_name(a.get(), "posix"));
  EXPECT_EQ(TOTE_FORMAT_TAR_PAX_INTERCHANGE, tote_format(a.get()));
  // Names are matched with their case, so "USTAR" is unknown although "ustar" was accepted above.
  EXPECT_EQ(TOTE_FATAL, tote_write_set_format_by_name(a.get(), "USTAR"));
  EXPECT_STREQ("No such format 'USTAR'", tote_error_string(a.get()));

  // Every listed name is either available or refused with a message.
  for (const char* name : {"ar", "arbsd", "argnu", "arsvr4", "cpio", "mtree", "newc", "odc",
                           "pax", "posix", "shar", "shardump", "ustar", "zip"}) {
    Handle h(tote_write_new());
    tote_clear_error(h.get());
    int status = tote_write_set_format_by_name(h.get(), name);
    // Both outcomes are allowed, so the test holds whichever formats are built in. The "not
    // supported" text sets a known name apart from an unknown one, which gets "No such format".
    if (status != TOTE_OK) {
      EXPECT_EQ(TOTE_FATAL, status) << name;
      EXPECT_NE(nullptr, std::strstr(tote_error_string(h.get()), "not supported")) << name;
    }
  }
}

TEST(WriteCore, CompressionSelection) {
  Handle a(tote_write_new());
  EXPECT_EQ(TOTE_OK, tote_write_set_compression_by_name(a.get(), "none"));
  EXPECT_EQ(TOTE_FATAL, tote_write_set_compression_by_name(a.get(), "lzip"));
  EXPECT_STREQ("No such compression 'lzip'", tote_error_string(a.get()));
  for (const char* name : {"gzip", "bzip2", "compress", "lzma", "xz", "zstd", "lz4"}) {
    Handle h(tote_write_new());
    int status = tote_write_set_compression_by_name(h.get(), name);
    // As with formats, a listed name may be unavailable, but it must then say so and not be
    // reported as unknown like "lzip".
    if (status != TOTE_OK) {
      EXPECT_EQ(TOTE_FATAL, status) << name;
      EXPECT_NE(nullptr, std::strstr(tote_error_string(h.get()), "not supported")) << name;
    }
  }
}

TEST(WriteCore, CloseRightAfterOpenWritesTrailerOnly) {
  Capture capture;
  Handle a = open_capture(capture, TOTE_FORMAT_TAR_PAX_RESTRICTED, 0);
  EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
  EXPECT_EQ(std::string(10240, '\0'), capture.bytes);
}

TEST(WriteSinks, DescriptorSinkSurvivesInterruptedWrites) {
  // A timer interrupts the blocking writes to a slowly drained pipe, so
  // the sink sees both EINTR and partial writes; every byte still arrives.
  struct sigaction action {};
  // The handler does nothing but must exist: by default SIGALRM ends the process, and an ignored
  // signal would interrupt no write.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  // With SA_RESTART the kernel would resume a blocked write by itself and the sink would never see
  // EINTR.
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction saved;
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &saved));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));

  sigset_t alarm_only, previous;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  // A new thread inherits the signal mask, so blocking SIGALRM around its creation keeps the
  // alarms away from the reader and on the writing thread.
  pthread_sigmask(SIG_BLOCK, &alarm_only, &previous);
  std::string received;
  std::thread reader([&] {
    char buf[1500];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<size_t>(n));
      // Small reads with a pause after each keep the pipe full, so the writer is usually blocked
      // when the timer fires.
      usleep(50);
    }
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  struct itimerval timer {};
  timer.it_interval.tv_usec = 200;
  timer.it_value.tv_usec = 200;
  // The descriptor is set and the count cleared before the timer starts, so that no interruption
  // is missed.
  watched_descriptor = fds[1];
  interrupted_writes = 0;
  setitimer(ITIMER_REAL, &timer, nullptr);
  const size_t size = 3 << 20;
  std::string data(size, '\0');
  // A period of 251 shares no factor with power-of-two block sizes, so a lost, repeated or swapped
  // block changes the data.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
  {
    Handle a(tote_write_new());
    tote_write_set_format_ustar(a.get());
    tote_write_set_bytes_per_block(a.get(), 1 << 20);
    ASSERT_EQ(TOTE_OK, tote_write_open_fd(a.get(), fds[1]));
    Entry e = make_file("big", static_cast<int64_t>(size));
    ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), e.get()));
    EXPECT_EQ(static_cast<ssize_t>(size), tote_write_data(a.get(), data.data(), size));
    EXPECT_EQ(TOTE_OK, tote_write_close(a.get())) << tote_error_string(a.get());
  }
  // A zeroed timer disarms the alarm. This has to precede restoring the old SIGALRM action, which
  // a late alarm could otherwise trigger.
  timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  watched_descriptor = -1;
  EXPECT_GT(interrupted_writes.load(), 0) << "no write was interrupted";
  // Closing the last write end gives the reader its end of file; joining before this would wait
  // forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  sigaction(SIGALRM, &saved, nullptr);
  // Header, 3145728 data bytes and trailer come to 3147264, just over three blocks, so the output
  // is padded to four.
  ASSERT_EQ(4u << 20, received.size());  // FIFO: full 1 MiB blocks
  auto members = parse_tar(received);
  ASSERT_EQ(1u, members.size());
  // Compared as a plain truth value, so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(members[0].data == data);
}
