// The listing is written to a fully buffered standard output while
// diagnostics go to standard error; with both streams on one file the
// lines must still come out whole and in the order of the archive.
#include <string>
#include <vector>

#include "tx_support.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(ListingOrder, DiagnosticsInterleaveWithWholeLines) {
  tote_test::TempDir dir;
  std::vector<tx::Member> members;
  for (int i = 0; i < 6; ++i)
    members.push_back({.name = "m" + std::to_string(i), .data = "data"});
  const std::string archive = tx::make_archive(dir, members, "USTAR_FORMAT");
  // Spoil the checksum of the fourth header (each member: header + 1 block).
  std::string bytes = tote_test::read_file(archive);
  bytes[3 * 1024 + 148] ^= 0x07;
  tote_test::write_file(archive, bytes);

  for (const char *mode : {"-tf", "-tvf"}) {
    SCOPED_TRACE(mode);
    tote_test::RunResult r = tote_test::sh(
        "TZ=UTC LC_ALL=C " + tote_test::shell_quote(tote_test::quill_path()) + " " + mode + " " +
        tote_test::shell_quote(archive) + " m0 missing 2>&1 >&2 | cat");
    // Members listed: m0 only (the others are not asked for), then the
    // damage, then the end-of-run report.
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "m0") << r.out;
    EXPECT_EQ(lines[0].find("quill:"), std::string::npos) << r.out;
    size_t damaged = r.out.find("quill: Damaged tar archive\n");
    size_t missing = r.out.find("quill: missing: Not found in archive\n");
    EXPECT_NE(damaged, std::string::npos) << r.out;
    EXPECT_NE(missing, std::string::npos) << r.out;
    EXPECT_LT(damaged, missing) << r.out;
    for (const std::string &line : lines) {
      const size_t where = line.find("quill:");
      EXPECT_TRUE(where == std::string::npos || where == 0) << r.out;
    }
  }
}

// Every member listed, one per line, through a pipe.
TEST(ListingOrder, ManyMembersThroughAPipe) {
  tote_test::TempDir dir;
  std::vector<tx::Member> members;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    members.push_back({.name = "dir/file" + std::to_string(i), .data = ""});
    expected += "dir/file" + std::to_string(i) + "\n";
  }
  const std::string archive = tx::make_archive(dir, members);
  tote_test::RunResult r = tote_test::sh(tote_test::shell_quote(tote_test::quill_path()) +
                                         " -tf " + tote_test::shell_quote(archive) + " | cat");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

}  // namespace
