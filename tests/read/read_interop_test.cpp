// Archives written by GNU tar read through the whole read path: every
// source, small and odd client block sizes, data read or left for the
// next header to skip.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "read_test_helpers.h"
#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

using tote_test::TempDir;

namespace {

struct Listing {
  std::map<std::string, std::string> data;  // path -> bytes read ("" when skipped)
  int status = TOTE_OK;
};

Listing list(struct tote *a, bool read_data) {
  Listing out;
  struct tote_entry *entry;
  int r;
  while ((r = tote_read_next_header(a, &entry)) == TOTE_OK) {
    std::string bytes;
    if (read_data) {
      char buffer[777];
      ssize_t n;
      while ((n = tote_read_data(a, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
      if (n < 0) r = static_cast<int>(n);
    }
    out.data[tote_entry_pathname(entry)] = bytes;
  }
  out.status = r;
  return out;
}

TEST(ReadInterop, GnuTarArchiveThroughEverySource) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar");
  TempDir dir;
  std::string big = read_test::pattern(70000, 21);
  tote_test::write_file(dir / "small.txt", "hello\n");
  tote_test::write_file(dir / "big.bin", big);
  auto made = tote_test::sh("cd " + tote_test::shell_quote(dir.path()) +
                            " && tar --format=gnu -cf a.tar small.txt big.bin");
  ASSERT_EQ(made.status, 0) << made.err;
  std::string archive = tote_test::read_file(dir / "a.tar");

  for (int source = 0; source < 4; source++) {
    for (bool read_data : {true, false}) {
      struct tote *a = tote_read_new();
      tote_read_support_filter_all(a);
      tote_read_support_format_all(a);
      int r = source == 0   ? tote_read_open_filename(a, (dir / "a.tar").c_str(), 10240)
              : source == 1 ? tote_read_open_memory2(a, archive.data(), archive.size(), 1)
              : source == 2 ? tote_read_open_memory2(a, archive.data(), archive.size(), 300)
                            : tote_read_open_memory(a, archive.data(), archive.size());
      ASSERT_EQ(r, TOTE_OK) << source;
      Listing got = list(a, read_data);
      EXPECT_EQ(got.status, TOTE_EOF) << source << ": " << tote_error_string(a);
      ASSERT_EQ(got.data.size(), 2u) << source;
      EXPECT_EQ(got.data["small.txt"], read_data ? "hello\n" : "");
      EXPECT_TRUE(got.data["big.bin"] == (read_data ? big : "")) << source;
      EXPECT_EQ(tote_format(a) & TOTE_FORMAT_BASE_MASK, TOTE_FORMAT_TAR);
      EXPECT_EQ(tote_read_finish(a), TOTE_OK);
    }
  }
}

TEST(ReadInterop, TruncatedTarArchiveIsAnError) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar");
  TempDir dir;
  tote_test::write_file(dir / "big.bin", read_test::pattern(50000, 2));
  ASSERT_EQ(tote_test::sh("cd " + tote_test::shell_quote(dir.path()) +
                          " && tar --format=ustar -cf a.tar big.bin && head -c 20000 a.tar > cut.tar")
                .status,
            0);
  for (bool read_data : {true, false}) {
    struct tote *a = tote_read_new();
    tote_read_support_format_all(a);
    ASSERT_EQ(tote_read_open_filename(a, (dir / "cut.tar").c_str(), 10240), TOTE_OK);
    Listing got = list(a, read_data);
    EXPECT_EQ(got.status, TOTE_FATAL) << read_data;
    tote_read_finish(a);
  }
}

}  // namespace
