// Helpers for the decompression filter tests: a small tar made by GNU tar
// at test time, a reader that collects every entry of an archive held in
// memory through the library (all filters, all formats), and direct access
// to the bidders for checking which filter wins an input.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "read/tote_read_private.h"
#include "test_support.h"

namespace filters_test {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct ReadResult {
  int status = TOTE_OK;        // worst status met (TOTE_OK when the archive read cleanly)
  std::string error;           // error text at the failure
  std::string compression;     // the handle's compression name
  int compression_code = -1;
  Entries entries;
  int open_status = TOTE_OK;
};

// Reads `bytes` handed out `read_size` bytes at a time.  `setup` registers
// the filters (default: all of them).
inline ReadResult read_all(const std::string &bytes, size_t read_size = 10240,
                           const std::function<void(struct tote *)> &setup = nullptr) {
  ReadResult result;
  struct tote *a = tote_read_new();
  if (setup)
    setup(a);
  else
    tote_read_support_compression_all(a);
  tote_read_support_format_all(a);
  int r = tote_read_open_memory2(a, bytes.data(), bytes.size(), read_size);
  result.open_status = r;
  if (r != TOTE_OK) {
    result.status = r;
    result.error = tote_error_string(a);
    tote_read_finish(a);
    return result;
  }
  if (tote_compression_name(a) != nullptr) result.compression = tote_compression_name(a);
  result.compression_code = tote_compression(a);
  for (;;) {
    struct tote_entry *entry = nullptr;
    r = tote_read_next_header(a, &entry);
    if (r == TOTE_EOF) break;
    if (r < TOTE_WARN) {
      result.status = r;
      result.error = tote_error_string(a);
      break;
    }
    std::string data;
    char buffer[7000];
    ssize_t got;
    while ((got = tote_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, got);
    result.entries.emplace_back(tote_entry_pathname(entry), data);
    if (got < 0) {
      result.status = static_cast<int>(got);
      result.error = tote_error_string(a);
      break;
    }
  }
  // Closing checks what follows the end of the archive (a compressed
  // stream's trailer, for one).
  int closed = tote_read_close(a);
  if (result.status == TOTE_OK && closed != TOTE_OK) {
    result.status = closed;
    result.error = tote_error_string(a);
  }
  tote_read_finish(a);
  return result;
}

// A directory with a few files and a ustar archive of them, made by GNU tar.
struct TarFixture {
  tote_test::TempDir dir;
  Entries expected;
  std::string tar_path;
  std::string tar;

  TarFixture() {
    std::string text;
    for (int i = 0; i < 400; i++) text += "line " + std::to_string(i) + " of a text file\n";
    std::string binary;
    uint32_t x = 12345;
    for (int i = 0; i < 150000; i++) {
      x = x * 1103515245u + 12345u;
      binary.push_back(static_cast<char>((x >> 16) & (i % 3 == 0 ? 0xFF : 0x0F)));
    }
    expected = {{"a.txt", text}, {"b.bin", binary}, {"empty", ""}};
    tote_test::sh("mkdir -p " + tote_test::shell_quote(dir / "src"));
    for (auto &[name, content] : expected) tote_test::write_file(dir / ("src/" + name), content);
    tar_path = dir / "x.tar";
    auto r = tote_test::sh("tar --format=ustar -cf " + tote_test::shell_quote(tar_path) + " -C " +
                           tote_test::shell_quote(dir / "src") +
                           " a.txt b.bin empty");
    EXPECT_EQ(r.status, 0) << r.err;
    tar = tote_test::read_file(tar_path);
  }

  // Output of a shell pipeline run in the fixture's directory (x.tar is there).
  std::string make(const std::string &command) {
    tote_test::RunOptions options;
    options.cwd = dir.path();
    auto r = tote_test::sh(command, options);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
  }
};

// The score one bidder gives `bytes` (registered alone on a scratch handle).
inline int bid_of(int (*registration)(struct tote *), const std::string &bytes) {
  struct tote *owner = tote_read_new();
  registration(owner);
  auto *bidders = static_cast<tote_read *>(owner)->bidders;
  struct tote *plain = tote_read_new();
  tote_read_support_format_all(plain);
  EXPECT_EQ(tote_read_open_memory(plain, bytes.data(), bytes.size()), TOTE_OK);
  int bid = bidders[0].bid(&bidders[0], static_cast<tote_read *>(plain)->filter);
  tote_read_finish(plain);
  tote_read_finish(owner);
  return bid;
}

// A bidder under a name, for asking which of several wins.
struct NamedBidder {
  const char *name;
  int (*registration)(struct tote *);
};

// Every built-in decompression filter.
inline std::vector<NamedBidder> builtin_filters() {
  return {{"bzip2", tote_read_support_compression_bzip2},
          {"gzip", tote_read_support_compression_gzip},
          {"xz", tote_read_support_compression_xz},
          {"lzma", tote_read_support_compression_lzma},
          {"compress", tote_read_support_compression_compress},
          {"uu", tote_read_support_compression_uu},
          {"rpm", tote_read_support_compression_rpm},
          {"zstd", tote_read_support_compression_zstd},
          {"lz4", tote_read_support_compression_lz4}};
}

// The bidder that wins `bytes` as the filter chain chooses (the highest
// bid above 0, the first one on a tie), or "" when none recognises it.
inline std::string winner_of(const std::vector<NamedBidder> &bidders, const std::string &bytes) {
  std::string winner;
  int best = 0;
  for (const NamedBidder &b : bidders) {
    int bid = bid_of(b.registration, bytes);
    if (bid > best) {
      best = bid;
      winner = b.name;
    }
  }
  return winner;
}

}  // namespace filters_test

namespace filters_test {

struct RawResult {
  int status = TOTE_OK;  // TOTE_OK, or the failure met
  std::string output;    // bytes the top stage produced
  std::string error;
  std::string compression;
};

// The bytes the top of the filter chain yields, without a format reader.
inline RawResult decode_raw(const std::string &bytes,
                            const std::function<void(struct tote *)> &setup = nullptr,
                            size_t read_size = 4096) {
  RawResult result;
  struct tote *a = tote_read_new();
  if (setup)
    setup(a);
  else
    tote_read_support_compression_all(a);
  tote_read_support_format_all(a);
  int r = tote_read_open_memory2(a, bytes.data(), bytes.size(), read_size);
  if (r != TOTE_OK) {
    result.status = r;
    result.error = tote_error_string(a);
    tote_read_finish(a);
    return result;
  }
  result.compression = tote_compression_name(a);
  auto *top = static_cast<tote_read *>(a)->filter;
  for (;;) {
    ssize_t avail = 0;
    const void *p = __tote_read_filter_ahead(top, 1, &avail);
    if (p == nullptr) {
      if (avail < 0) {
        result.status = static_cast<int>(avail);
        result.error = tote_error_string(a);
      }
      break;
    }
    result.output.append(static_cast<const char *>(p), avail);
    __tote_read_filter_consume(top, avail);
  }
  int closed = tote_read_finish(a);
  if (result.status == TOTE_OK && closed != TOTE_OK) {
    result.status = closed;
  }
  return result;
}

}  // namespace filters_test
