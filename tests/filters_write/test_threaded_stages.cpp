// The threaded gzip, bzip2 and xz stages and the zip writer's chunked
// deflate: the bytes are the same for 1, 2 and 7 threads, the peers read
// every threaded output, and a failing client or a closed pipe with
// workers running ends the way one thread does, without a hang.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "filters_write_util.h"

using namespace filters_write;
using tote_test::TempDir;
using tote_test::read_file;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::write_file;

namespace {

struct ThreadedStage {
  const char* name;
  int (*setter)(tote*);
  const char* level;         // compression-level option ("" = default)
  const char* test_command;  // peer integrity check, file appended
  const char* tar_option = "";  // GNU tar's option to read it ("": detected)
  bool python_reads = true;     // Python's tarfile has the codec
};

// Levels chosen so that small inputs still span many chunks or blocks:
// xz level 0 cuts 1 MiB blocks, bzip2 level 1 cuts 100 kB streams.
const ThreadedStage kThreadedStages[] = {
    {"gzip", tote_write_set_compression_gzip, "", "gzip -t"},
    {"bzip2", tote_write_set_compression_bzip2, "compression-level=1", "bzip2 -t"},
    {"xz", tote_write_set_compression_xz, "compression-level=0", "xz -t"},
    /* libzstd cuts jobs of a few MiB at level 1; lz4 makes 1 MiB frames. */
    {"zstd", tote_write_set_compression_zstd, "compression-level=1", "zstd -q -t", "--zstd", false},
    {"lz4", tote_write_set_compression_lz4, "", "lz4 -q -t", "-I lz4", false},
};

std::vector<Member> large_members() {
  return {
      {"a/text.txt", sample_data(3 * 1024 * 1024 + 12345, 5)},
      {"a/small", "tiny\n"},
      {"a/noise.bin", noise(700000, 11)},
      {"a/empty", ""},
  };
}

std::string options_for(const ThreadedStage& s, int threads) {
  std::string options = "threads=" + std::to_string(threads);
  if (s.level[0] != '\0') options += std::string(",") + s.level;
  return options;
}

// The stage's output with the given thread count; the gzip header's time
// field is cleared, as it is the one byte range that depends on the clock.
std::string threaded_output(const ThreadedStage& s, int threads,
                            const std::vector<Member>& members) {
  Sink sink;
  WriteSettings settings;
  settings.options = options_for(s, threads);
  EXPECT_EQ(write_members(sink, [&s](tote* a) { return s.setter(a); }, members, settings), TOTE_OK);
  if (std::string(s.name) == "gzip" && sink.bytes.size() >= 8) sink.bytes.replace(4, 4, 4, '\0');
  return sink.bytes;
}

class ThreadedStageTest : public ::testing::TestWithParam<ThreadedStage> {};

TEST_P(ThreadedStageTest, SameBytesForAnyThreadCountAndPeersReadThem) {
  const ThreadedStage& s = GetParam();
  const std::vector<Member> members = large_members();
  const std::string one = threaded_output(s, 1, members);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(threaded_output(s, 2, members), one);
  const std::string seven = threaded_output(s, 7, members);
  EXPECT_EQ(seven, one);
  EXPECT_EQ(read_members(seven), members);

  TempDir dir;
  const std::string file = dir / (std::string("out.tar.") + s.name);
  write_file(file, seven);
  EXPECT_EQ(sh(std::string(s.test_command) + " " + shell_quote(file)).status, 0);
  // The peers' tar readers: Python's module (through its gzip, bz2 and
  // lzma modules) and GNU tar.
  size_t total = 0;
  for (const Member& m : members) total += m.data.size();
  if (s.python_reads) {
  auto python = sh("python3 -c 'import sys, tarfile\n"
                   "t = tarfile.open(sys.argv[1])\n"
                   "print(sum(len(t.extractfile(m).read()) for m in t if m.isfile()))' " +
                   shell_quote(file));
  ASSERT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.out, std::to_string(total) + "\n");
  }
  const std::string out = dir / "x";
  ASSERT_EQ(sh("mkdir " + shell_quote(out) + " && tar " + s.tar_option + " -xf " + shell_quote(file) + " -C " +
               shell_quote(out)).status, 0);
  EXPECT_EQ(read_file(out + "/a/text.txt"), members[0].data);
  EXPECT_EQ(read_file(out + "/a/noise.bin"), members[2].data);
}

INSTANTIATE_TEST_SUITE_P(Stages, ThreadedStageTest, ::testing::ValuesIn(kThreadedStages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadedXz, OutputHasManyBlocks) {
  TempDir dir;
  const std::string file = dir / "out.xz";
  write_file(file, threaded_output(kThreadedStages[2], 3, large_members()));
  // Robot listing: "totals" streams blocks compressed uncompressed ...
  auto listing = sh("xz --robot -l " + shell_quote(file) + " | awk '$1 == \"totals\" {print $3}'");
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_GE(std::stoi(listing.out), 3);
}

TEST(ThreadedZip, LargeEntriesSameBytesAndPeersReadThem) {
  const std::vector<Member> members = {
      {"big.txt", sample_data(2 * 1024 * 1024 + 77, 9)},  // chunked on workers
      {"mid.bin", noise(600000, 3)},                        // chunked, hardly compressible
      {"small.txt", sample_data(1000, 2)},                  // one pass
      {"empty", ""},
  };
  auto zip_with = [&](int threads) {
    Sink sink;
    WriteSettings settings;
    settings.format_code = TOTE_FORMAT_ZIP;
    settings.options = "threads=" + std::to_string(threads);
    EXPECT_EQ(write_members(sink, tote_write_set_compression_none, members, settings), TOTE_OK);
    return sink.bytes;
  };
  const std::string one = zip_with(1);
  EXPECT_EQ(zip_with(2), one);
  const std::string seven = zip_with(7);
  EXPECT_EQ(seven, one);
  EXPECT_EQ(read_members(seven), members);

  TempDir dir;
  const std::string file = dir / "out.zip";
  write_file(file, seven);
  auto tested = sh("unzip -t " + shell_quote(file));
  EXPECT_EQ(tested.status, 0) << tested.out;
  write_file(dir / "big", members[0].data);
  auto python = sh("python3 -c 'import sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "print(z.read(\"big.txt\") == open(sys.argv[2], \"rb\").read())' " +
              shell_quote(file) + " " + shell_quote(dir / "big"));
  EXPECT_EQ(python.out, "True\n") << python.err;
}

// A client that refuses a write part of the way through: the first
// failure's message and the close status with workers running are those
// of one thread.  (The failing call may come later with workers, as they
// hold back output while compressing ahead: data for one thread may be
// close for several.)
TEST(ThreadedFailures, FailingClientEndsAsWithOneThread) {
  for (const ThreadedStage& s : kThreadedStages) {
    for (int fail_on : {0, 2}) {
      SCOPED_TRACE(std::string(s.name) + " failing on write " + std::to_string(fail_on));
      auto outcome = [&](int threads) {
        Sink sink;
        sink.fail_on_call = fail_on;
        WriteHandle a(tote_write_new());
        tote_write_set_format(a.get(), TOTE_FORMAT_TAR_USTAR);
        s.setter(a.get());
        EXPECT_EQ(tote_write_set_options(a.get(), options_for(s, threads).c_str()), TOTE_OK);
        tote_write_set_bytes_per_block(a.get(), 512);
        EXPECT_EQ(tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr), TOTE_OK);
        std::string first_failure;
        for (const Member& m : large_members()) {
          Entry e(tote_entry_new());
          tote_entry_copy_pathname(e.get(), m.name.c_str());
          tote_entry_set_filetype(e.get(), AE_IFREG);
          tote_entry_set_size(e.get(), static_cast<int64_t>(m.data.size()));
          if (tote_write_header(a.get(), e.get()) != TOTE_OK ||
              (!m.data.empty() && tote_write_data(a.get(), m.data.data(), m.data.size()) < 0)) {
            first_failure = tote_error_string(a.get());
            break;
          }
        }
        const int closed = tote_write_close(a.get());
        if (first_failure.empty()) first_failure = tote_error_string(a.get());
        return std::to_string(closed) + ": " + first_failure;
      };
      const std::string one = outcome(1);
      EXPECT_EQ(one, std::to_string(TOTE_FATAL) + ": Test sink refused the write");
      EXPECT_EQ(outcome(4), one);
    }
  }
}

// Handles with workers busy are finished (closed and freed in one call)
// after a header, in the middle of data and after a fatal error; nothing
// hangs or leaks.
TEST(ThreadedFailures, FreedInEveryState) {
  const std::string data = sample_data(2 * 1024 * 1024, 4);
  for (const ThreadedStage& s : kThreadedStages) {
    for (int stop_after : {0, 1, 2}) {
      SCOPED_TRACE(std::string(s.name) + " stop " + std::to_string(stop_after));
      Sink sink;
      if (stop_after == 2) sink.fail_on_call = 1;
      tote* a = tote_write_new();
      tote_write_set_format(a, TOTE_FORMAT_TAR_USTAR);
      s.setter(a);
      tote_write_set_options(a, options_for(s, 6).c_str());
      tote_write_set_bytes_per_block(a, 512);
      ASSERT_EQ(tote_write_open(a, &sink, nullptr, sink_write, nullptr), TOTE_OK);
      Entry e(tote_entry_new());
      tote_entry_copy_pathname(e.get(), "f");
      tote_entry_set_filetype(e.get(), AE_IFREG);
      tote_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
      tote_write_header(a, e.get());
      if (stop_after > 0) (void)tote_write_data(a, data.data(), data.size());
      EXPECT_EQ(tote_write_finish(a), stop_after == 2 ? TOTE_FATAL : TOTE_OK);
    }
  }
}

// SIGPIPE ignored: a pipe whose reader is gone fails the write with EPIPE
// while workers are running, and the handle still closes.
TEST(ThreadedFailures, ClosedPipeFailsWithEpipe) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  const std::string data = sample_data(3 * 1024 * 1024, 8);
  for (const ThreadedStage& s : kThreadedStages) {
    SCOPED_TRACE(s.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    WriteHandle a(tote_write_new());
    tote_write_set_format(a.get(), TOTE_FORMAT_TAR_USTAR);
    s.setter(a.get());
    tote_write_set_options(a.get(), options_for(s, 4).c_str());
    ASSERT_EQ(tote_write_open_fd(a.get(), fds[1]), TOTE_OK);
    Entry e(tote_entry_new());
    tote_entry_copy_pathname(e.get(), "f");
    tote_entry_set_filetype(e.get(), AE_IFREG);
    tote_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
    int status = tote_write_header(a.get(), e.get());
    if (status == TOTE_OK && tote_write_data(a.get(), data.data(), data.size()) < 0)
      status = TOTE_FATAL;
    if (status == TOTE_OK) status = tote_write_close(a.get());
    EXPECT_EQ(status, TOTE_FATAL);
    EXPECT_EQ(tote_errno(a.get()), EPIPE);
    close(fds[1]);
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ThreadedOptions, ThreadsOptionForms) {
  struct Case {
    const char* options;
    int expected;
  };
  const Case cases[] = {
      {"threads=3", TOTE_OK},        {"gzip:threads=0", TOTE_OK}, {"threads=x", TOTE_WARN},
      {"threads=99999", TOTE_WARN},  {"xz:threads=2", TOTE_OK},  // another module's: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    WriteHandle a(tote_write_new());
    tote_write_set_format(a.get(), TOTE_FORMAT_TAR_PAX_RESTRICTED);
    tote_write_set_compression_gzip(a.get());
    EXPECT_EQ(tote_write_set_compressor_options(a.get(), c.options), c.expected);
  }
}

// quill and wren hand --threads to the library; the peers read the result.
TEST(ThreadedCli, ThreadsOptionOfBothPrograms) {
  TempDir dir;
  const std::string src = dir / "src";
  ASSERT_EQ(sh("mkdir " + shell_quote(src)).status, 0);
  write_file(src + "/big.txt", sample_data(1500000, 12));
  write_file(src + "/small.txt", "small\n");
  for (const char* flag : {"-z", "-j", "-J"}) {
    SCOPED_TRACE(flag);
    const std::string archive = dir / "out.tar";
    auto made = tote_test::run({tote_test::quill_path(), "--threads", "3", std::string("-c") + (flag + 1) + "f",
                                archive, "-C", src, "."});
    ASSERT_EQ(made.status, 0) << made.err;
    auto listed = sh("tar -tf " + shell_quote(archive) + " | sort");
    EXPECT_EQ(listed.out, "./\n./big.txt\n./small.txt\n");
    auto ours = tote_test::run({tote_test::quill_path(), "--threads", "2", "-xOf", archive, "./big.txt"});
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.out, read_file(src + "/big.txt"));
  }
  tote_test::RunOptions options;
  options.input = "big.txt\nsmall.txt\n";
  options.cwd = src;
  auto wren = tote_test::run({tote_test::wren_path(), "--threads", "2", "-o", "-z"}, options);
  ASSERT_EQ(wren.status, 0) << wren.err;
  write_file(dir / "out.cpio.gz", wren.out);
  EXPECT_EQ(sh("gzip -dc " + shell_quote(dir / "out.cpio.gz") + " | cpio -it 2>/dev/null").out,
            "big.txt\nsmall.txt\n");
  auto bad = tote_test::run({tote_test::quill_path(), "--threads", "many", "-czf", dir / "x", src});
  EXPECT_EQ(bad.status, 1);
}

}  // namespace
