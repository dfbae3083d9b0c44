// Cpio archives written by GNU cpio and cut short: at every member
// boundary (where the next header would start) and inside headers, names
// and data.  Every cut is a failure that says what went wrong, in the
// library and on the command lines of both programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

namespace {

using tote_test::RunResult;
using tote_test::TempDir;

struct Cut {
  size_t length;
  bool at_boundary;
};

// Offsets where each member starts, trailer included, by walking the
// headers of the dialect (the archive comes from the peer, so it is sound).
std::vector<size_t> member_starts(const std::string& format, const std::string& bytes) {
  auto octal = [&](size_t at, size_t width) {
    return std::stoull(bytes.substr(at, width), nullptr, 8);
  };
  auto hex = [&](size_t at) { return std::stoull(bytes.substr(at, 8), nullptr, 16); };
  auto word = [&](size_t at) {  // host byte order, as GNU cpio writes "bin"
    unsigned char b0 = static_cast<unsigned char>(bytes[at]);
    unsigned char b1 = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<unsigned>(b0 | b1 << 8);
  };
  std::vector<size_t> starts;
  size_t at = 0;
  for (;;) {
    starts.push_back(at);
    size_t header = 0, name = 0, size = 0, next = 0;
    if (format == "odc") {
      header = 76;
      name = octal(at + 59, 6);
      size = octal(at + 65, 11);
      next = at + header + name + size;
    } else if (format == "newc") {
      header = 110;
      name = hex(at + 94);
      size = hex(at + 54);
      size_t data_at = (at + header + name + 3) & ~size_t{3};
      next = (data_at + size + 3) & ~size_t{3};
    } else {
      header = 26;
      name = word(at + 20);
      size = static_cast<size_t>(word(at + 22)) << 16 | word(at + 24);
      size_t data_at = (at + header + name + 1) & ~size_t{1};
      next = (data_at + size + 1) & ~size_t{1};
    }
    if (bytes.compare(at + header, 10, "TRAILER!!!") == 0) return starts;
    at = next;
    if (at >= bytes.size()) return starts;
  }
}

struct Outcome {
  int status = TOTE_OK;  // the status that ended the read
  std::string error;
};

Outcome read_all(const std::string& bytes) {
  Outcome outcome;
  struct tote* a = tote_read_new();
  tote_read_support_format_all(a);
  tote_read_support_compression_all(a);
  int r = tote_read_open_memory(a, bytes.data(), bytes.size());
  if (r == TOTE_OK) {
    struct tote_entry* entry;
    while ((r = tote_read_next_header(a, &entry)) == TOTE_OK || r == TOTE_WARN) {
      r = tote_read_data_skip(a);
      if (r != TOTE_OK) break;
    }
  }
  outcome.status = r;
  const char* text = tote_error_string(a);
  outcome.error = text != nullptr ? text : "";
  tote_read_finish(a);
  return outcome;
}

class CpioCut : public ::testing::TestWithParam<const char*> {};

TEST_P(CpioCut, EveryCutIsAFailureWithAMessage) {
  TOTE_REQUIRE_PEER_OR_SKIP("cpio");
  const std::string format = GetParam();
  TempDir dir;
  tote_test::write_file(dir / "a", "hello\n");
  tote_test::write_file(dir / "b", std::string(700, 'b'));
  tote_test::write_file(dir / "c", "");
  tote_test::RunOptions in_dir;
  in_dir.cwd = dir.path();
  in_dir.input = "a\nb\nc\n";
  RunResult made = tote_test::sh("cpio -o -H " + format + " > whole.cpio 2>/dev/null", in_dir);
  ASSERT_EQ(made.status, 0);
  const std::string whole = tote_test::read_file(dir / "whole.cpio");
  const std::vector<size_t> starts = member_starts(format, whole);
  ASSERT_EQ(starts.size(), 4u);  // three members and the trailer

  std::vector<Cut> cuts;
  for (size_t i = 1; i < starts.size(); ++i) cuts.push_back({starts[i], true});
  for (size_t start : starts) {
    for (size_t into : {size_t{1}, size_t{20}, size_t{27}, size_t{80}, size_t{115}, size_t{400}})
      if (start + into < whole.size()) cuts.push_back({start + into, false});
  }
  for (const Cut& cut : cuts) {
    // A cut that leaves the trailer whole is no cut (bytes after it are padding).
    if (cut.length > starts.back() + 10) continue;
    SCOPED_TRACE(format + " cut at " + std::to_string(cut.length) +
                 (cut.at_boundary ? " (member boundary)" : ""));
    const Outcome outcome = read_all(whole.substr(0, cut.length));
    EXPECT_EQ(outcome.status, TOTE_FATAL);
    EXPECT_FALSE(outcome.error.empty());
    EXPECT_EQ(outcome.error.find("Empty error message"), std::string::npos);
  }

  // Through both programs, at the boundary before the second member.
  const std::string cut = whole.substr(0, starts[1]);
  tote_test::write_file(dir / "cut.cpio", cut);
  RunResult listed = tote_test::run({tote_test::quill_path(), "-tf", dir / "cut.cpio"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.err.find("Truncated cpio archive"), std::string::npos) << listed.err;
  EXPECT_EQ(listed.err.find("(Empty error message)"), std::string::npos) << listed.err;
  tote_test::RunOptions feed;
  feed.input = cut;
  RunResult wren = tote_test::run({tote_test::wren_path(), "-it"}, feed);
  EXPECT_EQ(wren.status, 1);
  EXPECT_NE(wren.err.find("Truncated cpio archive"), std::string::npos) << wren.err;
  EXPECT_EQ(wren.err.find("(Empty error message)"), std::string::npos) << wren.err;
}

INSTANTIATE_TEST_SUITE_P(Dialects, CpioCut, ::testing::Values("odc", "newc", "bin"));

}  // namespace
