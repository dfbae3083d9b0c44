// Decode-ahead on worker threads and the read side's thread count.  The
// same compressed input, intact, cut short or damaged, must give the same
// decoded bytes, the same status and the same message with threads=1
// (the filter on the caller's thread) as with several threads; the client
// callbacks must run on the caller's thread only; a handle must close and
// free cleanly in every state while workers run.  Inputs are made by the
// peers: gzip, multi-stream bzip2 (bzip2 outputs concatenated), xz -T4
// with small blocks, lzma-alone, compress and uuencode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filters_read_support.h"

using tote_test::TempDir;

namespace {

// Text with some structure and some noise, so every codec has work.
std::string sample(size_t size, uint32_t seed) {
  std::string s;
  s.reserve(size);
  uint32_t x = seed;
  while (s.size() < size) {
    x = x * 1664525u + 1013904223u;
    if ((x >> 28) < 9) {
      s += "record " + std::to_string(x % 100000) + " of the sample; ";
    } else {
      for (int i = 0; i < 24; i++) {
        x = x * 1664525u + 1013904223u;
        s.push_back(static_cast<char>(x >> 24));
      }
    }
  }
  s.resize(size);
  return s;
}

struct Peer {
  const char *name;
  const char *program;   // must be on PATH
  const char *command;   // reads in.bin in the fixture directory, writes stdout
};

const Peer kPeers[] = {
    {"gzip", "gzip", "gzip -6 -c in.bin"},
    {"gzip-members", "gzip",
     "head -c 1500000 in.bin | gzip -c; tail -c +1500001 in.bin | gzip -1 -c"},
    {"bzip2-streams", "bzip2",
     "split -b 900k in.bin part. && for p in part.*; do bzip2 -c $p; done; rm -f part.*"},
    {"xz-blocks", "xz", "xz -T4 --block-size=256KiB -c in.bin"},
    {"xz-one-block", "xz", "xz -T1 -c in.bin"},
    {"lzma", "xz", "xz --format=lzma -c in.bin"},
    {"compress", "compress", "compress -c in.bin"},
    {"uu", "uuencode", "uuencode in.bin in.bin"},
    {"zstd-frames", "zstd",
     "head -c 1500000 in.bin | zstd -q -c; tail -c +1500001 in.bin | zstd -q -19 -c"},
    {"lz4-small-blocks", "lz4", "lz4 -q -B4 -c in.bin"},
    {"lz4-legacy", "lz4", "lz4 -q -l -c in.bin"},
};

struct Input {
  TempDir dir;
  std::string plain;

  explicit Input(size_t size) : plain(sample(size, 7)) {
    tote_test::write_file(dir / "in.bin", plain);
  }
  std::string make(const char *command) {
    tote_test::RunOptions options;
    options.cwd = dir.path();
    auto r = tote_test::sh(command, options);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
  }
};

auto with_threads(const std::string &options) {
  return [options](struct tote *a) {
    tote_read_support_compression_all(a);
    ASSERT_EQ(tote_read_set_filter_options(a, options.c_str()), TOTE_OK);
  };
}

void expect_same(const filters_test::RawResult &one, const filters_test::RawResult &many,
                 const std::string &what) {
  EXPECT_EQ(one.status, many.status) << what;
  EXPECT_EQ(one.error, many.error) << what;
  EXPECT_EQ(one.compression, many.compression) << what;
  EXPECT_EQ(one.output.size(), many.output.size()) << what;
  EXPECT_TRUE(one.output == many.output) << what << ": decoded bytes differ";
}

// Intact, truncated and damaged inputs from every peer, decoded with one
// thread and with several, handed out in large and in tiny client blocks.
TEST(ThreadDecode, SameBytesStatusesAndMessagesAsOneThread) {
  Input input(1600000);
  for (const Peer &peer : kPeers) {
    if (!tote_test::have_program(peer.program)) {
      ADD_FAILURE() << "peer missing: " << peer.program;
      continue;
    }
    const std::string packed = input.make(peer.command);
    ASSERT_GT(packed.size(), 1000u) << peer.name;

    struct Variant {
      const char *kind;
      std::string bytes;
    };
    std::vector<Variant> variants;
    variants.push_back({"intact", packed});
    variants.push_back({"cut at 60%", packed.substr(0, packed.size() * 6 / 10)});
    variants.push_back({"trailer cut", packed.substr(0, packed.size() - 3)});
    std::string damaged = packed;
    for (size_t at = damaged.size() / 2; at < damaged.size() / 2 + 64; at++) damaged[at] ^= 0x5A;
    variants.push_back({"damaged", damaged});

    for (const Variant &v : variants) {
      const std::string what = std::string(peer.name) + ", " + v.kind;
      auto one = filters_test::decode_raw(v.bytes, with_threads("threads=1"), 65536);
      if (std::string(v.kind) == "intact") {
        EXPECT_EQ(one.status, TOTE_OK) << what << ": " << one.error;
        EXPECT_TRUE(one.output == input.plain) << what;
      } else if (std::string(peer.name) != "compress" &&
                 std::string(peer.name) != "lz4-legacy") {  // no check to fail
        EXPECT_NE(one.status, TOTE_OK) << what;
      }
      for (const char *options : {"threads=4", "threads=0"}) {
        auto many = filters_test::decode_raw(v.bytes, with_threads(options), 65536);
        expect_same(one, many, what + " with '" + options + "'");
      }
    }
  }
}

// Tiny client blocks make the caller gather input for the worker; a cut
// stream then fails at the same byte as on one thread.
TEST(ThreadDecode, TinyClientBlocks) {
  Input input(300000);
  for (const char *command : {"gzip -c in.bin", "xz -T2 --block-size=64KiB -c in.bin",
                              "bzip2 -c in.bin"}) {
    const std::string packed = input.make(command);
    for (const std::string &bytes : {packed, packed.substr(0, packed.size() / 2)}) {
      auto one = filters_test::decode_raw(bytes, with_threads("threads=1"), 7);
      auto many = filters_test::decode_raw(bytes, with_threads("threads=3"), 7);
      expect_same(one, many, command);
    }
  }
}

// A tar of many small files inside each compressor: every entry and the
// final status are those of the single-threaded read.
TEST(ThreadDecode, ArchivesReadAsOnOneThread) {
  filters_test::TarFixture fixture;
  for (const char *command : {"gzip -c x.tar", "bzip2 -c x.tar", "xz -T3 --block-size=32KiB -c x.tar",
                              "gzip -c x.tar | head -c 20000"}) {
    const std::string packed = fixture.make(command);
    auto one = filters_test::read_all(packed, 10240, with_threads("threads=1"));
    auto many = filters_test::read_all(packed, 10240, with_threads("threads=5"));
    EXPECT_EQ(one.status, many.status) << command;
    EXPECT_EQ(one.error, many.error) << command;
    EXPECT_EQ(one.entries, many.entries) << command;
  }
}

// Input of many bzip2 streams is decoded stream by stream in parallel;
// whatever sits between, inside or after the streams, the bytes, status
// and message are those of decoding them in sequence.
TEST(ThreadBzip2Streams, PiecesDecodeAsInSequence) {
  Input input(1200000);
  // 24 streams of 50000 bytes, one stream of incompressible bytes longer
  // than a piece may be, and an empty stream.
  const std::string first = input.make(
      "head -c 600000 in.bin | split -b 50000 - p. && for p in p.*; do bzip2 -c $p; done; rm p.*");
  const std::string second = input.make(
      "tail -c +600001 in.bin | split -b 50000 - p. && for p in p.*; do bzip2 -c $p; done; rm p.*");
  const std::string streams = first + second;
  const std::string big = input.make("head -c 2600000 /dev/urandom | bzip2 -9 -c");
  const std::string empty = input.make("printf '' | bzip2 -c");
  const size_t half = streams.size() / 2;
  // The start of a stream that is not one.
  const std::string fake = std::string("BZh91AY&SY") + std::string(40, '\x55');

  struct Case {
    const char *name;
    std::string bytes;
    bool clean;
  };
  std::string damaged = streams;
  for (size_t i = half; i < half + 32; i++) damaged[i] = static_cast<char>(damaged[i] ^ 0x21);
  const Case cases[] = {
      {"streams", streams, true},
      {"with a long and an empty stream",
       first + empty + big + second, true},
      {"zero padding after", streams + std::string(3000, '\0'), true},
      {"a false stream start after", streams + fake, false},
      {"a false stream start between", first + fake + second, false},
      {"damaged in the middle", damaged, false},
      {"cut in the middle", streams.substr(0, half), false},
  };
  for (const Case &c : cases) {
    auto one = filters_test::decode_raw(c.bytes, with_threads("threads=1"), 65536);
    EXPECT_EQ(one.status == TOTE_OK, c.clean) << c.name << ": " << one.error;
    for (const char *options : {"threads=2", "threads=6"}) {
      for (size_t read_size : {size_t{65536}, size_t{1000}}) {
        auto many = filters_test::decode_raw(c.bytes, with_threads(options), read_size);
        expect_same(one, many, std::string(c.name) + " with " + options);
      }
    }
  }
}

// quill lists and extracts cut and damaged compressed archives with the
// same output, messages and exit status whatever the thread count.
TEST(ThreadDecode, QuillReportsAsOnOneThread) {
  filters_test::TarFixture fixture;
  for (const char *command : {"gzip -c x.tar", "bzip2 -c x.tar", "xz -T2 --block-size=16KiB -c x.tar"}) {
    const std::string packed = fixture.make(command);
    std::string damaged = packed;
    for (size_t i = packed.size() / 2; i < packed.size() / 2 + 16; i++) damaged[i] ^= 0x3C;
    for (const std::string &bytes : {packed.substr(0, packed.size() * 2 / 3), damaged}) {
      tote_test::write_file(fixture.dir / "bad.tar.x", bytes);
      for (const char *mode : {"-tvf", "-xf"}) {
        std::vector<tote_test::RunResult> results;
        for (const char *threads : {"threads=1", "threads=4"}) {
          const std::string out = fixture.dir / (std::string("out-") + threads);
          tote_test::sh("rm -rf " + tote_test::shell_quote(out) + " && mkdir " +
                        tote_test::shell_quote(out));
          results.push_back(tote_test::run({tote_test::quill_path(), "--options", threads, mode,
                                            fixture.dir / "bad.tar.x", "-C", out}));
        }
        EXPECT_NE(results[0].status, 0) << command << " " << mode;
        EXPECT_EQ(results[0].status, results[1].status) << command << " " << mode;
        EXPECT_EQ(results[0].out, results[1].out) << command << " " << mode;
        EXPECT_EQ(results[0].err, results[1].err) << command << " " << mode;
        if (std::string(mode) == "-xf") {
          EXPECT_EQ(tote_test::sh("diff -r " + fixture.dir / "out-threads=1" + " " +
                                  fixture.dir / "out-threads=4")
                        .status,
                    0)
              << command;
        }
      }
    }
  }
}

// Every client callback runs on the thread that uses the handle.  The
// source reuses one buffer, as a descriptor source does, so a stage that
// keeps pointing into an old block reads garbage.
struct ThreadCheckingSource {
  std::string bytes;
  size_t at = 0;
  char buffer[4096];
  std::thread::id caller = std::this_thread::get_id();
  int off_thread_calls = 0;
  int reads = 0;

  void check() {
    if (std::this_thread::get_id() != caller) off_thread_calls++;
  }
  static int open(struct tote *, void *self) {
    static_cast<ThreadCheckingSource *>(self)->check();
    return TOTE_OK;
  }
  static ssize_t read(struct tote *, void *self, const void **block) {
    auto *s = static_cast<ThreadCheckingSource *>(self);
    s->check();
    s->reads++;
    size_t n = std::min<size_t>(sizeof s->buffer, s->bytes.size() - s->at);
    std::memcpy(s->buffer, s->bytes.data() + s->at, n);
    std::memset(s->buffer + n, 0xEE, sizeof s->buffer - n);
    *block = s->buffer;
    s->at += n;
    return static_cast<ssize_t>(n);
  }
  static int64_t skip(struct tote *, void *self, int64_t) {
    static_cast<ThreadCheckingSource *>(self)->check();
    return 0;
  }
  static int close(struct tote *, void *self) {
    static_cast<ThreadCheckingSource *>(self)->check();
    return TOTE_OK;
  }
};

TEST(ThreadDecode, ClientCallbacksStayOnTheCallersThread) {
  Input input(2 << 20);
  for (const char *command : {"gzip -c in.bin", "xz -T2 --block-size=128KiB -c in.bin",
                              "bzip2 -c in.bin | uuencode x", "compress -c in.bin",
                              "split -b 500k in.bin p. && for p in p.*; do bzip2 -c $p; done; rm p.*"}) {
    ThreadCheckingSource source;
    source.bytes = input.make(command);
    struct tote *a = tote_read_new();
    tote_read_support_compression_all(a);
    tote_read_support_format_all(a);
    ASSERT_EQ(tote_read_set_filter_options(a, "threads=4"), TOTE_OK);
    // Raw data: the decoded stream is read to its end through the chain.
    tote_read_support_format_empty(a);
    ASSERT_EQ(tote_read_open2(a, &source, ThreadCheckingSource::open, ThreadCheckingSource::read,
                              ThreadCheckingSource::skip, ThreadCheckingSource::close),
              TOTE_OK)
        << tote_error_string(a);
    auto *top = static_cast<tote_read *>(a)->filter;
    std::string out;
    for (;;) {
      ssize_t avail = 0;
      const void *p = __tote_read_filter_ahead(top, 1, &avail);
      if (p == nullptr) break;
      out.append(static_cast<const char *>(p), avail);
      __tote_read_filter_consume(top, avail);
    }
    EXPECT_TRUE(out == input.plain) << command;
    EXPECT_EQ(tote_read_finish(a), TOTE_OK);
    EXPECT_GT(source.reads, 1) << command;
    EXPECT_EQ(source.off_thread_calls, 0) << command;
  }
}

// Closing and freeing with workers in every state: never read past open,
// stopped after one entry (workers blocked on full queues), failed, at the
// end; freeing without a close.  A hang or a leak fails the run.
TEST(ThreadDecode, CloseAndFreeInEveryState) {
  Input input(6 << 20);
  const std::string packed = input.make("gzip -1 -c in.bin");
  filters_test::TarFixture fixture;
  const std::string tgz = fixture.make("gzip -c x.tar");
  const std::string cut = packed.substr(0, packed.size() / 3);

  for (int how = 0; how < 6; how++) {
    struct tote *a = tote_read_new();
    tote_read_support_compression_all(a);
    tote_read_support_format_all(a);
    tote_read_support_format_empty(a);
    ASSERT_EQ(tote_read_set_filter_options(a, "threads=4"), TOTE_OK);
    const std::string &bytes = how == 2 ? tgz : how == 3 ? cut : packed;
    ASSERT_EQ(tote_read_open_memory2(a, bytes.data(), bytes.size(), 8192), TOTE_OK);
    auto *top = static_cast<tote_read *>(a)->filter;
    switch (how) {
      case 0:  // opened, nothing more
        EXPECT_EQ(tote_read_close(a), TOTE_OK);
        break;
      case 1: {  // part of the stream read, queues full behind it
        ssize_t avail = 0;
        ASSERT_NE(__tote_read_filter_ahead(top, 100000, &avail), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(tote_read_close(a), TOTE_OK);
        break;
      }
      case 2: {  // a reader that stops after the first entry
        struct tote_entry *entry = nullptr;
        ASSERT_EQ(tote_read_next_header(a, &entry), TOTE_OK);
        EXPECT_EQ(tote_read_close(a), TOTE_OK);
        break;
      }
      case 3: {  // the stream failed
        ssize_t avail = 0;
        while (__tote_read_filter_ahead(top, 1, &avail) != nullptr)
          __tote_read_filter_consume(top, avail);
        EXPECT_LT(avail, 0);
        EXPECT_STREQ(tote_error_string(a), "Truncated gzip input");
        tote_read_close(a);
        break;
      }
      case 4: {  // read to the end
        ssize_t avail = 0;
        while (__tote_read_filter_ahead(top, 1, &avail) != nullptr)
          __tote_read_filter_consume(top, avail);
        EXPECT_EQ(avail, 0);
        EXPECT_EQ(tote_read_close(a), TOTE_OK);
        break;
      }
      default:  // freed without a close, mid-stream
      {
        ssize_t avail = 0;
        ASSERT_NE(__tote_read_filter_ahead(top, 50000, &avail), nullptr);
        break;
      }
    }
    tote_read_finish(a);
  }

  // Options given, never opened.
  struct tote *a = tote_read_new();
  tote_read_support_compression_all(a);
  EXPECT_EQ(tote_read_set_filter_options(a, "threads=3"), TOTE_OK);
  tote_read_finish(a);
}

// The count given before open reaches each stage by its module name;
// "threads=1" leaves the filter on the caller's thread.
TEST(ThreadDecode, OptionsBeforeOpenReachTheStage) {
  Input input(100000);
  const std::string packed = input.make("gzip -c in.bin");
  auto top_read = [&](const char *options) {
    struct tote *a = tote_read_new();
    tote_read_support_compression_all(a);
    tote_read_support_format_empty(a);
    EXPECT_EQ(tote_read_set_filter_options(a, options), TOTE_OK) << options;
    EXPECT_EQ(tote_read_open_memory(a, packed.data(), packed.size()), TOTE_OK);
    auto *read = static_cast<tote_read *>(a)->filter->read;
    tote_read_finish(a);
    return read;
  };
  const auto single = top_read("threads=1");
  EXPECT_EQ(top_read("gzip:threads=1"), single);
  EXPECT_EQ(top_read("threads=4,gzip:threads=1"), single);
  EXPECT_NE(top_read("threads=4"), single);
  EXPECT_NE(top_read("xz:threads=1,threads=2"), single);
  EXPECT_NE(top_read("bzip2:threads=1"), single);

  struct Bad {
    const char *options;
    const char *message;
  };
  for (const Bad &bad : {Bad{"threads=many", "Illegal value for threads option"},
                         Bad{"threads=-2", "Illegal value for threads option"},
                         Bad{"xz:threads=2x", "Illegal value for threads option"},
                         Bad{"gzip:threads=", "Illegal format options."}}) {
    struct tote *a = tote_read_new();
    tote_read_support_compression_all(a);
    EXPECT_EQ(tote_read_set_filter_options(a, bad.options), TOTE_WARN) << bad.options;
    EXPECT_STREQ(tote_error_string(a), bad.message) << bad.options;
    tote_read_finish(a);
  }
}

}  // namespace
