// Date expressions against fixed "now" values in zones with and without
// summer time. Expected local times come from the C library's mktime under
// the same TZ, so the calendar code is checked against an independent one.
#include "getdate.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

// A POSIX rule string carries its own change dates, so the tests need no zone database. Standard
// time is five hours behind UTC, and summer time runs from the second Sunday of March to the first
// Sunday of November.
constexpr const char *kEastern = "EST5EDT,M3.2.0,M11.1.0";
// POSIX offsets count westward, so -1 means one hour ahead of UTC. Summer time runs from the last
// Sunday of March to the last Sunday of October, ending at 03:00.
constexpr const char *kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// TZ is process-wide state, so the fixture saves it before each test and puts it back afterwards.
// A test must call use_zone before local() or check(), because both depend on the zone then in
// force.
class GetDate : public testing::Test {
 protected:
  void SetUp() override {
    const char *old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    // The value is copied because the setenv in use_zone may invalidate the pointer that getenv
    // returned.
    if (had_tz_) old_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    // Changing the environment alone does not update the C library's zone data, so it is reloaded
    // here for whatever runs next.
    tzset();
  }
  static void use_zone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Seconds since the epoch of a local wall-clock time, by mktime.
  static int64_t local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so January 2009 is stored as 109 and 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime decide whether summer time applies. The zero left by the
    // initialiser would declare standard time and put a July result one hour off.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
  }
  static int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm ignores TZ, so these expectations hold in whichever zone the test has selected. That
    // suits expressions that name their own zone.
    return static_cast<int64_t>(timegm(&tm));
  }

  struct Case {
    std::string text;
    int64_t expected;
  };
  // An expected value of -1 stands for a rejected expression. The text and zone are printed on a
  // mismatch because all rows share one assertion.
  static void check(int64_t now, const std::vector<Case> &cases) {
    for (const auto &c : cases)
      EXPECT_EQ(get_date(now, c.text.c_str()), c.expected) << "'" << c.text << "' TZ=" << std::getenv("TZ");
  }

 private:
  // Kept apart from the string because a TZ that is set but empty differs from one that is unset.
  bool had_tz_ = false;
  std::string old_tz_;
};

// Thursday 15 January 2009, 14:20:30 standard time.
TEST_F(GetDate, AbsoluteDatesAndTimesInWinter) {
  use_zone(kEastern);
  const int64_t now = local(2009, 1, 15, 14, 20, 30);
  // An expression with a date but no time means 00:00, and so does an empty one. The afternoon
  // "now" makes a wrongly kept clock time show up.
  const int64_t midnight = local(2009, 1, 15);
  // The meaning of a bare four-digit number depends on what precedes it. Alone, or after "jan 15"
  // without a comma, 2009 is the time 20:09; after the comma or after a time such as 10:30 it is
  // the year. An unclosed parenthesis swallows the rest, so "15 jan (2011" keeps the current year.
  check(now, {
      {"2009-01-15", midnight},
      {"20090115", midnight},
      {"1/2/2009", local(2009, 1, 2)},
      {"2009/1/2", local(2009, 1, 2)},
      {"15 jan 2009", midnight},
      {"15-jan-2009", midnight},
      {"2009-jan-15", midnight},
      {"jan 15, 2009", midnight},
      {"JAN 15, 2009", midnight},
      {"15 january 2011", local(2011, 1, 15)},
      {"jan 15", midnight},
      {"15 jan", midnight},
      {"3/7", local(2009, 3, 7)},
      {"jan 15 2009", local(2009, 1, 15, 20, 9)},
      {"sept 1", local(2009, 9, 1)},
      {"sep 1", local(2009, 9, 1)},
      {"10:30", local(2009, 1, 15, 10, 30)},
      {"10:30:15 pm", local(2009, 1, 15, 22, 30, 15)},
      {"12 am", midnight},
      {"12 pm", local(2009, 1, 15, 12)},
      {"5 pm", local(2009, 1, 15, 17)},
      {"10 A.M.", local(2009, 1, 15, 10)},
      {"10 a.m.", local(2009, 1, 15, 10)},
      {"10 am", local(2009, 1, 15, 10)},
      {"5", local(2009, 1, 15, 5)},
      {"1530", local(2009, 1, 15, 15, 30)},
      {"2009", local(2009, 1, 15, 20, 9)},
      {"10:30 2009", local(2009, 1, 15, 10, 30)},
      {"10:30 1999", local(1999, 1, 15, 10, 30)},
      {"09-01-15", midnight},
      {"99-01-15", local(1999, 1, 15)},
      {"feb 29, 2008", local(2008, 2, 29)},
      {"2038-12-31 23:59:59", local(2038, 12, 31, 23, 59, 59)},
      {"15 jan (the day after) 2011", local(2011, 1, 15)},
      {"15 jan (a (nested) comment) 2011", local(2011, 1, 15)},
      {"15 jan (2011", midnight},
      {"", midnight},
      {"  \t", midnight},
  });
}

TEST_F(GetDate, ExpressionsThatFail) {
  use_zone(kEastern);
  const int64_t now = local(2009, 1, 15, 14, 20, 30);
  // "1999" fails because it reads as 19:99. Other rows give a second time, date, zone or weekday,
  // or a day the month lacks, such as 29 February in 2009.
  check(now, {
      {"1999", -1},
      {"10:30 11:00", -1},
      {"jan 5 feb 6", -1},
      {"68-01-01", -1},
      {"1969-12-31", -1},
      {"feb 29, 2009", -1},
      {"apr 31, 2009", -1},
      {"13 pm", -1},
      {"24:00", -1},
      {"10:60", -1},
      {"13/1/2009", -1},
      {"ago", -1},
      {"noon", -1},
      {"fortnite", -1},
      {"ma", -1},
      {"we", -1},
      {"mins", -1},
      {"22nd", -1},
      {"garbage", -1},
      {"est edt", -1},
      {"tuesday friday", -1},
      {"10:30 @", -1},
      // One word of letters and digits: only the leading digits are a number.
      {"15jan2009", -1},
  });
}

TEST_F(GetDate, RelativeOffsets) {
  use_zone(kEastern);
  const int64_t now = local(2009, 1, 15, 14, 20, 30);
  // Pure offsets keep the current clock time, while adding a date starts from its midnight. "next"
  // counts as 2, so "next week" is 2 * 604800 = 1209600 seconds, and "ago" negates every unit
  // before it: 1 day 2 hours gives -(86400 + 7200) = -93600. Months move the calendar date instead
  // of adding a fixed number of seconds.
  check(now, {
      {"now", now},
      {"today", now},
      {"this", now},
      {"tomorrow", now + 86400},
      {"yesterday", now - 86400},
      {"3 days ago", now - 259200},
      {"-3 days", now - 259200},
      {"+2 weeks", now + 1209600},
      {"2 weeks", now + 1209600},
      {"fortnight", now + 1209600},
      {"1 day 2 hours ago", now - 93600},
      {"last week", now - 604800},
      {"next week", now + 1209600},
      {"min", now + 60},
      {"90 seconds", now + 90},
      {"month", local(2009, 2, 15, 14, 20, 30)},
      {"last year", local(2008, 1, 15, 14, 20, 30)},
      {"2 months", local(2009, 3, 15, 14, 20, 30)},  // across the change to summer time
      {"2009-01-15 1 day", local(2009, 1, 16)},
  });
}

// Thursday 15 January 2009.
TEST_F(GetDate, Weekdays) {
  use_zone(kEastern);
  const int64_t now = local(2009, 1, 15, 14, 20, 30);
  // Today counts as the first match, so "next thursday" is the 22nd, and "3 friday" passes the
  // 16th and 23rd to reach the 30th. "last" steps back one week from the coming match: Wednesday
  // the 21st becomes the 14th.
  check(now, {
      {"thursday", local(2009, 1, 15)},
      {"th", local(2009, 1, 15)},
      {"wednesday", local(2009, 1, 21)},
      {"last wednesday", local(2009, 1, 14)},
      {"next thursday", local(2009, 1, 22)},
      {"3 friday", local(2009, 1, 30)},
      {"mon", local(2009, 1, 19)},
      {"sunday, 10:00", local(2009, 1, 18, 10)},
      {"friday 2 days", local(2009, 1, 23)},  // the offset comes first: Saturday 17th, then Friday
  });
  // A weekday with a date is only checked for being given once.
  EXPECT_EQ(get_date(now, "tuesday jan 20"), local(2009, 1, 20));
}

// Sunday 15 March 2009, 10:00 summer time (it began on 8 March).
TEST_F(GetDate, SummerTimeIsCompensated) {
  use_zone(kEastern);
  const int64_t now = local(2009, 3, 15, 10, 0, 0);
  // Results on the other side of a clock change must keep the wall-clock time, so 10:00 one month
  // ago is 10:00 standard time. A named zone overrides this: Tuesday's midnight is 04:00 UTC for
  // "edt" but 05:00 for "est".
  check(now, {
      {"", local(2009, 3, 15)},
      {"10:30", local(2009, 3, 15, 10, 30)},
      {"2009-01-15", local(2009, 1, 15)},
      {"1 month ago", local(2009, 2, 15, 10)},
      {"2 months", local(2009, 5, 15, 10)},
      {"tuesday", local(2009, 3, 17)},
      {"sunday", local(2009, 3, 15)},
      {"last sunday", local(2009, 3, 8)},
      {"tuesday edt", utc(2009, 3, 17, 4)},
      {"tuesday est", utc(2009, 3, 17, 5)},
      {"1 week ago", now - 604800},
      {"nov 1, 2009 12:00", local(2009, 11, 1, 12)},
      // The target month lacks the day.
      {"2009-03-31 1 month", -1},
  });
  const int64_t end_of_march = local(2009, 3, 31, 10);
  // 31 February does not exist, and the result is a failure, not a date rolled into March.
  EXPECT_EQ(get_date(end_of_march, "1 month ago"), -1);
}

TEST_F(GetDate, NamedZonesAndNumericOffsets) {
  use_zone(kEastern);
  // The second value is already 03:00 on the 16th in UTC. Rows with a full date, time and zone
  // must give the same answer for both.
  for (const int64_t now : {local(2009, 1, 15, 14, 20, 30), local(2009, 1, 15, 22, 0, 0)}) {
    // Positive offsets lie east and are subtracted: 10:30 +0100 is 09:30 UTC. "dst" after a zone
    // takes off one more hour, which makes "est dst" equal to "edt".
    check(now, {
        {"2009-01-15 10:30 +0100", utc(2009, 1, 15, 9, 30)},
        {"2009-01-15 10:30 -0130", utc(2009, 1, 15, 12, 0)},
        {"2009-01-15 10:30 edt", utc(2009, 1, 15, 14, 30)},
        {"2009-01-15 10:30 est", utc(2009, 1, 15, 15, 30)},
        {"2009-01-15 10:30 est dst", utc(2009, 1, 15, 14, 30)},
        {"2009-01-15 10:30 gmt", utc(2009, 1, 15, 10, 30)},
        {"2009-01-15 10:30 z", utc(2009, 1, 15, 10, 30)},
        {"2009-01-15 10:30 a", utc(2009, 1, 15, 11, 30)},
        {"2009-01-15 10:30 ist", utc(2009, 1, 15, 5, 0)},
        {"2009-01-15 10:30 nzdt", utc(2009, 1, 14, 21, 30)},
    });
  }
  // Defaults come from the named zone's wall clock: at 22:00 EST it is
  // already the 16th in UTC.
  const int64_t late = local(2009, 1, 15, 22, 0, 0);
  EXPECT_EQ(get_date(late, "10:30 gmt"), utc(2009, 1, 16, 10, 30));
  EXPECT_EQ(get_date(late, "est"), utc(2009, 1, 15, 5, 0));
  EXPECT_EQ(get_date(late, "gmt"), utc(2009, 1, 16, 0, 0));
  // In summer "est" is midnight of standard time and "edt" midnight of
  // summer time; a summer zone's date is that of its own clock.
  EXPECT_EQ(get_date(local(2009, 7, 1, 12), "est"), utc(2009, 7, 1, 5, 0));
  EXPECT_EQ(get_date(local(2009, 7, 1, 12), "edt"), utc(2009, 7, 1, 4, 0));
  // 00:30 summer time is still 23:30 on 30 June by standard time, so this row fails if the date is
  // taken from the standard clock.
  EXPECT_EQ(get_date(local(2009, 7, 1, 0, 30), "edt"), utc(2009, 7, 1, 4, 0));
  EXPECT_EQ(get_date(local(2009, 7, 1, 0, 30), "10:30 edt"), utc(2009, 7, 1, 14, 30));
}

TEST_F(GetDate, CentralEuropeanSummer) {
  use_zone(kCentralEurope);
  const int64_t now = local(2009, 7, 1, 12, 0, 0);
  // A numeric offset is used as written, with no summer hour added, so "10:30 +0100" is 09:30 UTC
  // while plain "10:30" is 08:30.
  check(now, {
      {"", local(2009, 7, 1)},
      {"2009-07-01", local(2009, 7, 1)},
      {"10:30", utc(2009, 7, 1, 8, 30)},
      {"10:30 +0100", utc(2009, 7, 1, 9, 30)},
      {"10:30 cet dst", utc(2009, 7, 1, 8, 30)},
      {"10:30 mest", utc(2009, 7, 1, 8, 30)},
      {"jan 1", local(2009, 1, 1)},
      {"1970-01-01", -1},  // before the epoch in this zone
  });
}

TEST_F(GetDate, UniversalTimeAgainstKnownValues) {
  use_zone("UTC0");
  const int64_t jan15 = 1231977600;  // 2009-01-15 00:00:00 UTC
  // 51630 seconds is 14:20:30. The expected values here are literals, so they do not rely on
  // mktime. The last row is one past the largest signed 32-bit value.
  check(jan15 + 51630, {
      {"2009-01-15", jan15},
      {"", jan15},
      {"14:20:30", jan15 + 51630},
      {"jan 1, 1970", 0},
      {"1970-01-01 00:00:01", 1},
      {"2038-01-19 03:14:08", int64_t{1} << 31},
  });
  // A result of exactly -1 is reported as 0.
  EXPECT_EQ(get_date(0, "1 second ago"), 0);
  // 86399 - 86400 is -1, the value reserved for failure, so it comes back as 0.
  EXPECT_EQ(get_date(86399, "yesterday"), 0);
  // Other negative results pass through unchanged, so callers must test for -1 and not for a value
  // below zero.
  EXPECT_EQ(get_date(0, "2 seconds ago"), -2);
}

TEST_F(GetDate, OverflowAndLimitsFail) {
  use_zone("UTC0");
  const int64_t now = 1231977600;
  // The first number does not fit in 64 signed bits. The others do, but overflow once scaled to
  // seconds, summed or added to "now".
  check(now, {
      {"99999999999999999999", -1},
      {"9223372036854775807 days", -1},
      {"9223372036854775807 years", -1},
      {"9223372036854775807 seconds", -1},
      {"9223372036854775807 seconds 1 second", -1},
      {"-9223372036854775807 seconds 2 seconds ago", -1},
      {"10:30 +9223372036854775807", -1},
      {"9223372036854775807 pm", -1},
      {"9223372036854775807 tuesday", -1},
      {"9223372036854775807 fortnights ago", -1},
  });
  EXPECT_EQ(get_date(std::numeric_limits<int64_t>::max(), "now"), -1);
  EXPECT_EQ(get_date(std::numeric_limits<int64_t>::min(), ""), -1);
  EXPECT_EQ(get_date(now, nullptr), -1);
}

TEST_F(GetDate, TokenLimitAndLookAheadAtTheEnd) {
  use_zone("UTC0");
  // One hour past midnight, so that "now", which keeps the clock, differs from an expression that
  // falls back to midnight.
  const int64_t now = 1231977600 + 3600;
  // Each word is followed by a space, so more text can be appended directly as a new token.
  auto repeat = [](const char *word, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) (text += word) += ' ';
    return text;
  };
  // 255 tokens are accepted and the 256th makes the whole expression fail.
  EXPECT_EQ(get_date(now, repeat("now", 255).c_str()), now);
  EXPECT_EQ(get_date(now, repeat("now", 256).c_str()), -1);
  // Phrases read up to four tokens ahead of a cursor near the last slot.
  EXPECT_EQ(get_date(now, (repeat("now", 253) + "5 jan").c_str()), 1231113600);
  // These 255 tokens are within the limit, so the failure comes from the colon with no minutes
  // after it.
  EXPECT_EQ(get_date(now, (repeat("now", 253) + "1 :").c_str()), -1);
  // The lone "1" in the last slot is read as 01:00, which is the same moment as "now".
  EXPECT_EQ(get_date(now, (repeat("now", 254) + "1").c_str()), 1231977600 + 3600);
  // Comments hold no tokens, and a long word is no word.
  EXPECT_EQ(get_date(now, (repeat("(x)", 1000) + "now").c_str()), now);
  EXPECT_EQ(get_date(now, std::string(5000, 'a').c_str()), -1);
  EXPECT_EQ(get_date(now, ("a" + std::string(5000, '.') + "m").c_str()), -1);
}

}  // namespace
