// Include and exclude lists: which names are skipped, which include
// patterns are credited, and the report of those that never matched.
#include "test_support.h"
#include "tofe.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tote_test::TempDir;

// Checks how exclude and include patterns together decide whether a name is skipped, and which
// include patterns count as matched. A test starts from a null tofe_matching pointer, adds
// patterns through its address, queries with tofe_excluded and releases the lists with
// tofe_cleanup_exclusions. Queries are not read-only: a name that is let in can credit an include
// pattern, so the order of patterns and queries decides the unmatched counts.
struct ListsCase {
  std::vector<const char *> exclusions;
  std::vector<const char *> inclusions;
  const char *name;
  int excluded;
};

TEST(Matching, Excluded) {
  // An exclusion wins over an inclusion: "a/b/c" gives 1 with "a/b" excluded and "a" included,
  // while "a/c" gives 0. Once an inclusion exists, a name that fits none is skipped, which is why
  // a null name gives 1 there and 0 with exclusions alone.
  const std::vector<ListsCase> cases = {
      {{}, {}, "anything", 0},
      {{"*.o"}, {}, "src/x.o", 1},
      {{"*.o"}, {}, "src/x.c", 0},
      {{"b"}, {}, "a/b", 1},
      {{"b"}, {}, "a/b/c", 1},
      {{"b"}, {}, "a/bc", 0},
      {{"^b"}, {}, "a/b", 0},
      {{"usr"}, {}, "/x/usr", 1},
      {{}, {"a"}, "a", 0},
      {{}, {"a"}, "a/x", 0},
      {{}, {"a"}, "./a", 0},
      {{}, {"a"}, "b/a", 1},
      {{}, {"a"}, "ab", 1},
      {{}, {"dir/"}, "dir/file", 0},
      {{}, {"dir/"}, "dir", 0},
      {{}, {"abc$"}, "abc/", 0},
      {{}, {"abc$"}, "abc/def", 1},
      {{}, {"\\*"}, "*", 0},
      {{}, {"\\*"}, "x", 1},
      {{"a/b"}, {"a"}, "a/b/c", 1},
      {{"a/b"}, {"a"}, "a/c", 0},
      {{"x"}, {}, nullptr, 0},
      {{}, {"x"}, nullptr, 1},
  };
  // The first row adds no pattern, so matching is still null when it is queried and cleaned up.
  for (const auto &c : cases) {
    tofe_matching *matching = nullptr;
    for (const char *p : c.exclusions) ASSERT_EQ(tofe_exclude(&matching, p), 0);
    for (const char *p : c.inclusions) ASSERT_EQ(tofe_include(&matching, p), 0);
    EXPECT_EQ(tofe_excluded(matching, c.name), c.excluded) << (c.name ? c.name : "(null)");
    tofe_cleanup_exclusions(&matching);
    EXPECT_EQ(matching, nullptr);
  }
}

TEST(Matching, NullListsAndPatterns) {
  tofe_matching *matching = nullptr;
  EXPECT_EQ(tofe_excluded(nullptr, "a"), 0);
  EXPECT_EQ(tofe_unmatched_inclusions(nullptr), 0);
  EXPECT_EQ(tofe_unmatched_inclusions_warn(nullptr, "x"), 0);
  tofe_cleanup_exclusions(&matching);
  tofe_cleanup_exclusions(nullptr);
  EXPECT_EQ(tofe_include(&matching, nullptr), -1);
  EXPECT_EQ(tofe_exclude(&matching, nullptr), -1);
  // Releases whatever the two refused calls may have left behind.
  tofe_cleanup_exclusions(&matching);
}

TEST(Matching, MostRecentUnmatchedPatternIsCredited) {
  tofe_matching *matching = nullptr;
  tofe_include(&matching, "a*");
  tofe_include(&matching, "ab*");
  EXPECT_EQ(tofe_unmatched_inclusions(matching), 2);
  EXPECT_EQ(tofe_excluded(matching, "abc"), 0);   // credits "ab*" only
  EXPECT_EQ(tofe_unmatched_inclusions(matching), 1);
  EXPECT_EQ(tofe_excluded(matching, "abd"), 0);   // "ab*" again; "a*" now credited
  EXPECT_EQ(tofe_unmatched_inclusions(matching), 0);
  // With both patterns credited the inclusion list still applies, so a name that fits neither is
  // skipped.
  EXPECT_EQ(tofe_excluded(matching, "b"), 1);
  tofe_cleanup_exclusions(&matching);
}

TEST(Matching, UnmatchedWarningsMostRecentFirst) {
  tofe_set_progname("quill", "quill");
  tofe_matching *matching = nullptr;
  tofe_include(&matching, "x");
  tofe_include(&matching, "%s%n");   // outside text, never a format
  tofe_include(&matching, "y");
  tofe_include(&matching, "seen");
  EXPECT_EQ(tofe_excluded(matching, "seen/file"), 0);
  testing::internal::CaptureStderr();
  // The result counts the lines written; "seen" is missing because the query above credited it.
  EXPECT_EQ(tofe_unmatched_inclusions_warn(matching, "Not found in archive"), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quill: y: Not found in archive\n"
            "quill: %s%n: Not found in archive\n"
            "quill: x: Not found in archive\n");
  tofe_cleanup_exclusions(&matching);
}

TEST(Matching, PatternsFromFiles) {
  TempDir dir;
  tote_test::write_file(dir / "excl", "*.o\r\n\ntmp/\n");
  // The length 8 is explicit because a std::string built from the literal alone would stop at the
  // first NUL and lose "doc".
  tote_test::write_file(dir / "incl", std::string("src\0doc\0", 8));
  tofe_matching *matching = nullptr;
  EXPECT_EQ(tofe_exclude_from_file(&matching, (dir / "excl").c_str()), 0);
  EXPECT_EQ(tofe_include_from_file(&matching, (dir / "incl").c_str(), 1), 0);
  EXPECT_EQ(tofe_unmatched_inclusions(matching), 2);
  EXPECT_EQ(tofe_excluded(matching, "src/a.c"), 0);
  // "src" lets this name in but "*.o" skips it, which also shows that the "\r" did not stay in the
  // pattern.
  EXPECT_EQ(tofe_excluded(matching, "src/a.o"), 1);
  EXPECT_EQ(tofe_excluded(matching, "src/tmp/a.c"), 1);
  EXPECT_EQ(tofe_excluded(matching, "lib/a.c"), 1);
  // Only "doc" is left, since "src" was credited by the first query.
  EXPECT_EQ(tofe_unmatched_inclusions(matching), 1);
  tofe_cleanup_exclusions(&matching);
}

}  // namespace
