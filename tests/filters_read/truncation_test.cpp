// Compressed archives cut short.  Every prefix of a small compressed tar
// is read with all filters and formats registered: each entry whose bytes
// were decoded before the cut is returned whole, and the run ends with an
// error (never a clean status), also when only the compressor's trailer
// is missing.  The tools list or extract what is complete and exit 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "filters_read_support.h"

using filters_test::decode_raw;
using filters_test::Entries;
using tote_test::TempDir;

namespace {

struct TarMember {
  std::string name;
  std::string data;
  size_t header = 0;    // offset of the member's header in the tar
  size_t data_end = 0;  // offset in the tar just past the member's data
};

// Three small text files tarred by GNU tar (ustar, default blocking).
struct SmallTar {
  TempDir dir;
  std::vector<TarMember> members;
  size_t end_marker = 0;  // offset of the first end-of-archive block
  std::string tar;

  SmallTar() {
    tote_test::sh("mkdir -p " + dir / "src");
    size_t offset = 0;
    for (int f = 0; f < 3; f++) {
      std::string text;
      for (int i = 0; text.size() < 3000; i++)
        text += "file " + std::to_string(f) + " line " + std::to_string(i * (f + 7)) + "\n";
      TarMember m{"f" + std::to_string(f), text, offset, 0};
      offset += 512;
      m.data_end = offset + text.size();
      offset += (text.size() + 511) / 512 * 512;
      tote_test::write_file(dir / ("src/" + m.name), text);
      members.push_back(m);
    }
    end_marker = offset;
    auto r = tote_test::sh("tar --format=ustar -cf " + dir / "x.tar" + " -C " + dir / "src" +
                           " f0 f1 f2");
    EXPECT_EQ(r.status, 0) << r.err;
    tar = tote_test::read_file(dir / "x.tar");
  }

  std::string compressed(const std::string &command) {
    tote_test::RunOptions options;
    options.cwd = dir.path();
    auto r = tote_test::sh(command, options);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
  }
};

struct Outcome {
  int status = TOTE_OK;  // worst status of open, headers, data and close
  std::string error;     // text of the first failure
  Entries entries;
};

void note(Outcome &o, int status, struct tote *a) {
  if (status >= TOTE_OK || status == TOTE_EOF) return;
  if (o.status == TOTE_OK) o.error = tote_error_string(a);
  o.status = std::min(o.status, status);
}

// Reads every entry, then closes; the close result counts like any other.
Outcome read_through(const std::string &bytes, size_t read_size) {
  Outcome o;
  struct tote *a = tote_read_new();
  tote_read_support_compression_all(a);
  tote_read_support_format_all(a);
  int r = tote_read_open_memory2(a, bytes.data(), bytes.size(), read_size);
  if (r != TOTE_OK) {
    note(o, r, a);
    tote_read_finish(a);
    return o;
  }
  for (;;) {
    struct tote_entry *entry = nullptr;
    r = tote_read_next_header(a, &entry);
    if (r == TOTE_EOF) break;
    note(o, r, a);
    if (r < TOTE_WARN) break;
    std::string data;
    char buffer[4096];
    ssize_t got;
    while ((got = tote_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, got);
    o.entries.emplace_back(tote_entry_pathname(entry), data);
    if (got < 0) {
      note(o, static_cast<int>(got), a);
      break;
    }
  }
  note(o, tote_read_close(a), a);
  tote_read_finish(a);
  return o;
}

struct Compressor {
  const char *label;
  const char *command;
  const char *message;    // expected once the stream header is complete ("" = any)
  size_t header_length;   // bytes before which the stream is not recognised
  bool has_trailer;       // a cut stream is always detectable
};

const Compressor kCompressors[] = {
    {"gzip", "gzip -9 -c x.tar", "Truncated gzip input", 16, true},  // header names x.tar
    {"bzip2", "bzip2 -c x.tar", "Truncated bzip2 input", 14, true},
    {"xz", "xz -c x.tar", "Truncated xz input", 12, true},
    // .Z has no trailer: a cut after the tar's end block is undetectable.
    {"compress", "compress -c x.tar", "", 3, false},
    {"zstd", "zstd -q -c x.tar", "Truncated zstd input", 4, true},
    {"lz4", "lz4 -q -c x.tar", "Truncated lz4 input", 5, true},
    // A legacy lz4 frame has no end mark: a cut after a whole block is
    // undetectable.
    {"lz4_legacy", "lz4 -q -l -c x.tar", "Truncated lz4 input", 5, false},
};

class TruncatedArchive : public ::testing::TestWithParam<Compressor> {};

TEST_P(TruncatedArchive, EveryPrefixKeepsCompleteEntriesAndFails) {
  const Compressor &c = GetParam();
  SmallTar fixture;
  const std::string whole = fixture.compressed(c.command);
  ASSERT_GT(whole.size(), 100u);

  auto full = read_through(whole, 10240);
  ASSERT_EQ(full.status, TOTE_OK) << full.error;
  ASSERT_EQ(full.entries.size(), fixture.members.size());

  for (size_t cut = 1; cut < whole.size(); cut++) {
    const std::string prefix = whole.substr(0, cut);
    // What the decoder yields from this prefix, without any format.
    const size_t decoded = decode_raw(prefix).output.size();
    for (size_t read_size : {size_t{10240}, size_t{61}}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()) +
                   ", decoded " + std::to_string(decoded) + ", reads of " +
                   std::to_string(read_size));
      auto o = read_through(prefix, read_size);

      for (size_t i = 0; i < fixture.members.size(); i++) {
        const TarMember &m = fixture.members[i];
        if (m.data_end > decoded) {
          // Begun but cut: whatever was handed over is the start of it.
          if (i < o.entries.size()) {
            EXPECT_EQ(o.entries[i].first, m.name);
            EXPECT_EQ(o.entries[i].second, m.data.substr(0, o.entries[i].second.size()));
          }
          continue;
        }
        ASSERT_LT(i, o.entries.size()) << "complete member " << m.name << " lost: " << o.error;
        EXPECT_EQ(o.entries[i].first, m.name);
        EXPECT_EQ(o.entries[i].second, m.data) << m.name;
      }

      // Without a trailer, a cut that leaves an empty stream, the tar's
      // end block, or whole members only (a tar may end without its end
      // blocks) reads as a complete archive.
      bool looks_whole = decoded == 0 || decoded >= fixture.end_marker + 512;
      for (const TarMember &m : fixture.members) looks_whole |= decoded == m.header;
      if (!c.has_trailer && looks_whole) {
        if (decoded > 0) {
          EXPECT_EQ(o.status, TOTE_OK) << o.error;
        }
        continue;
      }
      ASSERT_LE(o.status, TOTE_WARN) << "a cut archive passed as complete";
      EXPECT_NE(o.error, "");
      EXPECT_NE(o.error, "(Empty error message)");
      if (c.message[0] != '\0' && cut >= c.header_length) {
        EXPECT_NE(o.error.find(c.message), std::string::npos) << o.error;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, TruncatedArchive, ::testing::ValuesIn(kCompressors),
                         [](const auto &info) { return std::string(info.param.label); });

// The tar end blocks are all there; only the gzip trailer is damaged or
// missing.  The data reads fine and the close reports the damage.
TEST(TruncatedArchive, DamagedTrailerIsReportedByClose) {
  SmallTar fixture;
  const std::string whole = fixture.compressed("gzip -c x.tar");
  std::string bad_crc = whole;
  bad_crc[bad_crc.size() - 8] ^= 0x40;
  struct Case {
    std::string bytes;
    const char *message;
  } cases[] = {{whole.substr(0, whole.size() - 4), "Truncated gzip input"},
               {whole.substr(0, whole.size() - 8), "Truncated gzip input"},
               {bad_crc, "gzip CRC mismatch"}};
  for (const Case &c : cases) {
    struct tote *a = tote_read_new();
    tote_read_support_compression_all(a);
    tote_read_support_format_all(a);
    ASSERT_EQ(tote_read_open_memory(a, c.bytes.data(), c.bytes.size()), TOTE_OK);
    struct tote_entry *entry;
    int count = 0;
    int r;
    while ((r = tote_read_next_header(a, &entry)) == TOTE_OK) count++;
    EXPECT_EQ(r, TOTE_EOF);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(tote_read_close(a), TOTE_FATAL);
    EXPECT_STREQ(tote_error_string(a), c.message);
    EXPECT_EQ(tote_read_finish(a), TOTE_OK);  // already closed
  }
}

// A client that stops before the end of the archive does not pay for
// decoding the rest, so the damaged trailer is never reached.
TEST(TruncatedArchive, EarlyCloseDoesNotDecodeTheRest) {
  SmallTar fixture;
  const std::string whole = fixture.compressed("gzip -c x.tar");
  const std::string cut = whole.substr(0, whole.size() - 4);
  struct tote *a = tote_read_new();
  tote_read_support_compression_all(a);
  tote_read_support_format_all(a);
  ASSERT_EQ(tote_read_open_memory(a, cut.data(), cut.size()), TOTE_OK);
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(a, &entry), TOTE_OK);
  EXPECT_EQ(tote_read_close(a), TOTE_OK) << tote_error_string(a);
  tote_read_finish(a);
}

// Bytes decoded before a failure stay readable through look-aheads that
// need no more than them; a look-ahead past them reports the failure,
// again on every later call.
TEST(TruncatedArchive, FailedStageServesItsBufferedBytes) {
  SmallTar fixture;
  const std::string whole = fixture.compressed("gzip -c x.tar");
  const std::string cut = whole.substr(0, whole.size() - 4);
  struct tote *a = tote_read_new();
  tote_read_support_compression_all(a);
  tote_read_support_format_tar(a);
  ASSERT_EQ(tote_read_open_memory(a, cut.data(), cut.size()), TOTE_OK);
  auto *r = static_cast<tote_read *>(a);
  ssize_t avail = 0;
  EXPECT_EQ(__tote_read_ahead(r, fixture.tar.size() + 1, &avail), nullptr);
  EXPECT_EQ(avail, TOTE_FATAL);
  EXPECT_STREQ(tote_error_string(a), "Truncated gzip input");
  const void *p = __tote_read_ahead(r, 512, &avail);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(static_cast<size_t>(avail), fixture.tar.size());
  EXPECT_EQ(std::string(static_cast<const char *>(p), avail), fixture.tar);
  EXPECT_EQ(__tote_read_skip(r, 10000), 10000);
  tote_clear_error(a);
  EXPECT_EQ(__tote_read_skip(r, fixture.tar.size()), TOTE_FATAL);
  EXPECT_STREQ(tote_error_string(a), "Truncated gzip input");
  tote_clear_error(a);
  EXPECT_EQ(__tote_read_ahead(r, 1, &avail), nullptr);
  EXPECT_EQ(avail, TOTE_FATAL);
  EXPECT_STREQ(tote_error_string(a), "Truncated gzip input");
  tote_read_finish(a);
}

// ---- The tools ---------------------------------------------------------------

// Three files of poorly compressible bytes (3 KB each by default), tarred
// and compressed.  With larger files the decoder meets the cut only after
// the tar's end blocks were handed over.
struct CliFixture {
  TempDir dir;
  std::vector<std::string> names{"f1", "f2", "f3"};

  explicit CliFixture(int file_size = 3072) {
    tote_test::sh("mkdir -p " + dir / "src" + " " + dir / "out");
    uint32_t x = 2024;
    for (const std::string &name : names) {
      std::string data;
      for (int i = 0; i < file_size; i++) {
        x = x * 1664525u + 1013904223u;
        data.push_back(static_cast<char>('!' + (x >> 24) % 90));
      }
      tote_test::write_file(dir / ("src/" + name), data);
    }
    auto r = tote_test::sh("tar -cf " + dir / "x.tar" + " -C " + dir / "src" + " f1 f2 f3");
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // The archive compressed by `command`, with its last `cut` bytes removed.
  std::string cut_archive(const std::string &command, size_t cut, const std::string &name) {
    tote_test::RunOptions options;
    options.cwd = dir.path();
    auto r = tote_test::sh(command + " < x.tar", options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(r.out.size(), cut);
    tote_test::write_file(dir / name, r.out.substr(0, r.out.size() - cut));
    return dir / name;
  }
};

struct CliCase {
  int file_size;
  const char *command;
  size_t cut;
  const char *message;
};

TEST(TruncatedArchiveCli, QuillListsCompleteEntriesAndFails) {
  const CliCase cases[] = {
      {3072, "gzip -c", 30, "Truncated gzip input"},
      {3072, "gzip -c", 4, "Truncated gzip input"},
      {3072, "bzip2 -c", 4, "Truncated bzip2 input"},
      {3072, "xz -c", 4, "Truncated xz input"},
      // Here the tar's end blocks are decoded well before the cut.
      {40000, "gzip -c", 4, "Truncated gzip input"},
      {40000, "xz -c", 4, "Truncated xz input"},
  };
  for (const CliCase &c : cases) {
    SCOPED_TRACE(std::string(c.command) + " cut " + std::to_string(c.cut) + ", files of " +
                 std::to_string(c.file_size));
    CliFixture f(c.file_size);
    std::string archive = f.cut_archive(c.command, c.cut, "cut.archive");
    auto r = tote_test::run({tote_test::quill_path(), "-tf", archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "f1\nf2\nf3\n");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;

    r = tote_test::run({tote_test::quill_path(), "-xf", archive, "-C", f.dir / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    for (const std::string &name : f.names)
      EXPECT_EQ(tote_test::read_file(f.dir / ("out/" + name)),
                tote_test::read_file(f.dir / ("src/" + name)))
          << name;
  }
}

TEST(TruncatedArchiveCli, QuillFastReadStopsWithoutDecodingTheRest) {
  CliFixture f;
  std::string archive = f.cut_archive("gzip -c", 4, "cut.tgz");
  auto r = tote_test::run({tote_test::quill_path(), "-qtf", archive, "f1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "f1\n");
}

TEST(TruncatedArchiveCli, WrenCopyInReportsTheTruncation) {
  CliFixture f;
  tote_test::RunOptions options;
  options.cwd = f.dir / "src";
  auto made = tote_test::sh("printf 'f1\\nf2\\nf3\\n' | cpio -o -H newc 2>/dev/null | gzip -c",
                            options);
  ASSERT_EQ(made.status, 0);
  for (size_t cut : {size_t{4}, size_t{30}}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    tote_test::sh("rm -rf " + f.dir / "out" + " && mkdir " + f.dir / "out");
    tote_test::RunOptions in;
    in.cwd = f.dir / "out";
    in.input = made.out.substr(0, made.out.size() - cut);
    auto r = tote_test::run({tote_test::wren_path(), "-i"}, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Truncated gzip input"), std::string::npos) << r.err;
    for (const std::string &name : f.names)
      EXPECT_EQ(tote_test::read_file(f.dir / ("out/" + name)),
                tote_test::read_file(f.dir / ("src/" + name)))
          << name;
    r = tote_test::run({tote_test::wren_path(), "-it"}, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "f1\nf2\nf3\n");
    EXPECT_NE(r.err.find("Truncated gzip input"), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// A client source that hands out `limit` bytes of `data` and then fails
// with a message of its own.
struct FailingSource {
  std::string data;
  size_t limit = 0;
  size_t at = 0;
};

ssize_t failing_read(struct tote *a, void *client, const void **buffer) {
  auto *source = static_cast<FailingSource *>(client);
  if (source->at >= source->limit) {
    tote_set_error(a, EIO, "Source went away at byte %d", static_cast<int>(source->at));
    return TOTE_FATAL;
  }
  size_t n = std::min<size_t>(4096, source->limit - source->at);
  *buffer = source->data.data() + source->at;
  source->at += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

// A source that fails in the middle of a compressed stream: whatever was
// decoded reaches the reader, and the failure is reported in the source's
// own words, not replaced by a decoder message.
TEST(TruncatedArchive, FailingSourceKeepsItsOwnMessage) {
  filters_test::TarFixture fixture;
  for (const char *compressor : {"gzip -c", "bzip2 -1 -c", "xz -c"}) {
    std::string compressed = fixture.make("head -c 1500000 /dev/urandom > big && tar -cf - big | " +
                                          std::string(compressor));
    for (size_t limit : {compressed.size() / 3, compressed.size() * 2 / 3}) {
      FailingSource source{compressed, limit - limit % 4096};
      struct tote *a = tote_read_new();
      tote_read_support_compression_all(a);
      tote_read_support_format_all(a);
      ASSERT_EQ(TOTE_OK, tote_read_open(a, &source, nullptr, failing_read, nullptr))
          << compressor << ": " << tote_error_string(a);
      int status = TOTE_OK;
      for (;;) {
        struct tote_entry *entry = nullptr;
        status = tote_read_next_header(a, &entry);
        if (status != TOTE_OK) break;
        char buffer[8192];
        ssize_t got;
        while ((got = tote_read_data(a, buffer, sizeof buffer)) > 0) {
        }
        if (got < 0) {
          status = static_cast<int>(got);
          break;
        }
      }
      EXPECT_EQ(TOTE_FATAL, status) << compressor << " cut at " << source.limit;
      EXPECT_EQ(EIO, tote_errno(a)) << compressor;
      EXPECT_EQ("Source went away at byte " + std::to_string(source.limit),
                std::string(tote_error_string(a)))
          << compressor;
      tote_read_finish(a);
    }
  }
}
