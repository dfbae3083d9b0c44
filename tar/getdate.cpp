// Date expression parser for --newer and friends.
//
// Three layers: nexttoken cuts the whole text into at most 255 tokens
// (words looked up in TimeWords, numbers, single characters, comments in
// nested parentheses skipped); the phrase readers walk the token array and
// record what each phrase says in a date_state; Convert, RelativeMonth,
// RelativeDate and DSTcorrect turn that state into seconds since the epoch.
// The calendar arithmetic is our own and covers 1970..2038; local rules are
// consulted only through localtime and gmtime. All arithmetic on values
// that come from the text is overflow-checked: an overflow fails the parse.
#include "getdate.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <optional>

namespace {

// Named kinds start above 255 because nexttoken returns an unmatched character as its own byte
// value. ':' arrives as 58, so a punctuation mark cannot be mistaken for a class of words.
enum : int32_t {
  TOKEN_AGO = 260,
  TOKEN_WEEKDAY = 261,
  TOKEN_SUMMER_ZONE = 262,
  TOKEN_MERIDIAN = 263,
  TOKEN_MONTH = 264,
  TOKEN_MONTH_UNIT = 265,
  TOKEN_SECOND_UNIT = 266,
  TOKEN_NUMBER = 267,
  TOKEN_ZONE = 268,
  TOKEN_DST = 269,
};
// Not a kind the phrases know: a number too large for 64 bits.
constexpr int32_t kTokenInvalid = -1;

// How Convert treats the summer hour: DST_SUMMER takes one hour off unconditionally, DST_STANDARD
// leaves the time alone, and DST_BY_RULE asks localtime whether summer time holds at the computed
// moment. get_date picks DST_BY_RULE when the text names no zone.
enum dst_rule : uint32_t { DST_SUMMER = 0, DST_STANDARD = 1, DST_BY_RULE = 2 };

// The default of kind 0 means end of text, so a value-initialised slot already reads as the end
// marker.
struct date_token {
  int32_t kind = 0;
  int64_t value = 0;
};

// Room for 255 tokens plus the end token that stops the parsing loop in get_date.
constexpr size_t kTokenSlots = 256;
// Longer than any name in TimeWords, so a word cut off at this length is still too long to match a
// row.
constexpr size_t kMaxWordLength = 63;

struct time_word {
  int min_length;  // 0: the whole name must be written
  const char *name;
  int32_t kind;
  // The meaning depends on the kind: seconds west of UTC for zones, seconds or months for units, 0
  // or 1 for am and pm, Sunday as 0 for weekdays, and the plain number for ordinals.
  int64_t value;
};

constexpr int64_t kHour = 3600;

// Tried in order; the first row that the word begins (with at least the
// row's minimum length) wins.
constexpr time_word TimeWords[] = {
    {0, "am", TOKEN_MERIDIAN, 0},
    {0, "pm", TOKEN_MERIDIAN, 1},

    {3, "january", TOKEN_MONTH, 1},
    {3, "february", TOKEN_MONTH, 2},
    {3, "march", TOKEN_MONTH, 3},
    {3, "april", TOKEN_MONTH, 4},
    {3, "may", TOKEN_MONTH, 5},
    {3, "june", TOKEN_MONTH, 6},
    {3, "july", TOKEN_MONTH, 7},
    {3, "august", TOKEN_MONTH, 8},
    {3, "september", TOKEN_MONTH, 9},
    {3, "october", TOKEN_MONTH, 10},
    {3, "november", TOKEN_MONTH, 11},
    {3, "december", TOKEN_MONTH, 12},

    {2, "sunday", TOKEN_WEEKDAY, 0},
    {3, "monday", TOKEN_WEEKDAY, 1},
    {2, "tuesday", TOKEN_WEEKDAY, 2},
    {3, "wednesday", TOKEN_WEEKDAY, 3},
    {2, "thursday", TOKEN_WEEKDAY, 4},
    {2, "friday", TOKEN_WEEKDAY, 5},
    {2, "saturday", TOKEN_WEEKDAY, 6},

    // Zones, in seconds west of UTC of their standard time.
    {0, "gmt", TOKEN_ZONE, 0},
    {0, "ut", TOKEN_ZONE, 0},
    {0, "utc", TOKEN_ZONE, 0},
    {0, "wet", TOKEN_ZONE, 0},
    {0, "bst", TOKEN_SUMMER_ZONE, 0},
    {0, "wat", TOKEN_ZONE, 1 * kHour},
    {0, "at", TOKEN_ZONE, 2 * kHour},
    {0, "nft", TOKEN_ZONE, 12600},
    {0, "nst", TOKEN_ZONE, 12600},
    {0, "ndt", TOKEN_SUMMER_ZONE, 12600},
    {0, "ast", TOKEN_ZONE, 4 * kHour},
    {0, "adt", TOKEN_SUMMER_ZONE, 4 * kHour},
    {0, "est", TOKEN_ZONE, 5 * kHour},
    {0, "edt", TOKEN_SUMMER_ZONE, 5 * kHour},
    {0, "cst", TOKEN_ZONE, 6 * kHour},
    {0, "cdt", TOKEN_SUMMER_ZONE, 6 * kHour},
    {0, "mst", TOKEN_ZONE, 7 * kHour},
    {0, "mdt", TOKEN_SUMMER_ZONE, 7 * kHour},
    {0, "pst", TOKEN_ZONE, 8 * kHour},
    {0, "pdt", TOKEN_SUMMER_ZONE, 8 * kHour},
    {0, "yst", TOKEN_ZONE, 9 * kHour},
    {0, "ydt", TOKEN_SUMMER_ZONE, 9 * kHour},
    {0, "hst", TOKEN_ZONE, 10 * kHour},
    {0, "cat", TOKEN_ZONE, 10 * kHour},
    {0, "ahst", TOKEN_ZONE, 10 * kHour},
    {0, "hdt", TOKEN_SUMMER_ZONE, 10 * kHour},
    {0, "nt", TOKEN_ZONE, 11 * kHour},
    {0, "idlw", TOKEN_ZONE, 12 * kHour},
    {0, "cet", TOKEN_ZONE, -1 * kHour},
    {0, "met", TOKEN_ZONE, -1 * kHour},
    {0, "mewt", TOKEN_ZONE, -1 * kHour},
    {0, "swt", TOKEN_ZONE, -1 * kHour},
    {0, "fwt", TOKEN_ZONE, -1 * kHour},
    {0, "mest", TOKEN_SUMMER_ZONE, -1 * kHour},
    {0, "sst", TOKEN_SUMMER_ZONE, -1 * kHour},
    {0, "fst", TOKEN_SUMMER_ZONE, -1 * kHour},
    {0, "eet", TOKEN_ZONE, -2 * kHour},
    {0, "bt", TOKEN_ZONE, -3 * kHour},
    {0, "it", TOKEN_ZONE, -12600},
    {0, "zp4", TOKEN_ZONE, -4 * kHour},
    {0, "zp5", TOKEN_ZONE, -5 * kHour},
    {0, "ist", TOKEN_ZONE, -19800},
    {0, "zp6", TOKEN_ZONE, -6 * kHour},
    {0, "wast", TOKEN_ZONE, -7 * kHour},
    {0, "wadt", TOKEN_SUMMER_ZONE, -7 * kHour},
    {0, "jt", TOKEN_ZONE, -27000},
    {0, "cct", TOKEN_ZONE, -8 * kHour},
    {0, "jst", TOKEN_ZONE, -9 * kHour},
    {0, "cast", TOKEN_ZONE, -34200},
    {0, "cadt", TOKEN_SUMMER_ZONE, -34200},
    {0, "east", TOKEN_ZONE, -10 * kHour},
    {0, "gst", TOKEN_ZONE, -10 * kHour},
    {0, "eadt", TOKEN_SUMMER_ZONE, -10 * kHour},
    {0, "nzt", TOKEN_ZONE, -12 * kHour},
    {0, "nzst", TOKEN_ZONE, -12 * kHour},
    {0, "idle", TOKEN_ZONE, -12 * kHour},
    {0, "nzdt", TOKEN_SUMMER_ZONE, -12 * kHour},

    {0, "dst", TOKEN_DST, 0},

    {4, "years", TOKEN_MONTH_UNIT, 12},
    {5, "months", TOKEN_MONTH_UNIT, 1},
    {9, "fortnights", TOKEN_SECOND_UNIT, 14 * 24 * kHour},
    {4, "weeks", TOKEN_SECOND_UNIT, 7 * 24 * kHour},
    {3, "days", TOKEN_SECOND_UNIT, 24 * kHour},
    {4, "hours", TOKEN_SECOND_UNIT, kHour},
    {3, "minutes", TOKEN_SECOND_UNIT, 60},
    {3, "seconds", TOKEN_SECOND_UNIT, 1},

    {0, "tomorrow", TOKEN_SECOND_UNIT, 24 * kHour},
    {0, "yesterday", TOKEN_SECOND_UNIT, -24 * kHour},
    {0, "today", TOKEN_SECOND_UNIT, 0},
    {0, "now", TOKEN_SECOND_UNIT, 0},
    {0, "last", TOKEN_NUMBER, -1},
    {0, "this", TOKEN_SECOND_UNIT, 0},
    {0, "next", TOKEN_NUMBER, 2},
    {0, "first", TOKEN_NUMBER, 1},
    {0, "1st", TOKEN_NUMBER, 1},
    {0, "2nd", TOKEN_NUMBER, 2},
    {0, "third", TOKEN_NUMBER, 3},
    {0, "3rd", TOKEN_NUMBER, 3},
    {0, "fourth", TOKEN_NUMBER, 4},
    {0, "4th", TOKEN_NUMBER, 4},
    {0, "fifth", TOKEN_NUMBER, 5},
    {0, "5th", TOKEN_NUMBER, 5},
    {0, "sixth", TOKEN_NUMBER, 6},
    {0, "seventh", TOKEN_NUMBER, 7},
    {0, "eighth", TOKEN_NUMBER, 8},
    {0, "ninth", TOKEN_NUMBER, 9},
    {0, "tenth", TOKEN_NUMBER, 10},
    {0, "eleventh", TOKEN_NUMBER, 11},
    {0, "twelfth", TOKEN_NUMBER, 12},
    {0, "ago", TOKEN_AGO, 1},

    // Military single-letter zones; there is no "j".
    {0, "a", TOKEN_ZONE, 1 * kHour},
    {0, "b", TOKEN_ZONE, 2 * kHour},
    {0, "c", TOKEN_ZONE, 3 * kHour},
    {0, "d", TOKEN_ZONE, 4 * kHour},
    {0, "e", TOKEN_ZONE, 5 * kHour},
    {0, "f", TOKEN_ZONE, 6 * kHour},
    {0, "g", TOKEN_ZONE, 7 * kHour},
    {0, "h", TOKEN_ZONE, 8 * kHour},
    {0, "i", TOKEN_ZONE, 9 * kHour},
    {0, "k", TOKEN_ZONE, 10 * kHour},
    {0, "l", TOKEN_ZONE, 11 * kHour},
    {0, "m", TOKEN_ZONE, 12 * kHour},
    {0, "n", TOKEN_ZONE, -1 * kHour},
    {0, "o", TOKEN_ZONE, -2 * kHour},
    {0, "p", TOKEN_ZONE, -3 * kHour},
    {0, "q", TOKEN_ZONE, -4 * kHour},
    {0, "r", TOKEN_ZONE, -5 * kHour},
    {0, "s", TOKEN_ZONE, -6 * kHour},
    {0, "t", TOKEN_ZONE, -7 * kHour},
    {0, "u", TOKEN_ZONE, -8 * kHour},
    {0, "v", TOKEN_ZONE, -9 * kHour},
    {0, "w", TOKEN_ZONE, -10 * kHour},
    {0, "x", TOKEN_ZONE, -11 * kHour},
    {0, "y", TOKEN_ZONE, -12 * kHour},
    {0, "z", TOKEN_ZONE, 0},
};
// Stops the build when rows are added or removed without this count being changed as well.
static_assert(sizeof(TimeWords) / sizeof(TimeWords[0]) == 136);

// Lengths for a common year. Convert works on a copy and sets February there, so this table stays
// constant.
constexpr int days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The range from '\t' to '\r' takes in tab, newline, vertical tab, form feed and carriage return.
// Plain comparisons keep these three tests independent of the locale and well defined for negative
// char values.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// These return true on overflow, and out then holds the wrapped result. The operands are passed by
// value, so out may be the same variable as an operand, as in the running totals.
bool add_overflows(int64_t a, int64_t b, int64_t &out) { return __builtin_add_overflow(a, b, &out); }
bool sub_overflows(int64_t a, int64_t b, int64_t &out) { return __builtin_sub_overflow(a, b, &out); }
bool mul_overflows(int64_t a, int64_t b, int64_t &out) { return __builtin_mul_overflow(a, b, &out); }

// Takes one token off the front of text and advances the pointer past it. A table word is tried
// first, then a number, then a single character. The end of the text gives 0 without advancing, so
// calling again there gives 0 again.
int32_t nexttoken(const char *&text, int64_t &value) {
  for (;;) {
    while (is_space(*text)) ++text;
    // The outer loop comes back here after each comment, so spaces and further comments in a row
    // are skipped before a token is read.
    if (*text != '(') break;
    int depth = 0;
    do {
      // A comment that is still open at the end of the text ends the token stream there and is not
      // an error.
      if (*text == '\0') return 0;
      if (*text == '(') ++depth;
      if (*text == ')') --depth;
      ++text;
    } while (depth > 0);
  }

  char word[kMaxWordLength + 1];
  size_t length = 0;
  const char *scan = text;
  // Letters and digits are collected together so that "1st" and "zp4" can match as words. Dots are
  // passed over without being stored, which turns "a.m." into "am" and lets "jan." match January.
  while (length < kMaxWordLength && (is_letter(*scan) || is_digit(*scan) || *scan == '.')) {
    if (*scan != '.') {
      char c = *scan;
      word[length++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    ++scan;
  }
  word[length] = '\0';
  // The word must be a prefix of the row's name and reach its minimum. "mon" gives Monday because
  // "months" needs five letters, and "sa" gives Saturday, while a lone "s" is too short for that
  // and falls through to the one-letter zones.
  for (const time_word &row : TimeWords) {
    size_t name_length = std::strlen(row.name);
    size_t minimum = row.min_length != 0 ? static_cast<size_t>(row.min_length) : name_length;
    if (length >= minimum && length <= name_length && std::strncmp(word, row.name, length) == 0) {
      // text moves only on a match. "10pm" matches no row, so scan is dropped, the digits below
      // yield 10, and the next call finds "pm".
      text = scan;
      value = row.value;
      return row.kind;
    }
  }

  if (is_digit(*text)) {
    int64_t number = 0;
    while (is_digit(*text)) {
      // Checked digit by digit, so the number is refused at the step that would exceed 64 bits.
      // text is then left inside the digits, which does no harm as get_date gives up at once.
      if (mul_overflows(number, 10, number) || add_overflows(number, *text - '0', number))
        return kTokenInvalid;
      ++text;
    }
    value = number;
    return TOKEN_NUMBER;
  }

  // The cast keeps the kind within 0 to 255. With a signed char, byte 0xFF would become -1 and
  // look like kTokenInvalid.
  const int32_t kind = static_cast<unsigned char>(*text);
  if (kind != 0) ++text;
  value = 0;
  return kind;
}

// What the phrases have said so far, together with the read position. A phrase reader that returns
// 0 has changed nothing here, so phrase can try the next reader from the same cursor.
struct date_state {
  const std::array<date_token, kTokenSlots> *tokens = nullptr;
  size_t cursor = 0;
  // Counters, not flags: get_date refuses a text where one other than relative_seen exceeds 1, and
  // uses zero to decide which defaults to fill in.
  int32_t year_seen = 0, month_seen = 0, day_seen = 0, weekday_seen = 0, time_seen = 0,
          zone_seen = 0, relative_seen = 0;
  // Seconds west of UTC, to be added to a wall-clock time to get UTC. For a summer zone it is the
  // standard-time offset; the extra hour is carried by dst_mode.
  int64_t zone_offset = 0;
  // Hour, minutes and seconds stay 0 when no time is given, so a date alone means midnight. Year,
  // month and day are filled from the current date when missing.
  int64_t day = 0, hour = 0, minutes = 0, month = 0, seconds = 0, year = 0;
  dst_rule dst_mode = DST_SUMMER;
  // The ordinal is 1 for a plain weekday, 2 for "next" and -1 for "last"; RelativeDate turns it
  // into whole weeks.
  int64_t weekday_ordinal = 0, weekday_number = 0;
  // Kept apart because a month has no fixed length in seconds. Repeated relative phrases add up in
  // these totals.
  int64_t relative_months = 0, relative_seconds = 0;
  bool overflow = false;  // arithmetic on the text's numbers overflowed

  // Look-ahead that never leaves the array: every slot past it reads as end.
  const date_token &at(size_t ahead) const {
    static const date_token end_token{};
    size_t index = cursor + ahead;
    return index < kTokenSlots ? (*tokens)[index] : end_token;
  }
  int32_t kind(size_t ahead) const { return at(ahead).kind; }
  int64_t value(size_t ahead) const { return at(ahead).value; }
};

// Seconds east of UTC for "+hhmm" (negated by the caller for "-hhmm").
bool zone_from_hhmm(int64_t number, int64_t &offset) {
  int64_t hours_part, minutes_part;
  if (mul_overflows(number / 100, 3600, hours_part)) return false;
  // The last two digits are minutes: 530 from "+0530" gives 5 * 3600 + 30 * 60 = 19800.
  minutes_part = (number % 100) * 60;
  return !add_overflows(hours_part, minutes_part, offset);
}

// Reads hh:mm:ss, hh:mm or a number with am or pm, then an optional meridian and numeric zone.
// Ranges are not checked here; Convert refuses an hour above 23 or a minute above 59.
int timephrase(date_state &s) {
  // The five-token form has to be tried before the three-token one, which would also match its
  // beginning and leave ":ss" unread.
  if (s.kind(0) == TOKEN_NUMBER && s.kind(1) == ':' && s.kind(2) == TOKEN_NUMBER &&
      s.kind(3) == ':' && s.kind(4) == TOKEN_NUMBER) {
    s.hour = s.value(0);
    s.minutes = s.value(2);
    s.seconds = s.value(4);
    s.cursor += 5;
  } else if (s.kind(0) == TOKEN_NUMBER && s.kind(1) == ':' && s.kind(2) == TOKEN_NUMBER) {
    s.hour = s.value(0);
    s.minutes = s.value(2);
    s.seconds = 0;
    s.cursor += 3;
  } else if (s.kind(0) == TOKEN_NUMBER && s.kind(1) == TOKEN_MERIDIAN) {
    s.hour = s.value(0);
    s.minutes = 0;
    s.seconds = 0;
    // Steps over the number alone, leaving the meridian for the shared code below.
    s.cursor += 1;
  } else {
    return 0;
  }
  ++s.time_seen;
  if (s.kind(0) == TOKEN_MERIDIAN) {
    // Hour 12 becomes 0 before the pm step, so "12 am" is 0 and "12 pm" is 12. "3 pm" gives 15,
    // and "13 pm" gives 25, which Convert rejects.
    if (s.hour == 12) s.hour = 0;
    if (s.value(0) == 1 && add_overflows(s.hour, 12, s.hour)) s.overflow = true;
    s.cursor += 1;
  }
  if (s.kind(0) == '+' && s.kind(1) == TOKEN_NUMBER) {
    int64_t east = 0;
    if (!zone_from_hhmm(s.value(1), east)) s.overflow = true;
    ++s.zone_seen;
    s.dst_mode = DST_STANDARD;
    // The sign flips because "+" means east and zone_offset counts west: "+0100" gives -3600. A
    // numeric offset already states the whole difference from UTC, hence DST_STANDARD.
    s.zone_offset = -east;
    s.cursor += 2;
  }
  if (s.kind(0) == '-' && s.kind(1) == TOKEN_NUMBER) {
    int64_t west;
    if (!zone_from_hhmm(s.value(1), west)) s.overflow = true;
    ++s.zone_seen;
    s.dst_mode = DST_STANDARD;
    s.zone_offset = west;
    s.cursor += 2;
  }
  return 1;
}

int zonephrase(date_state &s) {
  // The pair must be tested before the lone zone, or "dst" would be left behind and no reader
  // accepts it on its own. "est dst" ends up with the same state as "edt".
  if (s.kind(0) == TOKEN_ZONE && s.kind(1) == TOKEN_DST) {
    s.dst_mode = DST_SUMMER;
    s.zone_offset = s.value(0);
    s.cursor += 2;
  } else if (s.kind(0) == TOKEN_ZONE) {
    s.dst_mode = DST_STANDARD;
    s.zone_offset = s.value(0);
    s.cursor += 1;
  } else if (s.kind(0) == TOKEN_SUMMER_ZONE) {
    s.dst_mode = DST_SUMMER;
    s.zone_offset = s.value(0);
    s.cursor += 1;
  } else {
    return 0;
  }
  ++s.zone_seen;
  return 1;
}

// Raises all three counters, so a second date anywhere in the text pushes one above 1 and get_date
// refuses it.
void set_full_date(date_state &s, int64_t year, int64_t month, int64_t day) {
  s.year = year;
  s.month = month;
  s.day = day;
  ++s.year_seen;
  ++s.month_seen;
  ++s.day_seen;
}

// Leaves year_seen alone, so the year can still come from a later bare number or from the current
// date.
void set_month_day(date_state &s, int64_t month, int64_t day) {
  s.month = month;
  s.day = day;
  ++s.month_seen;
  ++s.day_seen;
}

// Longer patterns come before the shorter ones they begin with; otherwise "1/15/2009" would be
// taken as "1/15" with "/2009" left over. The look-ahead reads slots past the end as kind 0, so
// short texts simply fail to match.
int datephrase(date_state &s) {
  const int32_t k0 = s.kind(0), k1 = s.kind(1), k2 = s.kind(2), k3 = s.kind(3), k4 = s.kind(4);
  const int64_t v0 = s.value(0), v1 = s.value(1), v2 = s.value(2), v3 = s.value(3),
                v4 = s.value(4);
  constexpr int32_t N = TOKEN_NUMBER, M = TOKEN_MONTH;
  if (k0 == N && k1 == '/' && k2 == N && k3 == '/' && k4 == N) {
    // A first number of 13 or more cannot be a month, so "2009/1/15" is year, month, day, while
    // "1/15/2009" is month, day, year.
    if (v0 >= 13)
      set_full_date(s, v0, v2, v4);
    else
      set_full_date(s, v4, v0, v2);
    s.cursor += 5;
  } else if (k0 == N && k1 == '/' && k2 == N) {
    set_month_day(s, v0, v2);
    s.cursor += 3;
  } else if (k0 == N && k1 == '-' && k2 == N && k3 == '-' && k4 == N) {
    set_full_date(s, v0, v2, v4);
    s.cursor += 5;
  } else if (k0 == N && k1 == '-' && k2 == M && k3 == '-' && k4 == N) {
    // A first number above 31 cannot be a day: "2009-jan-15" starts with the year, "15-jan-2009"
    // with the day.
    if (v0 > 31)
      set_full_date(s, v0, v2, v4);
    else
      set_full_date(s, v4, v2, v0);
    s.cursor += 5;
  } else if (k0 == M && k1 == N && k2 == ',' && k3 == N) {
    set_full_date(s, v3, v0, v1);
    s.cursor += 4;
  } else if (k0 == M && k1 == N) {
    set_month_day(s, v0, v1);
    s.cursor += 2;
  } else if (k0 == N && k1 == M && k2 == N) {
    set_full_date(s, v2, v1, v0);
    s.cursor += 3;
  } else if (k0 == N && k1 == M) {
    set_month_day(s, v1, v0);
    s.cursor += 2;
  } else {
    return 0;
  }
  return 1;
}

// Records a weekday with an optional ordinal before it. The move to that day waits for
// RelativeDate, since it depends on the finished base time.
int dayphrase(date_state &s) {
  if (s.kind(0) == TOKEN_WEEKDAY) {
    s.weekday_ordinal = 1;
    s.weekday_number = s.value(0);
    s.cursor += 1;
    // Accepts the comma of "thu, 15 jan 2009", which no other reader would consume at this
    // position.
    if (s.kind(0) == ',') s.cursor += 1;
  } else if (s.kind(0) == TOKEN_NUMBER && s.kind(1) == TOKEN_WEEKDAY) {
    s.weekday_ordinal = s.value(0);
    s.weekday_number = s.value(1);
    s.cursor += 2;
  } else {
    return 0;
  }
  ++s.weekday_seen;
  return 1;
}

// total += sign * count * unit, recording any overflow.
void accumulate(date_state &s, int64_t &total, int sign, int64_t count, int64_t unit) {
  int64_t amount;
  if (mul_overflows(count, unit, amount) ||
      (sign < 0 ? sub_overflows(total, amount, total) : add_overflows(total, amount, total)))
    s.overflow = true;
}

// Adds one amount to the seconds or the months total. "- 3 days" subtracts 3 * 86400, "2 weeks"
// adds 2 * 604800, and a unit alone counts once, which is also how "yesterday" contributes its
// -86400.
int relunitphrase(date_state &s) {
  const int32_t k0 = s.kind(0), k1 = s.kind(1), k2 = s.kind(2);
  constexpr int32_t N = TOKEN_NUMBER;
  for (int32_t unit_kind : {TOKEN_SECOND_UNIT, TOKEN_MONTH_UNIT}) {
    int64_t &total = unit_kind == TOKEN_SECOND_UNIT ? s.relative_seconds : s.relative_months;
    if ((k0 == '-' || k0 == '+') && k1 == N && k2 == unit_kind) {
      accumulate(s, total, k0 == '-' ? -1 : 1, s.value(1), s.value(2));
      s.cursor += 3;
      ++s.relative_seen;
      return 1;
    }
    if (k0 == N && k1 == unit_kind) {
      accumulate(s, total, 1, s.value(0), s.value(1));
      s.cursor += 2;
      ++s.relative_seen;
      return 1;
    }
  }
  if (k0 == TOKEN_SECOND_UNIT || k0 == TOKEN_MONTH_UNIT) {
    int64_t &total = k0 == TOKEN_SECOND_UNIT ? s.relative_seconds : s.relative_months;
    accumulate(s, total, 1, 1, s.value(0));
    s.cursor += 1;
    ++s.relative_seen;
    return 1;
  }
  return 0;
}

// Reads one phrase and moves the cursor at least one token on success, which is what makes the
// loop in get_date end. Bare numbers come last because the readers above need to claim "15 jan" or
// "2 weeks" first.
int phrase(date_state &s) {
  if (timephrase(s) || zonephrase(s) || datephrase(s) || dayphrase(s)) return 1;
  if (relunitphrase(s)) {
    // "ago" negates the running totals, not just the last amount, so "1 month 2 days ago" goes
    // back by both.
    if (s.kind(0) == TOKEN_AGO) {
      if (sub_overflows(0, s.relative_seconds, s.relative_seconds) ||
          sub_overflows(0, s.relative_months, s.relative_months))
        s.overflow = true;
      s.cursor += 1;
    }
    return 1;
  }
  if (s.kind(0) != TOKEN_NUMBER) return 0;
  const int64_t n = s.value(0);
  // After a time, a bare number is the year, as in "jan 15 10:30:00 2009". A year or a relative
  // phrase seen earlier turns this reading off.
  if (s.time_seen != 0 && s.year_seen == 0 && s.relative_seen == 0) {
    s.year = n;
    ++s.year_seen;
  } else if (n > 10000) {
    // Digits run together as yyyymmdd: 20090115 splits into 2009, 1 and 15.
    set_full_date(s, n / 10000, (n / 100) % 100, n % 100);
  } else if (n < 24) {
    // A small number is a full hour, so "10" means 10:00.
    s.hour = n;
    s.minutes = 0;
    s.seconds = 0;
    ++s.time_seen;
  } else if (n / 100 < 24 && n % 100 < 60) {
    // Three or four digits are hhmm: 930 gives 9:30. 2460 fails the test above, and with it the
    // whole parse.
    s.hour = n / 100;
    s.minutes = n % 100;
    s.seconds = 0;
    ++s.time_seen;
  } else {
    return 0;
  }
  s.cursor += 1;
  return 1;
}

// Gives nothing when the moment cannot be expressed as a calendar date, for example when the year
// does not fit in tm_year.
std::optional<struct tm> local_tm(int64_t when) {
  const time_t t = static_cast<time_t>(when);
  struct tm result {};
  if (localtime_r(&t, &result) == nullptr) return std::nullopt;
  return result;
}

std::optional<struct tm> utc_tm(int64_t when) {
  const time_t t = static_cast<time_t>(when);
  struct tm result {};
  if (gmtime_r(&t, &result) == nullptr) return std::nullopt;
  return result;
}

// Seconds from broken-down time b to broken-down time a.
int64_t difftm(const struct tm &a, const struct tm &b) {
  // Adding 1899 gives the year before the current one, so the divisions count leap days of
  // finished years; a leap day in the current year is already in tm_yday. From 31 Dec 2008 19:00
  // to 1 Jan 2009 00:00 the days come to -365 + 1 + 365 = 1, and 86400 - 19 * 3600 leaves 18000
  // seconds.
  const int64_t ay = static_cast<int64_t>(a.tm_year) + 1899;
  const int64_t by = static_cast<int64_t>(b.tm_year) + 1899;
  const int64_t days = (a.tm_yday - b.tm_yday) + (ay / 4 - by / 4) - (ay / 100 - by / 100) +
                       ((ay / 100) / 4 - (by / 100) / 4) + 365 * (ay - by);
  return days * 86400 + (a.tm_hour - b.tm_hour) * int64_t{3600} +
         (a.tm_min - b.tm_min) * int64_t{60} + (a.tm_sec - b.tm_sec);
}

// Seconds since the epoch of a wall-clock time in a zone, or nothing.
std::optional<int64_t> Convert(int64_t month, int64_t day, int64_t year, int64_t hours,
                               int64_t minutes, int64_t seconds, int64_t zone_offset,
                               dst_rule dst_mode) {
  // Two-digit years: 9 becomes 2009 and 99 becomes 1999. 69 becomes 1969, which the range check
  // below refuses.
  if (year < 69)
    year += 2000;
  else if (year < 100)
    year += 1900;
  if (year < 1970 || year > 2038 || month < 1 || month > 12) return std::nullopt;
  int month_lengths[12];
  std::memcpy(month_lengths, days_in_month, sizeof month_lengths);
  month_lengths[1] = (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
  // The month was checked above, so it can index the array here. These limits also keep the
  // multiplications further down small enough not to overflow.
  if (day < 1 || day > month_lengths[month - 1] || hours < 0 || hours > 23 || minutes < 0 ||
      minutes > 59 || seconds < 0 || seconds > 59)
    return std::nullopt;
  int64_t days = day - 1;
  for (int64_t i = 0; i < month - 1; ++i) days += month_lengths[i];
  // Dividing by 4 is enough for leap years between 1970 and 2038, since 2000 was one. For 15 Jan
  // 2009 the sum is 14 + 39 * 365 + 10 = 14259 days.
  for (int64_t y = 1970; y < year; ++y) days += (y % 4 == 0) ? 366 : 365;
  int64_t t;
  // The offset is the one term that may be huge, as it can come from a number in the text; so this
  // addition is checked.
  if (add_overflows(days * 86400 + hours * 3600 + minutes * 60 + seconds, zone_offset, t))
    return std::nullopt;
  if (dst_mode == DST_SUMMER) {
    t -= 3600;
  } else if (dst_mode == DST_BY_RULE) {
    // t was computed as standard time, and localtime is asked about that moment. With an offset of
    // 18000, noon in July is first 17:00 UTC; if summer time holds then, it becomes 16:00 UTC.
    auto local = local_tm(t);
    if (!local) return std::nullopt;
    if (local->tm_isdst > 0) t -= 3600;
  }
  return t;
}

// future - start, corrected so that a move across a change of the local
// clock keeps the wall-clock hour.
std::optional<int64_t> DSTcorrect(int64_t start, int64_t future) {
  auto start_tm = local_tm(start);
  auto future_tm = local_tm(future);
  if (!start_tm || !future_tm) return std::nullopt;
  // The shift by one makes a midnight start work in both directions: landing on hour 1 gives 1 -
  // 2, an hour back, and landing on 23 the evening before gives 1 - 0, an hour forward.
  const int64_t hs = (start_tm->tm_hour + 1) % 24;
  const int64_t hf = (future_tm->tm_hour + 1) % 24;
  int64_t difference;
  if (sub_overflows(future, start, difference)) return std::nullopt;
  int64_t result;
  if (add_overflows(difference, (hs - hf) * 3600, result)) return std::nullopt;
  return result;
}

// Returns the distance from start to the same day and clock time some months away, for the caller
// to add, not the target itself.
std::optional<int64_t> RelativeMonth(int64_t start, int64_t zone_offset, int64_t months) {
  if (months == 0) return 0;
  auto tm = local_tm(start);
  if (!tm) return std::nullopt;
  int64_t m;
  // Counts months from year 0 so that division carries across years: January 2009 less 2 is 2009 *
  // 12 + 0 - 2 = 24106, which splits into year 2008 and index 10, November.
  if (add_overflows((static_cast<int64_t>(tm->tm_year) + 1900) * 12 + tm->tm_mon, months, m))
    return std::nullopt;
  // A day the target month lacks, or a year out of range, fails the parse.
  auto target = Convert(m % 12 + 1, tm->tm_mday, m / 12, tm->tm_hour, tm->tm_min, tm->tm_sec,
                        zone_offset, DST_BY_RULE);
  if (!target || *target < 0) return std::nullopt;
  return DSTcorrect(start, *target);
}

// The weekday is that of the wall clock in force at start: the local one
// under the local rules, else the named zone's, summer hour included.
// (Standard time alone would put local midnight in summer on the day
// before, and "tuesday" would name a Wednesday.)
std::optional<int64_t> RelativeDate(int64_t start, int64_t zone_offset, dst_rule dst_mode,
                                    int64_t ordinal, int64_t weekday) {
  std::optional<struct tm> tm;
  if (dst_mode == DST_BY_RULE) {
    tm = local_tm(start);
  } else {
    int64_t zone_time;
    if (sub_overflows(start, zone_offset, zone_time) ||
        (dst_mode == DST_SUMMER && add_overflows(zone_time, 3600, zone_time)))
      return std::nullopt;
    tm = utc_tm(zone_time);
  }
  if (!tm) return std::nullopt;
  // The day step below already reaches the first matching weekday, so ordinal 1 adds no week and 2
  // adds one, while -1 goes back a full week.
  const int64_t weeks = ordinal > 0 ? ordinal - 1 : ordinal;
  int64_t week_seconds, target;
  // The remainder is 0 to 6 days ahead, with today counting as a match. From a Thursday, "tuesday"
  // is (2 - 4 + 7) % 7 = 5 days ahead, and "last tuesday" is 5 - 7 = 2 days back.
  if (mul_overflows(weeks, 604800, week_seconds) ||
      add_overflows(start, ((weekday - tm->tm_wday + 7) % 7) * 86400, target) ||
      add_overflows(target, week_seconds, target))
    return std::nullopt;
  if (dst_mode == DST_BY_RULE) return DSTcorrect(start, target);
  // A named zone keeps one fixed offset for the whole expression, so there is no change of clock
  // to correct for.
  return target - start;
}

}  // namespace

int64_t get_date(int64_t now, const char *text) {
  if (text == nullptr) return -1;
  // localtime_r need not read TZ itself, so the rules are loaded before the first conversion.
  tzset();
  auto local = local_tm(now);
  if (!local) return -1;
  const auto utc = utc_tm(now);
  // UTC minus local time gives seconds west of UTC. In summer that is an hour short of the
  // standard offset, so the hour is added back: 14400 becomes 18000. Convert takes it off again
  // for dates that fall in summer time.
  int64_t local_offset = utc ? difftm(*utc, *local) : 0;
  if (local->tm_isdst > 0) local_offset += 3600;

  std::array<date_token, kTokenSlots> tokens{};
  for (size_t count = 0;; ++count) {
    int64_t value = 0;
    const int32_t kind = nexttoken(text, value);
    if (kind == kTokenInvalid) return -1;
    tokens[count] = {kind, value};
    if (kind == 0) break;
    // Slot 255 may hold nothing but the end token. The check follows the store, but count never
    // passes 255, so the store stays inside the array.
    if (count == kTokenSlots - 1) return -1;
  }

  date_state s;
  s.tokens = &tokens;
  while (s.kind(0) != 0) {
    // Overflow is tested after each phrase, so wrapped numbers do not reach the calendar code.
    if (!phrase(s) || s.overflow) return -1;
  }

  if (s.zone_seen == 0) {
    s.zone_offset = local_offset;
    s.dst_mode = DST_BY_RULE;
  } else if (utc) {
    // The named zone's wall clock, with its summer hour when the zone is
    // a summer one: defaults and "start of today" are read from it.
    int64_t zone_now;
    if (sub_overflows(now, s.zone_offset, zone_now) ||
        (s.dst_mode == DST_SUMMER && add_overflows(zone_now, 3600, zone_now)))
      return -1;
    // Today's date can differ between zones, so the defaults below must come from the named zone's
    // clock and not the local one.
    if (auto zone_tm = utc_tm(zone_now)) local = zone_tm;
  }

  if (s.year_seen == 0) s.year = static_cast<int64_t>(local->tm_year) + 1900;
  if (s.month_seen == 0) s.month = local->tm_mon + 1;
  if (s.day_seen == 0) s.day = local->tm_mday;

  // Relative phrases are left out because they may repeat and add up; a second time, zone, weekday
  // or date part is contradictory and fails.
  if (s.time_seen > 1 || s.zone_seen > 1 || s.weekday_seen > 1 || s.year_seen > 1 ||
      s.month_seen > 1 || s.day_seen > 1)
    return -1;

  int64_t t;
  if (s.year_seen || s.month_seen || s.day_seen || s.time_seen || s.weekday_seen) {
    auto converted = Convert(s.month, s.day, s.year, s.hour, s.minutes, s.seconds,
                             s.zone_offset, s.dst_mode);
    if (!converted || *converted < 0) return -1;
    t = *converted;
  } else {
    // Purely relative text such as "2 weeks ago" counts from the present second. With no relative
    // phrase either, as for an empty text or a zone alone, the result is the start of today.
    t = now;
    if (s.relative_seen == 0)
      t -= local->tm_hour * int64_t{3600} + local->tm_min * int64_t{60} + local->tm_sec;
  }

  // Seconds are applied before months, and the month step starts from the shifted time.
  // "2009-01-31 1 month - 3 days" goes to 28 January and then to 28 February; the other order
  // would ask for 31 February and fail.
  if (add_overflows(t, s.relative_seconds, t)) return -1;
  auto months = RelativeMonth(t, s.zone_offset, s.relative_months);
  if (!months || add_overflows(t, *months, t)) return -1;
  // Beside an explicit date the weekday is accepted but moves nothing and is not compared with
  // that date.
  if (s.weekday_seen && !s.year_seen && !s.month_seen && !s.day_seen) {
    auto days = RelativeDate(t, s.zone_offset, s.dst_mode, s.weekday_ordinal, s.weekday_number);
    if (!days || add_overflows(t, *days, t)) return -1;
  }
  // -1 is reserved for failure, so a genuine result of that value is moved by one second.
  return t == -1 ? 0 : t;
}
