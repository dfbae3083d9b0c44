// Regressions found by driving the tools end to end.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "tote.h"

// A source whose first read fails (here a directory, read() giving
// EISDIR) fails the open with the source's message, instead of letting
// the first header call fail with an empty one.
TEST(QaRegressReadCore, FirstReadFailureFailsTheOpenWithItsMessage) {
  tote_test::TempDir dir;
  struct tote *a = tote_read_new();
  ASSERT_NE(a, nullptr);
  tote_read_support_compression_all(a);
  tote_read_support_format_all(a);
  EXPECT_EQ(tote_read_open_filename(a, dir.path().c_str(), 10240), TOTE_FATAL);
  EXPECT_NE(std::string(tote_error_string(a)).find("Error reading"), std::string::npos)
      << tote_error_string(a);
  EXPECT_EQ(tote_errno(a), EISDIR);
  tote_read_finish(a);
}
