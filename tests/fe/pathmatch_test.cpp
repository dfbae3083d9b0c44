// Path pattern matching: the rules by example, agreement with a plain
// recursive matcher on random small inputs, and bounded work on names built
// to make "*" retry without end.
#include "pathmatch_reference.h"
#include "tofe.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Pins down tofe_pathmatch in three ways. A table fixes the result of single rules, random strings
// compare it with pathmatch_reference::pathmatch, and long names check that matches which fail
// late still finish. Flags go to both matchers as plain integers, so the values 1 and 2 tested in
// the reference have to mean the same as kStart and kEnd.
constexpr int kStart = TOFE_PATHMATCH_UNANCHORED_START;
constexpr int kEnd = TOFE_PATHMATCH_UNANCHORED_END;
constexpr int kExclude = kStart | kEnd;

struct MatchCase {
  const char *pattern;
  const char *name;
  int flags;
  int expected;
};

TEST(PathMatch, Rules) {
  // The flags are part of each rule: "a" fits "a/x" with kEnd but not with 0, and "b" fits "a/b/c"
  // only because kExclude frees both ends.
  const std::vector<MatchCase> cases = {
      // Empty and null.
      {"", "", 0, 1},
      {"", "a", 0, 0},
      {nullptr, "", 0, 1},
      {"a", nullptr, kExclude, 0},
      {"", nullptr, 0, 0},
      {nullptr, nullptr, 0, 0},
      // Stars span "/".
      {"*.o", "src/x.o", kExclude, 1},
      {"*.o", "src/x.c", kExclude, 0},
      {"a*c", "a/b/c", 0, 1},
      {"a**", "a", 0, 1},
      {"a*b", "a", 0, 0},
      {"*", "", 0, 1},
      // Unanchored start and end.
      {"b", "a/b", kExclude, 1},
      {"b", "a/b/c", kExclude, 1},
      {"b", "a/bc", kExclude, 0},
      {"^b", "a/b", kExclude, 0},
      {"^b", "b/c", kExclude, 1},
      {"usr", "/usr", kExclude, 1},
      {"usr", "/x/usr", kExclude, 1},
      {"/usr", "usr", kExclude, 0},
      {"/usr", "//usr", 0, 1},
      {"a", "a", kEnd, 1},
      {"a", "a/x", kEnd, 1},
      {"a", "./a", kEnd, 1},
      {"a", "b/a", kEnd, 0},
      {"a", "ab", kEnd, 0},
      {"a", "a/x", 0, 0},
      {"a", "a/", 0, 1},
      {"a", "a/./", 0, 1},
      {"abc$", "abc", kEnd, 1},
      {"abc$", "abc/", kEnd, 1},
      {"abc$", "abc/def", kEnd, 0},
      {"abc$", "abc$", 0, 1},
      {"a$b", "a$b", kEnd, 1},
      // Separators.
      {"a//b", "a/b", 0, 1},
      {"a/./b", "a/b", 0, 1},
      {"a/b", "a//b", 0, 1},
      {"a/b", "a/./b/", 0, 1},
      {"./a", "a", 0, 1},
      {"a/", "a", 0, 1},
      {"a/", "a/b", kEnd, 1},
      {"a/", "ab", 0, 0},
      // Single characters and sets.
      {"?", "/", 0, 1},
      {"a?", "a", 0, 0},
      {"[a-c]x", "bx", 0, 1},
      {"[!a-c]x", "bx", 0, 0},
      {"[!a-c]x", "dx", 0, 1},
      {"[]x", "]x", 0, 0},
      {"[]x", "x", 0, 0},
      {"[!]", "q", 0, 1},
      {"a[", "a[", 0, 1},
      {"a[", "ab", 0, 0},
      {"a[b]", "a", 0, 0},
      {"[-a]", "-", 0, 1},
      {"[a-]", "-", 0, 1},
      {"[a-c-e]", "d", 0, 0},
      {"[a-c-e]", "-", 0, 1},
      {"[\\]]", "]", 0, 1},
      {"[a\\-c]", "b", 0, 0},
      {"[a\\-c]", "-", 0, 1},
      {"[a-\\c]", "b", 0, 1},
      {"[\x01-\x7f]", "\x80", 0, 0},   // bytes compare signed
      {"[\x80-\x01]", "\xff", 0, 1},
      // Escapes.
      {"\\*", "*", kEnd, 1},
      {"\\*", "x", kEnd, 0},
      {"\\?", "a", 0, 0},
      {"\\[a]", "[a]", 0, 1},
      {"a\\", "a\\", 0, 1},
      {"a\\", "a", 0, 0},
      // Case matters.
      {"A", "a", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tofe_pathmatch(c.pattern, c.name, c.flags), c.expected)
        << "pattern '" << (c.pattern ? c.pattern : "(null)") << "' name '"
        << (c.name ? c.name : "(null)") << "' flags " << c.flags;
  }
}

TEST(PathMatch, AgreesWithPlainRecursion) {
  // Small alphabets rich in special characters make matches and near misses likely in strings of
  // at most 9 and 12 characters, lengths the unbounded reference can still handle.
  const std::string pattern_chars = "ab/.*?[]!-\\^$";
  const std::string name_chars = "ab/.-\\[*$";
  // A fixed seed repeats the same sequence, since the standard specifies the output of mt19937.
  // The remainders below avoid the distribution classes, whose results may differ between
  // libraries.
  std::mt19937 random(12345);
  auto text = [&](const std::string &alphabet, size_t max_length) {
    // The + 1 makes the full length possible and keeps 0, so empty patterns and names occur too.
    std::string s(random() % (max_length + 1), ' ');
    for (char &c : s) c = alphabet[random() % alphabet.size()];
    return s;
  };
  for (int i = 0; i < 30000; ++i) {
    const std::string pattern = text(pattern_chars, 9);
    const std::string name = text(name_chars, 12);
    const int flags = static_cast<int>(random() % 4);
    ASSERT_EQ(tofe_pathmatch(pattern.c_str(), name.c_str(), flags),
              pathmatch_reference::pathmatch(pattern.c_str(), name.c_str(), flags))
        << "pattern '" << pattern << "' name '" << name << "' flags " << flags;
  }
}

// Without a bound on the work these take longer than the age of the universe.
TEST(PathMatch, ManyStarsAgainstManySlashesFinish) {
  // 3000 repetitions give 6000 characters, and the two names built from them differ only in their
  // last one.
  std::string name;
  for (int i = 0; i < 3000; ++i) name += "a/";
  const std::string no_match = name + "x.h";
  const std::string match = name + "x.c";
  for (int flags = 0; flags < 4; ++flags) {
    // Both leading stars can stop at any of thousands of slashes, and only the last character
    // rules a match out, so a plain matcher would try millions of pairs.
    EXPECT_EQ(tofe_pathmatch("*/*/*.c", no_match.c_str(), flags), 0);
    EXPECT_EQ(tofe_pathmatch("*/*/*.c", match.c_str(), flags), 1);
    EXPECT_EQ(tofe_pathmatch("a*a*a*a*a*a*a*a*b", no_match.c_str(), flags), 0);
    EXPECT_EQ(tofe_pathmatch("*a/*a/*a/*a/*a/*a/*q", no_match.c_str(), flags), 0);
    // Here "^" follows a star, where the reference reads it as an anchor for the rest of the
    // pattern.
    EXPECT_EQ(tofe_pathmatch("a/*^a*a/*b", no_match.c_str(), flags), 0);
  }
}

}  // namespace
