// Diagnostics: program name, message, optional system error text.
#include "tofe.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

// Checks how the program name is chosen and how messages are built from it, on standard error and
// at exit.
TEST(Diagnostics, ProgramNameIsLastPathComponent) {
  tofe_set_progname("/usr/local/bin/quill", "fallback");
  EXPECT_STREQ(tofe_progname, "quill");
  tofe_set_progname("wren", "fallback");
  EXPECT_STREQ(tofe_progname, "wren");
  // The fallback is used only when no path is given.
  tofe_set_progname(nullptr, "fallback");
  EXPECT_STREQ(tofe_progname, "fallback");
}

TEST(Diagnostics, WarnWritesNameMessageAndSystemText) {
  tofe_set_progname("bin/quill", "quill");
  testing::internal::CaptureStderr();
  // Error code 0 leaves out the system text.
  tofe_warnc(0, "plain %d", 7);
  tofe_warnc(ENOENT, "Couldn't open %s", "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quill: plain 7\nquill: Couldn't open x: No such file or directory\n");
}

TEST(DiagnosticsDeathTest, ErrcExitsWithGivenStatus) {
  tofe_set_progname("wren", "wren");
  // The exit ends a child process, so the test run itself continues.
  EXPECT_EXIT(tofe_errc(3, EACCES, "bad %s", "thing"), testing::ExitedWithCode(3),
              "^wren: bad thing: Permission denied\n$");
}

}  // namespace
