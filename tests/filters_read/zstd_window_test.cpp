// The zstd window limit (option zstd:max-window): a frame that declares a
// window past it is refused with the library's message before anything is
// allocated for it; raising the limit reads it; malformed values are
// refused when the option is given.
#include <gtest/gtest.h>

#include <string>

#include "filters_read_support.h"

using filters_test::read_all;
using filters_test::TarFixture;

namespace {

// The returned callback holds its own copy of the option string, so it stays valid after the
// caller's string is gone. A failed assertion inside it only leaves the callback; the test that
// passed it on keeps running.
auto with_options(const std::string &options) {
  return [options](struct tote *a) {
    tote_read_support_compression_all(a);
    ASSERT_EQ(tote_read_set_options(a, options.c_str()), TOTE_OK) << tote_error_string(a);
  };
}

TEST(ZstdWindow, FramesPastTheLimitAreRefused) {
  TOTE_REQUIRE_PEER_OR_SKIP("zstd");
  TarFixture fixture;
  // From a pipe the size is unknown, so the frame keeps the whole window.
  const std::string huge = fixture.make("zstd -q --long=28 -c < x.tar");
  // Here zstd opens the file itself and knows its size, so it can declare a window fitted to the
  // small tar.
  const std::string plain = fixture.make("zstd -q -c x.tar");
  // The window is 2^28 bytes, exactly 256M: that limit admits it and 255M does not, so the limit
  // is inclusive. The rows refer to the two strings above, which must outlive them.
  const struct {
    const char *label;
    const std::string &archive;
    const char *options;
    bool refused;
  } cases[] = {
      {"256 MiB window, default limit", huge, "", true},
      {"256 MiB window, limit 256M", huge, "zstd:max-window=256M", false},
      {"256 MiB window, limit 255M", huge, "zstd:max-window=255M", true},
      {"small window, default limit", plain, "", false},
      {"small window, limit 4K", plain, "zstd:max-window=4K", true},
      {"small window, limit 1 GiB", plain, "max-window=1GiB", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    for (const char *threads : {"threads=1", "threads=3"}) {
      // The comma is added only when the row has options: "threads=3" alone, or
      // "threads=3,zstd:max-window=255M".
      std::string options = std::string(threads) + (c.options[0] != '\0' ? "," : "") + c.options;
      auto result = read_all(c.archive, 10240, with_options(options));
      if (c.refused) {
        EXPECT_EQ(result.status, TOTE_FATAL);
        EXPECT_NE(result.error.find("Frame requires too much memory"), std::string::npos)
            << result.error;
        // The refusal must come before any entry is returned.
        EXPECT_TRUE(result.entries.empty());
      } else {
        EXPECT_EQ(result.status, TOTE_OK) << result.error;
        EXPECT_EQ(result.entries, fixture.expected);
      }
    }
  }
}

// Sizes from 64K to 2G are accepted, while 1023 and 3G fall outside the range. The twenty-digit
// value does not fit in 64 bits. An empty value gets a different message, so its row overrides the
// default.
TEST(ZstdWindow, OptionValues) {
  const struct {
    const char *options;
    int status;
    const char *message = "Illegal value for max-window option";
  } cases[] = {
      {"zstd:max-window=65536", TOTE_OK},  {"zstd:max-window=64K", TOTE_OK},
      {"zstd:max-window=64KB", TOTE_OK},   {"zstd:max-window=128MiB", TOTE_OK},
      {"zstd:max-window=2G", TOTE_OK},     {"zstd:max-window=1023", TOTE_WARN},
      {"zstd:max-window=3G", TOTE_WARN},   {"zstd:max-window=12Q", TOTE_WARN},
      {"zstd:max-window=", TOTE_WARN, "Illegal format options."},     {"zstd:max-window=-5M", TOTE_WARN},
      {"zstd:max-window=99999999999999999999", TOTE_WARN},
  };
  for (const auto &c : cases) {
    // A new handle for each row keeps an earlier row's error text from satisfying the message
    // check.
    struct tote *a = tote_read_new();
    tote_read_support_compression_all(a);
    EXPECT_EQ(tote_read_set_options(a, c.options), c.status) << c.options;
    if (c.status != TOTE_OK) {
      EXPECT_STREQ(tote_error_string(a), c.message) << c.options;
    }
    tote_read_finish(a);
  }
}

}  // namespace
