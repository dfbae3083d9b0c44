// The plain and long listings of quill -t, compared byte for byte: the
// column widths (and how they only grow), the half-year date rule, device
// numbers, link arrows, numeric owners, and the escaping of names.
#include <ctime>
#include <string>

#include "tx_support.h"

using tote_test::TempDir;
using tx::make_archive;
using tx::Member;

namespace {

std::string date(long long t, const char *format) {
  time_t when = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&when, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

TEST(Listing, PlainListingIsOneNamePerLine) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "a"}, {.name = "d/", .kind = 'd', .mode = 0755},
                                    {.name = "d/b", .data = "abc"}});
  auto r = tx::quill({"-tf", archive});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a\nd/\nd/b\n");
  EXPECT_EQ(r.err, "");
  // -O moves the listing to standard error.
  r = tx::quill({"-tOf", archive});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "a\nd/\nd/b\n");
}

TEST(Listing, LongListingColumnsDatesAndLinks) {
  TempDir dir;
  const long long now = static_cast<long long>(std::time(nullptr));
  const long long old_time = now - 200LL * 86400;
  const long long yesterday = now - 86400;
  const long long future_edge = now + 15768000;   // still shows the time
  auto archive = make_archive(
      dir, {
               {.name = "old", .data = std::string(1234, 'z'), .mtime = std::to_string(old_time)},
               {.name = "anon", .data = "12345", .mtime = std::to_string(yesterday), .uname = "", .uid = 4242,
                .gname = "", .gid = 77},
               {.name = "edge", .mtime = std::to_string(future_edge)},
               {.name = "null", .kind = 'c', .mtime = std::to_string(old_time), .mode = 0666, .major = 1,
                .minor = 3},
               {.name = "hard", .kind = 'h', .mtime = std::to_string(old_time), .link = "old"},
               {.name = "soft", .kind = 'l', .mtime = std::to_string(old_time), .mode = 0777, .link = "old"},
               {.name = "wide", .data = "1234567", .mtime = std::to_string(old_time), .uname = "averylongusername",
                .gname = "groupname"},
               {.name = "after", .mtime = std::to_string(old_time)},
           });
  auto r = tx::quill({"-tvf", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string old_date = date(old_time, "%b %e  %Y");
  const std::string expected =
      // Group and size together fill 13 columns; an id without a name
      // is followed by two spaces.
      "-rw-r--r--  0 alice  staff    1234 " + old_date + " old\n" +
      "-rw-r--r--  0 4242   77          5 " + date(yesterday, "%b %e %H:%M") + " anon\n" +
      "-rw-r--r--  0 alice  staff       0 " + date(future_edge, "%b %e %H:%M") + " edge\n" +
      "crw-rw-rw-  0 alice  staff     1,3 " + old_date + " null\n" +
      "hrw-r--r--  0 alice  staff       0 " + old_date + " hard link to old\n" +
      "lrwxrwxrwx  0 alice  staff       0 " + old_date + " soft -> old\n" +
      // The owner column grows to the long name and stays that wide.
      "-rw-r--r--  0 averylongusername groupname   7 " + old_date + " wide\n" +
      "-rw-r--r--  0 alice             staff       0 " + old_date + " after\n";
  EXPECT_EQ(r.out, expected);
}

TEST(Listing, SizeColumnGrowsForLongGroupAndSize) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "a", .data = "1", .gname = "groupname12345"},
                                    {.name = "b", .data = std::string(22, 'z')}});
  auto r = tx::quill({"-tvf", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string d = date(1600000000, "%b %e  %Y");
  // 14 + 1 reaches 13: the column becomes 16 wide and stays so.
  EXPECT_EQ(r.out, "-rw-r--r--  0 alice  groupname12345 1 " + d + " a\n" +
                       "-rw-r--r--  0 alice  staff         22 " + d + " b\n");
}

TEST(Listing, NumericOwnerShowsIds) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "a", .data = "1"}});
  auto r = tx::quill({"--numeric-owner", "-tvf", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-rw-r--r--  0 1000   50          1 " + date(1600000000, "%b %e  %Y") +
                       " a\n");
}

TEST(Listing, UnrepresentableDateGetsPlaceholder) {
  TempDir dir;
  auto archive = make_archive(dir, {{.name = "far", .mtime = "100000000000000000"}});
  auto r = tx::quill({"-tvf", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-rw-r--r--  0 alice  staff       0 ??? ?? ??:?? far\n");
}

struct EscapeCase {
  const char *label;
  std::string name;
  const char *locale;
  std::string printed;
};

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, NamesArePrintedEscaped) {
  const EscapeCase &c = GetParam();
  TempDir dir;
  auto archive = make_archive(dir, {{.name = c.name, .link = ""}});
  tote_test::RunOptions options;
  options.env["LC_ALL"] = c.locale;
  auto r = tx::quill({"-tf", archive}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, c.printed + "\n");
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Names, Escaping,
    ::testing::Values(
        EscapeCase{"newline", "a\nb", "C", "a\\nb"},
        EscapeCase{"tab", "tab\there", "C", "tab\\there"},
        EscapeCase{"control", "\x01x", "C", "\\001x"},
        EscapeCase{"backslash", "back\\slash", "C", "back\\\\slash"},
        EscapeCase{"escape_sequence", "\x1b[2Jclear", "C", "\\033[2Jclear"},
        EscapeCase{"long", std::string(1000, 'n'), "C", std::string(1000, 'n')},
        EscapeCase{"utf8_in_c_locale", "caf\xc3\xa9", "C", "caf\\303\\251"},
        EscapeCase{"utf8_in_utf8_locale", "caf\xc3\xa9", "C.UTF-8", "caf\xc3\xa9"},
        // After the first undecodable byte nothing more is decoded.
        EscapeCase{"invalid_then_valid", "\xff\xc3\xa9", "C.UTF-8", "\\377\\303\\251"},
        // Unprintable multibyte characters expand to four times their
        // length; many of them in a row must not overrun anything.
        EscapeCase{"many_expansions", std::string(240, 'a') + repeat("\xc2\x85", 200),
                   "C.UTF-8", std::string(240, 'a') + repeat("\\302\\205", 200)},
        // Runs of plain ASCII are copied in one piece; whatever interrupts
        // them (DEL, a backslash, a multibyte character, a byte that
        // cannot be decoded, a character cut short at the end) must still
        // come out exactly as it would one character at a time.
        EscapeCase{"ascii_runs_around_utf8", repeat("ab\xc3\xa9" "cd\x7f", 60), "C.UTF-8",
                   repeat("ab\xc3\xa9" "cd\\177", 60)},
        EscapeCase{"ascii_after_invalid_byte", "x\xff" "ab\\c\xc3\xa9" + std::string(300, 'z'),
                   "C.UTF-8", "x\\377ab\\\\c\\303\\251" + std::string(300, 'z')},
        EscapeCase{"cut_short_after_run", std::string(250, 'q') + "\xe2\x82", "C.UTF-8",
                   std::string(250, 'q') + "\\342\\202"},
        EscapeCase{"backslash_runs", repeat("\\\\a", 100), "C", repeat("\\\\\\\\a", 100)}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
