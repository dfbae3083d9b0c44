// Helpers for the compression-stage tests: archives written through a
// chosen stage into memory, read back through our own reader, and handed
// to the peer tools through files in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_handles.h"
#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

namespace filters_write {

using Entry = tote_test::Entry;

using WriteHandle = tote_test::WriteHandle;

using ReadHandle = tote_test::ReadHandle;

// Deterministic bytes: half text that compresses well, half noise.
inline std::string sample_data(size_t size, uint32_t seed = 1) {
  std::string s;
  s.reserve(size);
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    if ((x >> 28) < 8) {
      s += "line " + std::to_string(s.size() % 977) + " of sample text\n";
    } else {
      for (int i = 0; i < 64 && s.size() < size; ++i) {
        x = x * 1103515245u + 12345u;
        s.push_back(static_cast<char>(x >> 24));
      }
    }
  }
  s.resize(size);
  return s;
}

// Bytes that never repeat in a useful way (LZW cannot shrink them).
inline std::string noise(size_t size, uint32_t seed = 7) {
  std::string s(size, '\0');
  uint64_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

struct Member {
  std::string name;
  std::string data;
  bool operator==(const Member&) const = default;
};

// The members every round-trip test writes.
inline std::vector<Member> sample_members() {
  return {
      {"small.txt", "hello, world\n"},
      {"empty", ""},
      {"dir/big.bin", sample_data(300000, 3)},
      {"dir/noise.bin", noise(70000)},
  };
}

// Everything the client writer received.
struct Sink {
  std::string bytes;
  std::vector<size_t> calls;
  size_t max_per_call = SIZE_MAX;  // a writer that takes less than offered
  int fail_on_call = -1;           // return 0 on this call index
};

inline ssize_t sink_write(tote* a, void* data, const void* buffer, size_t length) {
  auto* s = static_cast<Sink*>(data);
  if (s->fail_on_call >= 0 && static_cast<int>(s->calls.size()) == s->fail_on_call) {
    tote_set_error(a, EIO, "Test sink refused the write");
    return 0;
  }
  size_t take = length < s->max_per_call ? length : s->max_per_call;
  s->bytes.append(static_cast<const char*>(buffer), take);
  s->calls.push_back(take);
  return static_cast<ssize_t>(take);
}

// How the stage is chosen and configured before open.
using Configure = std::function<int(tote*)>;

struct WriteSettings {
  int format_code = TOTE_FORMAT_TAR_USTAR;
  int bytes_per_block = 10240;
  int bytes_in_last_block = 1;
  std::string options;  // passed to tote_write_set_options when non-empty
};

// Writes members through the stage into sink; returns the close status.
// Failures before close are reported through gtest.
inline int write_members(Sink& sink, const Configure& configure, const std::vector<Member>& members,
                         const WriteSettings& settings = {}) {
  WriteHandle a(tote_write_new());
  EXPECT_EQ(tote_write_set_format(a.get(), settings.format_code), TOTE_OK);
  EXPECT_EQ(configure(a.get()), TOTE_OK) << tote_error_string(a.get());
  if (!settings.options.empty()) {
    EXPECT_EQ(tote_write_set_options(a.get(), settings.options.c_str()), TOTE_OK)
        << tote_error_string(a.get());
  }
  tote_write_set_bytes_per_block(a.get(), settings.bytes_per_block);
  tote_write_set_bytes_in_last_block(a.get(), settings.bytes_in_last_block);
  int opened = tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr);
  if (opened != TOTE_OK) return opened;
  for (const Member& m : members) {
    Entry e(tote_entry_new());
    tote_entry_copy_pathname(e.get(), m.name.c_str());
    tote_entry_set_filetype(e.get(), AE_IFREG);
    tote_entry_set_perm(e.get(), 0644);
    tote_entry_set_size(e.get(), static_cast<int64_t>(m.data.size()));
    tote_entry_set_mtime(e.get(), 1234567890, 0);
    // Callers check the returned status: a stage whose program has already
    // died may fail the header or the data, which some tests expect.
    const int header = tote_write_header(a.get(), e.get());
    if (header != TOTE_OK) return header;
    size_t done = 0;
    while (done < m.data.size()) {
      size_t piece = std::min<size_t>(m.data.size() - done, 65536);
      ssize_t n = tote_write_data(a.get(), m.data.data() + done, piece);
      if (n <= 0) return n < 0 ? static_cast<int>(n) : TOTE_FATAL;
      done += static_cast<size_t>(n);
    }
  }
  return tote_write_close(a.get());
}

// Reads an archive with every filter and format of our reader.
inline std::vector<Member> read_members(const std::string& archive, int* compression = nullptr) {
  std::vector<Member> out;
  ReadHandle a(tote_read_new());
  tote_read_support_compression_all(a.get());
  tote_read_support_format_all(a.get());
  EXPECT_EQ(tote_read_open_memory(a.get(), archive.data(), archive.size()), TOTE_OK)
      << tote_error_string(a.get());
  tote_entry* e = nullptr;
  int r;
  while ((r = tote_read_next_header(a.get(), &e)) == TOTE_OK) {
    Member m;
    m.name = tote_entry_pathname(e);
    char buffer[8192];
    ssize_t n;
    while ((n = tote_read_data(a.get(), buffer, sizeof buffer)) > 0) m.data.append(buffer, n);
    EXPECT_EQ(n, 0) << tote_error_string(a.get());
    out.push_back(std::move(m));
  }
  EXPECT_EQ(r, TOTE_EOF) << tote_error_string(a.get());
  if (compression != nullptr) *compression = tote_compression(a.get());
  return out;
}

}  // namespace filters_write
