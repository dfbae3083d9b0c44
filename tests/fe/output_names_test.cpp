// The checked output of the front ends and the owner-name cache of their
// listings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "names.h"
#include "output.h"
#include "test_support.h"

namespace {

// Runs body with standard error going to a temporary file; returns what
// was written there.
template <typename Body>
std::string capture_stderr(Body body) {
  std::fflush(stderr);
  FILE *file = std::tmpfile();
  int saved = dup(2);
  dup2(fileno(file), 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  std::rewind(file);
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace

// A stream that cannot be written is reported once, with the reason, both
// when the failure shows up inside a line and only at the flush.
TEST(Output, FailedWritesAreReportedOnceWithTheReason) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (bool big_line : {true, false}) {
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(nullptr, full);
    tofe_output out(full, "the test stream");
    std::string err = capture_stderr([&] {
      out.begin_line();
      // A line longer than the stream's buffer fails inside fwrite; a
      // short one only when flushed.
      const std::string line(big_line ? 1 << 16 : 10, 'x');
      std::fwrite(line.data(), 1, line.size(), full);
      EXPECT_EQ(!big_line, out.check());
      EXPECT_FALSE(out.flush());
      EXPECT_FALSE(out.flush());
      EXPECT_FALSE(out.check());
    });
    EXPECT_TRUE(out.failed());
    EXPECT_EQ("Write error on the test stream: No space left on device\n",
              err.substr(err.find("Write error"))) << err;
    std::fclose(full);
  }
  // A stream that works stays quiet.
  FILE *file = std::tmpfile();
  tofe_output fine(file);
  std::fputs("text\n", file);
  EXPECT_TRUE(fine.check());
  EXPECT_TRUE(fine.flush());
  std::fclose(file);
}

// One slot per id modulo 101: a repeat is a hit, a colliding id replaces
// the slot, an id without an account reads as its number.
TEST(NameCache, HitsCollisionsAndUnknownIds) {
  tofe_name_cache users(tofe_name_cache::kind::user);
  const char *root = users.lookup(0);
  ASSERT_NE(nullptr, root);
  EXPECT_EQ("root", std::string(root));
  users.lookup(0);
  EXPECT_EQ(2, users.probes());
  EXPECT_EQ(1, users.hits());
  // 0 + 101 shares the slot: a miss that evicts root, then root misses.
  const int64_t unknown = 101 * 40000;   // far above any real account
  const char *number = users.lookup(unknown);
  ASSERT_NE(nullptr, number);
  EXPECT_EQ(std::to_string(unknown), number);
  users.lookup(0);
  EXPECT_EQ(4, users.probes());
  EXPECT_EQ(1, users.hits());

  tofe_name_cache groups(tofe_name_cache::kind::group);
  const char *group = groups.lookup(0);
  ASSERT_NE(nullptr, group);
  EXPECT_EQ("root", std::string(group));
}
